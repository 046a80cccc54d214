#pragma once
// Helpers of the service tests: a temporary folder, files, and small test classes registered in
// the box namespace the way a module would register them.
#include <filesystem>
#include <string>
#include <vector>

#include "host/host.h"
#include "host/patcher.h"

namespace services_test {

namespace fs = std::filesystem;

// A fresh folder, removed with everything in it at the end of the test.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const fs::path& path() const { return path_; }
    fs::path operator/(const std::string& name) const { return path_ / name; }

private:
    fs::path path_;
};

void write_file(const fs::path& file, const std::string& text);
std::string read_file(const fs::path& file);

// "probe": one proxy inlet, two outlets, an attribute "level" (long) and one "note" (symbol,
// saved with the patch). Each instance logs what it saw while being built and what reached it.
struct ProbeLog {
    host::Object* object = nullptr;
    host::Patcher* building = nullptr;  // patcher_being_built() in the constructor
    host::Box* box_in_ctor = nullptr;   // object_box() in the constructor
    bool loading_in_ctor = false;       // patcher_loading() in the constructor
    int loadbangs_seen_at_ctor = 0;     // loadbangs delivered to all probes when it was made
    host::Box* box_from_task = nullptr; // object_box() in its deferred task
    int loadbangs = 0;
    int last_inlet = -1;                // inlet of the last "ping"
    bool freed = false;
};
std::vector<ProbeLog>& probe_logs();
int total_loadbangs();
int live_probes();

// "listener" (no-box namespace): logs the notifications it receives.
struct Notification {
    host::Symbol* sender_name;
    host::Symbol* message;
    host::Object* sender;
    void* data;
};
struct Listener;
Listener* listener_new();
void listener_free(Listener* l);
host::Object* listener_object(Listener* l);
const std::vector<Notification>& listener_log(Listener* l);

// Registers "probe" and "listener" once.
void register_test_classes();

}  // namespace services_test

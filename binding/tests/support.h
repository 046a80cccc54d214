#pragma once
// Helpers of the binding-library tests. The library is reached only through the loaded test
// module: KELVO(f) is the function f looked up by name in it (dlsym), KELVO_VAR(v) the address of
// the symbol variable v. Test classes: "kelvostorage" (box namespace), which records every
// announcement it receives, and "binder" (no-box namespace), a caller that owns a binding record
// and records the code of every notification it receives.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "host/host.h"
#include "host/patch.h"
#include "host/patcher.h"
#include "kelvo/kelvo.h"

namespace kelvo_test {

namespace fs = std::filesystem;

// The handle of the loaded test module (loading it through the runtime's loader first).
void* module_handle();
void* lookup(const char* name);

template <class F>
F function(const char* name) {
    return reinterpret_cast<F>(lookup(name));
}

#define KELVO(f) (::kelvo_test::function<decltype(&f)>(#f))
#define KELVO_VAR(v) (*reinterpret_cast<decltype(&v)>(::kelvo_test::lookup(#v)))

inline host::Symbol* sym(const char* s) { return host::intern(s); }
inline std::string text(const host::Symbol* s) { return s ? s->name : "<none>"; }

// What a "kelvostorage" box (box text: kelvostorage <label> [answer, default 1]) was told.
struct Announcement {
    std::string storage;   // its label
    std::string selector;  // "kelvo_new" or "kelvo_gone" (its two announcement calls)
    long depth;
    long mode;
    std::vector<std::string> names;  // entries 0 .. depth - 1
    std::vector<void*> patchers;
};
std::vector<Announcement>& announcements();
// kelvo_common_isloading() as each storage saw it in its constructor, in creation order.
std::vector<long>& loading_seen();

// A caller with one binding record, made outside any box. Its "notify" classifies what arrives,
// logs the code and, on code 3, detaches.
struct Binder {
    host::Object head;
    kelvo_bindto record;
    host::Patcher* patcher;
    std::vector<long>* codes;
};
Binder* binder_new(host::Patcher* p, const char* path);
void binder_free(Binder* b);
inline host::Object* binder_object(Binder* b) { return &b->head; }

// A fresh folder, removed at the end of the test.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    fs::path operator/(const std::string& name) const { return path_ / name; }

private:
    fs::path path_;
};
void write_file(const fs::path& file, const std::string& text);

// Loads the module, registers the test classes and clears the logs; frees binders at the end.
class KelvoTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Writes `files` (name, text) into the test's folder, then loads its file "main.patch".
    std::unique_ptr<host::Patch> load(const std::vector<std::pair<std::string, std::string>>& files);
    Binder* binder(host::Patcher* p, const char* path);

    TempDir dir_;

private:
    std::vector<Binder*> binders_;
};

// Handles of a loaded hierarchy.
host::Box* box_with_id(const host::Patcher* p, const char* id);
host::Box* box_named(const host::Patcher* p, const char* name);
host::Patcher* sub(const host::Patcher* p, const char* id);  // the patcher in the subpatcher box `id`
std::vector<host::Patcher*> voices(const host::Patcher* p, const char* id);
host::Object* object_with_id(const host::Patcher* p, const char* id);

}  // namespace kelvo_test

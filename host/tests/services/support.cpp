/*
 * Gives the service tests scratch folders, file access and two recording classes. A probe appends
 * an entry to one process-wide log list when it is built and keeps the index, and its task,
 * methods and destructor update that entry, so a test can still read it after the probe is gone. A
 * listener keeps its notifications in a list of its own, which dies with it. register_test_classes
 * must run before a probe is created by name, while listener_new calls it itself.
 */
#include "support.h"

#include <stdlib.h>

#include <fstream>
#include <mutex>
#include <sstream>

#include "host/registry.h"

namespace services_test {

TempDir::TempDir() {
    // mkdtemp writes the final name over the X's, so it needs a writable buffer, and the path is
    // then copied from it.
    std::string tmpl = (fs::temp_directory_path() / "services-XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
}
TempDir::~TempDir() {
    std::error_code ec;
    // Gives the owner full access again first, in case a test took it away, since removal would
    // then fail. The error code overloads keep the destructor from throwing.
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
}

void write_file(const fs::path& file, const std::string& text) {
    // Binary mode in both helpers keeps line ends untouched, so tests can compare files byte for
    // byte.
    std::ofstream out(file, std::ios::binary);
    out << text;
}

std::string read_file(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Live probes hold indexes into this list. Clear it only when none are left, or their later writes
// would go to a wrong or absent entry.
std::vector<ProbeLog>& probe_logs() {
    static std::vector<ProbeLog> logs;
    return logs;
}

int total_loadbangs() {
    int n = 0;
    for (auto& l : probe_logs()) n += l.loadbangs;
    return n;
}

int live_probes() {
    int n = 0;
    for (auto& l : probe_logs()) n += !l.freed;
    return n;
}

namespace {

struct probe {
    host::Object head;
    // An index and not a pointer, because the list may move its entries as it grows.
    std::size_t log;  // index into probe_logs()
    std::int64_t level;
    host::Symbol* note;
    host::Task* task;
};

host::Class* s_probe = nullptr;
host::Class* s_listener = nullptr;

void probe_task(probe* x) { probe_logs()[x->log].box_from_task = host::object_box(&x->head); }

probe* probe_new(host::Symbol*, host::Atoms) {
    auto* x = host::object_alloc<probe>(s_probe);
    ProbeLog log;
    log.object = &x->head;
    log.building = host::patcher_being_built();
    log.box_in_ctor = host::object_box(&x->head);
    log.loading_in_ctor = host::patcher_loading();
    // Counted before this probe's own entry is added, so it tells how many loadbangs the earlier
    // probes had received by then.
    log.loadbangs_seen_at_ctor = total_loadbangs();
    x->log = probe_logs().size();
    probe_logs().push_back(log);
    x->note = host::intern("none");
    host::inlet_new_proxy(&x->head, 1);
    host::outlet_new(&x->head, nullptr);
    host::outlet_new(&x->head, nullptr);
    x->task = host::task_new<probe_task>(&x->head);
    // Scheduled from the constructor, so comparing box_from_task with box_in_ctor shows what
    // changed between construction and the deferred call.
    host::task_set(x->task);
    return x;
}
void probe_free(probe* x) {
    host::task_free(x->task);
    probe_logs()[x->log].freed = true;
}
void probe_loadbang(probe* x) { ++probe_logs()[x->log].loadbangs; }
void probe_ping(probe* x) { probe_logs()[x->log].last_inlet = host::current_inlet(&x->head); }

}  // namespace

struct Listener {
    host::Object head;
    // Owned through a pointer: created in the constructor and deleted in the destructor, so
    // references from listener_log end with the listener.
    std::vector<Notification>* log;
};

namespace {
Listener* listener_ctor(host::Symbol*, host::Atoms) {
    auto* l = host::object_alloc<Listener>(s_listener);
    l->log = new std::vector<Notification>;
    return l;
}
void listener_dtor(Listener* l) { delete l->log; }
void listener_notify(Listener* l, host::Symbol* name, host::Symbol* msg, host::Object* sender, void* data) {
    l->log->push_back({name, msg, sender, data});
}
}  // namespace

Listener* listener_new() {
    register_test_classes();
    return reinterpret_cast<Listener*>(host::object_new(host::Namespace::nobox, host::intern("listener"), {}));
}
void listener_free(Listener* l) { host::object_free(&l->head); }
host::Object* listener_object(Listener* l) { return &l->head; }
const std::vector<Notification>& listener_log(Listener* l) { return *l->log; }

void register_test_classes() {
    static std::once_flag once;
    std::call_once(once, [] {
        host::Class* c = host::class_new<probe_new, probe_free>("probe");
        host::class_add_method<probe_loadbang>(c, "loadbang");
        host::class_add_method<probe_ping>(c, "ping");
        host::class_add_attribute<&probe::level>(c, "level");
        host::Attribute* note = host::class_add_attribute<&probe::note>(c, "note");
        host::attr_set_meta(note, "save", "1");
        host::class_register(c, host::Namespace::box);
        s_probe = c;

        c = host::class_new<listener_ctor, listener_dtor>("listener");
        host::class_add_method<listener_notify>(c, "notify");
        host::class_register(c, host::Namespace::nobox);
        s_listener = c;
    });
}

}  // namespace services_test

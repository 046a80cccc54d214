/*
 * Supports the core tests with a recording probe class and a fixture that cleans up after each
 * test. Messages sent to a probe go to received(), while clock ticks, tasks and deferred calls go
 * to events(), both as text that is easy to compare. The two lists are global, so SetUp empties
 * them before each test. Objects made through the fixture are kept in creation order and freed by
 * TearDown, unless destroy takes them out first.
 */
#include "support.h"

#include <algorithm>

namespace test {
namespace {

using namespace host;

Class* s_probe = nullptr;

void probe_anything(Probe* p, Symbol* s, Atoms args) {
    // The selector goes in front of the arguments, so a message foo with 1 and 2 is recorded as
    // "foo 1 2".
    AtomVector m{Atom::of_symbol(s)};
    m.insert(m.end(), args.begin(), args.end());
    received().push_back({p->id, current_inlet(as_object(p)), text(m)});
}

void probe_tick(Probe* p) {
    log_event(atoms({"tick", p->id, logical_time()}));
    // A period of zero or less makes the clock fire once per start; a positive one re-arms it from
    // inside its own tick.
    if (p->period > 0.0) clock_delay(p->clock, p->period);
}

void probe_task(Probe* p) { log_event(atoms({"task", p->id})); }

Probe* probe_new(Symbol*, Atoms args) {
    auto* p = object_alloc<Probe>(s_probe);
    p->id = args.empty() ? 0 : args[0].as_int();
    p->clock = clock_new<probe_tick>(as_object(p));
    p->task = task_new<probe_task>(as_object(p));
    inlet_new_proxy(as_object(p), 1);
    return p;
}

void probe_free(Probe* p) {
    clock_free(p->clock);
    task_free(p->task);
}

void register_probe() {
    // SetUp calls this for every test, and the class pointer doubles as the mark that registration
    // is done.
    if (s_probe) return;
    s_probe = class_new<probe_new, probe_free>("probe");
    class_add_method<probe_anything>(s_probe, "anything");
    class_register(s_probe, Namespace::nobox);
}

}  // namespace

AtomVector atoms(std::initializer_list<Value> values) {
    AtomVector out;
    for (const Value& v : values) out.push_back(v.atom);
    return out;
}

std::vector<Received>& received() {
    static std::vector<Received> r;
    return r;
}

std::vector<std::string>& events() {
    static std::vector<std::string> e;
    return e;
}

void log_event(Atoms what) { events().push_back(text(what)); }

void probe_deferred(Probe* p, Symbol* s, Atoms args) {
    AtomVector m{Atom::of_symbol(intern("defer")), Atom::of_int(p->id), Atom::of_symbol(s)};
    m.insert(m.end(), args.begin(), args.end());
    log_event(m);
}

void HostTest::SetUp() {
    runtime::set_module_paths({TEST_MODULE_DIR});
    runtime::reset_time();
    register_probe();
    received().clear();
    events().clear();
}

void HostTest::TearDown() {
    // Last made is freed first, so a watching probe goes before the object it watches.
    for (auto it = objects_.rbegin(); it != objects_.rend(); ++it) object_free(*it);
    objects_.clear();
    runtime::reset_time();
}

Object* HostTest::make(const char* name, const AtomVector& args) {
    Object* o = object_new(Namespace::box, intern(name), args);
    // A failed creation returns null to the test and is not stored, so TearDown has nothing to
    // free for it.
    if (o) objects_.push_back(o);
    return o;
}

Probe* HostTest::make_probe(std::int64_t id) {
    AtomVector args{Atom::of_int(id)};
    Object* o = object_new(Namespace::nobox, intern("probe"), args);
    objects_.push_back(o);
    return detail::record_of<Probe>(o);
}

void HostTest::destroy(Object* o) {
    // Taken off the list before it is freed, so that TearDown does not free it a second time.
    objects_.erase(std::remove(objects_.begin(), objects_.end(), o), objects_.end());
    object_free(o);
}

Object* HostTest::watched(const char* name, const AtomVector& args, std::int64_t watch_id) {
    Object* o = make(name, args);
    // When creation failed, no probe is made either and the caller gets null.
    if (o) connect(o, 0, as_object(make_probe(watch_id)), 0);
    return o;
}

// Only messages that start with "got " count, and the prefix is cut: "got 5" becomes "5". Other
// messages to the same probe are left out here but appear in messages().
std::vector<std::string> HostTest::reports(std::int64_t id) const {
    std::vector<std::string> out;
    for (const auto& r : received())
        if (r.probe == id && r.message.rfind("got ", 0) == 0) out.push_back(r.message.substr(4));
    return out;
}

std::vector<std::string> HostTest::messages(std::int64_t id) const {
    std::vector<std::string> out;
    for (const auto& r : received())
        if (r.probe == id) out.push_back(r.message);
    return out;
}

}  // namespace test

#pragma once
// Shared helpers for the core tests: atom building, a "probe" class that records what reaches it,
// and a fixture that points the loader at the test modules and frees what a test created.
#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "host/clock.h"
#include "host/host.h"
#include "host/runtime.h"

namespace test {

// One atom written as a C++ literal: integers, doubles and symbol texts.
struct Value {
    host::Atom atom;
    Value(int i) : atom(host::Atom::of_int(i)) {}
    Value(std::int64_t i) : atom(host::Atom::of_int(i)) {}
    Value(double f) : atom(host::Atom::of_float(f)) {}
    Value(const char* s) : atom(host::Atom::of_symbol(host::intern(s))) {}
};
host::AtomVector atoms(std::initializer_list<Value> values);
inline host::Symbol* sym(const char* s) { return host::intern(s); }
inline std::string text(host::Atoms a) { return host::atoms_to_text(a); }

// A probe (nobox class "probe", created with its id) has a proxy inlet 1 and only an "anything"
// handler, so every message reaches it with its own selector. It owns a clock and a task; the
// clock re-arms itself by `period` when that is positive.
struct Probe {
    host::Object head;
    std::int64_t id;
    host::Clock* clock;
    host::Task* task;
    double period;
};

// A message that reached a probe: "selector args" as atom text.
struct Received {
    std::int64_t probe;
    int inlet;
    std::string message;
};
std::vector<Received>& received();
// Clock firings, tasks and deferred calls, in order: "tick <id> <logical time>", "task <id>",
// "defer <id> <selector> <args>".
std::vector<std::string>& events();
void log_event(host::Atoms what);

void probe_deferred(Probe* p, host::Symbol* s, host::Atoms args);

class HostTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Creates a box object from its name and arguments; freed at the end of the test.
    host::Object* make(const char* name, const host::AtomVector& args = {});
    Probe* make_probe(std::int64_t id);
    // Frees an object before the end of the test.
    void destroy(host::Object* o);
    void destroy(Probe* p) { destroy(host::as_object(p)); }

    // Creates `name` with its report outlet (outlet 0) connected to a probe of id `watch_id`.
    host::Object* watched(const char* name, const host::AtomVector& args = {}, std::int64_t watch_id = 0);
    // The reports ("got ..." messages, without "got ") that reached probe `id`.
    std::vector<std::string> reports(std::int64_t id = 0) const;
    // The messages that reached probe `id`.
    std::vector<std::string> messages(std::int64_t id) const;

private:
    std::vector<host::Object*> objects_;
};

}  // namespace test

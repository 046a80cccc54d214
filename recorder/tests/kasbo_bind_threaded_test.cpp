// kasbo in the threaded host: a looping track bound to a named number box plays on the scheduler
// thread while the main thread deletes the box. Run under ThreadSanitizer by `scripts/test.sh --tsan`
// and under AddressSanitizer by `scripts/test.sh --sanitize`.
//
// What must hold whatever the scheduling: the box took played values before it went; once it is
// gone the track is unbound (no name), and its events come out of its outlet instead, each one a
// number the track holds.
//
// A second run has the bound box written from both threads at once (bound playback sets it on the
// main thread, timed messages on the scheduler thread) while the main thread rebinds the track and
// the box's value is read from both threads: no data race, and every value read is one written.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "host/dsp_control.h"
#include "host/value.h"
#include "kasbo_support.h"

namespace {

using namespace kasbotest;

host::Patch* g_patch = nullptr;
std::int64_t g_value_before = -1;  // main thread only
bool g_deleted = false;

struct kdel_obj {
    host::Object head;
};
host::Class* s_kdel = nullptr;

void kdel_main(kdel_obj*, host::Symbol*, host::Atoms) {
    host::Object* a = g_patch->object("a");
    if (!a) return;
    host::AtomVector v;
    host::object_value_get(a, v);
    g_value_before = v.empty() ? -1 : v[0].as_int();
    host::box_delete(host::object_box(a));
    g_deleted = true;
}
// "go", from a timed message on the scheduler thread: the deletion goes to the main thread.
void kdel_go(kdel_obj* x) { host::defer<kdel_main>(host::as_object(x), host::intern("go"), {}); }
kdel_obj* kdel_new(host::Symbol*, host::Atoms) { return host::object_alloc<kdel_obj>(s_kdel); }
void kdel_free(kdel_obj*) {}

class KasboBindThreaded : public KasboTest {
protected:
    static void SetUpTestSuite() {
        KasboTest::SetUpTestSuite();
        if (s_kdel) return;
        s_kdel = host::class_new<kdel_new, kdel_free>("kdel");
        host::class_add_method<kdel_go>(s_kdel, "go");
        host::class_register(s_kdel, host::Namespace::box);
    }
};

TEST_F(KasboBindThreaded, BoundBoxDeletedDuringPlayback) {
    std::string p = "box a number; name a pitch;\nbox k kdel;\n" + recorder(1, "1 @bindto 1 pitch @loop 1 @length 10");
    for (int v = 1; v <= 10; ++v) p += "at 0 r:1 addevent " + std::to_string(v - 1) + " " + std::to_string(v) + ";\n";
    p += "at 1 r play; at 150 k go;\n";
    ASSERT_TRUE(load(p));
    g_patch = patch.get();
    printed.clear();

    host::runtime::ThreadedOptions opt;
    opt.dsp.sample_rate = 44100;
    opt.dsp.vector_size = 64;
    opt.realtime = true;  // paced, so that the deletion on the main thread meets the ticks
    opt.duration_ms = 1000;
    std::string why;
    ASSERT_EQ(host::runtime::run_threaded(opt, &why), 0) << why;
    host::runtime::run_main_queue();
    // However late the main thread came to the deletion, the track plays on unbound for a while.
    host::runtime::run_until(host::logical_time() + 50.0);
    host::object_send(box("r"), host::intern("stop"), {});

    ASSERT_TRUE(g_deleted);
    EXPECT_GE(g_value_before, 1);
    EXPECT_LE(g_value_before, 10);
    EXPECT_EQ(patch->object("a"), nullptr);
    host::AtomVector names;
    host::object_attr_get(box("r"), host::intern("bindto"), names);
    EXPECT_TRUE(names.empty());
    // Played out of the outlet after the deletion: numbers of the track only, and plenty of them.
    Lines out = only(printed, "t1:");
    EXPECT_GE(out.size(), 40u);
    for (const std::string& l : out) {
        const long v = std::strtol(l.substr(l.rfind(' ') + 1).c_str(), nullptr, 10);
        EXPECT_TRUE(v >= 1 && v <= 10) << l;
        EXPECT_GE(std::strtod(l.c_str(), nullptr), 150.0) << l;
    }
    g_patch = nullptr;
}

// ---- a box written from both threads ----

// The poker: its clock sends "int -n" to the box and reads the box's value on the scheduler thread,
// and has the main thread rebind the track and read the value there too.
struct kpoke_obj {
    host::Object head;
    host::Clock* clock;
    std::int64_t ticks, reads, wrong, rebinds;
};
host::Class* s_kpoke = nullptr;
host::Object* g_box = nullptr;
host::Object* g_recorder = nullptr;

// A value of the box must be one that was written: a played 1 .. 10 or a poked -1 .. -n.
void check_value(kpoke_obj* x) {
    host::AtomVector v;
    host::object_value_get(g_box, v);
    std::atomic_ref<std::int64_t>(x->reads).fetch_add(1);
    const std::int64_t n = v.size() == 1 ? v[0].as_int() : 0;
    if (n == 0 || n > 10 || n < -std::atomic_ref<std::int64_t>(x->ticks).load()) std::atomic_ref<std::int64_t>(x->wrong).fetch_add(1);
}
void kpoke_main(kpoke_obj* x, host::Symbol*, host::Atoms) {
    check_value(x);
    const host::Atom pair[2] = {kasbotest::i(1), kasbotest::sym("pitch")};
    host::object_send(g_recorder, host::intern("bindto"), host::Atoms(pair, 2));
    std::atomic_ref<std::int64_t>(x->rebinds).fetch_add(1);
}
void kpoke_tick(kpoke_obj* x) {
    const std::int64_t t = std::atomic_ref<std::int64_t>(x->ticks).fetch_add(1) + 1;
    const host::Atom a = kasbotest::i(-t);
    host::object_send(g_box, host::intern("int"), host::Atoms(&a, 1));
    check_value(x);
    if (t % 3 == 0) host::defer<kpoke_main>(host::as_object(x), host::intern("main"), {});
    if (t < 3000) host::clock_delay(x->clock, 0.2);
}
kpoke_obj* kpoke_new(host::Symbol*, host::Atoms) {
    auto* x = host::object_alloc<kpoke_obj>(s_kpoke);
    x->clock = host::clock_new<kpoke_tick>(host::as_object(x));
    return x;
}
void kpoke_free(kpoke_obj* x) { host::clock_free(x->clock); }

TEST_F(KasboBindThreaded, BoundBoxWrittenFromBothThreadsWhileRebinding) {
    if (!s_kpoke) {
        s_kpoke = host::class_new<kpoke_new, kpoke_free>("kpoke");
        host::class_register(s_kpoke, host::Namespace::nobox);
    }
    std::string p = "box a number; name a pitch;\n" + recorder(1, "1 @bindto 1 pitch @loop 1 @length 10");
    for (int v = 1; v <= 10; ++v) p += "at 0 r:1 addevent " + std::to_string(v - 1) + " " + std::to_string(v) + ";\n";
    p += "at 1 r play; at 2 r touch 1;\n";  // touching: the box's changes are recorded too
    ASSERT_TRUE(load(p));
    g_box = box("a");
    g_recorder = box("r");
    host::Object* k = host::object_new(host::Namespace::nobox, host::intern("kpoke"), {});
    auto* x = reinterpret_cast<kpoke_obj*>(k);
    host::clock_delay(x->clock, 5.0);

    host::runtime::ThreadedOptions opt;
    opt.dsp.sample_rate = 44100;
    opt.dsp.vector_size = 64;
    opt.realtime = true;
    opt.duration_ms = 60000;
    opt.done = [&] { return std::atomic_ref<std::int64_t>(x->rebinds).load() >= 1000; };
    std::string why;
    ASSERT_EQ(host::runtime::run_threaded(opt, &why), 0) << why;
    host::runtime::run_main_queue();
    host::object_send(box("r"), host::intern("stop"), {});

    EXPECT_EQ(std::atomic_ref<std::int64_t>(x->rebinds).load(), 1000);
    EXPECT_GE(std::atomic_ref<std::int64_t>(x->reads).load(), 3000);
    EXPECT_EQ(std::atomic_ref<std::int64_t>(x->wrong).load(), 0);
    host::AtomVector names;
    host::object_attr_get(box("r"), host::intern("bindto"), names);
    ASSERT_EQ(names.size(), 2u);
    EXPECT_EQ(names[1].as_symbol(), host::intern("pitch"));
    host::object_free(k);
    g_box = g_recorder = nullptr;
}

}  // namespace

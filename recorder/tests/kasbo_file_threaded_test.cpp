// "dictionary" on the scheduler thread against "dump" on the main thread, in the threaded host (run
// under ThreadSanitizer by `scripts/test.sh --tsan`). A driver clock on the scheduler loads recorder
// B from the content report of recorder A and checks what B now holds; deferred work on the main
// thread meanwhile loads A with one of two versions and has it "dump", rewriting the registered
// dictionary that B reads. What must hold whatever the scheduling: each read gives B one whole
// version (never a mixture, never a torn dictionary), and both versions are seen.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "host/clock.h"
#include "host/dsp_control.h"
#include "kasbo_support.h"

namespace {

using namespace kasbotest;
using host::Object;

constexpr int kTracks = 8;

// A version's JSON: in version 1 track k has k events at time k; in version 2, 9 - k events at 100 + k.
std::string version_json(int v) {
    std::string s = R"({"tracks": [)";
    for (int k = 1; k <= kTracks; ++k) {
        const int n = v == 1 ? k : kTracks + 1 - k;
        const int time = v == 1 ? k : 100 + k;
        s += std::string(k > 1 ? "," : "") + R"({"events": [)";
        for (int e = 0; e < n; ++e) s += std::string(e ? "," : "") + R"({"time": )" + std::to_string(time) + R"(, "int": 1})";
        s += "]}";
    }
    return s + "]}";
}

// 0 when `d` (a content report) holds no whole version, else the version.
int version_of(const host::Dictionary* d) {
    host::Atoms tracks;
    if (host::dictionary_get_atoms(d, host::intern("tracks"), &tracks) != 0 || tracks.size() != kTracks) return 0;
    int found = 0;
    for (int v = 1; v <= 2; ++v) {
        bool all = true;
        for (int k = 1; k <= kTracks && all; ++k) {
            const host::Dictionary* t = host::dictionary_from_atom(tracks[k - 1]);
            host::Atoms ev;
            if (!t || host::dictionary_get_atoms(t, host::intern("events"), &ev) != 0) {
                all = false;
                break;
            }
            const std::size_t n = v == 1 ? k : kTracks + 1 - k;
            double time = -1;
            if (ev.size() != n) all = false;
            else host::dictionary_get_float(host::dictionary_from_atom(ev[0]), host::intern("time"), &time);
            if (time != (v == 1 ? k : 100 + k)) all = false;
        }
        if (all) found = v;
    }
    return found;
}

// Keeps the name of the last report that came out of a leftmost outlet.
struct names_obj {
    Object head;
    host::Symbol* last;
};
host::Class* s_names = nullptr;
void names_anything(names_obj* x, host::Symbol* s, host::Atoms a) {
    if (s == host::intern("dictionary") && !a.empty())
        std::atomic_ref<host::Symbol*>(x->last).store(a[0].as_symbol(), std::memory_order_release);
}
names_obj* names_new(host::Symbol*, host::Atoms) { return host::object_alloc<names_obj>(s_names); }
void names_free(names_obj*) {}
host::Symbol* last_name(Object* o) {
    return std::atomic_ref<host::Symbol*>(reinterpret_cast<names_obj*>(o)->last).load(std::memory_order_acquire);
}

struct reader_obj {
    Object head;
    host::Clock* clock;
    std::int64_t ticks, seen[3];
};
host::Class* s_reader = nullptr;
Object *g_a = nullptr, *g_b = nullptr, *g_names_a = nullptr, *g_names_b = nullptr;
host::Symbol* g_versions[3] = {};

void reader_main(reader_obj*, host::Symbol*, host::Atoms args) {
    const host::Atom v = host::Atom::of_symbol(g_versions[args[0].as_int()]);
    host::object_send(g_a, host::intern("dictionary"), host::Atoms(&v, 1));
    host::object_send(g_a, host::intern("dump"), {});
}

void reader_tick(reader_obj* x) {
    const std::int64_t t = x->ticks++;
    const host::Atom a = host::Atom::of_symbol(last_name(g_names_a));
    host::object_send(g_b, host::intern("dictionary"), host::Atoms(&a, 1));
    host::object_send(g_b, host::intern("dump"), {});
    // B's report is written on this thread only.
    host::Dictionary* d = host::dictionary_find(last_name(g_names_b));
    ++x->seen[d ? version_of(d) : 0];
    if (d) host::dictionary_release(d);
    const host::Atom v = host::Atom::of_int(t % 2 + 1);
    host::defer<reader_main>(host::as_object(x), host::intern("work"), host::Atoms(&v, 1));
    if (t < 3000) host::clock_delay(x->clock, 0.5);
}
reader_obj* reader_new(host::Symbol*, host::Atoms) {
    auto* x = host::object_alloc<reader_obj>(s_reader);
    x->clock = host::clock_new<reader_tick>(host::as_object(x));
    return x;
}
void reader_free(reader_obj* x) { host::clock_free(x->clock); }

class KasboFileThreaded : public KasboTest {
protected:
    static void SetUpTestSuite() {
        KasboTest::SetUpTestSuite();
        if (s_names) return;
        s_names = host::class_new<names_new, names_free>("knames");
        host::class_add_method<names_anything>(s_names, "anything");
        host::class_register(s_names, host::Namespace::nobox);
        s_reader = host::class_new<reader_new, reader_free>("kreader");
        host::class_register(s_reader, host::Namespace::nobox);
    }
};

TEST_F(KasboFileThreaded, DictionaryOnTheSchedulerWhileDumpRewritesIt) {
    host::Dictionary* versions[3] = {};
    for (int v = 1; v <= 2; ++v) {
        std::string why;
        versions[v] = host::dictionary_from_json(version_json(v), &why);
        ASSERT_NE(versions[v], nullptr) << why;
        host::dictionary_register(versions[v], &g_versions[v]);
        ASSERT_EQ(version_of(versions[v]), v);
    }
    const host::Atom n = i(kTracks);
    g_a = host::object_new(host::Namespace::box, host::intern("kasbo"), host::Atoms(&n, 1));
    g_b = host::object_new(host::Namespace::box, host::intern("kasbo"), host::Atoms(&n, 1));
    g_names_a = host::object_new(host::Namespace::nobox, host::intern("knames"), {});
    g_names_b = host::object_new(host::Namespace::nobox, host::intern("knames"), {});
    ASSERT_TRUE(g_a && g_b && g_names_a && g_names_b);
    host::connect(g_a, 0, g_names_a, 0);
    host::connect(g_b, 0, g_names_b, 0);
    const host::Atom v1 = host::Atom::of_symbol(g_versions[1]);
    host::object_send(g_a, host::intern("dictionary"), host::Atoms(&v1, 1));
    host::object_send(g_a, host::intern("dump"), {});
    ASSERT_NE(last_name(g_names_a), nullptr);

    Object* r = host::object_new(host::Namespace::nobox, host::intern("kreader"), {});
    auto* rd = reinterpret_cast<reader_obj*>(r);
    host::clock_delay(rd->clock, 1.0);
    host::runtime::ThreadedOptions opt;
    opt.dsp.sample_rate = 44100;
    opt.dsp.vector_size = 64;
    opt.realtime = true;     // paced, so that the main thread's work interleaves with the reads
    opt.duration_ms = 1700;  // the reader's 3000 ticks of 0.5 ms lie within it
    std::string why;
    ASSERT_EQ(host::runtime::run_threaded(opt, &why), 0) << why;
    host::runtime::run_main_queue();

    EXPECT_EQ(rd->ticks, 3001);
    EXPECT_EQ(rd->seen[0], 0);
    EXPECT_GT(rd->seen[1], 0);
    EXPECT_GT(rd->seen[2], 0);

    host::object_free(r);
    host::object_free(g_a);
    host::object_free(g_b);
    host::object_free(g_names_a);
    host::object_free(g_names_b);
    for (int v = 1; v <= 2; ++v) host::dictionary_free(versions[v]);
    host::runtime::run_until(host::logical_time());
}

}  // namespace

// kasbo in the threaded host: a driver clock on the scheduler thread sends "record", "play", "stop",
// "touch", "next" and recorded numbers to a 16-track recorder, while deferred work on the main thread
// asks for "info", resizes it with "kasbo n" and frees and recreates it. Run under ThreadSanitizer by
// `scripts/test.sh --tsan`.
//
// What must hold whatever the scheduling: every number a track plays was recorded at that track's
// inlet (the numbers carry their track); every "end" and "next" names a track that exists; every
// "info" gives exactly one report; and after the storm the recorder still records and plays a phrase
// exactly. Sends to track inlets, the ticks, the "info" reports and the routed messages run against
// the resizing freely (the host pauses scheduler callbacks while ports change); only the test's own
// pointer to the recorder is swapped under a scheduler pause when it is freed and recreated.
//
// A second test records and touches a track from the main thread while tracks play on the
// scheduler thread (one feeding the recorded track through a connection back into it).
//
// A fourth test frees the blocks of one file read on two threads at once: one track deletes them as
// it plays touching on the scheduler thread, the main thread deletes another track's one by one.
//
// A third storm wires two recorders into each other both ways (each one's track plays into the
// other's left inlet, each one's reports reach the other's track inlet) with a third recorder resized
// downstream of a report: no path may hold a recorder's lock while it sends, or the threads wait for
// each other for ever.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "host/clock.h"
#include "host/dsp_control.h"
#include "host/runtime_services.h"
#include "host/transport_control.h"
#include "kasbo_support.h"

namespace {

using namespace kasbotest;
using host::Object;

constexpr int kTracks = 16;

std::int64_t encode(int track, std::int64_t seq) { return track * 1000000 + seq % 1000000; }
int track_of(std::int64_t v) { return static_cast<int>(v / 1000000); }

// One sink per track outlet (index = track number) and one for the leftmost outlet (index 0).
struct sink_obj {
    Object head;
    std::int64_t index;
    std::int64_t received, wrong, ends, reports, nexts;
};
host::Class* s_sink = nullptr;

template <class T>
void bump(T& field) {
    std::atomic_ref<T>(field).fetch_add(1, std::memory_order_relaxed);
}
template <class T>
T read(T& field) {
    return std::atomic_ref<T>(field).load(std::memory_order_relaxed);
}

void sink_int(sink_obj* x, std::int64_t v) {
    bump(x->received);
    if (track_of(v) != x->index) bump(x->wrong);
}
void sink_list(sink_obj* x, host::Symbol*, host::Atoms a) {
    // "next" report: track, delay, time.
    bump(x->nexts);
    if (x->index != 0 || a.size() != 3 || a[0].as_int() < 1 || a[0].as_int() > kTracks || a[1].as_float() < -1.0)
        bump(x->wrong);
}
void sink_anything(sink_obj* x, host::Symbol* s, host::Atoms a) {
    if (s == host::intern("end")) {
        bump(x->ends);
        if (x->index != 0 || a.size() != 1 || a[0].as_int() < 1 || a[0].as_int() > kTracks) bump(x->wrong);
    } else if (s == host::intern("dictionary")) {
        bump(x->reports);
    } else {
        bump(x->wrong);
    }
}
sink_obj* sink_new(host::Symbol*, host::Atoms args) {
    auto* x = host::object_alloc<sink_obj>(s_sink);
    x->index = args.empty() ? 0 : args[0].as_int();
    return x;
}
void sink_free(sink_obj*) {}

// The driver: its clock sends one burst of requests per tick and defers main-thread work.
struct driver_obj {
    Object head;
    host::Clock* clock;
    std::int64_t ticks, infos_asked, resizes, recreations;
};
host::Class* s_driver = nullptr;

// The recorder the driver plays to: replaced by the main thread under a scheduler pause, read by
// the driver's tick (the pause keeps the tick from running while the old one is freed).
Object* g_recorder = nullptr;
Object* recorder_now() { return std::atomic_ref<Object*>(g_recorder).load(std::memory_order_acquire); }
Object* g_sinks[kTracks + 1] = {};
std::int64_t g_seq = 0;        // driver only

Object* make_recorder(std::int64_t n) {
    const host::Atom a = i(n);
    Object* r = host::object_new(host::Namespace::box, host::intern("kasbo"), host::Atoms(&a, 1));
    if (!r) return nullptr;
    for (int k = 0; k <= n; ++k) host::connect(r, k, g_sinks[k], 0);
    return r;
}

void driver_main(driver_obj* x, host::Symbol*, host::Atoms args) {
    const std::int64_t k = args.empty() ? 0 : args[0].as_int();
    if (k % 9 == 4) {
        // "bindto" names and unbinds tracks (nothing to bind to here: the names stay stored).
        const host::Atom pairs[4] = {i(1), sym("nothing"), i(2), sym("")};
        host::object_send(g_recorder, host::intern("bindto"), host::Atoms(pairs, 4));
        return;
    }
    if (k % 3 != 2) {
        // "info" takes no pause: it runs against the scheduler's ticks and messages (only this
        // thread changes g_recorder, so reading it here needs no lock).
        bump(x->infos_asked);
        host::object_send(g_recorder, host::intern("info"), {});
        return;
    }
    if (k % 15 == 14) {
        host::SchedulerPause pause;
        host::object_free(g_recorder);
        std::atomic_ref<Object*>(g_recorder).store(make_recorder(kTracks), std::memory_order_release);
        bump(x->recreations);
    } else {
        // Resizing needs nothing of the test: the recorder pauses the scheduler's callbacks while
        // its inlets and outlets change.
        const std::int64_t sizes[] = {16, 9, 16, 4, 12, 1, 16};
        const host::Atom a = i(sizes[(k / 3) % 7]);
        host::object_send(g_recorder, host::intern("kasbo"), host::Atoms(&a, 1));
        bump(x->resizes);
    }
}

void driver_tick(driver_obj* x) {
    const std::int64_t t = read(x->ticks);
    bump(x->ticks);
    {
        Object* r = recorder_now();
        const int count = host::object_inlet_count(r) - 1;
        const int track = static_cast<int>(t % kTracks) + 1;
        auto left = [&](const char* sel, std::initializer_list<host::Atom> a) {
            host::object_send_to_inlet(r, 0, host::intern(sel), host::Atoms(a.begin(), a.size()));
        };
        auto at = [&](int inlet, const char* sel, std::initializer_list<host::Atom> a) {
            if (inlet <= count) host::object_send_to_inlet(r, inlet, host::intern(sel), host::Atoms(a.begin(), a.size()));
        };
        switch ((t / kTracks) % 8) {
            case 0: left("record", {i(track)}); break;
            case 1:
            case 2: at(track, "int", {i(encode(track, ++g_seq))}); break;
            case 3: left("play", {i(track)}); break;
            case 4:
                left("touch", {i(1)});
                at(track, "int", {i(encode(track, ++g_seq))});
                break;
            case 5: left("next", {i(track), i(track % 3 + 1)}); break;
            case 6: left("stop", {i(track)}); break;
            default:
                left("loop", {i(t % 2)});
                at(track, "play", {i(0)});
                break;
        }
        // Edits, sync switches and tempo changes beside the rest.
        if (t % 5 == 0) at(track, "addevent", {f(static_cast<double>(t % 40)), i(encode(track, ++g_seq))});
        if (t % 11 == 0) at(track, t % 22 ? "deleteeventat" : "cleareventat", {f(static_cast<double>(t % 40))});
        if (t % 97 == 0) left("sync", {i((t / 97) % 2)});
        if (t % 89 == 0) host::runtime::transport_set_tempo(90.0 + static_cast<double>(t % 60));
    }
    if (t % 7 == 0) {
        const host::Atom a = i(t / 7);
        host::defer<driver_main>(host::as_object(x), host::intern("work"), host::Atoms(&a, 1));
    }
    if (t < 4000) host::clock_delay(x->clock, 0.5);
}

driver_obj* driver_new(host::Symbol*, host::Atoms) {
    auto* x = host::object_alloc<driver_obj>(s_driver);
    x->clock = host::clock_new<driver_tick>(host::as_object(x));
    return x;
}
void driver_free(driver_obj* x) { host::clock_free(x->clock); }

// A recorder that is neither in a box nor sent to (only its outlets are connected) gets no hold
// from the host while it is freed, so the recorder itself keeps its tracks' ticks off what it frees.
// The remaker's clock has the main thread free such a recorder and make another every few ms while
// all its tracks loop on the scheduler thread.
struct remaker_obj {
    Object head;
    host::Clock* clock;
    std::int64_t ticks;
    std::int64_t made;  // main thread only
    Object* rec;        // main thread only
};
host::Class* s_remaker = nullptr;

Object* make_looping_recorder() {
    Object* r = make_recorder(4);
    if (!r) return nullptr;
    for (int k = 1; k <= 4; ++k)
        for (int e = 0; e < 8; ++e) {
            const host::Atom a[2] = {f(0.25 * e), i(encode(k, e))};
            host::object_send_to_inlet(r, k, host::intern("addevent"), host::Atoms(a, 2));
        }
    const host::Atom on = i(1);
    host::object_send(r, host::intern("loop"), host::Atoms(&on, 1));
    host::object_send(r, host::intern("play"), {});
    return r;
}
void remaker_main(remaker_obj* x, host::Symbol*, host::Atoms) {
    host::object_free(x->rec);
    x->rec = make_looping_recorder();
    ++x->made;
}
void remaker_tick(remaker_obj* x) {
    const std::int64_t t = read(x->ticks);
    bump(x->ticks);
    if (t % 4 == 0) host::defer<remaker_main>(host::as_object(x), host::intern("work"), {});
    if (t < 1500) host::clock_delay(x->clock, 1.0);
}
remaker_obj* remaker_new(host::Symbol*, host::Atoms) {
    auto* x = host::object_alloc<remaker_obj>(s_remaker);
    x->clock = host::clock_new<remaker_tick>(host::as_object(x));
    return x;
}
void remaker_free(remaker_obj* x) { host::clock_free(x->clock); }

class KasboThreaded : public KasboTest {
protected:
    static void SetUpTestSuite() {
        KasboTest::SetUpTestSuite();
        if (s_sink) return;
        s_sink = host::class_new<sink_new, sink_free>("ksink");
        host::class_add_method<sink_int>(s_sink, "int");
        host::class_add_method<sink_list>(s_sink, "list");
        host::class_add_method<sink_anything>(s_sink, "anything");
        host::class_register(s_sink, host::Namespace::nobox);
        s_driver = host::class_new<driver_new, driver_free>("kdriver");
        host::class_register(s_driver, host::Namespace::nobox);
        s_remaker = host::class_new<remaker_new, remaker_free>("kremaker");
        host::class_register(s_remaker, host::Namespace::nobox);
    }
};

TEST_F(KasboThreaded, SchedulerDriverAgainstMainThreadInfoResizeAndRecreate) {
    for (int k = 0; k <= kTracks; ++k) {
        const host::Atom a = i(k);
        g_sinks[k] = host::object_new(host::Namespace::nobox, host::intern("ksink"), host::Atoms(&a, 1));
        ASSERT_NE(g_sinks[k], nullptr);
    }
    g_recorder = make_recorder(kTracks);
    ASSERT_NE(g_recorder, nullptr);
    Object* d = host::object_new(host::Namespace::nobox, host::intern("kdriver"), {});
    auto* drv = reinterpret_cast<driver_obj*>(d);
    host::clock_delay(drv->clock, 1.0);
    host::runtime::transport_start();

    host::runtime::ThreadedOptions opt;
    opt.dsp.sample_rate = 44100;
    opt.dsp.vector_size = 64;
    opt.realtime = true;     // paced, so that the main thread's work interleaves with the ticks
    opt.duration_ms = 2200;  // the driver's 4000 ticks of 0.5 ms lie within it
    std::string why;
    ASSERT_EQ(host::runtime::run_threaded(opt, &why), 0) << why;
    host::runtime::run_main_queue();

    // The driver ran all its ticks (logical time), and every piece of main-thread work ran.
    EXPECT_EQ(read(drv->ticks), 4001);
    std::int64_t received = 0, wrong = 0;
    for (int k = 0; k <= kTracks; ++k) {
        auto* s = reinterpret_cast<sink_obj*>(g_sinks[k]);
        received += read(s->received);
        wrong += read(s->wrong);
    }
    auto* info = reinterpret_cast<sink_obj*>(g_sinks[0]);
    EXPECT_EQ(wrong, 0);
    EXPECT_GT(received, 0);
    EXPECT_GT(read(info->ends), 0);
    EXPECT_GT(read(info->nexts), 0);
    EXPECT_EQ(read(info->reports), read(drv->infos_asked));
    EXPECT_GT(read(drv->resizes), 0);
    EXPECT_GT(read(drv->recreations), 0);

    // After the storm: a phrase recorded on track 2 of the living recorder plays back exactly.
    Object* r = g_recorder;
    const host::Atom n = i(kTracks);
    host::object_send(r, host::intern("kasbo"), host::Atoms(&n, 1));
    host::object_send(r, host::intern("stop"), {});
    const host::Atom off = i(0);
    host::object_send(r, host::intern("sync"), host::Atoms(&off, 1));
    host::runtime::run_main_queue();
    const std::int64_t before = read(reinterpret_cast<sink_obj*>(g_sinks[2])->received);
    const double t0 = host::logical_time();
    const host::Atom two = i(2);
    host::object_send(r, host::intern("record"), host::Atoms(&two, 1));
    for (int k = 0; k < 3; ++k) {
        host::runtime::run_until(t0 + 10.0 * (k + 1));
        const host::Atom v = i(encode(2, 900000 + k));
        host::object_send_to_inlet(r, 2, host::intern("int"), host::Atoms(&v, 1));
    }
    host::object_send(r, host::intern("play"), host::Atoms(&two, 1));
    host::runtime::run_until(t0 + 100.0);
    EXPECT_EQ(read(reinterpret_cast<sink_obj*>(g_sinks[2])->received) - before, 3);

    host::object_free(d);
    host::object_free(g_recorder);
    g_recorder = nullptr;
    for (Object*& s : g_sinks) {
        host::object_free(s);
        s = nullptr;
    }
    host::runtime::run_until(host::logical_time());  // the removed tracks are freed after a clock
}

// Recording and touch insertion take the track's lock, so that a track can take messages on one
// thread while it plays on another. Track 1 loops a phrase on the scheduler thread, its outlet wired
// back into track 2's inlet; the main thread sends numbers to track 2's inlet meanwhile. First track
// 2 records both streams (the scheduler's through the feedback, which holds no recorder lock), and
// ends with exactly the events of both; then track 2 plays touching on the scheduler thread while the
// main thread's numbers are inserted into it. Without the track lock ThreadSanitizer sees both races.
TEST_F(KasboThreaded, RecordingAndTouchingOnTheMainThreadWhileTracksPlayOnTheScheduler) {
    ASSERT_TRUE(load("box r kasbo 2;\nbox p print info;\nconnect r 0 p 0;\n"));
    Object* r = box("r");
    Object* sinks[2] = {};
    for (int k = 0; k < 2; ++k) {
        const host::Atom a = i(k);
        sinks[k] = host::object_new(host::Namespace::nobox, host::intern("ksink"), host::Atoms(&a, 1));
        ASSERT_NE(sinks[k], nullptr);
    }
    auto* info = reinterpret_cast<sink_obj*>(sinks[0]);
    auto* played = reinterpret_cast<sink_obj*>(sinks[1]);
    ASSERT_EQ(host::connect(r, 0, sinks[0], 0), 0);
    ASSERT_EQ(host::connect(r, 1, sinks[1], 0), 0);
    ASSERT_EQ(host::connect(r, 1, r, 2), 0);

    // Track 1: twenty numbers a millisecond apart, looped.
    send("record", {i(1)});
    for (int k = 1; k <= 20; ++k) {
        host::runtime::run_until(static_cast<double>(k));
        send("int", {i(encode(1, k))}, 1);
    }
    send("stop", {i(1)});
    send("loop", {i(1)}, 1);

    host::runtime::ThreadedOptions opt;
    opt.dsp.sample_rate = 44100;
    opt.dsp.vector_size = 64;
    opt.realtime = true;
    opt.duration_ms = 1e12;  // ended by `done`, or by the deadline
    std::string why;
    std::int64_t seq = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);

    // Recording: the main thread's numbers and track 1's, fed back on the scheduler thread.
    send("record", {i(2)});
    send("play", {i(1)});
    std::int64_t sent = 0;
    opt.done = [&] {
        send("int", {i(encode(2, ++seq))}, 2);
        ++sent;
        return (sent >= 100 && read(played->received) >= 100) || std::chrono::steady_clock::now() > deadline;
    };
    ASSERT_EQ(host::runtime::run_threaded(opt, &why), 0) << why;
    send("stop", {i(1)});
    const std::int64_t fed_back = read(played->received);
    send("stop", {i(2)});
    ASSERT_GE(sent, 100);
    ASSERT_GE(fed_back, 100);
    EXPECT_EQ(status(2).eventcount, sent + fed_back);

    // Touching: track 2 loops over its first 30 ms on the scheduler thread, the main thread inserts
    // (touching again after each restart, which ends it).
    send("length", {f(30.0)}, 2);
    send("loop", {i(1)}, 2);
    send("play", {i(2)});
    const std::int64_t ends_before = read(info->ends);
    std::int64_t inserted = 0;
    deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    opt.done = [&] {
        send("touchenable", {i(2)});
        send("int", {i(encode(2, ++seq))}, 2);
        ++inserted;
        return (inserted >= 100 && read(info->ends) - ends_before >= 3) || std::chrono::steady_clock::now() > deadline;
    };
    ASSERT_EQ(host::runtime::run_threaded(opt, &why), 0) << why;
    EXPECT_GE(inserted, 100);
    EXPECT_GE(read(info->ends) - ends_before, 3);
    EXPECT_EQ(status(2).playing, 1);
    send("stop");
    EXPECT_EQ(status(2).touching, 0);
    EXPECT_EQ(read(info->wrong) + read(played->wrong), 0);

    patch.reset();
    for (Object* o : sinks) host::object_free(o);
}

// The tracks of one file read share the regions their blocks are made in. Track 1 plays touching on
// the scheduler thread, deleting each event it passes, while the main thread deletes track 2's events
// one at a time: both free blocks of one region at once. Every block goes exactly once, and the region
// with the last of them (AddressSanitizer sees a block or region freed twice or never, ThreadSanitizer
// a race on the region's count of live blocks).
TEST_F(KasboThreaded, TracksOfOneReadFreeTheirBlocksOnTwoThreads) {
    namespace fs = std::filesystem;
    const fs::path dir = fs::temp_directory_path() / ("kasbo_regions_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    constexpr int kEvents = 2000;
    std::string text;
    for (int t = 1; t <= 2; ++t) {
        text += "track " + std::to_string(t) + ";\n";
        for (int k = 0; k < kEvents; ++k) text.append("1 ").append(std::to_string(k)).append(";\n");
        text += "end;\n";
    }
    std::ofstream(dir / "two.txt") << text;
    host::runtime::set_default_path(dir);
    ASSERT_TRUE(load("box r kasbo 2;\nbox p print info;\nconnect r 0 p 0;\n"));
    send("read", {sym("two.txt")});
    host::runtime::run_main_queue();
    ASSERT_EQ(status(1).eventcount, kEvents);
    ASSERT_EQ(status(2).eventcount, kEvents);
    send("play", {i(1)});
    send("touchenable", {i(1)});

    host::runtime::ThreadedOptions opt;
    opt.dsp.sample_rate = 44100;
    opt.dsp.vector_size = 64;
    opt.realtime = true;
    opt.duration_ms = 1e12;  // ended by `done`, or by the deadline
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    int deleted = 0;
    opt.done = [&] {
        if (deleted < kEvents) {
            send("deleteeventat", {i(1)}, 2);  // the first event: the gap closes, the next one is at 1
            ++deleted;
        }
        return (deleted >= kEvents && status(1).eventcount == 0) || std::chrono::steady_clock::now() > deadline;
    };
    std::string why;
    ASSERT_EQ(host::runtime::run_threaded(opt, &why), 0) << why;
    EXPECT_EQ(status(1).eventcount, 0);
    EXPECT_EQ(status(2).eventcount, 0);
    patch.reset();
    host::runtime::set_default_path(fs::current_path());
    fs::remove_all(dir);
}

// ---- two recorders wired into each other ----

// The second driver: its clock defers one "info" a tick, to A and B in turn, for `rounds` ticks.
struct crossdriver_obj {
    Object head;
    host::Clock* clock;
    std::int64_t ticks, asked, answered;
};
host::Class* s_crossdriver = nullptr;
Object* g_cross[2] = {};
// Enough rounds for the old lock orders to hang within the first few dozen; few enough that a
// sanitizer build on a busy two-core machine gets through them in seconds.
constexpr std::int64_t kCrossRounds = 1000;

void crossdriver_main(crossdriver_obj* x, host::Symbol*, host::Atoms args) {
    host::object_send(g_cross[args[0].as_int() % 2], host::intern("info"), {});
    bump(x->answered);  // "info" returned: the main thread got through
    // The loops feed the main thread (A's "end"s resize C) faster than a sanitizer build drains it:
    // they stop with the last round, so that the queue empties and the run can see it is done.
    if (read(x->answered) == kCrossRounds)
        for (Object* o : g_cross) host::object_send(o, host::intern("stop"), {});
}
void crossdriver_tick(crossdriver_obj* x) {
    const std::int64_t t = read(x->ticks);
    bump(x->ticks);
    bump(x->asked);
    const host::Atom a = i(t);
    host::defer<crossdriver_main>(host::as_object(x), host::intern("work"), host::Atoms(&a, 1));
    if (t + 1 < kCrossRounds) host::clock_delay(x->clock, 0.25);
}
crossdriver_obj* crossdriver_new(host::Symbol*, host::Atoms) {
    auto* x = host::object_alloc<crossdriver_obj>(s_crossdriver);
    x->clock = host::clock_new<crossdriver_tick>(host::as_object(x));
    return x;
}
void crossdriver_free(crossdriver_obj* x) { host::clock_free(x->clock); }

TEST_F(KasboThreaded, TwoRecordersWiredBothWaysAndAResizeDownstreamOfAReport) {
    if (!s_crossdriver) {
        s_crossdriver = host::class_new<crossdriver_new, crossdriver_free>("kcrossdriver");
        host::class_register(s_crossdriver, host::Namespace::nobox);
    }
    // A's track loops "unmute" every 0.05 ms into B's left inlet (B's recorder lock, then its track
    // locks, on the scheduler thread) and B's into A's. A's report goes to "kasbo 3, kasbo 1" for C
    // (a resize: it pauses the scheduler's callbacks) and as "61" to B's touching track; B's report
    // goes as "60" to A's touching track (A's track lock, on the main thread).
    ASSERT_TRUE(load("box a kasbo 1 @loop 1;\nbox b kasbo 1 @loop 1;\nbox c kasbo 1;\n"
                     "box ma msg 60;\nbox mb msg 61;\nbox mr msg kasbo 3, kasbo 1;\n"
                     "connect a 1 b 0;\nconnect b 1 a 0;\n"
                     "connect a 0 mr 0;\nconnect mr 0 c 0;\nconnect a 0 mb 0;\nconnect mb 0 b 1;\n"
                     "connect b 0 ma 0;\nconnect ma 0 a 1;\n"
                     "at 0 a:1 addevent 0 unmute;\nat 0 a:1 length 0.05;\nat 0 b:1 addevent 0 unmute;\n"
                     "at 0 b:1 length 0.05;\nat 1 a play;\nat 1 b play;\nat 2 a touch 1;\nat 2 b touch 1;\n"));
    g_cross[0] = box("a");
    g_cross[1] = box("b");
    const host::Atom zero = i(0);
    Object* reports = host::object_new(host::Namespace::nobox, host::intern("ksink"), host::Atoms(&zero, 1));
    ASSERT_NE(reports, nullptr);
    host::connect(g_cross[0], 0, reports, 0);
    host::connect(g_cross[1], 0, reports, 0);
    Object* d = host::object_new(host::Namespace::nobox, host::intern("kcrossdriver"), {});
    auto* drv = reinterpret_cast<crossdriver_obj*>(d);
    host::clock_delay(drv->clock, 3.0);

    // A deadlock never returns from run_threaded: the watchdog ends the test with a message instead,
    // long after any slow machine would have finished.
    std::atomic<bool> finished{false};
    std::thread watchdog([&] {
        for (int s = 0; s < 1500 && !finished; ++s) std::this_thread::sleep_for(std::chrono::milliseconds(200));
        if (finished) return;
        std::fprintf(stderr, "deadlock: %lld of %lld reports after five minutes\n",
                     static_cast<long long>(read(drv->answered)), static_cast<long long>(kCrossRounds));
        std::abort();
    });
    host::runtime::ThreadedOptions opt;
    opt.dsp.sample_rate = 44100;
    opt.dsp.vector_size = 64;
    opt.realtime = true;
    opt.duration_ms = 60000;
    opt.done = [&] { return read(drv->answered) >= kCrossRounds; };
    std::string why;
    const int rc = host::runtime::run_threaded(opt, &why);
    finished = true;
    watchdog.join();
    ASSERT_EQ(rc, 0) << why;
    host::runtime::run_main_queue();

    EXPECT_EQ(read(drv->answered), kCrossRounds);
    EXPECT_EQ(read(reinterpret_cast<sink_obj*>(reports)->reports), kCrossRounds);  // one report for each "info"
    EXPECT_EQ(read(reinterpret_cast<sink_obj*>(reports)->wrong), 0);
    EXPECT_EQ(host::object_inlet_count(box("c")), 2);  // C went through its resizes and back to 1 track
    host::object_free(d);
    patch.reset();
    host::object_free(reports);
}

TEST_F(KasboThreaded, UnboxedRecorderFreedOnTheMainThreadWhileItsTracksLoopOnTheScheduler) {
    for (int k = 0; k <= 4; ++k) {
        const host::Atom a = i(k);
        g_sinks[k] = host::object_new(host::Namespace::nobox, host::intern("ksink"), host::Atoms(&a, 1));
        ASSERT_NE(g_sinks[k], nullptr);
    }
    Object* m = host::object_new(host::Namespace::nobox, host::intern("kremaker"), {});
    auto* x = reinterpret_cast<remaker_obj*>(m);
    x->rec = make_looping_recorder();
    ASSERT_NE(x->rec, nullptr);
    host::clock_delay(x->clock, 1.0);

    host::runtime::ThreadedOptions opt;
    opt.dsp.sample_rate = 44100;
    opt.dsp.vector_size = 64;
    opt.realtime = true;     // paced, so that the frees meet ticks in flight
    opt.duration_ms = 1700;  // the remaker's 1500 ticks of 1 ms lie within it
    std::string why;
    ASSERT_EQ(host::runtime::run_threaded(opt, &why), 0) << why;
    host::runtime::run_main_queue();

    EXPECT_EQ(read(x->ticks), 1501);
    EXPECT_EQ(x->made, 376);  // one remake per 4 ticks, all carried out
    std::int64_t received = 0, wrong = 0;
    for (int k = 1; k <= 4; ++k) {
        auto* s = reinterpret_cast<sink_obj*>(g_sinks[k]);
        received += read(s->received);
        wrong += read(s->wrong);
    }
    EXPECT_GT(received, 0);
    EXPECT_EQ(wrong, 0);

    host::object_free(x->rec);
    host::object_free(m);
    for (Object*& s : g_sinks) {
        host::object_free(s);
        s = nullptr;
    }
    host::runtime::run_until(host::logical_time());  // the removed tracks are freed after a clock
}

}  // namespace

// The threaded mode under load: a free-running audio thread, the scheduler thread and the main
// thread share an object's fields through relaxed atomics while its perform routine arms a clock
// and queues scheduled values every vector, and the main thread recompiles the chain now and then.
// Run under ThreadSanitizer by `scripts/test.sh --tsan`.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "host/clock.h"
#include "host/dictionary.h"
#include "host/memory.h"
#include "host/dsp.h"
#include "host/dsp_control.h"
#include "host/host.h"
#include "host/patch.h"
#include "host/runtime.h"

namespace {

using namespace host;

template <class T>
std::int64_t bump(T& field) {
    return std::atomic_ref<T>(field).fetch_add(1, std::memory_order_relaxed) + 1;
}

// "stress~": each vector its perform routine reads `gain` (set by deferred work on the main
// thread) and `ticks`/`tick_time` (set by its clock on the scheduler thread), re-arms the clock,
// queues two increasing values through its factory and writes `gain` to its signal outlet. Each
// clock firing defers a gain change to the main thread; every 64th deferred call recompiles the
// chain.
struct stress_obj {
    SignalObject head;
    Clock* clock;
    ValueFactory* factory;
    Outlet* values;
    Object* level;  // a sig~ that the deferred work also sets
    // scheduler thread writes, audio thread reads
    std::int64_t ticks;
    double tick_time;
    // main thread writes, audio thread reads
    double gain;
    // main thread only while running
    std::int64_t deferred, recompiles;
    // audio thread writes, the main thread reads at the end
    std::int64_t performs, queued;
    // audio thread only
    std::int64_t last_ticks, tick_regressions, time_regressions;
    double last_tick_time, last_now;
};
Class* s_stress = nullptr;

void stress_deferred(stress_obj* x, Symbol*, Atoms args) {
    double g = args.empty() ? 0.0 : args[0].as_float();
    relaxed_store(x->gain, g);
    Atom a = Atom::of_float(-g);
    object_send(x->level, intern("float"), Atoms(&a, 1));
    if (bump(x->deferred) % 64 == 0) {
        std::string why;
        if (runtime::dsp_recompile(&why) == 0) bump(x->recompiles);
    }
}
void stress_tick(stress_obj* x) {
    std::int64_t t = bump(x->ticks);
    relaxed_store(x->tick_time, logical_time());
    Atom a = Atom::of_float(static_cast<double>(t % 7) * 0.125);
    defer<stress_deferred>(as_object(x), intern("gain"), Atoms(&a, 1));
}
stress_obj* stress_new(Symbol*, Atoms) {
    auto* x = object_alloc<stress_obj>(s_stress);
    signal_setup(as_object(x), 1);
    x->values = outlet_new(as_object(x), nullptr);
    outlet_new(as_object(x), "signal");
    x->clock = clock_new<stress_tick>(as_object(x));
    x->factory = value_factory_new(as_object(x));
    return x;
}
void stress_free(stress_obj* x) {
    signal_free(as_object(x));
    clock_free(x->clock);
    value_factory_free(x->factory);
}
void stress_perform64(stress_obj* x, double* const*, std::int64_t, double* const* outs, std::int64_t,
                      std::int64_t n) {
    const double g = relaxed_load(x->gain);
    const std::int64_t t = relaxed_load(x->ticks);
    const double when = relaxed_load(x->tick_time);
    if (t < x->last_ticks || (t > x->last_ticks && when < x->last_tick_time)) ++x->tick_regressions;
    x->last_ticks = t;
    x->last_tick_time = when;
    // The scheduler's logical time, as other threads see it, never goes back.
    const double now = logical_time();
    if (now < x->last_now) ++x->time_regressions;
    x->last_now = now;
    clock_delay(x->clock, 0.25);
    const double vector_ms = static_cast<double>(n) * 1000.0 / sample_rate();
    for (double offset : {0.0, vector_ms / 2}) value_factory_set(x->factory, static_cast<double>(bump(x->queued)), offset);
    for (std::int64_t i = 0; i < n; ++i) outs[0][i] = g;
    bump(x->performs);
}
void stress_dsp64(stress_obj* x, DspChain* chain, const std::int16_t*, double, std::int64_t max_vector, std::int64_t) {
    value_factory_setup(x->factory, max_vector, x->values);
    dsp_add<stress_perform64>(chain, x);
}

// "order": takes the stress values on the scheduler thread, checking that they come in order.
struct order_obj {
    Object head;
    std::int64_t count, disorder;
    double last_value, last_time;
};
Class* s_order = nullptr;
order_obj* order_new(Symbol*, Atoms) { return object_alloc<order_obj>(s_order); }
void order_free(order_obj*) {}
void order_float(order_obj* x, double v) {
    const double t = logical_time();
    if (v <= relaxed_load(x->last_value) || t < relaxed_load(x->last_time)) bump(x->disorder);
    relaxed_store(x->last_value, v);
    relaxed_store(x->last_time, t);
    bump(x->count);
}

// ---------------------------------------------------------------- freeing while clocks fire

// "flicker~ <id>": its clock re-arms itself every 0.05 ms and its perform routine sends its id
// through its factory every vector, to a "watch". Each callback and each value it sends takes a
// little while, and checks before and after that its object is not being freed. After `life`
// firings a flicker~ asks the main thread to free it.
constexpr int kFlickers = 12;
std::atomic<int> g_freeing[kFlickers];          // 1 from the start of an object's destructor
std::atomic<std::int64_t> g_after_free{0};      // callbacks or values that met a freed object
std::atomic<std::int64_t> g_flicker_ticks[kFlickers], g_flicker_values[kFlickers];
std::atomic<std::int64_t> g_freed_by_request{0};

void linger() {
    auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(20);
    while (std::chrono::steady_clock::now() < until) {
    }
}

struct flicker_obj {
    SignalObject head;
    std::int64_t id, fired, life;
    bool asked;
    Clock* clock;
    ValueFactory* factory;
    Outlet* out;
    flicker_obj** slot;  // where the test keeps it; cleared when it is freed on request
};
Class* s_flicker = nullptr;

void flicker_die(flicker_obj* x, Symbol*, Atoms) {
    flicker_obj** slot = x->slot;
    object_free(as_object(x));
    *slot = nullptr;
    g_freed_by_request.fetch_add(1);
}
void flicker_tick(flicker_obj* x) {
    const auto id = static_cast<std::size_t>(x->id);
    if (g_freeing[id].load()) g_after_free.fetch_add(1);
    linger();
    if (g_freeing[id].load()) g_after_free.fetch_add(1);
    g_flicker_ticks[id].fetch_add(1);
    if (++x->fired >= x->life && !x->asked) {
        x->asked = true;
        defer<flicker_die>(as_object(x), intern("die"), {});
    }
    clock_delay(x->clock, 0.05);
}
flicker_obj* flicker_new(Symbol*, Atoms args) {
    auto* x = object_alloc<flicker_obj>(s_flicker);
    x->id = args.empty() ? 0 : args[0].as_int();
    x->life = 60 + 20 * (x->id % 5);
    signal_setup(as_object(x), 1);
    x->out = outlet_new(as_object(x), nullptr);
    x->clock = clock_new<flicker_tick>(as_object(x));
    x->factory = value_factory_new(as_object(x));
    clock_delay(x->clock, 0.05);
    return x;
}
void flicker_free(flicker_obj* x) {
    g_freeing[static_cast<std::size_t>(x->id)].store(1);
    signal_free(as_object(x));
    clock_free(x->clock);
    value_factory_free(x->factory);
}
void flicker_perform64(flicker_obj* x, double* const*, std::int64_t, double* const*, std::int64_t, std::int64_t) {
    value_factory_set(x->factory, static_cast<double>(x->id), 0.0);
}
void flicker_dsp64(flicker_obj* x, DspChain* chain, const std::int16_t*, double, std::int64_t max_vector, std::int64_t) {
    value_factory_setup(x->factory, max_vector, x->out);
    dsp_add<flicker_perform64>(chain, x);
}

// "watch": takes the flicker~ values on the scheduler thread.
struct watch_obj {
    Object head;
};
Class* s_watch = nullptr;
watch_obj* watch_new(Symbol*, Atoms) { return object_alloc<watch_obj>(s_watch); }
void watch_free(watch_obj*) {}
void watch_float(watch_obj*, double v) {
    const auto id = static_cast<std::size_t>(v);
    if (g_freeing[id].load()) g_after_free.fetch_add(1);
    linger();
    if (g_freeing[id].load()) g_after_free.fetch_add(1);
    g_flicker_values[id].fetch_add(1);
}

// "locker": its clock ticks on the scheduler thread and takes the object's lock each time. After
// 100 ticks it asks the main thread to "grab": the main thread takes the lock, waits until a tick
// is in flight (blocked on the lock), and frees a dictionary with a sub-dictionary while it holds
// the lock, as a handler that rebuilds a report under its lock does.
struct locker_obj {
    Object head;
    CriticalSection* lock;
    Clock* clock;
    int in_tick, grabbed;  // shared between the threads: read and written through atomic_ref
    std::int64_t ticks;
    bool asked;
};
Class* s_locker = nullptr;

template <class T>
std::atomic_ref<T> shared(T& field) {
    return std::atomic_ref<T>(field);
}

void locker_grab(locker_obj* x, Symbol*, Atoms) {
    critical_enter(x->lock);
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!shared(x->in_tick).load() && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));  // let the tick block on the lock
    Dictionary* d = dictionary_new();
    Dictionary* sub = dictionary_new();
    dictionary_append_int(sub, intern("n"), 1);
    dictionary_append_dictionary(d, intern("sub"), sub);
    dictionary_free(d);
    shared(x->grabbed).store(1);
    critical_exit(x->lock);
}
void locker_tick(locker_obj* x) {
    shared(x->in_tick).store(1);
    critical_enter(x->lock);
    const std::int64_t n = shared(x->ticks).fetch_add(1) + 1;
    critical_exit(x->lock);
    shared(x->in_tick).store(0);
    if (n == 100 && !x->asked) {
        x->asked = true;
        defer<locker_grab>(as_object(x), intern("grab"), {});
    }
    clock_delay(x->clock, 0.05);
}
locker_obj* locker_new(Symbol*, Atoms) {
    auto* x = object_alloc<locker_obj>(s_locker);
    x->lock = critical_new();
    x->clock = clock_new<locker_tick>(as_object(x));
    clock_delay(x->clock, 0.05);
    return x;
}
void locker_free(locker_obj* x) {
    clock_free(x->clock);
    critical_free(x->lock);
}

// "<prefix><k>", a box id.
std::string id(const char* prefix, int k) {
    std::string s(prefix);
    s += std::to_string(k);
    return s;
}

// "alarm": a clock whose firing records the logical time it fired at.
struct alarm_obj {
    Object head;
    Clock* clock;
    // scheduler thread writes, the main thread reads
    double fired_at;
    std::int32_t fired;
};
Class* s_alarm = nullptr;
void alarm_tick(alarm_obj* x) {
    std::atomic_ref<double>(x->fired_at).store(logical_time());
    std::atomic_ref<std::int32_t>(x->fired).store(1);
}
alarm_obj* alarm_new(Symbol*, Atoms) {
    auto* x = object_alloc<alarm_obj>(s_alarm);
    x->clock = clock_new<alarm_tick>(as_object(x));
    return x;
}
void alarm_free(alarm_obj* x) { clock_free(x->clock); }

class DspThreaded : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        runtime::register_builtins();
        if (s_stress) return;
        s_stress = class_new<stress_new, stress_free>("stress~");
        class_set_signal(s_stress);
        class_add_method<stress_dsp64>(s_stress, "dsp64");
        class_register(s_stress, Namespace::box);
        s_order = class_new<order_new, order_free>("order");
        class_add_method<order_float>(s_order, "float");
        class_register(s_order, Namespace::box);
        s_flicker = class_new<flicker_new, flicker_free>("flicker~");
        class_set_signal(s_flicker);
        class_add_method<flicker_dsp64>(s_flicker, "dsp64");
        class_register(s_flicker, Namespace::box);
        s_locker = class_new<locker_new, locker_free>("locker");
        class_register(s_locker, Namespace::box);
        s_alarm = class_new<alarm_new, alarm_free>("alarm");
        class_register(s_alarm, Namespace::nobox);
        s_watch = class_new<watch_new, watch_free>("watch");
        class_add_method<watch_float>(s_watch, "float");
        class_register(s_watch, Namespace::box);
    }
    void SetUp() override { runtime::reset_time(); }
    void TearDown() override {
        runtime::dsp_stop();
        runtime::reset_time();
    }
};

TEST_F(DspThreaded, FieldsSharedByTheThreeThreadsStayConsistentUnderLoad) {
    // Eight stress~ objects into out~ channel 1 (outlet 0 is the signal, outlet 1 the values: outlets
    // are made right to left), a sig~ into channel 2 and a snapshot~ of it printing every 0.5 ms.
    constexpr int kObjects = 8;
    std::string text = "box v sig~ 0; box o out~ 2; box snap snapshot~ 0.5; box p print level;"
                       "connect v 0 o 1; connect v 0 snap 0; connect snap 0 p 0;";
    for (int k = 0; k < kObjects; ++k) {
        const std::string s = id("s", k), q = id("q", k);
        for (std::string_view part : {"box ", s.c_str(), " stress~; box ", q.c_str(), " order; connect ", s.c_str(), " 1 ",
                                      q.c_str(), " 0; connect ", s.c_str(), " 0 o 0;"})
            text += part;
    }
    std::string err;
    auto patch = Patch::load_text(text, "stress.patch", &err);
    ASSERT_NE(patch, nullptr) << err;
    for (int k = 0; k < kObjects; ++k)
        detail::record_of<stress_obj>(patch->object(id("s", k)))->level = patch->object("v");

    std::atomic<std::int64_t> prints{0};
    auto previous = runtime::set_print_sink(
        [&](double, std::string_view, std::string_view) { prints.fetch_add(1, std::memory_order_relaxed); });

    // After each vector (audio thread): both channels hold one value for the whole vector.
    std::int64_t torn = 0, vectors = 0;
    runtime::ThreadedOptions opt;
    opt.dsp.sample_rate = 44100;
    opt.dsp.vector_size = 16;
    opt.realtime = false;
    opt.duration_ms = 3000;
    opt.after_vector = [&] {
        ++vectors;
        for (int ch = 0; ch < 2; ++ch) {
            const double* bus = runtime::output_channel(ch);
            for (std::int64_t i = 1; i < opt.dsp.vector_size; ++i)
                if (bus[i] != bus[0]) ++torn;
        }
    };
    ASSERT_EQ(runtime::run_threaded(opt, &err), 0) << err;
    runtime::set_print_sink(previous);
    EXPECT_FALSE(runtime::dsp_is_running());

    // Every vector of the duration ran once, for every object.
    const std::int64_t expected_vectors = (3000 * 44100 / 1000 + 15) / 16;
    EXPECT_EQ(vectors, expected_vectors);
    EXPECT_EQ(torn, 0);
    std::int64_t ticks = 0, deferred = 0, received = 0;
    for (int k = 0; k < kObjects; ++k) {
        SCOPED_TRACE(id("stress~ ", k));
        auto* x = detail::record_of<stress_obj>(patch->object(id("s", k)));
        auto* order = detail::record_of<order_obj>(patch->object(id("q", k)));
        EXPECT_EQ(relaxed_load(x->performs), expected_vectors);
        EXPECT_EQ(x->tick_regressions, 0);
        EXPECT_EQ(x->time_regressions, 0);
        EXPECT_EQ(relaxed_load(x->recompiles), relaxed_load(x->deferred) / 64);
        EXPECT_LE(relaxed_load(order->count), relaxed_load(x->queued));  // a full ring drops values
        EXPECT_EQ(relaxed_load(order->disorder), 0);
        ticks += relaxed_load(x->ticks);
        deferred += relaxed_load(x->deferred);
        received += relaxed_load(order->count);
    }
    // Every thread did its share: clock firings, deferred work, values, snapshots.
    EXPECT_GT(ticks, 0);
    EXPECT_GT(deferred, 0);
    EXPECT_GT(received, 0);
    EXPECT_EQ(prints.load(), 3000 * 2);
}

TEST_F(DspThreaded, FreeingAnObjectWaitsForItsCallbackInFlightAndNoneRunsAfter) {
    // Rounds of twelve flicker~ objects in real time: each one's clock fires on the scheduler
    // thread and its values are delivered there, while the main thread frees the objects one by
    // one as they ask. Nothing of an object may run once its destructor has begun.
    constexpr int kRounds = 8;
    std::int64_t ticks = 0, values = 0;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        runtime::reset_time();
        for (int k = 0; k < kFlickers; ++k) {
            g_freeing[k].store(0);
            g_flicker_ticks[k].store(0);
            g_flicker_values[k].store(0);
        }
        g_freed_by_request.store(0);
        Object* watch = object_new(Namespace::box, intern("watch"), {});
        ASSERT_NE(watch, nullptr);
        std::vector<flicker_obj*> flickers(kFlickers, nullptr);
        for (int k = 0; k < kFlickers; ++k) {
            Atom a = Atom::of_int(k);
            Object* o = object_new(Namespace::box, intern("flicker~"), Atoms(&a, 1));
            ASSERT_NE(o, nullptr);
            flickers[static_cast<std::size_t>(k)] = detail::record_of<flicker_obj>(o);
            flickers[static_cast<std::size_t>(k)]->slot = &flickers[static_cast<std::size_t>(k)];
            ASSERT_EQ(connect(o, 0, watch, 0), 0);
        }
        runtime::ThreadedOptions opt;
        opt.dsp.sample_rate = 44100;
        opt.dsp.vector_size = 64;
        opt.realtime = true;
        opt.duration_ms = 150;
        std::string err;
        ASSERT_EQ(runtime::run_threaded(opt, &err), 0) << err;
        // What asked to be freed after the run ended was freed by the last pass of the main queue.
        for (flicker_obj*& x : flickers)
            if (x) object_free(as_object(x));
        object_free(watch);

        EXPECT_EQ(g_after_free.load(), 0);
        for (int k = 0; k < kFlickers; ++k) {
            // Each fired at least its life, on the scheduler thread, before it was freed.
            EXPECT_GE(g_flicker_ticks[k].load(), 60 + 20 * (k % 5)) << "flicker~ " << k;
            ticks += g_flicker_ticks[k].load();
            values += g_flicker_values[k].load();
        }
        EXPECT_EQ(g_freed_by_request.load(), kFlickers);
    }
    EXPECT_GT(ticks, 0);
    EXPECT_GT(values, 0);
}

// Freeing a plain data object (a dictionary) while holding a lock that a clock callback in flight
// waits for must not wait for that callback: the main thread would wait for the scheduler thread,
// which waits for the main thread. A watchdog ends the process if the two deadlock.
TEST_F(DspThreaded, FreeingADictionaryUnderALockThatACallbackWaitsForGoesOn) {
    Object* o = object_new(Namespace::box, intern("locker"), {});
    ASSERT_NE(o, nullptr);
    auto* x = detail::record_of<locker_obj>(o);
    std::mutex m;
    std::condition_variable cv;
    bool finished = false;
    std::thread watchdog([&] {
        std::unique_lock lock(m);
        if (!cv.wait_for(lock, std::chrono::seconds(120), [&] { return finished; })) {
            std::fprintf(stderr, "deadlock: the main thread and the scheduler thread wait for each other\n");
            std::_Exit(1);
        }
    });
    runtime::ThreadedOptions opt;
    opt.dsp.sample_rate = 44100;
    opt.dsp.vector_size = 64;
    opt.realtime = true;
    opt.duration_ms = 60000;
    opt.done = [&] { return shared(x->grabbed).load() == 1 && shared(x->ticks).load() > 200; };
    std::string err;
    const int rc = runtime::run_threaded(opt, &err);
    {
        std::lock_guard lock(m);
        finished = true;
    }
    cv.notify_all();
    watchdog.join();
    ASSERT_EQ(rc, 0) << err;
    EXPECT_EQ(shared(x->grabbed).load(), 1);
    EXPECT_GT(shared(x->ticks).load(), 200);  // the clock went on after the grab
    object_free(o);
}

// With no event for a long time, logical time still follows the audio clock, and a clock armed
// from a thread that is not the scheduler's starts from the audio clock's time, not from the last
// event's (there is none here: that would be 0).
TEST_F(DspThreaded, AClockArmedFromAnotherThreadStartsFromTheAudioClock) {
    Object* o = object_new(Namespace::nobox, intern("alarm"), {});
    ASSERT_NE(o, nullptr);
    auto* x = detail::record_of<alarm_obj>(o);
    // 1000 Hz and vectors of 10: each vector is 10 ms of audio.
    constexpr double kArmAfterMs = 500;
    std::atomic<std::int64_t> vectors{0};
    std::atomic<double> seen_by_other{-1.0}, armed_after{-1.0};
    std::atomic<bool> stop{false};
    std::thread other([&] {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!stop.load() && static_cast<double>(vectors.load()) * 10.0 < kArmAfterMs &&
               std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        armed_after.store(static_cast<double>(vectors.load()) * 10.0);
        clock_delay(x->clock, 0);
        // The scheduler's time as this thread sees it catches up with the audio clock too.
        while (!stop.load() && logical_time() < kArmAfterMs && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        seen_by_other.store(logical_time());
    });
    runtime::ThreadedOptions opt;
    opt.dsp.sample_rate = 1000;
    opt.dsp.vector_size = 10;
    opt.realtime = true;
    opt.duration_ms = 120000;
    opt.after_vector = [&] { vectors.fetch_add(1); };
    opt.done = [&] { return std::atomic_ref<std::int32_t>(x->fired).load() == 1 && seen_by_other.load() >= 0; };
    std::string err;
    const int rc = runtime::run_threaded(opt, &err);
    stop.store(true);
    other.join();
    ASSERT_EQ(rc, 0) << err;
    ASSERT_EQ(x->fired, 1);
    ASSERT_GE(armed_after.load(), kArmAfterMs);
    // Armed when the audio clock had reached at least `armed_after`; it fires no earlier.
    EXPECT_GE(x->fired_at, armed_after.load());
    EXPECT_LE(x->fired_at, static_cast<double>(vectors.load()) * 10.0 + 10.0);
    EXPECT_GE(seen_by_other.load(), kArmAfterMs);
    object_free(o);
}

}  // namespace

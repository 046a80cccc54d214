// tundal~ in the threaded host: a free-running audio thread plays four players (self-driven with
// loops and crossfades, the multichannel general path, position-driven) while a clock on the
// scheduler thread sends "set", "start", "stop", "pause", "resume", "int" and attribute settings,
// and deferred work on the main thread changes a buffer's channel count and contents, rebinds and
// restarts players and recompiles the chain. Run under ThreadSanitizer by `scripts/test.sh --tsan`.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "host/clock.h"
#include "player_support.h"
#include "tundal.h"

namespace {

using namespace playertest;
using host::Object;

template <class T>
T bump(T& field) {
    return std::atomic_ref<T>(field).fetch_add(1, std::memory_order_relaxed) + 1;
}

// "driver": its clock (scheduler thread) sends one request to the players per tick and now and then
// defers work to the main thread; it counts the bangs it receives.
struct driver_obj {
    Object head;
    host::Clock* clock;
    Object* players[4];
    Object* level;  // the sig~ whose value positions the position-driven player
    std::int64_t ticks, bangs, main_calls, recompiles;
};
host::Class* s_driver = nullptr;
host::SampleBuffer* g_b = nullptr;  // the buffer whose shape the main thread changes

void driver_main(driver_obj* x, host::Symbol*, host::Atoms args) {
    const std::int64_t k = args.empty() ? 0 : args[0].as_int();
    const std::int64_t calls = bump(x->main_calls);
    switch (k % 4) {
        case 0: {
            const std::int64_t channels = calls % 2 ? 5 : 3;
            host::runtime::buffer_set_channels(g_b, channels);
            const RefBuffer r = make_ref(host::buffer_frame_count(g_b), channels, 22050.0);
            host::runtime::buffer_write_samples(g_b, 0, r.data);
            break;
        }
        case 1:
            for (Object* p : x->players) send(p, "set", {sym(calls % 2 ? "b" : "a")});
            break;
        case 2:
            for (Object* p : x->players) send(p, "start", {f(1), f(60), f(25)});
            break;
        default:
            if (calls % 5 == 0 && host::runtime::dsp_recompile(nullptr) == 0) bump(x->recompiles);
            break;
    }
}

void driver_tick(driver_obj* x) {
    const std::int64_t t = bump(x->ticks);
    Object* const* ps = x->players;
    auto all = [&](const char* sel, std::initializer_list<host::Atom> a = {}) {
        for (int k = 0; k < 4; ++k) send(ps[k], sel, a);
    };
    switch (t % 14) {
        case 0: all("start", {f(0), f(100), f(80)}); break;
        case 1: all("start", {f(50), f(10), f(30)}); break;
        case 2: all("pause"); break;
        case 3: all("resume"); break;
        case 4: all("stop"); break;
        case 5: all("int", {i(1)}); break;
        case 6: all("set", {sym("b")}); break;
        case 7: all("set", {sym("a")}); break;
        case 8: all("loopinterp", {i(t % 3 != 0)}); break;
        case 9: all("interptime", {f(static_cast<double>(t % 40))}); break;
        case 10: all("int", {i(0)}); break;
        case 11: all("start", {f(20)}); break;
        case 12: send(x->level, "float", {f(static_cast<double>(t % 90))}); break;
        default: break;
    }
    if (t % 3 == 0) {
        const host::Atom a = i(t / 3);
        host::defer<driver_main>(host::as_object(x), host::intern("change"), host::Atoms(&a, 1));
    }
    host::clock_delay(x->clock, 1.3);
}

void driver_bang(driver_obj* x) { bump(x->bangs); }

driver_obj* driver_new(host::Symbol*, host::Atoms) {
    auto* x = host::object_alloc<driver_obj>(s_driver);
    x->clock = host::clock_new<driver_tick>(host::as_object(x));
    return x;
}
void driver_free(driver_obj* x) { host::clock_free(x->clock); }

class TundalThreaded : public PlayerTest {
protected:
    static void SetUpTestSuite() {
        PlayerTest::SetUpTestSuite();
        if (s_driver) return;
        s_driver = host::class_new<driver_new, driver_free>("driver");
        host::class_add_method<driver_bang>(s_driver, "bang");
        host::class_register(s_driver, host::Namespace::box);
    }
};

TEST_F(TundalThreaded, SetStartAndStopFromOtherThreadsWhileTheThreadedHostPlays) {
    buffers.push_back(declare("a", make_ref(44100, 2, 44100.0)));
    buffers.push_back(declare("b", make_ref(22050, 3, 22050.0)));
    g_b = buffers[1].b;
    ASSERT_TRUE(load(
        "box p tundal~ a 2 @loop 1 @loopinterp 1 @interptime 5; box q mcs.tundal~ a 3 @loop 1;"
        "box r tundal~ b 1; box v sig~ 10; box s tundal~ b 4;"
        "box o out~ 2; box o3 out~ 3; box d driver;"
        "connect p 0 o 0; connect p 1 o 1; connect q 0 o3 0; connect r 0 o 0; connect v 0 s 0; connect s 0 o 1;"
        "connect p 2 d 0; connect q 1 d 0; connect r 1 d 0; connect s 4 d 0;"));
    auto* d = reinterpret_cast<driver_obj*>(box("d"));
    const char* names[] = {"p", "q", "r", "s"};
    for (int k = 0; k < 4; ++k) d->players[k] = box(names[k]);
    d->level = box("v");
    host::clock_delay(d->clock, 1.0);

    std::int64_t nonfinite = 0, vectors = 0;
    host::runtime::ThreadedOptions opt;
    opt.dsp.sample_rate = 44100;
    opt.dsp.vector_size = 64;
    opt.realtime = false;
    opt.duration_ms = 3000;
    opt.after_vector = [&] {
        ++vectors;
        for (int ch = 0; ch < host::runtime::output_channel_count(); ++ch) {
            const double* bus = host::runtime::output_channel(ch);
            for (std::int64_t k = 0; k < opt.dsp.vector_size; ++k)
                if (!std::isfinite(bus[k])) ++nonfinite;
        }
    };
    std::string err;
    ASSERT_EQ(host::runtime::run_threaded(opt, &err), 0) << err;

    EXPECT_EQ(vectors, (3000 * 44100 / 1000 + 63) / 64);
    EXPECT_EQ(nonfinite, 0);
    EXPECT_GT(d->ticks, 100);
    EXPECT_GT(d->main_calls, 10);
    EXPECT_GT(d->bangs, 0);
    EXPECT_GT(d->recompiles, 0);
    for (Object* o : d->players) {
        const auto* x = reinterpret_cast<const tundal*>(o);
        EXPECT_GE(x->remaining, 0);
        EXPECT_GE(x->xfade_remaining, 0);
        EXPECT_GE(x->mix_rebuild, 0);
        EXPECT_EQ(x->setting, 0);
    }
    host::clock_unset(d->clock);
}

}  // namespace

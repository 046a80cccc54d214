// tundal~'s routines called directly, with the player's objects linked in (no module is loaded):
// the specialised routines against the general path over the fixed-count table, the weights when
// the buffer's channel count no longer matches them, the rebuild requests, a crossfade that outlives
// the segment a new start brought, the pending offset on a vector shorter than announced, frames past
// the end of the buffer, and "set" re-entry.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "host/clock.h"
#include "host/console.h"
#include "player_support.h"
#include "tundal.h"
#include "tundal_reader.h"
#include "tundal_simd512.h"

extern "C" void ext_main(void*);

namespace {

using namespace playertest;
using host::Object;

constexpr double kSr = 44100.0;
constexpr std::int64_t kN = 64;

using Routine = void (*)(tundal*, double* const*, std::int64_t, double* const*, std::int64_t, std::int64_t);

Routine self_driven(int outlets) {
    switch (outlets) {
        case 1: return tundal1_perform64_local;
        case 2: return tundal2_perform64_local;
        case 4: return tundal4_perform64_local;
        default: return tundalN_perform_local64;
    }
}
Routine position_driven(int outlets) {
    switch (outlets) {
        case 1: return tundal1_perform64;
        case 2: return tundal2_perform64;
        case 4: return tundal4_perform64;
        default: return tundalN_perform64;
    }
}

// One instance with its own input and output vectors, driven by calling a routine per vector.
struct Player {
    Object* o = nullptr;
    tundal* x = nullptr;
    int outlets = 0;
    std::vector<double> in;
    std::vector<std::vector<double>> out;
    std::vector<std::vector<double>> captured;

    Player(const std::string& args, int n_outlets) : outlets(n_outlets) {
        std::vector<host::Atom> atoms;
        std::string word;
        for (char c : args + " ") {
            if (c != ' ') {
                word += c;
            } else if (!word.empty()) {
                char* end = nullptr;
                long v = std::strtol(word.c_str(), &end, 10);
                atoms.push_back(*end == '\0' ? i(v) : sym(word));
                word.clear();
            }
        }
        o = host::object_new(host::Namespace::box, host::intern("tundal~"), atoms);
        EXPECT_NE(o, nullptr);
        x = reinterpret_cast<tundal*>(o);
        out.assign(static_cast<std::size_t>(outlets), {});
        captured.assign(static_cast<std::size_t>(outlets), {});
    }
    ~Player() {
        if (o) host::object_free(o);
    }
    Player(const Player&) = delete;
    Player& operator=(const Player&) = delete;

    // Stands in for "dsp64": the DSP quantities of the rate and vector size.
    void prepare(double sr, std::int64_t vector) {
        x->samples_per_ms = 0.001 * sr;
        x->ms_per_sample = 1000.0 / sr;
        x->vector_size = vector;
        x->vector_start_time = 0.0;
    }
    // One vector of n samples through `fn`; `input(k)` is input sample k of this vector.
    void run(Routine fn, std::int64_t n, const std::function<double(std::int64_t)>& input = {}) {
        in.assign(static_cast<std::size_t>(n), 0.0);
        if (input)
            for (std::int64_t k = 0; k < n; ++k) in[static_cast<std::size_t>(k)] = input(k);
        std::vector<double*> outs;
        for (auto& v : out) {
            v.assign(static_cast<std::size_t>(n), -99.0);  // every sample must be written
            outs.push_back(v.data());
        }
        double* ins[1] = {in.data()};
        fn(x, ins, 1, outs.data(), outlets, n);
        for (int k = 0; k < outlets; ++k) {
            auto& c = captured[static_cast<std::size_t>(k)];
            c.insert(c.end(), out[static_cast<std::size_t>(k)].begin(), out[static_cast<std::size_t>(k)].end());
        }
    }
};

class TundalEngine : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        host::runtime::register_builtins();
        if (!host::class_find(host::Namespace::box, host::intern("tundal~"))) ext_main(nullptr);
    }
    void SetUp() override { host::runtime::reset_time(); }
    void TearDown() override {
        buffers.clear();
        host::runtime::run_main_queue();
        host::runtime::reset_time();
    }
    RefBuffer ref;
    std::vector<BufferHandle> buffers;
    void declare_snd(std::int64_t channels, std::int64_t frames = 2400, double rate = 48000.0) {
        buffers.clear();
        ref = make_ref(frames, channels, rate);
        buffers.push_back(declare("snd", ref));
    }
};

// The fixed-count routines and the general ones give the same samples wherever both apply: through
// starts, loops with crossfades, pause, resume and stop, and position-driven reading.
TEST_F(TundalEngine, SpecialisedRoutinesAndTheGeneralPathAgreeOverTheFixedTable) {
    for (const MappingCase& c : fixed_mapping_table()) {
        SCOPED_TRACE(std::to_string(c.outlets) + " outlets, " + std::to_string(c.buffer_channels) + "-channel buffer");
        declare_snd(c.buffer_channels);
        const std::string args = "snd " + std::to_string(c.outlets);
        Player fixed(args, c.outlets), general(args, c.outlets);
        for (Player* p : {&fixed, &general}) {
            p->prepare(kSr, kN);
            send(p->o, "loop", {i(1)});
            send(p->o, "loopinterp", {i(1)});
            send(p->o, "interptime", {f(3)});
        }
        auto both = [&](const char* sel, std::initializer_list<host::Atom> a = {}) {
            send(fixed.o, sel, a);
            send(general.o, sel, a);
        };
        both("start", {f(2), f(12), f(10)});
        for (int v = 0; v < 60; ++v) {
            if (v == 30) both("pause");
            if (v == 33) both("resume");
            if (v == 45) both("start", {f(30), f(4), f(7)});
            if (v == 55) both("stop");
            fixed.run(self_driven(c.outlets), kN);
            general.run(tundalN_perform_local64, kN);
        }
        auto ramp = [](std::int64_t k) { return 1.0 + 0.7 * static_cast<double>(k) + (k == 20 ? 35.0 : 0.0); };
        for (int v = 0; v < 4; ++v) {
            fixed.run(position_driven(c.outlets), kN, ramp);
            general.run(tundalN_perform64, kN, ramp);
        }
        for (int k = 0; k < c.outlets; ++k) {
            const auto& a = fixed.captured[static_cast<std::size_t>(k)];
            // Both hold real output (not only silence) and agree sample for sample.
            double energy = 0;
            for (double s : a) energy += s * s;
            if (!c.routes[static_cast<std::size_t>(k)].empty()) {
                EXPECT_GT(energy, 1.0);
            }
            expect_near_all(general.captured[static_cast<std::size_t>(k)], a, 1e-12, "outlet " + std::to_string(k + 1));
        }
    }
}

// The eight-lane reader (AVX-512, where the processor has it), the four-lane reader (AVX2) and the
// scalar reader give the same bits: all routes through a scenario of starts, loops with crossfades near both ends of the buffer,
// pause, stop and position-driven reading, for fixed and general instances.
TEST_F(TundalEngine, TheWideReadersAndTheScalarReaderGiveTheSameBits) {
    if (!tundal_detail::g_use_avx2) GTEST_SKIP() << "this processor runs the scalar reader only";
    struct Case {
        int outlets;
        std::int64_t buffer_channels;
    };
    const Case cases[] = {{1, 1}, {1, 2}, {1, 4}, {2, 1}, {2, 2}, {2, 4}, {4, 2}, {4, 4},
                          {3, 6}, {2, 8}, {3, 3}, {5, 2}, {8, 8}, {1, 3}, {6, 5}};
    auto scenario = [](Player& p, int outlets) {
        p.prepare(kSr, kN);
        send(p.o, "loop", {i(1)});
        send(p.o, "loopinterp", {i(1)});
        send(p.o, "interptime", {f(4)});
        send(p.o, "start", {f(40), f(49.9), f(8)});  // up to the last frame, tail past it
        for (int v = 0; v < 50; ++v) {
            if (v == 20) send(p.o, "start", {f(9), f(0), f(6)});  // backwards to frame 0, tail below it
            if (v == 35) send(p.o, "pause");
            if (v == 37) send(p.o, "resume");
            if (v == 46) send(p.o, "stop");
            p.run(self_driven(outlets), kN);
        }
        auto in = [](std::int64_t k) { return k % 9 == 4 ? 60.0 : (k % 13 == 5 ? -2.0 : 48.0 + 0.05 * static_cast<double>(k)); };
        for (int v = 0; v < 3; ++v) p.run(position_driven(outlets), kN, in);
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.outlets) + " outlets, " + std::to_string(c.buffer_channels) + "-channel buffer");
        declare_snd(c.buffer_channels);
        const std::string box = "snd " + std::to_string(c.outlets);
        Player wide(box, c.outlets), lanes(box, c.outlets), scalar(box, c.outlets);
        const bool has_avx512 = tundal_detail::g_use_avx512;
        scenario(wide, c.outlets);
        tundal_detail::g_use_avx512 = false;
        scenario(lanes, c.outlets);
        tundal_detail::g_use_avx2 = false;
        scenario(scalar, c.outlets);
        tundal_detail::g_use_avx2 = true;
        tundal_detail::g_use_avx512 = has_avx512;
        for (int k = 0; k < c.outlets; ++k) {
            const auto& b = scalar.captured[static_cast<std::size_t>(k)];
            for (const Player* route : {&wide, &lanes}) {
                const auto& a = route->captured[static_cast<std::size_t>(k)];
                ASSERT_EQ(a.size(), b.size());
                std::size_t differ = 0;
                for (std::size_t s = 0; s < a.size(); ++s) differ += a[s] != b[s];
                EXPECT_EQ(differ, 0u) << "outlet " << k + 1 << (route == &wide ? ", eight lanes" : ", four lanes");
            }
        }
    }
}

// Weights built for another channel count than the locked buffer's: the extra channels are routed
// as by weight 1.0, and weights beyond the buffer's channels are not used.
TEST_F(TundalEngine, WeightsThatNoLongerMatchTheBufferAreNeverReadPastTheirEnd) {
    struct Route {
        int channel;
        double gain;
    };
    struct Case {
        const char* what;
        std::vector<double> weights;  // what the weights array holds
        std::int64_t buffer_channels;
        std::vector<std::vector<Route>> outlets;  // per outlet: the channels it sums, with their gains
    };
    const Case cases[] = {
        {"one weight, 3 channels", {1.0}, 3, {{{0, 1.0}}, {{1, 1.0}}, {{2, 1.0}}}},
        {"pair weights, 1 channel", {0.5, 1.5, 0.5, 1.5, 0.5, 1.5}, 1, {{{0, 0.5}}, {}, {}}},
        {"pair weights, 3 channels", {0.5, 1.5, 0.5, 1.5, 0.5, 1.5}, 3, {{{0, 0.5}, {1, 0.5}}, {{2, 0.5}}, {}}},
        {"pair weights, 8 channels", {0.5, 1.5}, 8, {{{0, 0.5}, {1, 0.5}}, {{2, 1.0}}, {{3, 1.0}}}},
        {"no weights, 5 channels", {}, 5, {{{0, 1.0}}, {{1, 1.0}}, {{2, 1.0}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        declare_snd(c.buffer_channels);
        Player p("snd 3", 3);
        p.prepare(kSr, kN);
        // Replace the weights as if the buffer had changed without a notification.
        host::mem_free(p.x->mix_weights);
        p.x->mix_weights = c.weights.empty() ? nullptr : host::mem_alloc_array<double>(c.weights.size());
        for (std::size_t k = 0; k < c.weights.size(); ++k) p.x->mix_weights[k] = c.weights[k];
        p.x->mix_channels = static_cast<std::int64_t>(c.weights.size());
        auto input = [](std::int64_t k) { return 2.0 + 0.3 * static_cast<double>(k); };
        p.run(tundalN_perform64, kN, input);
        for (std::size_t k = 0; k < 3; ++k) {
            std::vector<double> want;
            for (std::int64_t s = 0; s < kN; ++s) {
                double v = 0;
                for (const Route& r : c.outlets[k]) v += r.gain * reader(ref, input(s), r.channel);
                want.push_back(v);
            }
            expect_near_all(p.captured[k], want, 1e-12, "outlet " + std::to_string(k + 1));
        }
    }
}

// Each general vector that finds the buffer carries out one outstanding request; without a buffer
// none is consumed. Requests made while the DSP does not run are carried out at once.
TEST_F(TundalEngine, RebuildRequestsAreConsumedOnePerGeneralVector) {
    declare_snd(6);
    Player p("snd 3", 3);
    p.prepare(kSr, kN);
    EXPECT_EQ(p.x->mix_channels, 6);  // built by "set" at creation
    EXPECT_EQ(p.x->mix_weights[0], 0.5);
    EXPECT_EQ(p.x->mix_weights[1], 1.5);
    ASSERT_EQ(host::runtime::buffer_set_channels(buffers[0].b, 12), 0);  // notification: rebuilt at once
    EXPECT_EQ(p.x->mix_channels, 12);
    EXPECT_EQ(p.x->mix_weights[0], 0.25);
    EXPECT_EQ(p.x->mix_weights[3], 1.25);
    EXPECT_EQ(p.x->mix_weights[4], 0.25);

    p.x->mix_rebuild = 3;
    for (int v = 0; v < 3; ++v) {
        p.run(tundalN_perform_local64, kN);
        EXPECT_EQ(p.x->mix_rebuild, 2 - v);
    }
    p.x->mix_rebuild = 2;
    send(p.o, "set", {sym("nothing-of-that-name")});  // rebuilt at once for 0 channels
    EXPECT_EQ(p.x->mix_channels, 0);
    EXPECT_EQ(p.x->mix_weights, nullptr);
    p.run(tundalN_perform_local64, kN);
    EXPECT_EQ(p.x->mix_rebuild, 2);  // no buffer: nothing consumed
    for (double s : p.captured[0]) ASSERT_TRUE(std::isfinite(s));
}

// A crossfade that a start brought in keeps running into the next segment when that one is shorter
// than what is left of it; it ends with that segment, and the sample count never goes below zero.
TEST_F(TundalEngine, ACrossfadeThatOutlivesItsSegmentEndsWithIt) {
    declare_snd(1);
    Player p("snd 1", 1);
    p.prepare(kSr, kN);
    send(p.o, "loop", {i(1)});
    send(p.o, "interptime", {f(20)});
    // Arm a crossfade for the next boundary, then take up a long start with it.
    p.x->xfade_armed = 1;
    send(p.o, "start", {f(0), f(40), f(40)});
    p.run(tundal1_perform64_local, kN);
    const double h = 20 * 0.001 * kSr;  // 882 samples of crossfade, xfade_armed now 0
    EXPECT_EQ(p.x->xfade_remaining, static_cast<std::int64_t>(std::floor(h + 0.5)) - kN);
    EXPECT_EQ(p.x->xfade_armed, 0);
    // A new segment of 2 ms (88 samples) while about 818 samples of the crossfade are left.
    const double gain_before = p.x->xfade_gain, step = p.x->xfade_step;
    send(p.o, "start", {f(10), f(30), f(2)});
    for (int v = 0; v < 6; ++v) {
        p.run(tundal1_perform64_local, kN);
        EXPECT_GE(p.x->remaining, 0);
        EXPECT_GE(p.x->xfade_remaining, 0);
    }
    const Segment b{10, 30, 2, kSr};
    const std::int64_t R = b.samples();
    ASSERT_EQ(R, 88);
    const auto pos = b.positions();
    std::vector<double> want;
    double g = gain_before;
    for (std::int64_t k = 0; k < 6 * kN; ++k) {
        const std::int64_t it = k / R, j = k % R;
        const double main = reader(ref, pos[static_cast<std::size_t>(j)], 0);
        if (it == 0) {  // the running crossfade, its tail past the end of the new segment
            g += step;
            const double tail = reader(ref, pos[static_cast<std::size_t>(j)] + 20.0, 0);
            want.push_back(tail + (main - tail) * g);
        } else {        // restarts: not crossfaded (nothing armed, loopinterp off)
            want.push_back(main);
        }
    }
    std::vector<double> got(p.captured[0].begin() + kN, p.captured[0].end());
    expect_near_all(got, want, 1e-9, "the second segment and its restarts");
}

// The offset is computed against the announced vector size; on a shorter vector it is limited to
// that vector: a start whose offset lies at or past its end begins with the next vector.
TEST_F(TundalEngine, ThePendingOffsetIsLimitedToAShorterVector) {
    declare_snd(1);
    const Segment seg{2, 8, 6, kSr};
    for (std::int64_t offset : {20, 31, 32, 50}) {
        SCOPED_TRACE("offset " + std::to_string(offset) + " in vectors of 32 (64 announced)");
        Player p("snd 1", 1);
        p.prepare(kSr, 64);
        send(p.o, "start", {f(2), f(8), f(6)});
        p.x->pending_offset = offset;
        for (int v = 0; v < 12; ++v) p.run(tundal1_perform64_local, 32);
        const std::int64_t begin = std::min<std::int64_t>(offset, 32);
        std::vector<double> want(12 * 32, 0.0);
        const auto pos = seg.positions();
        for (std::size_t k = 0; k < pos.size(); ++k) want[static_cast<std::size_t>(begin) + k] = reader(ref, pos[k], 0);
        expect_near_all(p.captured[0], want, 1e-12, "segment");
    }
}

// Frames past the last one read as the last frame: the reader's window never leaves the buffer.
TEST_F(TundalEngine, FramesPastTheEndReadAsTheLastFrame) {
    for (std::int64_t frames : {2, 3, 4, 5}) {
        SCOPED_TRACE(std::to_string(frames) + " frames");
        declare_snd(2, frames, 1000.0);  // one frame per ms
        Player p("snd 2", 2);
        p.prepare(kSr, kN);
        const double last = static_cast<double>(frames - 1);
        auto input = [&](std::int64_t k) {
            return k == kN - 2 ? 0.0 : last * static_cast<double>(k) / (kN - 1) + 0.5 * static_cast<double>(k % 3);
        };
        p.run(tundal2_perform64, kN, input);
        for (int ch = 0; ch < 2; ++ch) {
            std::vector<double> want;
            for (std::int64_t k = 0; k < kN; ++k) {
                const double q = std::min(input(k), last);
                const auto idx = static_cast<std::int64_t>(q);
                const double t = q - static_cast<double>(idx);
                auto xv = [&](std::int64_t j) { return static_cast<double>(ref.at(std::min(j, frames - 1), ch)); };
                const double x0 = xv(idx), x1 = xv(idx + 1), x2 = xv(idx + 2), x3 = xv(idx + 3);
                want.push_back((x2 * 0.5 * (2 - t) - x3 * 0.1666667 * (1 - t)) * ((t + 1) * t) +
                               (x1 * 0.5 * (t + 1) - x0 * 0.1666667 * t) * ((1 - t) * (2 - t)));
            }
            expect_near_all(p.captured[static_cast<std::size_t>(ch)], want, 1e-12, "channel " + std::to_string(ch + 1));
            // At the last frame position exactly (the last input sample) the value is the last frame's.
            EXPECT_NEAR(p.captured[static_cast<std::size_t>(ch)].back(), ref.at(frames - 1, ch), 1e-15);
        }
    }
}

// A "set" while another one runs is refused with a warning; starts that arrive meanwhile are handed
// to the main thread and taken up later, not dropped.
TEST_F(TundalEngine, SetDuringSetWarnsAndStartsWaitForTheMainThread) {
    declare_snd(1);
    Player p("snd 1", 1);
    p.x->setting = 1;  // as if a "set" were running on another thread
    host::ConsoleCapture console;
    send(p.o, "set", {sym("other")});
    EXPECT_TRUE(console.contains(host::ConsoleLevel::warning, "cannot set buffer. it is already in the middle of setting."));
    EXPECT_STREQ(host::buffer_ref_name(p.x->buffer_ref)->name, "snd");
    send(p.o, "start", {f(2), f(8), f(6)});
    send(p.o, "int", {i(1)});
    EXPECT_EQ(p.x->start_pending, 0);
    p.x->setting = 0;
    host::runtime::run_main_queue();
    EXPECT_EQ(p.x->start_pending, 1);
    EXPECT_EQ(p.x->pending_start, 0.0);  // "int 1" came last: the whole buffer
    EXPECT_DOUBLE_EQ(p.x->pending_end, 2399.0 / 48.0);
}

}  // namespace

// The spectral wrapper: reconstruction through a pass-through inner patch, in place and out of place,
// the frame contract seen from inside, the analysis window, the Nyquist bin, and creation errors and
// warnings.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "host/dsp.h"
#include "host/dsp_control.h"
#include "host/host.h"
#include "host/patch.h"
#include "host/runtime.h"
#include "host/spectral.h"

namespace {

using namespace host;

// "noise~ [from count]": a reproducible white noise in [-1, 1) (a 64-bit linear congruential
// generator), NaN for `count` samples from sample `from` on.
struct noise_obj {
    SignalObject head;
    std::uint64_t state;
    std::int64_t at, nan_from, nan_to;
};
Class* s_noise = nullptr;

noise_obj* noise_new(Symbol*, Atoms args) {
    auto* x = object_alloc<noise_obj>(s_noise);
    signal_setup(as_object(x), 1);
    outlet_new(as_object(x), "signal");
    x->state = 12345;
    x->nan_from = args.size() > 1 ? args[0].as_int() : -1;
    x->nan_to = args.size() > 1 ? x->nan_from + args[1].as_int() : -1;
    return x;
}
void noise_free(noise_obj* x) { signal_free(as_object(x)); }
double next_noise(std::uint64_t& s) {
    s = s * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<double>(s >> 11) / 4503599627370496.0 - 1.0;
}
void noise_perform64(noise_obj* x, double* const*, std::int64_t, double* const* outs, std::int64_t, std::int64_t n) {
    for (std::int64_t i = 0; i < n; ++i, ++x->at) {
        outs[0][i] = next_noise(x->state);
        if (x->at >= x->nan_from && x->at < x->nan_to) outs[0][i] = std::nan("");
    }
}
void noise_dsp64(noise_obj* x, DspChain* chain, const std::int16_t*, double, std::int64_t, std::int64_t) {
    dsp_add<noise_perform64>(chain, x);
}

// "tones~": five partials of amplitude 0.15 between 1% and 21% of the sample rate.
struct tones_obj {
    SignalObject head;
    std::int64_t at;
};
Class* s_tones = nullptr;
tones_obj* tones_new(Symbol*, Atoms) {
    auto* x = object_alloc<tones_obj>(s_tones);
    signal_setup(as_object(x), 1);
    outlet_new(as_object(x), "signal");
    return x;
}
void tones_free(tones_obj* x) { signal_free(as_object(x)); }
void tones_perform64(tones_obj* x, double* const*, std::int64_t, double* const* outs, std::int64_t, std::int64_t n) {
    static constexpr double kFreq[] = {0.0123, 0.0371, 0.0813, 0.1302, 0.2113};  // cycles per sample
    for (std::int64_t i = 0; i < n; ++i, ++x->at) {
        double v = 0;
        for (int p = 0; p < 5; ++p) v += 0.15 * std::sin(2.0 * M_PI * kFreq[p] * static_cast<double>(x->at) + p);
        outs[0][i] = v;
    }
}
void tones_dsp64(tones_obj* x, DspChain* chain, const std::int16_t*, double, std::int64_t, std::int64_t) {
    dsp_add<tones_perform64>(chain, x);
}

// "click~ <period>": 1.0 at every period-th sample from sample 0 on, else 0.0.
struct click_obj {
    SignalObject head;
    std::int64_t period, at;
};
Class* s_click = nullptr;
click_obj* click_new(Symbol*, Atoms args) {
    auto* x = object_alloc<click_obj>(s_click);
    signal_setup(as_object(x), 1);
    outlet_new(as_object(x), "signal");
    x->period = args.empty() ? 1 : args[0].as_int();
    return x;
}
void click_free(click_obj* x) { signal_free(as_object(x)); }
void click_perform64(click_obj* x, double* const*, std::int64_t, double* const* outs, std::int64_t, std::int64_t n) {
    for (std::int64_t i = 0; i < n; ++i, ++x->at) outs[0][i] = x->at % x->period == 0 ? 1.0 : 0.0;
}
void click_dsp64(click_obj* x, DspChain* chain, const std::int16_t*, double, std::int64_t, std::int64_t) {
    dsp_add<click_perform64>(chain, x);
}

// "frameprobe~": inside a wrapper, records the frame info and the vector sizes it runs with, and
// the real part of bin 0 of its first frames.
constexpr std::int64_t kProbeFrames = 256;
struct frameprobe_obj {
    SignalObject head;
    std::int64_t frame_size, hop_size, max_vector, frames;
    double dc[kProbeFrames];
};
Class* s_frameprobe = nullptr;
frameprobe_obj* g_probe = nullptr;

frameprobe_obj* frameprobe_new(Symbol*, Atoms) {
    auto* x = object_alloc<frameprobe_obj>(s_frameprobe);
    signal_setup(as_object(x), 2);
    g_probe = x;
    return x;
}
void frameprobe_free(frameprobe_obj* x) { signal_free(as_object(x)); }
void frameprobe_perform64(frameprobe_obj* x, double* const* ins, std::int64_t, double* const*, std::int64_t,
                          std::int64_t n) {
    if (n != x->max_vector) return;
    if (x->frames < kProbeFrames) x->dc[x->frames] = ins[0][0];
    ++x->frames;
}
void frameprobe_dsp64(frameprobe_obj* x, DspChain* chain, const std::int16_t*, double, std::int64_t max_vector,
                      std::int64_t) {
    const SpectralFrameInfo* info = spectral_frame_info(symbol_thing(intern(kSpectralWrapperName)));
    x->max_vector = max_vector;
    (void)info;
    dsp_add<frameprobe_perform64>(chain, x);
}

// "lbprobe <name>": logs its name when it gets "loadbang".
std::vector<std::string>& loadbangs() {
    static std::vector<std::string> names;
    return names;
}
struct lbprobe_obj {
    Object head;
    Symbol* name;
};
Class* s_lbprobe = nullptr;
lbprobe_obj* lbprobe_new(Symbol*, Atoms args) {
    auto* x = object_alloc<lbprobe_obj>(s_lbprobe);
    x->name = !args.empty() && args[0].is_symbol() ? args[0].v.s : intern("");
    return x;
}
void lbprobe_free(lbprobe_obj*) {}
void lbprobe_loadbang(lbprobe_obj* x) { loadbangs().emplace_back(x->name->name); }

std::string fixture(const char* name) { return std::string(TEST_SOURCE_DIR) + "/fixtures/" + name; }

class Spectral : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        runtime::register_builtins();
        if (s_noise) return;
        s_noise = class_new<noise_new, noise_free>("noise~");
        class_set_signal(s_noise);
        class_add_method<noise_dsp64>(s_noise, "dsp64");
        class_register(s_noise, Namespace::box);
        s_tones = class_new<tones_new, tones_free>("tones~");
        class_set_signal(s_tones);
        class_add_method<tones_dsp64>(s_tones, "dsp64");
        class_register(s_tones, Namespace::box);
        s_click = class_new<click_new, click_free>("click~");
        class_set_signal(s_click);
        class_add_method<click_dsp64>(s_click, "dsp64");
        class_register(s_click, Namespace::box);
        s_frameprobe = class_new<frameprobe_new, frameprobe_free>("frameprobe~");
        class_set_signal(s_frameprobe);
        class_add_method<frameprobe_dsp64>(s_frameprobe, "dsp64");
        class_register(s_frameprobe, Namespace::box);
        s_lbprobe = class_new<lbprobe_new, lbprobe_free>("lbprobe");
        class_add_method<lbprobe_loadbang>(s_lbprobe, "loadbang");
        class_register(s_lbprobe, Namespace::box);
    }
    void SetUp() override { runtime::reset_time(); }
    void TearDown() override {
        runtime::dsp_stop();
        runtime::reset_time();
    }
};


// Loads `outer`, in which "$INNER" stands for a fixture file, starts the chain and records output
// channels 0 and 1 for `vectors` vectors.
struct Recorded {
    std::vector<double> out0, out1;
};
Recorded run_patch(std::string outer, const char* inner, int vector, int vectors, bool inplace = false) {
    outer.replace(outer.find("$INNER"), 6, fixture(inner));
    std::string err;
    auto p = Patch::load_text(outer, "t.patch", &err);
    EXPECT_TRUE(p) << err;
    if (!p) return {};
    runtime::DspSettings s;
    s.vector_size = vector;
    s.inplace = inplace;
    EXPECT_EQ(runtime::dsp_start(s, &err), 0) << err;
    Recorded r;
    for (int v = 0; v < vectors; ++v) {
        runtime::dsp_process_vector();
        const double* o0 = runtime::output_channel(0);
        const double* o1 = runtime::output_channel(1);
        if (o0) r.out0.insert(r.out0.end(), o0, o0 + vector);
        if (o1) r.out1.insert(r.out1.end(), o1, o1 + vector);
    }
    runtime::dsp_stop();
    return r;
}

// The sum over a frame of the window (square root of a periodic Hann window) times (-1)^j: what a
// constant of 1 puts into the Nyquist bin of a frame, up to the sign.
double window_nyquist_sum(int n) {
    double sum = 0;
    for (int j = 0; j < n; ++j)
        sum += std::sqrt(0.5 - 0.5 * std::cos(2.0 * M_PI * j / n)) * (j % 2 == 0 ? 1.0 : -1.0);
    return sum;
}

// The Nyquist bin does not reach the inner patch, nor the output: a pass-through gives back an input
// without content at exactly half the sample rate, one frame late, within what the frame's window
// leaks into that bin. For these partials (below a quarter of the sample rate) and the square root
// of a Hann window, that is a few millionths for frames of 256 and 512, a few hundred-thousandths
// for 64 with overlap 8; unwindowed frames (overlap 1) leak far more. Measured once all frames hold
// the steady input (the onset at time 0 has content at every frequency).
TEST_F(Spectral, PassThroughReconstructsTheInputOneFrameLate) {
    struct Case {
        int n, overlap, vector;
        double accuracy;
    };
    for (Case c : {Case{256, 4, 64, 1e-5}, Case{512, 2, 64, 1e-5}, Case{64, 8, 128, 2e-4}, Case{128, 1, 32, 5e-3}}) {
        SCOPED_TRACE("frame " + std::to_string(c.n) + " overlap " + std::to_string(c.overlap));
        runtime::reset_time();
        ConsoleCapture quiet;  // the small hop of 64 / 8 warns
        const Recorded r = run_patch("box src tones~;\nbox w quonda~ $INNER " + std::to_string(c.n) + " " +
                                         std::to_string(c.overlap) +
                                         ";\nbox out out~ 2;\nconnect src 0 w 0;\nconnect w 0 out 0;\nconnect src 0 out 1;\n",
                                     "passthrough.patch", c.vector, 80);
        ASSERT_EQ(r.out0.size(), static_cast<std::size_t>(80 * c.vector));
        const auto late = static_cast<std::size_t>(c.n);
        double worst = 0;
        for (std::size_t t = 2 * late; t < r.out0.size(); ++t) worst = std::max(worst, std::abs(r.out0[t] - r.out1[t - late]));
        EXPECT_LT(worst, c.accuracy);
    }
}

// Two sig~ into one inlet are summed into a vector that only the wrapper reads, so in place the
// wrapper's output is that vector. It must give what the out-of-place run gives: the constant 0.75,
// one frame late, less the Nyquist part of the windowed constant: 0.75 * S / N per frame (S from
// window_nyquist_sum), overlap-added with the synthesis windows of the two frames at each sample,
// sin and cos, whose sum is at most the square root of 2.
TEST_F(Spectral, InPlaceRunGivesTheOutOfPlaceOutput) {
    constexpr int kN = 64;
    const std::string text =
        "box a sig~ 0.5;\nbox b sig~ 0.25;\nbox w quonda~ $INNER 64 2;\nbox out out~ 1;\nconnect a 0 w 0;\n"
        "connect b 0 w 0;\nconnect w 0 out 0;\n";
    const Recorded apart = run_patch(text, "passthrough.patch", 64, 8, false);
    runtime::reset_time();
    const Recorded shared = run_patch(text, "passthrough.patch", 64, 8, true);
    ASSERT_EQ(apart.out0.size(), 512u);
    EXPECT_EQ(shared.out0, apart.out0);
    const double leak = 0.75 * std::abs(window_nyquist_sum(kN)) / kN * std::sqrt(2.0);
    for (std::size_t t = 2 * kN; t < apart.out0.size(); ++t) EXPECT_NEAR(apart.out0[t], 0.75, leak + 1e-12) << t;

}

// The Nyquist bin never reaches the inner patch, so it never reaches the output either: an inner
// patch that puts nothing out gives silence, whatever the input, a burst of NaN included.
TEST_F(Spectral, WhatTheInnerPatchDoesNotPutOutIsSilence) {
    const Recorded r = run_patch(
        "box src noise~ 1000 10;\nbox w quonda~ $INNER 256 4;\nbox out out~ 1;\nconnect src 0 w 0;\nconnect w 0 out 0;\n",
        "silent.patch", 64, 64);
    ASSERT_EQ(r.out0.size(), 64u * 64u);
    std::size_t nonzero = 0;
    for (double v : r.out0) nonzero += v != 0.0;
    EXPECT_EQ(nonzero, 0u);
}

TEST_F(Spectral, InnerObjectsRunOncePerHopWithHalfTheFrameAsVector) {
    const std::string inner = "box in plinder~;\nbox probe frameprobe~;\nconnect in 0 probe 0;\nconnect in 1 probe 1;\n";
    const std::string file = (std::filesystem::temp_directory_path() / "spectral_probe_inner.patch").string();
    {
        FILE* f = std::fopen(file.c_str(), "w");
        ASSERT_TRUE(f);
        std::fputs(inner.c_str(), f);
        std::fclose(f);
    }
    std::string err;
    auto p = Patch::load_text("box src noise~;\nbox w quonda~ " + file + " 256 4;\nconnect src 0 w 0;\n", "t.patch", &err);
    ASSERT_TRUE(p) << err;
    ASSERT_TRUE(g_probe);
    const SpectralFrameInfo* info = spectral_frame_info(p->object("w"));
    ASSERT_TRUE(info);
    EXPECT_EQ(info->frame_size, 256);
    EXPECT_EQ(info->hop_size, 64);
    runtime::DspSettings s;
    s.vector_size = 32;
    ASSERT_EQ(runtime::dsp_start(s, &err), 0) << err;
    for (int v = 0; v < 20; ++v) runtime::dsp_process_vector();  // 640 samples: 10 hops
    EXPECT_EQ(g_probe->max_vector, 128);
    EXPECT_EQ(g_probe->frames, 10);
    // The inner objects are not part of the top-level chain.
    for (Object* o : runtime::dsp_chain_objects()) EXPECT_NE(o, as_object(g_probe));
}

// Writes an inner patch of plinder~ into frameprobe~ to a temporary file; returns its path.
std::string write_probe_patch(const char* stem) {
    const std::string inner = "box in plinder~;\nbox probe frameprobe~;\nconnect in 0 probe 0;\nconnect in 1 probe 1;\n";
    const std::string file = (std::filesystem::temp_directory_path() / (std::string(stem) + ".patch")).string();
    FILE* f = std::fopen(file.c_str(), "w");
    if (!f) return {};
    std::fputs(inner.c_str(), f);
    std::fclose(f);
    return file;
}

// The analysis window is the square root of a periodic Hann window: a lone click at position j of a
// frame puts w(j) = sqrt(0.5 - 0.5 cos(2 pi j / N)) into bin 0. Clicks 65 samples apart are alone in
// each frame of 64 and, with a hop of 16, reach every position once in 65 frames (one frame holds
// none); the values of a whole such cycle are the window's, in some order.
TEST_F(Spectral, TheWindowIsTheSquareRootOfAPeriodicHannWindow) {
    constexpr int kN = 64, kCycle = 65;
    const std::string file = write_probe_patch("spectral_window_inner");
    ASSERT_FALSE(file.empty());
    std::string err;
    auto p = Patch::load_text("box src click~ 65;\nbox w quonda~ " + file + " 64 4;\nconnect src 0 w 0;\n", "t.patch", &err);
    std::filesystem::remove(file);
    ASSERT_TRUE(p) << err;
    ASSERT_TRUE(g_probe);
    runtime::DspSettings s;
    s.vector_size = 16;
    ASSERT_EQ(runtime::dsp_start(s, &err), 0) << err;
    for (int v = 0; v < 2 * kCycle; ++v) runtime::dsp_process_vector();
    ASSERT_EQ(g_probe->frames, 2 * kCycle);
    std::vector<double> got(g_probe->dc + kCycle, g_probe->dc + 2 * kCycle);  // the second cycle
    std::vector<double> want = {0.0};
    for (int j = 0; j < kN; ++j) want.push_back(std::sqrt(0.5 - 0.5 * std::cos(2.0 * M_PI * j / kN)));
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    for (int k = 0; k < kCycle; ++k) EXPECT_NEAR(got[static_cast<std::size_t>(k)], want[static_cast<std::size_t>(k)], 1e-15) << k;
}

TEST_F(Spectral, InnerTimedMessagesRunInLogicalTime) {
    const std::string file = (std::filesystem::temp_directory_path() / "spectral_timed_inner.patch").string();
    {
        FILE* f = std::fopen(file.c_str(), "w");
        ASSERT_TRUE(f);
        std::fputs("box m msg hello;\nbox p print inner;\nconnect m 0 p 0;\nat 12.5 m bang;\n", f);
        std::fclose(f);
    }
    std::vector<std::pair<double, std::string>> printed;
    auto previous = runtime::set_print_sink(
        [&](double t, std::string_view name, std::string_view text) { printed.emplace_back(t, std::string(name) + ": " + std::string(text)); });
    std::string err;
    auto p = Patch::load_text("box w quonda~ " + file + " 64 2;\n", "t.patch", &err);
    ASSERT_TRUE(p) << err;
    runtime::run_until(20);
    runtime::set_print_sink(previous);
    ASSERT_EQ(printed.size(), 1u);
    EXPECT_DOUBLE_EQ(printed[0].first, 12.5);
    EXPECT_EQ(printed[0].second, "inner: hello");
}

// The inner patch gets its loadbang with the patch around the wrapper, in the order of
// subpatchers: inner patchers first (in box order), then the boxes of the patch.
TEST_F(Spectral, TheInnerPatchGetsItsLoadbangWithTheOuterPatch) {
    const auto dir = std::filesystem::temp_directory_path();
    const std::string file = (dir / "spectral_loadbang_inner.patch").string();
    {
        FILE* f = std::fopen(file.c_str(), "w");
        ASSERT_TRUE(f);
        std::fputs("box in plinder~ 1;\nbox out plout~ 1;\nbox lb lbprobe inner;\n", f);
        std::fclose(f);
    }
    loadbangs().clear();
    std::string err;
    auto p = Patch::load_text("box a lbprobe outer_a;\nbox w quonda~ " + file +
                                  " 64 2;\npatcher s;\nbox c lbprobe sub;\nend;\nbox b lbprobe outer_b;\n",
                              "t.patch", &err);
    ASSERT_TRUE(p) << err;
    EXPECT_EQ(loadbangs(), (std::vector<std::string>{"inner", "sub", "outer_a", "outer_b"}));

    // A wrapper made outside any load gives its inner patch a loadbang of its own.
    loadbangs().clear();
    Atom args[] = {Atom::of_symbol(intern(file)), Atom::of_int(64), Atom::of_int(2)};
    Object* w = object_new(Namespace::box, intern("quonda~"), args);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(loadbangs(), std::vector<std::string>{"inner"});
    object_free(w);
    std::filesystem::remove(file);
}

TEST_F(Spectral, BadArgumentsAreRefusedClearly) {
    struct Case {
        const char* args;
        const char* message;
    };
    const Case cases[] = {
        {"", "needs an inner patch file"},
        {"x.patch 1000 4", "the frame size must be a power of two from 4 to 65536"},
        {"x.patch 2 1", "the frame size must be a power of two from 4 to 65536"},
        {"x.patch 131072 4", "the frame size must be a power of two from 4 to 65536"},
        {"f 1048576 1048576", "the frame size must be a power of two from 4 to 65536"},
        {"x.patch 256 3", "the overlap must be a power of two"},
        {"x.patch 256 512", "the overlap must be a power of two"},
        {"nonexistent.patch 256 4", "cannot load the inner patch"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        ConsoleCapture console;
        std::string err;
        auto p = Patch::load_text(std::string("box w quonda~ ") + c.args + ";", "t.patch", &err);
        EXPECT_FALSE(p);
        EXPECT_TRUE(console.contains(c.message) || err.find(c.message) != std::string::npos) << err;
    }
    ConsoleCapture console;
    std::string err;
    auto p = Patch::load_text("box in plinder~;", "t.patch", &err);
    EXPECT_TRUE(console.contains("plinder~ only works inside quonda~"));
}

// A hop below 16 samples works but warns: every hop transforms a whole frame and runs the inner patch.
TEST_F(Spectral, AHopBelowSixteenSamplesWarns) {
    struct Case {
        const char* sizes;
        const char* warning;  // null: none
    };
    const Case cases[] = {
        {"256 4", nullptr},
        {"64 4", nullptr},
        {"65536 4096", nullptr},
        {"64 8", "a hop of 8 samples (frame size 64, overlap 8) is below 16: every hop transforms a frame and "
                 "runs the inner patch, which costs much CPU"},
        {"65536 65536", "a hop of 1 samples (frame size 65536, overlap 65536) is below 16: every hop transforms "
                        "a frame and runs the inner patch, which costs much CPU"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sizes);
        ConsoleCapture console;
        std::string err;
        auto p = Patch::load_text("box w quonda~ " + fixture("passthrough.patch") + " " + c.sizes + ";", "t.patch", &err);
        ASSERT_TRUE(p) << err;
        EXPECT_EQ(console.count(ConsoleLevel::error), 0u);
        if (c.warning) {
            ASSERT_EQ(console.count(ConsoleLevel::warning), 1u);
            // Passed on by the loader once, attributed to the box it was made for.
            EXPECT_EQ(console.lines()[0].text, c.warning);
            EXPECT_EQ(console.lines()[0].source, "quonda~");
            EXPECT_EQ(console.lines()[0].box, "w");
            EXPECT_EQ(console.lines()[0].where, "t.patch:1");
        } else {
            EXPECT_EQ(console.count(ConsoleLevel::warning), 0u);
        }
    }
}

}  // namespace

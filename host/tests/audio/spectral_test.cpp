// The spectral wrapper: reconstruction through a pass-through inner patch, the frame contract seen
// from inside, and creation errors.
#include <gtest/gtest.h>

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

// "noise~": a reproducible white noise in [-1, 1) (a 64-bit linear congruential generator).
struct noise_obj {
    SignalObject head;
    std::uint64_t state;
};
Class* s_noise = nullptr;

noise_obj* noise_new(Symbol*, Atoms) {
    auto* x = object_alloc<noise_obj>(s_noise);
    signal_setup(as_object(x), 1);
    outlet_new(as_object(x), "signal");
    x->state = 12345;
    return x;
}
void noise_free(noise_obj* x) { signal_free(as_object(x)); }
double next_noise(std::uint64_t& s) {
    s = s * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<double>(s >> 11) / 4503599627370496.0 - 1.0;
}
void noise_perform64(noise_obj* x, double* const*, std::int64_t, double* const* outs, std::int64_t, std::int64_t n) {
    for (std::int64_t i = 0; i < n; ++i) outs[0][i] = next_noise(x->state);
}
void noise_dsp64(noise_obj* x, DspChain* chain, const std::int16_t*, double, std::int64_t, std::int64_t) {
    dsp_add<noise_perform64>(chain, x);
}

// "frameprobe~": inside a wrapper, records the frame info and the vector sizes it runs with.
struct frameprobe_obj {
    SignalObject head;
    std::int64_t frame_size, hop_size, max_vector, frames;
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
void frameprobe_perform64(frameprobe_obj* x, double* const*, std::int64_t, double* const*, std::int64_t, std::int64_t n) {
    if (n == x->max_vector) ++x->frames;
}
void frameprobe_dsp64(frameprobe_obj* x, DspChain* chain, const std::int16_t*, double, std::int64_t max_vector,
                      std::int64_t) {
    const SpectralFrameInfo* info = spectral_frame_info(symbol_thing(intern(kSpectralWrapperName)));
    x->max_vector = max_vector;
    (void)info;
    dsp_add<frameprobe_perform64>(chain, x);
}

class Spectral : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        runtime::register_builtins();
        if (s_noise) return;
        s_noise = class_new<noise_new, noise_free>("noise~");
        class_set_signal(s_noise);
        class_add_method<noise_dsp64>(s_noise, "dsp64");
        class_register(s_noise, Namespace::box);
        s_frameprobe = class_new<frameprobe_new, frameprobe_free>("frameprobe~");
        class_set_signal(s_frameprobe);
        class_add_method<frameprobe_dsp64>(s_frameprobe, "dsp64");
        class_register(s_frameprobe, Namespace::box);
    }
    void SetUp() override { runtime::reset_time(); }
    void TearDown() override {
        runtime::dsp_stop();
        runtime::reset_time();
    }
};

std::string fixture(const char* name) { return std::string(TEST_SOURCE_DIR) + "/fixtures/" + name; }

TEST_F(Spectral, PassThroughReconstructsTheInputOneFrameLate) {
    struct Case {
        int n, overlap, vector;
    };
    for (Case c : {Case{256, 4, 64}, Case{512, 2, 64}, Case{64, 8, 128}, Case{128, 1, 32}}) {
        SCOPED_TRACE("frame " + std::to_string(c.n) + " overlap " + std::to_string(c.overlap));
        runtime::reset_time();
        std::string text = "box src noise~;\nbox w quonda~ " + fixture("passthrough.patch") + " " + std::to_string(c.n) +
                           " " + std::to_string(c.overlap) + ";\nbox out out~ 2;\nconnect src 0 w 0;\nconnect w 0 out 0;\n"
                           "connect src 0 out 1;\n";
        std::string err;
        auto p = Patch::load_text(text, "t.patch", &err);
        ASSERT_TRUE(p) << err;
        runtime::DspSettings s;
        s.vector_size = c.vector;
        ASSERT_EQ(runtime::dsp_start(s, &err), 0) << err;
        std::vector<double> in, out;
        for (int v = 0; v < 40; ++v) {
            runtime::dsp_process_vector();
            const double* o = runtime::output_channel(0);
            const double* i = runtime::output_channel(1);
            in.insert(in.end(), i, i + c.vector);
            out.insert(out.end(), o, o + c.vector);
        }
        double worst = 0;
        for (std::size_t t = static_cast<std::size_t>(c.n); t < out.size(); ++t)
            worst = std::max(worst, std::abs(out[t] - in[t - static_cast<std::size_t>(c.n)]));
        EXPECT_LT(worst, 1e-9);
        for (int t = 0; t < c.n; ++t) EXPECT_NEAR(out[static_cast<std::size_t>(t)], 0.0, 1e-9);
        runtime::dsp_stop();
    }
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

TEST_F(Spectral, BadArgumentsAreRefusedClearly) {
    struct Case {
        const char* args;
        const char* message;
    };
    const Case cases[] = {
        {"", "needs an inner patch file"},
        {"x.patch 1000 4", "the frame size must be a power of two"},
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

}  // namespace

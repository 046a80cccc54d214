// The chain's output, every sample in double precision, is what it was: each case renders a fixture
// from host/tests/audio/renders (or a bundled example) through the real modules and hashes the bits
// of every output sample of every vector, against the hash recorded when the output was right. The
// files the runner writes hold 32-bit floats, which hide most differences in the last bits of a
// double (a sum taken in another order, a loop built for a wider instruction set); this does not.
// Patches loaded, freed and loaded again in one process render as they do in a process of their own.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/dsp_control.h"
#include "host/patch.h"
#include "host/runtime.h"
#include "host/runtime_services.h"

namespace {

using namespace host;

const std::string kSource = std::string(TEST_SOURCE_DIR) + "/../../..";
const std::string kTones = kSource + "/examples/sounds/tones.wav";

struct Case {
    const char* name;
    const char* patch;  // from the repository root
    double rate;
    std::int64_t vector;
    std::int64_t frames;
    bool input;  // tones.wav through in~
    std::uint64_t hash;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

std::string read_text(const std::string& path) {
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// FNV-1a over the bytes of the doubles.
struct Fnv {
    std::uint64_t h = 14695981039346656037ull;
    void add(const double* v, std::int64_t n) {
        const auto* b = reinterpret_cast<const unsigned char*>(v);
        for (std::size_t i = 0; i < static_cast<std::size_t>(n) * sizeof(double); ++i) {
            h ^= b[i];
            h *= 1099511628211ull;
        }
    }
};

class RenderFixture : public ::testing::Test {
protected:
    void SetUp() override {
        runtime::register_builtins();
        runtime::add_module_path(TEST_MODULE_DIR);
        runtime::add_search_path(std::string(TEST_SOURCE_DIR) + "/fixtures");
        runtime::reset_time();
    }
    void TearDown() override {
        runtime::dsp_stop();
        patch_.reset();
        runtime::run_main_queue();
        runtime::reset_time();
    }
    std::unique_ptr<Patch> patch_;
};

class RenderBits : public RenderFixture, public ::testing::WithParamInterface<Case> {};
class RenderSequence : public RenderFixture {};

// What a render gave: the hash of every output sample's bits, the energy and the output channels.
struct Rendered {
    std::uint64_t hash = 0;
    double energy = 0;
    int channels = 0;
};

// Loads the case's patch into `patch`, renders it and leaves the chain stopped.
void render_case(const Case& c, std::unique_ptr<Patch>& patch, Rendered* out) {
    const std::string path = kSource + "/" + c.patch;
    std::string text = read_text(path);
    // Buffers named from the repository root.
    for (std::size_t at; (at = text.find(" examples/")) != std::string::npos;) text.replace(at, 1, " " + kSource + "/");
    runtime::set_default_path(std::filesystem::path(path).parent_path());
    std::string error;
    patch = Patch::load_text(text, path, &error);
    ASSERT_TRUE(patch) << error;
    patch->schedule_timed_messages();

    std::vector<float> input;
    int in_channels = 0;
    if (c.input) {
        SF_INFO info{};
        SNDFILE* f = sf_open(kTones.c_str(), SFM_READ, &info);
        ASSERT_NE(f, nullptr);
        in_channels = info.channels;
        input.resize(static_cast<std::size_t>(info.frames * info.channels));
        sf_readf_float(f, input.data(), info.frames);
        sf_close(f);
    }
    runtime::set_input_channels(in_channels);
    runtime::DspSettings s;
    s.sample_rate = c.rate;
    s.vector_size = c.vector;
    ASSERT_EQ(runtime::dsp_start(s, &error), 0) << error;
    const std::int64_t in_frames = in_channels ? static_cast<std::int64_t>(input.size()) / in_channels : 0;
    const int outs = runtime::output_channel_count();
    ASSERT_GT(outs, 0);
    Fnv fnv;
    double energy = 0;
    for (std::int64_t done = 0; done < c.frames; done += c.vector) {
        for (int ch = 0; ch < in_channels; ++ch) {
            double* dst = runtime::input_channel(ch);
            for (std::int64_t i = 0; i < c.vector; ++i) {
                const std::int64_t t = done + i;
                dst[i] = t < in_frames ? input[static_cast<std::size_t>(t * in_channels + ch)] : 0.0;
            }
        }
        runtime::dsp_process_vector();
        for (int ch = 0; ch < outs; ++ch) {
            const double* v = runtime::output_channel(ch);
            ASSERT_NE(v, nullptr);
            fnv.add(v, c.vector);
            for (std::int64_t i = 0; i < c.vector; ++i) energy += v[i] * v[i];
        }
    }
    runtime::dsp_stop();
    *out = {fnv.h, energy, outs};
}

TEST_P(RenderBits, OutputIsAsRecorded) {
    const Case& c = GetParam();
    Rendered r;
    render_case(c, patch_, &r);
    if (HasFatalFailure()) return;
    EXPECT_GT(r.energy, 0.0) << "the render is silent";
    EXPECT_EQ(r.hash, c.hash) << std::hex << "hash 0x" << r.hash;
}

const Case kCases[] = {
    {"fanin", "host/tests/audio/renders/fanin.patch", 44100, 64, 44100, true, 0xf6ed6b80571327a4ull},
    {"fanin_v37", "host/tests/audio/renders/fanin.patch", 44100, 37, 30000, true, 0xc8928f4e5e655896ull},
    {"voices", "host/tests/audio/renders/voices.patch", 44100, 64, 66150, false, 0x25ef70f9f452a526ull},
    {"wrapper", "host/tests/audio/renders/wrapper.patch", 44100, 64, 44100, true, 0x4caa5ff22e459e99ull},
    {"wendra_shift", "examples/wendra/shift.patch", 48000, 64, 72000, true, 0x4d1b4ade028575d7ull},
    {"player_loop", "examples/player_loop.patch", 44100, 64, 105840, false, 0xfd9e48479bce1d14ull},
    {"player_mc8", "examples/player_mc8.patch", 44100, 64, 132300, false, 0xd0668f01d8151116ull},
    {"player_scrub", "examples/player_scrub.patch", 44100, 64, 44100, false, 0x90743535cc6165cfull},
};
INSTANTIATE_TEST_SUITE_P(Renders, RenderBits, ::testing::ValuesIn(kCases),
                         [](const auto& p) { return std::string(p.param.name); });

// The output channels of each case's patch: its out~ box.
int out_channels(const char* name) {
    const std::pair<const char*, int> widths[] = {{"fanin", 4},       {"fanin_v37", 4},  {"voices", 2},
                                                  {"wrapper", 4},     {"wendra_shift", 4}, {"player_loop", 2},
                                                  {"player_mc8", 8},  {"player_scrub", 1}};
    for (const auto& [n, w] : widths)
        if (std::string_view(n) == name) return w;
    return -1;
}

// One process loads, renders and frees the patches one after another, wider and narrower outputs
// and one buffer name ("snd") declared, freed and declared again, then does it all again in
// another order: every render is the recorded one, on as many channels as the patch's out~ has.
TEST_F(RenderSequence, PatchesLoadedAfterOthersWereFreedRenderAsRecorded) {
    std::vector<const Case*> order;
    for (const Case& c : kCases) order.push_back(&c);
    for (auto it = std::rbegin(kCases); it != std::rend(kCases); ++it) order.push_back(&*it);
    for (const Case* c : order) {
        SCOPED_TRACE(c->name);
        runtime::reset_time();
        Rendered r;
        render_case(*c, patch_, &r);
        if (HasFatalFailure()) return;
        patch_.reset();
        runtime::run_main_queue();
        EXPECT_EQ(r.channels, out_channels(c->name));
        EXPECT_EQ(r.hash, c->hash) << std::hex << "hash 0x" << r.hash;
    }
}

}  // namespace

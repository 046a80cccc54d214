#pragma once
// Test support for tundal~: buffers with contents computed here, the reader written straight from
// its formula, channel mappings as lists of the buffer channels each outlet averages, and a
// fixture that builds patches and renders them vector by vector.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "host/buffer.h"
#include "host/buffer_registry.h"
#include "host/dsp.h"
#include "host/dsp_control.h"
#include "host/host.h"
#include "host/patch.h"
#include "host/runtime.h"

namespace playertest {

inline host::Atom f(double v) { return host::Atom::of_float(v); }
inline host::Atom i(std::int64_t v) { return host::Atom::of_int(v); }
inline host::Atom sym(std::string_view s) { return host::Atom::of_symbol(host::intern(s)); }

inline int send(host::Object* o, std::string_view selector, std::initializer_list<host::Atom> args = {}) {
    return host::object_send(o, host::intern(selector), host::Atoms(args.begin(), args.size()));
}

// ---------------------------------------------------------------- buffers

// The sample of frame i, channel c in the test buffers: smooth enough that interpolation matters,
// different in every channel.
inline float sample_value(std::int64_t i, std::int64_t c) {
    const double x = static_cast<double>(i);
    return static_cast<float>(0.6 * std::sin(0.021 * x * static_cast<double>(c + 1) + 0.7 * static_cast<double>(c)) +
                              0.05 * static_cast<double>(c + 1));
}

// A buffer as the test knows it: shape, rate and samples (interleaved).
struct RefBuffer {
    std::int64_t frames = 0, channels = 0;
    double rate = 0;  // Hz
    std::vector<float> data;

    double r() const { return rate * 0.001; }
    float at(std::int64_t frame, std::int64_t ch) const { return data[static_cast<std::size_t>(frame * channels + ch)]; }
};

inline RefBuffer make_ref(std::int64_t frames, std::int64_t channels, double rate) {
    RefBuffer b{frames, channels, rate, {}};
    for (std::int64_t k = 0; k < frames; ++k)
        for (std::int64_t c = 0; c < channels; ++c) b.data.push_back(sample_value(k, c));
    return b;
}

// Declares a buffer with those contents; dropped by the returned handle.
struct BufferHandle {
    host::SampleBuffer* b = nullptr;
    BufferHandle() = default;
    explicit BufferHandle(host::SampleBuffer* p) : b(p) {}
    BufferHandle(const BufferHandle&) = delete;
    BufferHandle& operator=(const BufferHandle&) = delete;
    BufferHandle(BufferHandle&& o) noexcept : b(o.b) { o.b = nullptr; }
    ~BufferHandle() {
        if (b) host::runtime::buffer_free(b);
    }
};

inline BufferHandle declare(const char* name, const RefBuffer& ref) {
    std::string why;
    host::SampleBuffer* b = host::runtime::buffer_create(host::intern(name), ref.frames, ref.channels, ref.rate, &why);
    EXPECT_NE(b, nullptr) << why;
    if (b && ref.frames > 0) {
        EXPECT_EQ(host::runtime::buffer_write_samples(b, 0, ref.data, &why), 0) << why;
    }
    return BufferHandle(b);
}

// ---------------------------------------------------------------- the reader, from its formula

// The value of channel ch at time p ms: frame position q = p r clamped to [0, F - 1], i = trunc(q),
// t = q - i, and the cubic through frames i .. i+3 evaluated at t (frames past the end read as the
// last frame).
inline double reader(const RefBuffer& b, double p, std::int64_t ch) {
    const auto F = b.frames;
    double q = p * b.r();
    if (q > 0) q = std::min(q, static_cast<double>(F - 1));
    else q = 0;
    const auto i = static_cast<std::int64_t>(q);
    const double t = q - static_cast<double>(i);
    auto x = [&](std::int64_t k) { return static_cast<double>(b.at(std::min(k, F - 1), ch)); };
    const double x0 = x(i), x1 = x(i + 1), x2 = x(i + 2), x3 = x(i + 3);
    return (x2 * 0.5 * (2 - t) - x3 * 0.1666667 * (1 - t)) * ((t + 1) * t) +
           (x1 * 0.5 * (t + 1) - x0 * 0.1666667 * t) * ((1 - t) * (2 - t));
}

// A channel mapping: for each outlet, the buffer channels whose mean it carries (none: silent).
using Mapping = std::vector<std::vector<int>>;

inline double mapped(const RefBuffer& b, const Mapping& m, std::size_t outlet, double p) {
    const auto& group = m[outlet];
    if (group.empty()) return 0.0;
    double s = 0;
    for (int ch : group) s += reader(b, p, ch);
    return s / static_cast<double>(group.size());
}

inline std::string mapping_text(const Mapping& m) {
    std::string s;
    for (std::size_t k = 0; k < m.size(); ++k) {
        s += "out ";
        s += std::to_string(k + 1);
        s += " = ";
        if (m[k].empty()) s += "0";
        for (std::size_t j = 0; j < m[k].size(); ++j) {
            if (j) s += "+";
            s += "ch ";
            s += std::to_string(m[k][j] + 1);
        }
        s += "; ";
    }
    return s;
}

// The mappings of the fixed-count table and of the general cases: outlets, buffer channels, routes.
struct MappingCase {
    int outlets;
    int buffer_channels;
    Mapping routes;
};
inline const std::vector<MappingCase>& fixed_mapping_table() {
    static const std::vector<MappingCase> t = {
        {1, 1, {{0}}},
        {1, 2, {{0, 1}}},
        {1, 4, {{0, 1, 2, 3}}},
        {2, 1, {{0}, {}}},
        {2, 2, {{0}, {1}}},
        {2, 4, {{0, 1}, {2, 3}}},
        {4, 1, {{0}, {}, {}, {}}},
        {4, 2, {{0}, {1}, {}, {}}},
        {4, 4, {{0}, {1}, {2}, {3}}},
    };
    return t;
}
inline const std::vector<MappingCase>& general_mapping_table() {
    static const std::vector<MappingCase> t = {
        {3, 6, {{0, 1}, {2, 3}, {4, 5}}},
        {2, 8, {{0, 1, 2, 3}, {4, 5, 6, 7}}},
        {2, 6, {{0}, {1}}},
        {1, 3, {{0}}},
        {8, 3, {{0}, {1}, {2}, {}, {}, {}, {}, {}}},
        {4, 8, {{0, 1}, {2, 3}, {4, 5}, {6, 7}}},
        {3, 3, {{0}, {1}, {2}}},
        {3, 12, {{0, 1, 2, 3}, {4, 5, 6, 7}, {8, 9, 10, 11}}},
        {1, 8, {{0}}},
        {4, 3, {{0}, {1}, {2}, {}}},
        {5, 2, {{0}, {1}, {}, {}, {}}},
    };
    return t;
}

// ---------------------------------------------------------------- segments

// What a start (pending start a, end b, duration d in ms) plays at sample rate sr: the sample count
// floor(|d| sr/1000 + 0.5), the increment per sample and the positions, accumulated sample by sample.
struct Segment {
    double start, end, duration;  // ms; duration >= 0
    double sr;
    double d() const { return duration * (0.001 * sr); }
    std::int64_t samples() const { return d() > 0 ? static_cast<std::int64_t>(std::floor(d() + 0.5)) : 0; }
    double increment() const { return (end - start) / d(); }
    std::vector<double> positions() const {
        std::vector<double> p;
        double pos = start;
        const double inc = increment();
        for (std::int64_t k = 0; k < samples(); ++k) {
            p.push_back(pos);
            pos += inc;
        }
        return p;
    }
};

// ---------------------------------------------------------------- fixture

struct Printed {
    double time_ms;
    std::string name;
    std::string text;
};

inline void expect_near_all(const std::vector<double>& got, const std::vector<double>& want, double tol,
                            const std::string& what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    std::size_t bad = 0;
    for (std::size_t k = 0; k < got.size(); ++k) {
        if (!(std::fabs(got[k] - want[k]) <= tol)) {
            if (++bad <= 5) ADD_FAILURE() << what << ": sample " << k << " is " << got[k] << ", expected " << want[k];
        }
    }
    if (bad > 5) ADD_FAILURE() << what << ": " << bad << " samples differ in all";
}

class PlayerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        host::runtime::set_module_paths({TEST_MODULE_DIR});
        host::runtime::register_builtins();
    }
    void SetUp() override {
        host::runtime::reset_time();
        previous_sink_ = host::runtime::set_print_sink([this](double t, std::string_view name, std::string_view text) {
            printed.push_back({t, std::string(name), std::string(text)});
        });
    }
    void TearDown() override {
        host::runtime::dsp_stop();
        patch.reset();
        host::runtime::run_main_queue();
        buffers.clear();
        host::runtime::reset_time();
        host::runtime::set_print_sink(previous_sink_);
    }

    bool load(const std::string& text) {
        host::runtime::dsp_stop();
        patch.reset();
        host::runtime::reset_time();
        printed.clear();
        frame_ = 0;
        std::string error;
        patch = host::Patch::load_text(text, "test.patch", &error);
        if (!patch) ADD_FAILURE() << error;
        return patch != nullptr;
    }
    host::Object* box(std::string_view id) const { return patch ? patch->object(id) : nullptr; }

    // A player with `outlets` outlets into out~ (its channel k is output channel k), its bang into
    // "print end", and with `driven` an in~ on its signal inlet. The multichannel variant sends all
    // channels through its one outlet.
    bool load_player(const std::string& args, int outlets, bool multichannel, bool driven) {
        std::string text = "box p " + std::string(multichannel ? "mcs.tundal~ " : "tundal~ ") + args + ";";
        text += "box o out~ " + std::to_string(outlets) + "; box e print end;";
        if (multichannel) {
            text += "connect p 0 o 0; connect p 1 e 0;";
        } else {
            for (int k = 0; k < outlets; ++k) text += "connect p " + std::to_string(k) + " o " + std::to_string(k) + ";";
            text += "connect p " + std::to_string(outlets) + " e 0;";
        }
        if (driven) text += "box in in~ 1; connect in 0 p 0;";
        channels_ = outlets;
        captured.assign(static_cast<std::size_t>(outlets), {});
        return load(text);
    }

    bool start(double sample_rate = 44100.0, std::int64_t vector = 64, bool inplace = false) {
        host::runtime::set_input_channels(1);
        host::runtime::DspSettings s;
        s.sample_rate = sample_rate;
        s.vector_size = vector;
        s.inplace = inplace;
        sr_ = sample_rate;
        n_ = vector;
        std::string error;
        if (host::runtime::dsp_start(s, &error) != 0) ADD_FAILURE() << error;
        return host::runtime::dsp_is_running();
    }

    // Renders `vectors` vectors, appending every output channel to `captured`. `input(k)` gives the
    // in~ sample at frame k of the render, when set.
    void render(std::int64_t vectors) {
        for (std::int64_t v = 0; v < vectors; ++v) {
            if (input) {
                double* in = host::runtime::input_channel(0);
                for (std::int64_t k = 0; k < n_; ++k) in[k] = input(frame_ + k);
            }
            host::runtime::dsp_process_vector();
            for (int c = 0; c < channels_; ++c) {
                const double* out = host::runtime::output_channel(c);
                captured[static_cast<std::size_t>(c)].insert(captured[static_cast<std::size_t>(c)].end(), out, out + n_);
            }
            frame_ += n_;
        }
    }
    std::int64_t frame() const { return frame_; }
    double vector_ms() const { return static_cast<double>(n_) * 1000.0 / sr_; }
    // Logical time of a sample of the render, and a time inside it (robust against rounding).
    double time_of(std::int64_t frame) const { return static_cast<double>(frame) * 1000.0 / sr_; }
    double time_inside(std::int64_t frame) const { return (static_cast<double>(frame) + 0.5) * 1000.0 / sr_; }

    // Sends a message at a logical time (from the scheduler, inside the audio callback).
    void at(double time_ms, std::function<void()> fn) { host::runtime::schedule_at(time_ms, std::move(fn)); }

    std::vector<double> bang_times() const {
        std::vector<double> t;
        for (const auto& p : printed)
            if (p.name == "end" && p.text == "bang") t.push_back(p.time_ms);
        return t;
    }

    std::vector<Printed> printed;
    std::unique_ptr<host::Patch> patch;
    std::vector<BufferHandle> buffers;
    std::vector<std::vector<double>> captured;  // per output channel, the whole render
    std::function<double(std::int64_t)> input;
    double sr_ = 44100.0;
    std::int64_t n_ = 64;

private:
    host::runtime::PrintSink previous_sink_;
    int channels_ = 0;
    std::int64_t frame_ = 0;
};

}  // namespace playertest

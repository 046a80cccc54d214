// wendra~ through the real module: registration, settings, the name binding and the wrapper look-up;
// single frames built here with known peaks, run inside a real wrapper and checked against values
// computed here (and against a plain, unoptimised statement of the frame rules); whole signals
// through the wrapper.
#include <fftw3.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "host/dsp.h"
#include "host/dsp_control.h"
#include "host/host.h"
#include "host/patch.h"
#include "host/runtime.h"
#include "host/value.h"
#include "wendra.h"

namespace {

using namespace host;
using spectral::wendra;

constexpr double kPi = 3.141592653589793;
constexpr double kTwoPi = 6.283185307179586;
constexpr std::size_t kMaxBins = 4096;

// ---------------------------------------------------------------- test objects

// "framesrc~": puts out the frame in g_src_re / g_src_im on every vector (real left, imaginary right).
std::array<double, kMaxBins> g_src_re{}, g_src_im{};
struct framesrc_obj {
    SignalObject head;
};
Class* s_framesrc = nullptr;
framesrc_obj* framesrc_new(Symbol*, Atoms) {
    auto* x = object_alloc<framesrc_obj>(s_framesrc);
    signal_setup(as_object(x), 1);
    outlet_new(as_object(x), "signal");
    outlet_new(as_object(x), "signal");
    return x;
}
void framesrc_free(framesrc_obj* x) { signal_free(as_object(x)); }
void framesrc_perform64(framesrc_obj*, double* const*, std::int64_t, double* const* outs, std::int64_t,
                        std::int64_t n) {
    std::copy_n(g_src_re.begin(), n, outs[0]);
    std::copy_n(g_src_im.begin(), n, outs[1]);
}
void framesrc_dsp64(framesrc_obj* x, DspChain* chain, const std::int16_t*, double, std::int64_t, std::int64_t) {
    dsp_add<framesrc_perform64>(chain, x);
}

// "framesink~ <k>": keeps the last vectors of its two inlets in sink k and counts them.
struct Sink {
    std::array<double, kMaxBins> re{}, im{};
    std::int64_t n = 0;
    int vectors = 0;
};
std::array<Sink, 2> g_sinks;
struct framesink_obj {
    SignalObject head;
    std::int64_t index;
};
Class* s_framesink = nullptr;
framesink_obj* framesink_new(Symbol*, Atoms args) {
    auto* x = object_alloc<framesink_obj>(s_framesink);
    signal_setup(as_object(x), 2);
    signal_set_flags(as_object(x), signal_flag_run_when_disabled);  // records also in a muted voice
    x->index = args.empty() ? 0 : std::clamp<std::int64_t>(args[0].as_int(), 0, 1);
    return x;
}
void framesink_free(framesink_obj* x) { signal_free(as_object(x)); }
void framesink_perform64(framesink_obj* x, double* const* ins, std::int64_t, double* const*, std::int64_t,
                         std::int64_t n) {
    Sink& s = g_sinks[static_cast<std::size_t>(x->index)];
    std::copy_n(ins[0], n, s.re.begin());
    std::copy_n(ins[1], n, s.im.begin());
    s.n = n;
    ++s.vectors;
}
void framesink_dsp64(framesink_obj* x, DspChain* chain, const std::int16_t*, double, std::int64_t, std::int64_t) {
    dsp_add<framesink_perform64>(chain, x);
}

// "sine~ <Hz> [noise] [from count] [partials]": a sine of amplitude 0.5, plus white noise of that
// amplitude; NaN for `count` samples from sample `from` on. With `partials` above 1, a harmonic tone:
// partial k (1 ... partials) at k times the frequency with amplitude 0.5 / k.
struct sine_obj {
    SignalObject head;
    double freq, noise, phase, sr;
    std::int64_t partials;
    std::uint64_t state;
    std::int64_t at, nan_from, nan_to;
};
Class* s_sine = nullptr;
sine_obj* sine_new(Symbol*, Atoms args) {
    auto* x = object_alloc<sine_obj>(s_sine);
    signal_setup(as_object(x), 1);
    outlet_new(as_object(x), "signal");
    x->freq = args.empty() ? 440.0 : args[0].as_float();
    x->noise = args.size() > 1 ? args[1].as_float() : 0.0;
    x->state = 12345;
    x->nan_from = args.size() > 3 ? args[2].as_int() : -1;
    x->nan_to = args.size() > 3 ? x->nan_from + args[3].as_int() : -1;
    x->partials = args.size() > 4 ? args[4].as_int() : 1;
    return x;
}
void sine_free(sine_obj* x) { signal_free(as_object(x)); }
void sine_perform64(sine_obj* x, double* const*, std::int64_t, double* const* outs, std::int64_t, std::int64_t n) {
    for (std::int64_t i = 0; i < n; ++i) {
        x->state = x->state * 6364136223846793005ull + 1442695040888963407ull;
        const double white = static_cast<double>(x->state >> 11) / 4503599627370496.0 - 1.0;
        double tone = 0.0;
        for (std::int64_t k = 1; k <= x->partials; ++k)
            tone += 0.5 / static_cast<double>(k) * std::sin(kTwoPi * static_cast<double>(k) * x->phase);
        outs[0][i] = tone + x->noise * white;
        x->phase += x->freq / x->sr;
        x->phase -= std::floor(x->phase);
        if (x->at >= x->nan_from && x->at < x->nan_to) outs[0][i] = std::nan("");
        ++x->at;
    }
}
void sine_dsp64(sine_obj* x, DspChain* chain, const std::int16_t*, double sr, std::int64_t, std::int64_t) {
    x->sr = sr;
    dsp_add<sine_perform64>(chain, x);
}

// ---------------------------------------------------------------- frames

struct Frame {
    std::vector<double> re, im;
};
struct Peak {
    int bin;
    double amp;
};

std::uint64_t g_seed = 1;
double uniform() {  // [0, 1)
    g_seed = g_seed * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<double>(g_seed >> 11) / 9007199254740992.0;
}

// A frame of n bins whose magnitude is 0.01 everywhere except around the peaks: a peak's amplitude
// at its bin, half of it one bin away and a quarter two bins away. The flat bins are real (their
// magnitude is exact), the others have random phases; the two neighbours of a peak hold the same
// parts swapped, so their magnitudes are equal and the peak refines to its bin exactly.
Frame peaks_frame(std::initializer_list<Peak> peaks, std::size_t n = 128) {
    std::vector<double> mag(n, 0.01);
    std::vector<bool> flat(n, true);
    for (Peak p : peaks)
        for (int o = -2; o <= 2; ++o) {
            const int b = p.bin + o;
            if (b < 0 || b >= static_cast<int>(n)) continue;
            mag[static_cast<std::size_t>(b)] = p.amp / (o == 0 ? 1.0 : (o == 1 || o == -1 ? 2.0 : 4.0));
            flat[static_cast<std::size_t>(b)] = false;
        }
    Frame f{std::vector<double>(n), std::vector<double>(n)};
    for (std::size_t k = 0; k < n; ++k) {
        if (flat[k]) {
            f.re[k] = uniform() < 0.5 ? -mag[k] : mag[k];
            continue;
        }
        const double phi = kTwoPi * uniform();
        f.re[k] = mag[k] * std::cos(phi);
        f.im[k] = mag[k] * std::sin(phi);
    }
    for (Peak p : peaks)
        if (p.bin >= 1 && p.bin + 1 < static_cast<int>(n)) {
            const auto lo = static_cast<std::size_t>(p.bin - 1), hi = static_cast<std::size_t>(p.bin + 1);
            f.re[hi] = f.im[lo];
            f.im[hi] = f.re[lo];
        }
    return f;
}

// Random magnitudes and phases: peaks everywhere, at fractional positions.
Frame random_frame(std::size_t n) {
    Frame f{std::vector<double>(n), std::vector<double>(n)};
    for (std::size_t k = 0; k < n; ++k) {
        const double m = uniform(), phi = kTwoPi * uniform();
        f.re[k] = m * std::cos(phi);
        f.im[k] = m * std::sin(phi);
    }
    return f;
}

double magnitude(const Frame& f, std::size_t k) { return std::sqrt(f.re[k] * f.re[k] + f.im[k] * f.im[k]); }

struct Complex {
    double re, im;
};
Complex rotate(double re, double im, double theta) {
    return {re * std::cos(theta) - im * std::sin(theta), im * std::cos(theta) + re * std::sin(theta)};
}

// ---------------------------------------------------------------- the rules, stated plainly

constexpr double kEpsilon = 2.220446049250313e-16;  // 2^-52
constexpr double kSinCosBound = 4.0 * kEpsilon / 2.0;  // 4 units in the last place of a value below 1

// Distance in units in the last place of `want` (correctly rounded values of the same sign count the
// representable doubles between them).
double ulps(double got, double want) {
    if (got == want) return 0.0;
    const int e = want == 0.0 ? -1074 : std::ilogb(want) - 52;
    return std::fabs(got - want) / std::ldexp(1.0, std::max(e, -1074));
}

// Within the bound that the reference's plain sine and cosine leave.
void expect_frame_within(const std::vector<double>& got, const std::vector<double>& want,
                         const std::vector<double>& bound, const char* part) {
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t k = 0; k < got.size(); ++k)
        EXPECT_LE(std::fabs(got[k] - want[k]), bound[k]) << part << ", bin " << k << ": " << got[k] << " vs " << want[k];
}

struct Settings {
    double scale = 1.0, freqshift = 0.0, slope = 1.0, coef = 0.5;
    int smooth = 0, filter = 0, inharmonic = 0, correction = 0;
    int refine = 0;
};

struct Expected {
    std::vector<double> out_re, out_im, positions, amps, targets, gains, phase;
    std::vector<double> out_bound;  // per bin: how far the routine's output may lie from out_re, out_im
    std::vector<std::int64_t> bins, keep;
    std::array<double, 7> top_amps{};
    std::array<std::int32_t, 7> top_ordinals{};
    std::int32_t fundamental = 0;
};

// One frame by the rules as they read: whole arrays rather than sliding windows, the mirroring step by
// step, knot intervals searched from the first. `memory` is the phase memory, replaced by this frame's.
Expected reference_frame(const Frame& f, const Settings& st, std::int64_t N, std::int64_t H, double sr,
                         std::vector<double>& memory) {
    const auto n = static_cast<std::int64_t>(f.re.size());
    const auto un = static_cast<std::size_t>(n);
    const double s = st.scale;
    std::vector<double> mags(un), vals(un);
    for (std::size_t k = 0; k < un; ++k) mags[k] = magnitude(f, k);
    for (std::size_t k = 0; k < un; ++k) {
        const double below = k > 0 ? vals[k - 1] : 0.0;
        vals[k] = st.smooth ? (mags[k] - below) * st.coef + below : mags[k];
    }
    auto raw = [&](std::int64_t k) { return k < 0 ? 0.0 : mags[static_cast<std::size_t>(k)]; };
    auto val = [&](std::int64_t k) { return k < 0 ? 0.0 : vals[static_cast<std::size_t>(k)]; };

    Expected e;
    for (std::int64_t c = 0; c + 2 < n; ++c) {
        const double v = val(c);
        if (!(v > val(c - 2) && v > val(c - 1) && v > val(c + 1) && v > val(c + 2))) continue;
        const double A = raw(c), L = A - raw(c - 1), R = raw(c + 1) - A, D = R - L;
        double pos = (static_cast<double>(c) + (-1.0)) + ((D * 0.5 - L) / D);
        if (!(D < 0.0) || !(std::fabs(pos - static_cast<double>(c)) <= 0.5)) pos = static_cast<double>(c);
        const auto p = static_cast<std::int32_t>(e.bins.size());
        e.bins.push_back(c);
        e.positions.push_back(pos);
        e.amps.push_back(A);
        for (int j = 0; j < 7; ++j)
            if (e.top_amps[static_cast<std::size_t>(j)] < A) {
                for (int k = 6; k > j; --k) {
                    e.top_amps[static_cast<std::size_t>(k)] = e.top_amps[static_cast<std::size_t>(k - 1)];
                    e.top_ordinals[static_cast<std::size_t>(k)] = e.top_ordinals[static_cast<std::size_t>(k - 1)];
                }
                e.top_amps[static_cast<std::size_t>(j)] = A;
                e.top_ordinals[static_cast<std::size_t>(j)] = p;
                break;
            }
    }
    const auto P = static_cast<std::int64_t>(e.bins.size());
    auto at = [](auto& v, std::int64_t i) -> auto& { return v[static_cast<std::size_t>(i)]; };

    if (st.filter) {
        e.keep.assign(static_cast<std::size_t>(P), 1);
        for (std::int64_t q = 0; q + 2 < P; ++q) {
            const double before = q == 0 ? 1.0 : at(e.amps, q - 1);
            if (at(e.amps, q) < before && at(e.amps, q) < at(e.amps, q + 1)) at(e.keep, q) = 0;
        }
    }
    if (st.inharmonic || st.correction == 2) {
        std::int32_t fu = e.top_ordinals[0];
        for (int j = 1; j < 7; ++j) {
            const std::int32_t o = e.top_ordinals[static_cast<std::size_t>(j)];
            if (o < fu && o < P && at(e.bins, o) != 0) fu = o;
        }
        e.fundamental = fu;
        if (P > 0) {
            const double pf = at(e.positions, fu), d = pf * s - pf;
            for (std::int64_t j = 0; j < P; ++j) {
                const double x = at(e.positions, j);
                const double w = std::sqrt(std::sqrt(static_cast<double>(j) * (1.0 / static_cast<double>(P))));
                const double h = x * s;
                e.targets.push_back(((d + x) - h) * w + h);
            }
        }
    }

    e.out_re.assign(un, 0.0);
    e.out_im.assign(un, 0.0);
    e.out_bound.assign(un, 0.0);
    e.phase.assign(un, 0.0);
    const double oct = (s < 1.0 ? std::log(1.0 / s) : std::log(s)) * 1.4426950408889634;
    if (P >= 2 && std::isfinite(oct)) {
        const double ov = static_cast<double>(N / H);
        const double shift_bins = (static_cast<double>(N) * st.freqshift) / sr;
        std::int64_t start = 0;
        for (std::int64_t j = 0; j + 1 < P; ++j) {
            const std::int64_t b0 = at(e.bins, j), end = (b0 + at(e.bins, j + 1)) / 2;
            const double src = at(e.positions, j);
            const double tgt = st.inharmonic ? at(e.targets, j) : src * s + shift_bins;
            const double delta = tgt - src;
            const std::int64_t r = static_cast<std::int64_t>(std::trunc(delta)) - (delta < 0.0 ? 1 : 0);
            const double frac = delta - static_cast<double>(r);
            const double theta = (delta * kTwoPi) * (1.0 / ov) + at(memory, b0);
            const double wrapped = std::fmod(theta, kTwoPi);
            double g = 1.0;
            if (st.correction == 1 || st.correction == 2)
                for (std::int64_t i = 0; i + 1 < P; ++i) {
                    auto knot = [&](std::int64_t t) {
                        return st.correction == 1 ? static_cast<double>(at(e.bins, t)) : at(e.targets, t);
                    };
                    const double k0 = knot(i), k1 = knot(i + 1);
                    if (k0 <= tgt && tgt < k1) {
                        const double a0 = at(e.amps, i), a1 = at(e.amps, i + 1);
                        g = (((a1 - a0) * (tgt - k0)) / (k1 - k0) + a0) / at(e.amps, j);
                        break;
                    }
                }
            const double u = std::sqrt(src * (1.0 / static_cast<double>(n))) * oct;
            const double tilt = (s < 1.0 ? u * (1.0 / st.slope) : u * st.slope) + (1.0 - u);
            const double G = tilt * g;
            e.gains.push_back(G);
            if (end > start && std::isfinite(delta))
                for (std::int64_t k = start; k < end; ++k) {
                    const double pr = k > 0 ? at(f.re, k - 1) : 0.0, pi = k > 0 ? at(f.im, k - 1) : 0.0;
                    at(e.phase, k) = wrapped;
                    std::int64_t d = k + r;
                    double sigma = 1.0;
                    while (d < 0 || d > n) {
                        d = d < 0 ? -d : 2 * n - d;
                        sigma = -sigma;
                    }
                    if (d == n) continue;
                    const double xr = (at(f.re, k) * (1.0 - frac) + pr * frac) * G;
                    const double xi = (at(f.im, k) * (1.0 - frac) + pi * frac) * G;
                    at(e.out_re, d) = (xr * std::cos(theta) - xi * std::sin(theta)) + at(e.out_re, d);
                    at(e.out_im, d) = sigma * (xi * std::cos(theta) + xr * std::sin(theta)) + at(e.out_im, d);
                    // The routine's sine and cosine may each be 4 units in the last place (of a value
                    // below 1: 4 * 2^-53) from these; the products and sums round afresh.
                    const double size = std::fabs(xr) + std::fabs(xi);
                    at(e.out_bound, d) += size * kSinCosBound +
                                          4.0 * kEpsilon * (size + std::fabs(at(e.out_re, d)) + std::fabs(at(e.out_im, d)));
                }
            start = end;
        }
    }
    memory = e.phase;
    return e;
}

template <class T>
std::vector<T> first(const T* p, std::size_t n) {
    return std::vector<T>(p, p + n);
}

// The frame routine built for the baseline instruction set (linked into this test), on a record of
// its own set up as "dsp64" leaves it.
struct Baseline {
    wendra x{};
    std::vector<std::vector<double>> reals;
    std::vector<std::vector<std::int64_t>> ints;
    std::vector<std::uint8_t> flags;
    Baseline(std::size_t n, std::int64_t N, std::int64_t H, double sr)
        : reals(14, std::vector<double>(n)), ints(2, std::vector<std::int64_t>(n)) {
        x.frame_size = N;
        x.hop_size = H;
        x.capacity = static_cast<std::int64_t>(n);
        x.sample_rate = sr;
        double** arrays[] = {&x.in_real_copy, &x.out_real_copy, &x.in_imag_copy, &x.out_imag_copy,
                             &x.magnitudes,   &x.peak_positions, &x.peak_amps,    &x.targets,
                             &x.gains,        &x.phase_store_a,  &x.phase_store_b, &x.region_phase,
                             &x.region_sin,   &x.region_cos};
        for (std::size_t k = 0; k < 14; ++k) *arrays[k] = reals[k].data();
        x.keep = ints[0].data();
        x.peak_bins = ints[1].data();
        flags.assign(n, 0);
        x.peak_flags = flags.data();
        x.prev_phase = x.phase_store_a;
        x.cur_phase = x.phase_store_b;
    }
    Frame run(const Frame& f, const Settings& st) {
        x.scale = st.scale;
        x.freqshift = st.freqshift;
        x.slope = st.slope;
        x.coef = st.coef;
        x.smooth = st.smooth;
        x.filter = st.filter;
        x.inharmonic = st.inharmonic;
        x.correction = st.correction;
        x.refine = st.refine;
        Frame out{std::vector<double>(f.re.size()), std::vector<double>(f.re.size())};
        spectral::wendra_perform(&x, f.re.data(), f.im.data(), out.re.data(), out.im.data(),
                                 static_cast<std::int64_t>(f.re.size()));
        return out;
    }
};

// ---------------------------------------------------------------- fixture

std::string write_temp(const std::string& stem, const std::string& text) {
    auto path = std::filesystem::temp_directory_path() /
                (stem + "_" + std::to_string(::getpid()) + "_" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".patch");
    FILE* f = std::fopen(path.c_str(), "w");
    if (f) {
        std::fputs(text.c_str(), f);
        std::fclose(f);
    }
    return path.string();
}

wendra* record(Object* o) { return reinterpret_cast<wendra*>(o); }
wendra* named(const char* name) { return record(symbol_thing(intern(name))); }

void send(Object* o, const char* selector, double v) {
    const Atom a[] = {Atom::of_float(v)};
    object_send(o, intern(selector), a);
}
void send_int(Object* o, const char* selector, std::int64_t v) {
    const Atom a[] = {Atom::of_int(v)};
    object_send(o, intern(selector), a);
}
void set_scale(Object* o, double v) {
    const Atom a[] = {Atom::of_float(v)};
    object_send_to_inlet(o, 2, intern("float"), a);
}
void apply(wendra* w, const Settings& st) {
    Object* o = as_object(w);
    set_scale(o, st.scale);
    send(o, "freqshift", st.freqshift);
    send(o, "slope", st.slope);
    send(o, "coef", st.coef);
    send_int(o, "smooth", st.smooth);
    send_int(o, "filter", st.filter);
    send_int(o, "inharmonic", st.inharmonic);
    send_int(o, "correction", st.correction);
    send_int(o, "refine", st.refine);
}

class Wendra : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        runtime::register_builtins();
        runtime::add_module_path(TEST_MODULE_DIR);
        if (s_framesrc) return;
        s_framesrc = class_new<framesrc_new, framesrc_free>("framesrc~");
        class_set_signal(s_framesrc);
        class_add_method<framesrc_dsp64>(s_framesrc, "dsp64");
        class_register(s_framesrc, Namespace::box);
        s_framesink = class_new<framesink_new, framesink_free>("framesink~");
        class_set_signal(s_framesink);
        class_add_method<framesink_dsp64>(s_framesink, "dsp64");
        class_register(s_framesink, Namespace::box);
        s_sine = class_new<sine_new, sine_free>("sine~");
        class_set_signal(s_sine);
        class_add_method<sine_dsp64>(s_sine, "dsp64");
        class_register(s_sine, Namespace::box);
    }
    void SetUp() override { runtime::reset_time(); }
    void TearDown() override {
        runtime::dsp_stop();
        patch_.reset();
        for (Object* o : loose_) object_free(o);
        runtime::reset_time();
    }

    Object* make(const AtomVector& args) {
        Object* o = object_new(Namespace::box, intern("wendra~"), args);
        if (o) loose_.push_back(o);
        return o;
    }
    void destroy(Object* o) {
        loose_.erase(std::remove(loose_.begin(), loose_.end(), o), loose_.end());
        object_free(o);
    }

    // Loads `outer`, in which "$INNER" stands for a file holding `inner`, and starts the chain.
    void start(const std::string& inner, std::string outer, double sr, std::int64_t vector) {
        const std::string file = write_temp("wendra_inner", inner);
        outer.replace(outer.find("$INNER"), 6, file);
        std::string err;
        patch_ = Patch::load_text(outer, "outer.patch", &err);
        std::filesystem::remove(file);  // read while the wrapper was made
        ASSERT_TRUE(patch_) << err;
        runtime::DspSettings s;
        s.sample_rate = sr;
        s.vector_size = vector;
        ASSERT_EQ(runtime::dsp_start(s, &err), 0) << err;
    }

    std::unique_ptr<Patch> patch_;
    std::vector<Object*> loose_;
};

// Frames of n = 128 bins: a wrapper of N = 256 with overlap 4 (hop 64) at 48 kHz, run with vectors of
// one hop, so that every vector carries exactly one frame. Inside: framesrc~ into "rig" (wendra~)
// into sink 0, and a second instance that asks for the same name into sink 1.
class WendraFrames : public Wendra {
protected:
    static constexpr std::int64_t kN = 256, kHop = 64, kBins = 128;
    static constexpr double kRate = 48000.0;

    void SetUp() override {
        Wendra::SetUp();
        g_sinks = {};
        const std::string inner =
            "box src framesrc~;\nbox w wendra~ rig;\nbox w2 wendra~ rig;\nbox sink framesink~ 0;\n"
            "box sink2 framesink~ 1;\nconnect src 0 w 0;\nconnect src 1 w 1;\nconnect w 0 sink 0;\n"
            "connect w 1 sink 1;\nconnect src 0 w2 0;\nconnect src 1 w2 1;\nconnect w2 0 sink2 0;\n"
            "connect w2 1 sink2 1;\n";
        ConsoleCapture console;  // the second instance's "rig: already in use"
        if (in_voice_) {
            start_in_voice(inner);
        } else {
            start(inner, "box q quonda~ $INNER 256 4;\n", kRate, kHop);
        }
        w_ = named("rig");
        ASSERT_TRUE(w_);
    }
    void TearDown() override {
        Wendra::TearDown();
        std::error_code ec;
        if (!voice_dir_.empty()) std::filesystem::remove_all(voice_dir_, ec);
    }

    // The same wrapper as the one voice of a zanth~ box "v" (files in a folder of their own).
    void start_in_voice(const std::string& inner) {
        voice_dir_ = std::filesystem::temp_directory_path() /
                     ("wendra_voice_" + std::to_string(::getpid()) + "_" +
                      ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(voice_dir_);
        auto write = [&](const char* name, const std::string& text) {
            FILE* f = std::fopen((voice_dir_ / name).c_str(), "w");
            ASSERT_TRUE(f);
            std::fputs(text.c_str(), f);
            std::fclose(f);
        };
        write("inner.patch", inner);
        write("voice.patch", "box q quonda~ inner.patch 256 4;\n");
        write("main.patch", "box v zanth~ 1 voice.patch;\n");
        std::string err;
        patch_ = Patch::load_file(voice_dir_ / "main.patch", &err);
        ASSERT_TRUE(patch_) << err;
        runtime::DspSettings s;
        s.sample_rate = kRate;
        s.vector_size = kHop;
        ASSERT_EQ(runtime::dsp_start(s, &err), 0) << err;
    }
    void mute(bool on) {
        const Atom a[] = {Atom::of_int(on ? 1 : 0)};
        object_send(patch_->object("v"), intern("mute"), a);
    }

    // Runs one frame; returns the shifted frame (sink 0).
    Frame run(const Frame& f) {
        std::copy(f.re.begin(), f.re.end(), g_src_re.begin());
        std::copy(f.im.begin(), f.im.end(), g_src_im.begin());
        const int before = g_sinks[0].vectors;
        runtime::dsp_process_vector();
        EXPECT_EQ(g_sinks[0].vectors, before + 1);
        EXPECT_EQ(g_sinks[0].n, kBins);
        return output(0);
    }
    static Frame output(std::size_t sink) {
        const Sink& s = g_sinks[sink];
        return {first(s.re.data(), kBins), first(s.im.data(), kBins)};
    }
    std::vector<double> prev_phase() const { return first(w_->prev_phase, kBins); }

    wendra* w_ = nullptr;
    bool in_voice_ = false;
    std::filesystem::path voice_dir_;
};

// The frames rig inside the voice of a zanth~, muted and unmuted by messages.
class WendraVoice : public WendraFrames {
protected:
    WendraVoice() { in_voice_ = true; }
};

void expect_frames_near(const Frame& got, const Frame& want, double tol) {
    ASSERT_EQ(got.re.size(), want.re.size());
    for (std::size_t k = 0; k < got.re.size(); ++k) {
        EXPECT_NEAR(got.re[k], want.re[k], tol) << "real, bin " << k;
        EXPECT_NEAR(got.im[k], want.im[k], tol) << "imaginary, bin " << k;
    }
}

// ---------------------------------------------------------------- registration and settings

TEST_F(Wendra, RegistersItsMessagesInOrderWithTheUndocumentedOnesMarked) {
    ASSERT_TRUE(make({}));
    Class* c = class_find(Namespace::box, intern("wendra~"));
    ASSERT_TRUE(c);
    const std::vector<std::string> order = {"dsp64", "ft2", "clip", "slope", "freqshift", "assist", "correction",
                                            "drawoutput", "drawpeaks", "drawcentroids", "drawenv", "drawinh",
                                            "drawout", "inharmonic", "logscale", "smooth", "filter", "coef"};
    const std::vector<std::string> documented = {"dsp64", "ft2", "clip", "freqshift", "assist"};
    std::vector<std::string> seen;
    for (const auto& m : runtime::class_method_list(c)) {
        seen.push_back(m.selector->name);
        bool undocumented = false;
        for (const auto& [key, value] : m.meta)
            if (key == intern("undocumented"))
                undocumented = value.size() == 1 && value[0].type == AtomType::integer && value[0].v.i == 1;
        const bool listed = std::find(documented.begin(), documented.end(), seen.back()) != documented.end();
        EXPECT_EQ(undocumented, !listed) << seen.back();
    }
    EXPECT_EQ(seen, order);
}

TEST_F(Wendra, AssistTextsAndPorts) {
    Object* o = make({});
    ASSERT_TRUE(o);
    EXPECT_EQ(object_inlet_count(o), 3);
    EXPECT_EQ(object_outlet_count(o), 2);
    EXPECT_EQ(object_outlet(o, 0), record(o)->out_real);
    EXPECT_EQ(object_outlet(o, 1), record(o)->out_imag);
    auto assist = find_method<AssistCall>(o, intern("assist"));
    ASSERT_TRUE(assist);
    struct Case {
        AssistKind kind;
        std::int64_t index;
        const char* text;
    };
    const Case cases[] = {
        {AssistKind::inlet, 0, "(signal) Real Signal from plinder~"},
        {AssistKind::inlet, 1, "(signal) Imaginary Signal from plinder~"},
        {AssistKind::inlet, 2, "(float) Scalar to Shift Pitch (1.0 = No Transposition)"},
        {AssistKind::outlet, 0, "(signal) Pitch-shifted Real Signal"},
        {AssistKind::outlet, 1, "(signal) Pitch-shifted Imaginary Signal"},
        {AssistKind::inlet, 3, "untouched"},
        {AssistKind::outlet, 2, "untouched"},
        {AssistKind::outlet, -1, "untouched"},
    };
    for (const auto& c : cases) {
        char text[kAssistTextSize] = "untouched";
        assist(c.kind, c.index, text);
        EXPECT_STREQ(text, c.text);
    }
}

TEST_F(Wendra, StartsWithItsDefaultsAndClampsSettings) {
    Object* o = make({});
    ASSERT_TRUE(o);
    wendra* x = record(o);
    EXPECT_EQ(x->tag, intern("__quondaspecanaobject__"));
    EXPECT_EQ(x->reserved, nullptr);
    EXPECT_EQ(x->wrapper, nullptr);
    EXPECT_EQ(x->scale, 1.0);
    EXPECT_EQ(x->slope, 1.0);
    EXPECT_EQ(x->coef, 0.5);
    EXPECT_EQ(x->logscale, 1);
    EXPECT_EQ(x->freqshift, 0.0);
    EXPECT_EQ(x->correction, 0);
    EXPECT_EQ(x->capacity, 0);
    EXPECT_EQ(x->keep, nullptr);
    EXPECT_EQ(x->refine, 0);
    // "refine" is an attribute of 0 or 1, also given in the box.
    for (const auto& [v, want] : {std::pair{1, 1}, {5, 1}, {-2, 0}, {0, 0}}) {
        send_int(o, "refine", v);
        EXPECT_EQ(x->refine, want) << v;
    }
    Object* refined = make({Atom::of_symbol(intern("@refine")), Atom::of_int(1)});
    ASSERT_TRUE(refined);
    EXPECT_EQ(record(refined)->refine, 1);

    struct Case {
        const char* selector;
        double value;
        double wendra::*field;
        double expected;
    };
    const double nan = std::nan("");
    const Case cases[] = {
        {"ft2", -0.5, &wendra::scale, 0.0},       {"ft2", 2.0, &wendra::scale, 2.0},
        {"ft2", nan, &wendra::scale, 2.0},        // not a number: the ratio stays
        {"ft2", 0.0, &wendra::scale, 0.0},
        {"slope", 0.0, &wendra::slope, 0.001},    {"slope", 0.0005, &wendra::slope, 0.001},
        {"slope", 3.0, &wendra::slope, 3.0},      {"slope", nan, &wendra::slope, 0.001},
        {"coef", 2.0, &wendra::coef, 1.0},        {"coef", -1.0, &wendra::coef, 0.0},
        {"coef", 0.0, &wendra::coef, 0.0},        {"coef", 0.25, &wendra::coef, 0.25},
        {"coef", nan, &wendra::coef, 0.0},
        {"freqshift", -123.5, &wendra::freqshift, -123.5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.selector) + " " + std::to_string(c.value));
        if (std::string(c.selector) == "ft2") set_scale(o, c.value);  // the float inlet
        else send(o, c.selector, c.value);
        EXPECT_EQ(x->*(c.field), c.expected);
    }

    struct IntCase {
        const char* selector;
        std::int64_t value;
        std::int32_t wendra::*field;
        std::int32_t expected;
    };
    const IntCase ints[] = {
        {"correction", 3, &wendra::correction, 3},
        {"correction", (std::int64_t{1} << 32) + 2, &wendra::correction, 2},  // the low 32 bits
        {"inharmonic", 1, &wendra::inharmonic, 1},   {"smooth", 7, &wendra::smooth, 7},
        {"filter", -1, &wendra::filter, -1},         {"clip", 5, &wendra::clip, 5},
        {"logscale", 0, &wendra::logscale, 0},       {"drawoutput", 1, &wendra::drawoutput, 1},
        {"drawpeaks", 2, &wendra::drawpeaks, 2},     {"drawcentroids", 3, &wendra::drawcentroids, 3},
        {"drawenv", 4, &wendra::drawenv, 4},         {"drawinh", 5, &wendra::drawinh, 5},
        {"drawout", 6, &wendra::drawout, 6},
    };
    for (const auto& c : ints) {
        SCOPED_TRACE(c.selector);
        send_int(o, c.selector, c.value);
        EXPECT_EQ(x->*(c.field), c.expected);
    }
}

TEST_F(Wendra, NameBinding) {
    ConsoleCapture console;
    Object* a = make({Atom::of_symbol(intern("spec"))});
    ASSERT_TRUE(a);
    EXPECT_EQ(console.lines().size(), 0u);
    EXPECT_EQ(symbol_thing(intern("spec")), a);
    EXPECT_EQ(record(a)->name, intern("spec"));

    Object* b = make({Atom::of_symbol(intern("spec")), Atom::of_int(4)});
    ASSERT_TRUE(b);
    ASSERT_EQ(console.lines().size(), 1u);
    const ConsoleLine line = console.lines()[0];
    EXPECT_EQ(line.level, ConsoleLevel::error);
    EXPECT_EQ(line.source, "wendra~");
    EXPECT_EQ(line.text, "spec: already in use");
    EXPECT_EQ(record(b)->name, nullptr);
    EXPECT_EQ(symbol_thing(intern("spec")), a);

    destroy(a);
    EXPECT_EQ(symbol_thing(intern("spec")), nullptr);
    Object* c = make({Atom::of_symbol(intern("spec"))});
    EXPECT_EQ(symbol_thing(intern("spec")), c);
    EXPECT_EQ(record(c)->name, intern("spec"));
    destroy(b);  // unnamed: leaves the binding alone
    EXPECT_EQ(symbol_thing(intern("spec")), c);

    console.clear();
    for (const AtomVector& args : {AtomVector{Atom::of_int(3)}, AtomVector{}, AtomVector{Atom::of_float(2.5)}}) {
        Object* o = make(args);
        ASSERT_TRUE(o);
        EXPECT_EQ(record(o)->name, nullptr);
    }
    EXPECT_EQ(console.lines().size(), 0u);
}

// ---------------------------------------------------------------- the wrapper look-up

TEST_F(Wendra, OutsideAnyWrapperAddsNoRoutineButTakesItsMessages) {
    std::string err;
    patch_ = Patch::load_text("box a sig~ 1;\nbox w wendra~ loose;\nconnect a 0 w 0;\nconnect a 0 w 1;\n", "t.patch",
                              &err);
    ASSERT_TRUE(patch_) << err;
    wendra* w = named("loose");
    ASSERT_TRUE(w);
    runtime::DspSettings s;
    ASSERT_EQ(runtime::dsp_start(s, &err), 0) << err;
    for (int k = 0; k < 2; ++k) {
        EXPECT_EQ(runtime::dsp_routine_count(), 1u);  // sig~ alone
        EXPECT_EQ(w->wrapper, nullptr);
        EXPECT_EQ(w->capacity, 0);
        EXPECT_EQ(w->peak_bins, nullptr);
        runtime::dsp_process_vector();
        ASSERT_EQ(runtime::dsp_recompile(&err), 0) << err;
    }
    set_scale(as_object(w), 1.5);
    send_int(as_object(w), "correction", 2);
    EXPECT_EQ(w->scale, 1.5);
    EXPECT_EQ(w->correction, 2);
}

TEST_F(Wendra, InsideAWrapperWithAnInletUnconnectedAddsNoRoutine) {
    g_sinks = {};
    const std::string inner =
        "box src framesrc~;\nbox w wendra~ half;\nbox sink framesink~ 0;\n"
        "connect src 0 w 0;\nconnect w 0 sink 0;\nconnect w 1 sink 1;\n";
    start(inner, "box q quonda~ $INNER 256 4;\n", 48000.0, 64);
    wendra* w = named("half");
    ASSERT_TRUE(w);
    EXPECT_NE(w->wrapper, nullptr);
    EXPECT_EQ(w->frame_size, 256);
    EXPECT_EQ(w->hop_size, 64);
    EXPECT_EQ(w->capacity, 128);  // the arrays are prepared all the same
    EXPECT_EQ(w->sample_rate, 48000.0);
    const Frame f = peaks_frame({{10, 1.0}, {20, 2.0}, {30, 1.5}});
    std::copy(f.re.begin(), f.re.end(), g_src_re.begin());
    for (int v = 0; v < 3; ++v) runtime::dsp_process_vector();
    EXPECT_EQ(g_sinks[0].vectors, 3);
    for (std::size_t k = 0; k < 128; ++k) EXPECT_EQ(g_sinks[0].re[k], 0.0);
    EXPECT_EQ(w->frame_count, 1);
    EXPECT_EQ(w->frame_ready, 0);
}

// ---------------------------------------------------------------- single frames

TEST_F(WendraFrames, DefaultsCopyTheRegionsUnchangedAndPublishTheAnalysis) {
    const Frame f = peaks_frame({{10, 1.0}, {20, 2.0}, {30, 1.5}});
    const Frame out = run(f);
    // Regions 0-14 (peak 10) and 15-24 (peak 20); the peak at 30 and bins 25 up are dropped.
    for (std::size_t k = 0; k < 128; ++k) {
        EXPECT_EQ(out.re[k], k < 25 ? f.re[k] : 0.0) << k;
        EXPECT_EQ(out.im[k], k < 25 ? f.im[k] : 0.0) << k;
    }
    const double a0 = magnitude(f, 10), a1 = magnitude(f, 20), a2 = magnitude(f, 30);
    EXPECT_EQ(w_->peak_count, 3);
    EXPECT_EQ(w_->peak_count_high, 3);
    EXPECT_EQ(first(w_->peak_bins, 3), (std::vector<std::int64_t>{10, 20, 30}));
    EXPECT_EQ(first(w_->peak_positions, 3), (std::vector<double>{10.0, 20.0, 30.0}));
    EXPECT_EQ(first(w_->peak_amps, 3), (std::vector<double>{a0, a1, a2}));
    EXPECT_EQ(first(w_->gains, 2), (std::vector<double>{1.0, 1.0}));
    EXPECT_EQ(w_->peak_bin_amp_sum, a0 * 10.0 + a1 * 20.0 + a2 * 30.0);
    EXPECT_EQ(w_->peak_bin_sum, 60.0);
    EXPECT_EQ(w_->peak_amp_sum, a0 + a1 + a2);
    EXPECT_EQ(first(w_->top_amps, 7), (std::vector<double>{a1, a2, a0, 0, 0, 0, 0}));
    EXPECT_EQ(first(w_->top_ordinals, 7), (std::vector<std::int32_t>{1, 2, 0, 0, 0, 0, 0}));
    EXPECT_EQ(w_->frame_count, 2);
    EXPECT_EQ(w_->frame_ready, 1);
    EXPECT_EQ(first(w_->in_real_copy, 128), f.re);
    EXPECT_EQ(first(w_->in_imag_copy, 128), f.im);
    EXPECT_EQ(first(w_->out_real_copy, 128), out.re);
    EXPECT_EQ(first(w_->out_imag_copy, 128), out.im);
    for (std::size_t k = 0; k < 128; ++k) EXPECT_EQ(w_->magnitudes[k], magnitude(f, k));
    EXPECT_EQ(prev_phase(), std::vector<double>(128, 0.0));
    EXPECT_NE(w_->prev_phase, w_->cur_phase);

    // The instance that found its name taken works the same, unnamed.
    const Frame other = output(1);
    EXPECT_EQ(other.re, out.re);
    EXPECT_EQ(other.im, out.im);

    // Display settings never change the sound.
    for (const char* s :
         {"logscale", "clip", "drawoutput", "drawpeaks", "drawcentroids", "drawenv", "drawinh", "drawout"})
        send_int(as_object(w_), s, s == std::string("logscale") ? 0 : 5);
    const Frame again = run(f);
    EXPECT_EQ(again.re, out.re);
    EXPECT_EQ(again.im, out.im);
    EXPECT_EQ(w_->frame_count, 3);
}

TEST_F(WendraFrames, AnOctaveUpMovesEachRegionByItsPeakAndCarriesThePhase) {
    set_scale(as_object(w_), 2.0);
    const Frame f = peaks_frame({{10, 1.0}, {20, 2.0}, {30, 1.5}});
    // Peak 10: delta 10, r 10, frac 0, rotation 10 * 2pi / 4 per frame; peak 20: delta 20.
    struct Region {
        int start, end, delta;
    };
    const Region regions[] = {{0, 15, 10}, {15, 25, 20}};
    std::vector<double> memory(128, 0.0);
    for (int frame = 0; frame < 3; ++frame) {
        SCOPED_TRACE("frame " + std::to_string(frame));
        Frame want{std::vector<double>(128, 0.0), std::vector<double>(128, 0.0)};
        std::vector<double> next(128, 0.0);
        for (const Region& r : regions) {
            const double theta = (r.delta * kTwoPi) * 0.25 + memory[static_cast<std::size_t>(r.start + 5)];
            for (int k = r.start; k < r.end; ++k) {
                const Complex c = rotate(f.re[static_cast<std::size_t>(k)], f.im[static_cast<std::size_t>(k)], theta);
                want.re[static_cast<std::size_t>(k + r.delta)] = c.re;
                want.im[static_cast<std::size_t>(k + r.delta)] = c.im;
                next[static_cast<std::size_t>(k)] = std::fmod(theta, kTwoPi);
            }
        }
        expect_frames_near(run(f), want, 1e-12);
        const std::vector<double> got = prev_phase();
        for (std::size_t k = 0; k < 128; ++k) EXPECT_NEAR(got[k], next[k], 1e-12) << k;
        memory = next;
    }
    EXPECT_EQ(w_->frame_count, 4);
}

// Bins aimed below 0 fold back with the imaginary part negated; a region reads one bin below itself
// when the fraction is 1. Bins aimed above n fold back from n, negated; a bin aimed at n is dropped.
TEST_F(WendraFrames, DisplacementsFoldAtBothEnds) {
    struct Case {
        const char* what;
        double freqshift;  // Hz at 48 kHz, N = 256: 187.5 Hz per bin
        int r;
        double frac;
    };
    const Case cases[] = {
        {"delta -2: r -3, frac 1", -375.0, -3, 1.0},
        {"delta +106: past n", 19875.0, 106, 0.0},
        {"delta -12.5: below 0", -2343.75, -13, 0.5},
    };
    const Frame f = peaks_frame({{10, 1.0}, {20, 2.0}, {30, 1.5}});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        send(as_object(w_), "freqshift", c.freqshift);
        std::vector<double> memory = prev_phase();
        Frame want{std::vector<double>(128, 0.0), std::vector<double>(128, 0.0)};
        const double delta = c.r + c.frac;
        for (int k = 0; k < 25; ++k) {
            const double theta = (delta * kTwoPi) * 0.25 + memory[k < 15 ? 10 : 20];
            const auto uk = static_cast<std::size_t>(k);
            const double pr = k > 0 ? f.re[uk - 1] : 0.0, pi = k > 0 ? f.im[uk - 1] : 0.0;
            const Complex v =
                rotate(f.re[uk] * (1 - c.frac) + pr * c.frac, f.im[uk] * (1 - c.frac) + pi * c.frac, theta);
            int dest = k + c.r;
            double sigma = 1;
            if (dest < 0) dest = -dest, sigma = -1;
            if (dest > 128) dest = 256 - dest, sigma = -1;
            if (dest == 128) continue;
            want.re[static_cast<std::size_t>(dest)] += v.re;
            want.im[static_cast<std::size_t>(dest)] += sigma * v.im;
        }
        expect_frames_near(run(f), want, 1e-12);
    }
}

TEST_F(WendraFrames, TheFractionInterpolatesFromTheBinBelow) {
    // delta -2: bin k - 3 receives input bin k - 1. The region of peak 20 (15-24) starts by reading
    // bin 14, which lies below it, into bin 12; bin 2 gets bin 4 (k = 5) and, folded from -2 with the
    // imaginary part negated, bin 0 (k = 1).
    send(as_object(w_), "freqshift", -375.0);
    const Frame f = peaks_frame({{10, 1.0}, {20, 2.0}, {30, 1.5}});
    const Frame out = run(f);
    const Complex c = rotate(f.re[14], f.im[14], -kPi);
    EXPECT_NEAR(out.re[12], c.re, 1e-12);
    EXPECT_NEAR(out.im[12], c.im, 1e-12);
    const Complex direct = rotate(f.re[4], f.im[4], -kPi), folded = rotate(f.re[0], f.im[0], -kPi);
    EXPECT_NEAR(out.re[2], direct.re + folded.re, 1e-12);
    EXPECT_NEAR(out.im[2], direct.im - folded.im, 1e-12);
    EXPECT_EQ(out.re[22], 0.0);  // 25 - 3: no region feeds bin 22 and up
}

TEST_F(WendraFrames, KeepFlags) {
    const Frame f = peaks_frame({{10, 0.5}, {20, 2.0}, {30, 1.0}, {40, 3.0}, {50, 4.0}});
    run(f);
    EXPECT_EQ(first(w_->keep, 5), std::vector<std::int64_t>(5, 0));  // not computed with "filter" 0
    send_int(as_object(w_), "filter", 1);
    const Frame out = run(f);
    EXPECT_EQ(first(w_->keep, 5), (std::vector<std::int64_t>{0, 1, 0, 1, 1}));
    for (std::size_t k = 0; k < 45; ++k) EXPECT_EQ(out.re[k], f.re[k]);  // published only
}

// A frame of real magnitudes over a floor of 1/128 (every value here a short binary fraction, so
// that smoothing with coef 1.0 gives back exactly the same values).
Frame magnitude_frame(std::size_t n, std::initializer_list<std::pair<int, double>> bins) {
    Frame f{std::vector<double>(n, 1.0 / 128.0), std::vector<double>(n, 0.0)};
    for (auto [k, m] : bins)
        if (k >= 0 && k < static_cast<int>(n)) f.re[static_cast<std::size_t>(k)] = m;
    return f;
}

// A peak must be above both bins on each side, so two equal magnitudes two bins apart are neither of
// them a peak: c and c + 2 at 1.0 with 0.5 between them and 0.25 outside, beside true peaks at 30 and
// 90. The pairs sit where the scan's first bins, both lanes of its two-bin steps and its last bin
// (with an odd bin count, which only the routine called directly sees) look at them; raw and smoothed
// with coef 1.0.
TEST_F(WendraFrames, EqualMagnitudesTwoBinsApartAreNotPeaks) {
    const int pairs[] = {0, 1, 2, 3, 60, 61, 122, 123, 124};
    for (int smooth : {0, 1}) {
        send_int(as_object(w_), "smooth", smooth);
        send(as_object(w_), "coef", 1.0);
        for (int c : pairs) {
            SCOPED_TRACE("pair at " + std::to_string(c) + (smooth ? ", smoothed" : ""));
            auto frame = [&](std::size_t n) {
                return magnitude_frame(n, {{28, 0.25}, {29, 0.5}, {30, 1.0}, {31, 0.5}, {32, 0.25},
                                           {88, 0.25}, {89, 0.5}, {90, 1.0}, {91, 0.5}, {92, 0.25},
                                           {c - 1, 0.25}, {c, 1.0}, {c + 1, 0.5}, {c + 2, 1.0}, {c + 3, 0.25}});
            };
            run(frame(128));
            ASSERT_EQ(w_->peak_count, 2);
            EXPECT_EQ(first(w_->peak_bins, 2), (std::vector<std::int64_t>{30, 90}));
            Baseline odd(127, kN, kHop, kRate);
            odd.run(frame(127), Settings{.coef = 1.0, .smooth = smooth});
            ASSERT_EQ(odd.x.peak_count, 2);
            EXPECT_EQ(first(odd.x.peak_bins, 2), (std::vector<std::int64_t>{30, 90}));
        }
    }
}

// With smoothing the peak is found in the smoothed curve, and its position refined from the raw
// magnitudes of its bin and their neighbours: the vertex of the parabola through them is kept up to
// half a bin away (inclusive), else the bin itself stands, also where the raw magnitudes curve the
// wrong way or not at all. Here the smoothed curve (coef 0.5) peaks at bin 20 in every row.
TEST_F(WendraFrames, SmoothedPeaksKeepTheirVertexWithinHalfABin) {
    struct Case {
        double m19, m20, m21;
        double position;
    };
    auto vertex = [](double a, double b, double g) { return 20.0 + (a - g) / (2.0 * (a - 2.0 * b + g)); };
    const Case cases[] = {
        {0.5, 1.0, 0.25, vertex(0.5, 1.0, 0.25)},  // 19.9: a raw peak too
        {1.0, 1.0, 0.25, 19.5},                    // exactly half a bin below
        {1.0, 0.9375, 0.25, 20.0},                 // vertex at 19.4
        {1.0, 0.75, 0.125, 20.0},                  // vertex at 18.83
        {1.0, 0.5625, 0.125, 20.0},                // a straight line: no vertex
    };
    send_int(as_object(w_), "smooth", 1);
    send(as_object(w_), "coef", 0.5);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.m19) + " " + std::to_string(c.m20) + " " + std::to_string(c.m21));
        run(magnitude_frame(128, {{19, c.m19}, {20, c.m20}, {21, c.m21}}));
        ASSERT_EQ(w_->peak_count, 1);
        EXPECT_EQ(w_->peak_bins[0], 20);
        EXPECT_NEAR(w_->peak_positions[0], c.position, 1e-12);
    }
}

TEST_F(WendraFrames, SmoothingWithCoefZeroFindsNoPeak) {
    send_int(as_object(w_), "smooth", 1);
    send(as_object(w_), "coef", 0.0);
    const Frame out = run(peaks_frame({{10, 1.0}, {20, 2.0}, {30, 1.5}}));
    EXPECT_EQ(w_->peak_count, 0);
    EXPECT_EQ(w_->peak_bin_sum, 1e-10);
    EXPECT_EQ(w_->peak_amp_sum, 1e-10);
    EXPECT_EQ(out.re, std::vector<double>(128, 0.0));
    EXPECT_EQ(out.im, std::vector<double>(128, 0.0));
}

TEST_F(WendraFrames, FewerThanTwoPeaksGiveSilenceAndClearThePhaseMemory) {
    set_scale(as_object(w_), 2.0);
    const Frame f = peaks_frame({{10, 1.0}, {20, 2.0}, {30, 1.5}});
    const Frame first_out = run(f);
    const Frame second_out = run(f);
    EXPECT_NE(first_out.re, second_out.re);  // the phase memory turned the second frame
    for (const Frame& lone : {peaks_frame({{40, 1.0}}), Frame{std::vector<double>(128), std::vector<double>(128)}}) {
        const Frame out = run(lone);
        EXPECT_EQ(out.re, std::vector<double>(128, 0.0));
        EXPECT_EQ(out.im, std::vector<double>(128, 0.0));
        EXPECT_EQ(prev_phase(), std::vector<double>(128, 0.0));
        const Frame restart = run(f);
        EXPECT_EQ(restart.re, first_out.re);
        EXPECT_EQ(restart.im, first_out.im);
    }
}

TEST_F(WendraFrames, RecompilingStartsAfresh) {
    set_scale(as_object(w_), 2.0);
    send_int(as_object(w_), "filter", 1);
    const Frame f = peaks_frame({{10, 1.0}, {20, 2.0}, {30, 1.5}});
    const Frame first_out = run(f);
    run(f);
    std::string err;
    ASSERT_EQ(runtime::dsp_recompile(&err), 0) << err;
    EXPECT_EQ(w_->frame_count, 1);
    EXPECT_EQ(w_->frame_ready, 0);
    EXPECT_EQ(w_->peak_count, 0);
    EXPECT_EQ(w_->peak_count_high, 0);
    EXPECT_EQ(w_->prev_phase, w_->phase_store_a);
    EXPECT_EQ(w_->cur_phase, w_->phase_store_b);
    for (std::int64_t* a : {w_->keep, w_->peak_bins})
        EXPECT_EQ(first(a, 128), std::vector<std::int64_t>(128, 0));
    for (double* a : {w_->peak_positions, w_->peak_amps, w_->targets, w_->gains, w_->phase_store_a, w_->phase_store_b,
                      w_->in_real_copy, w_->out_real_copy, w_->in_imag_copy, w_->out_imag_copy, w_->magnitudes})
        EXPECT_EQ(first(a, 128), std::vector<double>(128, 0.0));
    EXPECT_EQ(w_->scale, 2.0);  // settings survive
    const Frame out = run(f);
    EXPECT_EQ(out.re, first_out.re);
    EXPECT_EQ(out.im, first_out.im);
}

// Muting the voice disables the wrapper's inner objects; wendra~ runs while disabled, outputs
// silence (seen by the sink, which runs when disabled) and leaves its analysis as it was. Unmuted,
// it analyses and shifts again.
TEST_F(WendraVoice, MutedOutputsSilenceAndLeavesTheAnalysis) {
    const Frame f = peaks_frame({{10, 1.0}, {20, 2.0}, {30, 1.5}});
    const Frame shifted = run(f);
    const std::int64_t frames = w_->frame_count;
    mute(true);
    std::copy(f.re.begin(), f.re.end(), g_src_re.begin());
    std::copy(f.im.begin(), f.im.end(), g_src_im.begin());
    const int sink_vectors = g_sinks[0].vectors;
    runtime::dsp_process_vector();
    EXPECT_EQ(g_sinks[0].vectors, sink_vectors + 1);  // the sink runs when disabled
    EXPECT_EQ(output(0).re, std::vector<double>(128, 0.0));
    EXPECT_EQ(output(0).im, std::vector<double>(128, 0.0));
    EXPECT_TRUE(host::signal_disabled(&w_->head));
    EXPECT_EQ(w_->frame_count, frames);
    EXPECT_EQ(first(w_->peak_bins, 3), (std::vector<std::int64_t>{10, 20, 30}));
    mute(false);
    const Frame again = run(peaks_frame({{40, 1.0}, {60, 1.0}, {80, 1.0}}));
    EXPECT_FALSE(host::signal_disabled(&w_->head));
    EXPECT_EQ(w_->frame_count, frames + 1);
    EXPECT_EQ(first(w_->peak_bins, 3), (std::vector<std::int64_t>{40, 60, 80}));
    EXPECT_NE(again.re, std::vector<double>(128, 0.0));
    EXPECT_NE(shifted.re, std::vector<double>(128, 0.0));
}

// Published gains, targets and the fundamental for the tilt, the envelope correction and the
// inharmonic mode, computed here from the peaks at 10, 20 and 30.
TEST_F(WendraFrames, GainsAndTargets) {
    const Frame f = peaks_frame({{10, 1.0}, {20, 2.0}, {30, 1.5}});
    const double a[] = {magnitude(f, 10), magnitude(f, 20), magnitude(f, 30)};
    const double x[] = {10, 20, 30};
    struct Case {
        const char* what;
        Settings st;
        double gain0, gain1;
    };
    const double u0 = std::sqrt(10.0 / 128), u1 = std::sqrt(20.0 / 128);  // one octave
    const Case cases[] = {
        // Down an octave with slope 2: u / 2 + 1 - u.
        {"tilt down", {.scale = 0.5, .slope = 2.0}, u0 / 2 + 1 - u0, u1 / 2 + 1 - u1},
        // Up an octave with slope 2: 2u + 1 - u.
        {"tilt up", {.scale = 2.0, .slope = 2.0}, 2 * u0 + 1 - u0, 2 * u1 + 1 - u1},
        // Correction 1, up an octave: peak 10 aims at 20, where the envelope is a[1]; peak 20 aims at
        // 40, beyond the highest peak bin, and keeps 1.
        {"correction 1", {.scale = 2.0, .correction = 1}, a[1] / a[0], 1.0},
        // Correction 1, a fifth up: 15 lies halfway between 10 and 20, 30 is the last knot (no interval).
        {"correction 1 fifth", {.scale = 1.5, .correction = 1}, ((a[1] - a[0]) * 5 / 10 + a[0]) / a[0], 1.0},
        // Any other mode is none.
        {"correction 3", {.scale = 2.0, .correction = 3}, 1.0, 1.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        apply(w_, c.st);
        run(f);
        EXPECT_NEAR(w_->gains[0], c.gain0, 1e-12);
        EXPECT_NEAR(w_->gains[1], c.gain1, 1e-12);
    }

    // Inharmonic, a fifth up: the fundamental is the lowest of the strongest peaks (peak 0), which moves
    // by d = 10 * 1.5 - 10 = 5 bins; peak j blends from x * 1.5 toward x + 5 by the fourth root of j / 3.
    apply(w_, {.scale = 1.5, .inharmonic = 1});
    run(f);
    EXPECT_EQ(w_->fundamental, 0);
    double sum = 0, sum_a = 0;
    for (int j = 0; j < 3; ++j) {
        const double w = std::pow(j / 3.0, 0.25);
        const double t = (x[j] + 5) * w + x[j] * 1.5 * (1 - w);
        EXPECT_NEAR(w_->targets[j], t, 1e-12) << j;
        sum += t;
        sum_a += t * a[j];
    }
    EXPECT_NEAR(w_->target_sum, sum, 1e-12);
    EXPECT_NEAR(w_->target_amp_sum, sum_a, 1e-12);
    EXPECT_EQ(w_->targets[0], 15.0);  // pure transposition for peak 0

    // The fundamental skips a stronger peak at bin 0 unless it is the strongest of all.
    apply(w_, {.scale = 1.5, .correction = 2});
    run(peaks_frame({{0, 2.5}, {10, 3.0}, {20, 2.0}}));
    EXPECT_EQ(w_->fundamental, 1);
    run(peaks_frame({{0, 5.0}, {10, 3.0}, {20, 2.0}}));
    EXPECT_EQ(w_->fundamental, 0);
    run(Frame{std::vector<double>(128), std::vector<double>(128)});
    EXPECT_EQ(w_->target_amp_sum, 0.0);
    EXPECT_EQ(w_->target_sum, 1e-10);
}

// Ratios whose octave count is infinite (0, infinity), and displacements that are not finite, give
// silence and no phase memory; the analysis is still published. Displacements beyond the 64-bit range
// fold as the residue of their whole part modulo 2n says.
TEST_F(WendraFrames, ExtremeRatiosAndDisplacements) {
    const Frame f = peaks_frame({{10, 1.0}, {20, 2.0}, {30, 1.5}});
    const double inf = std::numeric_limits<double>::infinity();
    struct Silent {
        const char* what;
        double scale, freqshift;
    };
    const Silent silent[] = {{"scale 0", 0.0, 0.0},
                             {"scale inf", inf, 0.0},
                             {"freqshift inf", 1.0, inf},
                             {"freqshift -inf", 1.5, -inf},
                             {"freqshift nan", 1.0, std::nan("")}};
    for (const Silent& c : silent) {
        SCOPED_TRACE(c.what);
        set_scale(as_object(w_), 2.0);
        send(as_object(w_), "freqshift", 0.0);
        run(f);  // leaves phase memory
        set_scale(as_object(w_), c.scale);
        send(as_object(w_), "freqshift", c.freqshift);
        const Frame out = run(f);
        EXPECT_EQ(out.re, std::vector<double>(128, 0.0));
        EXPECT_EQ(out.im, std::vector<double>(128, 0.0));
        EXPECT_EQ(prev_phase(), std::vector<double>(128, 0.0));
        EXPECT_EQ(w_->peak_count, 3);
    }

    // 3 * 2^66 bins up (a multiple of 2n = 256): bin k aims at k + 3 * 2^66, which mirrors back to k;
    // bin 0 takes the last mirroring at 0 and is negated.
    set_scale(as_object(w_), 1.0);
    const double huge = 3.0 * std::ldexp(1.0, 66);
    send(as_object(w_), "freqshift", huge * 187.5);
    run(Frame{std::vector<double>(128), std::vector<double>(128)});  // no phase memory
    {
        const Frame out = run(f);
        const double theta = (huge * kTwoPi) * 0.25;
        for (std::size_t k = 0; k < 25; ++k) {
            const Complex c = rotate(f.re[k], f.im[k], theta);
            EXPECT_NEAR(out.re[k], c.re, 1e-12) << k;
            EXPECT_NEAR(out.im[k], k == 0 ? -c.im : c.im, 1e-12) << k;
        }
        for (std::size_t k = 25; k < 128; ++k) EXPECT_EQ(out.re[k], 0.0) << k;
    }
    // The same distance down is a negative whole number: r = delta - 1 and frac 1, so bin k reads bin
    // k - 1 and aims at k - 1 - 3 * 2^66, which mirrors to k - 1.
    send(as_object(w_), "freqshift", -huge * 187.5);
    run(Frame{std::vector<double>(128), std::vector<double>(128)});
    {
        const Frame out = run(f);
        const double theta = (-huge * kTwoPi) * 0.25;
        for (std::size_t m = 0; m < 24; ++m) {
            const Complex c = rotate(f.re[m], f.im[m], theta);
            EXPECT_NEAR(out.re[m], c.re, 1e-12) << m;
            EXPECT_NEAR(out.im[m], c.im, 1e-12) << m;
        }
        for (std::size_t k = 24; k < 128; ++k) EXPECT_EQ(out.re[k], 0.0) << k;
    }
}

// A ratio so large that the phase advance overflows (5e306 moves the peak at bin 10 by 5e307 bins,
// whose advance 2 pi * 5e307 / 4 is beyond the largest double) while the displacement stays finite:
// the region contributes nothing and leaves no phase memory, so nothing that is not a number stays
// behind, and the next frames at an ordinary ratio run as from a fresh start.
TEST_F(WendraFrames, APhaseAdvanceThatOverflowsLeavesNoPhaseMemory) {
    const Frame f = peaks_frame({{10, 1.0}, {20, 2.0}, {30, 1.5}});
    set_scale(as_object(w_), 1.5);
    run(f);  // leaves phase memory
    set_scale(as_object(w_), 5e306);
    const Frame out = run(f);
    EXPECT_EQ(out.re, std::vector<double>(128, 0.0));
    EXPECT_EQ(out.im, std::vector<double>(128, 0.0));
    EXPECT_EQ(prev_phase(), std::vector<double>(128, 0.0));
    set_scale(as_object(w_), 1.5);
    std::vector<double> memory(128, 0.0);
    for (int frame = 0; frame < 3; ++frame) {
        SCOPED_TRACE(frame);
        const Expected e = reference_frame(f, Settings{.scale = 1.5}, kN, kHop, kRate, memory);
        const Frame back = run(f);
        expect_frame_within(back.re, e.out_re, e.out_bound, "real");
        expect_frame_within(back.im, e.out_im, e.out_bound, "imaginary");
        EXPECT_EQ(prev_phase(), memory);
    }
}

// The regions' sines and cosines, several at a time, against the library's, within 4 units in the last
// place: angles of every size the regions meet (a phase memory below 2 pi plus up to 10^6 radians of
// advance), angles a few units from multiples of pi / 2 (where the remainder cancels most), tiny ones,
// zeros, and angles beyond the reduction, which take the library's own. The build of the module
// (AVX-512 or AVX2 where the machine has it) gives the baseline's bits.
TEST(WendraSinCos, WithinFourUnitsInTheLastPlaceOfTheLibrary) {
    std::vector<double> angles = {0.0, -0.0, 1e-300, -1e-300, 5e-324, 1e-9, kPi / 4, -kPi / 4, kPi, 1e6, -1e6,
                                  1.0000001e6, 3e7, -1e15, 1e300, 0.5, 2.0, 3.0};
    g_seed = 7;
    const double ranges[] = {1.0, kTwoPi, 100.0, 1e4, 1e6};
    for (double range : ranges)
        for (int k = 0; k < 20000; ++k) angles.push_back((2.0 * uniform() - 1.0) * range);
    for (long m = 1; m < 600000; m += 997) {  // near multiples of pi / 2
        double a = static_cast<double>(m) * (kPi / 2);
        for (int step = 0; step < 4; ++step) {
            angles.push_back(a);
            angles.push_back(-a);
            a = std::nextafter(a, 0.0);
        }
    }
    const std::size_t count = angles.size();
    std::vector<double> sn(count), cs(count);
    spectral::sincos_block(angles.data(), sn.data(), cs.data(), static_cast<std::int64_t>(count));
    double worst = 0.0;
    for (std::size_t i = 0; i < count; ++i) {
        const double a = angles[i];
        worst = std::max({worst, ulps(sn[i], std::sin(a)), ulps(cs[i], std::cos(a))});
        EXPECT_LE(ulps(sn[i], std::sin(a)), 4.0) << "sin " << a;
        EXPECT_LE(ulps(cs[i], std::cos(a)), 4.0) << "cos " << a;
    }
    RecordProperty("worst_ulps", std::to_string(worst));
    // Beyond the reduction: the library's values themselves.
    for (double a : {1.0000001e6, 3e7, -1e15, 1e300}) {
        double s = 0, c = 0;
        spectral::sincos_block(&a, &s, &c, 1);
        EXPECT_EQ(s, std::sin(a));
        EXPECT_EQ(c, std::cos(a));
    }
}

// Random frames of all kinds against the rules stated plainly above, frame after frame (so the phase
// memory is checked too), for each option off and on; and the module's build (AVX2 where the machine
// has it) against the baseline build.
TEST_F(WendraFrames, MatchesThePlainStatementOfTheRules) {
    const Settings rows[] = {
        {},
        {.scale = 1.5},
        {.scale = 0.5, .slope = 2.0},
        {.scale = 2.0, .freqshift = 500.0, .slope = 0.5},
        {.scale = 0.7, .freqshift = -3000.0},
        {.scale = 3.0},
        {.scale = 5.0, .freqshift = 700.0},      // folds at n, 2n, 3n and 4n
        {.scale = 0.2, .freqshift = -20000.0},   // folds at 0 and at -n
        {.scale = 0.5, .freqshift = -24000.0},   // lands on n from below -n
        {.scale = 1.3, .correction = 1},
        {.scale = 0.8, .correction = 2},
        {.scale = 1.25, .inharmonic = 1},
        {.scale = 0.75, .slope = 1.5, .smooth = 1, .filter = 1, .inharmonic = 1, .correction = 2},
        {.scale = 1.1, .coef = 0.3, .smooth = 1},
        {.scale = 1.7, .freqshift = -800.0, .coef = 1.0, .smooth = 1, .filter = 1, .correction = 1},
        {.scale = 1.2, .correction = 3},
    };
    std::vector<double> memory(128, 0.0);
    Baseline baseline(128, kN, kHop, kRate);
    g_seed = 99;
    int row = 0;
    for (const Settings& st : rows) {
        apply(w_, st);
        for (int frame = 0; frame < 4; ++frame) {
            SCOPED_TRACE("row " + std::to_string(row) + " frame " + std::to_string(frame));
            const Frame f = frame == 3 ? peaks_frame({{3, 1.0}, {9, 0.5}, {40, 2.0}, {41, 0.1}, {120, 1.0}})
                                       : random_frame(128);
            const Expected e = reference_frame(f, st, kN, kHop, kRate, memory);
            const Frame out = run(f);
            expect_frame_within(out.re, e.out_re, e.out_bound, "real");
            expect_frame_within(out.im, e.out_im, e.out_bound, "imaginary");
            const Frame base = baseline.run(f, st);
            EXPECT_EQ(base.re, out.re);
            EXPECT_EQ(base.im, out.im);
            const auto P = e.bins.size();
            ASSERT_EQ(w_->peak_count, static_cast<std::int64_t>(P));
            EXPECT_EQ(first(w_->peak_bins, P), e.bins);
            EXPECT_EQ(first(w_->peak_positions, P), e.positions);
            EXPECT_EQ(first(w_->peak_amps, P), e.amps);
            EXPECT_EQ(first(w_->gains, e.gains.size()), e.gains);
            if (st.filter) {
                EXPECT_EQ(first(w_->keep, P), e.keep);
            }
            if (!e.targets.empty()) {
                EXPECT_EQ(first(w_->targets, P), e.targets);
            }
            if (st.inharmonic || st.correction == 2) {
                EXPECT_EQ(w_->fundamental, e.fundamental);
            }
            EXPECT_EQ(first(w_->top_amps, 7), std::vector<double>(e.top_amps.begin(), e.top_amps.end()));
            EXPECT_EQ(first(w_->top_ordinals, 7),
                      std::vector<std::int32_t>(e.top_ordinals.begin(), e.top_ordinals.end()));
            EXPECT_EQ(prev_phase(), memory);
            for (std::size_t p = 0; p < P; ++p) {
                EXPECT_TRUE(std::isfinite(w_->peak_positions[p]));
                EXPECT_GE(w_->peak_positions[p], 0.0);
            }
        }
        ++row;
    }
    // The refined estimate: the same bits from every build, positions within half a bin of the peaks.
    for (Settings st : rows) {
        st.refine = 1;
        apply(w_, st);
        for (int frame = 0; frame < 2; ++frame) {
            const Frame f = random_frame(128);
            const Frame out = run(f);
            const Frame base = baseline.run(f, st);
            EXPECT_EQ(base.re, out.re);
            EXPECT_EQ(base.im, out.im);
            for (std::int64_t p = 0; p < w_->peak_count; ++p)
                EXPECT_LE(std::fabs(w_->peak_positions[p] - static_cast<double>(w_->peak_bins[p])), 0.5);
        }
    }
}

// ---------------------------------------------------------------- through the wrapper

// 440 Hz at 48 kHz, with a faint noise floor (-74 dB), through quonda~ with N = 2048 and overlap 4;
// gives the input and the output. A pure sine would make frames of one peak, which are silent.
class WendraSignal : public Wendra {
protected:
    void render(double scale, int correction, double seconds, std::vector<double>& in, std::vector<double>& out,
                const char* nan_burst = "") {
        render_source(std::string("sine~ 440 0.0001 ") + nan_burst, scale, correction, 0, seconds, in, out);
    }
    // `source` (box text) through wendra~ at `scale` in quonda~ 2048 4 at 48 kHz; gives the source's
    // output and the wrapper's.
    void render_source(const std::string& source, double scale, int correction, int refine, double seconds,
                       std::vector<double>& in, std::vector<double>& out) {
        const std::string inner =
            "box in plinder~ 1;\nbox w wendra~ shifter;\nbox o plout~ 1;\nconnect in 0 w 0;\nconnect in 1 w 1;\n"
            "connect w 0 o 0;\nconnect w 1 o 1;\n";
        start(inner,
              "box osc " + source +
                  ";\nbox q quonda~ $INNER 2048 4;\nbox out out~ 2;\nconnect osc 0 q 0;\n"
                  "connect q 0 out 0;\nconnect osc 0 out 1;\n",
              48000.0, 64);
        wendra* w = named("shifter");
        ASSERT_TRUE(w);
        set_scale(as_object(w), scale);
        send_int(as_object(w), "correction", correction);
        send_int(as_object(w), "refine", refine);
        const auto vectors = static_cast<int>(seconds * 48000.0 / 64);
        for (int v = 0; v < vectors; ++v) {
            runtime::dsp_process_vector();
            out.insert(out.end(), runtime::output_channel(0), runtime::output_channel(0) + 64);
            in.insert(in.end(), runtime::output_channel(1), runtime::output_channel(1) + 64);
        }
    }
};

// The strongest component of `x` (Hann window, FFT, parabolic refinement of the log magnitude), and
// the magnitude at `probe` Hz relative to the strongest, in dB.
struct Spectrum {
    double peak_hz, peak_mag;
    std::vector<double> mags;
    double bin_hz;
    double db_at(double hz) const {
        const auto k = static_cast<std::size_t>(std::lround(hz / bin_hz));
        double m = 0;
        for (std::size_t j = k - 3; j <= k + 3; ++j) m = std::max(m, mags[j]);
        return 20 * std::log10(m / peak_mag);
    }
};
Spectrum spectrum(const double* x, int len, double sr) {
    std::vector<double> buf(static_cast<std::size_t>(len));
    std::vector<fftw_complex> spec(static_cast<std::size_t>(len / 2 + 1));
    fftw_plan plan = fftw_plan_dft_r2c_1d(len, buf.data(), spec.data(), FFTW_ESTIMATE);
    for (int i = 0; i < len; ++i)
        buf[static_cast<std::size_t>(i)] = x[i] * (0.5 - 0.5 * std::cos(kTwoPi * i / len));
    fftw_execute(plan);
    fftw_destroy_plan(plan);
    Spectrum s{0, 0, std::vector<double>(spec.size()), sr / len};
    std::size_t best = 1;
    for (std::size_t k = 0; k < spec.size(); ++k) {
        s.mags[k] = std::hypot(spec[k][0], spec[k][1]);
        if (k > 0 && s.mags[k] > s.mags[best]) best = k;
    }
    const double l = std::log(s.mags[best - 1]), c = std::log(s.mags[best]), r = std::log(s.mags[best + 1]);
    s.peak_hz = (static_cast<double>(best) + 0.5 * (l - r) / (l - 2 * c + r)) * s.bin_hz;
    s.peak_mag = s.mags[best];
    return s;
}

TEST_F(WendraSignal, AFifthUpMovesA440HzSineTo660Hz) {
    std::vector<double> in, out;
    render(1.5, 0, 1.0, in, out);
    const Spectrum s = spectrum(out.data() + 4096, 32768, 48000.0);
    EXPECT_NEAR(s.peak_hz, 660.0, 660.0 * 0.005);
    EXPECT_LT(s.db_at(440.0), -30.0);
    const Spectrum original = spectrum(in.data() + 4096, 32768, 48000.0);
    EXPECT_NEAR(original.peak_hz, 440.0, 1.0);
    // Shifted, not lost. Interpolating between bins of opposite phase costs level at fractional
    // displacements (here 9.39 bins): about 14 dB.
    EXPECT_GT(s.peak_mag, 0.1 * original.peak_mag);
}

TEST_F(WendraSignal, WithoutTranspositionTheWrapperGivesBackItsInputOneFrameLate) {
    std::vector<double> in, out;
    render(1.0, 0, 0.5, in, out);
    // Only the bins above the last region's end (faint noise near the top) are missing.
    double worst = 0, error = 0, power = 0;
    for (std::size_t t = 2 * 2048; t < out.size(); ++t) {
        const double e = out[t] - in[t - 2048];
        worst = std::max(worst, std::fabs(e));
        error += e * e;
        power += in[t] * in[t];
    }
    EXPECT_LT(worst, 1e-3);
    EXPECT_LT(std::sqrt(error / power), 1e-4);
}

// A burst of NaN makes every frame that holds it NaN in every bin; wendra~ finds no peak there and
// puts out silence, and so does the wrapper: the output stays finite, silent where those frames
// are, and the tone comes back after them.
TEST_F(WendraSignal, ABurstOfNaNInTheInputGivesSilenceNotNaN) {
    std::vector<double> in, out;
    render(1.5, 0, 1.0, in, out, "10000 16");
    std::size_t nonfinite = 0;
    for (double v : out) nonfinite += !std::isfinite(v);
    EXPECT_EQ(nonfinite, 0u);
    // Frame m (m = 1, 2, ...) holds samples 512 m - 2048 ... 512 m - 1, so frames 20 to 23 hold the
    // burst. Samples 512 m ... 512 m + 511 of the output overlap-add frames m - 3 ... m: with m = 23
    // all four are silent.
    for (std::size_t t = 23 * 512; t < 24 * 512; ++t) EXPECT_EQ(out[t], 0.0) << t;
    const Spectrum s = spectrum(out.data() + 16384, 16384, 48000.0);
    EXPECT_NEAR(s.peak_hz, 660.0, 660.0 * 0.005);
}

// ---------------------------------------------------------------- pitch accuracy

// A 4-term Blackman-Harris window (side lobes below -92 dB), so that partials 60 dB down stand out.
std::vector<double> blackman_harris(int len) {
    std::vector<double> w(static_cast<std::size_t>(len));
    for (int i = 0; i < len; ++i) {
        const double t = kTwoPi * i / len;
        w[static_cast<std::size_t>(i)] = 0.35875 - 0.48829 * std::cos(t) + 0.14128 * std::cos(2 * t) - 0.01168 * std::cos(3 * t);
    }
    return w;
}

// The amplitude of the component of `x` at `hz`, windowed (the window's sum undone).
double amplitude_at(const double* x, const std::vector<double>& w, double sr, double hz) {
    double re = 0, im = 0, sum = 0;
    const double step = kTwoPi * hz / sr;
    for (std::size_t i = 0; i < w.size(); ++i) {
        const double v = x[i] * w[i];
        re += v * std::cos(step * static_cast<double>(i));
        im -= v * std::sin(step * static_cast<double>(i));
        sum += w[i];
    }
    return 2.0 * std::hypot(re, im) / sum;
}

// The frequency of the partial near `guess` (within 1.5 bins of the window's length): the maximum of
// the windowed spectrum, by golden-section search, and its amplitude.
struct Partial {
    double hz, amplitude;
};
Partial locate(const double* x, const std::vector<double>& w, double sr, double guess) {
    const double bin = sr / static_cast<double>(w.size());
    double a = guess - 1.5 * bin, b = guess + 1.5 * bin;
    const double g = (std::sqrt(5.0) - 1) / 2;
    double c = b - g * (b - a), d = a + g * (b - a);
    double fc = amplitude_at(x, w, sr, c), fd = amplitude_at(x, w, sr, d);
    while (b - a > 1e-5) {
        if (fc > fd) {
            b = d, d = c, fd = fc, c = b - g * (b - a), fc = amplitude_at(x, w, sr, c);
        } else {
            a = c, c = d, fc = fd, d = a + g * (b - a), fd = amplitude_at(x, w, sr, d);
        }
    }
    const double hz = (a + b) / 2;
    return {hz, amplitude_at(x, w, sr, hz)};
}

// Local maxima of the windowed spectrum of `x` above `floor_db` relative to `reference`, in Hz.
std::vector<double> peaks_above(const double* x, const std::vector<double>& w, double sr, double reference,
                                double floor_db) {
    const int len = static_cast<int>(w.size());
    std::vector<double> buf(w.size());
    std::vector<fftw_complex> spec(w.size() / 2 + 1);
    fftw_plan plan = fftw_plan_dft_r2c_1d(len, buf.data(), spec.data(), FFTW_ESTIMATE);
    double sum = 0;
    for (std::size_t i = 0; i < w.size(); ++i) buf[i] = x[i] * w[i], sum += w[i];
    fftw_execute(plan);
    fftw_destroy_plan(plan);
    std::vector<double> mags(spec.size());
    for (std::size_t k = 0; k < spec.size(); ++k) mags[k] = 2.0 * std::hypot(spec[k][0], spec[k][1]) / sum;
    std::vector<double> found;
    const double floor = reference * std::pow(10.0, floor_db / 20.0);
    for (std::size_t k = 1; k + 1 < mags.size(); ++k)
        if (mags[k] > floor && mags[k] >= mags[k - 1] && mags[k] > mags[k + 1])
            found.push_back(static_cast<double>(k) * sr / len);
    return found;
}

struct Accuracy {
    double worst_cents = 0, worst_db = 0, spurious_db = -200;  // over the partials measured
};

// Measures a render of `partials` harmonics of `hz` (1: the sine) moved by `ratio`: each partial's
// distance from ratio times its frequency in cents, its level against the input's same partial in
// dB, and the strongest component of the output that is none of the moved partials, relative to
// the strongest partial.
Accuracy measure(const std::vector<double>& in, const std::vector<double>& out, double hz, int partials,
                 double ratio) {
    constexpr int kStart = 12288, kLen = 32768;
    const std::vector<double> w = blackman_harris(kLen);
    Accuracy a;
    double strongest = 0;
    std::vector<double> moved;
    for (int k = 1; k <= partials; ++k) {
        const double want = hz * k * ratio;
        const Partial got = locate(out.data() + kStart, w, 48000.0, want);
        const Partial src = locate(in.data() + kStart, w, 48000.0, hz * k);
        a.worst_cents = std::max(a.worst_cents, std::fabs(1200.0 * std::log2(got.hz / want)));
        a.worst_db = std::max(a.worst_db, std::fabs(20.0 * std::log10(got.amplitude / src.amplitude)));
        strongest = std::max(strongest, got.amplitude);
        moved.push_back(want);
    }
    // Every harmonic that moved (the ones above those measured too) is expected; so is anything above
    // the last region, which is dropped, below -60 dB anyway.
    for (double f : peaks_above(out.data() + kStart, w, 48000.0, strongest, -90.0)) {
        const double nearest = std::round(f / (hz * ratio));
        const bool expected = nearest >= 1 && std::fabs(f - nearest * hz * ratio) < 8 * 48000.0 / kLen;
        if (expected) continue;
        a.spurious_db = std::max(a.spurious_db, 20.0 * std::log10(amplitude_at(out.data() + kStart, w, 48000.0, f) / strongest));
    }
    return a;
}

// With "refine" 1 every measured partial lands within 1 cent of its ideal frequency and within 0.5 dB
// of its input level, and nothing else in the output reaches -60 dB, for ratios from 0.5 to 2.0, on a
// 440 Hz sine and on the first five partials of a 220 Hz harmonic tone (eight partials, amplitudes
// 0.5 / k), each over a faint noise floor. The default estimate is measured beside it (the table of
// the reference page) and only held to what it reaches.
TEST_F(WendraSignal, RefinedPeaksLandWithinACentOfTheExactRatio) {
    const double ratios[] = {0.5, 0.75, 0.9, 1.0594630943592953, 1.335, 1.5, 1.9, 2.0};
    struct Tone {
        const char* source;
        double hz;
        int measured;
    };
    const Tone tones[] = {{"sine~ 440 0.0001", 440.0, 1}, {"sine~ 220 0.0001 -1 0 8", 220.0, 5}};
    for (const Tone& tone : tones)
        for (double ratio : ratios)
            for (int refine : {0, 1}) {
                std::vector<double> in, out;
                render_source(tone.source, ratio, 0, refine, 1.0, in, out);
                runtime::dsp_stop();
                patch_.reset();
                const Accuracy a = measure(in, out, tone.hz, tone.measured, ratio);
                std::printf("| %s | %.4f | %d | %.3f | %.3f | %.1f |\n", tone.source, ratio, refine, a.worst_cents,
                            a.worst_db, a.spurious_db);
                if (refine == 0) continue;
                SCOPED_TRACE(std::string(tone.source) + " ratio " + std::to_string(ratio));
                EXPECT_LT(a.worst_cents, 1.0);
                EXPECT_LT(a.worst_db, 0.5);
                EXPECT_LT(a.spurious_db, -60.0);
            }
}

}  // namespace

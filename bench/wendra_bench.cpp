// wendra~: the frame routine on one frame of 1024 bins with 100 peaks, each option off and on, next
// to the two transforms of such a frame (N = 2048); and the whole wrapper with wendra~ inside as a
// real-time factor. Figures and the command are in bench/README.md.
#include <benchmark/benchmark.h>
#include <fftw3.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "host/dsp_control.h"
#include "host/host.h"
#include "host/patch.h"
#include "host/runtime.h"
#include "wendra.h"

namespace {

constexpr std::int64_t kN = 2048, kHop = 512, kBins = kN / 2, kPeaks = 100;
constexpr double kRate = 48000.0, kTwoPi = 6.283185307179586;

std::uint64_t g_seed = 7;
double uniform() {
    g_seed = g_seed * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<double>(g_seed >> 11) / 9007199254740992.0;
}

// 100 peaks at bins 5, 15, ... 995 with amplitudes from 0.5 to 1.5, each falling to a half and a
// quarter of it one and two bins away, over a flat floor of 0.001 (real, so that its magnitudes are
// exactly equal and hold no peak); random phases elsewhere.
struct Frame {
    std::vector<double> re = std::vector<double>(kBins), im = std::vector<double>(kBins);
    Frame() {
        std::vector<double> mag(kBins, 0.001);
        for (std::int64_t p = 0; p < kPeaks; ++p) {
            const double a = 0.5 + uniform();
            const std::int64_t b = 5 + 10 * p;
            for (std::int64_t o = -2; o <= 2; ++o)
                mag[static_cast<std::size_t>(b + o)] = a / (o == 0 ? 1.0 : (o == 1 || o == -1 ? 2.0 : 4.0));
        }
        for (std::size_t k = 0; k < mag.size(); ++k) {
            if (mag[k] == 0.001) {
                re[k] = uniform() < 0.5 ? -0.001 : 0.001;
                continue;
            }
            const double phi = kTwoPi * uniform();
            re[k] = mag[k] * std::cos(phi);
            im[k] = mag[k] * std::sin(phi);
        }
    }
};

// A record set up as "dsp64" leaves it, with arrays of its own.
struct Instance {
    spectral::wendra x{};
    std::vector<std::vector<double>> reals = std::vector<std::vector<double>>(14, std::vector<double>(kBins));
    std::vector<std::uint8_t> flags = std::vector<std::uint8_t>(kBins);
    std::vector<std::vector<std::int64_t>> ints =
        std::vector<std::vector<std::int64_t>>(2, std::vector<std::int64_t>(kBins));
    Instance() {
        x.frame_size = kN;
        x.hop_size = kHop;
        x.capacity = kBins;
        x.sample_rate = kRate;
        x.scale = 1.5;
        x.slope = 1.0;
        x.coef = 0.5;
        x.logscale = 1;
        double** fields[] = {&x.in_real_copy, &x.out_real_copy, &x.in_imag_copy, &x.out_imag_copy,
                             &x.magnitudes,   &x.peak_positions, &x.peak_amps,    &x.targets,
                             &x.gains,        &x.phase_store_a,  &x.phase_store_b, &x.region_phase,
                             &x.region_sin,   &x.region_cos};
        for (std::size_t k = 0; k < 14; ++k) *fields[k] = reals[k].data();
        x.peak_flags = flags.data();
        x.keep = ints[0].data();
        x.peak_bins = ints[1].data();
        x.prev_phase = x.phase_store_a;
        x.cur_phase = x.phase_store_b;
    }
};

enum Option { none, smooth, filter, correction1, correction2, inharmonic, tilt, freqshift, all };

void set_option(spectral::wendra& x, Option option) {
    if (option == smooth || option == all) x.smooth = 1;
    if (option == filter || option == all) x.filter = 1;
    if (option == correction1) x.correction = 1;
    if (option == correction2 || option == all) x.correction = 2;
    if (option == inharmonic || option == all) x.inharmonic = 1;
    if (option == tilt || option == all) x.slope = 2.0;
    if (option == freqshift || option == all) x.freqshift = 50.0;
}

// The forward and the inverse real transform of one frame of N samples, with plans made as the
// wrapper makes them (FFTW_ESTIMATE), or measured.
struct Transforms {
    double* time = fftw_alloc_real(kN);
    double* back = fftw_alloc_real(kN);
    fftw_complex* spec = fftw_alloc_complex(kN / 2 + 1);
    fftw_plan forward, inverse;
    explicit Transforms(unsigned flags) {
        forward = fftw_plan_dft_r2c_1d(static_cast<int>(kN), time, spec, flags);
        inverse = fftw_plan_dft_c2r_1d(static_cast<int>(kN), spec, back, flags | FFTW_DESTROY_INPUT);
        for (std::int64_t j = 0; j < kN; ++j) time[j] = uniform() - 0.5;
    }
    ~Transforms() {
        fftw_destroy_plan(forward);
        fftw_destroy_plan(inverse);
        fftw_free(time);
        fftw_free(back);
        fftw_free(spec);
    }
    void run() {
        fftw_execute(forward);
        fftw_execute(inverse);
        benchmark::DoNotOptimize(back);
        benchmark::ClobberMemory();
    }
};

const char* option_name(Option o) {
    static const char* const names[] = {"none", "smooth", "filter", "correction1", "correction2",
                                        "inharmonic", "tilt", "freqshift", "all"};
    return names[o];
}

// One frame of 1024 bins with 100 peaks, a fifth up.
void BM_frame(benchmark::State& state) {
    const auto option = static_cast<Option>(state.range(0));
    state.SetLabel(option_name(option));
    static const Frame frame;
    Instance in;
    spectral::wendra& x = in.x;
    set_option(x, option);
    std::vector<double> out_re(kBins), out_im(kBins);
    spectral::wendra_perform(&x, frame.re.data(), frame.im.data(), out_re.data(), out_im.data(), kBins);
    if (x.peak_count != kPeaks) {
        state.SkipWithError("the test frame does not have 100 peaks");
        return;
    }
    for (auto _ : state) {
        spectral::wendra_perform(&x, frame.re.data(), frame.im.data(), out_re.data(), out_im.data(), kBins);
        benchmark::DoNotOptimize(out_re.data());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_frame)->DenseRange(none, all);

// A frame of random magnitudes (as noise gives): a peak every few bins.
void BM_frame_dense(benchmark::State& state) {
    std::vector<double> re(kBins), im(kBins);
    for (std::size_t k = 0; k < re.size(); ++k) {
        const double m = uniform(), phi = kTwoPi * uniform();
        re[k] = m * std::cos(phi);
        im[k] = m * std::sin(phi);
    }
    Instance in;
    std::vector<double> out_re(kBins), out_im(kBins);
    for (auto _ : state) {
        spectral::wendra_perform(&in.x, re.data(), im.data(), out_re.data(), out_im.data(), kBins);
        benchmark::DoNotOptimize(out_re.data());
        benchmark::ClobberMemory();
    }
    state.counters["peaks"] = static_cast<double>(in.x.peak_count);
}
BENCHMARK(BM_frame_dense);

// The same frame and the wrapper's two transforms taken in turn within each iteration, so that both
// see the same machine: ratio = frame time / transforms time.
void BM_frame_vs_transforms(benchmark::State& state) {
    using clock = std::chrono::steady_clock;
    const auto option = static_cast<Option>(state.range(0));
    state.SetLabel(option_name(option));
    static const Frame frame;
    Instance in;
    spectral::wendra& x = in.x;
    set_option(x, option);
    Transforms t(FFTW_ESTIMATE);
    std::vector<double> out_re(kBins), out_im(kBins);
    double frame_ns = 0, transforms_ns = 0;
    for (auto _ : state) {
        const auto t0 = clock::now();
        spectral::wendra_perform(&x, frame.re.data(), frame.im.data(), out_re.data(), out_im.data(), kBins);
        benchmark::DoNotOptimize(out_re.data());
        benchmark::ClobberMemory();
        const auto t1 = clock::now();
        t.run();
        const auto t2 = clock::now();
        frame_ns += std::chrono::duration<double, std::nano>(t1 - t0).count();
        transforms_ns += std::chrono::duration<double, std::nano>(t2 - t1).count();
    }
    state.counters["frame_ns"] = benchmark::Counter(frame_ns, benchmark::Counter::kAvgIterations);
    state.counters["transforms_ns"] = benchmark::Counter(transforms_ns, benchmark::Counter::kAvgIterations);
    state.counters["ratio"] = frame_ns / transforms_ns;
}
BENCHMARK(BM_frame_vs_transforms)->DenseRange(none, all);

// The two transforms alone (range: 0 as the wrapper plans them, 1 with measured plans).
void BM_two_transforms(benchmark::State& state) {
    Transforms t(state.range(0) ? FFTW_MEASURE : FFTW_ESTIMATE);
    state.SetLabel(state.range(0) ? "FFTW_MEASURE" : "FFTW_ESTIMATE");
    for (auto _ : state) t.run();
}
BENCHMARK(BM_two_transforms)->DenseRange(0, 1);

// The whole chain: in~ -> quonda~ (N 2048, overlap 4) -> out~ at 48 kHz with vectors of 64 samples;
// inside the wrapper plinder~ -> wendra~ (a fifth up) -> plout~, or (range 0 = 0) plinder~ straight to
// plout~, which is what the wrapper costs on its own. Range 1 is the input: 0 two tones over a noise
// floor at -55 dB (peaks in every few bins, as in most recordings), 1 a harmonic tone without noise
// (220 Hz, 40 harmonics: few peaks). One iteration renders one second.
// realtime_x: seconds of audio per CPU second. audio_allocations: allocations seen on the audio
// thread (the allocation guard is linked in and counts them instead of stopping the program).
void BM_chain(benchmark::State& state) {
    using namespace host;
    const bool with_wendra = state.range(0) != 0;
    const bool noisy = state.range(1) == 0;
    state.SetLabel(std::string(with_wendra ? "wendra~" : "pass-through") +
                   (noisy ? ", tones and noise" : ", harmonic tone"));
    runtime::register_builtins();
    runtime::add_module_path(HOST_MODULE_DIR);
    static std::size_t allocations = 0;
    runtime::set_audio_allocation_handler([](std::size_t, Object*) { ++allocations; });
    const auto inner = std::filesystem::temp_directory_path() /
                       (std::string("wendra_bench_inner_") + std::to_string(state.range(0)) + ".patch");
    if (FILE* f = std::fopen(inner.c_str(), "w")) {
        std::fputs(with_wendra ? "box in plinder~ 1;\nbox w wendra~ bench;\nbox o plout~ 1;\nconnect in 0 w 0;\n"
                                 "connect in 1 w 1;\nconnect w 0 o 0;\nconnect w 1 o 1;\n"
                               : "box in plinder~ 1;\nbox o plout~ 1;\nconnect in 0 o 0;\nconnect in 1 o 1;\n",
                   f);
        std::fclose(f);
    }
    std::string err;
    auto patch = Patch::load_text("box in in~ 1;\nbox q quonda~ " + inner.string() +
                                      " 2048 4;\nbox out out~ 1;\nconnect in 0 q 0;\nconnect q 0 out 0;\n",
                                  "bench.patch", &err);
    if (!patch) {
        state.SkipWithError(err.c_str());
        return;
    }
    if (with_wendra) {
        const Atom ratio[] = {Atom::of_float(1.5)};
        object_send_to_inlet(symbol_thing(intern("bench")), 2, intern("float"), ratio);
    }

    constexpr std::int64_t vector = 64, vectors_per_second = 750;  // 48000 / 64
    std::vector<double> input(static_cast<std::size_t>(vector * vectors_per_second));
    for (std::size_t t = 0; t < input.size(); ++t) {
        const double time = static_cast<double>(t) / kRate;
        double v = 0;
        if (noisy) {
            v = 0.3 * std::sin(kTwoPi * 220.0 * time) + 0.2 * std::sin(kTwoPi * 331.0 * time) +
                0.002 * (uniform() - 0.5);
        } else {
            for (int h = 1; h <= 40; ++h) v += 0.5 / h * std::sin(kTwoPi * 220.0 * h * time);
            v *= 0.3;
        }
        input[t] = v;
    }
    runtime::set_input_channels(1);
    runtime::DspSettings settings;
    settings.sample_rate = kRate;
    settings.vector_size = vector;
    if (runtime::dsp_start(settings, &err) != 0) {
        state.SkipWithError(err.c_str());
        return;
    }
    allocations = 0;
    double level = 0;
    for (auto _ : state) {
        for (std::int64_t v = 0; v < vectors_per_second; ++v) {
            std::copy_n(input.begin() + v * vector, vector, runtime::input_channel(0));
            runtime::dsp_process_vector();
            level += runtime::output_channel(0)[0];
        }
    }
    benchmark::DoNotOptimize(level);
    if (with_wendra) {
        const auto* w = reinterpret_cast<const spectral::wendra*>(symbol_thing(intern("bench")));
        state.counters["peaks"] = static_cast<double>(w->peak_count);
    }
    runtime::dsp_stop();
    patch.reset();
    runtime::run_main_queue();
    state.counters["realtime_x"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["audio_allocations"] = static_cast<double>(allocations);
    if (allocations) state.SkipWithError("the audio thread allocated");
}
BENCHMARK(BM_chain)->ArgNames({"wendra", "input"})->ArgsProduct({{0, 1}, {0, 1}})->Unit(benchmark::kMillisecond);

// The wrapper with nothing inside (an empty inner patch) against its two transforms, in turn in each
// iteration: in~ -> quonda~ (N 2048, overlap 4) -> out~ at 48 kHz, vectors of 64, for 4 s of input,
// which is 375 frames; then 375 forward and inverse transforms of 2048 samples as the wrapper plans
// them. frame_ns: the render's time per frame (its vectors and the chain around the wrapper included);
// transforms_ns: the two transforms' time per frame; ratio = frame_ns / transforms_ns, so 1 + the
// wrapper's own work (windows, overlap-add, copies) in units of its transforms.
void BM_wrapper_vs_transforms(benchmark::State& state) {
    using namespace host;
    using clock = std::chrono::steady_clock;
    runtime::register_builtins();
    runtime::add_module_path(HOST_MODULE_DIR);
    const auto inner = std::filesystem::temp_directory_path() / "wendra_bench_empty_inner.patch";
    if (FILE* f = std::fopen(inner.c_str(), "w")) {
        std::fputs("comment nothing inside;\n", f);
        std::fclose(f);
    }
    std::string err;
    auto patch = Patch::load_text("box in in~ 1;\nbox q quonda~ " + inner.string() +
                                      " 2048 4;\nbox out out~ 1;\nconnect in 0 q 0;\nconnect q 0 out 0;\n",
                                  "bench.patch", &err);
    if (!patch) {
        state.SkipWithError(err.c_str());
        return;
    }
    constexpr std::int64_t vector = 64, vectors = 3000, frames = 375;  // 4 s at 48 kHz, hop 512
    std::vector<double> input(static_cast<std::size_t>(vector * vectors));
    for (double& v : input) v = uniform() - 0.5;
    runtime::set_input_channels(1);
    runtime::DspSettings settings;
    settings.sample_rate = kRate;
    settings.vector_size = vector;
    if (runtime::dsp_start(settings, &err) != 0) {
        state.SkipWithError(err.c_str());
        return;
    }
    Transforms t(FFTW_ESTIMATE);
    double render_ns = 0, transforms_ns = 0, level = 0;
    for (auto _ : state) {
        const auto t0 = clock::now();
        for (std::int64_t v = 0; v < vectors; ++v) {
            std::copy_n(input.begin() + v * vector, vector, runtime::input_channel(0));
            runtime::dsp_process_vector();
            level += runtime::output_channel(0)[0];
        }
        const auto t1 = clock::now();
        for (std::int64_t f = 0; f < frames; ++f) t.run();
        const auto t2 = clock::now();
        render_ns += std::chrono::duration<double, std::nano>(t1 - t0).count();
        transforms_ns += std::chrono::duration<double, std::nano>(t2 - t1).count();
    }
    benchmark::DoNotOptimize(level);
    runtime::dsp_stop();
    patch.reset();
    runtime::run_main_queue();
    const double per = static_cast<double>(frames);
    state.counters["frame_ns"] = benchmark::Counter(render_ns / per, benchmark::Counter::kAvgIterations);
    state.counters["transforms_ns"] = benchmark::Counter(transforms_ns / per, benchmark::Counter::kAvgIterations);
    state.counters["ratio"] = render_ns / transforms_ns;
}
BENCHMARK(BM_wrapper_vs_transforms)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

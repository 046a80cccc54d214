// tundal~ benchmarks: its perform routines called directly (the player's objects are compiled in;
// no module is loaded), one vector of 64 samples at 48 kHz per iteration, over a buffer of 10 s at
// 48 kHz. Figures are per output sample per channel:
//   BM_plain        self-driven, plain playing (one long segment, forwards, at 0.9 x speed)
//   BM_crossfade    self-driven, always crossfading (a looped segment crossfaded over its whole length)
//   BM_position     position-driven, a ramp through the buffer
//   BM_general_*    the same through the general path (the routines for other channel counts)
// and BM_voices: many stereo looping players with crossfaded loop points (1 s loops crossfaded over
// 50 ms, each at its own place and speed in one stereo buffer), one vector of all of them per
// iteration, with the voices one core runs in real time.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "host/buffer.h"
#include "host/buffer_registry.h"
#include "host/host.h"
#include "host/runtime.h"
#include "tundal.h"

extern "C" void ext_main(void*);

namespace {

constexpr double kSr = 48000.0;
constexpr std::int64_t kN = 64;
constexpr std::int64_t kFrames = 480000;  // 10 s at 48 kHz

using Routine = void (*)(tundal*, double* const*, std::int64_t, double* const*, std::int64_t, std::int64_t);

void setup_once() {
    static bool done = false;
    if (done) return;
    done = true;
    host::runtime::register_builtins();
    ext_main(nullptr);
}

// The buffer "bench<C>": 10 s of C channels of tones.
host::SampleBuffer* buffer(int channels) {
    static host::SampleBuffer* made[9] = {};
    if (made[channels]) return made[channels];
    const std::string name = "bench" + std::to_string(channels);
    host::SampleBuffer* b = host::runtime::buffer_create(host::intern(name), kFrames, channels, kSr);
    std::vector<float> data(static_cast<std::size_t>(kFrames * channels));
    for (std::int64_t i = 0; i < kFrames; ++i)
        for (int c = 0; c < channels; ++c)
            data[static_cast<std::size_t>(i * channels + c)] =
                static_cast<float>(0.5 * std::sin(0.01 * static_cast<double>(i) * (c + 1)));
    host::runtime::buffer_write_samples(b, 0, data);
    made[channels] = b;
    return b;
}

// A player with its vectors, called the way the chain would call it.
struct Bench {
    host::Object* o = nullptr;
    tundal* x = nullptr;
    int channels;
    std::vector<double> in;
    std::vector<std::vector<double>> out;
    std::vector<double*> outs;
    double* ins[1];

    Bench(int outlets, int buffer_channels) : channels(outlets), in(kN, 0.0) {
        setup_once();
        buffer(buffer_channels);
        const host::Atom args[] = {host::Atom::of_symbol(host::intern("bench" + std::to_string(buffer_channels))),
                                   host::Atom::of_int(outlets)};
        o = host::object_new(host::Namespace::box, host::intern("tundal~"), args);
        x = reinterpret_cast<tundal*>(o);
        x->samples_per_ms = kSr * 0.001;
        x->ms_per_sample = 1000.0 / kSr;
        x->vector_size = kN;
        out.assign(static_cast<std::size_t>(outlets), std::vector<double>(kN, 0.0));
        for (auto& v : out) outs.push_back(v.data());
        ins[0] = in.data();
    }
    ~Bench() { host::object_free(o); }
    Bench(const Bench&) = delete;
    Bench& operator=(const Bench&) = delete;

    void send(const char* sel, std::initializer_list<host::Atom> a = {}) {
        host::object_send(o, host::intern(sel), host::Atoms(a.begin(), a.size()));
    }
    void run(Routine fn) {
        fn(x, ins, 1, outs.data(), channels, kN);
        benchmark::DoNotOptimize(out[0][kN - 1]);
    }
};

Routine self_driven(int c) {
    return c == 1 ? tundal1_perform64_local : c == 2 ? tundal2_perform64_local : c == 4 ? tundal4_perform64_local
                                                                                         : tundalN_perform_local64;
}
Routine position_driven(int c) {
    return c == 1 ? tundal1_perform64 : c == 2 ? tundal2_perform64 : c == 4 ? tundal4_perform64 : tundalN_perform64;
}

void report(benchmark::State& state, int channels) {
    const auto samples = static_cast<double>(state.iterations()) * static_cast<double>(kN) * channels;
    // Seconds per sample and channel (printed with an SI prefix: "2.1n" is 2.1 ns).
    state.counters["per_sample_channel"] =
        benchmark::Counter(samples, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// Plain playing: one segment from 0.5 s to 9.5 s played in 10 s (restarted by "loop").
void run_plain(benchmark::State& state, bool general) {
    const int c = static_cast<int>(state.range(0));
    Bench b(c, c);
    b.send("loop", {host::Atom::of_int(1)});
    b.send("start", {host::Atom::of_float(500), host::Atom::of_float(9500), host::Atom::of_float(10000)});
    const Routine fn = general ? tundalN_perform_local64 : self_driven(c);
    for (auto _ : state) b.run(fn);
    if (b.x->remaining == 0) state.SkipWithError("the player stopped");
    report(state, c);
}
void BM_plain(benchmark::State& state) { run_plain(state, false); }
void BM_general_plain(benchmark::State& state) { run_plain(state, true); }

// Crossfading all the time: a 100 ms loop with interptime 1 s crossfades the whole segment from the
// second restart on.
void run_crossfade(benchmark::State& state, bool general) {
    const int c = static_cast<int>(state.range(0));
    Bench b(c, c);
    b.send("loop", {host::Atom::of_int(1)});
    b.send("loopinterp", {host::Atom::of_int(1)});
    b.send("interptime", {host::Atom::of_float(1000)});
    b.send("start", {host::Atom::of_float(1000), host::Atom::of_float(1090), host::Atom::of_float(100)});
    const Routine fn = general ? tundalN_perform_local64 : self_driven(c);
    for (int v = 0; v < 2 * 4800 / kN + 2; ++v) b.run(fn);  // past the first (plain) restart
    for (auto _ : state) b.run(fn);
    if (b.x->xfade_remaining == 0) state.SkipWithError("not crossfading");
    report(state, c);
}
void BM_crossfade(benchmark::State& state) { run_crossfade(state, false); }
void BM_general_crossfade(benchmark::State& state) { run_crossfade(state, true); }

// Position-driven: a ramp at 1.1 x speed through the buffer, prepared for 4096 vectors ahead.
void run_position(benchmark::State& state, bool general) {
    const int c = static_cast<int>(state.range(0));
    Bench b(c, c);
    const Routine fn = general ? tundalN_perform64 : position_driven(c);
    constexpr std::int64_t kVectors = 4096;
    std::vector<double> ramp(static_cast<std::size_t>(kVectors * kN));
    for (std::size_t k = 0; k < ramp.size(); ++k) ramp[k] = 100.0 + static_cast<double>(k) * 1.1 / 48.0;
    std::int64_t v = 0;
    for (auto _ : state) {
        b.ins[0] = ramp.data() + v * kN;
        v = (v + 1) % kVectors;
        b.run(fn);
    }
    report(state, c);
}
void BM_position(benchmark::State& state) { run_position(state, false); }
void BM_general_position(benchmark::State& state) { run_position(state, true); }

// The fixed cost of a self-driven vector: an idle player (the buffer is locked and tested, the
// requests are looked at, the outlet is silenced).
void BM_idle(benchmark::State& state) {
    Bench b(1, 1);
    for (auto _ : state) b.run(tundal1_perform64_local);
    state.counters["per_vector"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// Stereo looping voices with crossfades: one vector of every voice per iteration.
void BM_voices(benchmark::State& state) {
    const auto count = static_cast<int>(state.range(0));
    std::vector<std::unique_ptr<Bench>> voices;
    for (int v = 0; v < count; ++v) {
        auto b = std::make_unique<Bench>(2, 2);
        b->send("loop", {host::Atom::of_int(1)});
        b->send("loopinterp", {host::Atom::of_int(1)});
        b->send("interptime", {host::Atom::of_float(50)});
        const double start = 100.0 + 8000.0 * v / count;
        const double speed = 0.8 + 0.4 * (v % 7) / 6.0;
        b->send("start", {host::Atom::of_float(start), host::Atom::of_float(start + 1000.0 * speed),
                          host::Atom::of_float(1000.0)});
        voices.push_back(std::move(b));
    }
    // Past the first restart of every voice, so that every loop point is crossfaded.
    for (int v = 0; v < 2 * 48000 / kN + 2; ++v)
        for (auto& b : voices) b->run(tundal2_perform64_local);
    for (auto _ : state)
        for (auto& b : voices) b->run(tundal2_perform64_local);
    state.counters["per_voice_vector"] =
        benchmark::Counter(static_cast<double>(count) * static_cast<double>(state.iterations()),
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    // Real time allows 64 / 48000 s per vector: that many voices fit on one core.
    state.counters["voices_per_core"] =
        benchmark::Counter(static_cast<double>(count) * static_cast<double>(state.iterations()) *
                               (static_cast<double>(kN) / kSr),
                           benchmark::Counter::kIsRate);
}

}  // namespace

BENCHMARK(BM_plain)->Arg(1)->Arg(2)->Arg(4)->Arg(8);
BENCHMARK(BM_general_plain)->Arg(1)->Arg(2)->Arg(4)->Arg(8);
BENCHMARK(BM_crossfade)->Arg(1)->Arg(2)->Arg(4)->Arg(8);
BENCHMARK(BM_general_crossfade)->Arg(1)->Arg(2)->Arg(4)->Arg(8);
BENCHMARK(BM_position)->Arg(1)->Arg(2)->Arg(4)->Arg(8);
BENCHMARK(BM_general_position)->Arg(1)->Arg(2)->Arg(4)->Arg(8);
BENCHMARK(BM_idle);
BENCHMARK(BM_voices)->Arg(1000)->Arg(3000);

BENCHMARK_MAIN();

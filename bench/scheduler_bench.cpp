// Scheduler benchmarks: many clocks, each re-arming itself from its own callback, fired through the
// offline scheduler (`runtime::run_until`, which also runs the main-thread queue after each event)
// and between the vectors of a running DSP chain (`runtime::dsp_process_vector`). Every allocation
// in the process is counted, so that each benchmark reports allocations per event.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "host/clock.h"
#include "host/dsp_control.h"
#include "host/host.h"
#include "host/runtime.h"

#include "alloc_count.h"

using bench::allocations;

namespace {

using namespace host;

// "bench_track": a clock that re-arms itself after its period until it has fired `budget` times.
struct Track {
    Object head;
    Clock* clock;
    double period;
    std::int64_t fired, budget;
};
Class* g_track = nullptr;

void track_tick(Track* x) {
    if (++x->fired < x->budget) clock_delay(x->clock, x->period);
}
Track* track_new(Symbol*, Atoms) {
    auto* x = object_alloc<Track>(g_track);
    x->clock = clock_new<track_tick>(as_object(x));
    return x;
}
void track_free(Track* x) { clock_free(x->clock); }

bool g_failed = false;

// `clocks` tracks with periods from 0.5 ms to about 1.5 ms in steps of 1/64 ms (so that their firings
// interleave and many fall on the same time), each firing `budget` times from time 0.
struct Tracks {
    std::vector<Track*> tracks;
    Tracks(std::int64_t clocks, std::int64_t budget) {
        runtime::reset_time();
        for (std::int64_t k = 0; k < clocks; ++k) {
            auto* x = detail::record_of<Track>(object_new(Namespace::nobox, intern("bench_track"), {}));
            x->period = 0.5 + static_cast<double>(k % 64) / 64.0;
            x->budget = budget;
            tracks.push_back(x);
        }
    }
    ~Tracks() {
        for (Track* x : tracks) object_free(as_object(x));
        runtime::reset_time();
    }
    void arm() {
        for (Track* x : tracks) {
            x->fired = 0;
            clock_delay(x->clock, 0.0);
        }
    }
    std::int64_t fired() const {
        std::int64_t n = 0;
        for (const Track* x : tracks) n += x->fired;
        return n;
    }
};

void report(benchmark::State& state, std::int64_t events, std::uint64_t allocs, std::int64_t expected) {
    if (events != expected) {
        std::fprintf(stderr, "%lld events fired, %lld expected\n", static_cast<long long>(events),
                     static_cast<long long>(expected));
        g_failed = true;
    }
    const double per_event = events ? static_cast<double>(allocs) / static_cast<double>(events) : 0.0;
    if (allocs != 0) g_failed = true;
    state.counters["events_per_s"] = benchmark::Counter(static_cast<double>(events), benchmark::Counter::kIsRate);
    state.counters["allocs_per_event"] = per_event;
}

// Each iteration plays the whole pass: every clock fires `budget` times through run_until.
void BM_clocks_run_until(benchmark::State& state) {
    const std::int64_t clocks = state.range(0), budget = state.range(1);
    Tracks t(clocks, budget);
    std::int64_t events = 0;
    std::uint64_t allocs = 0;
    for (auto _ : state) {
        state.PauseTiming();
        runtime::reset_time();
        t.arm();
        state.ResumeTiming();
        const std::uint64_t before = allocations();
        runtime::run_until(1.0e12);
        allocs += allocations() - before;
        events += t.fired();
    }
    report(state, events, allocs, clocks * budget * static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_clocks_run_until)->Args({1, 100000})->Args({16, 10000})->Args({128, 10000})->Args({1024, 1000})
    ->Unit(benchmark::kMillisecond);

// The same pass with the DSP chain running (vectors of 64 at 44.1 kHz, no signal objects): the
// clocks fire inside each vector's audio callback.
void BM_clocks_in_vectors(benchmark::State& state) {
    const std::int64_t clocks = state.range(0), budget = state.range(1);
    Tracks t(clocks, budget);
    runtime::DspSettings s;
    s.sample_rate = 44100;
    s.vector_size = 64;
    std::int64_t events = 0;
    std::uint64_t allocs = 0;
    for (auto _ : state) {
        state.PauseTiming();
        runtime::dsp_stop();
        runtime::reset_time();
        std::string err;
        if (runtime::dsp_start(s, &err) != 0) {
            state.SkipWithError(err.c_str());
            return;
        }
        t.arm();
        state.ResumeTiming();
        const std::uint64_t before = allocations();
        while (runtime::next_event_time() >= 0) runtime::dsp_process_vector();
        allocs += allocations() - before;
        events += t.fired();
    }
    runtime::dsp_stop();
    report(state, events, allocs, clocks * budget * static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_clocks_in_vectors)->Args({128, 10000})->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    runtime::register_builtins();
    g_track = class_new<track_new, track_free>("bench_track");
    class_register(g_track, Namespace::nobox);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (g_failed) std::fprintf(stderr, "scheduler_bench: an event went astray or an event allocated\n");
    return g_failed ? 1 : 0;
}

// kasbo benchmarks through the real module and the scheduler:
//   BM_playback         128 tracks x 10,000 recorded ints played back in logical time: events
//                       dispatched per second through the scheduler (clock tick, track lock, send to
//                       a counting sink), and allocations per event
//   BM_track_lock       one enter and exit of a track's lock (a host critical section), the price the
//                       tick pays once per event
//   BM_record           "int" at a recording track inlet: events appended per second
//   BM_info             "info" on a recorder of 128 tracks x 10,000 events
//   BM_step_next        "next" through a track of N events (10,000 and 1,000,000): cost per step
//   BM_touch_insert     messages touched in half way through a pass over N events: cost per insertion
//   BM_edit_front       "addevent 0 9" and "deleteeventat 0 9" on a track of N events: cost per edit
// The last three must cost the same per operation at both sizes (within 2x): no step walks the list
// from the front or sums it again.
// Every allocation in the process is counted (the executable replaces operator new, malloc, calloc
// and realloc), so that the playback can show that it allocates nothing.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <new>
#include <string>
#include <unistd.h>

#include "host/clock.h"
#include "host/host.h"
#include "host/runtime.h"
#include "kasbo_sink.h"

#include "alloc_count.h"

using bench::allocations;

namespace {

using host::Atom;
using host::Atoms;
using host::Object;

constexpr int kTracks = 128;
constexpr int kEvents = 10000;

using bench::Sink;
using bench::send;
using bench::setup_once;

// A recorder of 128 tracks whose outlets all go to one sink, each track holding 10,000 ints recorded
// 1 ms apart (so each pass lasts 10 s of logical time).
struct Rig {
    Object* rec = nullptr;
    Object* sink = nullptr;
    Rig() {
        setup_once();
        const Atom n = Atom::of_int(kTracks);
        rec = host::object_new(host::Namespace::box, host::intern("kasbo"), Atoms(&n, 1));
        sink = host::object_new(host::Namespace::box, host::intern("bench_sink"), {});
        host::connect(rec, 0, sink, 0);
        for (int k = 1; k <= kTracks; ++k) host::connect(rec, k, sink, 0);
        double t = host::logical_time();
        send(rec, "record");
        for (int e = 0; e < kEvents; ++e) {
            t += 1.0;
            host::runtime::run_until(t);
            for (int k = 1; k <= kTracks; ++k) send(rec, "int", {Atom::of_int(e)}, k);
        }
        send(rec, "stop");
    }
    ~Rig() {
        host::object_free(rec);
        host::object_free(sink);
    }
};

Rig& rig() {
    static Rig r;
    return r;
}

void BM_playback(benchmark::State& state) {
    Rig& r = rig();
    auto* sink = reinterpret_cast<Sink*>(r.sink);
    std::uint64_t allocs = 0;
    std::int64_t events = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const std::int64_t before = sink->count;
        send(r.rec, "play");
        const double end = host::logical_time() + kEvents + 1.0;
        const std::uint64_t a0 = allocations();
        state.ResumeTiming();
        host::runtime::run_until(end);
        state.PauseTiming();
        allocs += allocations() - a0;
        events += sink->count - before;
        state.ResumeTiming();
    }
    if (events != static_cast<std::int64_t>(state.iterations()) * kTracks * kEvents) {
        std::fprintf(stderr, "BM_playback: %lld events played, %lld expected\n", static_cast<long long>(events),
                     static_cast<long long>(state.iterations()) * kTracks * kEvents);
        std::exit(1);
    }
    state.SetItemsProcessed(events);
    state.counters["allocs_per_event"] = static_cast<double>(allocs) / static_cast<double>(events);
}
BENCHMARK(BM_playback)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_track_lock(benchmark::State& state) {
    setup_once();
    host::CriticalSection* cs = host::critical_new();
    for (auto _ : state) {
        host::critical_enter(cs);
        benchmark::ClobberMemory();
        host::critical_exit(cs);
    }
    host::critical_free(cs);
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_track_lock);

void BM_record(benchmark::State& state) {
    setup_once();
    const Atom n = Atom::of_int(1);
    Object* rec = host::object_new(host::Namespace::box, host::intern("kasbo"), Atoms(&n, 1));
    send(rec, "record");
    std::int64_t since = 0;
    for (auto _ : state) {
        send(rec, "int", {Atom::of_int(since)}, 1);
        if (++since == 1000000) {  // keep the list within memory
            state.PauseTiming();
            send(rec, "record");
            since = 0;
            state.ResumeTiming();
        }
    }
    host::object_free(rec);
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_record);

void BM_info(benchmark::State& state) {
    Rig& r = rig();
    for (auto _ : state) send(r.rec, "info");
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_info)->Unit(benchmark::kMicrosecond);

// One track of `n` events 1 ms apart, read from a text file.
Object* track_of(std::int64_t n) {
    setup_once();
    const std::filesystem::path file =
        std::filesystem::temp_directory_path() / ("kasbo_bench_" + std::to_string(::getpid()) + "_" + std::to_string(n) + ".txt");
    {
        std::ofstream out(file);
        out << "track 1;\n";
        for (std::int64_t k = 0; k < n; ++k) out << "1 5;\n";
        out << "end;\n";
    }
    const Atom one = Atom::of_int(1);
    Object* rec = host::object_new(host::Namespace::box, host::intern("kasbo"), Atoms(&one, 1));
    send(rec, "read", {Atom::of_symbol(host::intern(file.string()))});
    host::runtime::run_main_queue();
    std::filesystem::remove(file);
    return rec;
}

void BM_step_next(benchmark::State& state) {
    Object* rec = track_of(state.range(0));
    for (auto _ : state) send(rec, "next");
    host::object_free(rec);
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_step_next)->Arg(10000)->Arg(1000000)->Unit(benchmark::kNanosecond);

void BM_touch_insert(benchmark::State& state) {
    const std::int64_t n = state.range(0);
    Object* rec = track_of(n);
    const double t0 = host::logical_time();
    send(rec, "play");
    host::runtime::run_until(t0 + static_cast<double>(n / 2) + 0.5);  // half way through the pass
    send(rec, "touch", {Atom::of_int(1)});
    for (auto _ : state) send(rec, "int", {Atom::of_int(7)}, 1);
    send(rec, "stop");
    host::object_free(rec);
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_touch_insert)->Arg(10000)->Arg(1000000)->Unit(benchmark::kNanosecond);

void BM_edit_front(benchmark::State& state) {
    Object* rec = track_of(state.range(0));
    const Atom at[2] = {Atom::of_float(0.0), Atom::of_int(9)};
    for (auto _ : state) {
        host::object_send_to_inlet(rec, 1, host::intern("addevent"), Atoms(at, 2));
        host::object_send_to_inlet(rec, 1, host::intern("deleteeventat"), Atoms(at, 2));
    }
    host::object_free(rec);
    state.SetItemsProcessed(2 * static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_edit_front)->Arg(10000)->Arg(1000000)->Unit(benchmark::kNanosecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

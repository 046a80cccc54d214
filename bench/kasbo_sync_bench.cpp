// kasbo benchmarks for the transport sync and the edits, through the real module in the offline run
// mode (the scheduler and the transport run inside runtime::run_until):
//   BM_playback_ticks/0  128 tracks x 1,000 events 120 units apart, unsynced (ms): ticks per second
//   BM_playback_ticks/1  the same synced to the running transport with "quantize" 16n (120 ticks):
//                        each tick sets and schedules the track's time value on the grid
//   BM_tempo_change      one tempo change while 128 synced tracks wait: every time value taken off
//                        the transport, its track asked "canschedule" and the value put back
//   BM_addevent          "addevent" in the middle of a 100,000-event track (a walk of 50,000
//                        events and one insertion); each insertion is removed again untimed
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>

#include "host/clock.h"
#include "host/host.h"
#include "host/runtime.h"
#include "kasbo_sink.h"
#include "host/transport_control.h"

namespace {

using host::Atom;
using host::Atoms;
using host::Object;

constexpr int kTracks = 128;
constexpr int kEvents = 1000;
constexpr double kGap = 120.0;  // ms or ticks between events

using bench::Sink;
using bench::send;
using bench::setup_once;

// 128 tracks, each with 1,000 ints 120 units apart (added with "addevent"), outlets to one sink.
struct Rig {
    Object* rec = nullptr;
    Object* sink = nullptr;
    Rig() {
        setup_once();
        const Atom n = Atom::of_int(kTracks);
        rec = host::object_new(host::Namespace::box, host::intern("kasbo"), Atoms(&n, 1));
        sink = host::object_new(host::Namespace::box, host::intern("bench_sink"), {});
        for (int k = 1; k <= kTracks; ++k) host::connect(rec, k, sink, 0);
        for (int k = 1; k <= kTracks; ++k)
            for (int e = 0; e < kEvents; ++e) send(rec, "addevent", {Atom::of_float(kGap * (e + 1)), Atom::of_int(e)}, k);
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

void BM_playback_ticks(benchmark::State& state) {
    Rig& r = rig();
    const bool synced = state.range(0) != 0;
    auto* sink = reinterpret_cast<Sink*>(r.sink);
    send(r.rec, "sync", {Atom::of_int(synced ? 1 : 0)});
    send(r.rec, "quantize", {synced ? Atom::of_symbol(host::intern("16n")) : Atom::of_int(0)});
    host::runtime::transport_set_tempo(120.0);
    host::runtime::transport_start();
    std::int64_t events = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const std::int64_t before = sink->count;
        send(r.rec, "play");
        // 120 ticks at 120 BPM take 125 ms; 120 ms unsynced.
        const double end = host::logical_time() + (kEvents + 2) * kGap * (synced ? 1000.0 / 960.0 : 1.0);
        state.ResumeTiming();
        host::runtime::run_until(end);
        state.PauseTiming();
        events += sink->count - before;
        send(r.rec, "stop");
        state.ResumeTiming();
    }
    if (events != static_cast<std::int64_t>(state.iterations()) * kTracks * kEvents) {
        std::fprintf(stderr, "BM_playback_ticks: %lld events played, %lld expected\n", static_cast<long long>(events),
                     static_cast<long long>(state.iterations()) * kTracks * kEvents);
        std::exit(1);
    }
    state.SetItemsProcessed(events);
}
BENCHMARK(BM_playback_ticks)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_tempo_change(benchmark::State& state) {
    Rig& r = rig();
    send(r.rec, "sync", {Atom::of_int(1)});
    send(r.rec, "quantize", {Atom::of_symbol(host::intern("16n"))});
    host::runtime::transport_set_tempo(120.0);
    host::runtime::transport_start();
    send(r.rec, "play");
    double tempo = 120.0;
    for (auto _ : state) {
        tempo = tempo == 120.0 ? 121.0 : 120.0;
        host::runtime::transport_set_tempo(tempo);
    }
    send(r.rec, "stop");
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_tempo_change)->Unit(benchmark::kMicrosecond);

void BM_addevent(benchmark::State& state) {
    setup_once();
    const Atom n = Atom::of_int(1);
    Object* rec = host::object_new(host::Namespace::box, host::intern("kasbo"), Atoms(&n, 1));
    send(rec, "record");
    double t = host::logical_time();
    for (int e = 0; e < 100000; ++e) {
        t += 1.0;
        host::runtime::run_until(t);
        send(rec, "int", {Atom::of_int(e)}, 1);
    }
    send(rec, "stop");
    for (auto _ : state) {
        send(rec, "addevent", {Atom::of_float(50000.5), Atom::of_int(7)}, 1);
        state.PauseTiming();
        send(rec, "deleteeventat", {Atom::of_float(50000.5)}, 1);
        state.ResumeTiming();
    }
    host::object_free(rec);
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_addevent)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

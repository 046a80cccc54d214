// DSP and timing benchmarks: the cost of running a chain of trivial perform routines, of setting a
// clock and having the scheduler fire it, and of one vector with an empty chain.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "host/clock.h"
#include "host/dsp.h"
#include "host/dsp_control.h"
#include "host/host.h"
#include "host/patch.h"
#include "host/runtime.h"

namespace {

using namespace host;

// "bench_nop~": one signal inlet, no outlet; its perform routine only counts its calls.
struct nop_obj {
    SignalObject head;
    std::int64_t calls;
};
Class* s_nop = nullptr;

nop_obj* nop_new(Symbol*, Atoms) {
    auto* x = object_alloc<nop_obj>(s_nop);
    signal_setup(as_object(x), 1);
    return x;
}
void nop_free(nop_obj* x) { signal_free(as_object(x)); }
void nop_perform64(nop_obj* x, double* const*, std::int64_t, double* const*, std::int64_t, std::int64_t) { ++x->calls; }
void nop_dsp64(nop_obj* x, DspChain* chain, const std::int16_t*, double, std::int64_t, std::int64_t) {
    dsp_add<nop_perform64>(chain, x);
}

// "bench_pair~": two signal outlets, each filled with the running vector count (a stand-in for a
// stereo voice, as cheap as a voice can be); "bench_sink2~": two signal inlets, which read their
// first sample.
struct pair_obj {
    SignalObject head;
    double count;
};
Class* s_pair = nullptr;
pair_obj* pair_new(Symbol*, Atoms) {
    auto* x = object_alloc<pair_obj>(s_pair);
    signal_setup(as_object(x), 0);
    outlet_new(as_object(x), "signal");
    outlet_new(as_object(x), "signal");
    x->count = 0;
    return x;
}
void pair_free(pair_obj* x) { signal_free(as_object(x)); }
void pair_perform64(pair_obj* x, double* const*, std::int64_t, double* const* outs, std::int64_t, std::int64_t n) {
    x->count += 1;
    for (std::int64_t i = 0; i < n; ++i) outs[0][i] = outs[1][i] = x->count;
}
void pair_dsp64(pair_obj* x, DspChain* chain, const std::int16_t*, double, std::int64_t, std::int64_t) {
    dsp_add<pair_perform64>(chain, x);
}
struct sink2_obj {
    SignalObject head;
    double seen;
};
Class* s_sink2 = nullptr;
sink2_obj* sink2_new(Symbol*, Atoms) {
    auto* x = object_alloc<sink2_obj>(s_sink2);
    signal_setup(as_object(x), 2);
    x->seen = 0;
    return x;
}
void sink2_free(sink2_obj* x) { signal_free(as_object(x)); }
void sink2_perform64(sink2_obj* x, double* const* ins, std::int64_t, double* const*, std::int64_t, std::int64_t) {
    x->seen = ins[0][0] + ins[1][0];
}
void sink2_dsp64(sink2_obj* x, DspChain* chain, const std::int16_t*, double, std::int64_t, std::int64_t) {
    dsp_add<sink2_perform64>(chain, x);
}

// "bench_clock": a clock whose callback counts its firings.
struct clock_obj {
    Object head;
    Clock* clock;
    std::int64_t fired;
};
Class* s_clock = nullptr;

void clock_tick(clock_obj* x) { ++x->fired; }
clock_obj* clock_obj_new(Symbol*, Atoms) {
    auto* x = object_alloc<clock_obj>(s_clock);
    x->clock = clock_new<clock_tick>(as_object(x));
    return x;
}
void clock_obj_free(clock_obj* x) { clock_free(x->clock); }

void register_classes() {
    if (s_nop) return;
    s_nop = class_new<nop_new, nop_free>("bench_nop~");
    class_set_signal(s_nop);
    class_add_method<nop_dsp64>(s_nop, "dsp64");
    class_register(s_nop, Namespace::box);
    s_pair = class_new<pair_new, pair_free>("bench_pair~");
    class_set_signal(s_pair);
    class_add_method<pair_dsp64>(s_pair, "dsp64");
    class_register(s_pair, Namespace::box);
    s_sink2 = class_new<sink2_new, sink2_free>("bench_sink2~");
    class_set_signal(s_sink2);
    class_add_method<sink2_dsp64>(s_sink2, "dsp64");
    class_register(s_sink2, Namespace::box);
    s_clock = class_new<clock_obj_new, clock_obj_free>("bench_clock");
    class_register(s_clock, Namespace::box);
}

bool start_dsp(benchmark::State& state, std::int64_t vector) {
    runtime::DspSettings s;
    s.sample_rate = 44100;
    s.vector_size = vector;
    std::string why;
    if (runtime::dsp_start(s, &why) != 0) {
        state.SkipWithError(("dsp_start failed: " + why).c_str());
        return false;
    }
    return true;
}

// One dsp_process_vector at vector 64 with `routines` trivial perform routines. The time per
// routine is the whole vector's time divided by the routine count, so it includes the vector's
// fixed cost (an upper bound on the dispatch overhead).
void BM_dispatch_trivial_routines(benchmark::State& state) {
    register_classes();
    runtime::reset_time();
    const auto routines = static_cast<std::size_t>(state.range(0));
    std::vector<Object*> objects;
    for (std::size_t k = 0; k < routines; ++k) objects.push_back(object_new(Namespace::box, intern("bench_nop~"), {}));
    if (start_dsp(state, 64)) {
        if (runtime::dsp_routine_count() != routines) state.SkipWithError("the chain does not hold one routine per object");
        for (auto _ : state) runtime::dsp_process_vector();
        state.counters["per_routine"] = benchmark::Counter(static_cast<double>(routines) * static_cast<double>(state.iterations()),
                                                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
        for (Object* o : objects)
            if (detail::record_of<nop_obj>(o)->calls != static_cast<std::int64_t>(state.iterations()))
                state.SkipWithError("a routine missed a vector");
    }
    runtime::dsp_stop();
    for (Object* o : objects) object_free(o);
    runtime::reset_time();
}
BENCHMARK(BM_dispatch_trivial_routines)->Arg(1000);

// One dsp_process_vector at vector 64 with `voices` bench_pair~ objects, each outlet connected to
// one inlet of a bench_sink2~: two sums of `voices` vectors, what a stereo output of many voices
// costs the chain besides the voices themselves. per_voice: the vector's time / voices.
void BM_fan_in(benchmark::State& state) {
    register_classes();
    runtime::reset_time();
    const auto voices = state.range(0);
    std::string text = "box sink bench_sink2~;\n";
    char line[128];
    for (std::int64_t v = 0; v < voices; ++v) {
        std::snprintf(line, sizeof line, "box v%lld bench_pair~;\nconnect v%lld 0 sink 0;\nconnect v%lld 1 sink 1;\n",
                      static_cast<long long>(v), static_cast<long long>(v), static_cast<long long>(v));
        text += line;
    }
    std::string err;
    auto patch = Patch::load_text(text, "fan_in.patch", &err);
    if (!patch) {
        state.SkipWithError(err.c_str());
        return;
    }
    if (start_dsp(state, 64)) {
        for (auto _ : state) runtime::dsp_process_vector();
        state.counters["per_voice"] = benchmark::Counter(static_cast<double>(voices) * static_cast<double>(state.iterations()),
                                                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
        // Every voice put out the vector count: the sums are voices x count.
        const auto* sink = detail::record_of<sink2_obj>(patch->object("sink"));
        if (sink->seen != 2.0 * static_cast<double>(voices) * static_cast<double>(state.iterations()))
            state.SkipWithError("the sums are not what the voices put out");
    }
    runtime::dsp_stop();
    patch.reset();
    runtime::run_main_queue();
    runtime::reset_time();
}
BENCHMARK(BM_fan_in)->Arg(512)->Arg(2048);

// clock_delay of 1 ms, then the scheduler runs to that time and fires the clock (offline mode:
// runtime::run_until, which also runs the empty main-thread queue).
void BM_clock_set_and_fire(benchmark::State& state) {
    register_classes();
    runtime::reset_time();
    Object* o = object_new(Namespace::box, intern("bench_clock"), {});
    auto* x = detail::record_of<clock_obj>(o);
    double t = 0.0;
    for (auto _ : state) {
        clock_delay(x->clock, 1.0);
        t += 1.0;
        runtime::run_until(t);
    }
    if (x->fired != static_cast<std::int64_t>(state.iterations())) state.SkipWithError("a clock did not fire");
    object_free(o);
    runtime::reset_time();
}
BENCHMARK(BM_clock_set_and_fire);

// One dsp_process_vector at vector 64 with no signal object: the scheduler pass, clearing the
// output bus, the scheduled values and the main-thread queue.
void BM_empty_render(benchmark::State& state) {
    register_classes();
    runtime::reset_time();
    if (runtime::signal_object_count() != 0) state.SkipWithError("signal objects are left over");
    if (start_dsp(state, 64)) {
        if (runtime::dsp_routine_count() != 0) state.SkipWithError("the chain is not empty");
        for (auto _ : state) runtime::dsp_process_vector();
    }
    runtime::dsp_stop();
    runtime::reset_time();
}
BENCHMARK(BM_empty_render);

}  // namespace

BENCHMARK_MAIN();

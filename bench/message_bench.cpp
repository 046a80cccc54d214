// Message-passing benchmarks: one message from a source object's outlet to a sink object's handler,
// and interning a text that is already a symbol. Every allocation in the process is counted, so that
// each benchmark can report how many allocations one operation makes.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string_view>

#include "host/host.h"

#include "alloc_count.h"

using bench::allocations;

// ---- the source and sink classes ----

namespace {

using host::Atoms;
using host::Object;
using host::Symbol;

// A source has one untyped outlet; the benchmarks send through it.
struct Source {
    Object head;
    host::Outlet* out;
};

// A sink takes "int", "float" and "list" and only keeps running totals, so that the measured time is
// the runtime's delivery and not the handler's work.
struct Sink {
    Object head;
    std::int64_t int_sum;
    double float_sum;
    std::int64_t list_atoms;
    std::int64_t received;
};

host::Class* g_source_class = nullptr;
host::Class* g_sink_class = nullptr;

Source* source_new(Symbol*, Atoms) {
    Source* x = host::object_alloc<Source>(g_source_class);
    if (x) x->out = host::outlet_new(host::as_object(x), nullptr);
    return x;
}
void source_free(Source*) {}

Sink* sink_new(Symbol*, Atoms) { return host::object_alloc<Sink>(g_sink_class); }
void sink_free(Sink*) {}

void sink_int(Sink* x, std::int64_t v) {
    x->int_sum += v;
    ++x->received;
    benchmark::DoNotOptimize(x->int_sum);
}
void sink_float(Sink* x, double v) {
    x->float_sum += v;
    ++x->received;
    benchmark::DoNotOptimize(x->float_sum);
}
void sink_list(Sink* x, Symbol*, Atoms atoms) {
    x->list_atoms += static_cast<std::int64_t>(atoms.size());
    ++x->received;
    benchmark::DoNotOptimize(x->list_atoms);
}

bool register_classes() {
    g_source_class = host::class_new<source_new, source_free>("bench_source");
    g_sink_class = host::class_new<sink_new, sink_free>("bench_sink");
    if (!g_source_class || !g_sink_class) return false;
    host::class_add_method<sink_int>(g_sink_class, "int");
    host::class_add_method<sink_float>(g_sink_class, "float");
    host::class_add_method<sink_list>(g_sink_class, "list");
    return host::class_register(g_source_class, host::Namespace::box) == 0 &&
           host::class_register(g_sink_class, host::Namespace::box) == 0;
}

// Set when a benchmark saw an allocation where there must be none, or a message went astray; the
// program then exits with status 1.
bool g_failed = false;

// A source whose outlet 0 is connected to the leftmost inlet of a sink, freed at the end of a run.
class Patch {
public:
    Patch() {
        src_ = reinterpret_cast<Source*>(host::object_new(host::Namespace::box, host::intern("bench_source"), {}));
        sink_ = reinterpret_cast<Sink*>(host::object_new(host::Namespace::box, host::intern("bench_sink"), {}));
        if (src_ && sink_) ok_ = host::connect(host::as_object(src_), 0, host::as_object(sink_), 0) == 0;
    }
    ~Patch() {
        if (src_) host::object_free(src_);
        if (sink_) host::object_free(sink_);
    }
    Patch(const Patch&) = delete;
    Patch& operator=(const Patch&) = delete;

    bool ok() const { return ok_; }
    host::Outlet* outlet() const { return src_->out; }
    const Sink& sink() const { return *sink_; }

private:
    Source* src_ = nullptr;
    Sink* sink_ = nullptr;
    bool ok_ = false;
};

// Reports allocations per operation over the timed loop, and checks that every message arrived.
void finish(benchmark::State& state, const char* name, std::uint64_t allocs, const char* counter,
            std::int64_t received) {
    auto n = static_cast<double>(state.iterations());
    state.counters[counter] = benchmark::Counter(static_cast<double>(allocs) / n);
    state.SetItemsProcessed(state.iterations());
    if (allocs != 0) {
        g_failed = true;
        std::fprintf(stderr, "%s: %llu allocations in %lld operations\n", name,
                     static_cast<unsigned long long>(allocs), static_cast<long long>(state.iterations()));
    }
    if (received >= 0 && received != static_cast<std::int64_t>(state.iterations())) {
        g_failed = true;
        state.SkipWithError("the sink did not receive every message");
    }
}

void BM_send_int(benchmark::State& state) {
    Patch p;
    if (!p.ok()) return state.SkipWithError("could not build the patch");
    host::Outlet* out = p.outlet();
    std::int64_t v = 0;
    const std::uint64_t before = allocations();
    for (auto _ : state) host::send_int(out, ++v);
    const std::uint64_t allocs = allocations() - before;
    finish(state, "send_int", allocs, "allocs_per_msg", p.sink().received);
}
BENCHMARK(BM_send_int);

void BM_send_float(benchmark::State& state) {
    Patch p;
    if (!p.ok()) return state.SkipWithError("could not build the patch");
    host::Outlet* out = p.outlet();
    double v = 0.0;
    const std::uint64_t before = allocations();
    for (auto _ : state) host::send_float(out, v += 0.5);
    const std::uint64_t allocs = allocations() - before;
    finish(state, "send_float", allocs, "allocs_per_msg", p.sink().received);
}
BENCHMARK(BM_send_float);

void BM_send_list(benchmark::State& state) {
    Patch p;
    if (!p.ok()) return state.SkipWithError("could not build the patch");
    host::Outlet* out = p.outlet();
    // A mixed list, as patches send them: integers, a float and a symbol.
    const host::Atom list[4] = {host::Atom::of_int(1), host::Atom::of_float(2.5),
                                host::Atom::of_symbol(host::intern("three")), host::Atom::of_int(4)};
    const std::uint64_t before = allocations();
    for (auto _ : state) host::send_list(out, Atoms(list, 4));
    const std::uint64_t allocs = allocations() - before;
    finish(state, "send_list", allocs, "allocs_per_msg", p.sink().received);
}
BENCHMARK(BM_send_list);

void BM_intern_existing(benchmark::State& state) {
    constexpr std::string_view text = "frequency";
    Symbol* expected = host::intern(text);
    Symbol* got = nullptr;
    const std::uint64_t before = allocations();
    for (auto _ : state) {
        got = host::intern(text);
        benchmark::DoNotOptimize(got);
    }
    const std::uint64_t allocs = allocations() - before;
    if (got != expected) {
        g_failed = true;
        return state.SkipWithError("intern returned another symbol for the same text");
    }
    finish(state, "intern_existing", allocs, "allocs_per_call", -1);
}
BENCHMARK(BM_intern_existing);

}  // namespace

int main(int argc, char** argv) {
    if (!register_classes()) {
        std::fprintf(stderr, "message_bench: could not register the benchmark classes\n");
        return 1;
    }
    // Interning a new text allocates inside the runtime; if that is not counted, the replaced
    // allocation functions are not in effect and a count of 0 would mean nothing.
    const std::uint64_t probe = allocations();
    host::intern("message_bench: allocation counting probe");
    if (allocations() == probe) {
        std::fprintf(stderr, "message_bench: allocations made by the runtime are not counted\n");
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return g_failed ? 1 : 0;
}

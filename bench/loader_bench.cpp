// Loading and freeing patches with wide fan-out and fan-in: one outlet connected to N boxes, and N
// outlets connected to one inlet. Both should take time linear in N.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "host/host.h"
#include "host/patch.h"

namespace {

// "box s msg bang;", N number boxes, then N connections from s to each of them (fan-out), or from
// each of them to s (fan-in, s a number box).
std::string wide_patch(std::int64_t n, bool fan_in) {
    std::string text = fan_in ? "box s number;\n" : "box s msg bang;\n";
    for (std::int64_t k = 0; k < n; ++k) text.append("box m").append(std::to_string(k)).append(" number;\n");
    for (std::int64_t k = 0; k < n; ++k) {
        if (fan_in) text.append("connect m").append(std::to_string(k)).append(" 0 s 0;\n");
        else text.append("connect s 0 m").append(std::to_string(k)).append(" 0;\n");
    }
    return text;
}

void load_and_free(benchmark::State& state, bool fan_in) {
    const std::int64_t n = state.range(0);
    const std::string text = wide_patch(n, fan_in);
    for (auto _ : state) {
        std::string error;
        auto patch = host::Patch::load_text(text, "wide.patch", &error);
        if (!patch || static_cast<std::int64_t>(patch->boxes().size()) != n + 1) {
            state.SkipWithError(("the patch did not load: " + error).c_str());
            break;
        }
        patch.reset();
    }
    // Seconds per connection (box and connection made, and freed).
    state.counters["per_connection"] = benchmark::Counter(
        static_cast<double>(n), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_fan_out_load_and_free(benchmark::State& state) { load_and_free(state, false); }
void BM_fan_in_load_and_free(benchmark::State& state) { load_and_free(state, true); }

BENCHMARK(BM_fan_out_load_and_free)->Arg(1000)->Arg(10000)->Arg(50000)->Arg(200000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_fan_in_load_and_free)->Arg(1000)->Arg(10000)->Arg(50000)->Arg(200000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

// utility_bench: the per-sample cost of the perform routines of sarnet~, holvin~, dirkel~,
// brelling~ and vorzat~, against copying the same vectors.
//
// Each benchmark builds a chain through the real modules: two sources ("bsrc~", which copy a table of
// noise into their outlets), K instances of the object under test fed by them, and a routine-less
// "bsink~" on every outlet that must be connected for the object to run. It times
// host::runtime::dsp_process_vector(). The same chain with only the two sources is the baseline, and
// K instances of "bcopy~" (a plain vector copy) the reference. At the end the program prints, per
// vector size, each routine's net cost: (time - baseline) / (K * vector size) in ns per sample, and
// its ratio to the copy's net cost.
//
// The allocation guard is linked in and counts instead of stopping: a benchmark whose perform
// routines allocate fails.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "host/dsp.h"
#include "host/dsp_control.h"
#include "host/host.h"
#include "host/patch.h"
#include "host/runtime.h"

namespace {

using namespace host;

constexpr std::int64_t kVectors[] = {64, 4096};
std::int64_t instances(std::int64_t vector) { return vector <= 64 ? 32 : 4; }

// ---------------------------------------------------------------- helper classes

std::vector<double> g_tables[2];  // noise in -1 .. 1, one table per source, longest vector

struct bsrc_obj {
    SignalObject head;
    std::int64_t table;
};
Class* s_bsrc = nullptr;
bsrc_obj* bsrc_new(Symbol*, Atoms args) {
    auto* x = object_alloc<bsrc_obj>(s_bsrc);
    signal_setup(as_object(x), 1);
    outlet_new(as_object(x), "signal");
    x->table = !args.empty() && args[0].as_int() == 1 ? 1 : 0;
    return x;
}
void bsrc_free(bsrc_obj* x) { signal_free(as_object(x)); }
void bsrc_perform64(bsrc_obj* x, double* const*, std::int64_t, double* const* outs, std::int64_t, std::int64_t n) {
    std::memcpy(outs[0], g_tables[x->table].data(), static_cast<std::size_t>(n) * sizeof(double));
}
void bsrc_dsp64(bsrc_obj* x, DspChain* chain, const std::int16_t*, double, std::int64_t, std::int64_t) {
    dsp_add<bsrc_perform64>(chain, x);
}

struct bcopy_obj {
    SignalObject head;
};
Class* s_bcopy = nullptr;
bcopy_obj* bcopy_new(Symbol*, Atoms) {
    auto* x = object_alloc<bcopy_obj>(s_bcopy);
    signal_setup(as_object(x), 1);
    outlet_new(as_object(x), "signal");
    return x;
}
void bcopy_free(bcopy_obj* x) { signal_free(as_object(x)); }
void bcopy_perform64(bcopy_obj*, double* const* ins, std::int64_t, double* const* outs, std::int64_t, std::int64_t n) {
    std::memcpy(outs[0], ins[0], static_cast<std::size_t>(n) * sizeof(double));
}
void bcopy_dsp64(bcopy_obj* x, DspChain* chain, const std::int16_t*, double, std::int64_t, std::int64_t) {
    dsp_add<bcopy_perform64>(chain, x);
}

struct bsink_obj {
    SignalObject head;
};
Class* s_bsink = nullptr;
bsink_obj* bsink_new(Symbol*, Atoms) {
    auto* x = object_alloc<bsink_obj>(s_bsink);
    signal_setup(as_object(x), 1);
    return x;
}
void bsink_free(bsink_obj* x) { signal_free(as_object(x)); }

template <auto New, auto Free, class Setup>
Class* make_class(const char* name, Setup&& setup) {
    Class* c = class_new<New, Free>(name);
    class_set_signal(c);
    setup(c);
    class_register(c, Namespace::box);
    return c;
}

void setup_runtime() {
    runtime::set_module_paths({BENCH_MODULE_DIR});
    runtime::register_builtins();
    s_bsrc = make_class<bsrc_new, bsrc_free>("bsrc~", [](Class* c) { class_add_method<bsrc_dsp64>(c, "dsp64"); });
    s_bcopy = make_class<bcopy_new, bcopy_free>("bcopy~", [](Class* c) { class_add_method<bcopy_dsp64>(c, "dsp64"); });
    s_bsink = make_class<bsink_new, bsink_free>("bsink~", [](Class*) {});
    std::mt19937_64 rng(20240611);
    std::uniform_real_distribution<double> noise(-1.0, 1.0);
    for (auto& t : g_tables) {
        t.resize(4096);
        for (double& v : t) v = noise(rng);
    }
}

// ---------------------------------------------------------------- configurations

struct Config {
    std::string name;
    std::string box;      // box text of the object under test; empty: sources only
    bool right_signal;    // the right source feeds inlet 1
    std::vector<int> sinks;  // outlets connected to a bsink~
    bool branch_free;     // the loop is meant to run several samples at a time (target: within 2x copy)
};

const std::vector<Config>& configs() {
    static const std::vector<Config> c = {
        {"baseline (sources only)", "", false, {}, false},
        {"copy", "bcopy~", false, {}, false},
        {"sarnet~ exact, signal vs number", "sarnet~ 0.5", false, {}, true},
        {"sarnet~ exact, two signals", "sarnet~", true, {}, true},
        {"sarnet~ fuzzy, signal vs zero", "sarnet~ 0 @fuzzy 1e-7", false, {}, true},
        {"sarnet~ fuzzy, two signals", "sarnet~ @fuzzy 1e-7", true, {}, false},
        {"dirkel~ signal", "dirkel~", false, {0}, true},
        {"dirkel~ number to signal", "dirkel~", false, {0}, true},
        {"brelling~ plain", "brelling~", false, {}, true},
        {"brelling~ wrapped", "brelling~ 1", false, {}, false},
        {"holvin~ interval 0", "holvin~", false, {}, true},
        {"holvin~ interval 10 ms", "holvin~ 10", false, {}, false},
        {"vorzat~ amplitude only", "vorzat~", true, {0}, true},
        {"vorzat~ amplitude and phase", "vorzat~", true, {0, 1}, false},
    };
    return c;
}

std::string patch_text(const Config& c, std::int64_t k) {
    std::string t = "box l bsrc~ 0; box r bsrc~ 1;\n";
    if (c.box.empty()) return t;
    const bool number_to_signal = c.name == "dirkel~ number to signal";
    for (std::int64_t j = 0; j < k; ++j) {
        std::string id = "o";
        id += std::to_string(j);
        t.append("box ").append(id).append(" ").append(c.box).append(";\n");
        if (!number_to_signal) t.append("connect l 0 ").append(id).append(" 0;\n");
        if (c.right_signal) t.append("connect r 0 ").append(id).append(" 1;\n");
        for (int out : c.sinks) {
            const std::string n = std::to_string(out);
            t.append("box ").append(id).append("s").append(n).append(" bsink~; connect ").append(id);
            t.append(" ").append(n).append(" ").append(id).append("s").append(n).append(" 0;\n");
        }
    }
    return t;
}

std::size_t g_audio_allocations = 0;

void run_config(benchmark::State& state, const Config& c, std::int64_t vector) {
    const std::int64_t k = instances(vector);
    std::string error;
    auto patch = Patch::load_text(patch_text(c, k), "bench.patch", &error);
    if (!patch) {
        state.SkipWithError(error.c_str());
        return;
    }
    runtime::DspSettings s;
    s.vector_size = vector;
    if (runtime::dsp_start(s, &error) != 0) {
        state.SkipWithError(error.c_str());
        return;
    }
    for (int w = 0; w < 100; ++w) runtime::dsp_process_vector();
    g_audio_allocations = 0;
    for (auto _ : state) runtime::dsp_process_vector();
    state.counters["audio_allocations"] = static_cast<double>(g_audio_allocations);
    state.counters["instances"] = static_cast<double>(k);
    runtime::dsp_stop();
    patch.reset();
    runtime::run_main_queue();
    if (g_audio_allocations) state.SkipWithError("a perform routine allocated");
}

// ---------------------------------------------------------------- summary

std::string key(const std::string& name, std::int64_t vector) { return name + "/" + std::to_string(vector); }

// Collects the time per vector of each benchmark for the summary: the fastest repetition when
// repeated (the machine's noise only ever adds time), else the one run.
class SummaryReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& r : runs) {
            if (r.error_occurred) continue;
            const bool min = r.run_type == Run::RT_Aggregate && r.aggregate_name == "min";
            const std::string name = r.run_name.function_name;
            if (min || (r.run_type == Run::RT_Iteration && !from_min_.count(name)))
                ns_per_vector_[name] = r.GetAdjustedRealTime();
            if (min) from_min_[name] = true;
        }
    }
    void summary() const {
        std::printf("\nnet ns per sample = (time - baseline) / (instances * vector); ratio = net / net of copy\n");
        std::printf("%-36s %7s %10s %8s %s\n", "routine", "vector", "ns/sample", "x copy", "");
        for (std::int64_t v : kVectors) {
            const double k = static_cast<double>(instances(v) * v);
            const auto base = ns_per_vector_.find(key(configs()[0].name, v));
            const auto copy = ns_per_vector_.find(key("copy", v));
            if (base == ns_per_vector_.end() || copy == ns_per_vector_.end()) continue;
            const double copy_net = (copy->second - base->second) / k;
            for (const Config& c : configs()) {
                if (c.box.empty()) continue;
                auto it = ns_per_vector_.find(key(c.name, v));
                if (it == ns_per_vector_.end()) continue;
                const double net = (it->second - base->second) / k;
                const double ratio = net / copy_net;
                const char* verdict = !c.branch_free ? "" : (ratio <= 2.0 ? "within 2x copy" : "OVER 2x copy");
                std::printf("%-36s %7lld %10.3f %8.2f %s\n", c.name.c_str(), static_cast<long long>(v), net, ratio,
                            verdict);
            }
        }
    }

private:
    std::map<std::string, double> ns_per_vector_;
    std::map<std::string, bool> from_min_;
};

}  // namespace

int main(int argc, char** argv) {
    setup_runtime();
    runtime::set_audio_allocation_handler([](std::size_t, Object*) { ++g_audio_allocations; });
    for (std::int64_t v : kVectors) {
        for (const Config& c : configs()) {
            benchmark::RegisterBenchmark(key(c.name, v).c_str(),
                                         [&c, v](benchmark::State& state) { run_config(state, c, v); })
                ->Unit(benchmark::kNanosecond)
                ->ComputeStatistics("min", [](const std::vector<double>& times) {
                    return *std::min_element(times.begin(), times.end());
                });
        }
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    SummaryReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.summary();
    benchmark::Shutdown();
    return 0;
}

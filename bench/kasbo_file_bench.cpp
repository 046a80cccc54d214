// kasbo's file forms through the real module, on a recorder of 128 tracks x 10,000 events (ints and
// three-atom messages in turn, 1 ms apart), in the offline run mode on the main thread:
//   BM_text_write        "write" of the whole recorder as a text file (MB/s of file written)
//   BM_text_read         "read" of that file (MB/s), and its parts:
//   BM_text_file_read      the bytes of the file read into memory
//   BM_text_tokenise       the bytes turned into atoms (host atom text)
//                          (measured whole; the read itself tokenises 64 KiB pieces as it builds
//                          the tracks, so track building is about BM_text_read minus these two)
//   BM_json_write        "writejson" (MB/s of JSON written)
//   BM_json_read         "read" of the JSON file (MB/s)
//   BM_dump              "dump": the content report built and copied into its registered dictionary
//   BM_patch_save        saving a patch whose recorder has "embed" on (the tracks go into the file;
//                        128 x 3,000 events, as a patch file may hold at most 16 MiB)
//   BM_patch_load        loading that patch again (the tracks restored from the saved data)
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "host/atomtext.h"
#include "host/clock.h"
#include "host/console.h"
#include "host/files.h"
#include "host/host.h"
#include "host/patch.h"
#include "host/runtime.h"
#include "host/runtime_services.h"

namespace {

namespace fs = std::filesystem;
using namespace host;

constexpr int kTracks = 128;
constexpr int kEvents = 10000;
// The embedded tracks of the patch benchmarks have 3,000 events each (about 12 MB of patch).
constexpr int kEmbedEvents = 3000;

fs::path folder() {
    static fs::path d = fs::temp_directory_path() / ("kasbo-file-bench-" + std::to_string(getpid()));
    return d;
}

std::string source_text(int events) {
    std::string s;
    for (int t = 1; t <= kTracks; ++t) {
        s += "track " + std::to_string(t) + ";\n";
        for (int e = 0; e < events; ++e)
            s += (e % 2) ? "1 note " + std::to_string(e % 128) + " 100;\n" : "1 " + std::to_string(e) + ";\n";
        s += "end;\n";
    }
    return s;
}

void send(Object* o, const char* selector, const char* name) {
    const Atom a = Atom::of_symbol(name ? intern(name) : common_symbols().empty);
    object_send(o, intern(selector), name ? Atoms(&a, 1) : Atoms());
    runtime::run_main_queue();
}

Object* full_recorder() {
    static Object* r = [] {
        const Atom n = Atom::of_int(kTracks);
        Object* x = object_new(Namespace::box, intern("kasbo"), Atoms(&n, 1));
        if (!x) std::abort();
        std::ofstream(folder() / "source.txt") << source_text(kEvents);
        std::ofstream(folder() / "embed.txt") << source_text(kEmbedEvents);
        send(x, "read", "source.txt");
        return x;
    }();
    return r;
}

std::uintmax_t size_of(const char* name) { return fs::file_size(folder() / name); }

void BM_text_write(benchmark::State& state) {
    Object* r = full_recorder();
    for (auto _ : state) send(r, "write", "bench.txt");
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size_of("bench.txt")));
}
BENCHMARK(BM_text_write)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_text_read(benchmark::State& state) {
    Object* r = full_recorder();
    send(r, "write", "bench.txt");
    for (auto _ : state) send(r, "read", "bench.txt");
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size_of("bench.txt")));
}
BENCHMARK(BM_text_read)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_text_file_read(benchmark::State& state) {
    send(full_recorder(), "write", "bench.txt");
    std::string bytes, why;
    for (auto _ : state) {
        if (file_read(path_default(), "bench.txt", &bytes, &why) != 0) std::abort();
        benchmark::DoNotOptimize(bytes.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_text_file_read)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_text_tokenise(benchmark::State& state) {
    send(full_recorder(), "write", "bench.txt");
    std::string bytes, why;
    if (file_read(path_default(), "bench.txt", &bytes, &why) != 0) std::abort();
    AtomText* t = atomtext_new();
    for (auto _ : state) atomtext_set_text(t, bytes);
    atomtext_free(t);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_text_tokenise)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_json_write(benchmark::State& state) {
    Object* r = full_recorder();
    for (auto _ : state) send(r, "writejson", "bench.json");
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size_of("bench.json")));
}
BENCHMARK(BM_json_write)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_json_read(benchmark::State& state) {
    Object* r = full_recorder();
    send(r, "writejson", "bench.json");
    for (auto _ : state) send(r, "read", "bench.json");
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size_of("bench.json")));
}
BENCHMARK(BM_json_read)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_dump(benchmark::State& state) {
    Object* r = full_recorder();
    for (auto _ : state) send(r, "dump", nullptr);
}
BENCHMARK(BM_dump)->Unit(benchmark::kMillisecond)->UseRealTime();

std::unique_ptr<Patch> embedded_patch() {
    std::string why;
    auto p = Patch::load_text("box r kasbo 128 @embed 1;", (folder() / "embed.patch").string(), &why);
    if (!p) std::abort();
    send(p->object("r"), "read", "embed.txt");
    return p;
}

void BM_patch_save(benchmark::State& state) {
    full_recorder();
    auto p = embedded_patch();
    std::string why;
    for (auto _ : state)
        if (p->save(folder() / "saved.patch", &why) != 0) std::abort();
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size_of("saved.patch")));
}
BENCHMARK(BM_patch_save)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_patch_load(benchmark::State& state) {
    full_recorder();
    std::string why;
    if (embedded_patch()->save(folder() / "saved.patch", &why) != 0) std::abort();
    for (auto _ : state) {
        auto p = Patch::load_file(folder() / "saved.patch", &why);
        if (!p) {
            std::fprintf(stderr, "load: %s\n", why.c_str());
            std::abort();
        }
        benchmark::DoNotOptimize(p.get());
        state.PauseTiming();
        p.reset();
        runtime::run_main_queue();
        runtime::run_until(logical_time());
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size_of("saved.patch")));
}
BENCHMARK(BM_patch_load)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    runtime::set_module_paths({BENCH_MODULE_DIR});
    runtime::register_builtins();
    set_console_sink([](const ConsoleLine&) {});
    fs::create_directories(folder());
    runtime::set_default_path(folder());
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    fs::remove_all(folder());
    return 0;
}

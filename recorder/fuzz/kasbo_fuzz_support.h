#pragma once
// Shared by the kasbo fuzz targets: a 4-track recorder made once (the classes registered by the
// recorder's own ext_main, linked into the program), its
// reports caught by a sink, canary tracks, and the checks that hold after every read:
//   - a read at track 2's inlet leaves tracks 1, 3 and 4 exactly as they were;
//   - every track's recorded length is the sum of its delays;
//   - what was read, written again and read back gives the same tracks.
// A failed check aborts (libFuzzer keeps the input).
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

#include "host/console.h"
#include "host/dictionary.h"
#include "host/host.h"
#include "host/patcher.h"
#include "host/runtime.h"
#include "host/runtime_services.h"

extern "C" void ext_main(void*);

namespace kasbofuzz {

using namespace host;
namespace fs = std::filesystem;

constexpr int kTracks = 4;

struct names_obj {
    Object head;
    Symbol* last;
};
inline Class*& names_class() {
    static Class* c = nullptr;
    return c;
}
inline void names_anything(names_obj* x, Symbol* s, Atoms a) {
    if (s == intern("dictionary") && !a.empty()) x->last = a[0].as_symbol();
}
inline names_obj* names_new(Symbol*, Atoms) { return object_alloc<names_obj>(names_class()); }
inline void names_free(names_obj*) {}

struct Env {
    Object* recorder = nullptr;
    names_obj* names = nullptr;
    fs::path folder;
    Symbol* canary = nullptr;
    Dictionary* canary_report = nullptr;  // "dump" right after the canary was loaded
};

inline Env& env() {
    static Env* e = [] {
        auto* made = new Env;
        runtime::set_module_paths({});
        runtime::register_builtins();
        ext_main(nullptr);
        set_console_sink([](const ConsoleLine&) {});  // "Track <n>" for every section read
        made->folder = fs::temp_directory_path() / ("kasbo-fuzz-" + std::to_string(getpid()));
        fs::create_directories(made->folder);
        runtime::set_default_path(made->folder);
        names_class() = class_new<names_new, names_free>("kasbo_fuzz_names");
        class_add_method<names_anything>(names_class(), "anything");
        class_register(names_class(), Namespace::nobox);
        const Atom n = Atom::of_int(kTracks);
        made->recorder = object_new(Namespace::box, intern("kasbo"), Atoms(&n, 1));
        if (!made->recorder) std::abort();
        made->names = reinterpret_cast<names_obj*>(object_new(Namespace::nobox, intern("kasbo_fuzz_names"), {}));
        connect(made->recorder, 0, as_object(made->names), 0);
        std::string json = R"({"tracks": [)";
        for (int k = 1; k <= kTracks; ++k)
            json += std::string(k > 1 ? "," : "") + R"({"events": [{"time": )" + std::to_string(k) +
                    R"(, "int": )" + std::to_string(k) + R"(}], "length": 0, "loop": 0, "trackspeed": 1, "timescale": 100})";
        Dictionary* c = dictionary_from_json(json + "]}", nullptr);
        if (!c) std::abort();
        dictionary_register(c, &made->canary);
        return made;
    }();
    return *e;
}

inline void send(int inlet, const char* selector, Symbol* arg) {
    const Atom a = Atom::of_symbol(arg);
    object_send_to_inlet(env().recorder, inlet, intern(selector), arg ? Atoms(&a, 1) : Atoms());
    runtime::run_main_queue();
}

// A copy of the content report ("dump") made now (owned by the caller).
inline Dictionary* dump() {
    send(0, "dump", nullptr);
    Dictionary* found = dictionary_find(env().names->last);
    if (!found) std::abort();
    Dictionary* d = dictionary_new();
    dictionary_copy_into(found, d);
    dictionary_release(found);
    return d;
}

// Tracks 1..4 as the canary has them.
inline void load_canary() {
    send(0, "dictionary", env().canary);
    if (!env().canary_report) env().canary_report = dump();
}

inline Dictionary* track_of(const Dictionary* report, int k) {
    Atoms tracks;
    if (dictionary_get_atoms(report, intern("tracks"), &tracks) != 0 || tracks.size() != kTracks) std::abort();
    return dictionary_from_atom(tracks[static_cast<std::size_t>(k - 1)]);
}

// The checks after a read. `only` is the track that a read at its inlet may have changed (0: any).
// Returns whether every track start lies in the range where doubles count whole numbers exactly (the
// text writer's rounding of start times is then exact).
inline bool check_after_read(const Dictionary* report, int only) {
    if (only)
        for (int k = 1; k <= kTracks; ++k)
            if (k != only && !dictionary_equal(track_of(report, k), track_of(env().canary_report, k))) std::abort();
    send(0, "info", nullptr);
    Dictionary* info = dictionary_find(env().names->last);
    if (!info) std::abort();
    Atoms status;
    if (dictionary_get_atoms(info, intern("tracks"), &status) != 0 || status.size() != kTracks) std::abort();
    bool exact = true;
    for (int k = 1; k <= kTracks; ++k) {
        Atoms events;
        double sum = 0.0, start = 0.0;
        if (dictionary_get_atoms(track_of(report, k), intern("events"), &events) == 0)
            for (const Atom& a : events) {
                double t = 0.0;
                if (dictionary_get_float(dictionary_from_atom(a), intern("time"), &t) != 0) std::abort();
                sum += t;
                start += t;
                if (!(std::abs(start) < 4.0e15)) exact = false;
            }
        double recorded = -1.0;
        dictionary_get_float(dictionary_from_atom(status[static_cast<std::size_t>(k - 1)]), intern("recordedlength"), &recorded);
        if (recorded != sum) std::abort();
    }
    dictionary_release(info);
    return exact;
}

}  // namespace kasbofuzz

#pragma once
// Test support for the plug-in objects: a fixture that loads modules from the module folder, builds
// patches from text (or from files, for the voices of zanth~), runs the DSP chain vector by vector
// and collects what print objects receive; "seq~", a source that plays a table of samples over and
// over from each DSP start; and "tap~", which keeps the last vector it received, also while its
// voice is muted.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/dsp.h"
#include "host/dsp_control.h"
#include "host/host.h"
#include "host/patch.h"
#include "host/patcher.h"
#include "host/runtime.h"

namespace plugtest {

inline host::Atom f(double v) { return host::Atom::of_float(v); }
inline host::Atom i(std::int64_t v) { return host::Atom::of_int(v); }
inline host::Atom sym(std::string_view s) { return host::Atom::of_symbol(host::intern(s)); }

// Sends `selector args` to an inlet of `o`, as a connection would.
inline int send(host::Object* o, std::string_view selector, std::initializer_list<host::Atom> args = {},
                int inlet = 0) {
    return host::object_send_to_inlet(o, inlet, host::intern(selector), host::Atoms(args.begin(), args.size()));
}

inline int send_atoms(host::Object* o, std::string_view selector, host::Atoms args, int inlet = 0) {
    return host::object_send_to_inlet(o, inlet, host::intern(selector), args);
}

// ---------------------------------------------------------------- seq~

struct seq_obj {
    host::SignalObject head;
    std::vector<double>* table;  // owned; set from the main thread while the chain is stopped
    std::size_t pos;
};
inline host::Class* s_seq_class = nullptr;

inline seq_obj* seq_new(host::Symbol*, host::Atoms) {
    auto* x = host::object_alloc<seq_obj>(s_seq_class);
    host::signal_setup(host::as_object(x), 1);
    host::outlet_new(host::as_object(x), "signal");
    x->table = new std::vector<double>;
    return x;
}
inline void seq_free(seq_obj* x) {
    host::signal_free(host::as_object(x));
    delete x->table;
}
inline void seq_perform64(seq_obj* x, double* const*, std::int64_t, double* const* outs, std::int64_t,
                          std::int64_t n) {
    const std::vector<double>& t = *x->table;
    for (std::int64_t k = 0; k < n; ++k) {
        outs[0][k] = t.empty() ? 0.0 : t[x->pos];
        if (!t.empty()) x->pos = (x->pos + 1) % t.size();
    }
}
inline void seq_dsp64(seq_obj* x, host::DspChain* chain, const std::int16_t*, double, std::int64_t, std::int64_t) {
    x->pos = 0;
    host::dsp_add<seq_perform64>(chain, x);
}
// The samples a seq~ box plays (from the next DSP start on).
inline void set_table(host::Object* seq, std::vector<double> values) {
    *reinterpret_cast<seq_obj*>(seq)->table = std::move(values);
}

// ---------------------------------------------------------------- tap~

// Runs when disabled, so that it shows what the object before it outputs in a muted voice.
struct tap_obj {
    host::SignalObject head;
    std::vector<double>* last;  // owned; sized at "dsp64"
    bool disabled;              // its flag during the last vector
};
inline host::Class* s_tap_class = nullptr;

inline tap_obj* tap_new(host::Symbol*, host::Atoms) {
    auto* x = host::object_alloc<tap_obj>(s_tap_class);
    host::signal_setup(host::as_object(x), 1);
    host::signal_set_flags(host::as_object(x), host::signal_flag_run_when_disabled);
    x->last = new std::vector<double>;
    return x;
}
inline void tap_free(tap_obj* x) {
    host::signal_free(host::as_object(x));
    delete x->last;
}
inline void tap_perform64(tap_obj* x, double* const* ins, std::int64_t, double* const*, std::int64_t, std::int64_t n) {
    x->disabled = host::signal_disabled(&x->head);
    std::copy(ins[0], ins[0] + n, x->last->begin());
}
inline void tap_dsp64(tap_obj* x, host::DspChain* chain, const std::int16_t*, double, std::int64_t max_vector,
                      std::int64_t) {
    x->last->assign(static_cast<std::size_t>(max_vector), -12345.0);
    host::dsp_add<tap_perform64>(chain, x);
}

// ---------------------------------------------------------------- fixture

struct Printed {
    double time_ms;
    std::string name;
    std::string text;
};

// The numbers of a printed line, read back exactly (print writes floats in round-trip form).
inline std::vector<double> numbers(const std::string& text) {
    std::vector<double> out;
    std::istringstream in(text);
    std::string word;
    while (in >> word) out.push_back(std::strtod(word.c_str(), nullptr));
    return out;
}

class PatchTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        host::runtime::set_module_paths({TEST_MODULE_DIR});
        host::runtime::register_builtins();
        if (s_seq_class) return;
        s_seq_class = host::class_new<seq_new, seq_free>("seq~");
        host::class_set_signal(s_seq_class);
        host::class_add_method<seq_dsp64>(s_seq_class, "dsp64");
        host::class_register(s_seq_class, host::Namespace::box);
        s_tap_class = host::class_new<tap_new, tap_free>("tap~");
        host::class_set_signal(s_tap_class);
        host::class_add_method<tap_dsp64>(s_tap_class, "dsp64");
        host::class_register(s_tap_class, host::Namespace::box);
    }
    void SetUp() override {
        host::runtime::reset_time();
        previous_sink_ = host::runtime::set_print_sink([this](double t, std::string_view name, std::string_view text) {
            printed.push_back({t, std::string(name), std::string(text)});
        });
    }
    void TearDown() override {
        host::runtime::dsp_stop();
        patch.reset();
        host::runtime::run_main_queue();
        host::runtime::reset_time();
        host::runtime::set_print_sink(previous_sink_);
        if (!dir_.empty()) {
            std::error_code ec;
            std::filesystem::remove_all(dir_, ec);
        }
    }

    // Builds a patch from text; false (and a test failure) when it cannot be built.
    bool load(std::string_view text) {
        patch.reset();
        std::string error;
        patch = host::Patch::load_text(text, "test.patch", &error);
        if (!patch) ADD_FAILURE() << error;
        return patch != nullptr;
    }
    host::Object* box(std::string_view id) const { return patch ? patch->object(id) : nullptr; }

    // Builds a patch from files written to a fresh folder: "main.patch" is loaded, and the voice
    // files of its zanth~ boxes sit beside it.
    bool load_files(const std::vector<std::pair<std::string, std::string>>& files) {
        patch.reset();
        if (dir_.empty()) {
            std::string tmpl = (std::filesystem::temp_directory_path() / "plugtest-XXXXXX").string();
            if (!mkdtemp(tmpl.data())) {
                ADD_FAILURE() << "no temporary folder";
                return false;
            }
            dir_ = tmpl;
        }
        for (const auto& [name, text] : files) std::ofstream(dir_ / name) << text;
        std::string error;
        patch = host::Patch::load_file(dir_ / "main.patch", &error);
        if (!patch) ADD_FAILURE() << error;
        return patch != nullptr;
    }
    // A patch whose box "v" is a zanth~ of one voice holding `voice` (patch text).
    bool load_voice(const std::string& voice) {
        return load_files({{"main.patch", "box v zanth~ 1 voice.patch;\n"}, {"voice.patch", voice}});
    }
    // The object of box `id` in voice 1 of the zanth~ box "v".
    host::Object* voice_box(std::string_view id) const {
        host::Object* v = box("v");
        host::Patcher* p = nullptr;
        if (v)
            if (auto sub = host::find_method<host::SubpatcherCall>(v, host::intern("subpatcher"))) p = host::patcher_from_object(sub(0));
        if (p)
            for (host::Box* b : host::patcher_boxes(p))
                if (id == host::box_id(b)) return host::box_object(b);
        ADD_FAILURE() << "no box " << id << " in the voice";
        return nullptr;
    }
    // "mute <flag>" to the zanth~ box "v".
    void mute(bool on) { send(box("v"), "mute", {i(on ? 1 : 0)}); }
    // What the tap~ box `id` of the voice received in the last vector (`frames` samples).
    std::vector<double> tapped(std::string_view id, std::size_t frames) const {
        auto* t = reinterpret_cast<tap_obj*>(voice_box(id));
        if (!t || t->last->size() < frames) return {};
        return std::vector<double>(t->last->begin(), t->last->begin() + static_cast<std::ptrdiff_t>(frames));
    }

    bool start(double sample_rate = 44100.0, std::int64_t vector = 64, bool inplace = false) {
        host::runtime::DspSettings s;
        s.sample_rate = sample_rate;
        s.vector_size = vector;
        s.inplace = inplace;
        std::string error;
        if (host::runtime::dsp_start(s, &error) != 0) ADD_FAILURE() << error;
        return host::runtime::dsp_is_running();
    }
    static void run(int vectors = 1) {
        for (int k = 0; k < vectors; ++k) host::runtime::dsp_process_vector();
    }
    // The last vector of an output channel (out~).
    static std::vector<double> output(int channel) {
        const double* v = host::runtime::output_channel(channel);
        const auto n = static_cast<std::size_t>(host::runtime::dsp_settings().vector_size);
        return v ? std::vector<double>(v, v + n) : std::vector<double>();
    }

    std::vector<Printed> printed;
    std::unique_ptr<host::Patch> patch;

private:
    host::runtime::PrintSink previous_sink_;
    std::filesystem::path dir_;
};

}  // namespace plugtest

#pragma once
// Test support for the plug-in objects: a fixture that loads modules from the module folder, builds
// patches from text, runs the DSP chain vector by vector and collects what print objects receive,
// and "seq~", a source that plays a table of samples over and over from each DSP start.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "host/dsp.h"
#include "host/dsp_control.h"
#include "host/host.h"
#include "host/patch.h"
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
};

}  // namespace plugtest

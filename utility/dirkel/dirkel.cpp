// dirkel~: sample counts to milliseconds at the current sample rate, for signals, numbers and lists.
// A number is also held, and output as a constant signal while no signal reaches the inlet.
//
// The conversion is always a multiplication by the stored factor 1000 / rate.
#include <cstdint>
#include <cstdio>

#include "host/dsp.h"
#include "host/host.h"
#include "host/value.h"

namespace {

using host::Atom;
using host::Atoms;
using host::Symbol;

struct dirkel {
    host::SignalObject head;
    double ms_per_sample;  // 1000 / sample rate (shared with the audio thread)
    double held;           // last number received, in samples (shared with the audio thread)
    host::Outlet* float_outlet;
};

host::Class* s_dirkel_class = nullptr;

constexpr double kMsPerSecond = 1000.0;
constexpr double kFallbackRate = 44100.0;
constexpr std::size_t kListScratch = 256;

dirkel* dirkel_new(Symbol*, Atoms) {
    auto* x = host::object_alloc<dirkel>(s_dirkel_class);
    if (!x) return nullptr;
    host::signal_setup(host::as_object(x), 1);
    x->float_outlet = host::outlet_new(host::as_object(x), nullptr);
    const auto rate = static_cast<float>(host::sample_rate());
    x->ms_per_sample = kMsPerSecond / (rate == 0.0f ? kFallbackRate : static_cast<double>(rate));
    host::outlet_new(host::as_object(x), "signal");
    return x;
}

void dirkel_free(dirkel* x) { host::signal_free(host::as_object(x)); }

void dirkel_float(dirkel* x, double v) {
    host::relaxed_store(x->held, v);
    host::send_float(x->float_outlet, v * host::relaxed_load(x->ms_per_sample));
}

void dirkel_int(dirkel* x, std::int64_t v) { dirkel_float(x, static_cast<double>(v)); }

// Converts into a fixed scratch area; a longer list gets a temporary one for the time of the send.
void dirkel_list(dirkel* x, Symbol*, Atoms args) {
    if (args.empty()) return;
    Atom scratch[kListScratch];
    Atom* out = scratch;
    if (args.size() > kListScratch) {
        out = static_cast<Atom*>(host::mem_alloc(args.size() * sizeof(Atom)));
        if (!out) return;
    }
    const double factor = host::relaxed_load(x->ms_per_sample);
    for (std::size_t k = 0; k < args.size(); ++k) out[k] = Atom::of_float(args[k].as_float() * factor);
    host::send_list(x->float_outlet, Atoms(out, args.size()));
    if (out != scratch) host::mem_free(out);
}

void dirkel_perform64(dirkel* x, double* const* ins, std::int64_t, double* const* outs, std::int64_t,
                      std::int64_t n) {
    const double factor = host::relaxed_load(x->ms_per_sample);
    const double* in = ins[0];
    double* out = outs[0];
    // No iteration depends on another, also when out is the input vector itself.
    HOST_LOOP_INDEPENDENT
#pragma GCC unroll 4
    for (std::int64_t i = 0; i < n; ++i) out[i] = in[i] * factor;
}

void dirkel_perform_floattosig64(dirkel* x, double* const*, std::int64_t, double* const* outs, std::int64_t,
                                 std::int64_t n) {
    const double c = host::relaxed_load(x->ms_per_sample) * host::relaxed_load(x->held);
    double* out = outs[0];
#pragma GCC unroll 4
    for (std::int64_t i = 0; i < n; ++i) out[i] = c;
}

// counts: the inlet, then the signal outlet (0) and the float outlet (1).
void dirkel_dsp64(dirkel* x, host::DspChain* chain, const std::int16_t* counts, double sample_rate, std::int64_t,
                  std::int64_t) {
    host::relaxed_store(x->ms_per_sample, kMsPerSecond / sample_rate);
    if (counts[1] == 0) return;
    if (counts[0] > 0) host::dsp_add<dirkel_perform64>(chain, x);
    else host::dsp_add<dirkel_perform_floattosig64>(chain, x);
}

void dirkel_assist(dirkel*, host::AssistKind kind, std::int64_t index, char* text) {
    const char* s = nullptr;
    if (kind == host::AssistKind::inlet) s = "Number of Samples In, signal to Use For Sampling Rate";
    else if (index == 0) s = "(signal) Milliseconds At Input signal or Current Sampling Rate";
    else if (index == 1) s = "(double) Milliseconds At Input signal or Current Sampling Rate";
    if (s) std::snprintf(text, host::kAssistTextSize, "%s", s);
}

}  // namespace

extern "C" HOST_EXPORT void ext_main(void*) {
    host::Class* c = host::class_new<dirkel_new, dirkel_free>("dirkel~");
    host::class_set_doc(c, "description", "Converts sample counts to milliseconds at the current sample rate.");
    host::class_set_doc(c, "example", "box d dirkel~;\nbox p print ms;\nconnect d 1 p 0;\nat 0 d 512;\nat 0 d 64 128 256;\n");
    host::class_add_method<dirkel_float>(c, "float");
    host::class_add_method<dirkel_int>(c, "int");
    host::class_add_method<dirkel_list>(c, "list");
    host::class_add_method<dirkel_dsp64>(c, "dsp64");
    host::class_add_method<dirkel_assist>(c, "assist");
    host::class_set_signal(c);
    host::class_method_doc(c, "float", "converts and sends at once");
    host::class_method_doc(c, "int", "converts and sends at once");
    host::class_method_doc(c, "list", "converts every element");
    host::class_register(c, host::Namespace::box);
    s_dirkel_class = c;
}

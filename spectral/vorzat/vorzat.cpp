// vorzat~: cartesian signal pairs (x real, y imaginary) to amplitude and phase, sample by sample.
// Only what is connected is computed; with either input missing both outlets are silent.
//
// The amplitude is sqrt(y * y + x * x) in float64. The phase is the single-precision arctangent of
// the inputs rounded to single precision, widened back, so it lies within +-3.1415927410125732.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "host/dsp.h"
#include "host/host.h"
#include "host/value.h"

namespace {

using host::Atoms;
using host::Symbol;

struct vorzat {
    host::SignalObject head;
    host::Outlet* phase_outlet;  // right
    host::Outlet* amp_outlet;    // left
};

host::Class* s_vorzat_class = nullptr;

vorzat* vorzat_new(Symbol*, Atoms) {
    auto* x = host::object_alloc<vorzat>(s_vorzat_class);
    if (!x) return nullptr;
    host::signal_setup(host::as_object(x), 2);
    x->phase_outlet = host::outlet_new(host::as_object(x), "signal");
    x->amp_outlet = host::outlet_new(host::as_object(x), "signal");
    return x;
}

void vorzat_free(vorzat* x) { host::signal_free(host::as_object(x)); }

inline double vorzat_amplitude(double x, double y) { return std::sqrt(y * y + x * x); }

inline double vorzat_phase(double x, double y) {
    return static_cast<double>(std::atan2(static_cast<float>(y), static_cast<float>(x)));
}

// Both inputs of an index are read before its outputs are written, so vectors may be shared.
void vorzat_perform64(vorzat*, double* const* ins, std::int64_t, double* const* outs, std::int64_t,
                      std::int64_t n) {
    const double* re = ins[0];
    const double* im = ins[1];
    double* amp = outs[0];
    double* phase = outs[1];
    for (std::int64_t i = 0; i < n; ++i) {
        const double x = re[i];
        const double y = im[i];
        amp[i] = vorzat_amplitude(x, y);
        phase[i] = vorzat_phase(x, y);
    }
}

// Bound by the square root, which is exact at every vector width: built for the wider ones too.
HOST_WIDE_SIMD_CLONES
void vorzat_performAMP64(vorzat*, double* const* ins, std::int64_t, double* const* outs, std::int64_t,
                         std::int64_t n) {
    const double* re = ins[0];
    const double* im = ins[1];
    double* amp = outs[0];
    // No index depends on another, also when amp is one of the input vectors.
    HOST_LOOP_INDEPENDENT
#pragma GCC unroll 4
    for (std::int64_t i = 0; i < n; ++i) amp[i] = vorzat_amplitude(re[i], im[i]);
}

void vorzat_performPHASE64(vorzat*, double* const* ins, std::int64_t, double* const* outs, std::int64_t,
                           std::int64_t n) {
    const double* re = ins[0];
    const double* im = ins[1];
    double* phase = outs[1];
    for (std::int64_t i = 0; i < n; ++i) phase[i] = vorzat_phase(re[i], im[i]);
}

void vorzat_idiotproof64(vorzat*, double* const*, std::int64_t, double* const* outs, std::int64_t,
                         std::int64_t n) {
    if (n <= 0) return;
    std::memset(outs[0], 0, static_cast<std::size_t>(n) * sizeof(double));
    std::memset(outs[1], 0, static_cast<std::size_t>(n) * sizeof(double));
}

// counts: inlet 0 (x), inlet 1 (y), outlet 0 (amplitude), outlet 1 (phase).
void vorzat_dsp64(vorzat* x, host::DspChain* chain, const std::int16_t* counts, double, std::int64_t,
                  std::int64_t) {
    if (counts[0] == 0 || counts[1] == 0) host::dsp_add<vorzat_idiotproof64>(chain, x);
    else if (counts[2] > 0 && counts[3] > 0) host::dsp_add<vorzat_perform64>(chain, x);
    else if (counts[2] > 0) host::dsp_add<vorzat_performAMP64>(chain, x);
    else if (counts[3] > 0) host::dsp_add<vorzat_performPHASE64>(chain, x);
}

void vorzat_assist(vorzat*, host::AssistKind kind, std::int64_t index, char* text) {
    const char* s = nullptr;
    if (kind == host::AssistKind::inlet) {
        if (index == 0) s = "(signal) real/x input";
        else if (index == 1) s = "(signal) imaginary/y input";
    } else {
        if (index == 0) s = "(signal) amplitude/alpha output";
        else if (index == 1) s = "(signal) phase/theta output";
    }
    if (s) std::snprintf(text, host::kAssistTextSize, "%s", s);
}

}  // namespace

extern "C" HOST_EXPORT void ext_main(void*) {
    host::Class* c = host::class_new<vorzat_new, vorzat_free>("vorzat~");
    host::class_set_doc(c, "description", "Cartesian pairs to polar form: amplitude and phase, sample by sample.");
    host::class_set_doc(c, "example", "box x sig~ 3;\nbox y sig~ 4;\nbox v vorzat~;\nbox snap snapshot~ 100;\nbox p print amplitude;\nconnect x 0 v 0;\nconnect y 0 v 1;\nconnect v 0 snap 0;\nconnect snap 0 p 0;\nat 1000 snap interval 0;\n");
    host::class_add_method<vorzat_dsp64>(c, "dsp64");
    host::class_add_method<vorzat_assist>(c, "assist");
    host::class_set_signal(c);
    host::class_register(c, host::Namespace::box);
    s_vorzat_class = c;
}

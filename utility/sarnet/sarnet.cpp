// sarnet~ (also "==~"): 1.0 where two signals, or a signal and a stored number, are equal, else 0.0.
// The "fuzzy" attribute turns the exact comparison into a relative one, which becomes absolute and
// tiny near zero.
//
// NaN never compares equal, not even to NaN: every test below is an ordered comparison, so a NaN
// sample yields 0.0 on both the exact and the tolerant path. A NaN tolerance is accepted like any
// number and, since nothing is smaller than it, lets only exactly equal pairs through (as does a
// negative one).
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>

#include "host/dsp.h"
#include "host/host.h"
#include "host/value.h"

namespace {

using host::Atom;
using host::Atoms;
using host::Symbol;

struct sarnet {
    host::SignalObject head;
    double scalar;             // the other operand of the one-signal routine (shared with the audio thread)
    std::uint8_t signal_inlet;  // inlet read by the one-signal routine, set at "dsp64"
    Atom fuzzy;                 // the "fuzzy" attribute as last accepted (main thread only)
    double epsilon;             // tolerance derived from fuzzy; 0.0 = exact (shared with the audio thread)
};

host::Class* s_sarnet_class = nullptr;

constexpr double kSmallestNormalSingle = 1.1754943508222875e-38;  // 2^-126
constexpr double kLargestSingle = 3.4028234663852886e+38;         // (2 - 2^-23) * 2^127
constexpr double kSingleEpsilon = 1.1920928955078125e-07;         // 2^-23

sarnet* sarnet_new(Symbol*, Atoms args) {
    auto* x = host::object_alloc<sarnet>(s_sarnet_class);
    if (!x) return nullptr;
    host::signal_setup(host::as_object(x), 2);
    host::outlet_new(host::as_object(x), "signal");
    x->scalar = !args.empty() && !args[0].is_symbol() ? args[0].as_float() : 0.0;
    x->fuzzy = Atom::of_float(0.0);
    x->epsilon = 0.0;
    // The "@fuzzy" setting among the arguments is applied by the host after we return.
    return x;
}

void sarnet_free(sarnet* x) { host::signal_free(host::as_object(x)); }

void sarnet_float(sarnet* x, double v) {
    if (host::current_inlet(host::as_object(x)) == 1) host::relaxed_store(x->scalar, v);
}

void sarnet_int(sarnet* x, std::int64_t v) { sarnet_float(x, static_cast<double>(v)); }

int sarnet_fuzzy_set(sarnet* x, host::Attribute*, Atoms values) {
    if (values.empty()) return -1;
    static Symbol* const s_epsilon = host::intern("epsilon");
    const Atom& a = values[0];
    if (a.is_symbol()) {
        if (a.v.s != s_epsilon) return -1;
        x->fuzzy = a;
        host::relaxed_store(x->epsilon, kSingleEpsilon);
        return 0;
    }
    if (!a.is_number()) return -1;
    x->fuzzy = a;
    host::relaxed_store(x->epsilon, a.as_float());
    return 0;
}

// The tolerant test of one pair, for a tolerance e that is not 0.
inline double sarnet_fuzzy_equal(double a, double b, double e) {
    if (a == b) return 1.0;  // also makes equal infinities equal
    const double d = std::fabs(a - b);
    if (a == 0.0 || b == 0.0) return d < e * kSmallestNormalSingle ? 1.0 : 0.0;
    const double s = std::fabs(a) + std::fabs(b);
    if (s < kSmallestNormalSingle) return d < e * kSmallestNormalSingle ? 1.0 : 0.0;
    return d / std::min(s, kLargestSingle) < e ? 1.0 : 0.0;
}

// Branch-free loops, run as packed compares and masks. Each index is read before it is written
// and no iteration depends on another, which holds as well when the output is the input vector
// itself (the pragma spares the overlap checks that would otherwise fall back to one sample at a
// time in that case).
void sarnet_exact_scalar(const double* in, double b, double* out, std::int64_t n) {
    HOST_LOOP_INDEPENDENT
#pragma GCC unroll 4
    for (std::int64_t i = 0; i < n; ++i) out[i] = in[i] == b ? 1.0 : 0.0;
}

// Against 0.0 the tolerant test is absolute: equal when a is zero or |a| is below the threshold,
// so a zero needs no test of its own when the threshold is positive (otherwise only zero passes).
void sarnet_near_zero(const double* in, double threshold, double* out, std::int64_t n) {
    if (!(threshold > 0.0)) {
        sarnet_exact_scalar(in, 0.0, out, n);
        return;
    }
    HOST_LOOP_INDEPENDENT
#pragma GCC unroll 4
    for (std::int64_t i = 0; i < n; ++i) out[i] = std::fabs(in[i]) < threshold ? 1.0 : 0.0;
}

void sarnet_exact_pairs(const double* l, const double* r, double* out, std::int64_t n) {
    HOST_LOOP_INDEPENDENT
#pragma GCC unroll 4
    for (std::int64_t i = 0; i < n; ++i) out[i] = l[i] == r[i] ? 1.0 : 0.0;
}

// One signal (the inlet chosen at "dsp64") against the stored number.
void sarnet1_perform64(sarnet* x, double* const* ins, std::int64_t, double* const* outs, std::int64_t,
                       std::int64_t n) {
    const double* in = ins[host::relaxed_load(x->signal_inlet)];
    double* out = outs[0];
    const double b = host::relaxed_load(x->scalar);
    const double e = host::relaxed_load(x->epsilon);
    if (e == 0.0) {
        sarnet_exact_scalar(in, b, out, n);
    } else if (b == 0.0) {
        sarnet_near_zero(in, e * kSmallestNormalSingle, out, n);
    } else {
        for (std::int64_t i = 0; i < n; ++i) out[i] = sarnet_fuzzy_equal(in[i], b, e);
    }
}

// Left signal against right signal.
void sarnet2_perform64(sarnet* x, double* const* ins, std::int64_t, double* const* outs, std::int64_t,
                       std::int64_t n) {
    const double* l = ins[0];
    const double* r = ins[1];
    double* out = outs[0];
    const double e = host::relaxed_load(x->epsilon);
    if (e == 0.0) {
        sarnet_exact_pairs(l, r, out, n);
    } else {
        for (std::int64_t i = 0; i < n; ++i) out[i] = sarnet_fuzzy_equal(l[i], r[i], e);
    }
}

void sarnet_dsp64(sarnet* x, host::DspChain* chain, const std::int16_t* counts, double, std::int64_t,
                  std::int64_t) {
    host::relaxed_store(x->signal_inlet, static_cast<std::uint8_t>(counts[1] > 0 ? 1 : 0));
    if (counts[0] > 0 && counts[1] > 0) host::dsp_add<sarnet2_perform64>(chain, x);
    else host::dsp_add<sarnet1_perform64>(chain, x);
}

void sarnet_assist(sarnet*, host::AssistKind kind, std::int64_t index, char* text) {
    const char* s = nullptr;
    if (kind == host::AssistKind::inlet) {
        if (index == 0) s = "(signal) This == Right Inlet";
        else if (index == 1) s = "(signal/float) Left Inlet == This";
    } else if (index == 0) {
        s = "(signal) Comparison Result (1 or 0)";
    }
    if (s) std::snprintf(text, host::kAssistTextSize, "%s", s);
}

}  // namespace

extern "C" HOST_EXPORT void ext_main(void*) {
    host::Class* c = host::class_new<sarnet_new, sarnet_free>("sarnet~");
    host::class_set_doc(c, "description", "Outputs 1.0 where two signals (or a signal and a number) are equal, else 0.0.");
    host::class_set_doc(c, "arguments", "[number]");
    host::class_set_doc(c, "example", "box s sig~ 0.5;\nbox eq sarnet~ 0.5;\nbox snap snapshot~ 100;\nbox p print equal;\nconnect s 0 eq 0;\nconnect eq 0 snap 0;\nconnect snap 0 p 0;\nat 1000 snap interval 0;\n");
    host::class_add_method<sarnet_dsp64>(c, "dsp64");
    host::class_add_method<sarnet_float>(c, "float");
    host::class_add_method<sarnet_int>(c, "int");
    host::class_add_method<sarnet_assist>(c, "assist");
    host::class_alias(c, "==~");
    host::class_set_signal(c);
    host::Attribute* a = host::class_add_attribute<&sarnet::fuzzy, nullptr, sarnet_fuzzy_set>(c, "fuzzy");
    const Atom zero = Atom::of_float(0.0);
    host::attr_set_meta(a, "default", Atoms(&zero, 1));
    host::attr_set_meta(a, "label", host::translate("Fuzzy floating-point comparison epsilon"));
    host::class_method_doc(c, "float", "at the right inlet: the number to compare with");
    host::class_method_doc(c, "int", "at the right inlet: the number to compare with");
    host::class_register(c, host::Namespace::box);
    s_sarnet_class = c;
}

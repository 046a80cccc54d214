// brelling~: for every position of the signal vector, the running sum of the input at that position
// over all vectors since the last reset. Inside the spectral wrapper a vector is a frame and a
// position a bin, so per-frame phase deviations become running phases. With a non-zero integer
// argument each sum is kept wrapped into -pi .. pi.
//
// Wrapping reduces the sum through turns: the fractional part of sum / 2pi, scaled back by 2pi. A
// sum of 2^52 turns or more (about 2.8e16) is a whole number of turns in float64, so it wraps to
// 0.0; an infinite or NaN sum stays NaN until the next "clear". Neither reaches the float-to-integer
// truncation, which would overflow.
//
// If the sums cannot be allocated at "dsp64" the error is reported and the outlet carries silence.
#include <atomic>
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

struct brelling {
    host::SignalObject head;
    double* sums;            // one running sum per vector position, `capacity` of them; owned
    std::int64_t capacity;   // largest vector size at the last "dsp64"; 0 before, or when allocation failed
    std::int32_t wrap;       // non-zero: keep the sums in -pi .. pi; fixed at creation
    std::uint8_t clear_pending;  // 1: zero the sums before the next vector (shared with the audio thread)
};

host::Class* s_brelling_class = nullptr;

constexpr double kInvTwoPi = 0.15915494309189535;
constexpr double kTwoPi = 6.283185307179586;
constexpr double kPi = 3.141592653589793;
constexpr double kWholeTurns = 4503599627370496.0;  // 2^52: from here on every float64 is a whole number

brelling* brelling_new(Symbol*, Atoms args) {
    auto* x = host::object_alloc<brelling>(s_brelling_class);
    if (!x) return nullptr;
    host::signal_setup(host::as_object(x), 1);
    host::outlet_new(host::as_object(x), "signal");
    x->wrap = !args.empty() && args[0].type == host::AtomType::integer ? static_cast<std::int32_t>(args[0].v.i) : 0;
    x->sums = nullptr;
    x->capacity = 0;
    return x;
}

void brelling_free(brelling* x) {
    host::signal_free(host::as_object(x));
    if (x->sums) host::mem_free(x->sums);
}

void brelling_clear(brelling* x) { host::relaxed_store(x->clear_pending, std::uint8_t{1}); }

// Takes a pending "clear": the exchange consumes exactly the request that was seen, so a "clear"
// arriving while the sums are being zeroed is kept for the next vector.
inline void brelling_take_clear(brelling* x) {
    std::atomic_ref<std::uint8_t> pending(x->clear_pending);
    if (pending.load(std::memory_order_relaxed) == 0) return;
    pending.exchange(0, std::memory_order_relaxed);
    std::memset(x->sums, 0, static_cast<std::size_t>(x->capacity) * sizeof(double));
}

// Two loads and two stores per sample: built for the wider vectors too (the sums are the same).
HOST_WIDE_SIMD_CLONES
void brelling_perform64(brelling* x, double* const* ins, std::int64_t, double* const* outs, std::int64_t,
                        std::int64_t n) {
    double* out = outs[0];
    if (n > x->capacity || !x->sums) {
        std::memset(out, 0, static_cast<std::size_t>(n) * sizeof(double));
        return;
    }
    brelling_take_clear(x);
    const double* in = ins[0];
    double* sums = x->sums;
    // No position depends on another, also when out is the input vector itself.
    HOST_LOOP_INDEPENDENT
#pragma GCC unroll 4
    for (std::int64_t k = 0; k < n; ++k) {
        const double s = sums[k] + in[k];
        sums[k] = s;
        out[k] = s;
    }
}

void brelling_performwrap64(brelling* x, double* const* ins, std::int64_t, double* const* outs, std::int64_t,
                            std::int64_t n) {
    double* out = outs[0];
    if (n > x->capacity || !x->sums) {
        std::memset(out, 0, static_cast<std::size_t>(n) * sizeof(double));
        return;
    }
    brelling_take_clear(x);
    const double* in = ins[0];
    double* sums = x->sums;
    for (std::int64_t k = 0; k < n; ++k) {
        double t = (in[k] + sums[k]) * kInvTwoPi;
        // Fractional part with the sign of t; the truncation only sees values it can represent.
        const bool in_range = std::fabs(t) < kWholeTurns;
        const double r = in_range ? t : 0.0;
        t = in_range ? r - static_cast<double>(static_cast<std::int64_t>(r)) : t - t;
        t = t * kTwoPi;
        if (kPi < t) t = t + (-kTwoPi);
        if (t < -kPi) t = t + kTwoPi;
        sums[k] = t;
        out[k] = t;
    }
}

void brelling_dsp64(brelling* x, host::DspChain* chain, const std::int16_t*, double, std::int64_t max_vector,
                    std::int64_t) {
    if (x->sums) host::mem_free(x->sums);
    x->sums = static_cast<double*>(host::mem_alloc(static_cast<std::size_t>(max_vector) * sizeof(double)));
    x->capacity = x->sums ? max_vector : 0;
    if (!x->sums)
        host::error(host::as_object(x), "cannot allocate %lld phase sums; the output is silent",
                    static_cast<long long>(max_vector));
    host::relaxed_store(x->clear_pending, std::uint8_t{1});
    if (x->wrap == 0) host::dsp_add<brelling_perform64>(chain, x);
    else host::dsp_add<brelling_performwrap64>(chain, x);
}

void brelling_assist(brelling*, host::AssistKind kind, std::int64_t index, char* text) {
    if (index != 0) return;
    std::snprintf(text, host::kAssistTextSize, "%s",
                  kind == host::AssistKind::inlet ? "(signal) Input FFT Phase Deviation"
                                                  : "(signal) FFT Running Phase Output");
}

}  // namespace

extern "C" HOST_EXPORT void ext_main(void*) {
    host::Class* c = host::class_new<brelling_new, brelling_free>("brelling~");
    host::class_set_doc(c, "description", "Running sum per vector position since the last clear (running phases inside quonda~); clear starts the sums again from 0.");
    host::class_set_doc(c, "arguments", "[wrap]");
    host::class_set_doc(c, "example", "box s sig~ 1;\nbox b brelling~;\nbox snap snapshot~ 100;\nbox p print sum;\nconnect s 0 b 0;\nconnect b 0 snap 0;\nconnect snap 0 p 0;\nat 300 b clear;\nat 1000 snap interval 0;\n");
    host::class_add_method<brelling_assist>(c, "assist");
    host::class_add_method<brelling_dsp64>(c, "dsp64");
    host::class_add_method<brelling_clear>(c, "clear");
    const host::Atom introduced = host::Atom::of_symbol(host::translate("8.3.0"));
    host::class_method_meta(c, "clear", "introduced", host::Atoms(&introduced, 1));
    host::class_method_doc(c, "clear", "sets the running sums to 0 at the next vector");
    host::class_set_signal(c);
    host::class_register(c, host::Namespace::box);
    s_brelling_class = c;
}

// Signal boxes: the operators *~ +~ -~ (a signal on the left; a signal or a number on the right),
// osc~ (cosine), phasor~ (ramp from 0 to 1) and noise~ (white noise from a seeded generator).
//
// Numbers arrive on the main or scheduler thread and are stored in single fields that the perform
// routine reads once per vector. A phase set on the right inlet of osc~ or phasor~ is a request the
// audio thread takes up at its next vector (NaN: none), so it cannot be undone by the routine's own
// write-back of the running phase.
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <limits>
#include <numbers>

#include "basics.h"
#include "host/dsp.h"
#include "host/host.h"
#include "host/value.h"

namespace {

using host::Atoms;
using host::Symbol;

constexpr double kNoRequest = std::numeric_limits<double>::quiet_NaN();

// ---------------------------------------------------------------- *~ +~ -~

enum class SigOp : std::uint8_t { mul, add, sub };
struct SigOpName {
    const char* name;
    SigOp op;
};
constexpr SigOpName kSigOps[] = {{"*~", SigOp::mul}, {"+~", SigOp::add}, {"-~", SigOp::sub}};

struct sigop {
    host::SignalObject head;
    double right;  // the number on the right (shared with the audio thread)
    SigOp op;
};
host::Class* s_sigop_classes[std::size(kSigOps)] = {};

sigop* sigop_new(Symbol* name, Atoms args) {
    std::size_t k = 0;
    while (k + 1 < std::size(kSigOps) && std::strcmp(kSigOps[k].name, name->name) != 0) ++k;
    double right = 0.0;
    if (!basics::args::at_most(args, 1, "[number]") || !basics::args::number(args, 0, "the number", &right)) return nullptr;
    auto* x = host::object_alloc<sigop>(s_sigop_classes[k]);
    if (!x) return nullptr;
    x->op = kSigOps[k].op;
    host::signal_setup(host::as_object(x), 2);
    host::outlet_new(host::as_object(x), "signal");
    x->right = right;
    return x;
}
void sigop_free(sigop* x) { host::signal_free(host::as_object(x)); }
void sigop_float(sigop* x, double v) {
    if (host::current_inlet(host::as_object(x)) == 1) host::relaxed_store(x->right, v);
    else host::error(host::as_object(x), "a number on the left inlet has no effect: connect a signal");
}
void sigop_int(sigop* x, std::int64_t v) { sigop_float(x, static_cast<double>(v)); }

template <SigOp Op>
inline double sigop_apply(double a, double b) {
    if constexpr (Op == SigOp::mul) return a * b;
    else if constexpr (Op == SigOp::add) return a + b;
    else return a - b;
}
template <SigOp Op>
void sigop_scalar_perform64(sigop* x, double* const* ins, std::int64_t, double* const* outs, std::int64_t,
                            std::int64_t n) {
    const double b = host::relaxed_load(x->right);
    const double* in = ins[0];
    double* out = outs[0];
    for (std::int64_t i = 0; i < n; ++i) out[i] = sigop_apply<Op>(in[i], b);
}
template <SigOp Op>
void sigop_signal_perform64(sigop*, double* const* ins, std::int64_t, double* const* outs, std::int64_t,
                            std::int64_t n) {
    const double* l = ins[0];
    const double* r = ins[1];
    double* out = outs[0];
    for (std::int64_t i = 0; i < n; ++i) out[i] = sigop_apply<Op>(l[i], r[i]);
}
template <SigOp Op>
void sigop_add_routine(sigop* x, host::DspChain* chain, bool right_signal) {
    if (right_signal) host::dsp_add<sigop_signal_perform64<Op>>(chain, x);
    else host::dsp_add<sigop_scalar_perform64<Op>>(chain, x);
}
void sigop_dsp64(sigop* x, host::DspChain* chain, const std::int16_t* counts, double, std::int64_t, std::int64_t) {
    const bool right_signal = counts[1] > 0;
    switch (x->op) {
        case SigOp::mul: sigop_add_routine<SigOp::mul>(x, chain, right_signal); break;
        case SigOp::add: sigop_add_routine<SigOp::add>(x, chain, right_signal); break;
        case SigOp::sub: sigop_add_routine<SigOp::sub>(x, chain, right_signal); break;
    }
}
void sigop_assist(sigop*, host::AssistKind kind, std::int64_t index, char* text) {
    const char* s = kind == host::AssistKind::outlet ? "(signal) Result"
                    : index == 0                      ? "(signal) Left Operand"
                                                      : "(signal/float) Right Operand";
    std::snprintf(text, host::kAssistTextSize, "%s", s);
}

// ---------------------------------------------------------------- osc~ and phasor~

// Both keep a phase in [0, 1) that advances by frequency / sample rate each sample; osc~ outputs
// cos(2 pi phase), phasor~ the phase itself. The frequency is the left signal when one is connected,
// else the last number sent to the left inlet (or the argument).
struct oscil {
    host::SignalObject head;
    double frequency;      // shared with the audio thread
    double phase_request;  // a phase to jump to at the next vector, NaN when none (atomic exchange)
    double phase;          // audio thread
    double sample_rate;    // set at "dsp64"
    bool cosine;
};
host::Class* s_osc_class = nullptr;
host::Class* s_phasor_class = nullptr;

oscil* oscil_new(Symbol* name, Atoms args) {
    const bool cosine = std::strcmp(name->name, "osc~") == 0;
    double frequency = 0.0;
    if (!basics::args::at_most(args, 1, "[frequency in Hz]") || !basics::args::number(args, 0, "the frequency (Hz)", &frequency))
        return nullptr;
    auto* x = host::object_alloc<oscil>(cosine ? s_osc_class : s_phasor_class);
    if (!x) return nullptr;
    x->cosine = cosine;
    host::signal_setup(host::as_object(x), 2);
    host::outlet_new(host::as_object(x), "signal");
    x->frequency = frequency;
    x->phase_request = kNoRequest;
    x->sample_rate = 44100.0;
    return x;
}
void oscil_free(oscil* x) { host::signal_free(host::as_object(x)); }
void oscil_float(oscil* x, double v) {
    if (host::current_inlet(host::as_object(x)) == 1) {
        double p = v - std::floor(v);
        if (!std::isfinite(p)) p = 0.0;
        std::atomic_ref<double>(x->phase_request).store(p, std::memory_order_relaxed);
    } else {
        host::relaxed_store(x->frequency, v);
    }
}
void oscil_int(oscil* x, std::int64_t v) { oscil_float(x, static_cast<double>(v)); }

inline double oscil_take_phase(oscil* x) {
    const double p = std::atomic_ref<double>(x->phase_request).exchange(kNoRequest, std::memory_order_relaxed);
    return std::isnan(p) ? x->phase : p;
}
inline double wrap01(double p) { return p - std::floor(p); }

template <bool Cosine, bool SignalFrequency>
void oscil_perform64(oscil* x, double* const* ins, std::int64_t, double* const* outs, std::int64_t, std::int64_t n) {
    double phase = oscil_take_phase(x);
    const double step = 1.0 / x->sample_rate;
    const double f = host::relaxed_load(x->frequency);
    const double* in = ins[0];
    double* out = outs[0];
    for (std::int64_t i = 0; i < n; ++i) {
        const double freq = SignalFrequency ? in[i] : f;  // read before the output may overwrite it
        out[i] = Cosine ? std::cos(2.0 * std::numbers::pi * phase) : phase;
        phase = wrap01(phase + freq * step);
        if (!std::isfinite(phase)) phase = 0.0;
    }
    x->phase = phase;
}
void oscil_dsp64(oscil* x, host::DspChain* chain, const std::int16_t* counts, double sr, std::int64_t, std::int64_t) {
    x->sample_rate = sr > 0 ? sr : 44100.0;
    const bool sig = counts[0] > 0;
    if (x->cosine) {
        if (sig) host::dsp_add<oscil_perform64<true, true>>(chain, x);
        else host::dsp_add<oscil_perform64<true, false>>(chain, x);
    } else {
        if (sig) host::dsp_add<oscil_perform64<false, true>>(chain, x);
        else host::dsp_add<oscil_perform64<false, false>>(chain, x);
    }
}
void oscil_assist(oscil* x, host::AssistKind kind, std::int64_t index, char* text) {
    const char* s = kind == host::AssistKind::outlet ? (x->cosine ? "(signal) Cosine" : "(signal) Ramp 0 to 1")
                    : index == 0                      ? "(signal/float) Frequency"
                                                      : "(float) Phase 0 to 1";
    std::snprintf(text, host::kAssistTextSize, "%s", s);
}

// ---------------------------------------------------------------- noise~

// Uniform white noise in [-1, 1) from xorshift64*, seeded by the argument (default 1) or the message
// "seed <n>", so that a render is the same every time. The seed takes effect at the next vector.
struct noise {
    host::SignalObject head;
    std::uint64_t seed_request;  // 0 when none (atomic exchange); seeds are stored non-zero
    std::uint64_t state;         // audio thread
};
host::Class* s_noise_class = nullptr;

// Spreads a user seed over the 64 bits (splitmix64) and never yields 0, which xorshift cannot leave.
std::uint64_t noise_seed_state(std::int64_t seed) {
    std::uint64_t z = static_cast<std::uint64_t>(seed) + 0x9E3779B97F4A7C15ULL;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    z ^= z >> 31;
    return z ? z : 1;
}

noise* noise_new(Symbol*, Atoms args) {
    std::int64_t seed = 1;
    if (!basics::args::at_most(args, 1, "[seed]") || !basics::args::whole(args, 0, "the seed", &seed)) return nullptr;
    auto* x = host::object_alloc<noise>(s_noise_class);
    if (!x) return nullptr;
    host::signal_setup(host::as_object(x), 1);
    host::outlet_new(host::as_object(x), "signal");
    x->state = noise_seed_state(seed);
    return x;
}
void noise_free(noise* x) { host::signal_free(host::as_object(x)); }
void noise_seed(noise* x, std::int64_t seed) {
    std::atomic_ref<std::uint64_t>(x->seed_request).store(noise_seed_state(seed), std::memory_order_relaxed);
}
void noise_perform64(noise* x, double* const*, std::int64_t, double* const* outs, std::int64_t, std::int64_t n) {
    const std::uint64_t r = std::atomic_ref<std::uint64_t>(x->seed_request).exchange(0, std::memory_order_relaxed);
    std::uint64_t s = r ? r : x->state;
    double* out = outs[0];
    for (std::int64_t i = 0; i < n; ++i) {
        s ^= s >> 12;
        s ^= s << 25;
        s ^= s >> 27;
        const std::uint64_t v = s * 0x2545F4914F6CDD1DULL;
        out[i] = static_cast<double>(v >> 11) * 0x1p-52 - 1.0;  // 53 bits over [0, 2), less 1
    }
    x->state = s;
}
void noise_dsp64(noise* x, host::DspChain* chain, const std::int16_t*, double, std::int64_t, std::int64_t) {
    host::dsp_add<noise_perform64>(chain, x);
}
void noise_assist(noise*, host::AssistKind kind, std::int64_t, char* text) {
    std::snprintf(text, host::kAssistTextSize, "%s", kind == host::AssistKind::outlet ? "(signal) White Noise" : "seed <n>");
}

template <class T>
void add_signal_class(host::Class* c) {
    host::class_set_signal(c);
    host::class_register(c, host::Namespace::box);
}

}  // namespace

namespace basics {
void signals_setup() {
    for (std::size_t k = 0; k < std::size(kSigOps); ++k) {
        host::Class* c = host::class_new<sigop_new, sigop_free>(kSigOps[k].name);
        host::class_add_method<sigop_float>(c, "float");
        host::class_add_method<sigop_int>(c, "int");
        host::class_add_method<sigop_dsp64>(c, "dsp64");
        host::class_add_method<sigop_assist>(c, "assist");
        add_signal_class<sigop>(c);
        s_sigop_classes[k] = c;
    }
    for (const char* name : {"osc~", "phasor~"}) {
        host::Class* c = host::class_new<oscil_new, oscil_free>(name);
        host::class_add_method<oscil_float>(c, "float");
        host::class_add_method<oscil_int>(c, "int");
        host::class_add_method<oscil_dsp64>(c, "dsp64");
        host::class_add_method<oscil_assist>(c, "assist");
        add_signal_class<oscil>(c);
        (std::strcmp(name, "osc~") == 0 ? s_osc_class : s_phasor_class) = c;
    }
    s_noise_class = host::class_new<noise_new, noise_free>("noise~");
    host::class_add_method<noise_seed>(s_noise_class, "seed");
    host::class_add_method<noise_dsp64>(s_noise_class, "dsp64");
    host::class_add_method<noise_assist>(s_noise_class, "assist");
    add_signal_class<noise>(s_noise_class);
}
}  // namespace basics

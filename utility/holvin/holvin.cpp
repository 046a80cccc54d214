// holvin~: reports the peak amplitude of its input since the previous report, on "bang" or every
// reporting interval, timed to the sample at which the interval ends. In signed mode the report keeps
// the sign of the largest-magnitude sample.
//
// NaN samples are ignored: every update is an ordered comparison against the running peak, which a
// NaN never passes, so a NaN neither becomes the peak nor disturbs it.
//
// "bang" and the perform routine share `peak` without a lock. A bang takes the peak with an atomic
// exchange, and the routine publishes its result with a compare-and-swap against the value it read
// at the start of the vector (or claims that value the same way at its first timed report). When a
// bang got in first, the routine drops the taken value from what it reports and stores, so a bang
// reports the peak as it stood at the start of the vector being processed, the samples of that
// vector go to the next report, and no sample is reported twice or lost.
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>

#include "host/dsp.h"
#include "host/host.h"
#include "host/value.h"

namespace {

using host::Atoms;
using host::Symbol;

struct holvin {
    host::SignalObject head;
    double interval;          // ms, >= 0; 0 = no timed reports (shared with the audio thread)
    double peak;              // running peak since the last report (shared with the audio thread)
    std::int64_t countdown;   // samples to go before the next timed report
    std::uint8_t signed_;     // 0 = report magnitudes, else the signed largest-magnitude sample
    host::Outlet* outlet;
    host::ValueFactory* factory;  // owned; delivers timed reports to outlet
    double samples_per_ms;
    double ms_per_sample;
};

host::Class* s_holvin_class = nullptr;

// Intervals are never negative; NaN counts as no interval.
void holvin_set_interval(holvin* x, double v) { host::relaxed_store(x->interval, v >= 0.0 ? v : 0.0); }

holvin* holvin_new(Symbol*, Atoms args) {
    auto* x = host::object_alloc<holvin>(s_holvin_class);
    if (!x) return nullptr;
    host::signal_setup(host::as_object(x), 1);
    host::inlet_new_int(host::as_object(x), 1);
    x->factory = host::value_factory_new(host::as_object(x));
    x->peak = 0.0;
    x->outlet = host::outlet_new(host::as_object(x), nullptr);
    // Without a first argument or an "@interval" setting there are no timed reports.
    if (host::attr_args_offset(args) > 0) holvin_set_interval(x, args[0].as_float());
    return x;
}

void holvin_free(holvin* x) {
    host::signal_free(host::as_object(x));
    host::value_factory_free(x->factory);
}

void holvin_in1(holvin* x, std::int64_t v) { holvin_set_interval(x, static_cast<double>(v)); }
void holvin_ft1(holvin* x, double v) { holvin_set_interval(x, v); }

void holvin_bang(holvin* x) {
    const double p = std::atomic_ref<double>(x->peak).exchange(0.0, std::memory_order_relaxed);
    host::send_float(x->outlet, p);
}

int holvin_setattr_interval(holvin* x, host::Attribute*, Atoms values) {
    if (values.empty() || !values[0].is_number()) return -1;
    holvin_set_interval(x, values[0].as_float());
    return 0;
}

int holvin_setattr_signed(holvin* x, host::Attribute*, Atoms values) {
    if (values.empty() || !values[0].is_number()) return -1;
    const std::int64_t v = values[0].as_int();
    host::relaxed_store(x->signed_, static_cast<std::uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v)));
    return 0;
}

void holvin_getattr_interval(holvin* x, host::Attribute*, host::AtomVector& out) {
    out.push_back(host::Atom::of_float(host::relaxed_load(x->interval)));
}

void holvin_getattr_signed(holvin* x, host::Attribute*, host::AtomVector& out) {
    out.push_back(host::Atom::of_int(host::relaxed_load(x->signed_)));
}

// ---------------------------------------------------------------- folding

// Two doubles in one register (GCC and Clang vector extension): the comparisons and selects below
// become packed instructions.
using v2d = double __attribute__((vector_size(16)));
using v2i = std::int64_t __attribute__((vector_size(16)));

// Largest magnitude of in[0..n), -inf when there is none (no samples, or only NaN). Eight running
// maxima of the form `a > m ? a : m`, which a NaN never passes.
double holvin_max_magnitude(const double* in, std::int64_t n) {
    constexpr double kNone = -std::numeric_limits<double>::infinity();
    constexpr std::int64_t kNoSign = std::numeric_limits<std::int64_t>::max();
    v2d m[4];
    for (v2d& v : m) v = v2d{kNone, kNone};
    std::int64_t i = 0;
    for (; i + 8 <= n; i += 8) {
        for (int j = 0; j < 4; ++j) {
            v2d a;
            std::memcpy(&a, in + i + 2 * j, sizeof a);
            a = std::bit_cast<v2d>(std::bit_cast<v2i>(a) & kNoSign);
            m[j] = a > m[j] ? a : m[j];
        }
    }
    m[0] = m[1] > m[0] ? m[1] : m[0];
    m[2] = m[3] > m[2] ? m[3] : m[2];
    m[0] = m[2] > m[0] ? m[2] : m[0];
    double r = m[0][1] > m[0][0] ? m[0][1] : m[0][0];
    for (; i < n; ++i) {
        const double a = std::fabs(in[i]);
        r = a > r ? a : r;
    }
    return r;
}

// The peak p followed over in[0..n), as the per-sample rules below give it, a block at a time.
double holvin_fold(double p, const double* in, std::int64_t n, bool sign) {
    const double m = holvin_max_magnitude(in, n);
    if (!sign) return m > p ? m : p;
    if (!(std::fabs(p) < m)) return p;
    // The earliest sample of the largest magnitude wins, as when comparing one sample at a time.
    for (std::int64_t i = 0; i < n; ++i)
        if (std::fabs(in[i]) == m) return in[i];
    return p;
}

inline double holvin_step(double p, double v, bool sign) {
    if (sign) return std::fabs(p) < std::fabs(v) ? v : p;
    const double a = std::fabs(v);
    return a > p ? a : p;
}

// Samples until the next report: the whole part of `samples`, saturating for huge intervals.
inline std::int64_t holvin_reload(double samples) {
    constexpr double kLimit = 9223372036854775807.0;  // 2^63
    return samples < kLimit ? static_cast<std::int64_t>(samples) : std::numeric_limits<std::int64_t>::max();
}

// ---------------------------------------------------------------- perform

void holvin_perform64(holvin* x, double* const* ins, std::int64_t, double* const*, std::int64_t, std::int64_t n) {
    if (n <= 0) return;
    const double* in = ins[0];
    std::atomic_ref<double> peak(x->peak);
    const double p0 = peak.load(std::memory_order_relaxed);
    std::int64_t c = host::relaxed_load(x->countdown);
    const bool sign = host::relaxed_load(x->signed_) != 0;

    double p = p0;
    bool claimed = false;  // the pre-vector peak went into a timed report of this vector
    if (host::relaxed_load(x->interval) == 0.0) {
        p = holvin_fold(p0, in, n, sign);
    } else {
        const double spms = host::relaxed_load(x->samples_per_ms);
        const double mspsample = host::relaxed_load(x->ms_per_sample);
        for (std::int64_t i = 0; i < n; ++i) {
            p = holvin_step(p, in[i], sign);
            if (c > 0) {
                --c;
                continue;
            }
            if (!claimed) {
                double expected = p0;
                if (!peak.compare_exchange_strong(expected, 0.0, std::memory_order_relaxed))
                    p = holvin_fold(0.0, in, i + 1, sign);  // a bang took p0: report this vector's samples only
                claimed = true;
            }
            host::value_factory_set(x->factory, p, static_cast<double>(i) * mspsample);
            c = holvin_reload(spms * host::relaxed_load(x->interval));
            p = 0.0;
        }
    }
    host::relaxed_store(x->countdown, c);

    // After a claim the shared peak only ever holds 0.0 (bangs store nothing else), so the result
    // can be stored; otherwise it replaces p0 unless a bang took p0 meanwhile.
    if (claimed) {
        peak.store(p, std::memory_order_relaxed);
    } else {
        double expected = p0;
        if (!peak.compare_exchange_strong(expected, p, std::memory_order_relaxed))
            peak.store(holvin_fold(0.0, in, n, sign), std::memory_order_relaxed);
    }
}

void holvin_dsp64(holvin* x, host::DspChain* chain, const std::int16_t* counts, double sample_rate,
                  std::int64_t max_vector, std::int64_t) {
    if (counts[0] == 0) return;
    host::relaxed_store(x->peak, 0.0);
    host::dsp_add<holvin_perform64>(chain, x);
    host::relaxed_store(x->countdown, std::int64_t{0});
    host::relaxed_store(x->ms_per_sample, 1000.0 / sample_rate);
    host::relaxed_store(x->samples_per_ms, sample_rate * 0.001);
    host::value_factory_setup(x->factory, max_vector, x->outlet);
}

void holvin_assist(holvin*, host::AssistKind kind, std::int64_t index, char* text) {
    const char* s = nullptr;
    if (kind == host::AssistKind::inlet) {
        if (index == 0) s = "(signal) Input, (bang) report peak amplitude";
        else if (index == 1) s = "(int) Reporting Interval";
    } else if (index == 0) {
        s = "(float) Peak Amplitude of Input";
    }
    if (s) std::snprintf(text, host::kAssistTextSize, "%s", s);
}

}  // namespace

extern "C" HOST_EXPORT void ext_main(void*) {
    host::Class* c = host::class_new<holvin_new, holvin_free>("holvin~");
    host::class_set_doc(c, "description", "Reports the peak amplitude of its input since the previous report.");
    host::class_set_doc(c, "arguments", "[interval]");
    host::class_set_doc(c, "example", "box r line~;\nbox h holvin~ 250;\nbox p print peak;\nconnect r 0 h 0;\nconnect h 0 p 0;\nat 0 r 1 1000;\n");
    host::class_add_method<holvin_dsp64>(c, "dsp64");
    host::class_add_method<holvin_in1>(c, "in1");
    host::class_add_method<holvin_ft1>(c, "ft1");
    host::class_add_method<holvin_bang>(c, "bang");
    host::class_add_method<holvin_assist>(c, "assist");

    const host::Atom one = host::Atom::of_int(1);
    host::Attribute* a = host::class_add_attribute<&holvin::signed_, holvin_getattr_signed, holvin_setattr_signed>(c, "signed");
    host::attr_set_meta(a, "style", "onoff");
    host::attr_set_meta(a, "label", host::translate("Signed Mode"));
    host::attr_set_meta(a, "basic", Atoms(&one, 1));

    a = host::class_add_attribute<&holvin::interval, holvin_getattr_interval, holvin_setattr_interval>(c, "interval");
    host::attr_set_meta(a, "label", host::translate("Reporting Interval"));
    host::attr_set_meta(a, "units", "ms");
    host::attr_set_clip(a, 0.0, std::nullopt);
    host::attr_set_meta(a, "basic", Atoms(&one, 1));

    host::class_set_signal(c);
    host::class_method_doc(c, "bang", "reports now");
    host::class_method_doc(c, "in1", "the reporting interval in ms");
    host::class_method_doc(c, "ft1", "the reporting interval in ms");
    host::class_register(c, host::Namespace::box);
    s_holvin_class = c;
}

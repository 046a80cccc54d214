// The frame routine of wendra~: finds the spectral peaks of one frame, gives each peak a region of
// bins, moves every region as a block to its peak's transposed position with a phase rotation
// carried from frame to frame, and writes the sum of the moved regions as the output frame.
//
// Arithmetic is float64, each operation on its own and in the order written (no contraction, no
// reassociation), so that a frame gives the same result on every run.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "host/memory.h"
#include "wendra.h"

namespace spectral {
namespace {

using host::relaxed_load;
using host::relaxed_store;

constexpr double kTwoPi = 6.283185307179586;
constexpr double kInvLn2 = 1.4426950408889634;
constexpr double kFloor = 1e-10;  // lower bound of the published sums

// Beyond this size the integer part of a displacement is not taken through a 64-bit integer.
constexpr double kHugeDisplacement = 4611686018427387904.0;  // 2^62

double at_least_floor(double v) { return v > kFloor ? v : kFloor; }

// The integer part r of a displacement: toward zero, minus 1 for a negative displacement (so a
// negative whole number d gives d - 1, with a fraction of 1), as an offset for the fold below.
// A bin k (0 <= k < n) aims at k + r, which folds back into 0 ... n by mirroring at 0 and at n. Once
// |r| > 2n, every k + r lies beyond n (or below -n) and where it lands depends only on the sign of r
// and on |r| modulo 2n. Such an r is replaced by the r' of the same sign with |r'| in [2n, 4n) and the
// same residue, which sends every bin where r would and keeps k + r' small. Beyond 2^62, |r| is a
// whole double and its residue is taken exactly with fmod.
[[gnu::always_inline]] inline std::int64_t region_offset(double delta, double whole, std::int64_t n) {
    const bool negative = delta < 0.0;
    const std::int64_t two_n = 2 * n;
    std::int64_t residue = 0;  // of |r| modulo 2n
    if (std::fabs(whole) < kHugeDisplacement) {
        const std::int64_t r = static_cast<std::int64_t>(whole) - (negative ? 1 : 0);
        if (r >= -two_n && r <= two_n) return r;
        residue = (r < 0 ? -r : r) % two_n;
    } else if (!negative) {
        residue = static_cast<std::int64_t>(std::fmod(whole, static_cast<double>(two_n)));
    } else {
        residue = static_cast<std::int64_t>(std::fmod(-whole, static_cast<double>(two_n))) + 1;  // |r| = -whole + 1
        if (residue >= two_n) residue -= two_n;
    }
    return negative ? -(two_n + residue) : two_n + residue;
}

// Bin position d (= k + r) folds back into 0 ... n by "while d < 0 or d > n: d = -d if d < 0, else
// 2n - d; negate the imaginary part", and a bin landing on n contributes nothing. In closed form the
// landing place is linear in d between multiples of n: a run of consecutive d moves the same way with
// the same sign. Run describes the one that d starts: the landing place of d, its step (+1 or -1) as d
// grows, the sign, and the last d of the run.
struct Run {
    std::int64_t dest, step;
    bool negate;
    std::int64_t last;
};

[[gnu::always_inline]] inline Run fold_run(std::int64_t d, std::int64_t n) {
    if (d >= 0) {
        if (d <= n) return {d, 1, false, n};
        const std::int64_t m = (d - 1) / n;  // d in (m n, (m + 1) n], m >= 1
        if (m % 2 == 1) return {(m + 1) * n - d, -1, true, (m + 1) * n};
        return {d - m * n, 1, false, (m + 1) * n};
    }
    if (d >= -n) return {-d, -1, true, -1};
    const std::int64_t m = (-d - 1) / n;  // -d in (m n, (m + 1) n], m >= 1
    if (m % 2 == 1) return {(m + 1) * n + d, 1, false, -m * n - 1};
    return {-d - m * n, -1, true, -m * n - 1};
}

// Exactly std::fmod(x, 2 pi), faster for the phases met here (|x| below 2^26 * 2 pi). With q the
// truncated quotient (exact, or one too large when the division rounds up to a whole number), q * 2pi
// is formed exactly as p + e (q has at most 26 bits, so q times either half of 2 pi split in 26-bit
// halves is exact); x - p is exact by Sterbenz's lemma, and so is the rest, since the remainder is a
// multiple of 2^-50 below 8 and therefore representable.
constexpr double kSplit = 134217729.0;  // 2^27 + 1
constexpr double kTwoPiHigh = kSplit * kTwoPi - (kSplit * kTwoPi - kTwoPi);
constexpr double kTwoPiLow = kTwoPi - kTwoPiHigh;
constexpr double kWrapLimit = 67108864.0 * kTwoPi;  // 2^26 * 2 pi

[[gnu::always_inline]] inline double wrap_phase(double x) {
    const double ax = std::fabs(x);
    if (!(ax < kWrapLimit)) return std::fmod(x, kTwoPi);
    if (ax < kTwoPi) return x;
    const double q = std::trunc(ax / kTwoPi);
    const double p = q * kTwoPi;
    const double e = (q * kTwoPiHigh - p) + q * kTwoPiLow;
    double r = (ax - p) - e;
    if (r < 0.0) r += kTwoPi;
    return std::copysign(r, x);
}

// Adds `count` bins from k0 up, each interpolated toward the bin below it by `frac`, scaled by G and
// rotated by (cs, sn), into the output from `dest` on in steps of Step, the imaginary part negated
// when Negate. Element by element as the rule reads (a bin below 0 reads as 0).
template <int Step, bool Negate>
[[gnu::always_inline]] inline void add_run(const double* __restrict re, const double* __restrict im,
                                           double* __restrict out_re, double* __restrict out_im, std::int64_t k0,
                                           std::int64_t count, std::int64_t dest, double keep_part, double frac,
                                           double G, double cs, double sn) {
    std::int64_t i = 0;
    if (k0 == 0 && count > 0) {
        const double xr = (re[0] * keep_part + 0.0 * frac) * G;
        const double xi = (im[0] * keep_part + 0.0 * frac) * G;
        const double vi = xi * cs + xr * sn;
        out_re[dest] = (xr * cs - xi * sn) + out_re[dest];
        out_im[dest] = (Negate ? -vi : vi) + out_im[dest];
        i = 1;
    }
    for (; i < count; ++i) {
        const std::int64_t k = k0 + i, d = dest + Step * i;
        const double xr = (re[k] * keep_part + re[k - 1] * frac) * G;
        const double xi = (im[k] * keep_part + im[k - 1] * frac) * G;
        const double vi = xi * cs + xr * sn;
        out_re[d] = (xr * cs - xi * sn) + out_re[d];
        out_im[d] = (Negate ? -vi : vi) + out_im[d];
    }
}

// The bins start ... end-1 of a region moved by r (from region_offset), run by run of the fold.
[[gnu::always_inline]] inline void add_region(const double* re, const double* im, double* out_re, double* out_im,
                                              std::int64_t n, std::int64_t start, std::int64_t end, std::int64_t r,
                                              double keep_part, double frac, double G, double cs, double sn) {
    for (std::int64_t k = start; k < end;) {
        const Run run = fold_run(k + r, n);
        const std::int64_t count = std::min(end - k, run.last - (k + r) + 1);
        // A run touches n only at its top: the last bin of a rising run, the first of a falling one.
        std::int64_t k0 = k, dest = run.dest, used = count;
        if (run.step > 0 && dest + (count - 1) == n) {
            --used;
        } else if (run.step < 0 && dest == n) {
            ++k0;
            --dest;
            --used;
        }
        if (run.step > 0) {
            if (run.negate) add_run<1, true>(re, im, out_re, out_im, k0, used, dest, keep_part, frac, G, cs, sn);
            else add_run<1, false>(re, im, out_re, out_im, k0, used, dest, keep_part, frac, G, cs, sn);
        } else {
            if (run.negate) add_run<-1, true>(re, im, out_re, out_im, k0, used, dest, keep_part, frac, G, cs, sn);
            else add_run<-1, false>(re, im, out_re, out_im, k0, used, dest, keep_part, frac, G, cs, sn);
        }
        k += count;
    }
}

}  // namespace

// Built twice, for AVX2 and for the baseline; the loader picks one at run time. Both make the same
// operations in the same order (no contraction into fused multiply-adds), so results are identical.
// WENDRA_BASELINE_ONLY builds the baseline alone (the tests compare it with the module).
#if defined(WENDRA_BASELINE_ONLY)
#define WENDRA_TARGETS
#else
#define WENDRA_TARGETS [[gnu::target_clones("avx2", "default")]]
#endif
WENDRA_TARGETS void wendra_perform(wendra* x, const double* re, const double* im, double* out_re, double* out_im,
                                   std::int64_t n) {
    const auto bytes = static_cast<std::size_t>(n > 0 ? n : 0) * sizeof(double);
    // A disabled object stays in the chain and outputs silence; its analysis is left as it is.
    if (host::signal_disabled(&x->head)) {
        std::memset(out_re, 0, bytes);
        std::memset(out_im, 0, bytes);
        return;
    }

    // Settings, read once for the whole frame.
    const double s = relaxed_load(x->scale);
    const double freqshift = relaxed_load(x->freqshift);
    const double slope = relaxed_load(x->slope);
    const double coef = relaxed_load(x->coef);
    const bool smooth = relaxed_load(x->smooth) != 0;
    const bool filter = relaxed_load(x->filter) != 0;
    const bool inharmonic = relaxed_load(x->inharmonic) != 0;
    const std::int32_t correction = relaxed_load(x->correction);

    // Frame constants. A hop longer than the frame has an overlap below 1, taken as the real ratio.
    const std::int64_t N = x->frame_size, H = x->hop_size;
    const double s_inv = 1.0 / s;
    const double shift_bins = (static_cast<double>(N) * freqshift) / x->sample_rate;
    const double ov = H <= N ? static_cast<double>(N / H) : static_cast<double>(N) / static_cast<double>(H);

    double* const mag = x->magnitudes;
    std::int64_t* const bins = x->peak_bins;
    double* const positions = x->peak_positions;
    double* const amps = x->peak_amps;

    // Magnitudes.
    for (std::int64_t k = 0; k < n; ++k) mag[k] = std::sqrt(re[k] * re[k] + im[k] * im[k]);

    // Peak scan. Bin c is a peak when its peak-finding value (smoothed or raw) is above those of bins
    // c-2 ... c+2, bins below 0 counting as 0. The raw magnitudes give each peak's amplitude and
    // refined position.
    double top_amps[kTopPeaks] = {};
    std::int32_t top_ordinals[kTopPeaks] = {};
    double bin_amp = 0.0, bin_sum = 0.0, amp_sum = 0.0;
    std::int64_t P = 0;
    auto raw = [mag](std::int64_t k) { return k < 0 ? 0.0 : mag[k]; };
    auto add_peak = [&](std::int64_t c) {
        const double cd = static_cast<double>(c);
        const double A = mag[c];
        bins[P] = c;
        amps[P] = A;
        for (int j = 0; j < kTopPeaks; ++j)
            if (top_amps[j] < A) {
                for (int k = kTopPeaks - 1; k > j; --k) {
                    top_amps[k] = top_amps[k - 1];
                    top_ordinals[k] = top_ordinals[k - 1];
                }
                top_amps[j] = A;
                top_ordinals[j] = static_cast<std::int32_t>(P);
                break;
            }
        bin_amp += A * cd;
        bin_sum += cd;
        amp_sum += A;
        ++P;
    };
    if (smooth) {
        // The smoothing runs upward from 0.0 below bin 0; only a window of five values is kept.
        double w0 = 0.0, w1 = 0.0, w2 = 0.0, w3 = 0.0;  // values of bins i-4 ... i-1
        for (std::int64_t i = 0; i < n; ++i) {
            const double v = (mag[i] - w3) * coef + w3;
            if (i >= 2 && w2 > w0 && w2 > w1 && w2 > w3 && w2 > v) add_peak(i - 2);
            w0 = w1;
            w1 = w2;
            w2 = w3;
            w3 = v;
        }
    } else {
        for (std::int64_t c = 0; c < 2 && c + 2 < n; ++c) {
            const double a = mag[c];
            if (a > raw(c - 2) && a > raw(c - 1) && a > mag[c + 1] && a > mag[c + 2]) add_peak(c);
        }
        std::int64_t c = 2;
#if defined(__SSE2__)
        // Two bins at a time; the comparisons are the same, lane by lane.
        for (; c + 3 < n; c += 2) {
            const __m128d a = _mm_loadu_pd(mag + c);
            const __m128d lower = _mm_and_pd(_mm_cmpgt_pd(a, _mm_loadu_pd(mag + c - 2)),
                                             _mm_cmpgt_pd(a, _mm_loadu_pd(mag + c - 1)));
            const __m128d upper = _mm_and_pd(_mm_cmpgt_pd(a, _mm_loadu_pd(mag + c + 1)),
                                             _mm_cmpgt_pd(a, _mm_loadu_pd(mag + c + 2)));
            const int mask = _mm_movemask_pd(_mm_and_pd(lower, upper));
            if (mask) {
                if (mask & 1) add_peak(c);
                if (mask & 2) add_peak(c + 1);
            }
        }
#endif
        for (; c + 2 < n; ++c) {
            const double a = mag[c];
            if (a > mag[c - 2] && a > mag[c - 1] && a > mag[c + 1] && a > mag[c + 2]) add_peak(c);
        }
    }

    // Refined positions: the vertex of the parabola through the raw magnitudes of each peak and its
    // neighbours. It lies within half a bin of a peak of the raw curve; a peak of the smoothed curve
    // can meet raw magnitudes without such a maximum (D >= 0, or a vertex farther away, not finite or
    // below 0), and keeps its bin.
    for (std::int64_t p = 0; p < P; ++p) {
        const std::int64_t c = bins[p];
        const double cd = static_cast<double>(c);
        const double A = amps[p];
        const double L = A - raw(c - 1);
        const double R = mag[c + 1] - A;
        const double D = R - L;
        const double position = (cd + (-1.0)) + ((D * 0.5 - L) / D);
        positions[p] = D < 0.0 && std::fabs(position - cd) <= 0.5 ? position : cd;
    }

    // Peak statistics.
    relaxed_store(x->peak_count, P);
    if (P > x->peak_count_high) relaxed_store(x->peak_count_high, P);
    relaxed_store(x->peak_bin_amp_sum, bin_amp);
    relaxed_store(x->peak_bin_sum, at_least_floor(bin_sum));
    relaxed_store(x->peak_amp_sum, at_least_floor(amp_sum));

    // Keep flags: a peak below both neighbours (1.0 ahead of the first) is dropped; the last two
    // always stay. Published only.
    if (filter) {
        std::int64_t* keep = x->keep;
        for (std::int64_t p = 0; p < P; ++p) keep[p] = 1;
        if (P >= 3)
            for (std::int64_t p = 0; p <= P - 3; ++p) {
                const double before = p == 0 ? 1.0 : amps[p - 1];
                if (amps[p] < before && amps[p] < amps[p + 1]) keep[p] = 0;
            }
    }

    for (int j = 0; j < kTopPeaks; ++j) {
        relaxed_store(x->top_amps[j], top_amps[j]);
        relaxed_store(x->top_ordinals[j], top_ordinals[j]);
    }

    // Fundamental and targets: the lowest of the strongest peaks (one at bin 0 only as the strongest
    // of all) moves by the ratio; the targets blend from pure transposition at peak 0 toward that same
    // displacement for the highest peaks.
    const bool targets_needed = inharmonic || correction == 2;
    double* const targets = x->targets;
    if (targets_needed) {
        std::int32_t f = top_ordinals[0];
        for (int j = 1; j < kTopPeaks; ++j)
            if (top_ordinals[j] < f && bins[top_ordinals[j]] != 0) f = top_ordinals[j];
        relaxed_store(x->fundamental, f);
        if (P > 0) {
            const double pf = positions[f];
            const double d = pf * s - pf;
            const double inv_p = 1.0 / static_cast<double>(P);
            double sum_t = 0.0, sum_ta = 0.0;
            for (std::int64_t j = 0; j < P; ++j) {
                const double xj = positions[j];
                const double w = std::sqrt(std::sqrt(static_cast<double>(j) * inv_p));
                const double h = xj * s;
                const double t = ((d + xj) - h) * w + h;
                targets[j] = t;
                sum_t += t;
                sum_ta += t * amps[j];
            }
            relaxed_store(x->target_amp_sum, sum_ta);
            relaxed_store(x->target_sum, at_least_floor(sum_t));
        } else {
            relaxed_store(x->target_amp_sum, 0.0);
            relaxed_store(x->target_sum, kFloor);
        }
    }

    // Clearing: the output, and the phase memory this frame fills (below, as the regions are made).
    double* const prev = x->prev_phase;
    double* const cur = x->cur_phase;
    std::memset(out_re, 0, bytes);
    std::memset(out_im, 0, bytes);

    // The transposition in octaves. It is infinite for a ratio of 0 (or infinity): such frames are
    // silent and leave no phase memory, like frames with fewer than two peaks.
    const double oct = (s < 1.0 ? std::log(s_inv) : std::log(s)) * kInvLn2;
    if (P >= 2 && std::isfinite(oct)) {
        const double inv_ov = 1.0 / ov;
        const double inv_n = 1.0 / static_cast<double>(n);
        const double inv_slope = 1.0 / slope;
        // Gains: the tilt, which grows with the source position, times the envelope correction.
        double* const gains = x->gains;
        const double tilt_factor = s < 1.0 ? inv_slope : slope;
        for (std::int64_t j = 0; j + 1 < P; ++j) {
            const double u = std::sqrt(positions[j] * inv_n) * oct;
            gains[j] = u * tilt_factor + (1.0 - u);
        }
        // Envelope correction: the envelope through the peak amplitudes at knots (the peak bins, or the
        // targets), read at the region's target and divided by its peak's amplitude, in the first knot
        // interval kappa[i] <= tgt < kappa[i+1]; no interval leaves 1. Knots that never decrease (the
        // peak bins always) hold at most one such interval: the one after the last knot not above the
        // target, followed upward while the targets rise.
        if (correction == 1 || correction == 2) {
            const bool by_bins = correction == 1;
            auto kappa = [&](std::int64_t i) { return by_bins ? static_cast<double>(bins[i]) : targets[i]; };
            bool ascending = true;
            for (std::int64_t i = 1; i < P && ascending; ++i) ascending = kappa(i - 1) <= kappa(i);
            std::int64_t last = 0;  // ascending knots: the last not above every target since the reset
            double reached = -std::numeric_limits<double>::infinity();
            for (std::int64_t j = 0; j + 1 < P; ++j) {
                const double tgt = inharmonic ? targets[j] : positions[j] * s + shift_bins;
                std::int64_t i = -1;
                if (ascending) {
                    if (!(tgt >= reached)) last = 0;
                    reached = tgt;
                    while (last + 1 < P && kappa(last + 1) <= tgt) ++last;
                    if (last + 1 < P && kappa(last) <= tgt && tgt < kappa(last + 1)) i = last;
                } else {
                    for (std::int64_t t = 0; t + 1 < P; ++t)
                        if (kappa(t) <= tgt && tgt < kappa(t + 1)) {
                            i = t;
                            break;
                        }
                }
                if (i < 0) continue;
                const double k0 = kappa(i), k1 = kappa(i + 1);
                const double g = (((amps[i + 1] - amps[i]) * (tgt - k0)) / (k1 - k0) + amps[i]) / amps[j];
                gains[j] = gains[j] * g;
            }
        }

        std::int64_t start = 0;
        for (std::int64_t j = 0; j + 1 < P; ++j) {
            const std::int64_t b0 = bins[j], b1 = bins[j + 1];
            const std::int64_t end = (b0 + b1) / 2;
            const double src = positions[j];
            const double tgt = inharmonic ? targets[j] : src * s + shift_bins;
            const double delta = tgt - src;
            const double G = gains[j];

            // A displacement that is not finite moves the region out of every spectrum, and one whose
            // phase advance overflows (an extreme ratio) has no angle to rotate by: either contributes
            // nothing and leaves no phase memory, so nothing that is not a number is carried on.
            const double theta = (delta * kTwoPi) * inv_ov + prev[b0];
            if (!std::isfinite(theta)) std::fill(cur + start, cur + end, 0.0);
            if (end > start && std::isfinite(theta)) {
                const double sn = std::sin(theta), cs = std::cos(theta);
                const double wrapped = wrap_phase(theta);
                const double whole = std::trunc(delta);
                const std::int64_t r = region_offset(delta, whole, n);
                const double frac = delta < 0.0 ? (delta - whole) + 1.0 : delta - whole;
                std::fill(cur + start, cur + end, wrapped);
                add_region(re, im, out_re, out_im, n, start, end, r, 1.0 - frac, frac, G, cs, sn);
            }
            start = end;
        }
        std::fill(cur + start, cur + n, 0.0);  // bins above the last region
    } else {
        std::memset(cur, 0, bytes);
    }

    // End of frame: publish, swap the phase stores, then mark the frame ready.
    relaxed_store(x->frame_count, x->frame_count + 1);
    relaxed_store(x->prev_phase, cur);
    relaxed_store(x->cur_phase, prev);
    std::memcpy(x->in_real_copy, re, bytes);
    std::memcpy(x->in_imag_copy, im, bytes);
    std::memcpy(x->out_real_copy, out_re, bytes);
    std::memcpy(x->out_imag_copy, out_im, bytes);
    std::atomic_ref<std::int32_t>(x->frame_ready).store(1, std::memory_order_release);
}

}  // namespace spectral

// The frame routine of wendra~: finds the spectral peaks of one frame, gives each peak a region of
// bins, moves every region as a block to its peak's transposed position with a phase rotation
// carried from frame to frame, and writes the sum of the moved regions as the output frame.
//
// Arithmetic is float64, each operation on its own and in the order written (no contraction, no
// reassociation), so that a frame gives the same result on every run and in every build. The regions'
// sines and cosines come from the routine's own sincos_many, several at a time, within 4 units in the
// last place of the library's.
#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "host/memory.h"
#include "wendra.h"

namespace spectral {
namespace {

using host::relaxed_load;
using host::relaxed_store;

constexpr double kTwoPi = 6.283185307179586;
constexpr double kPi = 3.141592653589793;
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

// ---------------------------------------------------------------- taps of the refined move

// With "refine" 1 a region moves by its whole displacement r plus a fraction f by reading each bin
// through five taps. The wrapper frames with a square-root Hann window and overlap-adds with it again,
// so a steady partial leaves the overlap-add as its sinusoid times the sum over frames of
// Hann(u) M(u) e^(-i 2 pi f u), where u is the time from a frame's centre in frames and M(u) = sum of
// w_j e^(i 2 pi j u) is what reading bin k - j with weight w_j does to the frame. That sum is constant
// (no modulation at the hop rate, so no partials a multiple of the overlap in bins away) when the
// Fourier transform of its term vanishes at the nonzero multiples of the overlap; it gives the partial
// its level when the transform at 0 is Hann's own. The taps meet both for the multiples 1 and 2 of the
// overlap on either side: five equations, solved here per region. (Reading bins k and k-1 with 1 - f
// and f instead leaves about -45 dB of modulation and loses up to 1.4 dB.) Overlaps below 4 keep the
// straight line between two bins.
constexpr int kTaps = 5;
struct RegionTaps {
    double w[kTaps];    // for bins c+2, c+1, c, c-1, c-2 (c = k - base)
    std::int64_t base;  // 0 or 1: the nearer of bins k and k-1 to the point read
};

// The Fourier transform of the Hann window over one frame, at x cycles per frame: sin(pi x) /
// (2 pi x (1 - x^2)), with its limits 1/2 at 0 and 1/4 at +-1.
double hann_transform(double x) {
    const double ax = std::fabs(x);
    if (ax < 1e-9) return 0.5;
    if (std::fabs(ax - 1.0) < 1e-9) return 0.25;
    return std::sin(kPi * x) / (2.0 * kPi * x * (1.0 - x * x));
}

// The same divided by sin(pi g) / pi, for x = m + g with m a whole number (so that the equations stay
// well posed as g goes to 0): (-1)^m / (2 x (1 - x^2)). Only for |x| >= 1.5.
double hann_transform_scaled(std::int64_t m, double g) {
    const double x = static_cast<double>(m) + g;
    return ((m & 1) ? -1.0 : 1.0) / (2.0 * x * (1.0 - x * x));
}

RegionTaps region_taps(double frac, double ov) {
    RegionTaps t{};
    // The point read lies frac below bin k: g below the nearer bin c (|g| <= 1/2).
    t.base = frac > 0.5 ? 1 : 0;
    const double g = frac > 0.5 ? frac - 1.0 : frac;
    const auto hop = static_cast<std::int64_t>(ov);
    if (!(ov >= 4.0) || static_cast<double>(hop) != ov) {
        // The straight line: bins k (1 - frac) and k-1 (frac), placed around c.
        t.base = 0;
        t.w[2] = 1.0 - frac;
        t.w[3] = frac;
        return t;
    }
    // Tap t reads bin c + 2 - t, that is j = t - 2 in M(u); row nu: sum of w_j H(nu - j + g).
    double a[kTaps][kTaps + 1];
    const std::int64_t nus[kTaps] = {0, hop, -hop, 2 * hop, -2 * hop};
    for (int r = 0; r < kTaps; ++r)
        for (int c = 0; c < kTaps; ++c) {
            const std::int64_t j = c - 2;
            a[r][c] = r == 0 ? hann_transform(static_cast<double>(-j) + g) : hann_transform_scaled(nus[r] - j, g);
        }
    for (int r = 0; r < kTaps; ++r) a[r][kTaps] = r == 0 ? 0.5 : 0.0;
    // Gaussian elimination with partial pivoting.
    for (int c = 0; c < kTaps; ++c) {
        int pivot = c;
        for (int r = c + 1; r < kTaps; ++r)
            if (std::fabs(a[r][c]) > std::fabs(a[pivot][c])) pivot = r;
        for (int k = 0; k <= kTaps; ++k) std::swap(a[c][k], a[pivot][k]);
        for (int r = c + 1; r < kTaps; ++r) {
            const double m = a[r][c] / a[c][c];
            for (int k = c; k <= kTaps; ++k) a[r][k] = a[r][k] - m * a[c][k];
        }
    }
    double w[kTaps];
    for (int c = kTaps - 1; c >= 0; --c) {
        double v = a[c][kTaps];
        for (int k = c + 1; k < kTaps; ++k) v = v - a[c][k] * w[k];
        w[c] = v / a[c][c];
    }
    for (int c = 0; c < kTaps; ++c) t.w[c] = w[c];
    return t;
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

// As add_run, for the refined estimate: each bin is read at `frac` below bin k through five taps
// around the nearest bin (w[0 ... 4] for bins c+2 ... c-2, c = k or k-1; bins outside 0 ... n-1 read
// as 0), chosen by region_taps so that the moved partial keeps its level and the overlap-add of the
// frames leaves no modulation at the hop rate.
template <int Step, bool Negate>
[[gnu::always_inline]] inline void add_run_taps(const double* __restrict re, const double* __restrict im,
                                                double* __restrict out_re, double* __restrict out_im,
                                                std::int64_t n, std::int64_t k0, std::int64_t count,
                                                std::int64_t dest, const RegionTaps& taps, double G, double cs,
                                                double sn) {
    for (std::int64_t i = 0; i < count; ++i) {
        const std::int64_t c = k0 + i - taps.base, d = dest + Step * i;
        double sr = 0.0, si = 0.0;
        for (int t = 0; t < kTaps; ++t) {
            const std::int64_t b = c + 2 - t;
            if (b < 0 || b >= n) continue;
            sr = sr + re[b] * taps.w[t];
            si = si + im[b] * taps.w[t];
        }
        const double xr = sr * G, xi = si * G;
        const double vi = xi * cs + xr * sn;
        out_re[d] = (xr * cs - xi * sn) + out_re[d];
        out_im[d] = (Negate ? -vi : vi) + out_im[d];
    }
}

// The bins start ... end-1 of a region moved by r (from region_offset), run by run of the fold.
[[gnu::always_inline]] inline void add_region(const double* re, const double* im, double* out_re, double* out_im,
                                              std::int64_t n, std::int64_t start, std::int64_t end, std::int64_t r,
                                              double keep_part, double frac, double G, double cs, double sn,
                                              const RegionTaps* taps) {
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
        if (taps) {
            if (run.step > 0) {
                if (run.negate) add_run_taps<1, true>(re, im, out_re, out_im, n, k0, used, dest, *taps, G, cs, sn);
                else add_run_taps<1, false>(re, im, out_re, out_im, n, k0, used, dest, *taps, G, cs, sn);
            } else {
                if (run.negate) add_run_taps<-1, true>(re, im, out_re, out_im, n, k0, used, dest, *taps, G, cs, sn);
                else add_run_taps<-1, false>(re, im, out_re, out_im, n, k0, used, dest, *taps, G, cs, sn);
            }
        } else if (run.step > 0) {
            if (run.negate) add_run<1, true>(re, im, out_re, out_im, k0, used, dest, keep_part, frac, G, cs, sn);
            else add_run<1, false>(re, im, out_re, out_im, k0, used, dest, keep_part, frac, G, cs, sn);
        } else {
            if (run.negate) add_run<-1, true>(re, im, out_re, out_im, k0, used, dest, keep_part, frac, G, cs, sn);
            else add_run<-1, false>(re, im, out_re, out_im, k0, used, dest, keep_part, frac, G, cs, sn);
        }
        k += count;
    }
}

// ---------------------------------------------------------------- sine and cosine of the regions

// sin and cos of angles up to 10^6 in magnitude, written so that the compiler runs several at once:
// the angle less the nearest multiple q of pi/2 (pi/2 in four parts of 33 bits and a tail, so that
// each product with q < 2^20 is exact and the remainder keeps its precision however close the angle
// lies to a multiple), then the sine and cosine polynomials of that remainder (|r| <= pi/4, the
// classic kernels of error below one unit in the last place) and the quadrant from q's low bits.
constexpr double kSinCosLimit = 1.0e6;
constexpr double kTwoOverPi = 6.36619772367581382433e-01;
constexpr double kRoundMagic = 6755399441055744.0;  // 1.5 * 2^52: adding it rounds to a whole number
constexpr double kPio2Part1 = 1.57079632673412561417e+00;
constexpr double kPio2Part2 = 6.07710050630396597660e-11;
constexpr double kPio2Part3 = 2.02226624871116645580e-21;
constexpr double kPio2Tail = 8.47842766036889956997e-32;
constexpr double kS1 = -1.66666666666666324348e-01, kS2 = 8.33333333332248946124e-03,
                 kS3 = -1.98412698298579493134e-04, kS4 = 2.75573137070700676789e-06,
                 kS5 = -2.50507602534068634195e-08, kS6 = 1.58969099521155010221e-10;
constexpr double kC1 = 4.16666666666666019037e-02, kC2 = -1.38888888888741095749e-03,
                 kC3 = 2.48015872894767294178e-05, kC4 = -2.75573143513906633035e-07,
                 kC5 = 2.08757232129817482790e-09, kC6 = -1.13596475577881948265e-11;

[[gnu::always_inline]] inline void sincos_many(const double* __restrict angles, double* __restrict sines,
                                               double* __restrict cosines, std::int64_t count) {
    for (std::int64_t i = 0; i < count; ++i) {
        const double v = angles[i];
        const double shifted = v * kTwoOverPi + kRoundMagic;
        const double q = shifted - kRoundMagic;
        const std::uint64_t quadrant = std::bit_cast<std::uint64_t>(shifted);  // q modulo 4 in the low bits
        const double r = (((v - q * kPio2Part1) - q * kPio2Part2) - q * kPio2Part3) - q * kPio2Tail;
        const double z = r * r;
        const double sr = r + (z * r) * (kS1 + z * (kS2 + z * (kS3 + z * (kS4 + z * (kS5 + z * kS6)))));
        const double hz = 0.5 * z;
        const double w = 1.0 - hz;
        const double cr = w + (((1.0 - w) - hz) + z * (z * (kC1 + z * (kC2 + z * (kC3 + z * (kC4 + z * (kC5 + z * kC6)))))));
        const bool odd = (quadrant & 1) != 0;
        const std::uint64_t sin_sign = (quadrant & 2) << 62;
        const std::uint64_t cos_sign = ((quadrant + 1) & 2) << 62;
        sines[i] = std::bit_cast<double>(std::bit_cast<std::uint64_t>(odd ? cr : sr) ^ sin_sign);
        cosines[i] = std::bit_cast<double>(std::bit_cast<std::uint64_t>(odd ? sr : cr) ^ cos_sign);
    }
    // Angles beyond the reduction above (and not finite ones) take the library's functions.
    for (std::int64_t i = 0; i < count; ++i)
        if (!(std::fabs(angles[i]) <= kSinCosLimit)) {
            sines[i] = std::sin(angles[i]);
            cosines[i] = std::cos(angles[i]);
        }
}

// ---------------------------------------------------------------- the steps of a frame

// The offset from the middle bin, within half a bin, of the frequency of a partial whose peak bin has
// magnitude `centre` and neighbours `below` and `above`, as the wrapper's window shapes it: its main
// lobe is exactly known, so the ratio of the larger neighbour to the peak gives the offset. With an
// overlap (a square-root Hann window, a sine window: |W(d)| = cos(pi d) / (1 - 4 d^2)) the ratio rho
// at an offset of d bins toward the larger neighbour is (1 + 2d) / (3 - 2d), so d = (3 rho - 1) /
// (2 + 2 rho); without (no window: |W(d)| = |sin(pi d) / (pi d)|), rho = d / (1 - d) and d = rho /
// (1 + rho). 0 where the three make no maximum.
[[gnu::always_inline]] inline double window_offset(double below, double centre, double above, bool sine_window) {
    if (!(centre > 0.0 && centre >= below && centre >= above)) return 0.0;
    const bool up = above >= below;
    const double rho = (up ? above : below) / centre;
    double d = sine_window ? (3.0 * rho - 1.0) / (2.0 + 2.0 * rho) : rho / (1.0 + rho);
    d = std::clamp(d, 0.0, 0.5);
    return up ? d : -d;
}

// The settings and constants of one frame, read once.
struct FrameSettings {
    double s, s_inv, freqshift, slope, coef, shift_bins, ov;
    bool smooth, filter, inharmonic, refine;
    std::int32_t correction;
};

FrameSettings read_settings(const wendra* x) {
    FrameSettings f{};
    f.s = relaxed_load(x->scale);
    f.freqshift = relaxed_load(x->freqshift);
    f.slope = relaxed_load(x->slope);
    f.coef = relaxed_load(x->coef);
    f.smooth = relaxed_load(x->smooth) != 0;
    f.filter = relaxed_load(x->filter) != 0;
    f.inharmonic = relaxed_load(x->inharmonic) != 0;
    f.refine = relaxed_load(x->refine) != 0;
    f.correction = relaxed_load(x->correction);
    // A hop longer than the frame has an overlap below 1, taken as the real ratio.
    const std::int64_t N = x->frame_size, H = x->hop_size;
    f.s_inv = 1.0 / f.s;
    f.shift_bins = (static_cast<double>(N) * f.freqshift) / x->sample_rate;
    f.ov = H <= N ? static_cast<double>(N / H) : static_cast<double>(N) / static_cast<double>(H);
    return f;
}

// What the peak scan gathers besides the peak arrays.
struct PeakScan {
    double top_amps[kTopPeaks] = {};
    std::int32_t top_ordinals[kTopPeaks] = {};
    double bin_amp = 0.0, bin_sum = 0.0, amp_sum = 0.0;
    std::int64_t count = 0;  // P
};

[[gnu::always_inline]] inline void compute_magnitudes(double* __restrict mag, const double* re, const double* im,
                                                      std::int64_t n) {
    for (std::int64_t k = 0; k < n; ++k) mag[k] = std::sqrt(re[k] * re[k] + im[k] * im[k]);
}

// Peak at bin c: its bin and amplitude, its place in the strongest-peak list (equal amplitudes keep the
// earlier peak ahead) and the sums. The list runs from the strongest down, so a peak that is not
// stronger than its last entry (most peaks of a noisy frame) is not looked for a place in it.
[[gnu::always_inline]] inline void add_peak(wendra* x, PeakScan& scan, std::int64_t c) {
    const double cd = static_cast<double>(c);
    const double A = x->magnitudes[c];
    const std::int64_t P = scan.count;
    x->peak_bins[P] = c;
    x->peak_amps[P] = A;
    if (scan.top_amps[kTopPeaks - 1] < A)
        for (int j = 0; j < kTopPeaks; ++j)
            if (scan.top_amps[j] < A) {
                for (int k = kTopPeaks - 1; k > j; --k) {
                    scan.top_amps[k] = scan.top_amps[k - 1];
                    scan.top_ordinals[k] = scan.top_ordinals[k - 1];
                }
                scan.top_amps[j] = A;
                scan.top_ordinals[j] = static_cast<std::int32_t>(P);
                break;
            }
    scan.bin_amp += A * cd;
    scan.bin_sum += cd;
    scan.amp_sum += A;
    scan.count = P + 1;
}

// Bin c is a peak when its peak-finding value (smoothed or raw) is above those of bins c-2 ... c+2,
// bins below 0 counting as 0.
[[gnu::always_inline]] inline void scan_peaks(wendra* x, const FrameSettings& f, std::int64_t n, PeakScan& scan) {
    const double* const mag = x->magnitudes;
    auto raw = [mag](std::int64_t k) { return k < 0 ? 0.0 : mag[k]; };
    if (f.smooth) {
        // The smoothing runs upward from 0.0 below bin 0; only a window of five values is kept.
        double w0 = 0.0, w1 = 0.0, w2 = 0.0, w3 = 0.0;  // values of bins i-4 ... i-1
        for (std::int64_t i = 0; i < n; ++i) {
            const double v = (mag[i] - w3) * f.coef + w3;
            if (i >= 2 && w2 > w0 && w2 > w1 && w2 > w3 && w2 > v) add_peak(x, scan, i - 2);
            w0 = w1;
            w1 = w2;
            w2 = w3;
            w3 = v;
        }
        return;
    }
    for (std::int64_t c = 0; c < 2 && c + 2 < n; ++c) {
        const double a = mag[c];
        if (a > raw(c - 2) && a > raw(c - 1) && a > mag[c + 1] && a > mag[c + 2]) add_peak(x, scan, c);
    }
    // Bins 2 ... n-3: the test for every bin at once, as flags (no branch, so the compiler takes
    // several bins per instruction), then the flags read eight at a time; peaks come in rising order.
    std::uint8_t* const flags = x->peak_flags;
    for (std::int64_t c = 2; c + 2 < n; ++c) {
        const double a = mag[c];
        flags[c] = static_cast<std::uint8_t>((a > mag[c - 2]) & (a > mag[c - 1]) & (a > mag[c + 1]) & (a > mag[c + 2]));
    }
    std::int64_t c = 2;
    for (; c + 8 <= n - 2; c += 8) {
        std::uint64_t word;
        std::memcpy(&word, flags + c, sizeof word);
        for (; word != 0; word &= word - 1) add_peak(x, scan, c + (__builtin_ctzll(word) >> 3));
    }
    for (; c + 2 < n; ++c)
        if (flags[c]) add_peak(x, scan, c);
}

// Refined positions. By default the vertex of the parabola through the raw magnitudes of each peak
// and its neighbours; it lies within half a bin of a peak of the raw curve. A peak of the smoothed
// curve can meet raw magnitudes without such a maximum (D >= 0, or a vertex farther away, not finite
// or below 0), and keeps its bin. With "refine" 1 the offset that the wrapper's window gives the ratio
// of the larger neighbour to the peak (window_offset): exact for a lone partial, where the parabola
// is off by several hundredths of a bin (up to 12 cents at ratio 0.5).
[[gnu::always_inline]] inline void refine_positions(wendra* x, bool refine, bool sine_window, std::int64_t P) {
    const double* const mag = x->magnitudes;
    const std::int64_t* const bins = x->peak_bins;
    const double* const amps = x->peak_amps;
    double* const positions = x->peak_positions;
    for (std::int64_t p = 0; p < P; ++p) {
        const std::int64_t c = bins[p];
        const double cd = static_cast<double>(c);
        const double A = amps[p];
        const double below = c > 0 ? mag[c - 1] : 0.0;
        if (refine) {
            positions[p] = cd + window_offset(below, A, mag[c + 1], sine_window);
            continue;
        }
        const double L = A - below;
        const double R = mag[c + 1] - A;
        const double D = R - L;
        const double position = (cd + (-1.0)) + ((D * 0.5 - L) / D);
        positions[p] = D < 0.0 && std::fabs(position - cd) <= 0.5 ? position : cd;
    }
}

void publish_peaks(wendra* x, const PeakScan& scan) {
    const std::int64_t P = scan.count;
    relaxed_store(x->peak_count, P);
    if (P > x->peak_count_high) relaxed_store(x->peak_count_high, P);
    relaxed_store(x->peak_bin_amp_sum, scan.bin_amp);
    relaxed_store(x->peak_bin_sum, at_least_floor(scan.bin_sum));
    relaxed_store(x->peak_amp_sum, at_least_floor(scan.amp_sum));
    for (int j = 0; j < kTopPeaks; ++j) {
        relaxed_store(x->top_amps[j], scan.top_amps[j]);
        relaxed_store(x->top_ordinals[j], scan.top_ordinals[j]);
    }
}

// Keep flags: a peak below both neighbours (1.0 ahead of the first) is dropped; the last two always
// stay. Published only.
void set_keep_flags(wendra* x, std::int64_t P) {
    std::int64_t* const keep = x->keep;
    const double* const amps = x->peak_amps;
    for (std::int64_t p = 0; p < P; ++p) keep[p] = 1;
    if (P >= 3)
        for (std::int64_t p = 0; p <= P - 3; ++p) {
            const double before = p == 0 ? 1.0 : amps[p - 1];
            if (amps[p] < before && amps[p] < amps[p + 1]) keep[p] = 0;
        }
}

// Fundamental and targets: the lowest of the strongest peaks (one at bin 0 only as the strongest of
// all) moves by the ratio; the targets blend from pure transposition at peak 0 toward that same
// displacement for the highest peaks.
[[gnu::always_inline]] inline void compute_targets(wendra* x, const PeakScan& scan, double s) {
    const std::int64_t P = scan.count;
    const double* const positions = x->peak_positions;
    double* const targets = x->targets;
    std::int32_t f = scan.top_ordinals[0];
    for (int j = 1; j < kTopPeaks; ++j)
        if (scan.top_ordinals[j] < f && x->peak_bins[scan.top_ordinals[j]] != 0) f = scan.top_ordinals[j];
    relaxed_store(x->fundamental, f);
    if (P == 0) {
        relaxed_store(x->target_amp_sum, 0.0);
        relaxed_store(x->target_sum, kFloor);
        return;
    }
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
        sum_ta += t * x->peak_amps[j];
    }
    relaxed_store(x->target_amp_sum, sum_ta);
    relaxed_store(x->target_sum, at_least_floor(sum_t));
}

// Where region j's peak goes, in bins.
[[gnu::always_inline]] inline double region_target(const wendra* x, const FrameSettings& f, std::int64_t j) {
    return f.inharmonic ? x->targets[j] : x->peak_positions[j] * f.s + f.shift_bins;
}

// Gains of the regions: the tilt, which grows with the source position and the transposition in
// octaves, times the envelope correction.
[[gnu::always_inline]] inline void compute_gains(wendra* x, const FrameSettings& f, std::int64_t P, std::int64_t n,
                                                 double oct) {
    const double inv_n = 1.0 / static_cast<double>(n);
    const double tilt_factor = f.s < 1.0 ? 1.0 / f.slope : f.slope;
    for (std::int64_t j = 0; j + 1 < P; ++j) {
        const double u = std::sqrt(x->peak_positions[j] * inv_n) * oct;
        x->gains[j] = u * tilt_factor + (1.0 - u);
    }
}

// Envelope correction: the envelope through the peak amplitudes at knots (the peak bins, or the
// targets), read at the region's target and divided by its peak's amplitude, in the first knot
// interval kappa[i] <= tgt < kappa[i+1]; no interval leaves 1. Knots that never decrease (the peak bins
// always) hold at most one such interval: the one after the last knot not above the target, followed
// upward while the targets rise.
[[gnu::always_inline]] inline void correct_gains(wendra* x, const FrameSettings& f, std::int64_t P) {
    const std::int64_t* const bins = x->peak_bins;
    const double* const amps = x->peak_amps;
    const double* const targets = x->targets;
    const bool by_bins = f.correction == 1;
    auto kappa = [&](std::int64_t i) { return by_bins ? static_cast<double>(bins[i]) : targets[i]; };
    bool ascending = true;
    for (std::int64_t i = 1; i < P && ascending; ++i) ascending = kappa(i - 1) <= kappa(i);
    std::int64_t last = 0;  // ascending knots: the last not above every target since the reset
    double reached = -std::numeric_limits<double>::infinity();
    for (std::int64_t j = 0; j + 1 < P; ++j) {
        const double tgt = region_target(x, f, j);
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
        x->gains[j] = x->gains[j] * g;
    }
}

// The rotation of every region: the phase advance of its displacement over one hop, added to the
// rotation the previous frame gave the region holding its peak's bin; then their sines and cosines,
// all at once.
[[gnu::always_inline]] inline void region_rotations(wendra* x, const FrameSettings& f, std::int64_t P) {
    const double inv_ov = 1.0 / f.ov;
    const double* const prev = x->prev_phase;
    double* const theta = x->region_phase;
    for (std::int64_t j = 0; j + 1 < P; ++j) {
        const double delta = region_target(x, f, j) - x->peak_positions[j];
        theta[j] = (delta * kTwoPi) * inv_ov + prev[x->peak_bins[j]];
    }
    sincos_many(theta, x->region_sin, x->region_cos, P - 1);
}

// Moves every region (bins from halfway between its peak and the one below to halfway to the next)
// by its displacement, rotated and scaled by its gain, into the cleared output, and records its wrapped
// rotation as the phase memory of its bins.
[[gnu::always_inline]] inline void move_regions(wendra* x, const FrameSettings& f, const double* re, const double* im,
                                                double* out_re, double* out_im, std::int64_t P, std::int64_t n) {
    double* const cur = x->cur_phase;
    std::int64_t start = 0;
    for (std::int64_t j = 0; j + 1 < P; ++j) {
        const std::int64_t end = (x->peak_bins[j] + x->peak_bins[j + 1]) / 2;
        const double delta = region_target(x, f, j) - x->peak_positions[j];
        const double theta = x->region_phase[j];
        // A displacement that is not finite moves the region out of every spectrum, and one whose phase
        // advance overflows (an extreme ratio) has no angle to rotate by: either contributes nothing and
        // leaves no phase memory, so nothing that is not a number is carried on.
        if (!std::isfinite(theta)) std::fill(cur + start, cur + end, 0.0);
        if (end > start && std::isfinite(theta)) {
            const double whole = std::trunc(delta);
            const std::int64_t r = region_offset(delta, whole, n);
            const double frac = delta < 0.0 ? (delta - whole) + 1.0 : delta - whole;
            std::fill(cur + start, cur + end, wrap_phase(theta));
            if (f.refine) {
                const RegionTaps taps = region_taps(frac, f.ov);
                add_region(re, im, out_re, out_im, n, start, end, r, 1.0 - frac, frac, x->gains[j], x->region_cos[j],
                           x->region_sin[j], &taps);
            } else {
                add_region(re, im, out_re, out_im, n, start, end, r, 1.0 - frac, frac, x->gains[j], x->region_cos[j],
                           x->region_sin[j], nullptr);
            }
        }
        start = end;
    }
    std::fill(cur + start, cur + n, 0.0);  // bins above the last region
}

// End of frame: publish, swap the phase stores, then mark the frame ready.
void finish_frame(wendra* x, const double* re, const double* im, const double* out_re, const double* out_im,
                  std::size_t bytes) {
    double* const prev = x->prev_phase;
    double* const cur = x->cur_phase;
    relaxed_store(x->frame_count, x->frame_count + 1);
    relaxed_store(x->prev_phase, cur);
    relaxed_store(x->cur_phase, prev);
    std::memcpy(x->in_real_copy, re, bytes);
    std::memcpy(x->in_imag_copy, im, bytes);
    std::memcpy(x->out_real_copy, out_re, bytes);
    std::memcpy(x->out_imag_copy, out_im, bytes);
    std::atomic_ref<std::int32_t>(x->frame_ready).store(1, std::memory_order_release);
}

}  // namespace

// Built three times, for AVX-512, AVX2 and the baseline; the loader picks one at run time. All make
// the same operations in the same order (no contraction into fused multiply-adds), so results are
// identical. WENDRA_BASELINE_ONLY builds the baseline alone (the tests compare it with the module).
#if defined(WENDRA_BASELINE_ONLY)
#define WENDRA_TARGETS
#else
#define WENDRA_TARGETS [[gnu::target_clones("avx512f", "avx2", "default")]]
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
    const FrameSettings f = read_settings(x);

    compute_magnitudes(x->magnitudes, re, im, n);
    PeakScan scan;
    scan_peaks(x, f, n, scan);
    const std::int64_t P = scan.count;
    refine_positions(x, f.refine, x->hop_size < x->frame_size, P);
    publish_peaks(x, scan);
    if (f.filter) set_keep_flags(x, P);
    if (f.inharmonic || f.correction == 2) compute_targets(x, scan, f.s);

    std::memset(out_re, 0, bytes);
    std::memset(out_im, 0, bytes);
    // The transposition in octaves. It is infinite for a ratio of 0 (or infinity): such frames are
    // silent and leave no phase memory, like frames with fewer than two peaks.
    const double oct = (f.s < 1.0 ? std::log(f.s_inv) : std::log(f.s)) * kInvLn2;
    if (P >= 2 && std::isfinite(oct)) {
        compute_gains(x, f, P, n, oct);
        if (f.correction == 1 || f.correction == 2) correct_gains(x, f, P);
        region_rotations(x, f, P);
        move_regions(x, f, re, im, out_re, out_im, P, n);
    } else {
        std::memset(x->cur_phase, 0, bytes);
    }
    finish_frame(x, re, im, out_re, out_im, bytes);
}

WENDRA_TARGETS void sincos_block(const double* angles, double* sines, double* cosines, std::int64_t count) {
    sincos_many(angles, sines, cosines, count);
}

}  // namespace spectral

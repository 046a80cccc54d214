#pragma once
// tundal~: the reader for four time points at once, in AVX2 (used when the processor has it; the
// scalar reader of tundal_engine.h is the fall-back and reads the rest). Private to the player.
//
// The four time points are the four lanes of a register: the positions, the frame positions, the
// coefficients and the values. For each lane the four frames i .. i+3 are loaded as rows and
// transposed, so that frame k of every lane sits in one register. The arithmetic is the scalar
// reader's, operation for operation (no fused multiply-add), so both give the same bits.
//
// Everything here is compiled for AVX2 through function attributes, never through the build
// flags: no AVX2 instruction can leak into code the processor may run without the check.
#include <immintrin.h>

#include <cstdint>

#include "tundal_reader.h"

#define TUNDAL_AVX2 __attribute__((target("avx2"), always_inline)) inline
#define TUNDAL_AVX2_ENTRY __attribute__((target("avx2")))

namespace tundal_detail::avx2 {

// What the four-lane reader needs of a locked buffer, in registers.
struct Source {
    const float* samples;
    std::int64_t frames;
    std::int64_t channels;
    __m256d r;     // the buffer's samples per ms
    __m256d last;  // F - 1
    std::int32_t limit;  // frames i with i < limit have frames i + 1 .. i + 3 in the buffer

    TUNDAL_AVX2 explicit Source(const LockedBuffer& b)
        : samples(b.samples),
          frames(b.frame_count),
          channels(b.channel_count),
          r(_mm256_set1_pd(b.buffer_samples_per_ms)),
          last(_mm256_set1_pd(static_cast<double>(b.frame_count - 1))),
          limit(static_cast<std::int32_t>(b.frame_count - 3)) {}
};

// Buffers this long are read one time point at a time (frame indices do not fit 32 bits).
inline constexpr std::int64_t kMaxFrames = 0x7fffffff;

struct Tap4 {
    const float* f0[4];  // frame i of each lane
    __m256d c0, c1, c2, c3;
};

// The four-lane tap at times P. False when some lane's window reaches past the last frame: the
// caller then reads those four time points with the scalar reader (which repeats the last frame).
template <int KnownC = 0, bool Check = true>
TUNDAL_AVX2 bool tap4(const Source& s, __m256d P, Tap4& t) {
    const std::int64_t C = KnownC > 0 ? KnownC : s.channels;
    __m256d q = _mm256_mul_pd(P, s.r);
    q = _mm256_max_pd(q, _mm256_setzero_pd());  // a NaN lane becomes 0, as in the scalar reader
    q = _mm256_min_pd(q, s.last);
    const __m128i i = _mm256_cvttpd_epi32(q);
    alignas(16) std::int32_t idx[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(idx), i);
    if (Check && (idx[0] >= s.limit || idx[1] >= s.limit || idx[2] >= s.limit || idx[3] >= s.limit)) return false;
    const __m256d tt = _mm256_sub_pd(q, _mm256_cvtepi32_pd(i));
    const __m256d one = _mm256_set1_pd(1.0), two = _mm256_set1_pd(2.0), half = _mm256_set1_pd(0.5);
    const __m256d minus_k = _mm256_set1_pd(-kSixth);
    const __m256d a = _mm256_mul_pd(_mm256_add_pd(tt, one), tt);
    const __m256d b = _mm256_mul_pd(_mm256_sub_pd(one, tt), _mm256_sub_pd(two, tt));
    t.c2 = _mm256_mul_pd(_mm256_mul_pd(half, _mm256_sub_pd(two, tt)), a);
    t.c3 = _mm256_mul_pd(_mm256_mul_pd(minus_k, _mm256_sub_pd(one, tt)), a);
    t.c1 = _mm256_mul_pd(_mm256_mul_pd(half, _mm256_add_pd(tt, one)), b);
    t.c0 = _mm256_mul_pd(_mm256_mul_pd(minus_k, tt), b);
    for (int l = 0; l < 4; ++l) t.f0[l] = s.samples + static_cast<std::int64_t>(idx[l]) * C;
    return true;
}

// (x0 c0 + x2 c2) + (x1 c1 + x3 c3), as the scalar reader groups it.
TUNDAL_AVX2 __m256d combine(const Tap4& t, __m128 x0, __m128 x1, __m128 x2, __m128 x3) {
    const __m256d lo = _mm256_add_pd(_mm256_mul_pd(_mm256_cvtps_pd(x0), t.c0), _mm256_mul_pd(_mm256_cvtps_pd(x2), t.c2));
    const __m256d hi = _mm256_add_pd(_mm256_mul_pd(_mm256_cvtps_pd(x1), t.c1), _mm256_mul_pd(_mm256_cvtps_pd(x3), t.c3));
    return _mm256_add_pd(lo, hi);
}

// Rows r0 .. r3 (one per lane) into columns (one per element).
TUNDAL_AVX2 void transpose(__m128& r0, __m128& r1, __m128& r2, __m128& r3) { _MM_TRANSPOSE4_PS(r0, r1, r2, r3); }

// Two floats from `lo` into the low half and two from `hi` into the high half (unaligned loads).
TUNDAL_AVX2 __m128 load_two(const float* lo, const float* hi) {
    return _mm_castsi128_ps(_mm_unpacklo_epi64(_mm_loadu_si64(lo), _mm_loadu_si64(hi)));
}

// The only channel of a one-channel buffer: a lane's four frames are four consecutive floats.
TUNDAL_AVX2 __m256d mono4(const Tap4& t) {
    __m128 r0 = _mm_loadu_ps(t.f0[0]), r1 = _mm_loadu_ps(t.f0[1]), r2 = _mm_loadu_ps(t.f0[2]), r3 = _mm_loadu_ps(t.f0[3]);
    transpose(r0, r1, r2, r3);
    return combine(t, r0, r1, r2, r3);
}

// Channel ch alone of a C-channel buffer.
TUNDAL_AVX2 __m256d single4(const Tap4& t, std::int64_t C, std::int64_t ch) {
    __m128 r[4];
    for (int l = 0; l < 4; ++l) {
        const float* f = t.f0[l] + ch;
        r[l] = _mm_setr_ps(f[0], f[C], f[2 * C], f[3 * C]);
    }
    transpose(r[0], r[1], r[2], r[3]);
    return combine(t, r[0], r[1], r[2], r[3]);
}

// Channels ch and ch + 1 of a C-channel buffer.
TUNDAL_AVX2 void pair4(const Tap4& t, std::int64_t C, std::int64_t ch, __m256d& va, __m256d& vb) {
    __m128 a[4], b[4];  // frames 0 and 1, then 2 and 3, of channels ch, ch + 1
    for (int l = 0; l < 4; ++l) {
        const float* f = t.f0[l] + ch;
        if (C == 2) {
            a[l] = _mm_loadu_ps(f);
            b[l] = _mm_loadu_ps(f + 4);
        } else {
            a[l] = load_two(f, f + C);
            b[l] = load_two(f + 2 * C, f + 3 * C);
        }
    }
    transpose(a[0], a[1], a[2], a[3]);  // x0 ch, x0 ch+1, x1 ch, x1 ch+1
    transpose(b[0], b[1], b[2], b[3]);  // x2 ch, x2 ch+1, x3 ch, x3 ch+1
    va = combine(t, a[0], a[2], b[0], b[2]);
    vb = combine(t, a[1], a[3], b[1], b[3]);
}

// Channels ch .. ch + 3 of a C-channel buffer.
TUNDAL_AVX2 void quad4(const Tap4& t, std::int64_t C, std::int64_t ch, __m256d (&v)[4]) {
    __m128 x[4][4];  // frame k, channel c: the four lanes
    for (int k = 0; k < 4; ++k) {
        for (int l = 0; l < 4; ++l) x[k][l] = _mm_loadu_ps(t.f0[l] + k * C + ch);
        transpose(x[k][0], x[k][1], x[k][2], x[k][3]);
    }
    for (int c = 0; c < 4; ++c) v[c] = combine(t, x[0][c], x[1][c], x[2][c], x[3][c]);
}

// The fixed mapping (see FixedMap), four time points at once.
template <int O, int C>
TUNDAL_AVX2 void fixed_values4(const Tap4& t, __m256d (&v)[FixedMap<O, C>::V]) {
    constexpr int V = FixedMap<O, C>::V;
    const __m256d half = _mm256_set1_pd(0.5), quarter = _mm256_set1_pd(0.25);
    if constexpr (C == 1) {
        v[0] = mono4(t);
    } else if constexpr (C == 2) {
        __m256d a, b;
        pair4(t, 2, 0, a, b);
        if constexpr (V == 2) {
            v[0] = a;
            v[1] = b;
        } else {
            v[0] = _mm256_mul_pd(_mm256_add_pd(a, b), half);
        }
    } else {
        __m256d x[4];
        quad4(t, 4, 0, x);
        if constexpr (V == 4) {
            for (int k = 0; k < 4; ++k) v[k] = x[k];
        } else if constexpr (V == 2) {
            v[0] = _mm256_mul_pd(_mm256_add_pd(x[0], x[1]), half);
            v[1] = _mm256_mul_pd(_mm256_add_pd(x[2], x[3]), half);
        } else {
            v[0] = _mm256_mul_pd(_mm256_add_pd(_mm256_add_pd(x[0], x[1]), _mm256_add_pd(x[2], x[3])), quarter);
        }
    }
}

// The sample counters k .. k + 3 of the lanes, counted up by four (exact as doubles).
TUNDAL_AVX2 __m256d first_counts() { return _mm256_setr_pd(0.0, 1.0, 2.0, 3.0); }
TUNDAL_AVX2 __m256d next_counts(__m256d n) { return _mm256_add_pd(n, _mm256_set1_pd(4.0)); }

// ---- fixed-count runs ----
// Sample k of a run reads at base + k inc (and a crossfade's gain is gain + (k + 1) step), so the
// lanes need no chain of additions. Runs return how many samples they wrote: a multiple of four,
// the caller writes the rest with the scalar reader.

// True when every time point base + k inc + offset, 0 <= k < count, has its window inside the
// buffer (computed as the lanes compute it). The frame position is monotonic in k, so the two ends
// decide.
TUNDAL_AVX2 std::int64_t frame_of(const LockedBuffer& b, double p) {
    const double last = static_cast<double>(b.frame_count - 1);
    double q = p * b.buffer_samples_per_ms;
    q = q > 0.0 ? (q < last ? q : last) : 0.0;
    return static_cast<std::int64_t>(q);
}
TUNDAL_AVX2 bool run_inside(const LockedBuffer& b, double base, double inc, std::int64_t count, double offset = 0.0) {
    if (count <= 0) return false;
    const double first = base + 0.0 * inc, final = base + static_cast<double>(count - 1) * inc;
    const std::int64_t limit = b.frame_count - 3;
    return frame_of(b, first + offset) < limit && frame_of(b, final + offset) < limit;
}

// Four output samples of the fixed mapping at the times P, into out[o][k..k+3]: vectorised when the
// four taps lie inside the buffer, one by one through the scalar reader otherwise.
template <int O, int C, bool Check>
TUNDAL_AVX2 void fixed_step4(const LockedBuffer& b, const Source& s, __m256d P, double* const* out, std::int64_t k) {
    constexpr int V = FixedMap<O, C>::V;
    Tap4 t;
    if (tap4<C, Check>(s, P, t)) [[likely]] {
        __m256d v[V];
        fixed_values4<O, C>(t, v);
        for (int o = 0; o < V; ++o) _mm256_storeu_pd(out[o] + k, v[o]);
    } else {
        alignas(32) double p[4];
        _mm256_store_pd(p, P);
        for (int l = 0; l < 4; ++l) {
            double v[V];
            FixedMap<O, C>::values(b, p[l], v);
            for (int o = 0; o < V; ++o) out[o][k + l] = v[o];
        }
    }
}

template <int O, int C, bool Check>
TUNDAL_AVX2 std::int64_t fixed_plain_loop(const LockedBuffer& b, double* const* out, double base, double inc,
                                          std::int64_t count) {
    const Source s(b);
    const __m256d base4 = _mm256_set1_pd(base), inc4 = _mm256_set1_pd(inc);
    std::int64_t k = 0;
    for (__m256d n = first_counts(); k + 4 <= count; k += 4, n = next_counts(n)) {
        fixed_step4<O, C, Check>(b, s, _mm256_add_pd(base4, _mm256_mul_pd(n, inc4)), out, k);
    }
    return k;
}

template <int O, int C>
TUNDAL_AVX2_ENTRY std::int64_t fixed_plain(const LockedBuffer& b, double* const* out, double base, double inc,
                                           std::int64_t count) {
    if (b.frame_count > kMaxFrames) return 0;
    if (run_inside(b, base, inc, count)) return fixed_plain_loop<O, C, false>(b, out, base, inc, count);
    return fixed_plain_loop<O, C, true>(b, out, base, inc, count);
}

template <int O, int C, bool Check>
TUNDAL_AVX2 std::int64_t fixed_crossfade_loop(const LockedBuffer& b, double* const* out, double base, double inc,
                                              double len, double gain, double step, std::int64_t count) {
    constexpr int V = FixedMap<O, C>::V;
    const Source s(b);
    const __m256d base4 = _mm256_set1_pd(base), inc4 = _mm256_set1_pd(inc), len4 = _mm256_set1_pd(len);
    const __m256d gain4 = _mm256_set1_pd(gain), step4 = _mm256_set1_pd(step), one = _mm256_set1_pd(1.0);
    std::int64_t k = 0;
    for (__m256d n = first_counts(); k + 4 <= count; k += 4, n = next_counts(n)) {
        const __m256d P = _mm256_add_pd(base4, _mm256_mul_pd(n, inc4));
        const __m256d G = _mm256_add_pd(gain4, _mm256_mul_pd(_mm256_add_pd(n, one), step4));
        Tap4 tm, tt;
        if (tap4<C, Check>(s, P, tm) && tap4<C, Check>(s, _mm256_add_pd(P, len4), tt)) [[likely]] {
            __m256d vm[V], vt[V];
            fixed_values4<O, C>(tm, vm);
            fixed_values4<O, C>(tt, vt);
            for (int o = 0; o < V; ++o)
                _mm256_storeu_pd(out[o] + k, _mm256_add_pd(vt[o], _mm256_mul_pd(_mm256_sub_pd(vm[o], vt[o]), G)));
        } else {
            alignas(32) double p[4], g[4];
            _mm256_store_pd(p, P);
            _mm256_store_pd(g, G);
            for (int l = 0; l < 4; ++l) {
                double vm[V], vt[V];
                FixedMap<O, C>::values(b, p[l], vm);
                FixedMap<O, C>::values(b, p[l] + len, vt);
                for (int o = 0; o < V; ++o) out[o][k + l] = vt[o] + (vm[o] - vt[o]) * g[l];
            }
        }
    }
    return k;
}

template <int O, int C>
TUNDAL_AVX2_ENTRY std::int64_t fixed_crossfade(const LockedBuffer& b, double* const* out, double base, double inc,
                                               double len, double gain, double step, std::int64_t count) {
    if (b.frame_count > kMaxFrames) return 0;
    // The tail voice's positions (p + len) are monotonic in k too.
    if (run_inside(b, base, inc, count) && run_inside(b, base, inc, count, len))
        return fixed_crossfade_loop<O, C, false>(b, out, base, inc, len, gain, step, count);
    return fixed_crossfade_loop<O, C, true>(b, out, base, inc, len, gain, step, count);
}

// Position-driven: the four inputs are loaded before any output of theirs is written, so the input
// may be the first output vector.
template <int O, int C>
TUNDAL_AVX2_ENTRY std::int64_t fixed_positions(const LockedBuffer& b, double* const* out, const double* in,
                                               std::int64_t count) {
    if (b.frame_count > kMaxFrames) return 0;
    const Source s(b);
    std::int64_t k = 0;
    for (; k + 4 <= count; k += 4) {
        fixed_step4<O, C, true>(b, s, _mm256_loadu_pd(in + k), out, k);
    }
    return k;
}

// ---- the general mapping ----

// The weights and outlets of a general vector.
struct Routing {
    const double* weights;
    std::int64_t num_weights;  // channels beyond these route as by weight 1.0
    std::int64_t u;            // outlets in use
};

// Crossfades of the four-lane reader keep the tail mix of each outlet on the stack; instances with
// more outlets crossfade with the scalar reader.
inline constexpr std::int64_t kMaxFadeOutlets = 64;

// Routes channel j's values (four time points) with its weight, continuing from outlet o: one step
// of the general mix.
TUNDAL_AVX2 void route4(const Routing& r, double* const* out, std::int64_t k, std::int64_t j, __m256d v,
                        std::int64_t& o) {
    const double w = j < r.num_weights ? r.weights[j] : 1.0;
    if (w > 1.0) {
        if (o >= 0)
            _mm256_storeu_pd(out[o] + k, _mm256_add_pd(_mm256_loadu_pd(out[o] + k), _mm256_mul_pd(v, _mm256_set1_pd(w - 1.0))));
    } else if (o < r.u - 1) {
        ++o;
        _mm256_storeu_pd(out[o] + k, _mm256_mul_pd(v, _mm256_set1_pd(w)));
    }
}

// Channels j .. j + size - 1 (size 4, 2 or 1) at the tap.
TUNDAL_AVX2 void read_group(const Tap4& t, std::int64_t C, std::int64_t j, std::int64_t size, __m256d (&v)[4]) {
    if (size == 4) quad4(t, C, j, v);
    else if (size == 2) pair4(t, C, j, v[0], v[1]);
    else v[0] = C == 1 ? mono4(t) : single4(t, C, j);
}

TUNDAL_AVX2 void silence_rest(const Routing& r, double* const* out, std::int64_t k, std::int64_t o) {
    for (std::int64_t x = o + 1; x < r.u; ++x) _mm256_storeu_pd(out[x] + k, _mm256_setzero_pd());
}

// General plain playing (Mode 0), crossfading (Mode 1) and position-driven reading (Mode 2): the
// mix step for four time points, as the scalar path does it (a crossfade mixes the main voice into
// the outlets and the tail voice apart, then blends outlet by outlet). Returns the samples written,
// a multiple of four; it stops early where some time point needs the scalar reader, and the caller
// goes on from there. KnownC is the buffer's channel count when it is 1, 2 or 4 (0 otherwise).
template <int Mode, int KnownC, bool Check>
TUNDAL_AVX2 std::int64_t general_loop(const LockedBuffer& b, const Routing& r, double* const* out, double base,
                                      double inc, double len, double gain, double step, const double* in,
                                      std::int64_t count) {
    const Source s(b);
    const std::int64_t C = KnownC > 0 ? KnownC : b.channel_count;
    const __m256d base4 = _mm256_set1_pd(base), inc4 = _mm256_set1_pd(inc), len4 = _mm256_set1_pd(len);
    const __m256d gain4 = _mm256_set1_pd(gain), step4 = _mm256_set1_pd(step), one = _mm256_set1_pd(1.0);
    alignas(32) double tail[Mode == 1 ? kMaxFadeOutlets : 1][4];
    double* rows[Mode == 1 ? kMaxFadeOutlets : 1];
    if constexpr (Mode == 1)
        for (std::int64_t x = 0; x < r.u; ++x) rows[x] = tail[x];
    std::int64_t k = 0;
    for (__m256d n = first_counts(); k + 4 <= count; k += 4, n = next_counts(n)) {
        const __m256d P = Mode == 2 ? _mm256_loadu_pd(in + k) : _mm256_add_pd(base4, _mm256_mul_pd(n, inc4));
        Tap4 tm, tt;
        if (!tap4<KnownC, Check>(s, P, tm)) return k;
        if (Mode == 1 && !tap4<KnownC, Check>(s, _mm256_add_pd(P, len4), tt)) return k;
        std::int64_t o = -1;
        for (std::int64_t j = 0; j < C;) {
            const std::int64_t size = C - j >= 4 ? 4 : (C - j >= 2 ? 2 : 1);
            __m256d v[4];
            read_group(tm, C, j, size, v);
            for (std::int64_t c = 0; c < size; ++c) route4(r, out, k, j + c, v[c], o);
            j += size;
        }
        silence_rest(r, out, k, o);
        if constexpr (Mode == 1) {
            std::int64_t ot = -1;
            for (std::int64_t j = 0; j < C;) {
                const std::int64_t size = C - j >= 4 ? 4 : (C - j >= 2 ? 2 : 1);
                __m256d v[4];
                read_group(tt, C, j, size, v);
                for (std::int64_t c = 0; c < size; ++c) route4(r, rows, 0, j + c, v[c], ot);
                j += size;
            }
            silence_rest(r, rows, 0, ot);
            const __m256d G = _mm256_add_pd(gain4, _mm256_mul_pd(_mm256_add_pd(n, one), step4));
            for (std::int64_t x = 0; x < r.u; ++x) {
                const __m256d m = _mm256_loadu_pd(out[x] + k), t = _mm256_load_pd(tail[x]);
                _mm256_storeu_pd(out[x] + k, _mm256_add_pd(t, _mm256_mul_pd(_mm256_sub_pd(m, t), G)));
            }
        }
    }
    return k;
}

template <int Mode, int KnownC>
TUNDAL_AVX2 std::int64_t general_checked(const LockedBuffer& b, const Routing& r, double* const* out, double base,
                                         double inc, double len, double gain, double step, const double* in,
                                         std::int64_t count) {
    // Self-driven runs whose ends (of both voices) lie inside need no check per block.
    const bool inside = Mode != 2 && run_inside(b, base, inc, count) && (Mode == 0 || run_inside(b, base, inc, count, len));
    if (inside) return general_loop<Mode, KnownC, false>(b, r, out, base, inc, len, gain, step, in, count);
    return general_loop<Mode, KnownC, true>(b, r, out, base, inc, len, gain, step, in, count);
}

template <int Mode>
TUNDAL_AVX2_ENTRY std::int64_t general_run(const LockedBuffer& b, const Routing& r, double* const* out, double base,
                                           double inc, double len, double gain, double step, const double* in,
                                           std::int64_t count) {
    if (b.frame_count > kMaxFrames || b.channel_count < 1) return 0;
    if (Mode == 1 && r.u > kMaxFadeOutlets) return 0;
    switch (b.channel_count) {
        case 1: return general_checked<Mode, 1>(b, r, out, base, inc, len, gain, step, in, count);
        case 2: return general_checked<Mode, 2>(b, r, out, base, inc, len, gain, step, in, count);
        case 4: return general_checked<Mode, 4>(b, r, out, base, inc, len, gain, step, in, count);
        default: return general_checked<Mode, 0>(b, r, out, base, inc, len, gain, step, in, count);
    }
}

}  // namespace tundal_detail::avx2

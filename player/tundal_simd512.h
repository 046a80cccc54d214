#pragma once
// tundal~: plain playing of one- and two-channel buffers for eight time points at once, in AVX-512
// (used when the processor has it; otherwise the four-lane AVX2 reader of tundal_simd.h, and the
// scalar reader of tundal_reader.h for the rest). Private to the player.
//
// As in the four-lane reader, the time points are the lanes: each lane's window (four frames of one
// or two channels, four or eight consecutive floats) is loaded as a row and the rows transposed, so
// that one register holds one frame and channel of all eight lanes. The arithmetic is the scalar
// reader's, operation for operation (no fused multiply-add), so all three give the same bits.
//
// Compiled for AVX-512 through function attributes only, never through the build flags.
#include <immintrin.h>

#include <cstdint>

#include "tundal_reader.h"
#include "tundal_simd.h"

// GCC 12 warns that its own AVX-512 intrinsics read an undefined register (their pass-through
// operand, which an unmasked instruction ignores).
#pragma GCC diagnostic push
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#define TUNDAL_AVX512 __attribute__((target("avx512f"), always_inline)) inline
#define TUNDAL_AVX512_ENTRY __attribute__((target("avx512f")))

namespace tundal_detail {

// True when the processor runs the eight-lane reader (AVX-512F); set once by ext_main.
extern bool g_use_avx512;

namespace avx512 {

// The buffer channel counts the eight-lane reader plays; others go to the four-lane one.
constexpr bool plays(int C) { return C == 1 || C == 2; }

struct Tap8 {
    const float* f0[8];  // frame i of each lane
    __m512d c0, c1, c2, c3;
};

// The eight-lane tap at times P (see avx2::tap4). False when some lane's window reaches past the
// last frame.
template <int C, bool Check>
TUNDAL_AVX512 bool tap8(const LockedBuffer& b, __m512d r, __m512d last, std::int32_t limit, __m512d P, Tap8& t) {
    __m512d q = _mm512_mul_pd(P, r);
    q = _mm512_max_pd(q, _mm512_setzero_pd());  // a NaN lane becomes 0, as in the scalar reader
    q = _mm512_min_pd(q, last);
    const __m256i i = _mm512_cvttpd_epi32(q);
    alignas(32) std::int32_t idx[8];
    _mm256_store_si256(reinterpret_cast<__m256i*>(idx), i);
    if constexpr (Check)
        for (int l = 0; l < 8; ++l)
            if (idx[l] >= limit) return false;
    const __m512d tt = _mm512_sub_pd(q, _mm512_cvtepi32_pd(i));
    const __m512d one = _mm512_set1_pd(1.0), two = _mm512_set1_pd(2.0), half = _mm512_set1_pd(0.5);
    const __m512d minus_k = _mm512_set1_pd(-kSixth);
    const __m512d a = _mm512_mul_pd(_mm512_add_pd(tt, one), tt);
    const __m512d bb = _mm512_mul_pd(_mm512_sub_pd(one, tt), _mm512_sub_pd(two, tt));
    t.c2 = _mm512_mul_pd(_mm512_mul_pd(half, _mm512_sub_pd(two, tt)), a);
    t.c3 = _mm512_mul_pd(_mm512_mul_pd(minus_k, _mm512_sub_pd(one, tt)), a);
    t.c1 = _mm512_mul_pd(_mm512_mul_pd(half, _mm512_add_pd(tt, one)), bb);
    t.c0 = _mm512_mul_pd(_mm512_mul_pd(minus_k, tt), bb);
    for (int l = 0; l < 8; ++l) t.f0[l] = b.samples + static_cast<std::int64_t>(idx[l]) * C;
    return true;
}

// (x0 c0 + x2 c2) + (x1 c1 + x3 c3), as the scalar reader groups it; x_k holds frame k of the lanes.
TUNDAL_AVX512 __m512d combine8(const Tap8& t, __m256 x0, __m256 x1, __m256 x2, __m256 x3) {
    const __m512d lo = _mm512_add_pd(_mm512_mul_pd(_mm512_cvtps_pd(x0), t.c0), _mm512_mul_pd(_mm512_cvtps_pd(x2), t.c2));
    const __m512d hi = _mm512_add_pd(_mm512_mul_pd(_mm512_cvtps_pd(x1), t.c1), _mm512_mul_pd(_mm512_cvtps_pd(x3), t.c3));
    return _mm512_add_pd(lo, hi);
}

// Eight rows of eight floats into eight columns (element l of column m is element m of row l).
TUNDAL_AVX512 void transpose8(__m256 (&r)[8]) {
    const __m256 t0 = _mm256_unpacklo_ps(r[0], r[1]), t1 = _mm256_unpackhi_ps(r[0], r[1]);
    const __m256 t2 = _mm256_unpacklo_ps(r[2], r[3]), t3 = _mm256_unpackhi_ps(r[2], r[3]);
    const __m256 t4 = _mm256_unpacklo_ps(r[4], r[5]), t5 = _mm256_unpackhi_ps(r[4], r[5]);
    const __m256 t6 = _mm256_unpacklo_ps(r[6], r[7]), t7 = _mm256_unpackhi_ps(r[6], r[7]);
    const __m256 u0 = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(1, 0, 1, 0));
    const __m256 u1 = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(3, 2, 3, 2));
    const __m256 u2 = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(1, 0, 1, 0));
    const __m256 u3 = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(3, 2, 3, 2));
    const __m256 u4 = _mm256_shuffle_ps(t4, t6, _MM_SHUFFLE(1, 0, 1, 0));
    const __m256 u5 = _mm256_shuffle_ps(t4, t6, _MM_SHUFFLE(3, 2, 3, 2));
    const __m256 u6 = _mm256_shuffle_ps(t5, t7, _MM_SHUFFLE(1, 0, 1, 0));
    const __m256 u7 = _mm256_shuffle_ps(t5, t7, _MM_SHUFFLE(3, 2, 3, 2));
    r[0] = _mm256_permute2f128_ps(u0, u4, 0x20);
    r[1] = _mm256_permute2f128_ps(u1, u5, 0x20);
    r[2] = _mm256_permute2f128_ps(u2, u6, 0x20);
    r[3] = _mm256_permute2f128_ps(u3, u7, 0x20);
    r[4] = _mm256_permute2f128_ps(u0, u4, 0x31);
    r[5] = _mm256_permute2f128_ps(u1, u5, 0x31);
    r[6] = _mm256_permute2f128_ps(u2, u6, 0x31);
    r[7] = _mm256_permute2f128_ps(u3, u7, 0x31);
}

// The fixed mapping (see FixedMap) of a one- or two-channel buffer, eight time points at once.
template <int O, int C>
TUNDAL_AVX512 void fixed_values8(const Tap8& t, __m512d (&v)[FixedMap<O, C>::V]) {
    constexpr int V = FixedMap<O, C>::V;
    if constexpr (C == 1) {
        // A lane's four frames are four consecutive floats: two 4 x 4 transposes, lanes 0-3 and 4-7.
        __m128 lo[4], hi[4];
        for (int l = 0; l < 4; ++l) {
            lo[l] = _mm_loadu_ps(t.f0[l]);
            hi[l] = _mm_loadu_ps(t.f0[l + 4]);
        }
        _MM_TRANSPOSE4_PS(lo[0], lo[1], lo[2], lo[3]);
        _MM_TRANSPOSE4_PS(hi[0], hi[1], hi[2], hi[3]);
        __m256 x[4];
        for (int k = 0; k < 4; ++k) x[k] = _mm256_insertf128_ps(_mm256_castps128_ps256(lo[k]), hi[k], 1);
        v[0] = combine8(t, x[0], x[1], x[2], x[3]);
    } else {
        // Rows: frames 0 .. 3 of channels 0 and 1; columns 2k and 2k + 1 are frame k's channels.
        __m256 r[8];
        for (int l = 0; l < 8; ++l) r[l] = _mm256_loadu_ps(t.f0[l]);
        transpose8(r);
        const __m512d a = combine8(t, r[0], r[2], r[4], r[6]);
        const __m512d b = combine8(t, r[1], r[3], r[5], r[7]);
        if constexpr (V == 2) {
            v[0] = a;
            v[1] = b;
        } else {
            v[0] = _mm512_mul_pd(_mm512_add_pd(a, b), _mm512_set1_pd(0.5));
        }
    }
}

template <int O, int C, bool Check>
TUNDAL_AVX512 std::int64_t fixed_plain_loop(const LockedBuffer& b, double* const* out, double base, double inc,
                                            std::int64_t count) {
    constexpr int V = FixedMap<O, C>::V;
    const __m512d r = _mm512_set1_pd(b.buffer_samples_per_ms);
    const __m512d last = _mm512_set1_pd(static_cast<double>(b.frame_count - 1));
    const auto limit = static_cast<std::int32_t>(b.frame_count - 3);
    const __m512d base8 = _mm512_set1_pd(base), inc8 = _mm512_set1_pd(inc), eight = _mm512_set1_pd(8.0);
    std::int64_t k = 0;
    // Sample k of the run reads at base + k inc: the lanes' counters are exact as doubles.
    for (__m512d n = _mm512_setr_pd(0, 1, 2, 3, 4, 5, 6, 7); k + 8 <= count; k += 8, n = _mm512_add_pd(n, eight)) {
        const __m512d P = _mm512_add_pd(base8, _mm512_mul_pd(n, inc8));
        Tap8 t;
        if (tap8<C, Check>(b, r, last, limit, P, t)) [[likely]] {
            __m512d v[V];
            fixed_values8<O, C>(t, v);
            for (int o = 0; o < V; ++o) _mm512_storeu_pd(out[o] + k, v[o]);
        } else {
            alignas(64) double p[8];
            _mm512_store_pd(p, P);
            for (int l = 0; l < 8; ++l) {
                double v[V];
                FixedMap<O, C>::values(b, p[l], v);
                for (int o = 0; o < V; ++o) out[o][k + l] = v[o];
            }
        }
    }
    return k;
}

// Plays `count` samples of a run from `base` by `inc` where it can: returns how many it wrote (a
// multiple of eight); the caller writes the rest with the scalar reader.
template <int O, int C>
TUNDAL_AVX512_ENTRY std::int64_t fixed_plain(const LockedBuffer& b, double* const* out, double base, double inc,
                                             std::int64_t count) {
    static_assert(plays(C));
    if (b.frame_count > avx2::kMaxFrames) return 0;
    if (avx2::run_inside(b, base, inc, count)) return fixed_plain_loop<O, C, false>(b, out, base, inc, count);
    return fixed_plain_loop<O, C, true>(b, out, base, inc, count);
}

}  // namespace avx512
}  // namespace tundal_detail

#pragma GCC diagnostic pop

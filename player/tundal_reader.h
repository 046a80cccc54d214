#pragma once
// tundal~: the locked-buffer record and the frame reader, one time point at a time, with the fixed
// channel mapping. Private to the player.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "tundal.h"

namespace tundal_detail {

// True when the processor runs the four-lane reader (AVX2); set once by ext_main.
extern bool g_use_avx2;

// ---- locked buffer and frame reader ----

// A locked buffer as the routines read it (the lock itself stays with the routine).
struct LockedBuffer {
    std::int64_t frame_count;     // F
    std::int64_t channel_count;   // C
    double buffer_samples_per_ms; // r, the buffer's own rate x 0.001
    const float* samples;         // frame i, channel c at i * C + c
};

inline LockedBuffer locked_buffer(const host::BufferLock& l) {
    return {l.frames(), l.channels(), l.samples_per_ms(), l.samples()};
}

// The decimal constant of the interpolation (deliberately not exactly one sixth).
inline constexpr double kSixth = 0.1666667;

// Two doubles, and two or four floats, in one register (GCC and Clang vector extensions): the
// reader converts and weighs two channels, or two frames, per instruction.
using v2d = double __attribute__((vector_size(16)));
using v2f = float __attribute__((vector_size(8)));
using v4f = float __attribute__((vector_size(16)));

inline v2d load_pair(const float* p) {
    v2f x;
    std::memcpy(&x, p, sizeof x);
    return __builtin_convertvector(x, v2d);
}

// Where the reader reads for one time point: the four frames i .. i+3 and the four coefficients of
// the cubic through them (placed at -1, 0, 1, 2, evaluated at t). Frames past the last one are the
// last frame again, so the reader never leaves the buffer and fades nowhere at its end.
struct Tap {
    const float* f0;
    const float* f1;
    const float* f2;
    const float* f3;
    bool contiguous;  // f1 .. f3 follow f0 (everywhere but the last three frames)
    double c0, c1, c2, c3;

    // One channel.
    double at(std::int64_t ch) const {
        const v2d lo = v2d{static_cast<double>(f0[ch]), static_cast<double>(f1[ch])} * v2d{c0, c1};
        const v2d hi = v2d{static_cast<double>(f2[ch]), static_cast<double>(f3[ch])} * v2d{c2, c3};
        const v2d s = lo + hi;
        return s[0] + s[1];
    }
    // The only channel of a one-channel buffer (its four frames are four consecutive floats).
    double mono() const {
        v4f x;
        if (contiguous) std::memcpy(&x, f0, sizeof x);
        else x = v4f{*f0, *f1, *f2, *f3};
        const v2d lo = __builtin_convertvector(__builtin_shufflevector(x, x, 0, 1), v2d) * v2d{c0, c1};
        const v2d hi = __builtin_convertvector(__builtin_shufflevector(x, x, 2, 3), v2d) * v2d{c2, c3};
        const v2d s = lo + hi;
        return s[0] + s[1];
    }
    // Channels ch and ch + 1.
    v2d pair(std::int64_t ch) const {
        return (load_pair(f0 + ch) * c0 + load_pair(f2 + ch) * c2) + (load_pair(f1 + ch) * c1 + load_pair(f3 + ch) * c3);
    }
};

// The reader at time p (ms): frame position q = p x r, clamped to [0, F - 1] (NaN reads 0);
// i = trunc(q), t = q - i. Needs F >= 1. C is the channel count when the caller knows it.
template <int KnownC = 0>
inline Tap tap_at(const LockedBuffer& b, double p) {
    const std::int64_t F = b.frame_count;
    const std::int64_t C = KnownC > 0 ? KnownC : b.channel_count;
    const double last = static_cast<double>(F - 1);
    double q = p * b.buffer_samples_per_ms;
    q = q > 0.0 ? (q < last ? q : last) : 0.0;
    const auto i = static_cast<std::int64_t>(q);
    const double t = q - static_cast<double>(i);
    Tap tap;
    tap.f0 = b.samples + i * C;
    tap.contiguous = i + 3 < F;
    if (tap.contiguous) [[likely]] {
        tap.f1 = tap.f0 + C;
        tap.f2 = tap.f1 + C;
        tap.f3 = tap.f2 + C;
    } else {
        tap.f1 = b.samples + std::min(i + 1, F - 1) * C;
        tap.f2 = b.samples + std::min(i + 2, F - 1) * C;
        tap.f3 = b.samples + std::min(i + 3, F - 1) * C;
    }
    // value = (x2 0.5 (2 - t) - x3 k (1 - t)) (t + 1) t + (x1 0.5 (t + 1) - x0 k t) (1 - t)(2 - t)
    const double a = (t + 1.0) * t;
    const double bb = (1.0 - t) * (2.0 - t);
    tap.c2 = 0.5 * (2.0 - t) * a;
    tap.c3 = -kSixth * (1.0 - t) * a;
    tap.c1 = 0.5 * (t + 1.0) * bb;
    tap.c0 = -kSixth * t * bb;
    return tap;
}

// ---- the fixed channel mapping ----

// Buffer channels C onto outlets O (1, 2 or 4 each): V = min(O, C) outlets carry values, each the
// mean of G = C / V consecutive channels; the other outlets are silent. All C channels are read at
// once, two to a register, and averaged after interpolating (the same value as interpolating the
// per-frame means, up to the last bits, and cheaper here).
template <int O, int C>
struct FixedMap {
    static constexpr int V = O < C ? O : C;
    static constexpr int G = C / V;
    static_assert(V * G == C);

    static void values(const LockedBuffer& b, double p, double (&v)[V]) {
        const Tap t = tap_at<C>(b, p);
        if constexpr (C == 1) {
            v[0] = t.mono();
        } else if constexpr (C == 2) {
            const v2d x = t.pair(0);
            if constexpr (V == 2) {
                v[0] = x[0];
                v[1] = x[1];
            } else {
                v[0] = (x[0] + x[1]) * 0.5;
            }
        } else {
            const v2d lo = t.pair(0), hi = t.pair(2);
            if constexpr (V == 4) {
                v[0] = lo[0];
                v[1] = lo[1];
                v[2] = hi[0];
                v[3] = hi[1];
            } else if constexpr (V == 2) {
                v[0] = (lo[0] + lo[1]) * 0.5;
                v[1] = (hi[0] + hi[1]) * 0.5;
            } else {
                v[0] = ((lo[0] + lo[1]) + (hi[0] + hi[1])) * 0.25;
            }
        }
    }
};

inline bool is_fixed_count(std::int64_t c) { return c == 1 || c == 2 || c == 4; }

}  // namespace tundal_detail

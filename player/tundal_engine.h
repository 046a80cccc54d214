#pragma once
// tundal~: the control logic of self-driven playback (requests, segments, loop restarts,
// crossfades), shared by the fixed-count routines and the general channel mapping, and the mapper of
// the fixed-count routines. Private to the player.
//
// The control logic is written once, over a "mapper" that knows how buffer channels reach the
// outlets. A mapper provides, each advancing its own output write positions:
//   plain(p, inc, k)                   k samples of the reader from p on, p moving by inc per sample
//   crossfade(p, inc, len, g, step, k) k samples blending the tail voice (p + len) into the main one,
//                                      the gain g growing by step per sample
//   zeros(k)                           k silent samples
//   hold(p, n)                         n samples of the value at p
// Within a run, sample k reads at p + k inc, so p has moved by count x inc at its end (the same as
// adding inc after every sample, without the rounding that many additions gather).
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "tundal.h"
#include "tundal_reader.h"
#include "tundal_simd.h"
#include "tundal_simd512.h"

namespace tundal_detail {

// ---- helpers of the per-vector routines ----

inline void write_zeros(double* const* outs, std::int64_t count, std::int64_t n) {
    for (std::int64_t k = 0; k < count; ++k) std::memset(outs[k], 0, static_cast<std::size_t>(n) * sizeof(double));
}

// The input sample the range test looks at: the next-to-last one (the only one in a vector of 1).
inline double tested_input(double* const* ins, std::int64_t num_ins, std::int64_t n) {
    if (num_ins < 1 || n < 1) return 0.0;
    return ins[0][n >= 2 ? n - 2 : 0];
}

// The range test: the tested input of this vector and of the previous one must lie in
// [0, F - 1) frames. Updates last_position_input either way.
inline bool range_test(tundal* x, const LockedBuffer& b, double* const* ins, std::int64_t num_ins, std::int64_t n) {
    const double prev = x->last_position_input;
    const double cur = tested_input(ins, num_ins, n);
    x->last_position_input = cur;
    const double r = b.buffer_samples_per_ms;
    const double limit = static_cast<double>(b.frame_count - 1);
    const double a = prev * r;
    const double c = cur * r;
    return a >= 0.0 && a < limit && c >= 0.0 && c < limit;
}

// ---- playback state ----

// The playback fields, held in locals for one vector.
struct PlayState {
    std::int64_t remaining;
    std::int64_t xfade_remaining;
    double position, increment;
    double segment_start, segment_end, segment_duration;
    double xfade_step, xfade_gain;
    std::int16_t xfade_armed;
    bool loop, loopinterp;
    double interptime;
    double samples_per_ms;
};

[[gnu::always_inline]] inline PlayState load_state(const tundal* x) {
    using host::relaxed_load;
    PlayState s;
    s.remaining = relaxed_load(x->remaining);
    s.xfade_remaining = relaxed_load(x->xfade_remaining);
    s.position = x->position;
    s.increment = x->increment;
    s.segment_start = x->segment_start;
    s.segment_end = x->segment_end;
    s.segment_duration = x->segment_duration;
    s.xfade_step = x->xfade_step;
    s.xfade_gain = x->xfade_gain;
    s.xfade_armed = relaxed_load(x->xfade_armed);
    s.loop = relaxed_load(x->loop) != 0;
    s.loopinterp = relaxed_load(x->loopinterp) != 0;
    s.interptime = relaxed_load(x->interptime);
    s.samples_per_ms = relaxed_load(x->samples_per_ms);
    return s;
}

[[gnu::always_inline]] inline void store_state(tundal* x, const PlayState& s) {
    using host::relaxed_store;
    relaxed_store(x->remaining, s.remaining);
    relaxed_store(x->xfade_remaining, s.xfade_remaining);
    x->position = s.position;
    x->increment = s.increment;
    x->segment_start = s.segment_start;
    x->segment_end = s.segment_end;
    x->segment_duration = s.segment_duration;
    x->xfade_step = s.xfade_step;
    x->xfade_gain = s.xfade_gain;
    relaxed_store(x->xfade_armed, s.xfade_armed);
}

// Crossfade start with length limit d (output samples).
inline void start_crossfade(PlayState& s, double d) {
    double h = s.samples_per_ms * s.interptime;
    if (!(h > 0.0)) h = 0.0;
    const double xs = std::min(d, h);
    s.xfade_remaining = static_cast<std::int64_t>(std::floor(xs + 0.5));
    s.xfade_step = 1.0 / xs;
    s.xfade_gain = 0.0;
}

// A segment from a start record: its sample count, position, increment and bounds; returns its
// duration d in output samples (with its fraction). A duration beyond the supported range counts as
// none (such starts are refused when they are made; this covers a sample rate raised since).
inline double activate(PlayState& s, double start, double end, double duration) {
    double d = duration * s.samples_per_ms;
    if (!(d > 0.0) || !(d < kMaxSegmentSamples)) d = 0.0;
    s.remaining = static_cast<std::int64_t>(std::floor(d + 0.5));
    s.position = start;
    s.increment = (end - start) / d;
    s.segment_start = start;
    s.segment_end = end;
    s.segment_duration = duration;
    return d;
}

// Taking up a start: its segment, crossfaded when a crossfade is armed.
inline void take_up_start(PlayState& s, const StartRecord& r) {
    const double d = activate(s, r.start, r.end, r.duration);
    if (s.xfade_armed) {
        start_crossfade(s, d);
        s.xfade_armed = 0;
    }
}

// The start taken at the beginning of a vector, while it waits to be taken up (`waiting`).
struct TakenStart {
    StartRecord record;
    bool waiting = false;
};

// The segment has played to its end: restart it ("loop") or arm the end bang. A restart takes up
// the start that waits in this vector, if any, else plays the same segment again. A crossfade that
// is still running ends with its segment (it can outlast a segment that a start replaced mid-fade).
inline void end_of_segment(tundal* x, PlayState& s, TakenStart& taken) {
    s.xfade_remaining = 0;
    if (s.loop) {
        double d;
        if (taken.waiting) {
            taken.waiting = false;
            d = activate(s, taken.record.start, taken.record.end, taken.record.duration);
        } else {
            d = activate(s, s.segment_start, s.segment_end, s.segment_duration);
        }
        if (s.xfade_armed) {
            start_crossfade(s, d);
            s.xfade_armed = 0;
        }
        if (s.loopinterp) s.xfade_armed = 1;
    } else {
        host::clock_delay(x->clock, 0.0);
    }
}

// The processor: m samples of the current state, in runs up to the next event (end of crossfade,
// end of segment).
template <class Mapper>
void process(tundal* x, PlayState& s, TakenStart& taken, Mapper& mp, std::int64_t m) {
    while (m > 0) {
        if (s.remaining <= 0) {
            s.remaining = 0;
            s.xfade_remaining = 0;
            mp.zeros(m);
            return;
        }
        std::int64_t k;
        if (s.xfade_remaining > 0) {
            k = std::min({s.xfade_remaining, s.remaining, m});
            mp.crossfade(s.position, s.increment, s.segment_end - s.segment_start, s.xfade_gain, s.xfade_step, k);
            s.xfade_remaining -= k;
        } else {
            k = std::min(s.remaining, m);
            mp.plain(s.position, s.increment, k);
        }
        s.remaining -= k;
        m -= k;
        if (s.remaining == 0) end_of_segment(x, s, taken);
    }
}

// ---- requests at the start of a self-driven vector ----

// The bound buffer and the binding serial it belongs to, read serial - buffer - serial. `stable` is
// false when a "set" rebinds meanwhile (the buffer may then be either binding's).
struct VectorBinding {
    host::SampleBuffer* buffer;
    std::uint32_t serial;
    bool stable;
};

[[gnu::always_inline]] inline VectorBinding read_binding(tundal* x) {
    const std::uint32_t s1 = binding_serial(x).load(std::memory_order_acquire);
    host::SampleBuffer* buf = bound_buffer(x);
    const std::uint32_t s2 = binding_serial(x).load(std::memory_order_acquire);
    return {buf, s2, s1 == s2 && (s1 & 1u) == 0};
}

// Carries out the "set"s that the serial shows since the last vector: playback stops silently (no
// bang; pause and a stop request stay as they are). Starts made before them are dropped when taken.
inline void take_set_requests(tundal* x, std::uint32_t serial) {
    if (serial == x->binding_seen) return;
    x->binding_seen = serial;
    host::relaxed_store(x->remaining, std::int64_t{0});
    host::relaxed_store(x->xfade_remaining, std::int64_t{0});
    host::relaxed_store(x->xfade_armed, std::int16_t{0});
}

// The first steps of every self-driven vector: the binding, its "set"s, and false when the vector is
// to be silent because a "set" is rebinding the buffer (its requests wait for the next vector).
inline bool begin_self_driven(tundal* x, VectorBinding& vb) {
    vb = read_binding(x);
    take_set_requests(x, vb.serial);
    return vb.stable;
}

// Steps of the self-driven per-vector routine after a passed range test: pause, stop request, the
// split at the pending offset, activation and the two processor runs. `binding` is the serial of the
// vector's buffer.
template <class Mapper>
void self_driven_vector(tundal* x, Mapper& mp, std::int64_t n, std::uint32_t binding) {
    PlayState s = load_state(x);
    const TransportFlags flags = load_transport(x);
    if (flags.paused) {
        if (s.remaining == 0) mp.zeros(n);
        else mp.hold(s.position, n);
        return;
    }
    if (flags.stop_requested) {
        clear_stop_request(x);
        if (s.remaining != 0) {
            s.remaining = 0;
            s.xfade_remaining = 0;
            drop_start(x);
            host::clock_delay(x->clock, 0.0);
        }
    }
    TakenStart taken;
    taken.waiting = take_start(x, binding, taken.record);
    // Computed against the announced vector size; a shorter vector takes the start up at its end.
    const std::int64_t first = taken.waiting ? std::clamp<std::int64_t>(taken.record.offset, 0, n) : n;
    const std::int64_t rest = n - first;
    if (first > 0) process(x, s, taken, mp, first);
    if (taken.waiting) {
        taken.waiting = false;
        take_up_start(s, taken.record);
    }
    if (rest > 0) process(x, s, taken, mp, rest);
    store_state(x, s);
}

// Mapper of the fixed-count routines: writes the V carrying outlets; the caller silences the rest
// once per vector. Sample k of a run reads at base + k inc (a crossfade's gain is gain + (k + 1)
// step), the same in the four-lane reader, which writes what it can, and the scalar one.
template <int O, int C>
struct FixedMapper {
    using Map = FixedMap<O, C>;
    static constexpr int V = Map::V;
    const LockedBuffer& b;
    double* out[V];

    FixedMapper(const LockedBuffer& buf, double* const* outs) : b(buf) {
        for (int k = 0; k < V; ++k) out[k] = outs[k];
    }

    void plain(double& pos, double inc, std::int64_t count) {
        const double base = pos;
        std::int64_t i = 0;
        if constexpr (avx512::plays(C)) {
            if (g_use_avx512) i = avx512::fixed_plain<O, C>(b, out, base, inc, count);
            else if (g_use_avx2) i = avx2::fixed_plain<O, C>(b, out, base, inc, count);
        } else if (g_use_avx2) {
            i = avx2::fixed_plain<O, C>(b, out, base, inc, count);
        }
        double v[V];
        for (; i < count; ++i) {
            Map::values(b, base + static_cast<double>(i) * inc, v);
            for (int k = 0; k < V; ++k) out[k][i] = v[k];
        }
        pos = base + static_cast<double>(count) * inc;
        advance(count);
    }
    void crossfade(double& pos, double inc, double len, double& gain, double step, std::int64_t count) {
        const double base = pos, g0 = gain;
        std::int64_t i = g_use_avx2 ? avx2::fixed_crossfade<O, C>(b, out, base, inc, len, g0, step, count) : 0;
        double mv[V], tv[V];
        for (; i < count; ++i) {
            const double p = base + static_cast<double>(i) * inc;
            const double g = g0 + static_cast<double>(i + 1) * step;
            Map::values(b, p, mv);
            Map::values(b, p + len, tv);
            for (int k = 0; k < V; ++k) out[k][i] = tv[k] + (mv[k] - tv[k]) * g;
        }
        pos = base + static_cast<double>(count) * inc;
        gain = g0 + static_cast<double>(count) * step;
        advance(count);
    }
    void zeros(std::int64_t count) {
        for (int k = 0; k < V; ++k) std::memset(out[k], 0, static_cast<std::size_t>(count) * sizeof(double));
        advance(count);
    }
    void hold(double p, std::int64_t count) {
        double v[V];
        Map::values(b, p, v);
        for (int k = 0; k < V; ++k) std::fill(out[k], out[k] + count, v[k]);
        advance(count);
    }
    // Position-driven: the value at each input time.
    void positions(const double* in, std::int64_t count) {
        std::int64_t i = g_use_avx2 ? avx2::fixed_positions<O, C>(b, out, in, count) : 0;
        double v[V];
        for (; i < count; ++i) {
            Map::values(b, in[i], v);
            for (int k = 0; k < V; ++k) out[k][i] = v[k];
        }
        advance(count);
    }

private:
    void advance(std::int64_t count) {
        for (int k = 0; k < V; ++k) out[k] += count;
    }
};

}  // namespace tundal_detail

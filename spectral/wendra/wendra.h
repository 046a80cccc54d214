#pragma once
// The wendra~ instance record and its frame routine.
//
// The record is what readers of the per-frame analysis see: an object that finds an instance through
// its name binding (symbol_thing(intern(name))) reads these fields. The module, its tests and its
// benchmark include this header; nothing else of the module is shared.
//
// Threads: the settings (scale ... coef) are written by message handlers on the main or scheduler
// thread and read once per frame by the audio thread, all through relaxed atomic access. The
// published scalars (frame_ready ... frame_count, top_amps, top_ordinals, fundamental, prev_phase,
// cur_phase) are stored by the audio thread with relaxed atomic stores, frame_ready last and with
// release order: a reader that loads frame_ready == 1 with acquire order sees everything a finished
// frame wrote, though fields may already hold values of the frame being computed next. frame_ready
// stays 1 until the next "dsp64". Array contents are plain memory that the next frame overwrites
// while a reader on another thread may be reading them; "dsp64" replaces the arrays.
#include <cstddef>
#include <cstdint>

#include "host/dsp.h"
#include "host/object.h"
#include "host/ports.h"
#include "host/symbol.h"

namespace spectral {

// Length of the strongest-peak list.
inline constexpr int kTopPeaks = 7;
// The tag by which the wrapper recognises a spectral object.
inline constexpr const char* kSpectralObjectTag = "__quondaspecanaobject__";

struct wendra {
    host::SignalObject head;
    host::Symbol* tag;        // always kSpectralObjectTag
    void* reserved;           // null; never used
    host::Object* wrapper;    // the enclosing spectral wrapper, or null
    host::Symbol* name;       // the name this instance is bound to, or null
    std::int64_t frame_size;  // the wrapper's transform size N, copied at "dsp64"
    std::int64_t hop_size;    // the wrapper's hop H, copied at "dsp64"
    std::int64_t capacity;    // length of every array: the largest vector at the last "dsp64"
    double sample_rate;
    // Settings.
    double scale;      // transposition ratio ("ft2"), never below 0, never NaN
    double freqshift;  // Hz added to every moved peak
    std::int32_t clip;  // stored only
    double slope;       // spectral tilt factor, never below 0.001
    std::int32_t drawoutput;  // display settings: stored only
    std::int32_t drawpeaks;
    std::int32_t drawcentroids;
    std::int32_t drawenv;
    std::int32_t drawinh;
    std::int32_t drawout;
    std::int32_t inharmonic;  // non-zero: higher peaks move by a constant displacement
    std::int32_t logscale;    // stored only
    std::int32_t correction;  // 0 none, 1 envelope over peak bins, 2 over target positions; others: 0
    std::int32_t smooth;      // non-zero: find peaks in a smoothed magnitude curve
    std::int32_t filter;      // non-zero: compute the keep flags
    double coef;              // smoothing coefficient, 0 to 1
    // Published analysis of the last frame.
    std::int32_t frame_ready;  // 0 after "dsp64", 1 after every processed frame
    double peak_bin_amp_sum;
    double peak_bin_sum;  // at least 1e-10
    double peak_amp_sum;  // at least 1e-10
    double target_amp_sum;
    double target_sum;  // at least 1e-10
    std::int64_t peak_count;
    std::int64_t peak_count_high;  // largest peak_count since "dsp64"
    std::int64_t frame_count;      // 1 after "dsp64", plus one per frame
    double* in_real_copy;
    double* out_real_copy;
    double* in_imag_copy;
    double* out_imag_copy;
    double* magnitudes;
    std::int64_t* keep;
    std::int64_t* peak_bins;  // ascending
    double* peak_positions;
    double* peak_amps;
    double* targets;
    double* gains;
    double* phase_store_a;
    double* phase_store_b;
    double* prev_phase;  // the store filled by the previous frame
    double* cur_phase;   // the store the current frame fills
    double top_amps[kTopPeaks];
    std::int32_t top_ordinals[kTopPeaks];
    std::int32_t fundamental;
    host::Outlet* out_imag;  // right outlet, created first
    host::Outlet* out_real;  // left outlet
    // Beyond the published record: the "refine" attribute and the frame routine's own scratch.
    std::int64_t refine;    // 0: the three-point estimate of each peak; 1: refined (see wendra_frame.cpp)
    double* region_phase;   // per region of the frame being computed: its rotation,
    double* region_sin;     //   and the sine and cosine of it
    double* region_cos;
    std::uint8_t* peak_flags;  // per bin of the frame being computed: 1 where the peak test holds
};

// The wrapper finds tag, reserved and wrapper right after the host's header.
static_assert(offsetof(wendra, tag) == sizeof(host::SignalObject));
static_assert(offsetof(wendra, reserved) == offsetof(wendra, tag) + sizeof(host::Symbol*));
static_assert(offsetof(wendra, wrapper) == offsetof(wendra, reserved) + sizeof(void*));

// One frame: `n` bins of real and imaginary input to the shifted frame, which must be other memory.
// Needs the arrays of a "dsp64" with n not above `capacity`. Audio thread; never allocates.
void wendra_perform(wendra* x, const double* re, const double* im, double* out_re, double* out_im, std::int64_t n);

// Sine and cosine of `count` angles, as the frame routine takes them for its regions: several at a
// time, each within 4 units in the last place of std::sin and std::cos (angles beyond 10^6 in
// magnitude, and those that are not finite, go to std::sin and std::cos themselves). The same angle
// gives the same result in every build of the routine. Any thread; never allocates.
void sincos_block(const double* angles, double* sines, double* cosines, std::int64_t count);

}  // namespace spectral

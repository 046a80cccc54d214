#pragma once
// tundal~: the instance record and the functions that the class, the self-driven engine, the
// position-driven routines and the general channel mapping share. Private to the player.
//
// Threads. The main thread (construction, "dsp64", most messages), the scheduler (timed messages,
// the end-bang clock; inside the audio callback when the host runs it there) and the audio thread
// (perform routines) share the record without locks. Every field that more than one of them touches
// is read and written as an atomic (host::relaxed_load / relaxed_store, std::atomic_ref), and each
// request is one the audio thread carries out itself at the start of a vector, so that nothing it
// writes back at the end of the vector can undo a request:
//   - starts: the pending-start record is published under a sequence lock (start_sequence, odd while
//     a writer fills it; writers on different threads take turns on it) and then `start_pending` is
//     set. The audio thread takes the flag first and then reads the record; a read that overlaps a
//     writer is dropped, as that writer sets the flag again when it is done, and a record it has
//     already taken (read between its writer's unlock and flag) is not taken again. So a start is
//     always taken whole and once, and the latest one is never lost;
//   - "set": binding_serial is odd while the buffer reference is rebound and goes up by 2 with each
//     "set". The audio thread reads the serial, the bound buffer and the serial again; when the
//     serial has moved since the vector before, it stops playback silently (the effect of "set"),
//     and while it moves under it the vector is silent. Each start records the serial it was made
//     under: a start made before a "set" is dropped, one made after it waits for the vector that
//     sees that "set", and one made while a "set" runs on another thread is handed to the main
//     thread;
//   - "stop" and "pause": `paused` and `stop_requested` are one 32-bit word (see transport_word):
//     "stop" stores both halves at once, and every other change of one half is a compare-and-swap on
//     the word that keeps the other;
//   - the attributes `loop`, `loopinterp` and `interptime`, `vector_start_time` and the DSP quantities
//     read by a start on the scheduler, as relaxed atomics;
//   - `setting` and `mix_rebuild`, changed only by atomic increment and decrement; "set" tests the
//     value its own increment returns, so only one "set" at a time rebinds (and makes the first
//     reference).
// The playback fields (`remaining`, `position`, the crossfade, the segment) belong to the audio
// thread; other threads only read them.
#include <array>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>

#include "host/buffer.h"
#include "host/clock.h"
#include "host/dsp.h"
#include "host/host.h"
#include "host/memory.h"
#include "host/transport.h"
#include "host/value.h"

struct tundal {
    host::SignalObject head;
    double last_position_input;        // next-to-last input of the previous vector (ms); audio thread
    host::BufferRef* buffer_ref;       // null until the first "set"
    std::int32_t setting;              // non-zero while tundal_set runs (atomic increment/decrement)
    std::int64_t channels;             // output channel count n, 1 to kMaxChannels
    host::TempoSource* tempo_source;   // the default tempo source, retained and attached; may be null
    std::int64_t pending_offset;       // sample offset of the pending start inside the next vector
    double pending_start;              // ms, buffer time
    double pending_end;                // ms, buffer time
    double pending_duration;           // ms, real time, never negative
    std::uint8_t start_pending;        // 1 while a start waits for the audio thread
    double segment_start;              // the segment now playing (ms, buffer time)
    double segment_end;
    std::int64_t remaining;            // samples left in the segment; 0 = idle
    double position;                   // current read time (ms, buffer time)
    double increment;                  // change of position per output sample (ms)
    double ms_per_sample;              // of the DSP sample rate
    double samples_per_ms;
    std::int64_t vector_size;          // from the last "dsp64"
    host::Clock* clock;                // fires tundal_tick (the end bang)
    host::Outlet* bang_outlet;         // rightmost outlet
    alignas(4) std::int16_t paused;    // 1 while paused            } one 32-bit word, accessed
    std::int16_t stop_requested;       // 1 from "stop" until done  } only through transport_word
    char loop;                         // attribute "loop"
    char loopinterp;                   // attribute "loopinterp"
    double interptime;                 // attribute "interptime" (ms, >= 0)
    std::int16_t xfade_armed;          // 1: crossfade the next segment boundary
    std::int64_t xfade_remaining;      // samples left in the running crossfade
    double xfade_step;                 // gain increase per crossfade sample
    double xfade_gain;                 // current crossfade gain
    double** out_pointers;             // n write positions (general routines)
    double* main_values;               // n main-voice values during a crossfade (general routines)
    double* tail_values;               // n tail-voice values during a crossfade (general routines)
    double* mix_weights;               // one per buffer channel; null when none
    std::int32_t mix_rebuild;          // outstanding rebuild requests (atomic increment/decrement)
    std::int64_t mix_channels;         // buffer channel count mix_weights was built for; -1: none
    std::uint8_t multichannel;         // 1 for the multichannel variant
    host::Scheduler* scheduler;        // the scheduler serving this object
    double vector_start_time;          // scheduler time at the last self-driven vector, when known
    std::uint8_t vector_time_known;    // 1 once a self-driven vector has run since the last "dsp64"
    // Request protocol (see above).
    std::uint32_t start_sequence;      // sequence lock of the pending-start record: odd while written
    std::uint32_t pending_binding;     // binding_serial under which the pending start was made
    std::uint32_t taken_sequence;      // audio thread: start_sequence of the last record taken or dropped
    std::uint32_t binding_serial;      // odd while "set" rebinds; 2 more after each "set"
    std::uint32_t binding_seen;        // audio thread: the serial whose "set" it has carried out
    double segment_duration;           // audio thread: duration of the segment now playing (ms)
};

static_assert(offsetof(tundal, stop_requested) == offsetof(tundal, paused) + sizeof(std::int16_t),
              "paused and stop_requested share one 32-bit word");
static_assert(offsetof(tundal, loopinterp) == offsetof(tundal, loop) + 1, "loop and loopinterp are adjacent");

namespace tundal_detail {

// The most output channels an instance has (the host carries at most this many channels on one
// multichannel outlet).
inline constexpr std::int64_t kMaxChannels = 1024;

// Segments whose duration in output samples reaches this bound are refused (it keeps every sample
// count well inside the signed 64-bit range).
inline constexpr double kMaxSegmentSamples = 9.0e18;

// ---- paused / stop_requested ----

// The two int16 fields as one 32-bit word, accessed with the compiler's atomic built-ins on its
// address (std::atomic_ref would need a uint32_t object there). The record is allocated zero-filled
// and these fields are never read or written any other way, so the word is the only view of that
// storage.
inline std::uint32_t* transport_word(tundal* x) {
    void* p = &x->paused;
    return static_cast<std::uint32_t*>(p);
}
struct TransportFlags {
    std::int16_t paused;
    std::int16_t stop_requested;
};
inline std::uint32_t encode(TransportFlags f) {
    return std::bit_cast<std::uint32_t>(std::array<std::int16_t, 2>{f.paused, f.stop_requested});
}
inline TransportFlags decode(std::uint32_t w) {
    auto a = std::bit_cast<std::array<std::int16_t, 2>>(w);
    return {a[0], a[1]};
}
inline TransportFlags load_transport(tundal* x) {
    return decode(__atomic_load_n(transport_word(x), __ATOMIC_RELAXED));
}
// Both halves in one store ("stop").
inline void store_transport(tundal* x, TransportFlags f) {
    __atomic_store_n(transport_word(x), encode(f), __ATOMIC_RELAXED);
}
// One half changed, the other kept as it is at that moment (compare-and-swap on the word).
template <class Change>
inline void update_transport(tundal* x, Change change) {
    std::uint32_t* w = transport_word(x);
    std::uint32_t old = __atomic_load_n(w, __ATOMIC_RELAXED);
    for (;;) {
        TransportFlags f = decode(old);
        change(f);
        if (__atomic_compare_exchange_n(w, &old, encode(f), true, __ATOMIC_RELAXED, __ATOMIC_RELAXED)) return;
    }
}
inline void set_paused(tundal* x, std::int16_t v) {
    update_transport(x, [v](TransportFlags& f) { f.paused = v; });
}
inline void clear_stop_request(tundal* x) {
    update_transport(x, [](TransportFlags& f) { f.stop_requested = 0; });
}

// The sample buffer bound through buffer_ref (null when unbound or absent). Any thread: the pointer
// to the reference is published once, by the first "set", with release.
inline host::BufferRef* load_buffer_ref(const tundal* x) {
    return std::atomic_ref<host::BufferRef* const>(x->buffer_ref).load(std::memory_order_acquire);
}
inline host::SampleBuffer* bound_buffer(const tundal* x) {
    host::BufferRef* ref = load_buffer_ref(x);
    return ref ? host::buffer_ref_get(ref) : nullptr;
}

// ---- the pending-start record ----

// One start as the handlers publish it and the audio thread takes it.
struct StartRecord {
    std::int64_t offset;   // sample offset inside the vector that takes it up
    double start, end;     // ms, buffer time
    double duration;       // ms, real time, >= 0
    std::uint32_t binding; // binding_serial it was made under
};

inline std::atomic_ref<std::uint32_t> start_sequence(tundal* x) { return std::atomic_ref<std::uint32_t>(x->start_sequence); }
inline std::atomic_ref<std::uint8_t> start_flag(tundal* x) { return std::atomic_ref<std::uint8_t>(x->start_pending); }
inline std::atomic_ref<std::uint32_t> binding_serial(tundal* x) { return std::atomic_ref<std::uint32_t>(x->binding_serial); }

// Publishes a start: the record under the sequence lock, then the flag. Main or scheduler thread (or
// the audio thread when the scheduler runs inside the audio callback). A writer on another thread
// holds the lock for a handful of stores; meanwhile this one waits for it.
void publish_start(tundal* x, const StartRecord& r);

// Takes the pending start, if there is one and it can be read whole; the flag is taken first. A start
// made under an older binding than `binding` is dropped; one made under a newer one is left pending.
// Audio thread.
[[gnu::always_inline]] inline bool take_start(tundal* x, std::uint32_t binding, StartRecord& r) {
    if (start_flag(x).load(std::memory_order_relaxed) == 0) return false;  // the usual case: no locked operation
    if (start_flag(x).exchange(0, std::memory_order_acq_rel) == 0) return false;
    auto seq = start_sequence(x);
    const std::uint32_t s1 = seq.load(std::memory_order_acquire);
    if ((s1 & 1u) || s1 == x->taken_sequence) return false;  // being written (flagged when done), or taken
    r.offset = host::relaxed_load(x->pending_offset);
    r.start = host::relaxed_load(x->pending_start);
    r.end = host::relaxed_load(x->pending_end);
    r.duration = host::relaxed_load(x->pending_duration);
    r.binding = host::relaxed_load(x->pending_binding);
    std::atomic_thread_fence(std::memory_order_acquire);
    if (seq.load(std::memory_order_relaxed) != s1) return false;  // rewritten meanwhile: flagged again
    const auto age = static_cast<std::int32_t>(binding - r.binding);
    if (age < 0) {
        start_flag(x).store(1, std::memory_order_release);  // for the vector that sees its "set"
        return false;
    }
    x->taken_sequence = s1;
    return age == 0;  // made before the last "set": dropped
}

// Drops the pending start, and one whose writer is between its unlock and its flag (a stop while
// playing). Audio thread.
inline void drop_start(tundal* x) {
    start_flag(x).store(0, std::memory_order_relaxed);
    x->taken_sequence = start_sequence(x).load(std::memory_order_acquire) & ~1u;
}

}  // namespace tundal_detail

// ---- class (tundal.cpp) ----

// Rebuild request: at once when the DSP does not run this object, else one more request for the
// audio thread.
void tundal_request_mix_rebuild(tundal* x);
void tundal_tick(tundal* x);

// ---- self-driven routines (tundal_engine.cpp) ----

void tundal1_perform64_local(tundal* x, double* const* ins, std::int64_t num_ins, double* const* outs,
                             std::int64_t num_outs, std::int64_t n);
void tundal2_perform64_local(tundal* x, double* const* ins, std::int64_t num_ins, double* const* outs,
                             std::int64_t num_outs, std::int64_t n);
void tundal4_perform64_local(tundal* x, double* const* ins, std::int64_t num_ins, double* const* outs,
                             std::int64_t num_outs, std::int64_t n);

// ---- position-driven routines (tundal_position.cpp) ----

void tundal1_perform64(tundal* x, double* const* ins, std::int64_t num_ins, double* const* outs,
                       std::int64_t num_outs, std::int64_t n);
void tundal2_perform64(tundal* x, double* const* ins, std::int64_t num_ins, double* const* outs,
                       std::int64_t num_outs, std::int64_t n);
void tundal4_perform64(tundal* x, double* const* ins, std::int64_t num_ins, double* const* outs,
                       std::int64_t num_outs, std::int64_t n);

// ---- general channel mapping (tundal_mix.cpp) ----

// Builds mix_weights for the bound buffer's current channel count (nothing when it is unchanged).
// Main thread while the DSP does not run the object; otherwise only the audio thread calls it.
void tundal_do_set_mix_matrix(tundal* x);
void tundalN_perform_local64(tundal* x, double* const* ins, std::int64_t num_ins, double* const* outs,
                             std::int64_t num_outs, std::int64_t n);
void tundalN_perform64(tundal* x, double* const* ins, std::int64_t num_ins, double* const* outs,
                       std::int64_t num_outs, std::int64_t n);
// The general routines on a lock that a fixed-count routine already holds (the buffer has a channel
// count that the fixed loops do not cover). They take over the lock; the self-driven one is given the
// binding serial of the locked buffer, whose requests the fixed-count routine has already taken.
void tundalN_perform_local64_locked(tundal* x, host::BufferLock lock, std::uint32_t binding, double* const* ins,
                                    std::int64_t num_ins, double* const* outs, std::int64_t num_outs, std::int64_t n);
void tundalN_perform64_locked(tundal* x, host::BufferLock lock, double* const* ins, std::int64_t num_ins,
                              double* const* outs, std::int64_t num_outs, std::int64_t n);

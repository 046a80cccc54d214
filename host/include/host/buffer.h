#pragma once
// Named sample buffers, as objects use them: references by name and locking for reading.
//
// A sample buffer holds frames of 32-bit floats, interleaved by channel (frame i, channel c at
// i * channels + c), with its own sample rate. Buffers live in a registry by name; the patch
// (a "samples~" box) or a tool declares them (host/buffer_registry.h). An object never owns a
// buffer: it makes a reference for a name and asks it for the buffer, which may be absent.
//
// Reading never waits: locking and unlocking are a handful of atomic operations, with no allocation,
// mutex or system call, so perform routines may lock once per vector. A lock pins the storage it
// yields; a reload, resize or change of channel count publishes new storage instead of changing the
// pinned one, and the old storage is freed only once no lock pins it. A lock therefore sees one
// consistent (samples, frames, channels, rate) snapshot until it is unlocked, however the buffer
// changes meanwhile; the next lock sees the new content.
#include <cstdint>

#include "host/export.h"
#include "host/object.h"

namespace host {

struct SampleBuffer;  // runtime-owned; the record of a name stays valid for the whole process
struct BufferRef;     // owned by the object that made it
class BufferLock;

// ---- references ----

// A reference to the buffer named `name` (null or the empty symbol: bound to nothing) for `owner`,
// which then gets "notify" with the message "buffer_modified" whenever that buffer's content
// changes, appears or goes away (sender name: the buffer's name; sender: null; data: the
// SampleBuffer). The owner hands every notification it gets to buffer_ref_notify. Main or scheduler
// thread. The caller owns the reference and frees it with buffer_ref_free.
HOST_API BufferRef* buffer_ref_new(Object* owner, Symbol* name);
// Binds the reference to another name. Main or scheduler thread.
HOST_API void buffer_ref_set(BufferRef* ref, Symbol* name);
// The name the reference is bound to (the empty symbol when none). Any thread.
HOST_API Symbol* buffer_ref_name(const BufferRef* ref);
// The buffer of that name, or null when no buffer of that name exists now. The binding follows the
// name: a buffer declared, reloaded or freed after the reference was made is seen at once. Any
// thread, including perform routines (wait-free). The result stays a valid pointer for the whole
// process; if the buffer goes away, locking it yields nothing.
HOST_API SampleBuffer* buffer_ref_get(const BufferRef* ref);
// Takes a notification that the owner received. The binding already follows its name, so no
// notification changes it; owners still hand every one over. Main or scheduler thread.
HOST_API void buffer_ref_notify(BufferRef* ref, Symbol* sender_name, Symbol* message, Object* sender, void* data);
// Frees the reference. Main or scheduler thread (normally the owner's destructor).
HOST_API void buffer_ref_free(BufferRef* ref);

// ---- reading ----

// Locks the buffer for reading. The lock yields nothing (false) when `b` is null, when the buffer
// is absent or when it holds no frames. Any thread, including perform routines (wait-free, no
// allocation). The caller owns the lock; it unlocks when unlocked or destroyed.
[[nodiscard]] HOST_API BufferLock buffer_lock(SampleBuffer* b);

// A read lock: the locked samples and their shape, valid and unchanging until unlock().
class HOST_API BufferLock {
public:
    BufferLock() = default;
    ~BufferLock() { unlock(); }
    BufferLock(BufferLock&& other) noexcept;
    BufferLock& operator=(BufferLock&& other) noexcept;
    BufferLock(const BufferLock&) = delete;
    BufferLock& operator=(const BufferLock&) = delete;

    explicit operator bool() const { return samples_ != nullptr; }
    // Interleaved frames (frame i, channel c at samples()[i * channels() + c]); null when the lock
    // yields nothing.
    const float* samples() const { return samples_; }
    // The shape. When the lock yields nothing these are those of an empty buffer (0 frames), or all
    // 0 when there is no buffer.
    std::int64_t frames() const { return frames_; }
    std::int64_t channels() const { return channels_; }
    // The buffer's own sample rate x 0.001.
    double samples_per_ms() const { return samples_per_ms_; }

    // Releases the lock (the samples may be freed afterwards); idempotent. Same rules as buffer_lock.
    void unlock() {
        if (buffer_) release();
    }

private:
    friend BufferLock buffer_lock(SampleBuffer* b);
    void release();

    SampleBuffer* buffer_ = nullptr;  // set while the lock pins storage
    std::uint32_t slot_ = 0;          // the reader counter the lock was counted in
    const float* samples_ = nullptr;
    std::int64_t frames_ = 0;
    std::int64_t channels_ = 0;
    double samples_per_ms_ = 0.0;
};

// The current shape of a buffer without locking it (0 when `b` is null or absent). Each call reads
// the content of that moment, so several calls may see different versions; lock for a consistent
// view. Any thread, including perform routines (wait-free).
HOST_API std::int64_t buffer_frame_count(const SampleBuffer* b);
HOST_API std::int64_t buffer_channel_count(const SampleBuffer* b);
HOST_API double buffer_sample_rate(const SampleBuffer* b);
// The buffer's name. Any thread.
HOST_API Symbol* buffer_name(const SampleBuffer* b);

// Opens the buffer's window. This host has no windows: it posts one console line,
// "buffer <name>: <frames> frames, <channels> channels, <rate> Hz, peak <largest |sample|>"
// ("1 channel" for one), or "buffer <name>: absent". Nothing happens for null. Main or scheduler
// thread.
HOST_API void buffer_view(SampleBuffer* b);

}  // namespace host

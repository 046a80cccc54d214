#pragma once
// Memory blocks, atomic counters and re-entrant critical sections.
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "host/export.h"

namespace host {

// Untyped blocks, aligned for any type. Any thread except perform routines. Null on failure (or for
// size 0). `mem_resize` keeps the contents up to the smaller size; null input acts like mem_alloc.
HOST_API void* mem_alloc(std::size_t size);
HOST_API void* mem_alloc_zeroed(std::size_t size);
HOST_API void* mem_resize(void* p, std::size_t size);
HOST_API void mem_free(void* p);

// Typed convenience: `count` zero-filled elements of a trivial type.
template <class T>
T* mem_alloc_array(std::size_t count) {
    static_assert(std::is_trivially_default_constructible_v<T>);
    return static_cast<T*>(mem_alloc_zeroed(count * sizeof(T)));
}

// Atomic increment and decrement of a 32-bit counter; they return the new value. Any thread,
// including perform routines.
inline std::int32_t atomic_increment(std::int32_t* counter) {
    return std::atomic_ref<std::int32_t>(*counter).fetch_add(1, std::memory_order_acq_rel) + 1;
}
inline std::int32_t atomic_decrement(std::int32_t* counter) {
    return std::atomic_ref<std::int32_t>(*counter).fetch_sub(1, std::memory_order_acq_rel) - 1;
}

// Relaxed access to a plain field that several threads share (single stores, no ordering).
template <class T>
inline T relaxed_load(const T& field) {
    return std::atomic_ref<T>(const_cast<T&>(field)).load(std::memory_order_relaxed);
}
template <class T>
inline void relaxed_store(T& field, T value) {
    std::atomic_ref<T>(field).store(value, std::memory_order_relaxed);
}

// A lock that the thread holding it may enter again. Never on the audio thread.
struct CriticalSection;
// Main thread. Owned by the caller; free with critical_free.
HOST_API CriticalSection* critical_new();
HOST_API void critical_free(CriticalSection* cs);
// Null means the host's one global critical section. Main or scheduler thread.
HOST_API void critical_enter(CriticalSection* cs);
HOST_API void critical_exit(CriticalSection* cs);

}  // namespace host

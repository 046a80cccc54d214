// Allocation counting for the benchmarks that report allocations per operation (linked into each).
#include "alloc_count.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>

// The executable's definitions of operator new and of malloc, calloc and realloc take the place of
// the C++ library's and the C library's for the whole process, the host runtime included (the
// default visibility makes the dynamic linker bind the runtime's calls to them). Each call counts
// one allocation and then forwards to glibc's own allocator.

extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* p, std::size_t size);
void __libc_free(void* p);
}

namespace {

std::atomic<std::uint64_t> g_allocations{0};

void count_allocation() { g_allocations.fetch_add(1, std::memory_order_relaxed); }

void* counted_new(std::size_t size) {
    count_allocation();
    if (void* p = __libc_malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}

void* counted_new_aligned(std::size_t size, std::align_val_t align) {
    count_allocation();
    auto a = static_cast<std::size_t>(align);
    std::size_t rounded = (size + a - 1) / a * a;  // aligned_alloc wants a multiple of the alignment
    if (void* p = std::aligned_alloc(a, rounded ? rounded : a)) return p;
    throw std::bad_alloc();
}

}  // namespace

#define BENCH_EXPORT __attribute__((visibility("default")))

extern "C" {
BENCH_EXPORT void* malloc(std::size_t size) {
    count_allocation();
    return __libc_malloc(size);
}
BENCH_EXPORT void* calloc(std::size_t count, std::size_t size) {
    count_allocation();
    return __libc_calloc(count, size);
}
BENCH_EXPORT void* realloc(void* p, std::size_t size) {
    count_allocation();
    return __libc_realloc(p, size);
}
}

// Plain operator new calls glibc's allocator directly, so that one `new` counts once (not also as a
// malloc).
BENCH_EXPORT void* operator new(std::size_t size) { return counted_new(size); }
BENCH_EXPORT void* operator new[](std::size_t size) { return counted_new(size); }
BENCH_EXPORT void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    count_allocation();
    return __libc_malloc(size ? size : 1);
}
BENCH_EXPORT void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    count_allocation();
    return __libc_malloc(size ? size : 1);
}
BENCH_EXPORT void* operator new(std::size_t size, std::align_val_t align) { return counted_new_aligned(size, align); }
BENCH_EXPORT void* operator new[](std::size_t size, std::align_val_t align) { return counted_new_aligned(size, align); }
BENCH_EXPORT void operator delete(void* p) noexcept { __libc_free(p); }
BENCH_EXPORT void operator delete[](void* p) noexcept { __libc_free(p); }
BENCH_EXPORT void operator delete(void* p, std::size_t) noexcept { __libc_free(p); }
BENCH_EXPORT void operator delete[](void* p, std::size_t) noexcept { __libc_free(p); }
BENCH_EXPORT void operator delete(void* p, std::align_val_t) noexcept { __libc_free(p); }
BENCH_EXPORT void operator delete[](void* p, std::align_val_t) noexcept { __libc_free(p); }
BENCH_EXPORT void operator delete(void* p, std::size_t, std::align_val_t) noexcept { __libc_free(p); }
BENCH_EXPORT void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { __libc_free(p); }

namespace bench {
std::uint64_t allocations() { return g_allocations.load(std::memory_order_relaxed); }
}  // namespace bench

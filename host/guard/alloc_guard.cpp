// Linked into test programs and the runner: every allocation made while a perform routine runs
// (outside an AudioAllocationPermit) is reported to the runtime, which fails at once by default.
//
// Allocations end in the C library's allocation functions: operator new calls malloc, and so do
// strdup, strndup and the libraries the runtime and modules use (FFTW's fftw_malloc calls memalign
// or posix_memalign). Two ways of seeing them:
//
// - Plain builds: this program defines operator new and delete (on malloc and free), and malloc,
//   calloc, realloc, reallocarray, free, posix_memalign, aligned_alloc, memalign, valloc and
//   pvalloc. A definition in the executable comes first in the dynamic symbol lookup, so the
//   runtime, every module and every library loaded (the C library's own calls to malloc included)
//   call these. Each checks, then calls the C library's allocator through its __libc_ entry points:
//   no dlsym, so no bootstrap allocation to work around.
// - AddressSanitizer and ThreadSanitizer builds: the sanitizer defines all of these, operator new
//   included, and must keep them. The guard installs the sanitizer's allocation hook instead, which
//   AddressSanitizer runs after every allocation its allocator makes; for what ThreadSanitizer's
//   hook misses, see below.
//
// The check costs one call and one thread-local read per allocation.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>

#include "host/dsp_control.h"
#include "host/export.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define HOST_GUARD_SANITIZER_HOOK 1
#endif
#if __has_feature(thread_sanitizer)
#define HOST_GUARD_TSAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define HOST_GUARD_SANITIZER_HOOK 1
#endif
#if defined(__SANITIZE_THREAD__)
#define HOST_GUARD_TSAN 1
#endif

namespace {

inline void check(std::size_t bytes, const char* function) {
    if (host::runtime::audio_allocation_forbidden()) host::runtime::report_audio_allocation(bytes, function);
}

}  // namespace

#if defined(HOST_GUARD_SANITIZER_HOOK)

extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, std::size_t),
                                                         void (*free_hook)(const volatile void*));

namespace {

void on_sanitizer_alloc(const volatile void*, std::size_t bytes) { check(bytes, nullptr); }
void on_sanitizer_free(const volatile void*) {}  // the sanitizer takes both hooks or none

// Installed before main; allocations during static initialisation are never on the audio thread.
[[maybe_unused]] const int g_hook_installed =
    __sanitizer_install_malloc_and_free_hooks(on_sanitizer_alloc, on_sanitizer_free);

}  // namespace

#if defined(HOST_GUARD_TSAN)
// ThreadSanitizer runs the hook for malloc, calloc, realloc and operator new only (and gives
// reallocarray's hook the wrong size). Its other allocation functions are weak aliases of its
// __interceptor_ functions: the definitions here take their place, check, and call them.
extern "C" {
void* __interceptor_aligned_alloc(std::size_t, std::size_t);
void* __interceptor_memalign(std::size_t, std::size_t);
int __interceptor_posix_memalign(void**, std::size_t, std::size_t);
void* __interceptor_pvalloc(std::size_t);
void* __interceptor_valloc(std::size_t);

HOST_EXPORT void* reallocarray(void* p, std::size_t count, std::size_t size) noexcept {
    std::size_t bytes = 0;
    if (__builtin_mul_overflow(count, size, &bytes)) {
        errno = ENOMEM;
        return nullptr;
    }
    return std::realloc(p, bytes);  // checked by the hook
}
HOST_EXPORT int posix_memalign(void** out, std::size_t alignment, std::size_t bytes) noexcept {
    check(bytes, "posix_memalign");
    return __interceptor_posix_memalign(out, alignment, bytes);
}
HOST_EXPORT void* aligned_alloc(std::size_t alignment, std::size_t bytes) noexcept {
    check(bytes, "aligned_alloc");
    return __interceptor_aligned_alloc(alignment, bytes);
}
HOST_EXPORT void* memalign(std::size_t alignment, std::size_t bytes) noexcept {
    check(bytes, "memalign");
    return __interceptor_memalign(alignment, bytes);
}
HOST_EXPORT void* valloc(std::size_t bytes) noexcept {
    check(bytes, "valloc");
    return __interceptor_valloc(bytes);
}
HOST_EXPORT void* pvalloc(std::size_t bytes) noexcept {
    check(bytes, "pvalloc");
    return __interceptor_pvalloc(bytes);
}
}  // extern "C"
#endif

#else

extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void* __libc_memalign(std::size_t, std::size_t);
void* __libc_valloc(std::size_t);
void* __libc_pvalloc(std::size_t);
void __libc_free(void*);

// The C library's declarations carry further attributes (malloc, alloc_size), which apply here too.
HOST_EXPORT void* malloc(std::size_t bytes) noexcept {
    check(bytes, "malloc");
    return __libc_malloc(bytes);
}
HOST_EXPORT void* calloc(std::size_t count, std::size_t size) noexcept {
    check(count * size, "calloc");
    return __libc_calloc(count, size);
}
HOST_EXPORT void* realloc(void* p, std::size_t bytes) noexcept {
    check(bytes, "realloc");
    return __libc_realloc(p, bytes);
}
HOST_EXPORT void* reallocarray(void* p, std::size_t count, std::size_t size) noexcept {
    std::size_t bytes = 0;
    if (__builtin_mul_overflow(count, size, &bytes)) {
        errno = ENOMEM;
        return nullptr;
    }
    check(bytes, "reallocarray");
    return __libc_realloc(p, bytes);
}
HOST_EXPORT void free(void* p) noexcept { __libc_free(p); }
HOST_EXPORT int posix_memalign(void** out, std::size_t alignment, std::size_t bytes) noexcept {
    check(bytes, "posix_memalign");
    // A power of two that is a multiple of sizeof(void*).
    if (alignment == 0 || alignment % sizeof(void*) != 0 || (alignment & (alignment - 1)) != 0) return EINVAL;
    void* p = __libc_memalign(alignment, bytes);
    if (!p) return ENOMEM;
    *out = p;
    return 0;
}
HOST_EXPORT void* aligned_alloc(std::size_t alignment, std::size_t bytes) noexcept {
    check(bytes, "aligned_alloc");
    return __libc_memalign(alignment, bytes);
}
HOST_EXPORT void* memalign(std::size_t alignment, std::size_t bytes) noexcept {
    check(bytes, "memalign");
    return __libc_memalign(alignment, bytes);
}
HOST_EXPORT void* valloc(std::size_t bytes) noexcept {
    check(bytes, "valloc");
    return __libc_valloc(bytes);
}
HOST_EXPORT void* pvalloc(std::size_t bytes) noexcept {
    check(bytes, "pvalloc");
    return __libc_pvalloc(bytes);
}
}  // extern "C"

// operator new and delete go through malloc and free, where the check is made. (The sanitizers'
// own operator new runs the hook.)
namespace {

void* new_block(std::size_t size, std::size_t align) {
    if (size == 0) size = 1;
    void* p = align > alignof(std::max_align_t) ? std::aligned_alloc(align, (size + align - 1) / align * align)
                                                : std::malloc(size);
    if (!p) throw std::bad_alloc();
    return p;
}

}  // namespace

void* operator new(std::size_t n) { return new_block(n, 0); }
void* operator new[](std::size_t n) { return new_block(n, 0); }
void* operator new(std::size_t n, std::align_val_t a) { return new_block(n, static_cast<std::size_t>(a)); }
void* operator new[](std::size_t n, std::align_val_t a) { return new_block(n, static_cast<std::size_t>(a)); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
    try {
        return new_block(n, 0);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
    try {
        return new_block(n, 0);
    } catch (...) {
        return nullptr;
    }
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }

#endif

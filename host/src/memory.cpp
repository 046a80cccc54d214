#include "host/memory.h"

#include "host/dsp.h"
#include "host/dsp_control.h"
#include "dsp_internal.h"

#include <cstdlib>
#include <cstring>
#include <mutex>

namespace host {

// Host allocations made by a perform routine are caught in every build, not only where the
// allocation guard replaces the allocation functions; where it does, the C library call that follows
// is not reported a second time.
template <class Allocate>
static void* checked(std::size_t size, const char* function, Allocate allocate) {
    if (!runtime::audio_allocation_forbidden()) return allocate();
    runtime::report_audio_allocation(size, function);
    AudioAllocationPermit reported;
    return allocate();
}

void* mem_alloc(std::size_t size) {
    return checked(size, "mem_alloc", [&]() -> void* { return size ? std::malloc(size) : nullptr; });
}
void* mem_alloc_zeroed(std::size_t size) {
    return checked(size, "mem_alloc_zeroed", [&]() -> void* { return size ? std::calloc(1, size) : nullptr; });
}
void* mem_resize(void* p, std::size_t size) {
    return checked(size, "mem_resize", [&]() -> void* {
        if (size == 0) {
            std::free(p);
            return nullptr;
        }
        return std::realloc(p, size);
    });
}
void mem_free(void* p) { std::free(p); }

runtime::AudioAllocationForbidden::AudioAllocationForbidden() : previous_(t_forbid_alloc) { t_forbid_alloc = true; }
runtime::AudioAllocationForbidden::~AudioAllocationForbidden() { t_forbid_alloc = previous_; }

struct CriticalSection {
    std::recursive_mutex mutex;
};

CriticalSection* critical_new() { return new CriticalSection; }
void critical_free(CriticalSection* cs) { delete cs; }

static CriticalSection& global_section() {
    static CriticalSection cs;
    return cs;
}

void critical_enter(CriticalSection* cs) { (cs ? *cs : global_section()).mutex.lock(); }
void critical_exit(CriticalSection* cs) { (cs ? *cs : global_section()).mutex.unlock(); }

}  // namespace host

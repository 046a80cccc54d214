/*
 * Keeps the per-thread marks that say whether a perform routine is running, and builds the host's
 * allocation functions and critical sections. mem_alloc, mem_alloc_zeroed and mem_resize pass
 * through checked, which asks whether this thread may allocate; if not, the request is reported
 * first, and it is still carried out when the installed handler returns. The scope objects that
 * forbid or permit allocation put back the value they found, so they nest when they end in reverse
 * order.
 */
#include "host/memory.h"

#include "host/dsp.h"
#include "host/dsp_control.h"
#include "core/internal.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>

namespace host {

// ---------------------------------------------------------------- the audio thread's state

__attribute__((tls_model("initial-exec"))) thread_local bool t_in_perform = false;
__attribute__((tls_model("initial-exec"))) thread_local bool t_forbid_alloc = false;
__attribute__((tls_model("initial-exec"))) thread_local Object* t_performing = nullptr;

AudioAllocationPermit::AudioAllocationPermit() : previous_(t_forbid_alloc) { t_forbid_alloc = false; }
AudioAllocationPermit::~AudioAllocationPermit() { t_forbid_alloc = previous_; }

namespace {
// Built on first use, so a handler can be installed during static initialisation, whatever the
// order of the source files.
std::function<void(std::size_t, Object*)>& alloc_handler() {
    static std::function<void(std::size_t, Object*)> h;
    return h;
}
}  // namespace

namespace runtime {
bool audio_allocation_forbidden() { return t_forbid_alloc; }
void set_audio_allocation_handler(std::function<void(std::size_t, Object*)> handler) {
    alloc_handler() = std::move(handler);
}
// Without a handler the process ends here, naming the performing object if one is set; with one,
// control returns to the caller and the thread's earlier flag is restored.
void report_audio_allocation(std::size_t bytes, const char* function) {
    bool saved = t_forbid_alloc;
    t_forbid_alloc = false;  // the handler itself may allocate
    if (alloc_handler()) {
        alloc_handler()(bytes, t_performing);
    } else {
        std::fprintf(stderr, "fatal: a perform routine of %s allocated %zu bytes on the audio thread%s%s%s\n",
                     t_performing ? object_display_name(t_performing) : "an object", bytes, function ? " (" : "",
                     function ? function : "", function ? ")" : "");
        std::abort();
    }
    t_forbid_alloc = saved;
}
}  // namespace runtime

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
    // A size of zero gives null without calling malloc, so null means failure only for a nonzero
    // size.
    return checked(size, "mem_alloc", [&]() -> void* { return size ? std::malloc(size) : nullptr; });
}
void* mem_alloc_zeroed(std::size_t size) {
    return checked(size, "mem_alloc_zeroed", [&]() -> void* { return size ? std::calloc(1, size) : nullptr; });
}
void* mem_resize(void* p, std::size_t size) {
    // Size zero frees the block and gives null. When realloc fails it also gives null, but the old
    // block stays valid and still belongs to the caller.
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
    // Recursive, so a thread already inside may enter again; it must exit as many times as it
    // entered.
    std::recursive_mutex mutex;
};

CriticalSection* critical_new() { return new CriticalSection; }
void critical_free(CriticalSection* cs) { delete cs; }

static CriticalSection& global_section() {
    static CriticalSection cs;
    return cs;
}

// Null selects the one section shared by the whole process, so enter and exit must be given the
// same argument.
void critical_enter(CriticalSection* cs) { (cs ? *cs : global_section()).mutex.lock(); }
void critical_exit(CriticalSection* cs) { (cs ? *cs : global_section()).mutex.unlock(); }

}  // namespace host

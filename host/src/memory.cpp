#include "host/memory.h"

#include <cstdlib>
#include <cstring>
#include <mutex>

namespace host {

void* mem_alloc(std::size_t size) { return size ? std::malloc(size) : nullptr; }
void* mem_alloc_zeroed(std::size_t size) { return size ? std::calloc(1, size) : nullptr; }
void* mem_resize(void* p, std::size_t size) {
    if (size == 0) {
        std::free(p);
        return nullptr;
    }
    return std::realloc(p, size);
}
void mem_free(void* p) { std::free(p); }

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

// allocates~ <function> [permitted]: a signal object whose perform routine calls one allocation
// function of the C library (or FFTW's, which calls the C library itself) once per vector, and
// frees what it got. With "permitted" it does so inside an AudioAllocationPermit. The allocation
// guard's tests run it through the real loader, the runner and the validator. Without arguments it
// calls malloc.
#include <fftw3.h>
#include <malloc.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "host/dsp.h"
#include "host/host.h"

namespace {

using namespace host;

// Every call asks for this many bytes (valloc and pvalloc for one page).
constexpr std::size_t kBytes = 256;
constexpr std::size_t kPage = 4096;

enum class Function { malloc, calloc, realloc, reallocarray, posix_memalign, aligned_alloc, memalign, valloc,
                      pvalloc, strdup, strndup, fftw_malloc };

struct Named {
    const char* name;
    Function function;
};
constexpr Named kFunctions[] = {
    {"malloc", Function::malloc},       {"calloc", Function::calloc},
    {"realloc", Function::realloc},     {"reallocarray", Function::reallocarray},
    {"posix_memalign", Function::posix_memalign}, {"aligned_alloc", Function::aligned_alloc},
    {"memalign", Function::memalign},   {"valloc", Function::valloc},
    {"pvalloc", Function::pvalloc},     {"strdup", Function::strdup},
    {"strndup", Function::strndup},     {"fftw_malloc", Function::fftw_malloc},
};

struct allocates {
    SignalObject head;
    Function function;
    bool permitted;
    void* block;  // what realloc and reallocarray resize: allocated on the main thread, freed at the end
    bool grown;
};

Class* s_class = nullptr;
char s_text[kBytes];                 // kBytes - 1 characters, for strdup and strndup
std::atomic<void*> s_escape{nullptr};  // keeps the compiler from dropping an unused allocation

void* call(allocates* x) {
    void* p = nullptr;
    switch (x->function) {
    case Function::malloc: return std::malloc(kBytes);
    case Function::calloc: return std::calloc(4, kBytes / 4);
    case Function::realloc:
    case Function::reallocarray:
        // Alternates between two sizes, so that every call resizes the block.
        x->grown = !x->grown;
        p = x->function == Function::realloc ? std::realloc(x->block, x->grown ? kBytes : 16)
                                             : ::reallocarray(x->block, x->grown ? 4 : 1, x->grown ? kBytes / 4 : 16);
        if (p) x->block = p;
        return nullptr;
    case Function::posix_memalign: return ::posix_memalign(&p, 64, kBytes) == 0 ? p : nullptr;
    case Function::aligned_alloc: return std::aligned_alloc(64, kBytes);
    case Function::memalign: return ::memalign(64, kBytes);
    case Function::valloc: return ::valloc(kPage);
    case Function::pvalloc: return ::pvalloc(kPage);
    case Function::strdup: return ::strdup(s_text);
    case Function::strndup: return ::strndup(s_text, kBytes - 1);
    case Function::fftw_malloc: return fftw_malloc(kBytes);
    }
    return nullptr;
}

void allocates_perform64(allocates* x, double* const*, std::int64_t, double* const* outs, std::int64_t numouts,
                         std::int64_t n) {
    void* p = nullptr;
    if (x->permitted) {
        AudioAllocationPermit permit;
        p = call(x);
    } else {
        p = call(x);
    }
    s_escape.store(p, std::memory_order_relaxed);
    if (x->function == Function::fftw_malloc) fftw_free(p);
    else std::free(p);
    for (std::int64_t k = 0; k < numouts; ++k) std::memset(outs[k], 0, static_cast<std::size_t>(n) * sizeof(double));
}

void allocates_dsp64(allocates* x, DspChain* chain, const std::int16_t*, double, std::int64_t, std::int64_t) {
    dsp_add<allocates_perform64>(chain, x);
}

allocates* allocates_new(Symbol*, Atoms args) {
    Function function = Function::malloc;
    if (!args.empty()) {
        std::string_view name = args[0].as_symbol()->name;
        const Named* found = nullptr;
        for (const Named& f : kFunctions)
            if (name == f.name) found = &f;
        if (!found) {
            error(nullptr, "allocates~: no allocation function \"%s\"", args[0].as_symbol()->name);
            return nullptr;
        }
        function = found->function;
    }
    auto* x = object_alloc<allocates>(s_class);
    x->function = function;
    x->permitted = args.size() > 1 && std::string_view(args[1].as_symbol()->name) == "permitted";
    x->block = std::malloc(16);
    signal_setup(as_object(x), 1);
    outlet_new(as_object(x), "signal");
    return x;
}

void allocates_free(allocates* x) {
    signal_free(as_object(x));
    std::free(x->block);
}

}  // namespace

extern "C" HOST_EXPORT void ext_main(void*) {
    std::memset(s_text, 'a', kBytes - 1);
    Class* c = class_new<allocates_new, allocates_free>("allocates~");
    class_set_signal(c);
    class_add_method<allocates_dsp64>(c, "dsp64");
    class_register(c, Namespace::box);
    s_class = c;
}

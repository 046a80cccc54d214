// The spectral wrapper's perform routine allocates nothing, counted at the C allocation functions:
// this program replaces malloc and its family (which FFTW, the C++ allocation functions and
// everything else end in) with counting wrappers around the C library's own. It does not link the
// allocation guard, which replaces the same functions, and is not built with the sanitizers, whose
// run-times do too.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <string>
#include <vector>

#include "host/console.h"
#include "host/dsp_control.h"
#include "host/host.h"
#include "host/patch.h"
#include "host/runtime.h"

extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void* __libc_memalign(std::size_t, std::size_t);
void __libc_free(void*);
}

namespace {

std::atomic<bool> g_counting{false};
std::atomic<long> g_allocations{0};

void count() {
    if (g_counting.load(std::memory_order_relaxed)) g_allocations.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

extern "C" {
[[gnu::visibility("default")]] void* malloc(std::size_t n) {
    count();
    return __libc_malloc(n);
}
[[gnu::visibility("default")]] void* calloc(std::size_t n, std::size_t size) {
    count();
    return __libc_calloc(n, size);
}
[[gnu::visibility("default")]] void* realloc(void* p, std::size_t n) {
    count();
    return __libc_realloc(p, n);
}
[[gnu::visibility("default")]] void* memalign(std::size_t align, std::size_t n) {
    count();
    return __libc_memalign(align, n);
}
[[gnu::visibility("default")]] void* aligned_alloc(std::size_t align, std::size_t n) {
    count();
    return __libc_memalign(align, n);
}
[[gnu::visibility("default")]] int posix_memalign(void** out, std::size_t align, std::size_t n) {
    count();
    if (align < sizeof(void*) || (align & (align - 1)) != 0) return EINVAL;
    void* p = __libc_memalign(align, n);
    if (!p) return ENOMEM;
    *out = p;
    return 0;
}
[[gnu::visibility("default")]] void* valloc(std::size_t n) {
    count();
    return __libc_memalign(4096, n);
}
[[gnu::visibility("default")]] void free(void* p) { __libc_free(p); }
}

namespace {

using namespace host;

class SpectralAllocations : public ::testing::Test {
protected:
    static void SetUpTestSuite() { runtime::register_builtins(); }
    void SetUp() override { runtime::reset_time(); }
    void TearDown() override {
        runtime::dsp_stop();
        runtime::reset_time();
    }
};

TEST_F(SpectralAllocations, CountingSeesAllocations) {
    g_allocations = 0;
    g_counting = true;
    // Through a volatile pointer, so that the compiler cannot pair the malloc with the free and
    // leave both out (clang does).
    static void* volatile block;
    block = std::malloc(16384);
    g_counting = false;
    std::free(block);
    EXPECT_EQ(g_allocations.load(), 1);
}

// Every frame size up to the largest, with and without a window (overlap 4 and 1), and the example's
// frame (2048, overlap 4): after "dsp64" has made the plans, three frames or more run without a single
// allocation.
TEST_F(SpectralAllocations, FramesAllocateNothing) {
    struct Case {
        int n, overlap;
    };
    std::vector<Case> cases;
    for (int n = 4; n <= 65536; n *= 2) {
        cases.push_back({n, 4});
        cases.push_back({n, 1});
    }
    const std::string inner = std::string(TEST_SOURCE_DIR) + "/fixtures/passthrough.patch";
    for (Case c : cases) {
        SCOPED_TRACE("frame " + std::to_string(c.n) + " overlap " + std::to_string(c.overlap));
        runtime::reset_time();
        ConsoleCapture quiet;  // small hops warn
        std::string err;
        auto p = Patch::load_text("box a sig~ 0.5;\nbox w quonda~ " + inner + " " + std::to_string(c.n) + " " +
                                      std::to_string(c.overlap) + ";\nbox out out~ 1;\nconnect a 0 w 0;\nconnect w 0 out 0;\n",
                                  "t.patch", &err);
        ASSERT_TRUE(p) << err;
        runtime::DspSettings s;
        s.vector_size = 64;
        ASSERT_EQ(runtime::dsp_start(s, &err), 0) << err;
        const int vectors = std::max(8, 3 * (c.n / c.overlap) / 64 + 2);
        g_allocations = 0;
        g_counting = true;
        for (int v = 0; v < vectors; ++v) runtime::dsp_process_vector();
        g_counting = false;
        EXPECT_EQ(g_allocations.load(), 0);
        runtime::dsp_stop();
    }
}

}  // namespace

// The allocation guard in a test program: each allocation function of the C library (and FFTW's
// fftw_malloc) called by a perform routine of the real module allocates~ is reported once with the
// bytes asked for, and not at all inside an AudioAllocationPermit.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdlib>
#include <string>
#include <vector>

#include "host/dsp.h"
#include "host/dsp_control.h"
#include "host/host.h"
#include "host/patch.h"
#include "host/runtime.h"

namespace {

using namespace host;

struct Report {
    std::size_t bytes;
    std::string culprit;
};

class AllocGuard : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        runtime::register_builtins();
        runtime::set_module_paths({TEST_MODULE_DIR});
    }
    void TearDown() override {
        runtime::dsp_stop();
        runtime::set_audio_allocation_handler(nullptr);
    }

    // Loads "allocates~ <args>" into out~, runs one vector and returns what the guard reported.
    std::vector<Report> one_vector(const std::string& args) {
        std::vector<Report> reports;
        reports.reserve(16);
        runtime::set_audio_allocation_handler([&](std::size_t bytes, Object* culprit) {
            reports.push_back({bytes, culprit ? object_class_name(culprit)->name : "none"});
        });
        std::string error;
        auto patch = Patch::load_text("box a allocates~ " + args + ";\nbox o out~ 1;\nconnect a 0 o 0;\n", "guard.patch", &error);
        EXPECT_NE(patch, nullptr) << error;
        if (!patch) return reports;
        runtime::DspSettings settings;
        EXPECT_EQ(runtime::dsp_start(settings, &error), 0) << error;
        runtime::dsp_process_vector();
        runtime::dsp_stop();
        runtime::set_audio_allocation_handler(nullptr);
        return reports;
    }
};

TEST_F(AllocGuard, EveryAllocationFunctionInAPerformRoutineIsReportedOnceUnlessPermitted) {
    struct Case {
        const char* function;
        std::size_t bytes;  // what the module asks for: 256 bytes, or one page
    };
    const Case cases[] = {
        {"malloc", 256},        {"calloc", 256},   {"realloc", 256}, {"reallocarray", 256},
        {"posix_memalign", 256}, {"aligned_alloc", 256}, {"memalign", 256}, {"valloc", 4096},
        {"pvalloc", 4096},      {"strdup", 256},   {"strndup", 256}, {"fftw_malloc", 256},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.function);
        auto reports = one_vector(c.function);
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_EQ(reports[0].bytes, c.bytes);
        EXPECT_EQ(reports[0].culprit, "allocates~");
        EXPECT_TRUE(one_vector(std::string(c.function) + " permitted").empty());
    }
}

// A sound server's callback marks itself as a whole: an allocation anywhere inside the scope is
// reported with no culprit, a permit still lifts it, and nothing is reported after the scope.
TEST_F(AllocGuard, AForbiddenScopeCoversItsWholeExtent) {
    std::vector<std::size_t> reports;
    reports.reserve(16);
    runtime::set_audio_allocation_handler([&](std::size_t bytes, Object* culprit) {
        EXPECT_EQ(culprit, nullptr);
        reports.push_back(bytes);
    });
    auto allocate = [](std::size_t bytes) {
        void* volatile p = std::malloc(bytes);
        std::free(p);
    };
    {
        const runtime::AudioAllocationForbidden forbidden;
        EXPECT_TRUE(runtime::audio_allocation_forbidden());
        allocate(40);
        {
            const AudioAllocationPermit permit;
            allocate(48);
        }
        allocate(56);
    }
    EXPECT_FALSE(runtime::audio_allocation_forbidden());
    allocate(64);
    runtime::set_audio_allocation_handler(nullptr);
    EXPECT_EQ(reports, (std::vector<std::size_t>{40, 56}));
}

}  // namespace

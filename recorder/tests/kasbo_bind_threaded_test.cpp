// kasbo in the threaded host: a looping track bound to a named number box plays on the scheduler
// thread while the main thread deletes the box. Run under ThreadSanitizer by `scripts/test.sh --tsan`
// and under AddressSanitizer by `scripts/test.sh --sanitize`.
//
// What must hold whatever the scheduling: the box took played values before it went; once it is
// gone the track is unbound (no name), and its events come out of its outlet instead, each one a
// number the track holds.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "host/dsp_control.h"
#include "host/value.h"
#include "kasbo_support.h"

namespace {

using namespace kasbotest;

host::Patch* g_patch = nullptr;
std::int64_t g_value_before = -1;  // main thread only
bool g_deleted = false;

struct kdel_obj {
    host::Object head;
};
host::Class* s_kdel = nullptr;

void kdel_main(kdel_obj*, host::Symbol*, host::Atoms) {
    host::Object* a = g_patch->object("a");
    if (!a) return;
    host::AtomVector v;
    host::object_value_get(a, v);
    g_value_before = v.empty() ? -1 : v[0].as_int();
    host::box_delete(host::object_box(a));
    g_deleted = true;
}
// "go", from a timed message on the scheduler thread: the deletion goes to the main thread.
void kdel_go(kdel_obj* x) { host::defer<kdel_main>(host::as_object(x), host::intern("go"), {}); }
kdel_obj* kdel_new(host::Symbol*, host::Atoms) { return host::object_alloc<kdel_obj>(s_kdel); }
void kdel_free(kdel_obj*) {}

class KasboBindThreaded : public KasboTest {
protected:
    static void SetUpTestSuite() {
        KasboTest::SetUpTestSuite();
        if (s_kdel) return;
        s_kdel = host::class_new<kdel_new, kdel_free>("kdel");
        host::class_add_method<kdel_go>(s_kdel, "go");
        host::class_register(s_kdel, host::Namespace::box);
    }
};

TEST_F(KasboBindThreaded, BoundBoxDeletedDuringPlayback) {
    std::string p = "box a number; name a pitch;\nbox k kdel;\n" + recorder(1, "1 @bindto 1 pitch @loop 1 @length 10");
    for (int v = 1; v <= 10; ++v) p += "at 0 r:1 addevent " + std::to_string(v - 1) + " " + std::to_string(v) + ";\n";
    p += "at 1 r play; at 150 k go;\n";
    ASSERT_TRUE(load(p));
    g_patch = patch.get();
    printed.clear();

    host::runtime::ThreadedOptions opt;
    opt.dsp.sample_rate = 44100;
    opt.dsp.vector_size = 64;
    opt.realtime = true;  // paced, so that the deletion on the main thread meets the ticks
    opt.duration_ms = 1000;
    std::string why;
    ASSERT_EQ(host::runtime::run_threaded(opt, &why), 0) << why;
    host::runtime::run_main_queue();
    // However late the main thread came to the deletion, the track plays on unbound for a while.
    host::runtime::run_until(host::logical_time() + 50.0);
    host::object_send(box("r"), host::intern("stop"), {});

    ASSERT_TRUE(g_deleted);
    EXPECT_GE(g_value_before, 1);
    EXPECT_LE(g_value_before, 10);
    EXPECT_EQ(patch->object("a"), nullptr);
    host::AtomVector names;
    host::object_attr_get(box("r"), host::intern("bindto"), names);
    EXPECT_TRUE(names.empty());
    // Played out of the outlet after the deletion: numbers of the track only, and plenty of them.
    Lines out = only(printed, "t1:");
    EXPECT_GE(out.size(), 40u);
    for (const std::string& l : out) {
        const long v = std::strtol(l.substr(l.rfind(' ') + 1).c_str(), nullptr, 10);
        EXPECT_TRUE(v >= 1 && v <= 10) << l;
        EXPECT_GE(std::strtod(l.c_str(), nullptr), 150.0) << l;
    }
    g_patch = nullptr;
}

}  // namespace

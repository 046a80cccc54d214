// kasbo's tracks bound to named objects ("bindto"): number boxes named in the recorder's patcher,
// values recorded from them and set on them at playback; a test class "symval" holds any message as
// its value (a symbol value, or a message led by a symbol).
#include "host/console.h"
#include "host/registry.h"
#include "host/value.h"
#include "kasbo_support.h"

namespace {

using namespace kasbotest;

struct symval {
    host::Object head;
    host::AtomVector* value;
};
symval* symval_new(host::Symbol*, host::Atoms) {
    auto* x = host::object_alloc<symval>(host::class_find(host::Namespace::box, host::intern("symval")));
    x->value = new host::AtomVector;
    return x;
}
void symval_free(symval* x) { delete x->value; }
// Any message becomes the value: its selector, then its atoms.
void symval_anything(symval* x, host::Symbol* s, host::Atoms args) {
    x->value->assign(1, host::Atom::of_symbol(s));
    x->value->insert(x->value->end(), args.begin(), args.end());
    host::object_notify(&x->head, host::common_symbols().modified, nullptr);
}
int symval_getvalue(symval* x, host::AtomVector& out) {
    out.insert(out.end(), x->value->begin(), x->value->end());
    return 0;
}
int symval_setvalue(symval* x, host::Atoms v) {
    x->value->assign(v.begin(), v.end());
    return 0;
}

class KasboBind : public KasboTest {
protected:
    static void SetUpTestSuite() {
        KasboTest::SetUpTestSuite();
        if (host::class_find(host::Namespace::box, host::intern("symval"))) return;
        host::Class* c = host::class_new<symval_new, symval_free>("symval");
        host::class_add_method<symval_anything>(c, "anything");
        host::class_add_method<symval_getvalue>(c, "getvalue");
        host::class_add_method<symval_setvalue>(c, "setvalue");
        host::class_register(c, host::Namespace::box);
    }
    std::string value_of(std::string_view id) {
        host::AtomVector v;
        if (host::Object* o = box(id)) host::object_value_get(o, v);
        std::string s;
        for (const host::Atom& a : v) s += (s.empty() ? "" : " ") + (a.is_symbol() ? std::string(a.v.s->name) : std::to_string(a.as_int()));
        return s;
    }
    std::vector<std::string> bindto() {
        host::AtomVector v;
        host::object_attr_get(box("r"), host::intern("bindto"), v);
        std::vector<std::string> out;
        for (const host::Atom& a : v) out.push_back(a.is_symbol() ? a.v.s->name : std::to_string(a.as_int()));
        return out;
    }
};

const char* kNumbers = "box a number; name a pitch; box b number; name b velocity;\n";

// Two tracks bound by name: the boxes' changes are recorded with their delays, and played back by
// setting the boxes (the track outlets stay silent).
TEST_F(KasboBind, TwoTracksRecordAndPlayTheirNamedBoxes) {
    std::string p = std::string(kNumbers) + recorder(2, "2 @bindto 1 pitch 2 velocity") +
                    "at 0 r record; at 100 a 60; at 150 b 90; at 300 a 64; at 400 b 70; at 500 r stop;"
                    "at 600 a 0; at 600 b 0; at 1000 r play;";
    run(p, 1099);
    EXPECT_EQ(value_of("a"), "0");
    host::runtime::run_until(1100);
    EXPECT_EQ(value_of("a"), "60");
    host::runtime::run_until(1150);
    EXPECT_EQ(value_of("b"), "90");
    host::runtime::run_until(1300);
    EXPECT_EQ(value_of("a"), "64");
    host::runtime::run_until(1400);
    EXPECT_EQ(value_of("b"), "70");
    EXPECT_EQ(only(printed, "t1:"), Lines{});
    EXPECT_EQ(only(printed, "t2:"), Lines{});
    EXPECT_EQ(bindto(), (std::vector<std::string>{"1", "pitch", "2", "velocity"}));
    TrackStatus s = status(1);
    EXPECT_EQ(s.eventcount, 2);
    EXPECT_NE(std::find(s.keys.begin(), s.keys.end(), "bindto"), s.keys.end());
}

TEST_F(KasboBind, TheAttributeTakesPairsAndWarnsOncePerMessage) {
    host::ConsoleCapture console;
    run(std::string(kNumbers) + recorder(4) + "at 0 r bindto 1 pitch 3 velocity;", 10);
    EXPECT_EQ(bindto(), (std::vector<std::string>{"1", "pitch", "3", "velocity"}));
    EXPECT_EQ(console.count(host::ConsoleLevel::warning), 0u);
    send("bindto", {i(7), sym("x")});
    send("bindto", {i(7), sym("x"), i(9), sym("y")});
    EXPECT_EQ(console.count(host::ConsoleLevel::warning), 2u);
    EXPECT_TRUE(console.contains(host::ConsoleLevel::warning, "bindto: ignored name assignment for non-existent track(s)"));
    EXPECT_EQ(bindto(), (std::vector<std::string>{"1", "pitch", "3", "velocity"}));
    // The empty symbol unbinds: no name, no "bindto" in the report.
    send("bindto", {i(3), sym("")});
    EXPECT_EQ(bindto(), (std::vector<std::string>{"1", "pitch"}));
    TrackStatus s = status(3);
    EXPECT_EQ(std::find(s.keys.begin(), s.keys.end(), "bindto"), s.keys.end());
    // At a track inlet: one name, or a number and a name.
    send("bindto", {sym("velocity")}, 2);
    send("bindto", {i(5), sym("pitch")}, 4);
    EXPECT_EQ(bindto(), (std::vector<std::string>{"1", "pitch", "2", "velocity", "4", "pitch"}));
    // A name that is not there, after loading: an error, the name kept.
    send("bindto", {i(3), sym("nothing")});
    EXPECT_TRUE(console.contains(host::ConsoleLevel::error, "could not bind to nothing"));
    EXPECT_EQ(bindto().size(), 8u);
}

TEST_F(KasboBind, AnObjectCreatedLaterBindsAtLoadWithoutAnError) {
    host::ConsoleCapture console;
    std::string p = recorder(1, "1 @bindto 1 pitch") + kNumbers +
                    "at 0 r:1 addevent 100 42; at 1000 r play;";
    run(p, 1200);
    EXPECT_EQ(console.count(host::ConsoleLevel::error), 0u);
    EXPECT_EQ(value_of("a"), "42");
    EXPECT_EQ(only(printed, "t1:"), Lines{});
}

TEST_F(KasboBind, AMutedBoundTrackLeavesTheObjectAlone) {
    std::string p = std::string(kNumbers) + recorder(1, "1 @bindto 1 pitch") +
                    "at 0 r:1 addevent 100 42; at 0 r mute; at 1000 r play;";
    run(p, 1200);
    EXPECT_EQ(value_of("a"), "0");
    EXPECT_EQ(only(printed, "t1:"), Lines{});
}

TEST_F(KasboBind, DeletingTheBoundObjectUnbindsAndClearsTheName) {
    std::string p = std::string(kNumbers) + recorder(1, "1 @bindto 1 pitch") +
                    "at 0 r:1 addevent 100 42; at 0 r:1 addevent 300 43; at 1000 r play;";
    run(p, 1150);
    host::box_delete(host::object_box(box("a")));
    EXPECT_EQ(bindto(), std::vector<std::string>{});
    host::runtime::run_until(1400);  // the 300 event plays out of the outlet again
    EXPECT_EQ(only(printed, "t1:"), Lines{"1300.000 t1: 43"});
}

// A symbol value, and a message led by a symbol, come back as they were recorded.
TEST_F(KasboBind, SymbolValuesRoundTrip) {
    std::string p = std::string("box s symval; name s word;\n") + recorder(1, "1 @bindto 1 word") +
                    "at 0 r record; at 100 s hello; at 200 s note 60 64; at 300 r stop; at 400 s reset; at 1000 r play;";
    run(p, 1100);
    EXPECT_EQ(value_of("s"), "hello");
    host::runtime::run_until(1200);
    EXPECT_EQ(value_of("s"), "note 60 64");
}

}  // namespace

// sarnet~ / ==~: exact and tolerant equality on every routine, the routine chosen by the connections,
// creation arguments against "@fuzzy", refused tolerances, assist texts.
#include <cmath>
#include <limits>
#include <string>

#include "host/value.h"
#include "signal_test.h"

namespace {

using namespace plugtest;
using host::Atom;

constexpr double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::nan("");

class Sarnet : public PatchTest {
protected:
    Atom fuzzy_of(host::Object* o) {
        host::AtomVector v;
        EXPECT_EQ(host::object_attr_get(o, host::intern("fuzzy"), v), 0);
        return v.empty() ? Atom::of_int(-999) : v[0];
    }
    // Every sample of an output channel equals `expected`.
    static void expect_all(int channel, double expected) {
        for (double v : output(channel)) ASSERT_EQ(v, expected) << "channel " << channel;
    }
};

// One comparison through all three routines: two signals, the left signal against the stored number
// and the right signal (alone) against it. b == 0.0 takes the zero-scalar loop of the latter two.
TEST_F(Sarnet, ComparesExactlyAndWithinTolerance) {
    struct Case {
        Atom fuzzy;
        double a, b, expected;
    };
    const Case cases[] = {
        {f(0), 0.1 + 0.2, 0.3, 0},
        {f(0), 0.5, 0.5, 1},
        {f(0), -0.0, 0.0, 1},
        {f(0), kInf, kInf, 1},
        {f(1e-7), 1.0, 1.0000001, 1},
        {f(1e-7), 1.0, 1.0000003, 0},
        {f(0.1), 1.0, 1.2, 1},   // 0.2 / 2.2: the sum of magnitudes divides
        {f(0.1), 1.0, 1.25, 0},  // 0.25 / 2.25
        {f(0.5), 1.0, 3.0, 0},   // relative difference exactly at the tolerance
        {f(1e-7), 1e-30, 0.0, 0},
        {f(1e-7), 1e-46, 0.0, 1},  // below 1e-7 * 2^-126
        {f(1e-7), 0.0, 0.0, 1},
        {f(1.0), 0.0, 0x1p-126, 0},  // absolute difference exactly at the threshold
        {f(2.0), 0.0, 0x1p-126, 1},
        {f(1.0), 0x1p-126, 0.0, 0},  // the same against a stored 0
        {f(2.0), -0x1p-126, 0.0, 1},
        {f(0.5), 0x1p-130, -0x1p-130, 1},  // magnitudes sum below 2^-126: absolute, not relative
        {f(1e-7), 1e300, 1.0000001e300, 0},  // divisor capped at the largest single
        {f(1e-7), kInf, kInf, 1},
        {f(1e-7), kInf, 1.0, 0},
        {f(1e-7), -kInf, kInf, 0},
        {f(-0.5), 1.0, 1.0, 1},
        {f(-0.5), 1.0, 1.0000001, 0},
        {f(-0.5), 1e-300, 0.0, 0},
        {f(-0.5), 0.0, 0.0, 1},
        {f(1e-300), 1e-320, 0.0, 0},  // the threshold underflows to 0: only zero passes
        {f(1e-300), -0.0, 0.0, 1},
        {i(1), 1.0, 2.0, 1},
        {sym("epsilon"), 1.0, 1.0 + 0x1p-23, 1},
        {sym("epsilon"), 1.0, 1.0 + 0x1p-21, 0},
        // The tolerance is 2^-23 exactly: 2^-22 / (2 + 2^-22) lies just below it (and above 1e-7),
        // (2^-22 + 2^-44) / (2 + 2^-22 + 2^-44) just above it.
        {sym("epsilon"), 1.0, 1.0 + 0x1p-22, 1},
        {sym("epsilon"), 1.0, 1.0 + 0x1p-22 + 0x1p-44, 0},
        {f(1e-7), 1.0, 1.0 + 0x1p-22, 0},
        // Against zero: 2^-23 * 2^-126 = 2^-149 (1e-7 * 2^-126 is about 1.18e-45).
        {sym("epsilon"), 0.0, 1.3e-45, 1},
        {sym("epsilon"), 0.0, 0x1p-149, 0},
        // NaN never equals anything; a NaN tolerance passes only exact equality.
        {f(0), kNaN, kNaN, 0},
        {f(1e-7), kNaN, kNaN, 0},
        {f(1e-7), kNaN, 0.0, 0},
        {f(1e-7), kNaN, 1.0, 0},
        {f(kNaN), 1.0, 1.0, 1},
        {f(kNaN), 1.0, 1.0000001, 0},
        {f(kNaN), 1e-300, 0.0, 0},
        {f(kNaN), 0.0, 0.0, 1},
    };
    for (bool shared : {false, true}) {
        SCOPED_TRACE(shared ? "inputs summed, output in place" : "separate vectors");
        host::runtime::dsp_stop();
        // With a second source (-0.0, which changes no value) on each inlet every input is a summed
        // vector of its own, which the output then shares.
        std::string text = "box a sig~; box b sig~; box z sig~ -0.;\n"
                           "box both sarnet~; box left sarnet~; box right ==~;\n"
                           "box o out~ 3;\n"
                           "connect a 0 both 0; connect b 0 both 1; connect a 0 left 0; connect a 0 right 1;\n"
                           "connect both 0 o 0; connect left 0 o 1; connect right 0 o 2;\n";
        if (shared) text += "connect z 0 both 0; connect z 0 both 1; connect z 0 left 0; connect z 0 right 1;\n";
        ASSERT_TRUE(load(text));
        ASSERT_TRUE(start(44100, 64, shared));
        for (const Case& c : cases) {
            SCOPED_TRACE(host::atom_to_text(c.fuzzy) + ": " + std::to_string(c.a) + " vs " + std::to_string(c.b));
            for (const char* id : {"both", "left", "right"}) {
                ASSERT_EQ(send(box(id), "fuzzy", {c.fuzzy}), 0);
                send(box(id), "float", {f(c.b)}, 1);
            }
            send(box("a"), "float", {f(c.a)});
            send(box("b"), "float", {f(c.b)});
            run();
            expect_all(0, c.expected);
            expect_all(1, c.expected);
            expect_all(2, c.expected);
        }
    }
}

// The routine follows the connections: both inlets compare the two signals, otherwise the right
// signal (when connected) or the left one is compared with the stored number.
TEST_F(Sarnet, RoutineFollowsConnections) {
    struct Case {
        const char* connections;
        const char* scalar;
        double expected;
    };
    const Case cases[] = {
        {"connect a 0 s 0; connect b 0 s 1;", "5", 0},  // 5 vs 7; the stored 5 plays no part
        {"connect a 0 s 0; connect b 0 s 1;", "7", 0},
        {"connect a 0 s 0;", "5", 1},
        {"connect a 0 s 0;", "7", 0},
        {"connect b 0 s 1;", "7", 1},
        {"connect b 0 s 1;", "5", 0},
        {"", "0", 1},  // nothing connected: silence against 0
        {"", "5", 0},
    };
    for (const char* cls : {"sarnet~", "==~"}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(cls) + " " + c.scalar + " with " + c.connections);
            host::runtime::dsp_stop();
            ASSERT_TRUE(load(std::string("box a sig~ 5; box b sig~ 7; box s ") + cls + " " + c.scalar +
                             "; box o out~ 1; connect s 0 o 0;" + c.connections));
            ASSERT_TRUE(start());
            run();
            expect_all(0, c.expected);
        }
    }
    EXPECT_EQ(host::class_find(host::Namespace::box, host::intern("==~")),
              host::class_find(host::Namespace::box, host::intern("sarnet~")));
}

// The first plain argument is the stored number; "@fuzzy" among the arguments sets the tolerance.
TEST_F(Sarnet, CreationArgumentsAndFuzzySetting) {
    struct Case {
        const char* args;
        double left;
        double expected;
        const char* fuzzy;
    };
    const Case cases[] = {
        {"3", 3.0, 1, "0.0"},
        {"3", 3.02, 0, "0.0"},
        {"3 @fuzzy 0.01", 3.02, 1, "0.01"},  // 0.02 / 6.02
        {"3 @fuzzy 0.01", 3.1, 0, "0.01"},
        {"2.5", 2.5, 1, "0.0"},
        {"foo", 0.0, 1, "0.0"},  // a symbol is not a number: the stored number stays 0
        {"@fuzzy epsilon", 0.0, 1, "epsilon"},
        {"@fuzzy -1", 0.0, 1, "-1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        host::runtime::dsp_stop();
        ASSERT_TRUE(load(std::string("box a sig~ ") + std::to_string(c.left) + "; box s sarnet~ " + c.args +
                         "; box o out~ 1; connect a 0 s 0; connect s 0 o 0;"));
        EXPECT_EQ(host::atom_to_text(fuzzy_of(box("s"))), c.fuzzy);
        ASSERT_TRUE(start());
        send(box("a"), "float", {f(c.left)});
        run();
        expect_all(0, c.expected);
    }
}

// Numbers set the stored number at the right inlet only.
TEST_F(Sarnet, NumbersCountAtTheRightInletOnly) {
    ASSERT_TRUE(load("box a sig~ 4; box s sarnet~ 3; box o out~ 1; connect a 0 s 0; connect s 0 o 0;"));
    ASSERT_TRUE(start());
    host::ConsoleCapture console;
    send(box("s"), "float", {f(4.0)});
    send(box("s"), "int", {i(4)});
    run();
    expect_all(0, 0.0);
    send(box("s"), "int", {i(4)}, 1);
    run();
    expect_all(0, 1.0);
    send(box("s"), "float", {f(4.5)}, 1);
    run();
    expect_all(0, 0.0);
    EXPECT_TRUE(console.lines().empty());
}

// A refused value (none, or a symbol other than "epsilon") is an attribute-setting failure and
// leaves the earlier tolerance in force.
TEST_F(Sarnet, RefusedFuzzyValuesKeepTheEarlierSetting) {
    ASSERT_TRUE(load("box a sig~ 1; box s sarnet~ 1.2; box o out~ 1; connect a 0 s 0; connect s 0 o 0;"));
    host::Object* s = box("s");
    ASSERT_TRUE(start());
    ASSERT_EQ(send(s, "fuzzy", {f(0.1)}), 0);
    const host::AtomVector refusals[] = {{sym("foo")}, {}, {sym("Epsilon")}};
    for (const host::AtomVector& refused : refusals) {
        host::ConsoleCapture console;
        EXPECT_NE(send_atoms(s, "fuzzy", refused), 0);
        EXPECT_TRUE(console.contains(host::ConsoleLevel::error, "fuzzy"));
        EXPECT_EQ(console.count(host::ConsoleLevel::error), 1u);
        EXPECT_EQ(fuzzy_of(s).as_float(), 0.1);
        run();
        expect_all(0, 1.0);  // 1.0 vs 1.2 within 0.1
    }
    ASSERT_EQ(send(s, "fuzzy", {sym("epsilon")}), 0);
    EXPECT_EQ(fuzzy_of(s).v.s, host::intern("epsilon"));
    run();
    expect_all(0, 0.0);

    host::ConsoleCapture console;
    ASSERT_TRUE(load("box s sarnet~ @fuzzy foo;"));
    EXPECT_EQ(console.count(host::ConsoleLevel::error), 1u);
    EXPECT_EQ(fuzzy_of(box("s")).as_float(), 0.0);
}

TEST_F(Sarnet, AssistTextsAndAttributeMetadata) {
    host::Object* s = host::object_new(host::Namespace::box, host::intern("sarnet~"), {});
    ASSERT_NE(s, nullptr);
    auto assist = host::find_method<host::AssistCall>(s, host::common_symbols().assist);
    ASSERT_TRUE(assist);
    struct Case {
        host::AssistKind kind;
        int index;
        const char* text;
    };
    for (const Case& c : {Case{host::AssistKind::inlet, 0, "(signal) This == Right Inlet"},
                          Case{host::AssistKind::inlet, 1, "(signal/float) Left Inlet == This"},
                          Case{host::AssistKind::outlet, 0, "(signal) Comparison Result (1 or 0)"},
                          Case{host::AssistKind::inlet, 2, "untouched"},
                          Case{host::AssistKind::outlet, 1, "untouched"}}) {
        char text[host::kAssistTextSize] = "untouched";
        assist(c.kind, c.index, text);
        EXPECT_STREQ(text, c.text);
    }
    host::Attribute* a = host::class_find_attribute(s->cls, host::intern("fuzzy"));
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(host::attr_type(a), host::AttrType::atom);
    ASSERT_NE(host::attr_meta(a, "label"), nullptr);
    EXPECT_STREQ((*host::attr_meta(a, "label"))[0].v.s->name, "Fuzzy floating-point comparison epsilon");
    ASSERT_NE(host::attr_meta(a, "default"), nullptr);
    EXPECT_EQ(host::atom_to_text((*host::attr_meta(a, "default"))[0]), "0.0");
    host::object_free(s);
}

// In a muted voice the chain skips sarnet~ and its output is silent (fresh or in-place vectors);
// unmuted it compares again.
TEST_F(Sarnet, MutedVoiceOutputsSilence) {
    for (bool inplace : {false, true}) {
        SCOPED_TRACE(inplace ? "in place" : "fresh outputs");
        ASSERT_TRUE(load_voice("box a seq~;\nbox e sarnet~ 0.5;\nbox t tap~;\nconnect a 0 e 0;\nconnect e 0 t 0;\n"));
        set_table(voice_box("a"), {0.5, 0.25});
        ASSERT_TRUE(start(44100, 4, inplace));
        run();
        EXPECT_EQ(tapped("t", 4), (std::vector<double>{1, 0, 1, 0}));
        mute(true);
        run();
        EXPECT_EQ(tapped("t", 4), std::vector<double>(4, 0.0));
        mute(false);
        run();
        EXPECT_EQ(tapped("t", 4), (std::vector<double>{1, 0, 1, 0}));
        host::runtime::dsp_stop();
    }
}

}  // namespace

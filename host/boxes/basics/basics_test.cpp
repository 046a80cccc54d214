// The basic boxes, each through patches built from text: messages arrive as the patch file's timed
// messages ("at <ms> <id>[:<inlet>] ..."), results are what print boxes receive and what out~ gets.
#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include "host/console.h"
#include "signal_test.h"

namespace {

using namespace plugtest;

class Basics : public PatchTest {
protected:
    // Loads the patch, plays its timed messages up to `until_ms` and returns the printed lines as
    // "<name>: <text>", or with their times as "<ms> <name>: <text>".
    std::vector<std::string> play(const std::string& text, double until_ms = 0, bool with_times = false) {
        printed.clear();
        if (!load(text)) return {};
        patch->schedule_timed_messages();
        host::runtime::run_until(until_ms);
        std::vector<std::string> lines;
        for (const Printed& p : printed) {
            std::string t = p.name + ": " + p.text;
            if (with_times) {
                char ms[32];
                std::snprintf(ms, sizeof ms, "%g ", p.time_ms);
                t = ms + t;
            }
            lines.push_back(t);
        }
        return lines;
    }
};

using Lines = std::vector<std::string>;

// One box "x" whose first outlet prints as "out": its messages and the numbers it sends.
TEST_F(Basics, NumberOperatorsHaveAHotLeftAndAColdRightInlet) {
    struct Case {
        const char* box;
        const char* messages;
        Lines expected;
    };
    const Case cases[] = {
        {"+ 5", "at 0 x 3;", {"out: 8"}},
        {"+", "at 0 x:1 10; at 0 x 3;", {"out: 13"}},
        {"+ 0", "at 0 x:1 10;", {}},  // the right inlet only stores
        {"+ 0", "at 0 x:1 10; at 0 x 3; at 0 x:1 1; at 0 x bang;", {"out: 13", "out: 4"}},
        {"+ 0", "at 0 x 1.75;", {"out: 1"}},  // integer box: a float truncates
        {"+ 0.5", "at 0 x 1.25;", {"out: 1.75"}},
        {"- 2", "at 0 x 3; at 0 x -1;", {"out: 1", "out: -3"}},
        {"* 3", "at 0 x 7;", {"out: 21"}},
        {"* 0.5", "at 0 x 3;", {"out: 1.5"}},
        {"/ 2", "at 0 x 7; at 0 x -7;", {"out: 3", "out: -3"}},
        {"/ 0", "at 0 x 7;", {"out: 0"}},
        {"/ 0.", "at 0 x 7;", {"out: 0.0"}},
        {"/ 4.", "at 0 x 7;", {"out: 1.75"}},
        {"+ 0", "at 0 x 2 5;", {"out: 7"}},  // a list sets the right operand, then the left
        {"== 2", "at 0 x 2; at 0 x 2.9; at 0 x 3;", {"out: 1", "out: 1", "out: 0"}},
        {"== 2.5", "at 0 x 2.5; at 0 x 2;", {"out: 1", "out: 0"}},
        {"!= 2", "at 0 x 2; at 0 x 3;", {"out: 0", "out: 1"}},
        {"> 3", "at 0 x 3; at 0 x 4;", {"out: 0", "out: 1"}},
        {"< 3", "at 0 x 2; at 0 x 3;", {"out: 1", "out: 0"}},
        {">= 3", "at 0 x 3; at 0 x 2;", {"out: 1", "out: 0"}},
        {"<= 3", "at 0 x 3; at 0 x 4;", {"out: 1", "out: 0"}},
        {"> 0", "at 0 x:1 5; at 0 x 6;", {"out: 1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.box) + " | " + c.messages);
        EXPECT_EQ(play(std::string("box x ") + c.box + "; box p print out; connect x 0 p 0;\n" + c.messages), c.expected);
    }
}

// Boxes with several outlets: outlet k prints as "o<k>", in the order the box sends.
TEST_F(Basics, MessageBoxesSendInTheirOrder) {
    struct Case {
        const char* box;
        int outlets;
        const char* messages;
        Lines expected;
    };
    const Case cases[] = {
        {"trigger b i f", 3, "at 0 x 2.5;", {"o2: 2.5", "o1: 2", "o0: bang"}},
        {"t b b", 2, "at 0 x hello;", {"o1: bang", "o0: bang"}},
        {"t l a s", 3, "at 0 x foo 1 2;", {"o2: symbol foo", "o1: foo 1 2", "o0: foo 1 2"}},
        {"t 7 i", 2, "at 0 x 3;", {"o1: 3", "o0: 7"}},
        {"pack 0 0", 1, "at 0 x:1 4; at 0 x 3; at 0 x bang;", {"o0: 3 4", "o0: 3 4"}},
        {"pack 0 f s", 1, "at 0 x:1 2; at 0 x:2 symbol hi; at 0 x 1.5;", {"o0: 1 2.0 hi"}},
        {"pack 1 2 3", 1, "at 0 x 7 8;", {"o0: 7 8 3"}},
        {"unpack 0 f s", 3, "at 0 x 1.5 2 bye;", {"o2: symbol bye", "o1: 2.0", "o0: 1"}},
        {"unpack", 2, "at 0 x 4 5 6;", {"o1: 5", "o0: 4"}},
        {"route a b", 3, "at 0 x a 1 2; at 0 x b; at 0 x c 3; at 0 x b go on;",
         {"o0: 1 2", "o1: bang", "o2: c 3", "o1: go on"}},
        {"route 1 2", 3, "at 0 x 2 9; at 0 x 3; at 0 x 1;", {"o1: 9", "o2: 3", "o0: bang"}},
        // The first element of each kind of message: a symbol message's symbol, a list's first atom
        // (a symbol too), a selector; a bang has none.
        {"route a 2.5", 3, "at 0 x symbol a; at 0 x 2.5 7; at 0 x bang; at 0 x a 5; at 0 x list a 3; at 0 x symbol b;",
         {"o0: bang", "o1: 7", "o2: bang", "o0: 5", "o0: 3", "o2: symbol b"}},
        {"select 1 foo", 3, "at 0 x 1; at 0 x foo; at 0 x 2; at 0 x bar;",
         {"o0: bang", "o1: bang", "o2: 2", "o2: bar"}},
        {"sel 3", 2, "at 0 x 3.0; at 0 x 4;", {"o0: bang", "o1: 4"}},
        {"counter 2", 1, "at 0 x bang; at 0 x bang; at 0 x bang; at 0 x bang;",
         {"o0: 0", "o0: 1", "o0: 2", "o0: 0"}},
        {"counter 5 6", 1, "at 0 x bang; at 0 x bang; at 0 x bang; at 0 x reset; at 0 x bang;",
         {"o0: 5", "o0: 6", "o0: 5", "o0: 5"}},
        {"counter 10", 1, "at 0 x set 9; at 0 x bang; at 0 x bang; at 0 x set 99; at 0 x bang;",
         {"o0: 9", "o0: 10", "o0: 10"}},
        {"counter", 1, "at 0 x set 1000; at 0 x bang; at 0 x bang;", {"o0: 1000", "o0: 1001"}},
        // With one key, the right inlet replaces it (a number or a symbol, the first element).
        {"sel 3", 2, "at 0 x:1 5; at 0 x 3; at 0 x 5;", {"o1: 3", "o0: bang"}},
        {"select foo", 2, "at 0 x:1 symbol bar; at 0 x foo; at 0 x bar;", {"o1: foo", "o0: bang"}},
        {"select", 2, "at 0 x 0; at 0 x:1 7.5; at 0 x 7; at 0 x 7.5;", {"o0: bang", "o1: 7", "o0: bang"}},
        {"sel 3", 2, "at 0 x:1 bang; at 0 x 3;", {"o0: bang"}},  // refused: the key stays
        {"route a", 2, "at 0 x:1 b; at 0 x a 1; at 0 x b 2;", {"o1: a 1", "o0: 2"}},
        {"route 1", 2, "at 0 x:1 2.5 x; at 0 x 2.5 go; at 0 x 1 go;", {"o0: go", "o1: 1 go"}},
        // counter [[direction] min] max: 0 up, 1 down, 2 up and down, turning at each end.
        {"counter 0 0 2", 1, "at 0 x bang; at 0 x bang; at 0 x bang; at 0 x bang;", {"o0: 0", "o0: 1", "o0: 2", "o0: 0"}},
        {"counter 1 0 2", 1, "at 0 x bang; at 0 x bang; at 0 x bang; at 0 x bang;", {"o0: 2", "o0: 1", "o0: 0", "o0: 2"}},
        {"counter 2 0 2", 1, "at 0 x bang; at 0 x bang; at 0 x bang; at 0 x bang; at 0 x bang; at 0 x bang; at 0 x bang;",
         {"o0: 0", "o0: 1", "o0: 2", "o0: 1", "o0: 0", "o0: 1", "o0: 2"}},
        {"counter 2 3 3", 1, "at 0 x bang; at 0 x bang;", {"o0: 3", "o0: 3"}},
        {"counter 1 0 3", 1, "at 0 x bang; at 0 x bang; at 0 x reset; at 0 x bang;", {"o0: 3", "o0: 2", "o0: 3"}},
        {"counter 2 0 3", 1, "at 0 x set 3; at 0 x bang; at 0 x bang;", {"o0: 3", "o0: 2"}},
        // The second inlet sets the direction for the next step; the third the next count; the
        // fourth the count, sent at once.
        {"counter 3", 1, "at 0 x bang; at 0 x bang; at 0 x bang; at 0 x:1 1; at 0 x bang; at 0 x bang;",
         {"o0: 0", "o0: 1", "o0: 2", "o0: 1", "o0: 0"}},
        {"counter 3", 1, "at 0 x:1 2; at 0 x bang; at 0 x bang; at 0 x bang; at 0 x bang; at 0 x bang;",
         {"o0: 0", "o0: 1", "o0: 2", "o0: 3", "o0: 2"}},
        {"counter 3", 1, "at 0 x:1 7; at 0 x bang; at 0 x bang;", {"o0: 0", "o0: 1"}},  // refused
        {"counter", 1, "at 0 x:1 1; at 0 x bang; at 0 x bang; at 0 x bang;", {"o0: 0", "o0: -1", "o0: -2"}},
        {"counter 9", 1, "at 0 x bang; at 0 x:2 5; at 0 x bang; at 0 x bang;", {"o0: 0", "o0: 5", "o0: 6"}},
        {"counter 9", 1, "at 0 x:2 50; at 0 x bang; at 0 x bang;", {"o0: 9", "o0: 0"}},
        {"counter 9", 1, "at 0 x bang; at 0 x:3 7; at 0 x bang; at 0 x:3 2.5; at 0 x bang;",
         {"o0: 0", "o0: 7", "o0: 8", "o0: 2", "o0: 3"}},
        {"counter 9", 1, "at 0 x 4; at 0 x:3 bang; at 0 x bang;", {"o0: 0"}},  // refused both
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.box) + " | " + c.messages);
        std::string text = std::string("box x ") + c.box + ";\n";
        for (int k = 0; k < c.outlets; ++k) {
            const std::string n = std::to_string(k);
            text += "box p" + n + " print o" + n + "; connect x " + n + " p" + n + " 0;\n";
        }
        EXPECT_EQ(play(text + c.messages), c.expected);
    }
}

TEST_F(Basics, MetroDelayAndLoadbangKeepTheirTimes) {
    struct Case {
        const char* patch;
        double until;
        Lines expected;
    };
    const Case cases[] = {
        {"box m metro 100; box p print tick; connect m 0 p 0; at 0 m bang; at 350 m stop;",
         1000,
         {"0 tick: bang", "100 tick: bang", "200 tick: bang", "300 tick: bang"}},
        {"box m metro 100; box p print tick; connect m 0 p 0; at 10 m 1; at 50 m:1 30; at 125 m 0;",
         1000,
         {"10 tick: bang", "110 tick: bang"}},  // the new interval counts from the next bang
        {"box m metro 100; box p print tick; connect m 0 p 0; at 0 m 1; at 150 m:1 20; at 250 m 0;",
         1000,
         {"0 tick: bang", "100 tick: bang", "200 tick: bang", "220 tick: bang", "240 tick: bang"}},
        {"box d delay 50; box p print late; connect d 0 p 0; at 10 d bang;", 1000, {"60 late: bang"}},
        {"box d delay 50; box p print late; connect d 0 p 0; at 10 d bang; at 40 d bang;", 1000, {"90 late: bang"}},
        {"box d delay 50; box p print late; connect d 0 p 0; at 10 d bang; at 40 d stop;", 1000, {}},
        {"box d delay 50; box p print late; connect d 0 p 0; at 10 d:1 5; at 20 d bang; at 100 d 30;", 1000,
         {"25 late: bang", "130 late: bang"}},
        {"box l loadbang; box p print loaded; connect l 0 p 0;", 0, {"0 loaded: bang"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.patch);
        EXPECT_EQ(play(c.patch, c.until, true), c.expected);
        host::runtime::reset_time();
    }
}

// send and receive meet by name across patchers: from the top level into a subpatcher and back.
TEST_F(Basics, SendReachesEveryReceiveOfItsName) {
    const Lines got = play(
        "box s send level; box s2 s other;\n"
        "box r1 receive level; box p1 print top; connect r1 0 p1 0;\n"
        "patcher sub; box r2 r level; box p2 print sub; connect r2 0 p2 0; end;\n"
        "at 0 s 0.25; at 0 s2 7; at 0 s go 1;");
    EXPECT_EQ(got, (Lines{"top: 0.25", "sub: 0.25", "top: go 1", "sub: go 1"}));
}

TEST_F(Basics, SendReachesTheInnerPatchOfASpectralWrapper) {
    printed.clear();
    ASSERT_TRUE(load_files({{"main.patch", "box s send ratio; box q quonda~ inner.patch 64 1; at 0 s 1.5;"},
                            {"inner.patch", "box r receive ratio; box p print inner; connect r 0 p 0;"}}));
    patch->schedule_timed_messages();
    host::runtime::run_until(0);
    ASSERT_EQ(printed.size(), 1u);
    EXPECT_EQ(printed[0].name + ": " + printed[0].text, "inner: 1.5");
}

// A send or receive made without a name, or renamed, with "set <name>"; other "set" messages pass.
TEST_F(Basics, SendAndReceiveAreNamedBySet) {
    struct Case {
        const char* patch;
        Lines expected;
    };
    const Case cases[] = {
        {"box s send; box r receive x; box p print x; connect r 0 p 0; at 0 s 1; at 0 s set x; at 0 s 2;", {"x: 2"}},
        {"box s s a; box r1 r a; box p1 print a; connect r1 0 p1 0; box r2 r b; box p2 print b; connect r2 0 p2 0;"
         "at 0 s 1; at 0 s set b; at 0 s 2;",
         {"a: 1", "b: 2"}},
        {"box s send a; box r receive; box p print r; connect r 0 p 0;"
         "at 0 s 1; at 0 r set a; at 0 s 2; at 0 r set b; at 0 s 3; at 0 r set; at 0 r set 4; at 0 s set b; at 0 s 5;",
         {"r: 2", "r: 5"}},
        {"box s send a; box r receive a; box p print a; connect r 0 p 0; at 0 s set 5; at 0 s set b c;",
         {"a: set 5", "a: set b c"}},
        {"box s send; box r receive; box p print r; connect r 0 p 0; at 0 s 1;", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.patch);
        EXPECT_EQ(play(c.patch), c.expected);
    }
}

// The right inlet of select and route exists with one key only; counter has four inlets.
TEST_F(Basics, InletCounts) {
    struct Case {
        const char* box;
        int inlets;
    };
    const Case cases[] = {{"sel 3", 2}, {"select", 2}, {"select 1 2", 1}, {"route a", 2}, {"route a b", 1},
                          {"counter", 4}, {"counter 1 0 3", 4}, {"send", 1}, {"receive", 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.box);
        ASSERT_TRUE(load(std::string("box x ") + c.box + ";"));
        EXPECT_EQ(host::object_inlet_count(patch->object("x")), c.inlets);
    }
}

// ---------------------------------------------------------------- signals

constexpr double kRate = 48000.0;
constexpr int kVector = 64;

// osc~ and phasor~ against the formula, over several vectors, with a frequency from the argument,
// from a number and from a signal, and a phase set on the right inlet.
TEST_F(Basics, OscillatorsFollowTheirFormula) {
    struct Case {
        const char* patch;
        double (*expected)(int n);  // sample n from the start
    };
    const Case cases[] = {
        {"box o osc~ 1000; box out out~ 1; connect o 0 out 0;",
         [](int n) { return std::cos(2.0 * std::numbers::pi * 1000.0 * n / kRate); }},
        {"box o phasor~ 750; box out out~ 1; connect o 0 out 0;",
         [](int n) { double p = 750.0 * n / kRate; return p - std::floor(p); }},
        {"box o osc~; box f sig~ 440; box out out~ 1; connect f 0 o 0; connect o 0 out 0;",
         [](int n) { return std::cos(2.0 * std::numbers::pi * 440.0 * n / kRate); }},
        {"box o osc~; box out out~ 1; connect o 0 out 0; at 0 o 300; at 0 o:1 0.25;",
         [](int n) { return std::cos(2.0 * std::numbers::pi * (0.25 + 300.0 * n / kRate)); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.patch);
        ASSERT_TRUE(load(c.patch));
        patch->schedule_timed_messages();
        ASSERT_TRUE(start(kRate, kVector));
        for (int v = 0; v < 8; ++v) {
            run();
            const auto out = output(0);
            for (int k = 0; k < kVector; ++k) ASSERT_NEAR(out[k], c.expected(v * kVector + k), 1e-9) << "sample " << v * kVector + k;
        }
        host::runtime::dsp_stop();
        host::runtime::reset_time();
    }
}

TEST_F(Basics, SignalOperatorsTakeANumberOrASignalOnTheRight) {
    struct Case {
        const char* patch;
        double expected;
    };
    const Case cases[] = {
        {"box a sig~ 3; box op *~ 0.5; box out out~ 1; connect a 0 op 0; connect op 0 out 0;", 1.5},
        {"box a sig~ 3; box op *~ 0.5; box out out~ 1; connect a 0 op 0; connect op 0 out 0; at 0 op:1 4;", 12},
        {"box a sig~ 3; box b sig~ -2; box op *~ 10; box out out~ 1; connect a 0 op 0; connect b 0 op 1; connect op 0 out 0;", -6},
        {"box a sig~ 3; box op +~ 2; box out out~ 1; connect a 0 op 0; connect op 0 out 0;", 5},
        {"box a sig~ 3; box b sig~ 0.25; box op +~; box out out~ 1; connect a 0 op 0; connect b 0 op 1; connect op 0 out 0;", 3.25},
        {"box a sig~ 3; box op -~ 5; box out out~ 1; connect a 0 op 0; connect op 0 out 0;", -2},
        {"box a sig~ 3; box b sig~ 1; box op -~; box out out~ 1; connect a 0 op 0; connect b 0 op 1; connect op 0 out 0;", 2},
    };
    for (bool inplace : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.patch) + (inplace ? " (in place)" : ""));
            ASSERT_TRUE(load(c.patch));
            patch->schedule_timed_messages();
            ASSERT_TRUE(start(kRate, kVector, inplace));
            run(2);
            for (double v : output(0)) ASSERT_EQ(v, c.expected);
            host::runtime::dsp_stop();
            host::runtime::reset_time();
        }
    }
}

// The same seed gives the same noise, in every render and after "seed"; other seeds give other
// noise. The values stay in [-1, 1) and average near 0.
TEST_F(Basics, NoiseIsSeeded) {
    auto render = [this](const std::string& box, int vectors, const char* messages = "") {
        std::vector<double> all;
        if (!load("box n " + box + "; box out out~ 1; connect n 0 out 0;" + messages)) return all;
        patch->schedule_timed_messages();
        if (!start(kRate, kVector)) return all;
        for (int v = 0; v < vectors; ++v) {
            run();
            auto out = output(0);
            all.insert(all.end(), out.begin(), out.end());
        }
        host::runtime::dsp_stop();
        host::runtime::reset_time();
        return all;
    };
    const auto a = render("noise~ 7", 200);
    ASSERT_EQ(a.size(), 200u * kVector);
    EXPECT_EQ(render("noise~ 7", 200), a);
    EXPECT_NE(render("noise~ 8", 200), a);
    EXPECT_EQ(render("noise~", 4), render("noise~ 1", 4));
    double sum = 0;
    for (double v : a) {
        ASSERT_GE(v, -1.0);
        ASSERT_LT(v, 1.0);
        sum += v;
    }
    // The mean of n uniform values on [-1, 1) has a standard deviation of 1 / sqrt(3 n).
    EXPECT_LT(std::fabs(sum / static_cast<double>(a.size())), 5.0 / std::sqrt(3.0 * static_cast<double>(a.size())));
    // "seed 7" at 10 ms (sample 480) starts the sequence again with the vector that ends after it,
    // whose scheduler events run before its samples.
    const auto b = render("noise~ 3", 20, "at 10 n seed 7;");
    const std::size_t restart = 480 / kVector * kVector;
    ASSERT_GT(b.size(), restart + 64);
    EXPECT_TRUE(std::equal(b.begin() + static_cast<std::ptrdiff_t>(restart), b.begin() + static_cast<std::ptrdiff_t>(restart + 64), a.begin()));
}

}  // namespace

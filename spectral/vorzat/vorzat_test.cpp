// vorzat~: amplitude and single-precision phase on every routine (also with shared vectors), the
// routine chosen by the connections, assist texts.
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "host/value.h"
#include "signal_test.h"

namespace {

using namespace plugtest;

// One input pair with the exact results expected for it: the amplitude in float64, the phase as a
// single-precision arctangent widened to double.
struct Polar {
    double x, y, amplitude, phase;
};

// The rows pick out edge cases. Negative x with y = 0.0 or -0.0 gives +pi or -pi, so the sign of a
// zero input matters. For the pair of 1e-50 the squares still fit in float64, so the amplitude is
// non-zero, while both inputs round to 0 in single precision and the phase is atan2(0, 0) = 0.
// Computed amplitudes keep the routine's order, y squared plus x squared, because the comparison
// is exact.
std::vector<Polar> worked_values() {
    const double nan = std::nan("");
    return {
        {3, 4, 5.0, 0.9272952079772949},  // the float64 arctangent would give 0.9272952180016122
        {-1, 0, 1.0, 3.1415927410125732},
        {-1, -0.0, 1.0, -3.1415927410125732},
        {0, 0, 0.0, 0.0},
        {1e-50, 0, 1e-50, 0.0},  // x is 0 in single precision
        {1e-50, 1e-50, std::sqrt(1e-50 * 1e-50 + 1e-50 * 1e-50), 0.0},
        {1, 1, std::sqrt(2.0), static_cast<double>(std::atan2(1.0f, 1.0f))},
        {0, -2, 2.0, -1.5707963705062866},
        {-0.25, 0.1, std::sqrt(0.1 * 0.1 + 0.25 * 0.25), static_cast<double>(std::atan2(0.1f, -0.25f))},
        {nan, 1, nan, nan},
    };
}

// NaN never equals itself, so an expected NaN needs its own check. Other values must match
// exactly, without tolerance, though 0.0 and -0.0 count as equal; k is the row in the case table.
void expect_same(double actual, double expected, const char* what, std::size_t k) {
    if (std::isnan(expected)) {
        EXPECT_TRUE(std::isnan(actual)) << what << " " << k;
    } else {
        EXPECT_EQ(actual, expected) << what << " " << k;
    }
}

class Vorzat : public PatchTest {};

// Channels: 0, 1 from the routine for both outlets; 2 amplitude only; 3 phase only.
TEST_F(Vorzat, ConvertsOnEveryRoutine) {
    const std::vector<Polar> cases = worked_values();
    std::vector<double> xs, ys;
    for (const Polar& c : cases) {
        xs.push_back(c.x);
        ys.push_back(c.y);
    }
    // The vector is as long as the table (ten rows), so a single run plays each row once and
    // output index k belongs to row k.
    const auto n = static_cast<std::int64_t>(cases.size());
    for (bool shared : {false, true}) {
        SCOPED_TRACE(shared ? "inputs summed, outputs in place" : "separate vectors");
        host::runtime::dsp_stop();
        // A second (silent) source on each inlet makes each input a summed vector that the
        // outputs may share.
        std::string text = "box x seq~; box y seq~; box x0 seq~; box y0 seq~;"
                           "box both vorzat~; box amp vorzat~; box phase vorzat~; box o out~ 4;"
                           "connect both 0 o 0; connect both 1 o 1; connect amp 0 o 2; connect phase 1 o 3;";
        // All three objects receive the same inputs but differ in the outlets connected, so one
        // run covers the combined, the amplitude-only and the phase-only routine.
        for (const char* v : {"both", "amp", "phase"}) {
            text += std::string("connect x 0 ") + v + " 0; connect y 0 " + v + " 1;";
            if (shared) text += std::string("connect x0 0 ") + v + " 0; connect y0 0 " + v + " 1;";
        }
        ASSERT_TRUE(load(text));
        set_table(box("x"), xs);
        set_table(box("y"), ys);
        set_table(box("x0"), {-0.0});  // adding -0.0 changes no value, not even the sign of a zero
        set_table(box("y0"), {-0.0});
        // The flag permits shared vectors; the extra silent sources are wired in only for that
        // round.
        ASSERT_TRUE(start(44100, n, shared));
        run();
        const std::vector<double> a = output(0), p = output(1), a_only = output(2), p_only = output(3);
        // The combined and single routines are held to the same expected values, so they must also
        // agree with each other exactly.
        for (std::size_t k = 0; k < cases.size(); ++k) {
            expect_same(a[k], cases[k].amplitude, "amplitude", k);
            expect_same(p[k], cases[k].phase, "phase", k);
            expect_same(a_only[k], cases[k].amplitude, "amplitude only", k);
            expect_same(p_only[k], cases[k].phase, "phase only", k);
        }
    }
}

TEST_F(Vorzat, RoutineFollowsTheConnections) {
    // An outlet left unconnected leaves its channel of out~ silent, hence the zero beside a
    // computed value in some rows.
    struct Case {
        const char* connections;
        std::size_t routines;  // sig~, sig~ and out~, plus vorzat~'s if it adds one
        double amplitude, phase;
    };
    const double phase = 0.9272952079772949;
    // A missing input adds the silence routine whatever the outlets, so even the row without
    // connections counts 4. Only both inputs with no outlet add nothing, which leaves 3.
    const Case cases[] = {
        {"connect y 0 v 1; connect v 0 o 0; connect v 1 o 1;", 4, 0, 0},  // x missing: silence
        {"connect x 0 v 0; connect v 0 o 0; connect v 1 o 1;", 4, 0, 0},  // y missing
        {"", 4, 0, 0},
        {"connect x 0 v 0; connect y 0 v 1; connect v 0 o 0; connect v 1 o 1;", 4, 5, phase},
        {"connect x 0 v 0; connect y 0 v 1; connect v 0 o 0;", 4, 5, 0},
        {"connect x 0 v 0; connect y 0 v 1; connect v 1 o 1;", 4, 0, phase},
        {"connect x 0 v 0; connect y 0 v 1;", 3, 0, 0},  // nothing to compute
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.connections);
        host::runtime::dsp_stop();
        ASSERT_TRUE(load(std::string("box x sig~ 3; box y sig~ 4; box v vorzat~; box o out~ 2;") + c.connections));
        ASSERT_TRUE(start());
        EXPECT_EQ(host::runtime::dsp_routine_count(), c.routines);
        run();
        // The inputs are constant, so each of the 64 samples of the default vector must hold the
        // same value.
        EXPECT_EQ(output(0), std::vector<double>(64, c.amplitude));
        EXPECT_EQ(output(1), std::vector<double>(64, c.phase));
    }
}

TEST_F(Vorzat, AssistTexts) {
    ASSERT_TRUE(load("box v vorzat~;"));
    auto assist = host::find_method<host::AssistCall>(box("v"), host::common_symbols().assist);
    ASSERT_TRUE(assist);
    struct Text {
        host::AssistKind kind;
        int index;
        const char* text;
    };
    for (const Text& t : {Text{host::AssistKind::inlet, 0, "(signal) real/x input"},
                          Text{host::AssistKind::inlet, 1, "(signal) imaginary/y input"},
                          Text{host::AssistKind::outlet, 0, "(signal) amplitude/alpha output"},
                          Text{host::AssistKind::outlet, 1, "(signal) phase/theta output"}}) {
        // The buffer starts empty in each round, so a call that wrote nothing would fail the
        // comparison instead of passing on an earlier text.
        char text[host::kAssistTextSize] = "";
        assist(t.kind, t.index, text);
        EXPECT_STREQ(text, t.text);
    }
}

// In a muted voice the chain skips vorzat~ and both outputs are silent; unmuted it converts again.
TEST_F(Vorzat, MutedVoiceOutputsSilence) {
    ASSERT_TRUE(load_voice("box x seq~;\nbox y seq~;\nbox c vorzat~;\nbox amp tap~;\nbox phase tap~;\n"
                           "connect x 0 c 0;\nconnect y 0 c 1;\nconnect c 0 amp 0;\nconnect c 1 phase 0;\n"));
    // A one-element table repeats, so all four samples of the vector carry the pair (3, 4).
    set_table(voice_box("x"), {3});
    set_table(voice_box("y"), {4});
    ASSERT_TRUE(start(44100, 4));
    const double phase = 0.9272952079772949;  // atan2(4, 3) in single precision
    run();
    EXPECT_EQ(tapped("amp", 4), std::vector<double>(4, 5.0));
    EXPECT_EQ(tapped("phase", 4), std::vector<double>(4, phase));
    mute(true);
    run();
    EXPECT_EQ(tapped("amp", 4), std::vector<double>(4, 0.0));
    EXPECT_EQ(tapped("phase", 4), std::vector<double>(4, 0.0));
    // vorzat~ keeps no state between vectors, so the first vector after unmuting already has the
    // full values.
    mute(false);
    run();
    EXPECT_EQ(tapped("amp", 4), std::vector<double>(4, 5.0));
    EXPECT_EQ(tapped("phase", 4), std::vector<double>(4, phase));
}

}  // namespace

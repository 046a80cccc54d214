// brelling~: plain running sums per position, wrapped sums (exact worked values and the reduction
// through turns), "clear" and recompilation, the wrapping argument, NaN and huge sums, assist texts.
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "host/value.h"
#include "signal_test.h"

namespace {

using namespace plugtest;

constexpr double kPi = 3.141592653589793;
constexpr double kInf = std::numeric_limits<double>::infinity();

// The wrapping of a sum, evaluated here from its definition.
double wrapped(double sum) {
    double t = sum * 0.15915494309189535;
    t = t - std::trunc(t);
    t = t * 6.283185307179586;
    if (kPi < t) t = t + -6.283185307179586;
    if (t < -kPi) t = t + 6.283185307179586;
    return t;
}

class Brelling : public PatchTest {
protected:
    // seq~ playing `table` into brelling~ with `args`, out on channel 0.
    bool build(const std::string& args, std::vector<double> table) {
        if (!load("box s seq~; box b brelling~ " + args + "; box o out~ 1; connect s 0 b 0; connect b 0 o 0;"))
            return false;
        set_table(box("s"), std::move(table));
        return true;
    }
};

TEST_F(Brelling, PlainSumsGrowPerPosition) {
    // Two sources make the input a summed vector of its own, which the output then shares.
    ASSERT_TRUE(load("box s seq~; box z seq~; box b brelling~; box o out~ 1;"
                     "connect s 0 b 0; connect z 0 b 0; connect b 0 o 0;"));
    const std::vector<double> in = {0.25, 0.25, 0.25, 0.25, 1.0, -2.0, 0.0, 1e-3};
    set_table(box("s"), in);
    ASSERT_TRUE(start(44100, 8, true));
    std::vector<double> sums(8, 0.0);
    for (int v = 0; v < 6; ++v) {
        run();
        for (std::size_t k = 0; k < 8; ++k) sums[k] += in[k];
        EXPECT_EQ(output(0), sums) << "vector " << v;
    }
    EXPECT_EQ(output(0)[0], 1.5);  // 0.25, 0.5, 0.75, 1.0 ... exactly
}

TEST_F(Brelling, WrappedSumsMatchTheWorkedValues) {
    struct Case {
        double sum, expected;
    };
    const Case cases[] = {
        {kPi, 3.141592653589793},   {-kPi, -3.141592653589793}, {2 * kPi, 0.0},
        {3 * kPi, 3.141592653589793}, {-3 * kPi, -3.141592653589793}, {4.0, -2.2831853071795862},
        {7.0, 0.7168146928204144},  // reduced through turns, not 7 - 2pi = 0.7168146928204138
        {0.0, 0.0},
    };
    std::vector<double> table;
    for (const Case& c : cases) table.push_back(c.sum);
    ASSERT_TRUE(build("1", table));
    ASSERT_TRUE(start(44100, static_cast<std::int64_t>(table.size())));
    run();
    const std::vector<double> out = output(0);
    for (std::size_t k = 0; k < table.size(); ++k) EXPECT_EQ(out[k], cases[k].expected) << "sum " << table[k];

    // Later vectors add to the wrapped sums.
    std::vector<double> sums = out;
    for (int v = 0; v < 20; ++v) {
        run();
        for (std::size_t k = 0; k < table.size(); ++k) sums[k] = wrapped(table[k] + sums[k]);
        ASSERT_EQ(output(0), sums) << "vector " << v;
    }
}

// The sums restart at 0.0 with the first vector after a "clear" or a compilation. A compilation
// gets new sums, which may be the memory of the old ones: with eight positions the sums of the last
// run stand there, and only the reset at the compilation makes the first vector its input again.
TEST_F(Brelling, ClearAndCompilationRestartTheSums) {
    struct Case {
        const char* args;
        std::vector<double> table;
    };
    const std::vector<double> eight = {0.5, 4.0, -1.25, 3.0, 0.125, -2.5, 1.5, 2.75};
    const Case cases[] = {{"", {0.5, 4.0}}, {"1", {0.5, 4.0}}, {"", eight}, {"1", eight}};
    for (const Case& c : cases) {
        const char* args = c.args;
        SCOPED_TRACE(std::string(args) + " with " + std::to_string(c.table.size()) + " positions");
        host::runtime::dsp_stop();
        ASSERT_TRUE(build(args, c.table));
        const bool wrap = *args != '\0';
        std::vector<double> first;
        for (double v : c.table) first.push_back(wrap ? wrapped(v) : v);
        const auto n = static_cast<std::int64_t>(c.table.size());
        ASSERT_TRUE(start(44100, n));
        run(3);
        EXPECT_NE(output(0), first);
        send(box("b"), "clear");
        send(box("b"), "clear");
        run();
        EXPECT_EQ(output(0), first);
        run();
        EXPECT_NE(output(0), first);
        ASSERT_TRUE(start(44100, n));
        run();
        EXPECT_EQ(output(0), first);
    }
}

// Only a non-zero integer argument selects wrapping.
TEST_F(Brelling, IntegerArgumentSelectsWrapping) {
    struct Case {
        const char* args;
        bool wraps;
    };
    for (const Case& c : {Case{"1", true}, Case{"-3", true}, Case{"0", false}, Case{"1.0", false},
                          Case{"foo", false}, Case{"", false}, Case{"4294967296", false}}) {  // low 32 bits: 0
        SCOPED_TRACE(c.args);
        host::runtime::dsp_stop();
        ASSERT_TRUE(build(c.args, {4.0}));
        ASSERT_TRUE(start(44100, 4));
        run();
        EXPECT_EQ(output(0), std::vector<double>(4, c.wraps ? -2.2831853071795862 : 4.0));
    }
}

// NaN sticks until the next clear. A wrapped sum of 2^52 turns or more is a whole number of turns
// (0.0); an infinite one is NaN.
TEST_F(Brelling, NaNAndHugeSums) {
    const double nan = std::nan("");
    for (const char* args : {"", "1"}) {
        SCOPED_TRACE(args);
        host::runtime::dsp_stop();
        ASSERT_TRUE(build(args, {nan, 1.0}));
        ASSERT_TRUE(start(44100, 2));
        run(2);
        EXPECT_TRUE(std::isnan(output(0)[0]));
        set_table(box("s"), {1.0, 1.0});
        ASSERT_TRUE(start(44100, 2));  // restarts seq~ with the new table, and the sums
        run();
        EXPECT_EQ(output(0)[0], *args ? wrapped(1.0) : 1.0);
    }
    host::runtime::dsp_stop();
    ASSERT_TRUE(build("1", {1e17, 1e20, -1e20, kInf, -kInf, 1e300}));
    ASSERT_TRUE(start(44100, 6));
    run();
    const std::vector<double> out = output(0);
    EXPECT_EQ(out[0], 0.0);
    EXPECT_EQ(out[1], 0.0);
    EXPECT_EQ(out[2], 0.0);
    EXPECT_TRUE(std::isnan(out[3]));
    EXPECT_TRUE(std::isnan(out[4]));
    EXPECT_EQ(out[5], 0.0);
}

TEST_F(Brelling, AssistTextsAndClearMetadata) {
    ASSERT_TRUE(load("box b brelling~;"));
    auto assist = host::find_method<host::AssistCall>(box("b"), host::common_symbols().assist);
    ASSERT_TRUE(assist);
    struct Text {
        host::AssistKind kind;
        int index;
        const char* text;
    };
    for (const Text& t : {Text{host::AssistKind::inlet, 0, "(signal) Input FFT Phase Deviation"},
                          Text{host::AssistKind::outlet, 0, "(signal) FFT Running Phase Output"},
                          Text{host::AssistKind::inlet, 1, "untouched"}}) {
        char text[host::kAssistTextSize] = "untouched";
        assist(t.kind, t.index, text);
        EXPECT_STREQ(text, t.text);
    }
    bool found = false;
    for (const auto& m : host::runtime::class_method_list(box("b")->cls)) {
        if (std::string(m.selector->name) != "clear") continue;
        // "introduced" once, with its version; beside it only the description of the reference page.
        int introduced = 0;
        for (const auto& [key, value] : m.meta) {
            if (std::string(key->name) == "introduced") {
                ++introduced;
                EXPECT_EQ(host::atom_to_text(value.at(0)), "8.3.0");
            } else {
                EXPECT_STREQ(key->name, "description");
            }
        }
        EXPECT_EQ(introduced, 1);
        EXPECT_LE(m.meta.size(), 2u);
        found = true;
    }
    EXPECT_TRUE(found);
}

// In a muted voice the chain skips brelling~: its output is silent and its sums stand still, so
// unmuted it goes on as if the muted vectors had not been.
TEST_F(Brelling, MutedVoiceOutputsSilenceAndKeepsTheSums) {
    ASSERT_TRUE(load_voice("box s seq~;\nbox b brelling~;\nbox t tap~;\nconnect s 0 b 0;\nconnect b 0 t 0;\n"));
    set_table(voice_box("s"), {0.25, -0.5});
    ASSERT_TRUE(start(44100, 2));
    run(2);
    EXPECT_EQ(tapped("t", 2), (std::vector<double>{0.5, -1.0}));
    mute(true);
    run(3);
    EXPECT_EQ(tapped("t", 2), (std::vector<double>{0.0, 0.0}));
    mute(false);
    run();
    EXPECT_EQ(tapped("t", 2), (std::vector<double>{0.75, -1.5}));
}

}  // namespace

// dirkel~: numbers and lists converted at the compiled rate and, before any compilation, at the
// host's rate in single precision; the signal routines chosen by the connections; assist texts.
#include <string>
#include <vector>

#include "host/value.h"
#include "signal_test.h"

namespace {

using namespace plugtest;

class Dirkel : public PatchTest {
protected:
    std::vector<double> last_printed() const { return printed.empty() ? std::vector<double>{} : numbers(printed.back().text); }
};

TEST_F(Dirkel, NumbersAndListsConvertAtTheCompiledRate) {
    std::vector<host::Atom> long_list;
    std::vector<double> long_expected;
    for (int k = 0; k < 300; ++k) {
        long_list.push_back(i(k));
        long_expected.push_back(static_cast<double>(k) * (1000.0 / 48000.0));
    }
    struct Case {
        double rate;
        const char* selector;
        std::vector<host::Atom> args;
        std::vector<double> expected;
    };
    const Case cases[] = {
        {44100, "int", {i(44100)}, {1000.0}},
        {44100, "float", {f(1)}, {0.022675736961451247}},
        {44100, "int", {i(512)}, {11.609977324263038}},
        {48000, "int", {i(44100)}, {918.75}},
        {48000, "int", {i(64)}, {1.3333333333333333}},
        {48000, "list", {i(64), i(128), sym("foo")}, {1.3333333333333333, 2.6666666666666665, 0.0}},
        {48000, "list", long_list, long_expected},  // beyond the fixed scratch area
        {44100.3, "int", {i(1)}, {1000.0 / 44100.3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.selector) + " at " + std::to_string(c.rate));
        printed.clear();
        host::runtime::dsp_stop();
        ASSERT_TRUE(load("box d dirkel~; box p print p; connect d 1 p 0;"));
        ASSERT_TRUE(start(c.rate));  // the signal outlet is unconnected: no routine, the factor is renewed
        EXPECT_EQ(host::runtime::dsp_routine_count(), 0u);
        ASSERT_EQ(send_atoms(box("d"), c.selector, c.args), 0);
        ASSERT_EQ(printed.size(), 1u);
        EXPECT_EQ(last_printed(), c.expected);
    }
    printed.clear();
    send(box("d"), "list");
    EXPECT_TRUE(printed.empty());
}

// Before any compilation the factor comes from the host's current rate, read in single precision.
TEST_F(Dirkel, BeforeCompilationTheHostRateInSinglePrecisionApplies) {
    struct Case {
        double rate;
        double expected;  // for "int 1"
    };
    for (const Case& c : {Case{48000, 1000.0 / 48000.0}, Case{44100, 1000.0 / 44100.0},
                          Case{44100.3, 1000.0 / static_cast<double>(static_cast<float>(44100.3))}}) {
        SCOPED_TRACE(c.rate);
        ASSERT_TRUE(load("box s seq~;"));
        ASSERT_TRUE(start(c.rate));  // leaves the host's rate at c.rate
        host::runtime::dsp_stop();
        ASSERT_TRUE(load("box d dirkel~; box p print p; connect d 1 p 0;"));
        printed.clear();
        send(box("d"), "int", {i(1)});
        EXPECT_EQ(last_printed(), std::vector<double>{c.expected});
    }
}

TEST_F(Dirkel, SignalRoutinesFollowTheConnections) {
    // With a signal at the inlet each sample is converted.
    ASSERT_TRUE(load("box s seq~; box d dirkel~; box o out~ 1; connect s 0 d 0; connect d 0 o 0;"));
    set_table(box("s"), {0, 1, 64, 441, 44100, -512, 0.5});
    ASSERT_TRUE(start(44100, 7));
    send(box("d"), "int", {i(1000)});  // held, but unused while a signal arrives
    run();
    const std::vector<double> in = {0, 1, 64, 441, 44100, -512, 0.5};
    std::vector<double> out = output(0);
    ASSERT_EQ(out.size(), in.size());
    for (std::size_t k = 0; k < in.size(); ++k) EXPECT_EQ(out[k], in[k] * (1000.0 / 44100.0)) << k;

    // Without one the held number is output, from the next vector on; lists leave it alone.
    host::runtime::dsp_stop();
    ASSERT_TRUE(load("box d dirkel~; box o out~ 1; connect d 0 o 0;"));
    ASSERT_TRUE(start(48000));
    run();
    EXPECT_EQ(output(0), std::vector<double>(64, 0.0));
    send(box("d"), "int", {i(480)});
    run();
    EXPECT_EQ(output(0), std::vector<double>(64, 10.0));
    send(box("d"), "list", {i(64), i(128)});
    run();
    EXPECT_EQ(output(0), std::vector<double>(64, 10.0));
    send(box("d"), "float", {f(96)});
    run();
    EXPECT_EQ(output(0), std::vector<double>(64, 2.0));

    // With the signal outlet unconnected nothing runs.
    host::runtime::dsp_stop();
    ASSERT_TRUE(load("box s seq~; box d dirkel~; connect s 0 d 0;"));
    ASSERT_TRUE(start());
    EXPECT_EQ(host::runtime::dsp_routine_count(), 1u);  // seq~ only
}

TEST_F(Dirkel, AssistTexts) {
    ASSERT_TRUE(load("box d dirkel~;"));
    auto assist = host::find_method<host::AssistCall>(box("d"), host::common_symbols().assist);
    ASSERT_TRUE(assist);
    struct Text {
        host::AssistKind kind;
        int index;
        const char* text;
    };
    for (const Text& t : {Text{host::AssistKind::inlet, 0, "Number of Samples In, signal to Use For Sampling Rate"},
                          Text{host::AssistKind::outlet, 0, "(signal) Milliseconds At Input signal or Current Sampling Rate"},
                          Text{host::AssistKind::outlet, 1, "(double) Milliseconds At Input signal or Current Sampling Rate"},
                          Text{host::AssistKind::outlet, 2, "untouched"}}) {
        char text[host::kAssistTextSize] = "untouched";
        assist(t.kind, t.index, text);
        EXPECT_STREQ(text, t.text);
    }
    EXPECT_EQ(host::outlet_type(host::object_outlet(box("d"), 0)), host::common_symbols().signal);
}

// In a muted voice the chain skips dirkel~ and its output is silent; unmuted it converts again.
TEST_F(Dirkel, MutedVoiceOutputsSilence) {
    ASSERT_TRUE(load_voice("box a seq~;\nbox d dirkel~;\nbox t tap~;\nconnect a 0 d 0;\nconnect d 0 t 0;\n"));
    set_table(voice_box("a"), {44100, 441});
    ASSERT_TRUE(start(44100, 4));
    run();
    EXPECT_EQ(tapped("t", 4), (std::vector<double>{1000, 10, 1000, 10}));
    mute(true);
    run(3);
    EXPECT_EQ(tapped("t", 4), std::vector<double>(4, 0.0));
    mute(false);
    run();
    EXPECT_EQ(tapped("t", 4), (std::vector<double>{1000, 10, 1000, 10}));
}

}  // namespace

// Console lines caused by a box name the box, where it was made and the logical time; unknown names
// get a suggestion; what the loader can check is refused at load with its line.
#include <gtest/gtest.h>

#include <string>

#include "host/host.h"
#include "host/patch.h"
#include "host/runtime.h"

namespace {

using namespace host;

// Each test loads a patch from a string, so the line numbers in the expected texts count the
// newlines of that string. Run-time errors are read through a ConsoleCapture, load errors through
// the string passed to load_text.
class ConsoleAttribution : public ::testing::Test {
protected:
    void SetUp() override {
        runtime::reset_time();
        runtime::set_module_paths({TEST_MODULE_DIR});
    }
    // The logical clock is shared between tests; without this the 300 ms reached by one test would
    // carry over.
    void TearDown() override { runtime::reset_time(); }
};

TEST_F(ConsoleAttribution, ARunTimeErrorNamesTheBoxItsLineAndTheTime) {
    std::string err;
    auto p = Patch::load_text("box a number;\n"
                              "box b number;\n"
                              "patcher sub;\n"
                              "  box b number;\n"
                              "  at 250 b sett 1;\n"
                              "end;\n"
                              "at 100 b sett 3;\n",
                              "two.patch", &err);
    ASSERT_TRUE(p) << err;
    // Opened after the load but before the run, because the errors appear only when the timed
    // messages are delivered.
    ConsoleCapture console;
    p->schedule_timed_messages();
    runtime::run_until(300);
    auto lines = console.lines();
    ASSERT_EQ(lines.size(), 2u);
    // Lines come in order of logical time: the message at 100 ms is first although it stands last
    // in the patch.
    EXPECT_EQ(lines[0].text, "doesn't understand \"sett\"; did you mean \"set\"?");
    EXPECT_EQ(lines[0].box, "b");
    EXPECT_EQ(lines[0].where, "two.patch:2");
    EXPECT_EQ(lines[0].time_ms, 100.0);
    EXPECT_EQ(format_console_line(lines[0]),
              "two.patch:2: box \"b\" (number) at 100.000 ms: error: doesn't understand \"sett\"; did you mean \"set\"?");
    EXPECT_EQ(format_console_line(lines[1]),
              "two.patch:4: box \"sub/b\" (number) at 250.000 ms: error: doesn't understand \"sett\"; did you mean "
              "\"set\"?");
}

TEST_F(ConsoleAttribution, CreationLinesAreAttributedOnceToTheirBox) {
    std::string err;
    // Must exist before the load here, since the error is raised while the box is being created.
    ConsoleCapture console;
    // samples~ names its buffer in its own error; the file does not exist.
    auto p = Patch::load_text("comment x;\nbox s samples~ buf nosuchfile.wav;\n", "c.patch", &err);
    ASSERT_TRUE(p) << err;
    auto lines = console.lines();
    ASSERT_EQ(lines.size(), 1u);
    std::string shown = format_console_line(lines[0]);
    // rfind with position 0 matches only at the start, so the wording after "buf: " is left open.
    EXPECT_EQ(shown.rfind("c.patch:2: box \"s\" (samples~) at 0.000 ms: error: buf: ", 0), 0u) << shown;
    EXPECT_EQ(shown.find("host"), std::string::npos) << shown;
}

TEST_F(ConsoleAttribution, TextsThatRepeatTheirSourceSayItOnce) {
    ConsoleLine line;
    line.level = ConsoleLevel::error;
    line.source = "quonda~";
    line.text = "quonda~: the overlap is wrong";
    EXPECT_EQ(format_console_line(line), "quonda~: error: the overlap is wrong");
    line.source = "host";
    // Only a prefix equal to the source is dropped: "host: " goes, while "tundal~: " stays because
    // it names something else.
    line.text = "host: tundal~: x";
    EXPECT_EQ(format_console_line(line), "host: error: tundal~: x");
}

TEST_F(ConsoleAttribution, UnknownNamesGetASuggestion) {
    struct Case {
        const char* patch;
        const char* expected;  // in the load error, or in a console line
    };
    const Case cases[] = {
        {"box n numbr;\n", "did you mean \"number\"?"},
        {"box t transport;\nat 0 t strat;\n", "doesn't understand \"strat\"; did you mean \"start\"?"},
        {"box s snapshot~ @intervl 5;\n", "no attribute \"intervl\"; did you mean \"interval\"?"},
        {"box t transport;\nat 0 t zzzzzz;\n", "doesn't understand \"zzzzzz\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.patch);
        // The previous case may have run the clock to 1 ms, and the messages here are due at 0.
        runtime::reset_time();
        ConsoleCapture console;
        std::string err;
        auto p = Patch::load_text(c.patch, "s.patch", &err);
        // A refused load leaves p null and its text in err; otherwise the message has to be
        // delivered before the console holds the error.
        if (p) {
            p->schedule_timed_messages();
            runtime::run_until(1);
        }
        EXPECT_TRUE(err.find(c.expected) != std::string::npos || console.contains(c.expected)) << err;
        // A name close to nothing known must be reported without a guess.
        EXPECT_FALSE(console.contains("zzzzzz\"; did you mean"));
    }
}

TEST_F(ConsoleAttribution, TheLoaderRefusesWhatItCanCheck) {
    struct Case {
        const char* patch;
        const char* error;
    };
    const Case cases[] = {
        {"box n number;\nat 0 n:4 hi;\n", "t.patch:2: box \"n\" has no inlet 4 (it has 1)"},
        {"box nan sig~ nan;\n", "t.patch:1: box id nan reads as a number; give the box a name that is not a number"},
        {"box 5 number;\n", "t.patch:1: box id 5 reads as a number"},
        {"box n number;\nconnect n 0 inf 0;\n", "t.patch:2: box id inf reads as a number"},
        {"box n number;\nat 0 7 bang;\n", "t.patch:2: box id 7 reads as a number"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.patch);
        std::string err;
        EXPECT_FALSE(Patch::load_text(c.patch, "t.patch", &err));
        // Compares the start only, so a case may leave out the advice that follows, as the one for
        // id 5 does.
        EXPECT_EQ(err.rfind(c.error, 0), 0u) << err;
    }
}

}  // namespace

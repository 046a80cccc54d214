// Console lines caused by a box name the box, where it was made and the logical time; unknown names
// get a suggestion; what the loader can check is refused at load with its line.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>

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
    ConsoleCapture console;
    p->schedule_timed_messages();
    runtime::run_until(300);
    auto lines = console.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].text, "doesn't understand \"sett\"; did you mean \"set\"?");
    EXPECT_EQ(lines[0].box, "b");
    EXPECT_EQ(lines[0].where, "two.patch:2");
    EXPECT_EQ(lines[0].time_ms, 100.0);
    // The line of the timed message that caused it, in the file it stands in.
    EXPECT_EQ(lines[0].cause, "two.patch:7");
    EXPECT_EQ(format_console_line(lines[0]),
              "two.patch:2: box \"b\" (number) at 100.000 ms: error: doesn't understand \"sett\"; did you mean \"set\"? "
              "(sent by the message at two.patch:7)");
    EXPECT_EQ(format_console_line(lines[1]),
              "two.patch:4: box \"sub/b\" (number) at 250.000 ms: error: doesn't understand \"sett\"; did you mean "
              "\"set\"? (sent by the message at two.patch:5)");
}

TEST_F(ConsoleAttribution, CreationLinesAreAttributedOnceToTheirBox) {
    std::string err;
    ConsoleCapture console;
    // samples~ names its buffer in its own error; the file does not exist.
    auto p = Patch::load_text("comment x;\nbox s samples~ buf nosuchfile.wav;\n", "c.patch", &err);
    ASSERT_TRUE(p) << err;
    auto lines = console.lines();
    ASSERT_EQ(lines.size(), 1u);
    std::string shown = format_console_line(lines[0]);
    EXPECT_EQ(shown.rfind("c.patch:2: box \"s\" (samples~) at 0.000 ms: error: buf: ", 0), 0u) << shown;
    // Nothing but the places looked in (which may lie in any folder) names the host.
    EXPECT_EQ(shown.substr(0, shown.find(" (looked for ")).find("host"), std::string::npos) << shown;
    EXPECT_NE(shown.find(" (looked for "), std::string::npos) << shown;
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

// A load reports every box that cannot be made, one line each, up to 20 of them.
TEST_F(ConsoleAttribution, TheLoaderReportsEveryBoxItCannotMake) {
    std::string text = "box ok print;\n";
    for (int k = 1; k <= 25; ++k) text += "box s" + std::to_string(k) + " sig~ foo;\n";
    std::string err;
    ConsoleCapture console;
    EXPECT_FALSE(Patch::load_text(text, "many.patch", &err));
    std::vector<std::string> lines;
    for (std::size_t at = 0, end; at < err.size(); at = end + 1) {
        end = std::min(err.find('\n', at), err.size());
        lines.push_back(err.substr(at, end - at));
    }
    ASSERT_EQ(lines.size(), 21u) << err;
    for (int k = 1; k <= 20; ++k)
        EXPECT_EQ(lines[static_cast<std::size_t>(k - 1)], "many.patch:" + std::to_string(k + 1) + ": cannot create box \"s" +
                                                             std::to_string(k) + "\" (sig~): the value must be a number, not \"foo\"");
    EXPECT_EQ(lines[20], "(more boxes could not be made)");
    // The reasons are in the error, not printed a second time.
    EXPECT_FALSE(console.contains("must be a number"));
}

TEST_F(ConsoleAttribution, TheLoaderRefusesWhatItCanCheck) {
    struct Case {
        const char* patch;
        const char* error;
    };
    const Case cases[] = {
        {"box n number;\nat 0 n:4 hi;\n", "t.patch:2: box \"n\" has no inlet 4 (only inlet 0)"},
        {"box n number;\nbox p print;\nconnect n 0 p 2;\n", "t.patch:3: box \"p\" has no inlet 2 (only inlet 0)"},
        {"box n number;\nbox p print;\nconnect p 0 n 0;\n", "t.patch:3: box \"p\" has no outlet 0 (no outlets)"},
        {"box n msg 1 2 3;\nbox p print;\nconnect n 1 p 0;\n", "t.patch:3: box \"n\" has no outlet 1 (only outlet 0)"},
        // A statement that runs on to a line starting with a keyword is refused where it began.
        {"box m msg 100\nbox p print;\nconnect m 0 p 0;\n",
         "t.patch:1: box \"m\" runs on to line 2, which starts with \"box\": a \";\" may be missing at the end of line 1"},
        {"box p print;\nat 0 p hello\n  world\nat 10 p bye;\n",
         "t.patch:2: at statement runs on to line 4, which starts with \"at\": a \";\" may be missing at the end of line 3"},
        // A ";" inside a comment ends it.
        {"comment one; two;\nbox p print;\n",
         "t.patch:1: unknown statement \"two\" (expected box, name, connect, comment, at, patcher, end or data); the \";\" "
         "before it ended the comment: write \"\\;\" for a semicolon inside a comment"},
        {"box nan sig~ nan;\n", "t.patch:1: box id nan reads as a number; give the box a name that is not a number"},
        {"box 5 number;\n", "t.patch:1: box id 5 reads as a number"},
        {"box n number;\nconnect n 0 inf 0;\n", "t.patch:2: box id inf reads as a number"},
        {"box n number;\nat 0 7 bang;\n", "t.patch:2: box id 7 reads as a number"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.patch);
        std::string err;
        EXPECT_FALSE(Patch::load_text(c.patch, "t.patch", &err));
        EXPECT_EQ(err.rfind(c.error, 0), 0u) << err;
    }
}

// "poster": from its constructor to its destructor a thread of its own posts console lines
// attributed to it, while the main thread makes the box around it, the subpatcher box around that,
// and frees them again.
struct poster_obj {
    Object head;
    std::thread* thread;
    std::int32_t stop;  // main thread writes, the poster's thread reads
};
Class* s_poster = nullptr;
poster_obj* poster_new(Symbol*, Atoms) {
    auto* x = object_alloc<poster_obj>(s_poster);
    x->thread = new std::thread([x] {
        while (std::atomic_ref<std::int32_t>(x->stop).load() == 0) {
            post(&x->head, "tick");
            std::this_thread::yield();
        }
    });
    return x;
}
void poster_free(poster_obj* x) {
    std::atomic_ref<std::int32_t>(x->stop).store(1);
    x->thread->join();
    delete x->thread;
}

class ConsoleAttributionThreaded : public ConsoleAttribution {
protected:
    static void SetUpTestSuite() {
        if (s_poster) return;
        s_poster = class_new<poster_new, poster_free>("poster");
        class_register(s_poster, Namespace::box);
    }
};

// Lines from another thread name the box while its box and the boxes around it are made and
// freed (ThreadSanitizer watches the links they follow); once the load is done they carry the
// whole path and the box's line.
TEST_F(ConsoleAttributionThreaded, LinesFromAnotherThreadNameTheirBoxWhileItIsMadeAndFreed) {
    std::mutex m;
    std::int64_t attributed = 0, plain = 0;
    auto previous = set_console_sink([&](const ConsoleLine& line) {
        std::lock_guard lock(m);
        if (line.box.empty()) {
            ++plain;
            return;
        }
        // Before the subpatcher's box is made the path is the box's own id.
        EXPECT_TRUE(line.box == "sub/x" || line.box == "x") << line.box;
        EXPECT_EQ(line.where, "poster.patch:2");
        if (line.box == "sub/x") ++attributed;
    });
    for (int round = 0; round < 20; ++round) {
        std::string err;
        auto p = Patch::load_text("patcher sub;\n  box x poster;\nend;\n", "poster.patch", &err);
        ASSERT_TRUE(p) << err;
        // Wait for a line attributed to the box before freeing it (a minute at most).
        const std::int64_t before = [&] {
            std::lock_guard lock(m);
            return attributed;
        }();
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        for (;;) {
            {
                std::lock_guard lock(m);
                if (attributed > before) break;
            }
            ASSERT_LT(std::chrono::steady_clock::now(), until) << "no attributed line in round " << round;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        p.reset();
    }
    set_console_sink(std::move(previous));
    EXPECT_GE(attributed, 20);
}

}  // namespace

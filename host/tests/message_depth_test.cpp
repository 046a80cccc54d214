// Message cascades that nest too deeply: loops, long chains and handlers with large frames end in
// one "stack overflow" error naming the box, the message is dropped and the patch goes on, on every
// thread that sends, and in the runner.
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host/host.h"
#include "host/patch.h"
#include "host/runtime.h"

namespace {

using namespace host;

// The documented limit: at most this many message handlers nest on one thread.
constexpr int kDepthLimit = 1000;

// "depthrec" counts what reaches it.
struct depthrec {
    Object head;
};
Class* s_rec_class = nullptr;
std::atomic<int> g_rec_messages{0};
depthrec* depthrec_new(Symbol*, Atoms) { return object_alloc<depthrec>(s_rec_class); }
void depthrec_free(depthrec*) {}
void depthrec_anything(depthrec*, Symbol*, Atoms) { ++g_rec_messages; }

// "fatrelay" passes every message on from a handler with a large stack frame, as a module's handler
// may have.
struct fatrelay {
    Object head;
    Outlet* out;
};
Class* s_relay_class = nullptr;
fatrelay* fatrelay_new(Symbol*, Atoms) {
    auto* x = object_alloc<fatrelay>(s_relay_class);
    x->out = outlet_new(as_object(x), nullptr);
    return x;
}
void fatrelay_free(fatrelay*) {}
void fatrelay_anything(fatrelay* x, Symbol* s, Atoms args) {
    volatile char scratch[4096];
    for (std::size_t k = 0; k < sizeof scratch; k += 512) scratch[k] = static_cast<char>(k);
    send_message(x->out, s, args);
    (void)scratch[0];
}

// "meet" waits (up to a minute) until two messages are inside it at the same time, on two threads.
struct meet {
    Object head;
};
Class* s_meet_class = nullptr;
std::atomic<int> g_inside{0};
std::atomic<int> g_met{0};
meet* meet_new(Symbol*, Atoms) { return object_alloc<meet>(s_meet_class); }
void meet_free(meet*) {}
void meet_bang(meet*) {
    ++g_inside;
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (g_inside.load() < 2 && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (g_inside.load() >= 2) ++g_met;
}

class MessageDepth : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (s_rec_class) return;
        s_rec_class = class_new<depthrec_new, depthrec_free>("depthrec");
        class_add_method<depthrec_anything>(s_rec_class, "anything");
        class_register(s_rec_class, Namespace::box);
        s_relay_class = class_new<fatrelay_new, fatrelay_free>("fatrelay");
        class_add_method<fatrelay_anything>(s_relay_class, "anything");
        class_register(s_relay_class, Namespace::box);
        s_meet_class = class_new<meet_new, meet_free>("meet");
        class_add_method<meet_bang>(s_meet_class, "bang");
        class_register(s_meet_class, Namespace::box);
    }
    void SetUp() override {
        runtime::reset_time();
        g_rec_messages = 0;
    }
    void TearDown() override { runtime::reset_time(); }
};

// A chain of `n` boxes made from `box_text`, m0 -> m1 -> ... -> m<n-1>, its end wired to a
// depthrec (or `end_text`) "end"; box m<k> is on line k + 1. Another, "later", stands apart.
std::string chain(int n, const std::string& box_text = "msg bang", const std::string& end_text = "depthrec") {
    std::string s;
    for (int k = 0; k < n; ++k) s += "box m" + std::to_string(k) + " " + box_text + ";\n";
    s += "box end " + end_text + ";\nbox later " + end_text + ";\n";
    for (int k = 0; k + 1 < n; ++k) s += "connect m" + std::to_string(k) + " 0 m" + std::to_string(k + 1) + " 0;\n";
    s += "connect m" + std::to_string(n - 1) + " 0 end 0;\n";
    return s;
}

std::vector<ConsoleLine> overflow_lines(const ConsoleCapture& console) {
    std::vector<ConsoleLine> out;
    for (const auto& l : console.lines())
        if (l.text.find("stack overflow") != std::string::npos) out.push_back(l);
    return out;
}

TEST_F(MessageDepth, LoopsAndLongChainsEndInOneErrorPerMessageAndThePatchGoesOn) {
    struct Case {
        const char* what;
        std::string text;
        const char* first;      // the box that gets the message
        AtomVector message;     // selector first
        const char* class_name; // of the box named in the error ("" when no overflow)
        std::string box;        // the box named in the error
        int line;               // its line
        int at_end;             // messages that reach "end" per message sent
    };
    const AtomVector bang{Atom::of_symbol(intern("bang"))};
    const std::vector<Case> cases = {
        {"msg wired to itself", "box m msg bang;\nconnect m 0 m 0;\nbox later depthrec;\n", "m", bang, "msg", "m", 1, 0},
        {"number wired to itself", "box n number;\nconnect n 0 n 0;\nbox later depthrec;\n", "n",
         {Atom::of_int(7)}, "number", "n", 1, 0},
        // a at depths 1, 3, 5, ..., so the message at depth 1001 is a's.
        {"two msg boxes wired to each other",
         "box a msg bang;\nbox b msg bang;\nconnect a 0 b 0;\nconnect b 0 a 0;\nbox later depthrec;\n", "a", bang,
         "msg", "a", 1, 0},
        // A loop that fans out: without abandoning the cascade it would run 2^1000 deliveries.
        {"msg wired to itself twice over",
         "box m msg bang;\nbox k msg bang;\nconnect m 0 m 0;\nconnect m 0 k 0;\nconnect k 0 m 0;\nbox later depthrec;\n",
         "m", bang, "msg", "m", 1, 0},
        // m<k> is at depth k + 1: the message at depth 1001 is m1000's, the rest is dropped.
        {"chain of 20000 msg boxes", chain(20000), "m0", bang, "msg", "m1000", 1001, 0},
        {"chain of 20000 number boxes", chain(20000, "number"), "m0", {Atom::of_int(3)}, "number", "m1000", 1001, 0},
        // The deepest chain allowed: "end" is at depth 1000.
        {"chain of 999 msg boxes", chain(kDepthLimit - 1), "m0", bang, "", "", 0, 1},
        {"chain of 1000 msg boxes", chain(kDepthLimit), "m0", bang, "depthrec", "end", kDepthLimit + 1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string error;
        auto patch = Patch::load_text(c.text, "t.patch", &error);
        ASSERT_TRUE(patch) << error;
        Atoms args;
        Symbol* selector = message_selector(c.message, &args);
        ConsoleCapture console;
        for (int round = 1; round <= 2; ++round) {
            g_rec_messages = 0;
            object_send(patch->object(c.first), selector, args);
            EXPECT_EQ(g_rec_messages.load(), c.at_end) << "round " << round;
            auto lines = overflow_lines(console);
            if (!*c.class_name) {
                EXPECT_TRUE(lines.empty());
                continue;
            }
            // One error for each message sent from outside, naming the box that lost the message.
            ASSERT_EQ(lines.size(), static_cast<std::size_t>(round));
            const ConsoleLine& l = lines.back();
            EXPECT_EQ(l.level, ConsoleLevel::error);
            EXPECT_EQ(l.source, c.class_name);
            EXPECT_EQ(l.text, "stack overflow: message dropped (box \"" + c.box + "\" at t.patch:" +
                                  std::to_string(c.line) + ")");
        }
        EXPECT_EQ(console.count(ConsoleLevel::error), *c.class_name ? 2u : 0u) << "no other error";
        // The patch goes on.
        g_rec_messages = 0;
        object_send(patch->object("later"), intern("hello"), {});
        EXPECT_EQ(g_rec_messages.load(), 1);
    }
}

// Runs `body` on a thread of its own with a stack of `bytes`.
void run_on_stack(std::size_t bytes, std::function<void()> body) {
    pthread_attr_t attr;
    ASSERT_EQ(pthread_attr_init(&attr), 0);
    ASSERT_EQ(pthread_attr_setstacksize(&attr, bytes), 0);
    pthread_t t;
    auto call = [](void* p) -> void* {
        (*static_cast<std::function<void()>*>(p))();
        return nullptr;
    };
    ASSERT_EQ(pthread_create(&t, &attr, call, &body), 0);
    pthread_join(t, nullptr);
    pthread_attr_destroy(&attr);
}

TEST_F(MessageDepth, HandlersWithLargeFramesOverflowCleanlyOnASmallStack) {
    // 900 handlers of more than 4 KiB each need more than 3.6 MB of stack: within the depth limit,
    // beyond a 256 KiB stack, well within an 8 MiB one.
    std::string error;
    auto patch = Patch::load_text(chain(900, "fatrelay"), "t.patch", &error);
    ASSERT_TRUE(patch) << error;
    struct Case {
        std::size_t stack;
        bool overflows;
    } cases[] = {{std::size_t{256} << 10, true}, {std::size_t{8} << 20, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stack);
        ConsoleCapture console;
        g_rec_messages = 0;
        run_on_stack(c.stack, [&] { object_send(patch->object("m0"), intern("go"), {}); });
        auto lines = overflow_lines(console);
        if (c.overflows) {
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_EQ(lines[0].source, "fatrelay");
            EXPECT_EQ(lines[0].text.rfind("stack overflow: message dropped (box \"m", 0), 0u) << lines[0].text;
            EXPECT_EQ(g_rec_messages.load(), 0);
        } else {
            EXPECT_TRUE(lines.empty());
            EXPECT_EQ(g_rec_messages.load(), 1);
        }
        // The thread's next message is delivered.
        run_on_stack(c.stack, [&] { object_send(patch->object("later"), intern("hello"), {}); });
        EXPECT_EQ(g_rec_messages.load(), c.overflows ? 1 : 2);
    }
}

TEST_F(MessageDepth, EachThreadHasItsOwnDepth) {
    // Two threads, each deep in its own chain of 999 boxes at the same time: "meet" is at depth 1000
    // on both, which only holds if the depth is counted per thread.
    std::string chain_text;
    for (int k = 0; k < kDepthLimit - 1; ++k) chain_text += "box m" + std::to_string(k) + " msg bang;\n";
    chain_text += "box end meet;\n";
    for (int k = 0; k + 2 < kDepthLimit; ++k)
        chain_text += "connect m" + std::to_string(k) + " 0 m" + std::to_string(k + 1) + " 0;\n";
    chain_text += "connect m" + std::to_string(kDepthLimit - 2) + " 0 end 0;\n";
    std::string error;
    auto one = Patch::load_text(chain_text, "one.patch", &error);
    auto two = Patch::load_text(chain_text, "two.patch", &error);
    ASSERT_TRUE(one && two) << error;
    g_inside = 0;
    g_met = 0;
    ConsoleCapture console;
    std::thread a([&] { object_send(one->object("m0"), intern("bang"), {}); });
    std::thread b([&] { object_send(two->object("m0"), intern("bang"), {}); });
    a.join();
    b.join();
    EXPECT_EQ(g_met.load(), 2);
    EXPECT_TRUE(overflow_lines(console).empty());
}

#ifdef PATCHRUN_PATH
std::string slurp(const std::filesystem::path& f) {
    std::ifstream in(f);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST_F(MessageDepth, TheRunnerReportsEachOverflowAndRunsOn) {
    namespace fs = std::filesystem;
    fs::path dir = fs::temp_directory_path() / ("message_depth_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const std::string timed = "box p print p;\nat 0 first bang;\nat 5 first bang;\nat 10 p done;\n";
    struct Case {
        const char* what;
        std::string text;
        std::string box;  // named in the error
    } cases[] = {
        {"msg wired to itself", "box first msg bang;\nconnect first 0 first 0;\n", "first"},
        {"number wired to itself", "box first number;\nconnect first 0 first 0;\n", "first"},
        {"two msg boxes", "box first msg bang;\nbox b msg bang;\nconnect first 0 b 0;\nconnect b 0 first 0;\n", "first"},
        {"chain of 20000 msg boxes", chain(20000, "msg bang", "print end") + "box first msg bang;\nconnect first 0 m0 0;\n", "m999"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::ofstream(dir / "loop.patch") << c.text << timed;
        std::string cmd = std::string(PATCHRUN_PATH) + " " + (dir / "loop.patch").string() + " >" +
                          (dir / "out.txt").string() + " 2>" + (dir / "err.txt").string();
        EXPECT_EQ(std::system(cmd.c_str()), 0);
        EXPECT_EQ(slurp(dir / "out.txt"), "    10.000 ms  p: done\n");
        std::string err = slurp(dir / "err.txt");
        std::size_t count = 0;
        for (std::size_t at = err.find("stack overflow"); at != std::string::npos; at = err.find("stack overflow", at + 1))
            ++count;
        EXPECT_EQ(count, 2u) << err;
        EXPECT_NE(err.find("error: stack overflow: message dropped (box \"" + c.box + "\""), std::string::npos) << err;
    }
    fs::remove_all(dir);
}

TEST_F(MessageDepth, TheRunnersMainThreadKeepsWithinItsStackLimit) {
    // 990 nested msg boxes stay within the depth limit; on the main thread they need more than
    // 256 KiB of stack (and less than 8 MiB, under AddressSanitizer too), which a stack limit of
    // 256 KiB must refuse cleanly rather than crash on.
    namespace fs = std::filesystem;
    fs::path dir = fs::temp_directory_path() / ("message_depth_main_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    std::ofstream(dir / "deep.patch") << chain(990, "msg bang", "print end") << "box p print p;\nat 0 m0 bang;\nat 5 p done;\n";
    struct Case {
        int stack_kib;
        bool overflows;
    } cases[] = {{256, true}, {8192, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stack_kib);
        std::string cmd = "ulimit -s " + std::to_string(c.stack_kib) + " && " + PATCHRUN_PATH + " " +
                          (dir / "deep.patch").string() + " >" + (dir / "out.txt").string() + " 2>" +
                          (dir / "err.txt").string();
        EXPECT_EQ(std::system(cmd.c_str()), 0);
        const std::string out = slurp(dir / "out.txt"), err = slurp(dir / "err.txt");
        EXPECT_EQ(out, c.overflows ? "     5.000 ms  p: done\n" : "     0.000 ms  end: bang\n     5.000 ms  p: done\n");
        std::size_t count = 0;
        for (std::size_t at = err.find("stack overflow"); at != std::string::npos; at = err.find("stack overflow", at + 1))
            ++count;
        EXPECT_EQ(count, c.overflows ? 1u : 0u) << err;
    }
    fs::remove_all(dir);
}
#endif

}  // namespace

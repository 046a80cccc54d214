// Message dispatch: handler forms, number conversion, fallbacks, refusals, number and proxy
// inlets, and host-internal calls.
#include "support.h"

namespace test {
namespace {

using namespace host;

class Dispatch : public HostTest {};

// One message sent to a fresh object. Each row of the table fills exactly one of report and error,
// and the loop also derives the expected return code from error: -1 when it is set, 0 when it is
// "".
struct DispatchCase {
    const char* cls;
    int inlet;
    const char* selector;
    AtomVector args;
    const char* report;  // what the handler reported, or "" when no handler may run
    const char* error;   // expected console error, or "" when none may appear
};

// Number arguments are converted to what the chosen handler takes. 3.7 reaches the int handler as
// 3 and -3.7 as -3, so the cut is toward zero (rounding down would give -4). A list of one number
// counts as that number where there is no list handler, while a list of two is refused.
TEST_F(Dispatch, MessagesReachTheHandlerOfTheRightForm) {
    const std::vector<DispatchCase> cases = {
        {"testobj", 0, "bang", {}, "bang 0", ""},
        {"testobj", 0, "int", atoms({5}), "int 0 5", ""},
        {"testobj", 0, "int", atoms({3.7}), "int 0 3", ""},
        {"testobj", 0, "int", atoms({-3.7}), "int 0 -3", ""},
        {"testobj", 0, "float", atoms({2.5}), "float 0 2.5", ""},
        {"testobj", 0, "float", atoms({2}), "float 0 2.0", ""},
        {"testobj", 0, "set", atoms({"foo"}), "set 0 foo", ""},
        {"testobj", 0, "list", atoms({1, 2.5}), "list 0 list 1 2.5", ""},
        {"testobj", 0, "foo", atoms({1, "bar"}), "anything 0 foo 1 bar", ""},
        // A number where a symbol is expected and the reverse are refused before the handler.
        {"testobj", 0, "int", atoms({"foo"}), "", "int: expects a number, got foo"},
        {"testobj", 0, "float", atoms({"foo"}), "", "float: expects a number, got foo"},
        {"testobj", 0, "set", atoms({5}), "", "set: expects a symbol, got 5"},
        // Host-internal calls are not messages, and "anything" does not catch them either.
        {"testobj", 0, "getindex", {}, "", "doesn't understand \"getindex\""},
        {"testobj", 0, "reset", {}, "", "doesn't understand \"reset\""},
        // tiltest~ has only a float handler.
        {"tiltest~", 0, "int", atoms({3}), "float 0 3.0", ""},
        {"tiltest~", 0, "list", atoms({4}), "float 0 4.0", ""},
        {"tiltest~", 0, "list", atoms({4.5}), "float 0 4.5", ""},
        {"tiltest~", 0, "foo", {}, "", "doesn't understand \"foo\""},
        {"tiltest~", 0, "bang", {}, "", "doesn't understand \"bang\""},
        {"tiltest~", 0, "list", atoms({1, 2}), "", "doesn't understand \"list\""},
        // Integer inlet 1 ("in1"), float inlet 2 ("ft2"), proxy inlet 3.
        {"testobj", 1, "int", atoms({5}), "in1 1 5", ""},
        {"testobj", 1, "float", atoms({2.7}), "in1 1 2", ""},
        {"testobj", 1, "float", atoms({-2.7}), "in1 1 -2", ""},
        {"testobj", 1, "list", atoms({9}), "in1 1 9", ""},
        {"testobj", 2, "int", atoms({4}), "ft2 2 4.0", ""},
        {"testobj", 2, "float", atoms({0.5}), "ft2 2 0.5", ""},
        {"testobj", 3, "int", atoms({7}), "int 3 7", ""},
        {"testobj", 3, "bang", {}, "bang 3", ""},
        {"testobj", 3, "foo", atoms({"a"}), "anything 3 foo a", ""},
        {"testobj", 1, "foo", {}, "", "inlet 1: expects a number"},
        {"testobj", 2, "bang", {}, "", "inlet 2: expects a number"},
        {"testobj", 4, "int", atoms({1}), "", "no inlet 4"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.cls) + " inlet " + std::to_string(c.inlet) + ": " + c.selector + " " +
                     text(c.args));
        // The log of reports is shared by all rows; left uncleared, the previous row's report
        // would fail the comparison below.
        received().clear();
        Object* o = watched(c.cls);
        ASSERT_NE(o, nullptr);
        // Capturing starts after the object exists, so the line count below covers this one
        // message and not the creation.
        ConsoleCapture console;
        int rc = object_send_to_inlet(o, c.inlet, sym(c.selector), c.args);

        // An empty report becomes an empty vector, not a vector holding "", so a handler that ran
        // by mistake fails the row.
        std::vector<std::string> want_reports;
        if (*c.report) want_reports.push_back(c.report);
        EXPECT_EQ(reports(), want_reports);
        EXPECT_EQ(rc, *c.error ? -1 : 0);
        auto lines = console.lines();
        if (*c.error) {
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_EQ(lines[0].level, ConsoleLevel::error);
            EXPECT_EQ(lines[0].source, c.cls);
            // A substring match: the rows give only the telling part of the error and leave the
            // rest of its wording free.
            EXPECT_NE(lines[0].text.find(c.error), std::string::npos) << lines[0].text;
        } else {
            EXPECT_TRUE(lines.empty());
        }
        destroy(o);
    }
}

TEST_F(Dispatch, InletsAreNumberedFromTheLeftAndPositionsAreUnique) {
    Object* o = make("testobj");
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(object_inlet_count(o), 4);  // leftmost, in1, ft2, proxy 3
    EXPECT_EQ(current_inlet(o), 0);       // outside any message

    // The three inlet constructors share one signature, so a function pointer lets a single loop
    // try them all.
    struct Make {
        Inlet* (*fn)(Object*, int);
        int position;
        bool made;
    };
    // Positions 1, 2 and 3 are held by the object's own inlets, 0 is the leftmost one and -1 is
    // out of range. Position 5 is accepted although 4 is unused, so positions need not be
    // contiguous.
    const Make attempts[] = {
        {inlet_new_proxy, 3, false}, {inlet_new_int, 1, false}, {inlet_new_float, 2, false},
        {inlet_new_proxy, 0, false}, {inlet_new_proxy, -1, false}, {inlet_new_proxy, 5, true},
    };
    // The running count stays at 4 through the five refusals and ends at 5, which shows that a
    // refused inlet is not half added.
    int count = object_inlet_count(o);
    for (const auto& m : attempts) {
        SCOPED_TRACE(m.position);
        ConsoleCapture console;
        Inlet* in = m.fn(o, m.position);
        EXPECT_EQ(in != nullptr, m.made);
        EXPECT_EQ(console.count(ConsoleLevel::error), m.made ? 0u : 1u);
        if (m.made) ++count;
        EXPECT_EQ(object_inlet_count(o), count);
    }

    // The new proxy at 5 leaves a gap at 4 and reports its own position.
    auto* p = make_probe(0);
    // This object came from make(), so the probe has to be wired to its outlet 0 by hand before
    // reports() can show anything.
    connect(o, 0, as_object(p), 0);
    EXPECT_EQ(object_send_to_inlet(o, 5, sym("bang"), {}), 0);
    EXPECT_EQ(reports(), std::vector<std::string>{"bang 5"});
    ConsoleCapture console;
    // The object has five inlets by now, yet 4 is refused: the number is looked up as a position,
    // not as an index into the existing inlets.
    EXPECT_EQ(object_send_to_inlet(o, 4, sym("bang"), {}), -1);
    EXPECT_TRUE(console.contains(ConsoleLevel::error, "no inlet 4"));
}

TEST_F(Dispatch, FreedInletKeepsTheOthersInPlace) {
    Object* o = watched("testobj");
    ASSERT_NE(o, nullptr);
    // With 4 and 5 added the object has six inlets, and freeing the one at 4 leaves five with a
    // hole in the middle.
    Inlet* four = inlet_new_proxy(o, 4);
    ASSERT_NE(four, nullptr);
    ASSERT_NE(inlet_new_proxy(o, 5), nullptr);
    inlet_free(four);
    EXPECT_EQ(object_inlet_count(o), 5);
    // Inlets on both sides of the hole still report their own numbers. If freeing moved the later
    // ones down, the inlet at 5 would answer as 4.
    object_send_to_inlet(o, 3, sym("bang"), {});
    object_send_to_inlet(o, 5, sym("bang"), {});
    EXPECT_EQ(reports(), (std::vector<std::string>{"bang 3", "bang 5"}));
    ConsoleCapture console;
    EXPECT_EQ(object_send_to_inlet(o, 4, sym("bang"), {}), -1);
    EXPECT_NE(inlet_new_int(o, 4), nullptr);  // the position is free again
}

TEST_F(Dispatch, HostInternalCallsAreFoundBySignature) {
    // The arguments come back in the results below: getindex returns the 42, and scale(3.0) gives
    // 1.5, which is 3.0 times the 0.5 passed for "@gain".
    Object* o = watched("testobj", atoms({42, 2, "@gain", 0.5}));
    ASSERT_NE(o, nullptr);
    {
        // This one capture spans the successful lookups and the unknown name, and all of them must
        // leave the console empty.
        ConsoleCapture console;
        auto getindex = find_method<std::int64_t()>(o, sym("getindex"));
        ASSERT_TRUE(getindex);
        EXPECT_EQ(getindex(), 42);
        auto scale = find_method<double(double)>(o, sym("scale"));
        ASSERT_TRUE(scale);
        EXPECT_DOUBLE_EQ(scale(3.0), 1.5);
        auto getname = find_method<Symbol*()>(o, sym("getname"));
        ASSERT_TRUE(getname);
        EXPECT_EQ(getname(), sym("testobj"));
        // A void(T*) handler made host-internal is callable this way only.
        auto reset = find_method<void()>(o, sym("reset"));
        ASSERT_TRUE(reset);
        reset();
        // The same "reset" is refused when sent as a message. Called directly it runs outside any
        // message, where the current inlet is 0, hence "reset 0".
        EXPECT_EQ(reports(), std::vector<std::string>{"reset 0"});

        // An unknown name is a quiet miss, so callers can probe for optional methods; only a wrong
        // signature for a known name is reported.
        EXPECT_FALSE(find_method<std::int64_t()>(o, sym("nosuchmethod")));
        EXPECT_TRUE(console.lines().empty());
    }
    // A signature mismatch finds nothing and says so on the console, naming the method.
    struct Mismatch {
        // The signature is a template argument and cannot be stored in a table, so each row
        // carries a lambda without captures that does its own lookup.
        const char* selector;
        bool (*lookup)(Object*);
    };
    // The rows differ from the real signature in the return type, an added parameter, a parameter
    // type and a dropped result. Types must match exactly: an int64 result is not offered as a
    // double, although C++ would convert it.
    const Mismatch mismatches[] = {
        {"getindex", [](Object* x) { return bool(find_method<double()>(x, sym("getindex"))); }},
        {"getindex", [](Object* x) { return bool(find_method<std::int64_t(std::int64_t)>(x, sym("getindex"))); }},
        {"scale", [](Object* x) { return bool(find_method<double(std::int64_t)>(x, sym("scale"))); }},
        {"getname", [](Object* x) { return bool(find_method<void()>(x, sym("getname"))); }},
    };
    for (const auto& m : mismatches) {
        SCOPED_TRACE(m.selector);
        ConsoleCapture console;
        EXPECT_FALSE(m.lookup(o));
        ASSERT_EQ(console.count(ConsoleLevel::error), 1u);
        EXPECT_TRUE(console.contains(m.selector));
        EXPECT_EQ(console.lines()[0].source, "testobj");
    }
    // A null object gives an empty result, so the caller's usual test of the result covers this
    // case too.
    EXPECT_FALSE(find_method<std::int64_t()>(nullptr, sym("getindex")));
}

}  // namespace
}  // namespace test

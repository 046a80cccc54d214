// Attributes set by messages and by "@name values" creation arguments: types, clip, lists,
// refusals and a custom setter.
#include "support.h"

namespace test {
namespace {

using namespace host;

class Attributes : public HostTest {
protected:
    // Renders the value as text, so one string comparison serves every attribute type. A failed
    // read is recorded without ending the test, because a function that returns a value cannot use
    // ASSERT.
    std::string get(Object* o, const char* name) {
        AtomVector v;
        EXPECT_EQ(object_attr_get(o, sym(name), v), 0) << name;
        return text(v);
    }
};

// The values testobj starts with.
const std::vector<std::pair<const char*, const char*>> kDefaults = {
    {"flag", "0"},  {"count", "1"},        {"gain", "1.0"},    {"mode", "none"},
    {"any", "0"},   {"range", "0.0 1.0"},  {"positive", "0.0"},
};

// Compares by content through std::string, since comparing two const char* would compare
// addresses. A name without an entry yields "", which matches none of the defaults listed above.
const char* default_of(const char* name) {
    for (const auto& [n, v] : kDefaults)
        if (std::string(n) == name) return v;
    return "";
}

// The attribute name is the message selector. Every row gets a new object, because some results
// depend on the starting values: sending 5 to range gives "5.0 1.0" only while its second value is
// still 1.0. Clipping and truncation both apply to count, so 12.5 ends at 10 and 2.7 at 2.
TEST_F(Attributes, MessagesSetTypedClippedValues) {
    struct Case {
        const char* attr;
        AtomVector values;
        const char* after;
    };
    const std::vector<Case> cases = {
        {"flag", atoms({7}), "7"},
        {"flag", atoms({300}), "255"},  // a char holds 0..255
        {"flag", atoms({-5}), "0"},
        {"flag", atoms({2.9}), "2"},
        {"count", atoms({5}), "5"},
        {"count", atoms({15}), "10"},  // clipped to 0..10
        {"count", atoms({-3}), "0"},
        {"count", atoms({2.7}), "2"},
        {"count", atoms({12.5}), "10"},
        {"gain", atoms({3}), "3.0"},
        {"gain", atoms({-0.5}), "-0.5"},
        {"mode", atoms({"fast"}), "fast"},
        {"any", atoms({"foo"}), "foo"},
        {"any", atoms({2.5}), "2.5"},
        {"any", atoms({3}), "3"},
        {"range", atoms({0.25, 0.75}), "0.25 0.75"},
        {"range", atoms({5}), "5.0 1.0"},  // a prefix sets the first values and keeps the rest
        {"range", atoms({1, 2, 3}), "1.0 2.0"},
        {"positive", atoms({4}), "4.0"},
        {"positive", atoms({0}), "0.0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.attr) + " " + text(c.values));
        received().clear();
        Object* o = watched("testobj");
        ASSERT_NE(o, nullptr);
        // Opened after the object is made, so the lines checked below belong to the send.
        ConsoleCapture console;
        EXPECT_EQ(object_send(o, sym(c.attr), c.values), 0);
        EXPECT_EQ(get(o, c.attr), c.after);
        EXPECT_TRUE(console.lines().empty());
        EXPECT_TRUE(reports().empty());  // the attribute took the message, not "anything"
        destroy(o);
    }
}

TEST_F(Attributes, RefusedSettingsLeaveTheValueAndSayWhy) {
    struct Case {
        const char* attr;
        AtomVector values;
        const char* error;
    };
    const std::vector<Case> cases = {
        {"count", atoms({"foo"}), "attribute \"count\": expects a number"},
        {"flag", atoms({"foo"}), "attribute \"flag\": expects a number"},
        {"gain", atoms({"bar"}), "attribute \"gain\": expects a number"},
        {"mode", atoms({5}), "attribute \"mode\": expects a symbol"},
        {"range", atoms({1, "foo"}), "attribute \"range\": expects a number"},
        {"count", {}, "attribute \"count\": needs a value"},
        {"positive", atoms({-1}), "attribute \"positive\": value not accepted"},
        {"positive", atoms({-0.5}), "attribute \"positive\": value not accepted"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.attr) + " " + text(c.values));
        Object* o = make("testobj");
        ASSERT_NE(o, nullptr);
        ConsoleCapture console;
        EXPECT_EQ(object_send(o, sym(c.attr), c.values), -1);
        auto lines = console.lines();
        // Must be an ASSERT: the checks below index lines[0], which does not exist if nothing was
        // logged.
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].level, ConsoleLevel::error);
        EXPECT_EQ(lines[0].source, "testobj");
        EXPECT_NE(lines[0].text.find(c.error), std::string::npos) << lines[0].text;
        // The object is new and this was its first message, so an untouched value equals the
        // default.
        EXPECT_EQ(get(o, c.attr), default_of(c.attr));
        destroy(o);
    }
}

// The offset is the index of the first symbol that starts with "@" and has a name after it, or the
// argument count if there is none. In 1 @count 3 4 it is 1, as the trailing 4 comes after the
// setting begins. An "@" inside a word, as in "a@b", does not start a setting.
TEST_F(Attributes, ArgumentsOffsetCountsPlainArgumentsBeforeTheFirstSetting) {
    struct Case {
        AtomVector args;
        long offset;
    };
    const std::vector<Case> cases = {
        {{}, 0},
        {atoms({1, 2.5, "x"}), 3},
        {atoms({"@count", 3}), 0},
        {atoms({1, "@count", 3, 4}), 1},
        {atoms({1, 2, "@count", 3, "@mode", "a"}), 2},
        {atoms({"@", 1}), 2},  // a lone "@" names nothing
        {atoms({"a@b", "@mode", "x"}), 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(text(c.args));
        EXPECT_EQ(attr_args_offset(c.args), c.offset);
    }
}

// testobj_new writes its defaults, such as count = 1, and never applies the "@" settings itself.
// The values expected here therefore hold only if the settings take effect after those defaults
// are written. For 7 @count 99 there is one plain argument, index is 7, and count is clipped to
// 10.
TEST_F(Attributes, CreationArgumentsApplySettings) {
    struct Case {
        AtomVector args;
        std::int64_t plain, index;
        std::vector<std::pair<const char*, const char*>> values;  // attributes checked after creation
        const char* error;  // expected console error, or ""
    };
    const std::vector<Case> cases = {
        {atoms({3, 4, "@count", 5, "@mode", "foo", "@range", 0.5, 0.75}), 2, 3,
         {{"count", "5"}, {"mode", "foo"}, {"range", "0.5 0.75"}, {"gain", "1.0"}}, ""},
        {atoms({"@gain", 2, "@any", "sym", "@flag", 9}), 0, 0, {{"gain", "2.0"}, {"any", "sym"}, {"flag", "9"}}, ""},
        {atoms({7, "@count", 99}), 1, 7, {{"count", "10"}}, ""},
        {atoms({"@range", 0.1}), 0, 0, {{"range", "0.1 1.0"}}, ""},
        {atoms({"@positive", 2.5, "@count", 4}), 0, 0, {{"positive", "2.5"}, {"count", "4"}}, ""},
        // A bad setting is reported and skipped; the others still apply.
        {atoms({"@bogus", 1, "@count", 4}), 0, 0, {{"count", "4"}}, "no attribute \"bogus\""},
        {atoms({"@mode", 5, "@count", 4}), 0, 0, {{"mode", "none"}, {"count", "4"}}, "expects a symbol"},
        {atoms({"@positive", -2}), 0, 0, {{"positive", "0.0"}}, "value not accepted"},
        {atoms({"@count"}), 0, 0, {{"count", "1"}}, "needs a value"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(text(c.args));
        // Opened before the object is made, because bad settings are reported during creation.
        ConsoleCapture console;
        Object* o = make("testobj", c.args);
        ASSERT_NE(o, nullptr);
        // These methods return their result directly, so the test can read what the constructor
        // stored without connecting an outlet.
        EXPECT_EQ(find_method<std::int64_t()>(o, sym("plaincount"))(), c.plain);
        EXPECT_EQ(find_method<std::int64_t()>(o, sym("getindex"))(), c.index);
        for (const auto& [name, value] : c.values) EXPECT_EQ(get(o, name), value) << name;
        // An empty error string means that creation must be silent. Otherwise exactly one error is
        // expected, so the valid settings beside the bad one must not add any.
        if (*c.error) {
            EXPECT_EQ(console.count(ConsoleLevel::error), 1u);
            EXPECT_TRUE(console.contains(ConsoleLevel::error, c.error));
        } else {
            EXPECT_TRUE(console.lines().empty());
        }
        destroy(o);
    }
}

TEST_F(Attributes, ReadingAnUnknownAttributeFails) {
    Object* o = make("testobj");
    ASSERT_NE(o, nullptr);
    // Starts with one atom in it, so the emptiness check below proves that a failed read clears
    // the vector instead of leaving old content there.
    AtomVector v = atoms({1});
    EXPECT_EQ(object_attr_get(o, sym("nosuch"), v), -1);
    EXPECT_TRUE(v.empty());
    ConsoleCapture console;
    EXPECT_EQ(object_attr_set(o, sym("nosuch"), atoms({1})), -1);
    EXPECT_TRUE(console.contains(ConsoleLevel::error, "no attribute \"nosuch\""));
}

}  // namespace
}  // namespace test

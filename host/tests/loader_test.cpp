// Module loading through the real loader: module files, aliases, the "mcs." prefix, missing
// classes and names with "~" and "=".
#include <algorithm>
#include <filesystem>

#include "support.h"

namespace test {
namespace {

using namespace host;

class Loader : public HostTest {
protected:
    static std::int64_t loads(Object* o) { return find_method<std::int64_t()>(o, sym("loadcount"))(); }
    static Symbol* created_as(Object* o) { return find_method<Symbol*()>(o, sym("getname"))(); }
};

// ctest runs every test in a process of its own, so this test sees a runtime that has not loaded
// testobj yet; when several tests share a process and testobj came first, there is nothing to show.
TEST_F(Loader, AliasFileLoadsTheModuleOnFirstUse) {
    if (class_find(Namespace::box, sym("testobj")))
        GTEST_SKIP() << "testobj was loaded earlier in this process";
    EXPECT_EQ(class_find(Namespace::box, sym("==test~")), nullptr);
    ConsoleCapture console;
    Object* o = make("==test~");
    ASSERT_NE(o, nullptr);
    EXPECT_TRUE(console.lines().empty());
    EXPECT_EQ(object_class_name(o), sym("testobj"));
    EXPECT_EQ(created_as(o), sym("==test~"));
    Class* c = class_find(Namespace::box, sym("testobj"));
    ASSERT_NE(c, nullptr);
    auto box = runtime::registered_classes(Namespace::box);
    EXPECT_NE(std::find(box.begin(), box.end(), c), box.end());
    EXPECT_EQ(loads(o), 1);
}

TEST_F(Loader, EveryNameOfTheClassCreatesItAndTheModuleLoadsOnce) {
    struct Case {
        const char* name;
        const char* cls;
    };
    const Case cases[] = {
        {"testobj", "testobj"},
        {"testobj.alt", "testobj"},  // class_alias, no file of its own
        {"==test~", "testobj"},      // class_alias with an installed link
        {"mcs.testobj", "testobj"},
        {"mcs.==test~", "testobj"},
        {"testobj", "testobj"},
        {"tiltest~", "tiltest~"},
        {"mcs.tiltest~", "tiltest~"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ConsoleCapture console;
        Object* o = make(c.name);
        ASSERT_NE(o, nullptr);
        EXPECT_TRUE(console.lines().empty());
        EXPECT_EQ(object_class_name(o), sym(c.cls));
        if (object_class_name(o) == sym("testobj")) {
            EXPECT_EQ(created_as(o), sym(c.name));  // the constructor sees the full name
            EXPECT_EQ(loads(o), 1);
        }
    }
    EXPECT_EQ(runtime::resolve_class(Namespace::box, sym("mcs.testobj"), nullptr),
              class_find(Namespace::box, sym("testobj")));
    EXPECT_EQ(class_find(Namespace::box, sym("testobj.alt")), class_find(Namespace::box, sym("testobj")));
}

TEST_F(Loader, ConsoleNamesTheObjectAsCreated) {
    Object* o = make("mcs.testobj");
    ASSERT_NE(o, nullptr);
    ConsoleCapture console;
    object_send(o, sym("int"), atoms({"x"}));
    ASSERT_EQ(console.lines().size(), 1u);
    EXPECT_EQ(console.lines()[0].source, "mcs.testobj");
}

TEST_F(Loader, MissingClassNamesTheClassAndTheSearchPath) {
    const std::filesystem::path empty = std::filesystem::path(TEST_MODULE_DIR) / "no-such-folder";
    runtime::set_module_paths({empty, TEST_MODULE_DIR});
    struct Case {
        const char* name;
        const char* shown;  // class name in the message
    };
    const Case cases[] = {{"nosuchclass", "nosuchclass"}, {"mcs.nosuchclass", "nosuchclass"}, {"no~such", "no~such"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ConsoleCapture console;
        EXPECT_EQ(make(c.name), nullptr);
        auto lines = console.lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].level, ConsoleLevel::error);
        EXPECT_EQ(lines[0].source, "host");
        EXPECT_NE(lines[0].text.find(std::string("\"") + c.shown + "\""), std::string::npos) << lines[0].text;
        EXPECT_NE(lines[0].text.find(empty.string() + ":" + TEST_MODULE_DIR), std::string::npos) << lines[0].text;
    }
    // A module found in a later folder of the path loads.
    EXPECT_NE(make("tiltest~"), nullptr);
    // Without the folder nothing not yet loaded can be found.
    runtime::set_module_paths({});
    std::string why;
    EXPECT_EQ(runtime::resolve_class(Namespace::box, sym("nosuchclass"), &why), nullptr);
    EXPECT_NE(why.find("nosuchclass"), std::string::npos) << why;
}

}  // namespace
}  // namespace test

// Saving writes the patch as it is at the time of saving: a message box's content after "set" and
// the current values of attributes marked "save" (snapshot~'s interval), not the text it was typed with.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "host/host.h"
#include "host/patch.h"
#include "host/runtime.h"

namespace {

using namespace host;

std::string saved_text(const Patch& p) {
    auto file = std::filesystem::temp_directory_path() / ("state-" + std::to_string(getpid()) + ".patch");
    std::string error;
    EXPECT_EQ(p.save(file, &error), 0) << error;
    std::ifstream in(file);
    std::stringstream s;
    s << in.rdbuf();
    std::filesystem::remove(file);
    return s.str();
}

TEST(SaveState, TheStateAtTheEndOfTheRunIsWritten) {
    runtime::reset_time();
    std::string err;
    auto p = Patch::load_text("box m msg hello world;\n"
                              "box k msg kept;\n"
                              "box s snapshot~ 100;\n"
                              "box t snapshot~ @interval 20;\n"
                              "at 10 m set goodbye for now;\n"
                              "at 10 s interval 50;\n"
                              "at 20 t interval 20;\n",
                              "", &err);
    ASSERT_TRUE(p) << err;
    p->schedule_timed_messages();
    runtime::run_until(30);
    std::string text = saved_text(*p);
    EXPECT_NE(text.find("box m msg goodbye for now;\n"), std::string::npos) << text;
    EXPECT_NE(text.find("box k msg kept;\n"), std::string::npos) << text;
    EXPECT_NE(text.find("box s snapshot~ 100 @interval 50.0;\n"), std::string::npos) << text;
    EXPECT_NE(text.find("box t snapshot~ @interval 20.0;\n"), std::string::npos) << text;

    // What was saved loads back into the same state.
    auto again = Patch::load_text(text, "", &err);
    ASSERT_TRUE(again) << err;
    AtomVector v;
    ASSERT_EQ(object_attr_get(again->object("s"), intern("interval"), v), 0);
    EXPECT_EQ(atoms_to_text(v), "50.0");
    runtime::reset_time();
}

}  // namespace

// Patch files: the atom-text syntax as the loader reads it, statements, errors with their line, and
// the all-or-nothing build.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "host/host.h"
#include "host/patch.h"
#include "host/runtime.h"

namespace {

using namespace host;

// "rec" boxes keep every message they receive (selector first); "rec fail" refuses to be created.
struct rec {
    Object head;
    // First creation argument, or 0 when there is none; tells boxes apart in g_received, which
    // holds the messages of all recs.
    std::int64_t id;
};
Class* s_rec_class = nullptr;
// Raised as the last step of a successful rec_new and lowered by rec_free, so it returns to 0 only
// when every rec that was built has been freed.
int g_live_recs = 0;
// Pairs of (rec id, atoms) in order of arrival; the atoms are the selector, the inlet number, then
// the arguments.
std::vector<std::pair<std::int64_t, AtomVector>> g_received;

rec* rec_new(Symbol*, Atoms args) {
    // Refusing comes before the allocation and the count, so a refused box leaves g_live_recs as
    // it was.
    if (!args.empty() && args[0].is_symbol() && std::string(args[0].v.s->name) == "fail") return nullptr;
    auto* x = object_alloc<rec>(s_rec_class);
    x->id = args.empty() ? 0 : args[0].as_int();
    // One outlet and, with the proxy below, inlets 0 and 1: the error cases rely on outlet 3 and
    // inlets 7 and 9 not existing, and the build test on inlet 1 being there.
    outlet_new(as_object(x), nullptr);
    inlet_new_proxy(as_object(x), 1);
    ++g_live_recs;
    return x;
}
void rec_free(rec*) { --g_live_recs; }
// Registered for "anything", so numbers and lists land here too, under the selectors int, float
// and list.
void rec_anything(rec* x, Symbol* s, Atoms args) {
    AtomVector m{Atom::of_symbol(s), Atom::of_int(current_inlet(as_object(x)))};
    m.insert(m.end(), args.begin(), args.end());
    g_received.emplace_back(x->id, m);
}

class PatchFile : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The class pointer is static and outlives the suite, so a repeated run in one process
        // must not register the class again.
        if (s_rec_class) return;
        s_rec_class = class_new<rec_new, rec_free>("rec");
        class_add_method<rec_anything>(s_rec_class, "anything");
        class_register(s_rec_class, Namespace::box);
    }
    // Logical time and g_received are global: without the reset, "at" times would not count from 0
    // and messages of an earlier test would be counted here.
    void SetUp() override {
        runtime::reset_time();
        g_received.clear();
        runtime::set_module_paths({TEST_MODULE_DIR});
    }
    void TearDown() override { runtime::reset_time(); }

    std::unique_ptr<Patch> load(const std::string& text, std::string* err = nullptr) {
        std::string e;
        auto p = Patch::load_text(text, "t.patch", &e);
        // Written on success as well as on failure, so text from an earlier load does not linger
        // in the caller's string.
        if (err) *err = e;
        return p;
    }
    // Loads a patch whose box "m" is a message box with `content` feeding a rec, bangs it and
    // returns the atoms the rec got (after selector and inlet).
    AtomVector through_message_box(const std::string& content) {
        // The content is pasted in unchanged, so the loader parses its escapes; an unescaped ";"
        // in it would end the statement early.
        auto p = load("box m msg " + content + ";\nbox r rec;\nconnect m 0 r 0;\n");
        EXPECT_TRUE(p);
        if (!p) return {};
        g_received.clear();
        object_send(p->object("m"), common_symbols().bang, {});
        // Any count but one gives an empty result, which the callers catch when they compare
        // sizes.
        if (g_received.size() != 1) return {};
        AtomVector all = g_received[0].second;
        AtomVector out;
        // Content that starts with a number arrives under the selector list, which was not in the
        // text and is dropped: "7 8" comes as list 0 7 8 and gives 7 8. For "go 5" the selector is
        // the first atom of the content, so go 0 5 gives go 5.
        if (all[0].v.s != common_symbols().list) out.push_back(all[0]);
        out.insert(out.end(), all.begin() + 2, all.end());
        return out;
    }
};

// Stricter than comparing values: integer 1 and float 1.0 differ, because losing the type on the
// way through text counts as an error.
bool same_atom(const Atom& a, const Atom& b) {
    if (a.type != b.type) return false;
    switch (a.type) {
        case AtomType::integer: return a.v.i == b.v.i;
        case AtomType::real:
            // Plain == would reject NaN against itself and accept -0.0 for 0.0; the sign test
            // keeps the two zeros apart.
            return (std::isnan(a.v.f) && std::isnan(b.v.f)) ||
                   (a.v.f == b.v.f && std::signbit(a.v.f) == std::signbit(b.v.f));
        // Symbols are interned, so equal names share one pointer.
        case AtomType::symbol: return a.v.s == b.v.s;
        default: return true;
    }
}

Atom I(std::int64_t v) { return Atom::of_int(v); }
Atom F(double v) { return Atom::of_float(v); }
// The text is taken literally, without patch escapes: S("5") is a symbol, not the integer 5.
Atom S(const char* t) { return Atom::of_symbol(intern(t)); }

TEST_F(PatchFile, AtomSyntaxAsWritten) {
    struct Case {
        const char* text;
        AtomVector expected;
    };
    const double inf = std::numeric_limits<double>::infinity();
    const Case cases[] = {
        {"go 5 -3 +4 2.5 -.5 1. 3e2 1E-3", {S("go"), I(5), I(-3), I(4), F(2.5), F(-0.5), F(1.0), F(300.0), F(0.001)}},
        {"go a\\ b c\\;d e\\,f g\\\\h", {S("go"), S("a b"), S("c;d"), S("e,f"), S("g\\h")}},
        {"go \\5 \\1.5 \\-2 \"\" inf -inf", {S("go"), S("5"), S("1.5"), S("-2"), S(""), F(inf), F(-inf)}},
        {"go 9223372036854775807 -9223372036854775808 9223372036854775808",
         {S("go"), I(std::numeric_limits<std::int64_t>::max()), I(std::numeric_limits<std::int64_t>::min()),
          F(9223372036854775808.0)}},
        {"go 1e400 1e-400 - + . e5 1e 0x10", {S("go"), F(inf), F(0.0), S("-"), S("+"), S("."), S("e5"), S("1e"), S("0x10")}},
        {"7 8", {I(7), I(8)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        AtomVector got = through_message_box(c.text);
        // Stops the test on a mismatch, since the loop below indexes both vectors by one count.
        ASSERT_EQ(got.size(), c.expected.size());
        for (std::size_t k = 0; k < got.size(); ++k) EXPECT_TRUE(same_atom(got[k], c.expected[k])) << "atom " << k;
    }
}

TEST_F(PatchFile, WrittenAtomsReadBackUnchanged) {
    // Symbols that would read as numbers, separators or nothing if written bare, then the extremes
    // of both number types, down to the smallest denormal 5e-324. The leading "go" serves as the
    // selector.
    const AtomVector atoms{S("go"),     S("123"),   S("-4.5"),  S("a;b"),   S("x,y"),   S("back\\slash"),
                           S("sp ace"), S(""),      S("inf"),   S("\"\""),  I(0),       I(-42),
                           F(0.1),      F(1e-300),  F(-0.0),    F(1.7976931348623157e308), F(5e-324),
                           F(std::numeric_limits<double>::infinity()), I(std::numeric_limits<std::int64_t>::min())};
    AtomVector got = through_message_box(atoms_to_text(atoms));
    ASSERT_EQ(got.size(), atoms.size()) << atoms_to_text(atoms);
    for (std::size_t k = 0; k < atoms.size(); ++k)
        EXPECT_TRUE(same_atom(got[k], atoms[k])) << k << ": " << atom_to_text(atoms[k]) << " read back as "
                                                 << atom_to_text(got[k]);
}

TEST_F(PatchFile, ErrorsNameFileLineAndWhat) {
    struct Case {
        const char* text;
        const char* expected;  // a prefix "t.patch:<line>:" and the text that must follow
    };
    const Case cases[] = {
        {"box a rec;\nwire a 0 a 0;", "t.patch:2: unknown statement \"wire\""},
        {"box a;", "t.patch:1: box needs an id and a class name"},
        {"box a rec;\nbox a rec;", "t.patch:2: box id \"a\" is used twice"},
        {"box a rec;\n\nconnect a 0 b 0;", "t.patch:3: no box \"b\""},
        {"box a rec;\nconnect a 0 a -1;", "t.patch:2: outlet and inlet indices start at 0"},
        {"box a rec;\nconnect a 0 a 1.5;", "t.patch:2: connect needs <id> <outlet> <id> <inlet>"},
        {"box a rec;\nbox b rec;\nconnect a 3 b 0;", "t.patch:3: box \"a\" has no outlet 3"},
        {"box a rec;\nbox b rec;\nconnect a 0 b 7;", "t.patch:3: box \"b\" has no inlet 7"},
        {"box a rec;\nbox b rec;\nconnect a 0 b 0;\nconnect a 0 b 0;", "t.patch:4: cannot connect"},
        {"box a rec;\nat -5 a bang;", "t.patch:2: the time of a message"},
        {"box a rec;\nat 5 b bang;", "t.patch:2: no box \"b\""},
        {"box a rec;\nat 5 a:x bang;", "t.patch:2: \"x\" is not an inlet number"},
        {"box a rec;\nat 5 a;", "t.patch:2: at needs a message after the box id"},
        {"box a rec;\nat 5;", "t.patch:2: at needs a time in ms, a box id and a message"},
        {"box a rec;\nname a x;\nbox b rec;\nname b x;", "t.patch:4: scripting name \"x\" is in use"},
        {"box a rec;\nbox b rec", "t.patch:2: statement not ended by \";\""},
        {"box a rec;\nbox b nosuchclass;", "t.patch:2: box \"b\": no class \"nosuchclass\": no module nosuchclass.so on the module path"},
        {"box a rec;\nbox b rec fail;", "t.patch:2: cannot create box \"b\" (rec)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::string err;
        ConsoleCapture quiet;
        EXPECT_EQ(load(c.text, &err), nullptr);
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test; the message may go on after the expected text.
        EXPECT_EQ(err.rfind(c.expected, 0), 0u) << err;
    }
}

TEST_F(PatchFile, NothingStaysBuiltAfterAnError) {
    ConsoleCapture quiet;
    // Boxes a and b already exist when c refuses, so a count of 0 afterwards shows they were freed
    // again.
    EXPECT_EQ(load("box a rec;\nbox b rec;\nbox c rec fail;\n"), nullptr);
    EXPECT_EQ(g_live_recs, 0);
    // Here every box is built and the failure comes only at the connect.
    EXPECT_EQ(load("box a rec;\nbox b rec;\nconnect a 0 b 9;\n"), nullptr);
    EXPECT_EQ(g_live_recs, 0);
    {
        // The counterpart that loads: both recs live as long as the Patch and are freed when p
        // leaves the scope.
        auto p = load("box a rec;\nbox b rec;\nconnect a 0 b 1;\n");
        ASSERT_TRUE(p);
        EXPECT_EQ(g_live_recs, 2);
    }
    EXPECT_EQ(g_live_recs, 0);
}

TEST_F(PatchFile, TimedMessagesArriveInLogicalTimeOrder) {
    // Written out of time order on purpose. The two messages at 10.5 must keep their order in the
    // text, b before a, and "b:1" addresses inlet 1 of b.
    auto p = load(
        "box a rec 1;\nbox b rec 2;\nname b second;\ncomment two boxes\\, timed;\n"
        "at 20 a late;\nat 10.5 b:1 7;\nat 10.5 a same time second;\nat 0 a 1 2.5 x;\nat 3 b 2.5;\n");
    ASSERT_TRUE(p);
    EXPECT_EQ(p->object("second"), p->object("b"));
    ASSERT_EQ(p->comments().size(), 1u);
    // A comment keeps its text as written, backslash included, unlike the atoms of a message.
    EXPECT_EQ(p->comments()[0], "two boxes\\, timed");
    // The latest time, not that of the last statement, which is 3.
    EXPECT_DOUBLE_EQ(p->last_message_time(), 20.0);
    std::vector<std::string> log;
    p->schedule_timed_messages();
    // Record the logical time of each arrival through the scheduler's time.
    runtime::run_until(30);
    for (auto& [id, m] : g_received) log.push_back(std::to_string(id) + " " + atoms_to_text(m));
    // Each entry reads id, selector, inlet, arguments. The entries hold no times, so the order
    // alone shows the schedule was kept. A lone 2.5 arrives as float, a lone 7 as int, and several
    // atoms led by a number as list.
    const std::vector<std::string> expected{
        "1 list 0 1 2.5 x", "2 float 0 2.5", "2 int 1 7", "1 same 0 time second", "1 late 0",
    };
    EXPECT_EQ(log, expected);
}

#ifdef PATCHRUN_PATH
// A mono 16-bit WAV file of `frames` frames of silence.
void write_wav(const std::filesystem::path& file, std::uint32_t frames) {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary);
    // Writes the lowest byte first, as WAV requires, whatever the byte order of the machine.
    auto u32 = [&](std::uint32_t v) { for (int k = 0; k < 4; ++k) out.put(static_cast<char>((v >> (8 * k)) & 0xff)); };
    auto u16 = [&](std::uint32_t v) { for (int k = 0; k < 2; ++k) out.put(static_cast<char>((v >> (8 * k)) & 0xff)); };
    out.write("RIFF", 4);
    // The RIFF size leaves out the 8 bytes up to and including itself: 36 more header bytes plus 2
    // per frame, so 236 for 100 frames.
    u32(36 + frames * 2);
    out.write("WAVEfmt ", 8);
    u32(16);
    u16(1);  // PCM
    u16(1);  // one channel
    u32(8000);
    // Bytes per second: 8000 frames of 2 bytes; it must agree with the rate above and the frame
    // size and sample width below.
    u32(16000);
    u16(2);
    u16(16);
    out.write("data", 4);
    u32(frames * 2);
    for (std::uint32_t k = 0; k < frames * 2; ++k) out.put('\0');
}

// A file that cannot be opened gives an empty string.
std::string read_all(const std::filesystem::path& f) {
    std::ifstream in(f);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// One rule for every file a box names, run as a user runs the runner from another folder: a
// relative name is found beside the patch file that holds the box (a file subpatcher's own
// folder for its boxes), then along -p, then in the working folder; an absolute one as given. Each
// place holds a sound of its own length, so the length the buffer reports tells which was read.
// A name found nowhere fails the run and the error names every place looked in.
TEST(FilePaths, ABoxFindsItsFilesBesideItsPatchThenOnThePathThenInTheWorkingFolder) {
    namespace fs = std::filesystem;
    // The process id keeps test runs going on at the same time out of each other's folders.
    const fs::path dir = fs::temp_directory_path() / ("file_paths_" + std::to_string(::getpid()));
    fs::remove_all(dir);
    const fs::path proj = dir / "proj", lib = dir / "lib", cwd = dir / "elsewhere";
    fs::create_directories(cwd);
    fs::create_directories(proj / "parts");
    // Each stream is a temporary that closes at the end of its statement, so the file is complete
    // before the runner starts. The dblclick makes the box report its length, which is read from
    // stderr below.
    std::ofstream(proj / "main.patch") << "box s samples~ snd sounds/drums.wav;\nat 0 s dblclick;\n";
    std::ofstream(proj / "sub.patch") << "patcher p file parts/part.patch;\n";
    std::ofstream(proj / "parts" / "part.patch") << "box s samples~ part sounds/drums.wav;\nat 0 s dblclick;\n";
    // The name arrives in a message at 5 ms, so it is looked up while the patch runs rather than
    // when the box is created.
    std::ofstream(proj / "read.patch") << "box s samples~ snd;\nat 5 s read sounds/drums.wav;\nat 10 s dblclick;\n";
    std::ofstream(proj / "absolute.patch")
        << "box s samples~ snd " << (cwd / "sounds" / "drums.wav").string() << ";\nat 0 s dblclick;\n";
    struct Case {
        const char* what;
        const char* patch;
        std::vector<std::pair<fs::path, std::uint32_t>> sounds;  // file, frames
        bool path_option;  // -p lib
        int frames;        // what the buffer holds; 0: the run fails
    } cases[] = {
        {"beside the patch first", "main.patch", {{proj, 100}, {lib, 200}, {cwd, 300}}, true, 100},
        {"then along -p", "main.patch", {{lib, 200}, {cwd, 300}}, true, 200},
        {"then the working folder", "main.patch", {{lib, 200}, {cwd, 300}}, false, 300},
        {"a name read later, beside the patch", "read.patch", {{proj, 100}, {lib, 200}, {cwd, 300}}, true, 100},
        {"beside a file subpatcher", "sub.patch", {{proj / "parts", 400}, {proj, 100}, {cwd, 300}}, false, 400},
        {"an absolute name as given", "absolute.patch", {{proj, 100}, {cwd, 300}}, true, 300},
        {"nowhere", "main.patch", {{lib, 200}}, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Sounds left by the case before would be found first and hide the lookup under test.
        for (const fs::path& f : {proj, lib, cwd, proj / "parts"}) fs::remove_all(f / "sounds");
        for (const auto& [folder, frames] : c.sounds) write_wav(folder / "sounds" / "drums.wav", frames);
        // The cd makes "elsewhere" the working folder, apart from the patch's own; the quotes keep
        // paths with spaces whole.
        std::string cmd = "cd '" + cwd.string() + "' && " + PATCHRUN_PATH + (c.path_option ? " -p '" + lib.string() + "'" : "") +
                          " '" + (proj / c.patch).string() + "' >'" + (dir / "out.txt").string() + "' 2>'" +
                          (dir / "err.txt").string() + "'";
        const int status = std::system(cmd.c_str());
        const std::string err = read_all(dir / "err.txt");
        if (c.frames > 0) {
            EXPECT_EQ(WEXITSTATUS(status), 0) << err;
            // The ": " in front ties the match to the whole number, so 1100 frames would not pass
            // for 100.
            EXPECT_NE(err.find(": " + std::to_string(c.frames) + " frames, 1 channel"), std::string::npos) << err;
        } else {
            EXPECT_EQ(WEXITSTATUS(status), 1) << err;
            // lib is not expected in the error, because this case runs without -p; the sound lying
            // there must stay unfound.
            for (const fs::path& f : {proj, cwd})
                EXPECT_NE(err.find((f / "sounds" / "drums.wav").string()), std::string::npos) << err;
        }
    }
    fs::remove_all(dir);
}
#endif

}  // namespace

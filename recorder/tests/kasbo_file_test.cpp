// kasbo's track files, dictionaries, JSON and data saved with the patcher, through the real chain:
// messages to the recorder (deferred file work run from the main queue), files in a fresh folder
// that is the default path, tracks read back through "dump" and the status report.
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "host/atomtext.h"
#include "host/console.h"
#include "host/runtime_services.h"
#include "kasbo_support.h"

namespace {

using namespace kasbotest;
namespace fs = std::filesystem;

// Gives a test a fresh folder that serves as the default path, so bare file names in messages land
// there. A test drives the recorder with messages, then judges it by three views: the bytes in the
// folder, the events read through "dump", and the status report. The fixture owns the folder and
// the dictionaries a test hands over, and cleans up both at the end.
class KasboFileTest : public KasboTest {
protected:
    void SetUp() override {
        KasboTest::SetUp();
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        // Process id plus test name: test processes running side by side get different folders.
        dir = fs::temp_directory_path() / ("kasbo_file_" + std::to_string(::getpid()) + "_" + info->name());
        // A folder left by an earlier process that had the same id would otherwise leak its files
        // into this test.
        fs::remove_all(dir);
        fs::create_directories(dir);
        host::runtime::set_default_path(dir);
    }
    void TearDown() override {
        KasboTest::TearDown();
        // give() hands out names only, so the dictionaries behind them are freed here, after the
        // base teardown.
        for (host::Dictionary* d : given) host::dictionary_free(d);
        host::runtime::set_default_path(fs::current_path());
        // The dialog test installs a lambda that refers to its own locals and to this fixture;
        // left in place, it would dangle once the test is over.
        host::runtime::set_dialog_responder({});
        fs::remove_all(dir);
    }

    // Creates the name's parent folders too. The stream is a temporary, closed at the end of its
    // statement, so the file is complete on disk before a "read" is sent.
    void put(const std::string& name, const std::string& text) {
        fs::create_directories((dir / name).parent_path());
        std::ofstream(dir / name, std::ios::binary) << text;
    }
    // Returns the whole file as bytes. A file that is missing or can't be opened gives "", so a
    // write that did not happen shows up as a failed comparison.
    std::string get(const std::string& name) {
        std::ifstream in(dir / name, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // Sends a message now and runs the deferred work.
    void now(std::string_view selector, std::initializer_list<host::Atom> args = {}, int inlet = 0) {
        send(selector, args, inlet);
        // Without this the read or write would still be waiting in the queue when the test goes on
        // to look at the file or the tracks.
        host::runtime::run_main_queue();
    }
    // Registers a dictionary made from JSON; returns its name.
    std::string give(const std::string& json) {
        std::string why;
        host::Dictionary* d = host::dictionary_from_json(json, &why);
        EXPECT_NE(d, nullptr) << why;
        // EXPECT does not stop the test, so text that fails to parse must leave here before the
        // registration uses the null pointer.
        if (!d) return "";
        // Passed in as null and read back after the call: the test does not choose the name, it
        // learns it here.
        host::Symbol* name = nullptr;
        host::dictionary_register(d, &name);
        // Kept until TearDown, so the name can be used at any point of the test, also after
        // another patch is loaded.
        given.push_back(d);
        return name->name;
    }
    // Inlet 0 takes a dictionary of the whole recorder, {"tracks": [...]}; inlet n takes the
    // dictionary of track n alone, {"events": [...]} with its settings beside it.
    void load_json(const std::string& json, int inlet = 0) { now("dictionary", {sym(give(json))}, inlet); }

    // The events of a track as "<time> <selector> <atoms>", read through "dump".
    Lines events(int track) {
        // Lines start with the stored "time", which is the delay since the event before it and not
        // the position in the track: events at 0, 250 and 400 read 0, 250, 150.
        Lines out;
        // Emptied first, so that a dump which reports nothing can't pass off the name of an
        // earlier dictionary as its answer.
        last_dictionary.clear();
        now("dump");
        host::Dictionary* d = host::dictionary_find(host::intern(last_dictionary));
        EXPECT_NE(d, nullptr);
        if (!d) return out;
        host::Atoms tracks;
        host::dictionary_get_atoms(d, host::intern("tracks"), &tracks);
        // Tracks count from 1, atoms from 0. A track past the end of the list gives no lines, the
        // same as an empty one.
        if (track >= 1 && static_cast<std::size_t>(track) <= tracks.size()) {
            host::Dictionary* t = host::dictionary_from_atom(tracks[track - 1]);
            host::Atoms ev;
            // The getters return 0 when the key is there. An empty track is dumped without events,
            // and the result then stays empty.
            if (host::dictionary_get_atoms(t, host::intern("events"), &ev) == 0) {
                for (const host::Atom& a : ev) {
                    host::Dictionary* e = host::dictionary_from_atom(a);
                    // Stays in the line as -1 if the event has no time, which makes the comparison
                    // fail visibly.
                    double time = -1;
                    host::dictionary_get_float(e, host::intern("time"), &time);
                    char buf[64];
                    // %g drops trailing zeros, so 250.0 prints as "250" and 0.5 as "0.5". It keeps
                    // six significant digits: a delay of 1000000 would print as "1e+06".
                    std::snprintf(buf, sizeof buf, "%g", time);
                    std::string line = buf;
                    host::Symbol* m = nullptr;
                    host::Atoms args;
                    // An event holds one of "message", "int" or "float". The selector of a message
                    // is printed as it is, a number gets its type as a word in front, so an int 7
                    // and a float 7 give different lines.
                    if (host::dictionary_get_symbol(e, host::intern("message"), &m) == 0) {
                        line += std::string(" ") + m->name;
                        // A message without atoms has no "args", and its line ends at the
                        // selector, as in "7 bang".
                        if (host::dictionary_get_atoms(e, host::intern("args"), &args) == 0)
                            line += " " + host::atoms_to_text(args);
                    } else if (host::dictionary_get_atoms(e, host::intern("int"), &args) == 0) {
                        line += " int " + host::atoms_to_text(args);
                    } else if (host::dictionary_get_atoms(e, host::intern("float"), &args) == 0) {
                        line += " float " + host::atoms_to_text(args);
                    }
                    out.push_back(line);
                }
            }
        }
        // Balances the find above, and comes last because the atoms and track dictionaries read in
        // the loop belong to d.
        host::dictionary_release(d);
        return out;
    }
    // The status report's `file` key ("" when absent).
    std::string file_key() {
        last_dictionary.clear();
        // A plain send is enough, as "info" has answered by the time it returns; the queue is not
        // run, so no waiting file work slips in before the report.
        send("info");
        host::Dictionary* d = host::dictionary_find(host::intern(last_dictionary));
        host::Symbol* s = nullptr;
        if (d) host::dictionary_get_symbol(d, host::intern("file"), &s);
        if (d) host::dictionary_release(d);
        return s ? s->name : "";
    }

    // The test's folder: default path from SetUp to TearDown, then removed with all its contents.
    fs::path dir;
    // Dictionaries made by give() and owned by the fixture.
    std::vector<host::Dictionary*> given;
};

// Two events on track 1 (0: 64, 250: note 60 100) and one on track 3 (1000: bang).
const char* kExampleJson =
    R"({"tracks": [{"events": [{"time": 0.0, "int": 64}, {"time": 250.0, "message": "note", "args": [60, 100]}]},)"
    R"( {}, {"events": [{"time": 1000.0, "message": "bang"}]}, {}]})";
// What kExampleJson becomes as text. The leading number is the delay in milliseconds, and the
// empty tracks 2 and 4 get no section at all.
const char* kExampleText = "track 1;\n0 64;\n250 note 60 100;\nend;\ntrack 3;\n1000 bang;\nend;\n";

// ---------------------------------------------------------------- text files

TEST_F(KasboFileTest, ExampleFileByteForByte) {
    // Four tracks, matching the four entries of the JSON; fewer would bring the warning about
    // surplus tracks.
    ASSERT_TRUE(load(recorder(4)));
    load_json(kExampleJson);
    now("write", {sym("take.txt")});
    EXPECT_EQ(get("take.txt"), kExampleText);
    // The name as it was typed, not the full path under the default folder.
    EXPECT_EQ(file_key(), "take.txt");
}

TEST_F(KasboFileTest, RecordedTakeWrittenClearedReadAndPlayed) {
    run(recorder(2) + "at 0 r record 1; at 0 r:1 64; at 250 r:1 note 60 100; at 400 r:1 1.5; at 600 r stop;"
                      "at 700 r write t.txt; at 800 r clear; at 900 r read t.txt; at 1000 r play 1;",
        2000);
    // The takes came in at 0, 250 and 400, so the delays are 0, 250 and 400 - 250 = 150.
    EXPECT_EQ(get("t.txt"), "track 1;\n0 64;\n250 note 60 100;\n150 1.5;\nend;\n");
    // Playing adds the delays up again from the start at 1000: 1000, 1250, 1400.
    EXPECT_EQ(only(printed, "t1:"), (Lines{"1000.000 t1: 64", "1250.000 t1: note 60 100", "1400.000 t1: 1.5"}));
    EXPECT_EQ(status(1).recordedlength, 400.0);
}

// Start times rounded, the differences written: 0.4 and 250.5 give 0 and 251; 1000 events 1.4 ms
// apart add up to 1400 ms (rounding each delay would give 1000).
TEST_F(KasboFileTest, DelaysAreDifferencesOfRoundedStartTimes) {
    ASSERT_TRUE(load(recorder(1)));
    // The second event starts at 0.4 + 250.5 = 250.9, which rounds to 251; the line holds 251 - 0.
    load_json(R"({"tracks": [{"events": [{"time": 0.4, "int": 1}, {"time": 250.5, "int": 2}]}]})");
    now("write", {sym("a.txt")});
    EXPECT_EQ(get("a.txt"), "track 1;\n0 1;\n251 2;\nend;\n");

    std::string json = R"({"tracks": [{"events": [)";
    // Starts at 1.4, 2.8, 4.2, 5.6 round to 1, 3, 4, 6, so the written delays go 1, 2, 1, 2 and
    // the error never builds up.
    for (int k = 0; k < 1000; ++k) json += std::string(k ? "," : "") + R"({"time": 1.4, "int": 1})";
    load_json(json + "]}]}");
    now("write", {sym("b.txt")});
    now("read", {sym("b.txt")});
    // 1000 and not 2000: the read replaces the events already in the track instead of adding to
    // them.
    EXPECT_EQ(status(1).eventcount, 1000);
    EXPECT_EQ(status(1).recordedlength, std::floor(1000 * 1.4 + 0.5));
}

// The content forms: int, float, list led by a number, list led by a symbol (ruling: with "list"),
// a single-number list, other selectors with and without atoms, the empty list.
TEST_F(KasboFileTest, EventFormsRoundTrip) {
    ASSERT_TRUE(load(recorder(1)));
    load_json(R"({"tracks": [{"events": [{"time": 1, "int": 7}, {"time": 2, "float": 0.5},)"
              R"({"time": 3, "message": "list", "args": [1, "a", 2.5]}, {"time": 4, "message": "list", "args": ["foo", 1]},)"
              R"({"time": 5, "message": "list", "args": [9]}, {"time": 6, "message": "set", "args": ["x", 3]},)"
              R"({"time": 7, "message": "bang"}, {"time": 8, "message": "list"}]}]})");
    now("write", {sym("f.txt")});
    // A list led by a number drops its selector, as a number there is enough to tell it is a list.
    // One led by a symbol must keep "list", or foo would be read as the selector; so must the
    // empty list, which would leave a bare delay.
    EXPECT_EQ(get("f.txt"), "track 1;\n1 7;\n2 0.5;\n3 1 a 2.5;\n4 list foo 1;\n5 9;\n6 set x 3;\n7 bang;\n8 list;\nend;\n");
    now("clear");
    now("read", {sym("f.txt")});
    // One form changes on the way: the list holding just 9 is written as "5 9" and comes back as
    // an int.
    EXPECT_EQ(events(1), (Lines{"1 int 7", "2 float 0.5", "3 list 1 a 2.5", "4 list foo 1", "5 int 9", "6 set x 3",
                                "7 bang", "8 list"}));
}

// Ruling: "track" starts a section only as the first atom of a line, "end" ends one only alone on
// its line. Recorded "end 2", "track 3" and "end" messages come back into track 1.
TEST_F(KasboFileTest, TrackAndEndInsideEventsArePlainSymbols) {
    ASSERT_TRUE(load(recorder(3)));
    // Tracks 2 and 3 get events of their own, so that a "track 3" or "track 2" inside track 1's
    // lines would show if it were taken for a header.
    load_json(R"({"tracks": [{}, {"events": [{"time": 5, "int": 1}]}, {"events": [{"time": 6, "int": 2}]}]})");
    put("m.txt", "track 1;\n10 end 2;\n20 track 3;\n30 end;\n40 list track 2;\nend;\n");
    // Inlet 1 reads into track 1 only. "30 end" starts with a delay and is an event; the bare
    // "end" on the last line closes the section.
    now("read", {sym("m.txt")}, 1);
    EXPECT_EQ(events(1), (Lines{"10 end 2", "20 track 3", "30 end", "40 list track 2"}));
    EXPECT_EQ(events(2), (Lines{"5 int 1"}));
    EXPECT_EQ(events(3), (Lines{"6 int 2"}));
    // 10 + 20 + 30 + 40, so all four lines counted as events.
    EXPECT_EQ(status(1).recordedlength, 100.0);
}

// Ruling: headers outside 1..count skip their section; a stray "end" touches no track.
TEST_F(KasboFileTest, HeadersOutsideTheTracksSkipTheirSections) {
    struct Case {
        const char* text;
        const char* warning;
    };
    for (Case c : {Case{"track 9;\n0 5;\nend;\ntrack 2;\n7 6;\nend;\n", "ignoring track 9"},
                   Case{"track 0;\n0 5;\nend;\ntrack 2;\n7 6;\nend;\n", "ignoring track 0"},
                   Case{"track -3;\n0 5;\nend;\ntrack 2;\n7 6;\nend;\n", "ignoring track -3"},
                   Case{"track 9223372036854775807;\n0 5;\nend;\ntrack 2;\n7 6;\nend;\n", "ignoring track 9223372036854775807"},
                   Case{"end;\ntrack 2;\n7 6;\nend;\nend;\n", nullptr}}) {
        SCOPED_TRACE(c.text);
        host::ConsoleCapture console;
        ASSERT_TRUE(load(recorder(4)));
        load_json(R"({"tracks": [{"events": [{"time": 1, "int": 1}]}, {}, {}, {"events": [{"time": 4, "int": 4}]}]})");
        put("h.txt", c.text);
        now("read", {sym("h.txt")}, 2);
        EXPECT_EQ(events(1), (Lines{"1 int 1"}));
        EXPECT_EQ(events(2), (Lines{"7 int 6"}));
        EXPECT_EQ(events(4), (Lines{"4 int 4"}));
        if (c.warning) {
            EXPECT_TRUE(console.contains(host::ConsoleLevel::warning, c.warning));
        }
        EXPECT_EQ(console.count(host::ConsoleLevel::error), 0u);
    }
}

// The failure table and the reader's stops.
TEST_F(KasboFileTest, ReaderFailuresAndStops) {
    struct Case {
        const char* text;
        host::ConsoleLevel level;
        const char* report;
        std::vector<std::string> track1;
    };
    const Case cases[] = {
        {"0 5;\ntrack 1;\n0 6;\nend;\n", host::ConsoleLevel::error, "no current track for event", {}},
        {"0 bang;\ntrack 1;\n0 6;\nend;\n", host::ConsoleLevel::warning, "track 0 doesn't exist", {"0 int 6"}},
        {"track 1;\n0 6;\nfoo 1;\n0 7;\nend;\n", host::ConsoleLevel::error, "symbol foo when delta time expected", {"0 int 6"}},
        {"track 1;\n0 6;\n1.5 7;\n0 8;\nend;\n", host::ConsoleLevel::post, "Track 1", {"0 int 6"}},
        {"track x;\n0 6;\nend;\n", host::ConsoleLevel::post, "", {}},
        {"track 1;\n0 6;\nend;\ntrack;\ntrack 1;\n0 7;\nend;\n", host::ConsoleLevel::post, "Track 1", {"0 int 6"}},
        {"track 1;\n0 int;\n1 float a;\n2 list 5;\n3 int 2.5;\nend;\n", host::ConsoleLevel::warning,
         "kasbo: track 1: dropped \"int\" without its one number", {"2 int 5", "3 int 2"}},
        {"track 1;\n3 6;\n4 7", host::ConsoleLevel::post, "Track 1", {"3 int 6"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        host::ConsoleCapture console;
        ASSERT_TRUE(load(recorder(1)));
        load_json(R"({"tracks": [{"events": [{"time": 9, "int": 9}]}]})");
        put("e.txt", c.text);
        now("read", {sym("e.txt")});
        EXPECT_EQ(events(1), c.track1);
        if (*c.report) {
            EXPECT_TRUE(console.contains(c.level, c.report));
        }
        double sum = 0;  // the recorded length is the sum of the delays read
        for (const std::string& e : c.track1) sum += std::stod(e);
        EXPECT_EQ(status(1).recordedlength, sum);
    }
}

TEST_F(KasboFileTest, UnreadableFilesAreReportedAndKeepTheTracks) {
    host::ConsoleCapture console;
    ASSERT_TRUE(load(recorder(1)));
    load_json(R"({"tracks": [{"events": [{"time": 9, "int": 9}]}]})");
    put("bad.atb", "PHAB not really");
    now("read", {sym("bad.atb")});
    EXPECT_TRUE(console.contains(host::ConsoleLevel::error, "cannot read bad.atb"));
    put("bad.json", "{\"tracks\": [");
    now("read", {sym("bad.json")});
    EXPECT_TRUE(console.contains(host::ConsoleLevel::error, "error reading bad.json"));
    EXPECT_EQ(events(1), (Lines{"9 int 9"}));
    EXPECT_EQ(file_key(), "bad.json");
    console.clear();
    now("read", {sym("nothing-here.txt")});
    EXPECT_TRUE(console.contains(host::ConsoleLevel::error, "kasbo: cannot find nothing-here.txt"));
    EXPECT_EQ(console.count(host::ConsoleLevel::error), 1u);
    EXPECT_EQ(events(1), (Lines{"9 int 9"}));
    EXPECT_EQ(file_key(), "bad.json");
}

// A file that is not found changes nothing and says so; a file without any track section empties
// the tracks (text) or leaves them (JSON) and warns that it holds no tracks.
TEST_F(KasboFileTest, MissingFilesAndFilesWithoutTracksAreReported) {
    struct Case {
        const char* name;
        const char* content;  // null: no such file
        const char* message;
        host::ConsoleLevel level;
        Lines after;
    };
    for (const Case& c : {Case{"gone.txt", nullptr, "kasbo: cannot find gone.txt", host::ConsoleLevel::error, {"9 int 9"}},
                          Case{"gone.json", nullptr, "kasbo: cannot find gone.json", host::ConsoleLevel::error, {"9 int 9"}},
                          Case{"empty.txt", "", "kasbo: empty.txt holds no tracks", host::ConsoleLevel::warning, {}},
                          Case{"plain.txt", "hello world;", "kasbo: plain.txt holds no tracks", host::ConsoleLevel::warning, {}},
                          Case{"other.json", "{\"a\": 1}", "kasbo: other.json holds no tracks", host::ConsoleLevel::warning,
                               {"9 int 9"}}}) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(load(recorder(1)));
        load_json(R"({"tracks": [{"events": [{"time": 9, "int": 9}]}]})");
        if (c.content) put(c.name, c.content);
        host::ConsoleCapture console;
        now("read", {sym(c.name)});
        EXPECT_TRUE(console.contains(c.level, c.message));
        EXPECT_EQ(events(1), c.after);
    }
    // A file with a section says nothing of the kind.
    put("one.txt", "track 1;\n5 1;\nend;\n");
    host::ConsoleCapture console;
    now("read", {sym("one.txt")});
    EXPECT_FALSE(console.contains("holds no tracks"));
    EXPECT_EQ(events(1), (Lines{"5 int 1"}));
}

TEST_F(KasboFileTest, BinaryAtomFilesAreRead) {
    // Used only to make the bytes of the file; the sections inside follow the same rules as in a
    // text file.
    host::AtomText* t = host::atomtext_new();
    host::atomtext_set_text(t, "track 1; 5 go 1; end;");
    put("b.atb", host::atomtext_to_binary(t));
    host::atomtext_free(t);
    ASSERT_TRUE(load(recorder(1)));
    now("read", {sym("b.atb")});
    EXPECT_EQ(events(1), (Lines{"5 go 1"}));
}

// Ruling: the inlet of a deferred "read" is the one the message came in on.
TEST_F(KasboFileTest, TimedReadAtATrackInletReadsThatTrackOnly) {
    put("two.txt", "track 1;\n0 1;\nend;\ntrack 2;\n0 2;\nend;\n");
    // The timed read is carried out later from the queue, when no message is arriving any more, so
    // the inlet has to travel with the request.
    run(recorder(3) + "at 0 r record 1 2 3; at 0 r:1 11; at 0 r:2 22; at 0 r:3 33; at 10 r stop;"
                      "at 100 r:2 read two.txt;",
        200);
    EXPECT_EQ(events(1), (Lines{"0 int 11"}));
    EXPECT_EQ(events(2), (Lines{"0 int 2"}));
    EXPECT_EQ(events(3), (Lines{"0 int 33"}));
    run(recorder(3) + "at 0 r record 1 2 3; at 0 r:1 11; at 0 r:2 22; at 0 r:3 33; at 10 r stop; at 100 r read two.txt;", 200);
    EXPECT_EQ(events(1), (Lines{"0 int 1"}));
    EXPECT_EQ(events(2), (Lines{"0 int 2"}));
    // At the left inlet the whole recorder is read: track 3 has no section in the file and ends up
    // empty.
    EXPECT_EQ(events(3), Lines{});
}

// A text write stops every track; a JSON write stops none.
TEST_F(KasboFileTest, TextWriteStopsTheTracksJsonWriteDoesNot) {
    // Track 1 plays from 1100 and its second event is due at 1600, so it is still playing when the
    // run ends at 1300; track 2 has been recording since 1000.
    run(recorder(2) + "at 0 r record 1; at 0 r:1 1; at 500 r:1 2; at 1000 r stop; at 1000 r record 2;"
                      "at 1100 r play 1; at 1200 r writejson a.json;",
        1300);
    EXPECT_EQ(status(1).playing, 1);
    EXPECT_EQ(status(2).recording, 1);
    now("write", {sym("a.txt")});
    EXPECT_EQ(status(1).playing, 0);
    EXPECT_EQ(status(2).recording, 0);
}

// Ruling: a failed write is reported, keeps the file fields and the old file.
TEST_F(KasboFileTest, FailedWriteIsReportedAndKeepsWhatWasThere) {
    host::ConsoleCapture console;
    ASSERT_TRUE(load(recorder(1)));
    load_json(kExampleJson);
    now("write", {sym("ok.txt")});
    now("write", {sym("missing/folder/x.txt")});
    EXPECT_TRUE(console.contains(host::ConsoleLevel::error, "kasbo: could not write missing/folder/x.txt"));
    // The write does not create folders that are missing from the name.
    EXPECT_FALSE(fs::exists(dir / "missing"));
    // A folder that is not empty takes the place of the file, so the write can't put a file under
    // that name.
    fs::create_directories(dir / "taken.txt" / "inside");
    now("writejson", {sym("taken.txt")});
    EXPECT_TRUE(console.contains(host::ConsoleLevel::error, "kasbo: could not write taken.txt"));
    EXPECT_TRUE(fs::is_directory(dir / "taken.txt" / "inside"));
    // Neither failed name has replaced the last one that worked.
    EXPECT_EQ(file_key(), "ok.txt");
}

// A folder in a typed name is where the file goes.
TEST_F(KasboFileTest, NameWithAFolderIsWrittenThere) {
    ASSERT_TRUE(load(recorder(4)));
    load_json(kExampleJson);
    fs::create_directories(dir / "takes");
    now("write", {sym("takes/a.txt")});
    EXPECT_EQ(get("takes/a.txt"), kExampleText);
    now("clear");
    now("read", {sym("takes/a.txt")});
    EXPECT_EQ(events(3), (Lines{"1000 bang"}));
    // The folder stays part of the reported name.
    EXPECT_EQ(file_key(), "takes/a.txt");
}

// Names of 2047 characters are used; 2048 are refused.
TEST_F(KasboFileTest, NamesUpTo2047Characters) {
    host::ConsoleCapture console;
    ASSERT_TRUE(load(recorder(4)));
    load_json(kExampleJson);
    // Built from pieces of 201 characters because common file systems limit one path component to
    // 255. The loop stops after ten pieces, at 2010, and leaves room for the file name.
    std::string folder;
    while (folder.size() + 201 < 2047 - 10) folder += std::string(200, 'd') + "/";
    fs::create_directories(dir / folder);
    // 2047 - 2010 - 4 = 33 letters and then ".txt", which gives 2047 in total.
    const std::string name = folder + std::string(2047 - folder.size() - 4, 'n') + ".txt";
    ASSERT_EQ(name.size(), 2047u);
    now("write", {sym(name)});
    EXPECT_EQ(get(name), kExampleText);
    now("clear");
    now("read", {sym(name)});
    EXPECT_EQ(events(1).size(), 2u);
    // One character more, 2048, is refused before a file appears.
    now("write", {sym(name + "x")});
    EXPECT_TRUE(console.contains(host::ConsoleLevel::error, "file name longer than 2047 characters"));
    EXPECT_FALSE(fs::exists(dir / (name + "x")));
}

// Ruling: every line the writer writes reads back, 5000 atoms included; in JSON too.
TEST_F(KasboFileTest, LongListRoundTripsInTextAndJson) {
    ASSERT_TRUE(load(recorder(1)));
    send("record");
    host::AtomVector list;
    // Multiples of 3 become symbols, the others ints, so both kinds are spread over the whole
    // line.
    for (int k = 0; k < 5000; ++k) list.push_back(k % 3 ? i(k) : sym("s" + std::to_string(k)));
    // Element 0 would be the symbol "s0"; a number in front makes this a list written without its
    // selector.
    list[0] = i(-1);
    // The helper takes a braced list, so atoms built at run time go to inlet 1 directly.
    host::object_send_to_inlet(box("r"), 1, host::intern("list"), list);
    send("stop");
    const Lines before = events(1);
    ASSERT_EQ(before.size(), 1u);
    for (const char* name : {"long.txt", "long.json"}) {
        SCOPED_TRACE(name);
        now("write", {sym(name)});
        now("clear");
        // Makes sure the track is really empty, or a read that did nothing would pass.
        ASSERT_EQ(events(1), Lines{});
        now("read", {sym(name)});
        EXPECT_EQ(events(1), before);
    }
}

// A file of several megabytes (read in pieces: a long list line crosses many of their edges)
// reads whole and writes back byte for byte; its tracks then let go of their blocks one by one, by
// track and by event, each of the others staying as it was.
TEST_F(KasboFileTest, LargeFileReadsWholeAndItsTracksLetGoOfTheirBlocksApart) {
    ASSERT_TRUE(load(recorder(3)));
    std::string one = "track 1;\n", two = "track 2;\n";
    for (int k = 0; k < 150000; ++k)
        one += k % 2 ? "1 note " + std::to_string(k % 128) + " 100;\n" : "1 " + std::to_string(k) + ";\n";
    one += "1";
    for (int k = 0; k < 200000; ++k) one.append(" ").append(std::to_string(k));
    one += ";\nend;\n";
    for (int k = 0; k < 100000; ++k) two += "2 a\\ b" + std::to_string(k % 10) + ";\n";
    two += "end;\n";
    const std::string three = "track 3;\n0 5;\n7 note 1 2;\nend;\n";
    put("big.txt", one + two + three);
    ASSERT_GT(one.size() + two.size(), std::size_t{3} << 20);
    now("read", {sym("big.txt")});
    auto written = [&] {
        now("write", {sym("back.txt")});
        return get("back.txt");
    };
    std::string back = written();
    EXPECT_EQ(back.size(), one.size() + two.size() + three.size());
    EXPECT_TRUE(back == one + two + three);
    now("clear", {i(1)});
    back = written();
    EXPECT_TRUE(back == two + three) << back.substr(0, 200);
    now("deleteeventat", {i(0)}, 3);
    EXPECT_EQ(events(3), (Lines{"7 note 1 2"}));
    now("clear", {i(2)});
    EXPECT_EQ(written(), "track 3;\n7 note 1 2;\nend;\n");
    now("clear", {i(3)});
    EXPECT_EQ(written(), "");
}

// ---------------------------------------------------------------- JSON and dictionaries

TEST_F(KasboFileTest, JsonLayout) {
    ASSERT_TRUE(load(recorder(2)));
    load_json(R"({"tracks": [{"events": [{"time": 0.5, "int": 64}, {"time": 250.0, "message": "note", "args": [60, "x"]},)"
              R"({"time": 1.0, "float": 2.5}, {"time": 2.0, "message": "bang"}]}, {}]})");
    now("length", {f(2000)}, 1);
    now("writejson", {sym("a.json")});
    std::string why;
    // Compared as dictionaries, so spacing in the file does not matter. Times keep their fractions
    // here, unlike in text files. Track 1 carries length, loop and trackspeed although only the
    // length was set; the untouched track 2 is an empty dictionary.
    host::Dictionary* want = host::dictionary_from_json(
        R"({"tracks": [{"events": [{"time": 0.5, "int": 64}, {"time": 250.0, "message": "note", "args": [60, "x"]},)"
        R"({"time": 1.0, "float": 2.5}, {"time": 2.0, "message": "bang"}], "length": 2000.0, "loop": 0, "trackspeed": 1.0}, {}]})",
        &why);
    host::Dictionary* got = host::dictionary_from_json(get("a.json"), &why);
    ASSERT_NE(got, nullptr) << why;
    EXPECT_TRUE(host::dictionary_equal(want, got)) << get("a.json");
    host::dictionary_free(want);
    host::dictionary_free(got);
    EXPECT_EQ(file_key(), "a.json");
}

// Ruling: the recorder's JSON type (.tjson) and names containing ".json" are JSON both ways.
TEST_F(KasboFileTest, JsonNamesAndTypes) {
    ASSERT_TRUE(load(recorder(4)));
    load_json(kExampleJson);
    // The last name shows that ".json" inside a name wins over the ending ".txt".
    for (const char* name : {"a.tjson", "b.json", "c.json.txt"}) {
        SCOPED_TRACE(name);
        now("write", {sym(name)});
        // A text file would begin with the "t" of "track".
        EXPECT_EQ(get(name).substr(0, 1), "{");
        now("clear");
        now("read", {sym(name)});
        EXPECT_EQ(events(1), (Lines{"0 int 64", "250 note 60 100"}));
    }
}

TEST_F(KasboFileTest, DialogsWriteAndReadTheChosenFile) {
    std::vector<host::runtime::DialogRequest> asked;
    // An open request gets chosen.tjson. The first save request gets a name without an ending, and
    // the second gets nullopt, which stands for a cancelled dialog.
    host::runtime::set_dialog_responder([&](const host::runtime::DialogRequest& r) -> std::optional<std::string> {
        asked.push_back(r);
        if (r.kind == host::runtime::DialogRequest::Kind::open) return (dir / "chosen.tjson").string();
        return asked.size() == 1 ? std::optional<std::string>((dir / "chosen").string()) : std::nullopt;
    });
    ASSERT_TRUE(load(recorder(4)));
    load_json(kExampleJson);
    now("writejson");  // answered "chosen": .json added
    EXPECT_EQ(get("chosen.json").substr(0, 1), "{");
    now("write");  // cancelled
    // An ASSERT, because the checks below index into the vector.
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(asked[0].default_name, "Untitled.json");
    EXPECT_EQ(asked[1].default_name, "Untitled.txt");
    EXPECT_EQ(asked[1].types, (std::vector<host::FileType>{host::kFileTypeGenericText, host::kFileTypeTrackJson}));
    // The open dialog answers with the .tjson name, which no write has made.
    fs::copy_file(dir / "chosen.json", dir / "chosen.tjson");
    now("clear");
    now("read");
    EXPECT_EQ(asked.back().types.size(), 5u);
    EXPECT_EQ(events(3), (Lines{"1000 bang"}));
}

// "dump" then "dictionary" restores events, lengths, loops and speeds (not the timescale).
TEST_F(KasboFileTest, DumpThenDictionaryRestoresTheTracks) {
    run(recorder(3) + "at 0 r record 1 2; at 0 r:1 1; at 100 r:1 2; at 50 r:2 foo 3; at 300 r stop;"
                      "at 400 r:1 length 2000; at 400 r:1 loop 1; at 400 r:2 trackspeed 2;",
        500);
    // Each call sends its own "dump", so the name taken on the next line is that of the latest
    // one.
    const Lines e1 = events(1), e2 = events(2);
    const std::string dump = last_dictionary;
    now("clear");
    // The settings are moved away from the values expected below (2000, 1 and 2), so only the
    // dictionary can bring them back.
    now("length", {f(0)});
    now("loop", {i(0)});
    now("trackspeed", {f(1)});
    now("dictionary", {sym(dump)});
    EXPECT_EQ(events(1), e1);
    EXPECT_EQ(events(2), e2);
    EXPECT_EQ(events(3), Lines{});
    EXPECT_EQ(status(1).length, 2000.0);
    EXPECT_EQ(status(1).loop, 1);
    EXPECT_EQ(status(2).trackspeed, 2.0);
    // The start of the last event at 100, not the stop at 300.
    EXPECT_EQ(status(1).recordedlength, 100.0);
}

// More track dictionaries than tracks: a warning, the first ones loaded; fewer: the rest stay.
TEST_F(KasboFileTest, MoreOrFewerTrackDictionariesThanTracks) {
    const std::string three =
        R"({"tracks": [{"events": [{"time": 1, "int": 1}]}, {"events": [{"time": 2, "int": 2}]}, {"events": [{"time": 3, "int": 3}]}]})";
    host::ConsoleCapture console;
    ASSERT_TRUE(load(recorder(2)));
    load_json(three);
    EXPECT_TRUE(console.contains(host::ConsoleLevel::warning, "data contains 3 tracks, reading first 2"));
    EXPECT_EQ(events(2), (Lines{"2 int 2"}));
    ASSERT_TRUE(load(recorder(5)));
    load_json(R"({"tracks": [{}, {}, {}, {"events": [{"time": 4, "int": 4}]}, {"events": [{"time": 5, "int": 5}]}]})");
    // Three entries into five tracks: 4 and 5 keep their events, whereas a text read at the left
    // inlet empties the tracks it has no section for.
    load_json(three);
    EXPECT_EQ(events(3), (Lines{"3 int 3"}));
    EXPECT_EQ(events(4), (Lines{"4 int 4"}));
    EXPECT_EQ(events(5), (Lines{"5 int 5"}));
    // An empty track dictionary empties its track; an empty top level changes nothing.
    load_json(R"({"tracks": [{}]})");
    EXPECT_EQ(events(1), Lines{});
    // Without a "tracks" key there is nothing to apply, while the {} inside the list above counted
    // as track 1's new, empty content.
    load_json(R"({})");
    EXPECT_EQ(events(2), (Lines{"2 int 2"}));
}

TEST_F(KasboFileTest, DictionaryAtATrackInlet) {
    host::ConsoleCapture console;
    ASSERT_TRUE(load(recorder(2)));
    // The second event has a time but no content, and is taken as a float 0.0 instead of being
    // dropped.
    load_json(R"({"events": [{"time": 7, "message": "list", "args": [1, 2, 3]}, {"time": 1}], "loop": 1, "length": 2000})", 2);
    EXPECT_EQ(events(2), (Lines{"7 list 1 2 3", "1 float 0.0"}));
    EXPECT_EQ(status(2).loop, 1);
    EXPECT_EQ(status(2).length, 2000.0);
    // A dictionary of the whole recorder is refused at a track inlet and named in the error.
    const std::string name = give(R"({"tracks": []})");
    now("dictionary", {sym(name)}, 1);
    EXPECT_TRUE(console.contains(host::ConsoleLevel::error, name + ": expecting track dictionary"));
    now("dictionary", {sym("no-such-dictionary")});
    EXPECT_EQ(events(2).size(), 2u);
}

// Ruling: entries that are not dictionaries are skipped; a status report fed back is no track;
// values are clamped like the messages that set them.
TEST_F(KasboFileTest, DictionaryValuesAreCheckedAndClamped) {
    ASSERT_TRUE(load(recorder(3)));
    // Skipped entries still hold their place: the dictionary is third in the list and goes to
    // track 3, not to track 1.
    load_json(R"({"tracks": [5, "x", {"events": [{"time": 3, "int": 3}, 7]}]})");
    EXPECT_EQ(events(3), (Lines{"3 int 3"}));
    send("info");
    // A status report arrives under a valid dictionary name, yet must leave the events alone.
    now("dictionary", {sym(last_dictionary)});
    EXPECT_EQ(events(3), (Lines{"3 int 3"}));
    // Each setting lies outside its range: the speed goes up to 0.001, the length to 0, and 256
    // counts as on, though cut to 8 bits it would be 0.
    load_json(R"({"tracks": [{"events": [{"time": 100, "int": 1}], "timescale": 0, "trackspeed": 0, "length": -5, "loop": 256}]})");
    const TrackStatus s = status(1);
    EXPECT_EQ(s.trackspeed, 0.001);
    EXPECT_EQ(s.length, 0.0);
    EXPECT_EQ(s.loop, 1);
    // timescale 1 (not 0): the 100 ms event comes after 100 * (100 / 1) / 0.001 ms; stop before.
    printed.clear();
    now("play", {i(1)});
    host::runtime::run_until(host::logical_time() + 1000);
    EXPECT_EQ(status(1).playing, 1);
    EXPECT_EQ(only(printed, "t1:"), Lines{});
}

// Ruling: reading into a playing track ends its pass at its next tick, which reports "end".
TEST_F(KasboFileTest, ReadingIntoAPlayingTrackEndsItsPass) {
    put("new.txt", "track 1;\n0 100;\n50 200;\nend;\n");
    Lines out = run(recorder(1) + "at 0 r record; at 0 r:1 1; at 1000 r:1 2; at 2000 r:1 3; at 2000 r stop;"
                                  "at 3000 r play; at 3500 r read new.txt;",
                    6000);
    // The first event plays at 3000 and the next tick is due at 4000. The read at 3500 does not
    // move that tick; it finds the old pass gone and reports the end, so neither 100 nor 200 is
    // played.
    EXPECT_EQ(out, (Lines{"3000.000 t1: 1", "4000.000 info: end 1"}));
    EXPECT_EQ(status(1).playing, 0);
}

// ---------------------------------------------------------------- saved with the patcher

TEST_F(KasboFileTest, EmbeddedTracksAreSavedAndRestored) {
    for (bool embed : {true, false}) {
        SCOPED_TRACE(embed);
        ASSERT_TRUE(load(recorder(2, embed ? "2 @embed 1" : "2")));
        load_json(R"({"tracks": [{}, {"events": [{"time": 10, "message": "go", "args": [1, "a"]}, {"time": 5, "float": 1.5}]}]})");
        now("loop", {i(1)}, 2);
        std::string why;
        ASSERT_EQ(patch->save(dir / "saved.patch", &why), 0) << why;
        // The old patch is destroyed before loading, so what comes back can only come from the
        // file.
        patch.reset();
        patch = host::Patch::load_file(dir / "saved.patch", &why);
        ASSERT_NE(patch, nullptr) << why;
        EXPECT_EQ(events(2), embed ? (Lines{"10 go 1 a", "5 float 1.5"}) : Lines{});
        EXPECT_EQ(status(2).loop, embed ? 1 : 0);
        // The sum of the delays, 10 + 5; without @embed the box returns with empty tracks.
        EXPECT_EQ(status(2).recordedlength, embed ? 15.0 : 0.0);
    }
}

// A recorder whose tracks make a patch larger than 16 MiB saves a patch that loads again: what a
// save writes, the loader takes (a full recorder, 128 x 10,000 events, saves about 41 MB).
TEST_F(KasboFileTest, ARecorderSavedWithALargePatchLoadsAgain) {
    constexpr int kEvents = 700000;
    std::string text = "track 1;\n";
    // Seven-digit numbers throughout keep the saved events long; with 700,000 of them, about 24
    // bytes each take the patch past 16 MiB.
    for (int k = 0; k < kEvents; ++k) text += "1 " + std::to_string(1000000 + k) + ";\n";
    text += "end;\n";
    put("big.txt", text);
    ASSERT_TRUE(load(recorder(1, "1 @embed 1")));
    now("read", {sym("big.txt")});
    ASSERT_EQ(status(1).eventcount, kEvents);
    std::string why;
    ASSERT_EQ(patch->save(dir / "saved.patch", &why), 0) << why;
    // Checks the premise: with a smaller patch the load below would prove nothing about the size.
    ASSERT_GT(fs::file_size(dir / "saved.patch"), std::uintmax_t{16} << 20);
    patch.reset();
    patch = host::Patch::load_file(dir / "saved.patch", &why);
    ASSERT_NE(patch, nullptr) << why;
    EXPECT_EQ(status(1).eventcount, kEvents);
    // One millisecond of delay per event, so the length equals the count.
    EXPECT_EQ(status(1).recordedlength, static_cast<double>(kEvents));
}

}  // namespace

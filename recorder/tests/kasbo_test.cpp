// kasbo through the real chain: the module loaded by the loader, recorders made from box text,
// timed messages in logical time, outlets read through print boxes, status read from the report.
// Expected times are worked out by hand from the recorded delays and the speed factors.
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>

#include "host/attribute.h"
#include "host/console.h"
#include "host/value.h"
#include "kasbo_support.h"

namespace {

using namespace kasbotest;

// A track 1 recorded with the ints 1, 2, ... at the given times (ms after "record" at 0), stopped at
// `stop` with "stop" (or "definelengthandstop").
std::string take(const std::vector<double>& times, double stop, bool define = false, int track = 1) {
    // The take starts at time 0 whatever the track, so takes for several tracks can be joined in
    // one patch text and are recorded side by side. The times must ascend for the ints to number
    // the events in order.
    std::string s = "at 0 r record " + std::to_string(track) + ";\n";
    int v = 1;
    // The int is the event's 1-based place in `times`, so an output line names its event: for
    // {100, 350}, "t1: 2" is the event recorded at 350.
    for (double t : times) s += "at " + std::to_string(t) + " r:" + std::to_string(track) + " " + std::to_string(v++) + ";\n";
    s += "at " + std::to_string(stop) + " r " + (define ? "definelengthandstop" : "stop") + " " + std::to_string(track) + ";\n";
    return s;
}

// Reads an attribute of any length as doubles, so that int attributes such as "loop" and pairs
// such as "selection" are compared in the same way.
std::vector<double> attr(host::Object* o, const char* name) {
    host::AtomVector v;
    host::object_attr_get(o, host::intern(name), v);
    std::vector<double> out;
    for (const host::Atom& a : v) out.push_back(a.as_float());
    return out;
}

// ---------------------------------------------------------------- construction and class

struct CountCase {
    // The text after "kasbo " in the box; empty means no argument at all.
    const char* args;
    int tracks;
};
// A missing count, 0 and a negative count give one track, and 200 is cut to 128. Inlet 0 and
// outlet 0 belong to the recorder as a whole, hence one more of both than there are tracks.
TEST_F(KasboTest, CountArgumentGivesTracksInletsAndOutlets) {
    for (CountCase c : {CountCase{"", 1}, {"0", 1}, {"-3", 1}, {"4", 4}, {"200", 128}, {"2 @loop 1", 2}}) {
        SCOPED_TRACE(c.args);
        ASSERT_TRUE(load(std::string("box r kasbo ") + c.args + ";"));
        EXPECT_EQ(host::object_inlet_count(box("r")), c.tracks + 1);
        EXPECT_EQ(host::object_outlet_count(box("r")), c.tracks + 1);
    }
    // This reads the recorder left by the last case, "2 @loop 1", so that case must stay at the
    // end of the list. It shows that the attribute after the count is applied and is not taken for
    // a track number.
    EXPECT_EQ(attr(box("r"), "loop"), std::vector<double>{1});
}

TEST_F(KasboTest, AssistTexts) {
    ASSERT_TRUE(load("box r kasbo 3;"));
    auto assist = host::find_method<host::AssistCall>(box("r"), host::intern("assist"));
    ASSERT_TRUE(assist);
    char text[host::kAssistTextSize];
    // The one buffer is overwritten by the next call, so the text is copied out before it is
    // compared.
    auto at = [&](host::AssistKind k, std::int64_t i) {
        assist(k, i, text);
        return std::string(text);
    };
    EXPECT_EQ(at(host::AssistKind::inlet, 0), "Control Input for All Tracks");
    EXPECT_EQ(at(host::AssistKind::inlet, 2), "Track 2 Record/Control Input");
    EXPECT_EQ(at(host::AssistKind::outlet, 0), "next Outputs list with Track and Duration");
    EXPECT_EQ(at(host::AssistKind::outlet, 3), "Track 3 Play Output");
}

TEST_F(KasboTest, AttributesCarryLabelsAndTheResizeMessageIsHidden) {
    ASSERT_TRUE(load("box r kasbo;"));
    host::Class* c = box("r")->cls;
    // A missing attribute and a missing label both give an empty string, so either one fails the
    // comparison instead of dereferencing null.
    auto label = [&](const char* name) {
        host::Attribute* a = host::class_find_attribute(c, host::intern(name));
        const host::AtomVector* m = a ? host::attr_meta(a, "label") : nullptr;
        return m && !m->empty() ? std::string(m->front().v.s->name) : std::string();
    };
    EXPECT_EQ(label("length"), "Length (All Tracks)");
    EXPECT_EQ(label("speed"), "Speed Factor (All Tracks)");
    EXPECT_EQ(label("trackspeed"), "Speed (All Tracks)");
    EXPECT_EQ(label("loop"), "Looping (All Tracks)");
    EXPECT_EQ(label("selection"), "Loop Selection (All Tracks)");
    EXPECT_EQ(label("mode"), "Automation Mode (All Tracks)");
    EXPECT_EQ(label("nextmode"), "next Message Behavior");
    // Stays false both when the class lists no "kasbo" method and when that method lacks
    // "undocumented" with the value 1, so the check covers the presence of the message as well as
    // its hiding.
    bool hidden = false;
    for (const auto& m : host::runtime::class_method_list(c))
        if (m.selector == host::intern("kasbo"))
            for (const auto& [k, v] : m.meta) hidden |= k == host::intern("undocumented") && !v.empty() && v[0].as_int() == 1;
    EXPECT_TRUE(hidden);
}

// ---------------------------------------------------------------- recording and the status report

TEST_F(KasboTest, RecordingStoresDelaysAndTheReportReadsThem) {
    // The events are stored as the delays 100 and 250. The recorded length is their sum, 350, and
    // not the stop time 850; "length" stays 0 because plain "stop" defines none.
    run(recorder(1) + take({100, 350}, 850), 900);
    TrackStatus s = status(1);
    // The vectors are compared element by element, so the order of the keys in the report is fixed
    // here too.
    EXPECT_EQ(s.keys, (std::vector<std::string>{"eventcount", "recordedlength", "length", "loop", "recording", "playing",
                                                "touching", "trackspeed", "playpos", "nexteventtime", "mute", "delay"}));
    EXPECT_EQ(s.eventcount, 2);
    EXPECT_EQ(s.recordedlength, 350.0);
    EXPECT_EQ(s.length, 0.0);
    EXPECT_EQ(s.delay, 100.0);
    EXPECT_EQ(s.recording, 0);
    // report_keys() sends nothing: it reads the report that status() asked for above, so the two
    // must stay in this order.
    EXPECT_EQ(report_keys(), (std::vector<std::string>{"tracks", "global_loop", "global_length", "global_trackspeed",
                                                       "global_mode", "speed", "kind"}));
}

TEST_F(KasboTest, DefineLengthAndStopMakesThePassAsLongAsTheRecording) {
    // The defined length 850 holds the end back to 1000 + 850 = 1850. With plain "stop" the end
    // would come together with the last event, at 1350.
    Lines out = run(recorder(1) + take({100, 350}, 850, true) + "at 1000 r play;", 3000);
    EXPECT_EQ(out, (Lines{"1100.000 t1: 1", "1350.000 t1: 2", "1850.000 info: end 1"}));
    EXPECT_EQ(status(1).length, 850.0);
}

// A pass whose recorded length is 0 still lasts 1 ms, so its end is reported one millisecond after
// the event and a loop over it cannot spin without time passing.
TEST_F(KasboTest, FirstEventWithoutDelayComesAtTheStart) {
    EXPECT_EQ(run(recorder(1) + take({0}, 500) + "at 1000 r play;", 2000),
              (Lines{"1000.000 t1: 1", "1001.000 info: end 1"}));  // length 0: E is 1
}

TEST_F(KasboTest, InfoAtARecordingTrackInletRecordsABang) {
    run(recorder(1) + "at 0 r record; at 100 r:1 info; at 200 r stop; at 300 r play;", 1000);
    EXPECT_EQ(printed, (Lines{"400.000 t1: bang", "400.000 info: end 1"}));
    // No report came out: while the track records, "info" at its inlet is data. The fixture is new
    // for this test, so the string can't hold the name of an earlier report.
    EXPECT_TRUE(last_dictionary.empty());
}

// ---------------------------------------------------------------- routing

TEST_F(KasboTest, RoutedStopTakesEachListedTrackOnce) {
    // "stop 2 2 9" at the left inlet lists tracks: 2 is named twice and 9 does not exist, and the
    // other tracks must play on. At the inlet of track 1 the same word stops track 1 itself, and
    // its argument 3 is not taken as a track.
    std::string p = recorder(4) + "at 0 r record;";
    for (int k = 1; k <= 4; ++k) p += "at 100 r:" + std::to_string(k) + " 1;";
    p += "at 200 r stop; at 300 r loop 1; at 1000 r play; at 1050 r stop 2 2 9; at 1060 r:1 stop 3;";
    run(p, 1055);
    EXPECT_EQ(status(1).playing, 1);
    EXPECT_EQ(status(2).playing, 0);
    EXPECT_EQ(status(3).playing, 1);
    // Goes on with the same patch from 1055, past the second "stop" at 1060; run() would have
    // loaded it afresh.
    host::runtime::run_until(1065);
    EXPECT_EQ(status(1).playing, 0);
    EXPECT_EQ(status(3).playing, 1);
    EXPECT_EQ(status(4).playing, 1);
}

TEST_F(KasboTest, PlayWithCountAndRateAtATrackInlet) {
    // Three passes at half speed: the 100 ms event every 200 ms.
    std::string p = recorder(4) + take({100}, 150, false, 2) + "at 1000 r:2 play 3 50;";
    // At a track inlet the arguments are a count and a percentage: 100 ms at 50 percent takes 200
    // ms. No length is defined, so the end of a pass falls on its last event and the next pass
    // starts from there.
    EXPECT_EQ(run(p, 5000), (Lines{"1200.000 t2: 1", "1200.000 info: end 2", "1400.000 t2: 1", "1400.000 info: end 2",
                                   "1600.000 t2: 1", "1600.000 info: end 2"}));
    // At the left inlet the same message starts track 3 only and changes no rate.
    p = recorder(4) + take({100}, 150, false, 3) + "at 1000 r play 3 50;";
    // Here 3 and 50 are both read as track numbers, and 50 is beyond the four tracks. The event
    // comes after its plain 100 ms, once.
    EXPECT_EQ(run(p, 5000), (Lines{"1100.000 t3: 1", "1100.000 info: end 3"}));
}

// A count of 0 sets no limit. The passes take 100 ms, so the "stop" at 1350 falls halfway through
// the fourth and neither its event nor its end comes out.
TEST_F(KasboTest, PlayCountZeroRepeatsUntilStop) {
    EXPECT_EQ(run(recorder(1) + take({100}, 150) + "at 1000 r:1 play 0; at 1350 r stop;", 3000),
              (Lines{"1100.000 t1: 1", "1100.000 info: end 1", "1200.000 t1: 1", "1200.000 info: end 1",
                     "1300.000 t1: 1", "1300.000 info: end 1"}));
}

// With no events and no length a pass takes 1 ms, which keeps a looping empty track from
// restarting forever at one instant. The "stop" at 5.5 lies between the fifth and the sixth end.
TEST_F(KasboTest, EmptyLoopingTrackEndsEveryUnitOfRealTime) {
    EXPECT_EQ(run(recorder(1) + "at 0 r loop 1; at 0 r play; at 5.5 r stop;", 100),
              (Lines{"1.000 info: end 1", "2.000 info: end 1", "3.000 info: end 1", "4.000 info: end 1",
                     "5.000 info: end 1"}));
}

// The events at 1100 and 1200 are withheld but still timed, so the end comes at 1200 as it would
// unmuted.
TEST_F(KasboTest, MutedTrackKeepsItsTimingAndReportsTheEnd) {
    EXPECT_EQ(run(recorder(1) + take({100, 200}, 300) + "at 500 r mute; at 1000 r play;", 3000),
              (Lines{"1200.000 info: end 1"}));
}

// ---------------------------------------------------------------- timing

TEST_F(KasboTest, TimescaleAndSpeedsScaleTheDelays) {
    // `expected` is the line as it would be at speed 1; strtod takes just its leading time.
    // Timescales are percentages, and 0 and -5 both act as 1 percent: 100 ms becomes 10000.
    struct Case {
        const char* setting;
        const char* expected;
    };
    for (Case c : {Case{"timescale 200", "1050.000 t1: 1"}, {"timescale 50", "1200.000 t1: 1"},
                   {"timescale 0", "11000.000 t1: 1"}, {"timescale -5", "11000.000 t1: 1"},
                   {"trackspeed 2", "1050.000 t1: 1"}}) {
        SCOPED_TRACE(c.setting);
        std::string p = recorder(1) + take({100}, 200) + "at 500 r " + c.setting + "; at 500 r speed 2;" + "at 1000 r play;";
        Lines out = only(run(p, 30000), "t1:");
        // "speed 2" halves every case once more.
        ASSERT_EQ(out.size(), 1u);
        const double t = std::strtod(out[0].c_str(), nullptr);
        const double want = std::strtod(c.expected, nullptr);
        // The factors multiply. For "timescale 200" the wait is 100 / 2 = 50 ms, halved by "speed
        // 2" to 25, so the event is due at 1025; for "timescale 0" it is due at 1000 + 10000 / 2 =
        // 6000.
        EXPECT_EQ(t, 1000 + (want - 1000) / 2);
    }
}

// Zero is raised to 0.001, which keeps the delays finite. The second run loads a new recorder, so
// 1.0 is the default left untouched by the message at the track inlet.
TEST_F(KasboTest, SpeedClampsAndIsIgnoredAtATrackInlet) {
    run(recorder(1) + "at 0 r speed 0;", 10);
    EXPECT_EQ(attr(box("r"), "speed"), std::vector<double>{0.001});
    run(recorder(1) + "at 0 r:1 speed 3;", 10);
    EXPECT_EQ(attr(box("r"), "speed"), std::vector<double>{1.0});
}

TEST_F(KasboTest, SpeedChangeHalfwayThroughAGap) {
    // Events at 100 and 500; "speed 2" 200 ms into the 400 ms gap: the rest takes 100 ms.
    EXPECT_EQ(only(run(recorder(1) + take({100, 500}, 600) + "at 1000 r play; at 1300 r speed 2;", 3000), "t1:"),
              (Lines{"1100.000 t1: 1", "1400.000 t1: 2"}));
}

TEST_F(KasboTest, SelectionMessages) {
    // The capture spans all three runs and keeps what it has seen, so the check for no errors has
    // to come before the run that provokes one.
    host::ConsoleCapture console;
    run(recorder(1) + "at 0 r selection 0.8 0.2;", 10);
    // A start after the end is not swapped or reported: both values become 0.
    EXPECT_EQ(attr(box("r"), "selection"), (std::vector<double>{0, 0}));
    EXPECT_EQ(console.count(host::ConsoleLevel::error), 0u);
    run(recorder(1) + "at 0 r selection 0.5;", 10);
    EXPECT_TRUE(console.contains(host::ConsoleLevel::error, "selection requires two values"));
    run(recorder(1) + "at 0 r selection -1 3;", 10);
    // Values outside 0 .. 1 are clamped one by one, so -1 and 3 select the whole track.
    EXPECT_EQ(attr(box("r"), "selection"), (std::vector<double>{0, 1}));
}

TEST_F(KasboTest, SelectionStartsAndLoops) {
    // Ten events 100 ms apart from 0, length 1000, selection 250 .. 750.
    std::string rec = recorder(1) + take({0, 100, 200, 300, 400, 500, 600, 700, 800, 900}, 1000, true) +
                      "at 1500 r selection 0.25 0.75; at 1500 r loop 1;";
    // Position 500 is reached at 2000, where event 6 lies. The pass ends at 750, 250 ms later, and
    // the next ones run from 250 to 750 in 500 ms; event 4, at 300, therefore comes 50 ms after
    // each restart.
    EXPECT_EQ(run(rec + "at 2000 r playat 0.5; at 3150 r stop;", 4000),
              (Lines{"2000.000 t1: 6", "2100.000 t1: 7", "2200.000 t1: 8", "2250.000 info: end 1", "2300.000 t1: 4",
                     "2400.000 t1: 5", "2500.000 t1: 6", "2600.000 t1: 7", "2700.000 t1: 8", "2750.000 info: end 1",
                     "2800.000 t1: 4", "2900.000 t1: 5", "3000.000 t1: 6", "3100.000 t1: 7"}));
    // Position 100 lies before the selection and is raised to its start, 250, so event 4 comes
    // after 50 ms. Event 5 would be due at 2150, the very instant of the "stop", and the expected
    // lines rely on the "stop" being handled first.
    EXPECT_EQ(run(rec + "at 2000 r playat 0.1; at 2150 r stop;", 4000), (Lines{"2050.000 t1: 4"}));
    // 0.9 starts at the end point: the pass ends at once, then loops from 250.
    EXPECT_EQ(run(rec + "at 2000 r playat 0.9; at 2150 r stop;", 4000),
              (Lines{"2000.000 info: end 1", "2050.000 t1: 4"}));
}

TEST_F(KasboTest, NextStepsThroughTheEvents) {
    // "next" works on a track that is not playing. The report gives the track, the delay of the
    // event and its time from the start of the track, the running sum of the delays.
    const std::string rec = recorder(1) + take({100, 200, 300}, 400) + "at 1000 r next; at 1001 r next; at 1002 r next;"
                                                                       "at 1003 r next; at 1004 r next;";
    // Past the last event, the fourth "next" outputs no event and reports -1.0 0.0; the fifth
    // begins again at the first event.
    EXPECT_EQ(run(rec, 2000),
              (Lines{"1000.000 t1: 1", "1000.000 info: 1 100.0 100.0", "1001.000 t1: 2", "1001.000 info: 1 100.0 200.0",
                     "1002.000 t1: 3", "1002.000 info: 1 100.0 300.0", "1003.000 info: 1 -1.0 0.0", "1004.000 t1: 1",
                     "1004.000 info: 1 100.0 100.0"}));
    // With "nextmode 1" the step past the end is left out and the fourth "next" gives event 1
    // directly. The message may stand last in the text because its time, 500, puts it before the
    // steps.
    EXPECT_EQ(only(run(rec + "at 500 r nextmode 1;", 2000), "t1:"),
              (Lines{"1000.000 t1: 1", "1001.000 t1: 2", "1002.000 t1: 3", "1003.000 t1: 1", "1004.000 t1: 2"}));
    // An empty track reports nothing.
    EXPECT_EQ(run(recorder(1) + "at 0 r next;", 10), Lines{});
}

TEST_F(KasboTest, FirstWithAnEmptyTrackCountsItAsZero) {
    std::string p = recorder(4) + take({300}, 350, false, 1) + take({500}, 550, false, 2) +
                    take({800}, 850, false, 3) + "at 1000 r first 100;";
    // "first" shifts the first delays of all tracks by one amount, so that the smallest becomes
    // the argument. The empty track 4 makes the smallest 0, and the shift is +100: 300, 500 and
    // 800 become 400, 600 and 900.
    run(p, 1100);
    EXPECT_EQ(status(1).delay, 400.0);
    EXPECT_EQ(status(2).delay, 600.0);
    EXPECT_EQ(status(3).delay, 900.0);
    std::string three = recorder(3) + take({300}, 350, false, 1) + take({500}, 550, false, 2) +
                        take({800}, 850, false, 3) + "at 1000 r first 100;";
    // Without an empty track the smallest is 300 and the shift is -200, giving 100, 300 and 600.
    // The distances between the tracks are kept in both cases.
    run(three, 1100);
    EXPECT_EQ(status(1).delay, 100.0);
    EXPECT_EQ(status(2).delay, 300.0);
    EXPECT_EQ(status(3).delay, 600.0);
}

// ---------------------------------------------------------------- resizing

TEST_F(KasboTest, ResizingRemovesAndAddsTracks) {
    // Tracks 3 and 4 are waiting for their events at 1100 when "kasbo 2" removes them at 1050, so
    // their pending ticks must go with them. Growing again at 1060, before those events are due,
    // would let a stale tick show up in the new tracks.
    std::string p = recorder(4) + "at 0 r record; at 100 r:3 1; at 100 r:4 1; at 200 r stop; at 300 r loop 1;"
                                  "at 1000 r play; at 1050 r kasbo 2; at 1060 r kasbo 4;";
    // Stops between the two resizes to see the smaller count; the growth at 1060 happens in the
    // later run_until.
    run(p, 1055);
    EXPECT_EQ(host::object_inlet_count(box("r")), 3);
    EXPECT_EQ(host::object_outlet_count(box("r")), 3);
    host::runtime::run_until(3000);
    EXPECT_EQ(host::object_inlet_count(box("r")), 5);
    EXPECT_EQ(host::object_outlet_count(box("r")), 5);
    // The number 3 now names a new track: it has neither the recorded event nor the "loop 1" of
    // the one that was removed.
    TrackStatus s = status(3);
    EXPECT_EQ(s.eventcount, 0);
    EXPECT_EQ(s.loop, 0);
    EXPECT_EQ(s.playing, 0);
    // Tracks 3 and 4 were removed while playing, so only the ends of tracks 1 and 2 (empty, 1 ms) and
    // nothing of the removed ones came out after the resize.
    for (const std::string& l : printed) EXPECT_EQ(l.find("t3:"), std::string::npos) << l;
    // Track 1's outlet kept its connection; track 4's is a new, unconnected outlet.
    printed.clear();
    // Tracks 1 and 2 still loop from before. Without this, the recording, which is a single event
    // at time 0, would come out again on every 1 ms pass.
    send("loop", {i(0)});
    send("record");
    send("int", {i(7)}, 1);
    send("int", {i(8)}, 4);
    host::runtime::run_until(3100);
    send("stop");
    send("play");
    host::runtime::run_until(3300);
    // The prefix "t" takes in every track print, so this also proves that the 8 recorded in track
    // 4 reached no print box.
    EXPECT_EQ(only(printed, "t"), (Lines{"3100.000 t1: 7"}));
}

TEST_F(KasboTest, SavedPatchKeepsTheGrownCountAndItsConnections) {
    // The box "o6" is not wired by the text, since outlet 6 does not exist with four tracks. It is
    // connected after "kasbo 8" has added the outlet.
    ASSERT_TRUE(load(recorder(4) + "box o6 print t6;"));
    send("kasbo", {i(8)});
    ASSERT_EQ(host::object_outlet_count(box("r")), 9);
    ASSERT_EQ(host::connect(box("r"), 6, box("o6"), 0), 0);
    const std::filesystem::path file = std::filesystem::temp_directory_path() / "kasbo_saved_test.patch";
    std::string why;
    ASSERT_EQ(patch->save(file, &why), 0) << why;
    // The old patch is dropped before loading, so what follows can rest on nothing but the file.
    // The connection from outlet 6 can be restored only if the saved count is 8 and no longer the
    // 4 of the original text.
    patch.reset();
    printed.clear();
    patch = host::Patch::load_file(file, &why);
    ASSERT_NE(patch, nullptr) << why;
    EXPECT_EQ(host::object_inlet_count(box("r")), 9);
    // The int is recorded at time 0 and so has no delay; "play" at 100 outputs it at once,
    // although no "stop" has ended the recording.
    send("record");
    send("int", {i(42)}, 6);
    host::runtime::run_until(100);
    send("play");
    host::runtime::run_until(200);
    EXPECT_EQ(only(printed, "t6:"), (Lines{"100.000 t6: 42"}));
    std::filesystem::remove(file);
}

// ---------------------------------------------------------------- rulings

// 1. Touch: a deleted event's delay goes to the event after it; the touched message keeps its time.
TEST_F(KasboTest, TouchedMessageKeepsItsTime) {
    // The touch at 10500 puts 99 at position 500. The events at 1000, 2000 and 3000 come due while
    // the track is being touched, before the "stop" at 13500, and are deleted.
    std::string p = recorder(1) + take({0, 1000, 2000, 3000}, 3000) +
                    "at 10000 r play; at 10200 r touchenable; at 10500 r:1 99; at 13500 r stop;"
                    "at 14000 r next; at 14000 r next; at 14000 r next;";
    // The prefix "info: 1" picks the reports of "next" and leaves out "info: end 1". Two events
    // are left, at 0 and 500, and the third step runs off the end.
    EXPECT_EQ(only(run(p, 15000), "info: 1"), (Lines{"14000.000 info: 1 0.0 0.0", "14000.000 info: 1 500.0 500.0",
                                                     "14000.000 info: 1 -1.0 0.0"}));
}

// 2. Where the track is now: touch after a start at 250, a speed change after a start at 100, the play
// position.
TEST_F(KasboTest, TouchAfterAStartPastZeroStaysInTimeOrder) {
    // The start position counts: 99 arrives 500 ms after the start at 250, so it belongs at 750.
    // Until the "stop", at position 1750, only the event at 1000 is passed and deleted; the one at
    // 2000 then has the delay 2000 - 750 = 1250.
    std::string p = recorder(1) + take({0, 1000, 2000, 3000}, 3000) +
                    "at 10000 r playatms 250; at 10100 r touchenable; at 10500 r:1 99; at 11500 r stop;"
                    "at 12000 r next; at 12000 r next; at 12000 r next; at 12000 r next;";
    EXPECT_EQ(only(run(p, 15000), "info: 1"),
              (Lines{"12000.000 info: 1 0.0 0.0", "12000.000 info: 1 750.0 750.0", "12000.000 info: 1 1250.0 2000.0",
                     "12000.000 info: 1 1000.0 3000.0"}));
}

// If the position were counted from 0 it would be 200 at the speed change, 300 would be left, and
// the second event would come at 1350.
TEST_F(KasboTest, SpeedChangeAfterAStartPastZero) {
    // Start at 100 (the 100 event at once); at 200 ms real, position 300, "speed 2": 200 left -> 100 ms.
    EXPECT_EQ(only(run(recorder(1) + take({100, 500}, 600) + "at 1000 r playatms 100; at 1200 r speed 2;", 3000), "t1:"),
              (Lines{"1000.000 t1: 1", "1300.000 t1: 2"}));
}

TEST_F(KasboTest, PlayPositionCountsFromTheStartPosition) {
    // 100 ms at speed 1 from 250, then 200 ms at speed 2: the position is 250 + 100 + 400 = 750.
    run(recorder(1) + take({0, 1000}, 1000) + "at 2000 r playatms 250; at 2100 r speed 2;", 2300);
    TrackStatus s = status(1);
    // The play position is a fraction of the track: 750 of the recorded 1000, as no length is
    // defined. The next event's time is a track position too, not a logical time.
    EXPECT_DOUBLE_EQ(s.playpos, 0.75);
    EXPECT_EQ(s.nexteventtime, 1000.0);
    EXPECT_EQ(s.playing, 1);
}

// 3. A pass cut short by the end point counts its repeats.
TEST_F(KasboTest, PassCutShortAtTheEndCountsItsRepeats) {
    // The length 500 cuts off the event at 900, so both passes end by reaching the end point with
    // an event still left. Such an end has to use up a repeat as well, or "play 2" would go on
    // forever.
    std::string p = recorder(1) + take({100, 900}, 1000) + "at 1500 r length 500; at 2000 r:1 play 2;";
    EXPECT_EQ(run(p, 5000), (Lines{"2100.000 t1: 1", "2500.000 info: end 1", "2600.000 t1: 1", "3000.000 info: end 1"}));
    EXPECT_EQ(status(1).playing, 0);
    // After the second end nothing may stay scheduled, neither the cut-off event nor another pass.
    EXPECT_EQ(host::runtime::next_event_time(), -1.0);
}

TEST_F(KasboTest, AfterItsLastEventATrackIsIdleWithItsEndPending) {
    // The last event came at 2100, but the length 300 puts the end at 2300. In between the track
    // reports itself as not playing, and the end must still be delivered.
    run(recorder(1) + take({100}, 200) + "at 500 r length 300; at 2000 r play;", 2150);
    EXPECT_EQ(status(1).playing, 0);
    host::runtime::run_until(3000);
    EXPECT_EQ(only(printed, "info: end"), (Lines{"2300.000 info: end 1"}));
}

// 4. Events after the end point are never output.
TEST_F(KasboTest, EventsAfterTheEndPointAreNeverOutput) {
    // From 300 the next event is at 900, beyond the end at 500, so just the end comes, after 200
    // ms. The second patch starts at 500, past both events, and again has nothing but its end at
    // 1000.
    std::string p = recorder(1) + take({100, 900}, 1000) + "at 1500 r length 500; at 2000 r playatms 300;";
    EXPECT_EQ(run(p, 5000), (Lines{"2200.000 info: end 1"}));
    p = recorder(1) + take({100, 200}, 300) + "at 1500 r length 1000; at 2000 r playatms 500;";
    EXPECT_EQ(run(p, 5000), (Lines{"2500.000 info: end 1"}));
}

// 5. "stop" and a new start cancel a pending end.
TEST_F(KasboTest, StopAndStartCancelThePendingEnd) {
    std::string p = recorder(1) + take({100}, 200) + "at 500 r length 300; at 2000 r play;";
    // The end was due at 2300. After "stop" it must not come, although the track had already
    // become idle.
    EXPECT_EQ(run(p + "at 2200 r stop;", 5000), (Lines{"2100.000 t1: 1"}));
    // The new pass has its event at 2300 and its end at 2200 + 300 = 2500; a leftover of the first
    // pass would show as an extra end at 2300.
    EXPECT_EQ(run(p + "at 2200 r play;", 5000), (Lines{"2100.000 t1: 1", "2300.000 t1: 1", "2500.000 info: end 1"}));
}

// 6. Length changes while playing.
TEST_F(KasboTest, LengthZeroLetsTheEventsUpToTheNewEndPlay) {
    // With length 500 the end was due at 2500. Length 0 means the end is the last event again, so
    // the wait has to be re-aimed from the old end to the event at 900.
    std::string p = recorder(1) + take({100, 900}, 1000) + "at 1500 r length 500; at 2000 r play; at 2200 r length 0;";
    EXPECT_EQ(run(p, 5000), (Lines{"2100.000 t1: 1", "2900.000 t1: 2", "2900.000 info: end 1"}));
}

TEST_F(KasboTest, LengthenedEndComesAtTheNewEnd) {
    // At 4200 the last event has been played and the end is pending for 4500; the new length moves
    // it to 3000 + 2000 = 5000. The "stop" at 5050 comes before the first event of the next pass,
    // due at 5100.
    std::string p = recorder(1) + take({100, 1000}, 1000) +
                    "at 1500 r length 1500; at 1500 r loop 1; at 3000 r play; at 4200 r length 2000; at 5050 r stop;";
    EXPECT_EQ(run(p, 8000), (Lines{"3100.000 t1: 1", "4000.000 t1: 2", "5000.000 info: end 1"}));
}

TEST_F(KasboTest, ShorterEndStopsOrRestarts) {
    std::string p = recorder(1) + take({100, 900}, 1000) + "at 2000 r play; at 2200 r length 500;";
    // At 2200 the track waits for the event at 900, which the new end at 500 rules out. The track
    // stops, and no end is reported for this pass.
    EXPECT_EQ(run(p, 5000), (Lines{"2100.000 t1: 1"}));
    // When looping, the pass starts over at the moment of the change: 2200 + 100 gives the second
    // line, again with no end reported between them.
    EXPECT_EQ(run(p + "at 1500 r loop 1; at 2350 r stop;", 5000), (Lines{"2100.000 t1: 1", "2300.000 t1: 1"}));
}

// 7. The recorded length follows "delay" and "first".
TEST_F(KasboTest, RecordedLengthFollowsDelayChanges) {
    // "delay" replaces the first event's delay, 100 by 500, and leaves the gap of 200 to the
    // second, so the length becomes 500 + 200 = 700. An end still based on the old 300 would come
    // before the first event.
    std::string p = recorder(1) + take({100, 300}, 400) + "at 500 r delay 500; at 1000 r play;";
    EXPECT_EQ(run(p, 5000), (Lines{"1500.000 t1: 1", "1700.000 t1: 2", "1700.000 info: end 1"}));
    EXPECT_EQ(status(1).recordedlength, 700.0);
    // "first 0" removes the first delay, which leaves the gap of 200 as the recorded length.
    p = recorder(1) + take({100, 300}, 400) + "at 500 r first 0; at 1000 r play;";
    EXPECT_EQ(run(p, 5000), (Lines{"1000.000 t1: 1", "1200.000 t1: 2", "1200.000 info: end 1"}));
    EXPECT_EQ(status(1).recordedlength, 200.0);
}

// 8. Non-finite values, clamped rates, passes that take no time.
TEST_F(KasboTest, NonFiniteValuesAreRefused) {
    host::ConsoleCapture console;
    run(recorder(1) + take({100}, 200) +
            "at 300 r timescale nan; at 300 r speed inf; at 300 r length -inf; at 300 r playatms nan;"
            "at 300 r delay inf; at 300 r selection 0 nan; at 1000 r play;",
        3000);
    // Six messages give six errors, one for each. The refused "playatms" must not start the track
    // either, as the single pass below shows.
    EXPECT_EQ(console.count(host::ConsoleLevel::error), 6u);
    EXPECT_TRUE(console.contains("kasbo: timescale: value is not a finite number"));
    EXPECT_EQ(printed, (Lines{"1100.000 t1: 1", "1100.000 info: end 1"}));
    EXPECT_EQ(attr(box("r"), "speed"), std::vector<double>{1.0});
}

TEST_F(KasboTest, PlayRateIsClampedLikeTheTimescale) {
    // 1e-9 percent is raised to 0.001 percent: the 100 ms event comes 100 * 100000 ms after the start.
    EXPECT_EQ(only(run(recorder(1) + take({100}, 200) + "at 1000 r:1 play 1 1e-9;", 2.0e7), "t1:"),
              (Lines{"10001000.000 t1: 1"}));
}

TEST_F(KasboTest, LoopOverAnEmptySelectionEndsOnce) {
    // The selection is a fraction of the recorded length 200, so both ends are at 100. Looping
    // there would repeat a pass of no duration without logical time moving on, hence the single
    // end despite "loop 1".
    std::string p = recorder(1) + take({100, 200}, 300) + "at 500 r selection 0.5 0.5; at 500 r loop 1; at 1000 r play;";
    // S = E = 100: the event at 100 plays, the pass ends there and does not restart.
    EXPECT_EQ(run(p, 5000), (Lines{"1000.000 t1: 1", "1000.000 info: end 1"}));
    EXPECT_EQ(status(1).playing, 0);
}

// 9. Stored atoms are numbers and symbols; counts saturate.
TEST_F(KasboTest, OnlyNumbersAndSymbolsAreStored) {
    host::ConsoleCapture console;
    ASSERT_TRUE(load(recorder(1)));
    send("record");
    const host::Atom mixed[3] = {i(1), host::Atom::of_object(box("p")), sym("x")};
    // The object atom is dropped with a warning and the rest is stored as "1 x". The NaN leaves
    // nothing to store and gives the second warning, so one event remains.
    host::object_send_to_inlet(box("r"), 1, host::intern("list"), host::Atoms(mixed, 3));
    send("float", {f(std::numeric_limits<double>::quiet_NaN())}, 1);
    host::runtime::run_until(100);
    send("stop");
    EXPECT_EQ(status(1).eventcount, 1);
    EXPECT_EQ(console.count(host::ConsoleLevel::warning), 2u);
    printed.clear();
    // The lowest count leaves a negative repeat count: pass after pass (1 ms each) until "stop".
    send("play", {i(std::numeric_limits<std::int64_t>::min())}, 1);
    // The half millisecond puts the "stop" clearly between two passes: starts at 100, 101 .. 110
    // make eleven outputs.
    host::runtime::run_until(110.5);
    send("stop");
    Lines out = only(printed, "t1:");
    ASSERT_EQ(out.size(), 11u);
    EXPECT_EQ(out.front(), "100.000 t1: 1 x");
    EXPECT_EQ(out.back(), "110.000 t1: 1 x");
}

// 10. Automation mode outputs the event in force; the next keeps its own start time.
TEST_F(KasboTest, AutomationModeStartBetweenEvents) {
    const std::string rec = recorder(1) + take({500, 800}, 1000);
    // Position 600 lies between the events, so the one at 500 is still in force and goes out at
    // the start. It does not shift the next one: 800 - 600 = 200 ms later.
    EXPECT_EQ(run(rec + "at 1500 r mode 1; at 2000 r playatms 600;", 5000),
              (Lines{"2000.000 t1: 1", "2200.000 t1: 2", "2200.000 info: end 1"}));
    // Without the mode the event at 500 is simply behind the start and is skipped.
    EXPECT_EQ(run(rec + "at 2000 r playatms 600;", 5000), (Lines{"2200.000 t1: 2", "2200.000 info: end 1"}));
}

// "playatms" past the end point starts at the end point. Events at 500, 800 and 1200, length 1000:
// from 1000 the 800 event is in force (automation mode outputs it at once) and the 1200 one lies past
// the end, so the pass ends there; the report puts the position at the end point, 1.0 of the length.
TEST_F(KasboTest, PlayAtMsPastTheEndStartsAtTheEndPoint) {
    struct Case {
        int mode;
        double at;
        double playpos, nexteventtime;
        Lines out;
    };
    const Case cases[] = {
        {1, 1500, 1.0, 1000, {"2000.000 t1: 2", "2000.000 info: end 1"}},
        {1, 1e9, 1.0, 1000, {"2000.000 t1: 2", "2000.000 info: end 1"}},
        {0, 1500, 1.0, 1000, {"2000.000 info: end 1"}},
        {1, 900, 0.9, 900, {"2000.000 t1: 2", "2100.000 info: end 1"}},  // inside: as asked
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("mode " + std::to_string(c.mode) + ", playatms " + std::to_string(c.at));
        run(recorder(1) + take({500, 800, 1200}, 1300) + "at 1500 r length 1000; at 1500 r mode " +
                std::to_string(c.mode) + ";",
            2000);
        printed.clear();
        send("playatms", {f(c.at)});
        const TrackStatus s = status(1);  // before the first tick
        EXPECT_EQ(s.playing, 1);
        EXPECT_EQ(s.playpos, c.playpos);
        EXPECT_EQ(s.nexteventtime, c.nexteventtime);
        host::runtime::run_until(3000);
        EXPECT_EQ(printed, c.out);
    }
}

// ---------------------------------------------------------------- feedback into the recorder

TEST_F(KasboTest, PlayedMessagesFedBackIntoTheRecorder) {
    // Each track's output also reaches a message box wired back into the recorder: track 1 triggers
    // "clear 1" while its own block is being sent, track 3 "record 3" into itself, track 2 "kasbo 1",
    // which removes tracks 2 and 3.
    std::string p = recorder(3) +
                    "box c msg clear 1; box k msg kasbo 1; box q msg record 3;"
                    "connect r 1 c 0; connect c 0 r 0; connect r 2 k 0; connect k 0 r 0; connect r 3 q 0; connect q 0 r 0;"
                    "at 0 r record; at 100 r:1 1; at 150 r:3 3; at 200 r:2 2; at 300 r stop; at 1000 r play;";
    Lines out = run(p, 3000);
    // All three messages come out once although each changes the recorder from inside its own
    // output: track 1 loses its events, track 3 goes into recording and track 2 is removed while
    // it is sending.
    EXPECT_EQ(only(out, "t"), (Lines{"1100.000 t1: 1", "1150.000 t3: 3", "1200.000 t2: 2"}));
    // The cleared track still finishes the pass it was in and reports one end.
    EXPECT_EQ(only(out, "info: end 1"), (Lines{"1100.000 info: end 1"}));
    // "kasbo 1" leaves the left outlet and that of track 1.
    EXPECT_EQ(host::object_outlet_count(box("r")), 2);
    EXPECT_EQ(status(1).eventcount, 0);
}

// "clear" on a playing, touching track: the tick pending for a cleared event ends the pass there, and
// what is touched in afterwards stays.
TEST_F(KasboTest, TouchAfterClearKeepsTheTouchedMessages) {
    std::string p = recorder(1) + "at 0 r:1 addevent 0 a; at 0 r:1 addevent 500 b; at 0 r:1 addevent 1000 c;"
                    "at 0 r:1 length 1500; at 0 r play; at 100 r touch 1; at 200 r clear; at 300 r:1 x; at 400 r:1 y;"
                    "at 2000 r play;";
    EXPECT_EQ(run(p, 4000), (Lines{"0.000 t1: a", "500.000 info: end 1", "2300.000 t1: x", "2400.000 t1: y",
                                   "3500.000 info: end 1"}));
    EXPECT_EQ(status(1).eventcount, 2);
}

// A track that plays "play" into its own left inlet at time 0 restarts at one logical time for ever:
// the scheduler's spin guard stops its clock, and the track stops with it.
TEST_F(KasboTest, TrackStoppedBySpinGuardIsNotPlaying) {
    host::ConsoleCapture console;
    run(recorder(1) + "connect r 1 r 0;\nat 0 r:1 addevent 0 play;\nat 10 r play;\n", 500);
    EXPECT_TRUE(console.contains(host::ConsoleLevel::error, "stopped a clock that re-armed itself"));
    // The line names the recorder's box, not the track inside it that owns the clock.
    for (const host::ConsoleLine& line : console.lines())
        if (line.text.find("re-armed itself") != std::string::npos) {
            EXPECT_EQ(line.source, "kasbo");
            EXPECT_EQ(line.box, "r");
        }
    EXPECT_EQ(status(1).playing, 0);
    // It plays again when asked (and is stopped again the same way).
    send("play");
    EXPECT_EQ(status(1).playing, 1);
}

// Unknown selectors at the left inlet warn with the host's suggestion and change nothing; those the
// left inlet ignores stay silent; at a track inlet every message is data.
TEST_F(KasboTest, UnknownSelectorsAtTheLeftInletWarn) {
    struct Case {
        const char* message;
        const char* warning;  // null: no warning
    };
    for (const Case& c : {Case{"recrod", "doesn't understand \"recrod\"; did you mean \"record\"?"},
                          Case{"strat", "doesn't understand \"strat\""}, Case{"zzzzzz 1 2", "doesn't understand \"zzzzzz\""},
                          Case{"5", nullptr}, Case{"2.5", nullptr}, Case{"1 2 3", nullptr}, Case{"addevent 0 1", nullptr},
                          Case{"deleteeventat 0", nullptr}}) {
        SCOPED_TRACE(c.message);
        host::ConsoleCapture console;
        run(recorder(1) + "at 0 r record; at 5 r " + c.message + "; at 10 r:1 recrod 1;", 20);
        EXPECT_EQ(console.count(host::ConsoleLevel::warning), c.warning ? 1u : 0u);
        if (c.warning) {
            EXPECT_TRUE(console.contains(host::ConsoleLevel::warning, c.warning));
        }
        EXPECT_EQ(console.count(host::ConsoleLevel::error), 0u);
        TrackStatus s = status(1);
        EXPECT_EQ(s.recording, 1);
        EXPECT_EQ(s.eventcount, 1);  // "recrod 1" at the track inlet
    }
}

}  // namespace

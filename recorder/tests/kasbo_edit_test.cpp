// kasbo's edits by time ("addevent", "deleteeventat", "cleareventat") through the real chain: events
// made with "addevent" at track 1's inlet, played and printed with their logical times.
#include <cstdlib>

#include "host/console.h"
#include "kasbo_support.h"

namespace {

using namespace kasbotest;

// Track 1 with the ints 1, 2, ... added at the given track times.
std::string events(const std::vector<double>& times) {
    std::string s;
    int v = 1;
    for (double t : times) s += "at 0 r:1 addevent " + std::to_string(t) + " " + std::to_string(v++) + ";\n";
    return s;
}

TEST_F(KasboTest, DeleteClosesTheGapAndClearKeepsLaterTimes) {
    struct Case {
        const char* edit;
        Lines expected;
        double length;
    };
    for (const Case& c : {Case{"deleteeventat 200", {"1100.000 t1: 1", "1200.000 t1: 3"}, 200},
                          Case{"cleareventat 200", {"1100.000 t1: 1", "1300.000 t1: 3"}, 300}}) {
        SCOPED_TRACE(c.edit);
        Lines out = run(recorder(1) + events({100, 200, 300}) + "at 10 r:1 " + c.edit + "; at 1000 r play;", 3000);
        EXPECT_EQ(only(out, "t1:"), c.expected);
        TrackStatus s = status(1);
        EXPECT_EQ(s.eventcount, 2);
        EXPECT_EQ(s.recordedlength, c.length);
    }
}

TEST_F(KasboTest, DeleteMatchesAtomsButNotSelectors) {
    // At 200: an int 5, a message "foo 5", a bang, and an int 6.
    std::string p = recorder(1) + "at 0 r:1 addevent 200 5; at 0 r:1 addevent 200 foo 5; at 0 r:1 addevent 200 bang;"
                    "at 0 r:1 addevent 200 6; at 10 r:1 deleteeventat 200 5; at 1000 r play;";
    EXPECT_EQ(only(run(p, 3000), "t1:"), (Lines{"1200.000 t1: 6", "1200.000 t1: bang"}));
    // Two bangs at 200: either message without atoms removes both.
    for (const char* edit : {"deleteeventat 200", "cleareventat 200"}) {
        run(recorder(1) + "at 0 r:1 addevent 200 bang; at 0 r:1 addevent 200 bang; at 0 r:1 addevent 300 1;"
            "at 10 r:1 " + edit + ";", 20);
        EXPECT_EQ(status(1).eventcount, 1) << edit;
    }
}

TEST_F(KasboTest, AddEventGoesBeforeAnEventAtItsTimeAndExtendsTheLength) {
    std::string p = recorder(1) + events({200}) + "at 0 r:1 addevent 200 new; at 0 r:1 addevent 1200 last; at 1000 r play;";
    EXPECT_EQ(only(run(p, 5000), "t1:"), (Lines{"1200.000 t1: new", "1200.000 t1: 1", "2200.000 t1: last"}));
    EXPECT_EQ(status(1).recordedlength, 1200.0);
    // Before 0: at the front (starting before the pass, so not played), the next event keeping its time.
    p = recorder(1) + events({100}) + "at 0 r:1 addevent -50 early; at 1000 r play;";
    EXPECT_EQ(only(run(p, 5000), "t1:"), (Lines{"1100.000 t1: 1"}));
    EXPECT_EQ(status(1).eventcount, 2);
    EXPECT_EQ(status(1).delay, -50.0);
}

TEST_F(KasboTest, EditArgumentErrors) {
    host::ConsoleCapture console;
    run(recorder(1) + "at 0 r:1 addevent 100; at 0 r:1 deleteeventat; at 0 r cleareventat; at 0 r addevent 5 1;", 10);
    EXPECT_TRUE(console.contains(host::ConsoleLevel::error, "kasbo: addevent: not enough arguments"));
    EXPECT_TRUE(console.contains(host::ConsoleLevel::error, "kasbo: deleteeventat: not enough arguments"));
    EXPECT_TRUE(console.contains(host::ConsoleLevel::error, "kasbo: cleareventat: not enough arguments"));
    EXPECT_EQ(console.count(host::ConsoleLevel::error), 3u);
    EXPECT_EQ(status(1).eventcount, 0);  // at the left inlet: ignored
}

// Deleting the event a playing track waits for: the tick moves to the following event (or the end),
// never back to the first event.
TEST_F(KasboTest, DeletingThePendingEventMovesToTheNextOne) {
    struct Case {
        const char* edit;
        Lines expected;
    };
    for (const Case& c : {Case{"deleteeventat 500", {"1100.000 t1: 1", "1500.000 t1: 3", "1500.000 info: end 1"}},
                          Case{"cleareventat 500", {"1100.000 t1: 1", "1900.000 t1: 3", "1900.000 info: end 1"}},
                          Case{"deleteeventat 900", {"1100.000 t1: 1", "1500.000 t1: 2", "1500.000 info: end 1"}}}) {
        SCOPED_TRACE(c.edit);
        std::string p = recorder(1) + events({100, 500, 900}) + "at 1000 r play; at 1200 r:1 " + c.edit + ";";
        EXPECT_EQ(run(p, 5000), c.expected);
    }
    // The last event, while it is pending: the pass ends at the end point.
    std::string p = recorder(1) + events({100, 500}) + "at 0 r length 800; at 1000 r play; at 1200 r:1 cleareventat 500;";
    EXPECT_EQ(run(p, 5000), (Lines{"1100.000 t1: 1", "1800.000 info: end 1"}));
}

TEST_F(KasboTest, DeletingTheSteppedEventLetsNextContinue) {
    std::string p = recorder(1) + events({100, 500, 900}) +
                    "at 10 r next; at 20 r next; at 30 r:1 deleteeventat 500; at 40 r next;";
    EXPECT_EQ(run(p, 100), (Lines{"10.000 t1: 1", "10.000 info: 1 100.0 100.0", "20.000 t1: 2",
                                  "20.000 info: 1 400.0 500.0", "40.000 t1: 3", "40.000 info: 1 400.0 500.0"}));
}

// "addevent" on a playing track re-times from where the track is now: a pass from a selection start
// of 200 at timescale 50 (k = 2), the event added 100 track units ahead of the position.
TEST_F(KasboTest, AddEventOnAPlayingTrackRetimesFromThePositionNow) {
    std::string p = recorder(1) + events({100, 900}) +
                    "at 0 r length 1000; at 0 r selection 0.2 1; at 1000 r:1 play 1 50;"
                    "at 1600 r:1 addevent 600 7;";
    // At 1600 the track is at 200 + 600 / 2 = 500; the new event at 600 comes 100 * 2 ms later.
    EXPECT_EQ(run(p, 5000), (Lines{"1800.000 t1: 7", "2400.000 t1: 2", "2600.000 info: end 1"}));
}

TEST_F(KasboTest, TimeMatchingToleratesSumsOfFractionalDelays) {
    // Event 2's start is 0.1 + (0.7 - 0.5), a little below 0.3.
    std::string p = recorder(1) + "at 0 r:1 addevent 0.5 1; at 0 r:1 addevent 0.7 2; at 0 r:1 delay 0.1;"
                    "at 10 r:1 deleteeventat 0.3;";
    run(p, 20);
    EXPECT_EQ(status(1).eventcount, 1);
}

// "addevent" with "int" or "float": exactly one number of that type, as the inlet records it; any
// other form is refused with a warning and adds nothing.
TEST_F(KasboTest, AddEventIntAndFloatHoldExactlyOneNumber) {
    struct Case {
        const char* edit;
        Lines played;  // by a pass started at 1000
    };
    for (const Case& c : {Case{"addevent 100 int 7.9", {"1100.000 t1: 7"}}, Case{"addevent 100 int -7", {"1100.000 t1: -7"}},
                          Case{"addevent 100 float 2", {"1100.000 t1: 2.0"}},
                          Case{"addevent 100 float 1.5", {"1100.000 t1: 1.5"}}, Case{"addevent 100 int foo", {}},
                          Case{"addevent 100 int", {}}, Case{"addevent 100 float 1.5 2.5", {}},
                          Case{"addevent 100 float bar 2", {}}}) {
        SCOPED_TRACE(c.edit);
        host::ConsoleCapture console;
        const Lines out = run(recorder(1) + "at 0 r:1 " + c.edit + "; at 1000 r play;", 3000);
        EXPECT_EQ(only(out, "t1:"), c.played);
        EXPECT_EQ(status(1).eventcount, static_cast<std::int64_t>(c.played.size()));
        const bool refused = c.played.empty();
        EXPECT_EQ(console.contains(host::ConsoleLevel::warning, "kasbo: addevent: refused"), refused);
    }
}

// Deleting an event before the pending one brings the pending one closer: its tick is re-timed from
// the position now. Clearing keeps the later times.
TEST_F(KasboTest, DeletingAnEventBeforeThePendingOneRetimesIt) {
    struct Case {
        const char* edit;
        Lines expected;
    };
    for (const Case& c : {Case{"deleteeventat 100", {"1100.000 t1: 1", "1400.000 t1: 2", "1800.000 t1: 3", "1800.000 info: end 1"}},
                          Case{"cleareventat 100", {"1100.000 t1: 1", "1500.000 t1: 2", "1900.000 t1: 3", "1900.000 info: end 1"}}}) {
        SCOPED_TRACE(c.edit);
        // Events at 100, 500, 900; at 1200 the track is at 200 and waits for the event at 500.
        std::string p = recorder(1) + events({100, 500, 900}) + "at 1000 r play; at 1200 r:1 " + c.edit + ";";
        EXPECT_EQ(run(p, 5000), c.expected);
    }
}

// "next" keeps the start of the event it stands on; edits before it move that start as they move the
// event, so the next step reports the time the list now gives.
TEST_F(KasboTest, NextAfterAnEditReportsTheTimeTheListNowGives) {
    struct Case {
        const char* edit;
        const char* report;  // the step after the edit: track, delay, time
    };
    for (const Case& c : {Case{"deleteeventat 100", "1 400.0 800.0"}, Case{"cleareventat 100", "1 400.0 900.0"},
                          Case{"delay 50", "1 400.0 850.0"}, Case{"addevent 700 9", "1 200.0 700.0"},
                          Case{"deleteeventat 500", "1 400.0 500.0"}}) {
        SCOPED_TRACE(c.edit);
        // At 500 after two steps; event 3 starts at 900.
        const Lines out = run(recorder(1) + events({100, 500, 900, 1300}) +
                              "at 10 r next; at 20 r next; at 30 r:1 " + c.edit + "; at 40 r next;", 100);
        const Lines reports = only(out, "info:");
        ASSERT_EQ(reports.size(), 3u);
        EXPECT_EQ(reports[2], std::string("40.000 info: ") + c.report);
    }
}

// Touch insertion goes on from the last insertion: a run of messages touched in keeps time order, and
// the recorded length follows the last one past the end.
TEST_F(KasboTest, TouchedRunKeepsTimeOrderAndExtendsTheLength) {
    std::string p = recorder(1) + events({100, 200}) +
                    "at 1000 r play; at 1000 r touch 1; at 1050 r:1 7; at 1060 r:1 8; at 1060 r:1 9; at 1150 r:1 10;"
                    "at 1190 r stop; at 2000 r play;";
    // Touching deletes the events it passes (100); 7, 8, 9 and 10 go in at 50, 60, 60 and 150.
    EXPECT_EQ(only(run(p, 4000), "t1:"), (Lines{"2050.000 t1: 7", "2060.000 t1: 8", "2060.000 t1: 9",
                                                "2150.000 t1: 10", "2200.000 t1: 2"}));
    EXPECT_EQ(status(1).eventcount, 5);
    EXPECT_EQ(status(1).recordedlength, 200.0);
}

}  // namespace

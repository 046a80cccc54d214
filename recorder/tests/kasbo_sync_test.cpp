// kasbo and the host transport, driven from the patch by a "transport" box "tp": synced recording and
// playback, "quantize", "autostart", tempo changes. At 120 BPM the transport moves 0.96 ticks per ms.
#include <cstdlib>

#include "host/atomtext.h"
#include "host/attribute.h"
#include "host/transport.h"
#include "kasbo_support.h"

namespace {

using namespace kasbotest;

std::string with_transport(int tracks, const std::string& args = "") { return recorder(tracks, args) + "box tp transport;\n"; }

// The logical time of each printed line of `name`.
std::vector<double> times_of(const Lines& lines, std::string_view name) {
    std::vector<double> out;
    for (const std::string& l : only(lines, name)) out.push_back(std::strtod(l.c_str(), nullptr));
    return out;
}

void expect_times(const std::vector<double>& got, const std::vector<double>& want) {
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t k = 0; k < got.size(); ++k) EXPECT_NEAR(got[k], want[k], 0.002) << "line " << k;
}

// A pass started at tick 1000 with "quantize" 480: the event 500 ticks in lands on 1440; the next one,
// whose unquantized target is 1700, on 1920.
TEST_F(KasboTest, QuantizedSyncedPlaybackLandsOnTheGrid) {
    std::string p = with_transport(1, "1 @sync 1 @quantize 480") +
                    "at 0 r:1 addevent 500 1; at 0 r:1 addevent 700 2; at 0 tp locate 1000; at 0 tp start; at 0 r play;";
    expect_times(times_of(run(p, 3000), "t1:"), {(1440 - 1000) / 0.96, (1920 - 1000) / 0.96});
    // Without quantization the synced delays are the real delays in ticks.
    p = with_transport(1, "1 @sync 1") + "at 0 r:1 addevent 500 1; at 0 r:1 addevent 700 2; at 0 tp start; at 0 r play;";
    expect_times(times_of(run(p, 3000), "t1:"), {500 / 0.96, 700 / 0.96});
}

// Recorded synced at 240 BPM (1.92 ticks per ms): the delays and the recorded length are ticks, so
// the whole phrase plays (and at 120 BPM it takes twice as long).
TEST_F(KasboTest, SyncedRecordingKeepsItsLengthInTicks) {
    std::string p = with_transport(1, "1 @sync 1") +
                    "at 0 tp tempo 240; at 0 tp start; at 0 r record; at 100 r:1 1; at 200 r:1 2; at 300 r:1 3;"
                    "at 400 r:1 4; at 500 r stop; at 1000 r play;";
    Lines out = run(p, 3000);
    expect_times(times_of(out, "t1:"), {1100, 1200, 1300, 1400});
    EXPECT_DOUBLE_EQ(status(1).recordedlength, 768.0);
    p = with_transport(1, "1 @sync 1") +
        "at 0 tp tempo 240; at 0 tp start; at 0 r record; at 100 r:1 1; at 400 r:1 4; at 500 r stop;"
        "at 900 tp tempo 120; at 1000 r play;";
    expect_times(times_of(run(p, 3000), "t1:"), {1200, 1800});
}

TEST_F(KasboTest, TicksRecordedSyncedPlayUnsyncedAsMilliseconds) {
    std::string p = with_transport(1, "1 @sync 1") +
                    "at 0 tp start; at 0 r record; at 100 r:1 1; at 200 r:1 2; at 300 r stop; at 400 r sync 0;"
                    "at 1000 r play;";
    expect_times(times_of(run(p, 3000), "t1:"), {1096, 1192});
}

// A tempo change every 100 ms (240 and 120 BPM in turn) while a synced track waits 960 ticks: the
// wait keeps its target, reached at 700 ms (96 + 192 + 96 + 192 + 96 + 192 + 96 ticks).
TEST_F(KasboTest, TempoChangesDoNotStarveSyncedTracks) {
    std::string p = with_transport(1, "1 @sync 1") + "at 0 r:1 addevent 960 1; at 0 tp start; at 0 r play;";
    for (int t = 100; t < 2000; t += 100) p += "at " + std::to_string(t) + " tp tempo " + (t % 200 ? "240" : "120") + ";";
    expect_times(times_of(run(p, 5000), "t1:"), {700});
}

// "stop" cancels the pending tick on either mechanism, whatever "sync" is now.
TEST_F(KasboTest, SwitchingSyncWhileATickIsPendingStillCancelsIt) {
    std::string p = with_transport(1) + "at 0 r:1 addevent 500 1; at 0 r play; at 200 r sync 1; at 300 r stop;";
    EXPECT_EQ(only(run(p, 2000), "t1:"), Lines{});
    p = with_transport(1, "1 @sync 1") + "at 0 r:1 addevent 500 1; at 0 tp start; at 0 r play; at 200 r sync 0; at 300 r stop;";
    EXPECT_EQ(only(run(p, 2000), "t1:"), Lines{});
}

// A re-timing on the grid aims at now + r. Events at ticks 480 and 1920, "quantize" 240; "speed 2" at
// tick 1200 (1250 ms): the rest, 720 track ticks, takes 360 ticks: 1560, on the grid 1680.
TEST_F(KasboTest, QuantizedRetimingAimsAtNowPlusTheDelay) {
    std::string p = with_transport(1, "1 @sync 1 @quantize 240") +
                    "at 0 r:1 addevent 480 1; at 0 r:1 addevent 1920 2; at 0 tp start; at 0 r play; at 1250 r speed 2;";
    expect_times(times_of(run(p, 5000), "t1:"), {480 / 0.96, 1680 / 0.96});
}

// An event added behind the position becomes due at once: the negative delay goes to the time
// value as 0 (refused, it would keep its old value).
TEST_F(KasboTest, NegativeSyncedDelayFiresAtOnce) {
    std::string p = with_transport(1, "1 @sync 1") +
                    "at 0 r:1 addevent 960 1; at 0 tp start; at 0 r play; at 500 r:1 addevent 100 early;";
    Lines out = only(run(p, 5000), "t1:");
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0], "500.000 t1: early");
    EXPECT_NEAR(std::strtod(out[1].c_str(), nullptr), 500 + 860 / 0.96, 0.002);  // 860 ticks after the added event
}

// "autostart" at bar 5 (tick 7680 in 4/4, 8000 ms at 120 BPM): both tracks start together.
TEST_F(KasboTest, AutostartStartsEveryTrackAtThePosition) {
    std::string base = with_transport(2, "2 @autostarttime 5.1.0") + "at 0 r:1 addevent 100 1; at 0 r:2 addevent 200 2; at 0 tp start;";
    Lines out = run(base + "at 10 r autostart 1;", 10000);
    expect_times(times_of(out, "t1:"), {8100});
    expect_times(times_of(out, "t2:"), {8200});
    // Off before then: nothing starts.
    out = run(base + "at 10 r autostart 1; at 5000 r autostart 0;", 10000);
    EXPECT_EQ(only(out, "t1:"), Lines{});
    EXPECT_EQ(only(out, "t2:"), Lines{});
}

}  // namespace

namespace {

using namespace kasbotest;

// A synced wait follows the transport: stopped for 1000 ms, the event 500 ticks in comes 1000 ms late.
TEST_F(KasboTest, SyncedWaitPausesWhileTheTransportIsStopped) {
    std::string p = recorder(1, "1 @sync 1") + "box tp transport;\n"
                    "at 0 r:1 addevent 480 1; at 0 tp start; at 0 r play; at 200 tp stop; at 1200 tp start;";
    Lines out = only(run(p, 3000), "t1:");
    ASSERT_EQ(out.size(), 1u);
    EXPECT_NEAR(std::strtod(out[0].c_str(), nullptr), 1500.0, 0.002);  // 480 ticks = 500 ms, plus 1000
}

TEST_F(KasboTest, CanScheduleAnswersAndTimeAttributes) {
    ASSERT_TRUE(load("box r kasbo 2;"));
    auto can = host::find_method<host::CanScheduleCall>(box("r"), host::intern("canschedule"));
    ASSERT_TRUE(can);
    EXPECT_EQ(can(host::intern("autostarttime")), 0);
    send("autostart", {i(1)});
    EXPECT_EQ(can(host::intern("autostarttime")), 1);
    EXPECT_EQ(can(host::intern("quantize")), 0);
    EXPECT_EQ(can(host::intern("interval")), 0);
    host::Class* c = box("r")->cls;
    auto meta = [&](const char* name, const char* key) {
        host::Attribute* a = host::class_find_attribute(c, host::intern(name));
        const host::AtomVector* m = a ? host::attr_meta(a, key) : nullptr;
        return m && !m->empty() ? std::string(m->front().is_symbol() ? m->front().v.s->name : "1") : std::string();
    };
    EXPECT_EQ(meta("sync", "label"), "Sync to Transport");
    EXPECT_EQ(meta("sync", "category"), "Timing");
    EXPECT_EQ(meta("autostart", "label"), "Autostart");
    EXPECT_EQ(meta("quantize", "label"), "Quantization");
    EXPECT_EQ(meta("autostarttime", "label"), "Autostart Time");
    EXPECT_EQ(meta("interval", "invisible"), "1");
    EXPECT_EQ(meta("bindto", "label"), "Bound Objects for Tracks");
    // "quantize" reads a bare number as ticks; "autostarttime" is a position.
    send("quantize", {i(240)});
    send("autostarttime", {sym("5.1.0")});
    host::AtomVector v;
    host::object_attr_get(box("r"), host::intern("quantize"), v);
    EXPECT_EQ(host::atoms_to_text(v), "240 ticks");
    host::object_attr_get(box("r"), host::intern("autostarttime"), v);
    EXPECT_EQ(host::atoms_to_text(v), "5.1.0");
}

// A synced delay is the distance the transport moved: at 120 BPM (0.96 ticks a ms) for 500 ms, then
// 60 BPM (0.48) for 500 ms, the event at 1000 ms lies 480 + 240 = 720 ticks after the one at 0, and
// "definelengthandstop" there gives a length of 720 ticks. Played at 120 BPM, 720 ticks take 750 ms.
TEST_F(KasboTest, SyncedRecordingAcrossATempoChangeCountsTheTicksMoved) {
    for (const char* stopper : {"stop", "definelengthandstop"}) {
        SCOPED_TRACE(stopper);
        std::string p = with_transport(1, "1 @sync 1") +
                        "at 0 tp start; at 0 r record; at 0 r:1 1; at 500 tp tempo 60; at 1000 r:1 2; at 1000 r " +
                        stopper + "; at 1500 tp tempo 120; at 2000 r play;";
        expect_times(times_of(run(p, 4000), "t1:"), {2000, 2750});
        TrackStatus s = status(1);
        EXPECT_DOUBLE_EQ(s.recordedlength, 720.0);
        EXPECT_DOUBLE_EQ(s.length, std::string(stopper) == "stop" ? 0.0 : 720.0);
    }
}

// A quantized pass from a selection start S = 480 (of 1920 ticks) counts the grid from the pass's
// origin: the event at S plays at once and the one at 960 at tick 480 of the transport (500 ms),
// like a pass from 0 with the events at 0 and 480.
TEST_F(KasboTest, QuantizedPassFromASelectionStartCountsFromThePassOrigin) {
    std::string p = with_transport(1, "1 @sync 1 @quantize 480") +
                    "at 0 r:1 addevent 480 1; at 0 r:1 addevent 960 2; at 0 r:1 length 1920; at 0 r selection 0.25 1;"
                    "at 0 tp start; at 0 r play;";
    expect_times(times_of(run(p, 3000), "t1:"), {0, 500});
}

// "sync" switched during a pass: the pass goes on in the units it started with; the next pass takes
// the new setting.
TEST_F(KasboTest, SwitchingSyncTakesEffectAtTheNextPass) {
    struct Case {
        const char* args;
        const char* switched;
        std::vector<double> times;
    };
    for (const Case& c : {Case{"1", "sync 1", {500, 1000, 2000 + 500 / 0.96, 2000 + 1000 / 0.96}},
                          Case{"1 @sync 1", "sync 0", {500, 1000, 2480, 2960}}}) {
        SCOPED_TRACE(c.switched);
        // Events at 500 and 1000 (ms when unsynced); synced at 480 and 960 ticks.
        const bool synced = std::string(c.args) != "1";
        std::string p = with_transport(1, c.args) + (synced ? "at 0 r:1 addevent 480 1; at 0 r:1 addevent 960 2;"
                                                            : "at 0 r:1 addevent 500 1; at 0 r:1 addevent 1000 2;") +
                        "at 0 tp start; at 0 r play; at 200 r " + c.switched + "; at 2000 r play;";
        expect_times(times_of(run(p, 5000), "t1:"), c.times);
    }
}

}  // namespace

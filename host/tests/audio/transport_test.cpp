// The host transport, tempo sources and time values: conversions, the text forms of time values,
// firing times (quantized or not, waiting for the transport), the arithmetic of transport-locked
// playback, the requests owners get when the timeline changes, and the "transport" box in a patch.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <initializer_list>
#include <map>
#include <string>
#include <vector>

#include "host/clock.h"
#include "host/host.h"
#include "host/notify.h"
#include "host/patch.h"
#include "host/runtime.h"
#include "host/transport.h"
#include "host/transport_control.h"

namespace {

using namespace host;
using Log = std::vector<std::string>;

struct Value {
    Atom atom;
    Value(int i) : atom(Atom::of_int(i)) {}
    Value(double f) : atom(Atom::of_float(f)) {}
    Value(const char* s) : atom(Atom::of_symbol(intern(s))) {}
};
AtomVector atoms(std::initializer_list<Value> values) {
    AtomVector out;
    for (const Value& v : values) out.push_back(v.atom);
    return out;
}
Symbol* sym(const char* s) { return intern(s); }

// ms of `ticks` at `bpm`, computed from the definition (480 ticks per beat).
double ms_of(double ticks, double bpm) { return ticks / 480.0 * 60000.0 / bpm; }

// A time value firing: which object and attribute, the logical time and the transport's ticks.
struct Firing {
    std::int64_t id;
    std::string attr;
    double time;
    double ticks;
};
std::vector<Firing> g_fired;
Log g_requests;  // "canschedule <attr>", "reschedule <attr>", "notify <message>"

// "timed" (answers "canschedule" and "reschedule") and "timed_plain" (neither). Time attributes:
// "delay" (a bare number is ms), "grid" (a bare number is ticks), "at" (a position).
// Messages: "go" schedules delay, "goq" schedules delay quantized by grid, "goat" schedules at,
// "halt" stops delay, "can <n>" sets the answer to "canschedule at".
struct Timed {
    Object head;
    std::int64_t id;
    TimeValue* delay;
    TimeValue* grid;
    TimeValue* at;
    std::int64_t can_at;
};

Class* s_timed = nullptr;
Class* s_timed_plain = nullptr;

const char* attr_of(const Timed* x, const TimeValue* tv) {
    return tv == x->delay ? "delay" : tv == x->grid ? "grid" : tv == x->at ? "at" : "?";
}

void timed_fired(Timed* x, TimeValue* tv) {
    g_fired.push_back({x->id, attr_of(x, tv), logical_time(), tempo_source_ticks(time_value_tempo_source(tv))});
}

Timed* timed_new(Symbol* name, Atoms args) {
    auto* x = object_alloc<Timed>(name == sym("timed") ? s_timed : s_timed_plain);
    x->id = attr_args_offset(args) > 0 ? args[0].as_int() : 0;
    x->delay = time_value_new<timed_fired>(as_object(x), sym("delay"));
    x->grid = time_value_new<timed_fired>(as_object(x), sym("grid"), time_flag_ticks);
    x->at = time_value_new<timed_fired>(as_object(x), sym("at"), time_flag_position);
    x->can_at = 1;
    return x;
}
void timed_free(Timed* x) {
    time_value_free(x->delay);
    time_value_free(x->grid);
    time_value_free(x->at);
}

void timed_go(Timed* x) { time_value_schedule(x->delay, nullptr); }
void timed_goq(Timed* x) { time_value_schedule(x->delay, x->grid); }
void timed_goat(Timed* x) { time_value_schedule(x->at, nullptr); }
void timed_halt(Timed* x) { time_value_stop(x->delay); }
void timed_can(Timed* x, std::int64_t n) { x->can_at = n; }

std::int64_t timed_canschedule(Timed* x, Symbol* attr) {
    g_requests.push_back(std::string("canschedule ") + attr->name);
    return attr == sym("at") ? x->can_at : 0;
}
// Sets delay again quantized by grid; leaves anything else stopped.
void timed_reschedule(Timed* x, TimeValue* tv) {
    g_requests.push_back(std::string("reschedule ") + attr_of(x, tv));
    if (tv == x->delay) time_value_schedule(tv, x->grid);
}
void timed_notify(Timed*, Symbol*, Symbol* message, Object*, void* data) {
    if (data == tempo_source_find(nullptr)) g_requests.push_back(std::string("notify ") + message->name);
}

void register_timed() {
    if (s_timed) return;
    for (const char* name : {"timed", "timed_plain"}) {
        Class* c = class_new<timed_new, timed_free>(name);
        class_add_method<timed_go>(c, "go");
        class_add_method<timed_goq>(c, "goq");
        class_add_method<timed_goat>(c, "goat");
        class_add_method<timed_halt>(c, "halt");
        class_add_method<timed_can>(c, "can");
        class_add_method<timed_notify>(c, "notify");
        class_add_time_attribute<&Timed::delay>(c, "delay");
        class_add_time_attribute<&Timed::grid>(c, "grid");
        class_add_time_attribute<&Timed::at>(c, "at");
        if (name == std::string("timed")) {
            class_add_method<timed_canschedule>(c, "canschedule");
            class_add_method<timed_reschedule>(c, "reschedule");
            s_timed = c;
        } else {
            s_timed_plain = c;
        }
        class_register(c, Namespace::box);
    }
}

class transport_test : public ::testing::Test {
protected:
    void SetUp() override {
        register_timed();
        runtime::reset_time();
        g_fired.clear();
        g_requests.clear();
    }
    void TearDown() override {
        for (Object* o : objects_) object_free(o);
        runtime::reset_time();
    }

    Timed* make(const char* cls, const AtomVector& args = {}) {
        Object* o = object_new(Namespace::box, sym(cls), args);
        EXPECT_NE(o, nullptr);
        objects_.push_back(o);
        return detail::record_of<Timed>(o);
    }
    static void send(Timed* x, const char* selector, const AtomVector& args = {}) {
        object_send(as_object(x), sym(selector), args);
    }
    static void at(double time, std::function<void()> fn) { runtime::schedule_at(time, std::move(fn)); }
    static std::string get(Timed* x, const char* attr) {
        AtomVector v;
        object_attr_get(as_object(x), sym(attr), v);
        return atoms_to_text(v);
    }
    // Logical times at which each object's attribute fired, in order.
    static std::map<std::string, std::vector<double>> fired() {
        std::map<std::string, std::vector<double>> out;
        for (const Firing& f : g_fired) out[std::to_string(f.id) + " " + f.attr].push_back(f.time);
        return out;
    }

    std::vector<Object*> objects_;
};

TEST_F(transport_test, ConversionsAndTheTimeline) {
    TempoSource* ts = tempo_source_find(common_symbols().empty);
    ASSERT_NE(ts, nullptr);
    EXPECT_EQ(tempo_source_find(sym("elsewhere")), nullptr);
    EXPECT_DOUBLE_EQ(tempo_source_ticks_to_ms(ts, 1), 1000.0 / 960.0);  // 120 BPM
    EXPECT_DOUBLE_EQ(tempo_source_ms_to_ticks(ts, 1000), 960.0);

    struct Case {
        int numerator, denominator;
        runtime::BarsBeatsUnits position;
        double ticks;
    };
    const std::vector<Case> cases = {
        {4, 4, {5, 1, 0}, 7680},             // 4 bars of 4 x 480
        {4, 4, {1, 1, 0}, 0},
        {4, 4, {2, 3, 120}, 1920 + 960 + 120},
        {3, 4, {5, 1, 0}, 4 * 3 * 480},
        {6, 8, {2, 4, 60}, 6 * 240 + 3 * 240 + 60},  // an eighth is 240 ticks
        {7, 8, {3, 1, 0}, 2 * 7 * 240},
        {2, 2, {2, 2, 10}, 1920 + 960 + 10},  // a half note is 960 ticks
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.numerator) + "/" + std::to_string(c.denominator));
        ASSERT_EQ(runtime::transport_set_time_signature(c.numerator, c.denominator), 0);
        EXPECT_DOUBLE_EQ(runtime::transport_position_to_ticks(c.position), c.ticks);
        runtime::BarsBeatsUnits back = runtime::transport_ticks_to_position(c.ticks);
        EXPECT_EQ(back.bars, c.position.bars);
        EXPECT_EQ(back.beats, c.position.beats);
        EXPECT_DOUBLE_EQ(back.units, c.position.units);
    }
    runtime::transport_set_time_signature(4, 4);

    // Ticks advance while the transport runs; a tempo change keeps the position continuous.
    runtime::transport_start();
    runtime::run_until(1000);
    EXPECT_DOUBLE_EQ(tempo_source_ticks(ts), 960);
    ASSERT_EQ(runtime::transport_set_tempo(60), 0);
    EXPECT_DOUBLE_EQ(tempo_source_ticks(ts), 960);
    runtime::run_until(2000);
    EXPECT_DOUBLE_EQ(tempo_source_ticks(ts), 960 + 480);
    runtime::transport_stop();
    runtime::run_until(3000);
    EXPECT_DOUBLE_EQ(tempo_source_ticks(ts), 1440);
    ASSERT_EQ(runtime::transport_locate(runtime::BarsBeatsUnits{5, 1, 0}), 0);
    runtime::transport_start();
    runtime::run_until(3500);
    runtime::TransportState s = runtime::transport_state();
    EXPECT_TRUE(s.running);
    EXPECT_DOUBLE_EQ(s.ticks, 7680 + 240);  // 500 ms at 60 BPM
    EXPECT_EQ(s.position.bars, 5);
    EXPECT_EQ(s.position.beats, 1);
    EXPECT_DOUBLE_EQ(s.position.units, 240);

    // Refused settings change nothing.
    EXPECT_EQ(runtime::transport_set_tempo(0), -1);
    EXPECT_EQ(runtime::transport_set_tempo(-5), -1);
    EXPECT_EQ(runtime::transport_set_tempo(std::nan("")), -1);
    EXPECT_EQ(runtime::transport_set_time_signature(3, 5), -1);
    EXPECT_EQ(runtime::transport_set_time_signature(0, 4), -1);
    EXPECT_EQ(runtime::transport_locate(-1.0), -1);
    EXPECT_EQ(runtime::transport_locate(runtime::BarsBeatsUnits{0, 1, 0}), -1);
    s = runtime::transport_state();
    EXPECT_DOUBLE_EQ(s.tempo, 60);
    EXPECT_EQ(s.timesig_numerator, 4);
    EXPECT_DOUBLE_EQ(s.ticks, 7920);
}

TEST_F(transport_test, TimeValueUnits) {
    Timed* x = make("timed");
    EXPECT_DOUBLE_EQ(time_value_ticks(x->delay), 0);  // unset
    EXPECT_EQ(get(x, "delay"), "0 ms");
    EXPECT_EQ(get(x, "grid"), "0 ticks");

    struct Case {
        const char* attr;
        AtomVector value;
        double ticks;      // at 120 BPM in 4/4
        const char* text;  // read back
    };
    const std::vector<Case> cases = {
        {"delay", atoms({"1n"}), 1920, "1n"},
        {"delay", atoms({"4n"}), 480, "4n"},
        {"delay", atoms({"8nd"}), 360, "8nd"},
        {"delay", atoms({"16nt"}), 80, "16nt"},
        {"delay", atoms({"1nd"}), 2880, "1nd"},
        {"delay", atoms({"2nt"}), 640, "2nt"},
        {"delay", atoms({"128n"}), 15, "128n"},
        {"delay", atoms({250}), 240, "250 ms"},
        {"delay", atoms({100, "ms"}), 96, "100 ms"},
        {"delay", atoms({480, "ticks"}), 480, "480 ticks"},
        {"delay", atoms({2.5, "ticks"}), 2.5, "2.5 ticks"},
        {"delay", atoms({"1.0.0"}), 1920, "1.0.0"},  // durations count bars and beats from 0
        {"delay", atoms({"0.1.0"}), 480, "0.1.0"},
        {"delay", atoms({"2.1.120"}), 3840 + 480 + 120, "2.1.120"},
        {"grid", atoms({240}), 240, "240 ticks"},
        {"grid", atoms({100, "ms"}), 96, "100 ms"},
        {"at", atoms({"5.1.0"}), 7680, "5.1.0"},  // positions count from 1.1.0
        {"at", atoms({"1.1.0"}), 0, "1.1.0"},
        {"at", atoms({"2.3.120"}), 1920 + 960 + 120, "2.3.120"},
        {"at", atoms({960, "ticks"}), 960, "960 ticks"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.attr) + " " + atoms_to_text(c.value));
        ASSERT_EQ(object_attr_set(as_object(x), sym(c.attr), c.value), 0);
        TimeValue* tv = c.attr == std::string("delay") ? x->delay : c.attr == std::string("grid") ? x->grid : x->at;
        EXPECT_DOUBLE_EQ(time_value_ticks(tv), c.ticks);
        EXPECT_DOUBLE_EQ(time_value_ms(tv), ms_of(c.ticks, 120));
        EXPECT_EQ(get(x, c.attr), c.text);
    }

    // Refused forms keep the value and say so.
    const std::vector<std::pair<const char*, AtomVector>> refused = {
        {"delay", atoms({"4x"})},        {"delay", atoms({"3n"})},          {"delay", atoms({"256n"})},
        {"delay", atoms({"5.1"})},       {"delay", atoms({"5.1.0.0"})},     {"delay", atoms({"5..0"})},
        {"delay", atoms({"ms"})},        {"delay", atoms({100, "bars"})},   {"delay", atoms({-5})},
        {"delay", atoms({"4n", "ms"})},  {"delay", atoms({1, 2})},          {"at", atoms({"0.1.0"})},
        {"at", atoms({"1.0.0"})},
    };
    object_attr_set(as_object(x), sym("delay"), atoms({"4n"}));
    for (const auto& [attr, value] : refused) {
        SCOPED_TRACE(std::string(attr) + " " + atoms_to_text(value));
        std::string before = get(x, attr);
        ConsoleCapture console;
        EXPECT_EQ(object_attr_set(as_object(x), sym(attr), value), -1);
        EXPECT_TRUE(console.contains(ConsoleLevel::error, "setting refused"));
        EXPECT_EQ(get(x, attr), before);
    }

    // The object API takes ms and ticks; bars.beats.units follow the time signature.
    EXPECT_EQ(time_value_set(x->delay, 48, sym("ticks")), 0);
    EXPECT_DOUBLE_EQ(time_value_ticks(x->delay), 48);
    EXPECT_EQ(time_value_set(x->delay, 1, sym("bars")), -1);
    runtime::transport_set_time_signature(3, 4);
    object_attr_set(as_object(x), sym("delay"), atoms({"1.0.0"}));
    object_attr_set(as_object(x), sym("at"), atoms({"2.1.0"}));
    EXPECT_DOUBLE_EQ(time_value_ticks(x->delay), 1440);
    EXPECT_DOUBLE_EQ(time_value_ticks(x->at), 1440);

    // "@name" arguments set time attributes at creation.
    Timed* y = make("timed", atoms({7, "@delay", "8nd", "@grid", 100, "ms", "@at", "3.1.0"}));
    EXPECT_EQ(y->id, 7);
    EXPECT_EQ(get(y, "delay"), "8nd");
    EXPECT_EQ(get(y, "grid"), "100 ms");
    EXPECT_DOUBLE_EQ(time_value_ticks(y->at), 2 * 1440);
}

TEST_F(transport_test, TimeValuesFireAtExactLogicalTimes) {
    struct Case {
        const char* message;  // "go", "goq" or "goat"
        AtomVector delay, grid, at;
        double scheduled_at;
        double fires_at;  // negative: never
    };
    // 120 BPM from 0 in 4/4: a tick is 1000/960 ms, a quarter 500 ms, a bar 2000 ms.
    const std::vector<Case> cases = {
        {"go", atoms({"4n"}), {}, {}, 0, 500},
        {"go", atoms({"16nt"}), {}, {}, 0, ms_of(80, 120)},
        {"go", atoms({100, "ms"}), {}, {}, 30, 130},
        {"go", atoms({"1.0.0"}), {}, {}, 100, 2100},
        {"go", atoms({0, "ticks"}), {}, {}, 300, 300},
        {"goq", atoms({"4n"}), atoms({"1n"}), {}, 100, 2000},    // 96 + 480 ticks, up to 1920
        {"goq", atoms({"8n"}), atoms({"4n"}), {}, 250, 500},     // 240 + 240: on the grid already
        {"goq", atoms({100, "ms"}), atoms({"4n"}), {}, 0, 500},  // 96 ticks, up to 480
        {"goq", atoms({"4n"}), atoms({0}), {}, 50, 550},         // a grid of 0 does not quantize
        {"goat", {}, {}, atoms({"2.1.0"}), 0, 2000},
        {"goat", {}, {}, atoms({"1.1.0"}), 100, -1},  // already passed
    };
    runtime::transport_start();
    for (std::size_t k = 0; k < cases.size(); ++k) {
        const Case& c = cases[k];
        Timed* x = make("timed_plain", atoms({static_cast<int>(k)}));
        if (!c.delay.empty()) object_attr_set(as_object(x), sym("delay"), c.delay);
        if (!c.grid.empty()) object_attr_set(as_object(x), sym("grid"), c.grid);
        if (!c.at.empty()) object_attr_set(as_object(x), sym("at"), c.at);
        at(c.scheduled_at, [x, m = c.message] { send(x, m); });
    }
    runtime::run_until(5000);
    auto times = fired();
    for (std::size_t k = 0; k < cases.size(); ++k) {
        const Case& c = cases[k];
        SCOPED_TRACE(std::string(c.message) + " case " + std::to_string(k));
        std::string key = std::to_string(k) + (c.message == std::string("goat") ? " at" : " delay");
        if (c.fires_at < 0) EXPECT_EQ(times.count(key), 0u);
        else EXPECT_EQ(times[key], std::vector<double>{c.fires_at});
    }
}

TEST_F(transport_test, TickValuesWaitForTheTransportAndStopCancels) {
    Timed* ticks = make("timed_plain", atoms({1, "@delay", "4n"}));
    Timed* ms = make("timed_plain", atoms({2, "@delay", 100}));
    Timed* start = make("timed_plain", atoms({3, "@at", "1.1.0"}));
    Timed* halted = make("timed_plain", atoms({4, "@delay", "4n"}));
    for (Timed* x : {ticks, ms, halted}) send(x, "go");
    send(start, "goat");
    at(50, [=] { send(halted, "halt"); });
    at(300, [] { runtime::transport_start(); });
    // Scheduled again at 1000 (672 ticks), paused from 1200 (192 ticks elapsed) to 2000.
    at(1000, [=] { send(ticks, "go"); });
    at(1200, [] { runtime::transport_stop(); });
    at(2000, [] { runtime::transport_start(); });
    runtime::run_until(5000);
    EXPECT_EQ(fired(), (std::map<std::string, std::vector<double>>{
                           {"1 delay", {800, 2000 + ms_of(480 - 192, 120)}},
                           {"2 delay", {100}},
                           {"3 at", {300}},  // a position fires once, when the transport gets there
                       }));
    EXPECT_FALSE(time_value_is_scheduled(halted->delay));
    EXPECT_TRUE(time_value_is_scheduled(start->at));  // positions stay scheduled until stopped
}

// Transport-locked playback with a 480-tick grid: the next event's target tick goes to the nearest
// multiple of the grid, a fraction above 0.49 rounding up; a grid point behind the transport fires at
// once. Computed here from the API's results, as a sequencer would.
TEST_F(transport_test, QuantizedSyncedSchedulingFromTheApi) {
    struct Case {
        double now, target;
        double grid_tick;  // where it fires
    };
    const std::vector<Case> cases = {
        {1000, 1000 + 500, 1440},  // 1500 / 480 = 3.125
        {1000, 1700, 1920},        // 3.54...
        {3000, 1500, 3000},        // 1440 is behind: at once
    };
    Timed* x = make("timed", atoms({1, "@grid", 480, "ticks"}));
    TempoSource* ts = time_value_tempo_source(x->delay);
    ASSERT_EQ(ts, tempo_source_find(common_symbols().empty));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        runtime::reset_time();
        g_fired.clear();
        runtime::transport_locate(c.now);
        runtime::transport_start();
        double q = time_value_ticks(x->grid);
        double now = tempo_source_ticks(ts);
        double n = std::trunc(c.target / q);
        if (c.target / q - n > 0.49) n += 1;
        double v = std::max(0.0, n * q - now);
        time_value_set(x->delay, v, sym("ticks"));
        time_value_schedule(x->delay, nullptr);
        runtime::run_until(5000);
        ASSERT_EQ(g_fired.size(), 1u);
        EXPECT_NEAR(g_fired[0].ticks, c.grid_tick, 1e-9);
        EXPECT_DOUBLE_EQ(g_fired[0].time, ms_of(c.grid_tick - c.now, 120));
    }
}

// Tempo changes and locates take every time value on the transport off the schedule and ask its
// owner: "canschedule" non-zero (or an owner with neither call) lets the host keep the target;
// otherwise "reschedule" lets the owner set it again.
TEST_F(transport_test, TimelineChangesAskTheOwners) {
    struct Case {
        const char* change;
        std::function<void()> apply;  // at 250 ms = 240 ticks
        std::map<std::string, std::vector<double>> fires;
        const char* notification;
    };
    const std::vector<Case> cases = {
        {"tempo 60", [] { runtime::transport_set_tempo(60); },
         {
             // "reschedule": from 240, 4n quantized by 1n is 1920; 1680 ticks at 60 BPM.
             {"1 delay", {250 + ms_of(1680, 60)}},
             // "canschedule" 1: bar 3 stays at 3840.
             {"1 at", {250 + ms_of(3840 - 240, 60)}},
             // Neither call: the target stays, 240 ticks remain.
             {"2 delay", {250 + ms_of(240, 60)}},
             {"3 delay", {1000}},  // milliseconds do not follow the transport
         },
         "tempo_changed"},
        {"locate 5.1.0", [] { runtime::transport_locate(7680); },
         {
             {"1 delay", {250 + ms_of(9600 - 7680, 120)}},  // 7680 + 480, up to 9600
             // bar 3 is behind now: no firing.
             {"2 delay", {500}},  // the 240 remaining ticks move with the locate
             {"3 delay", {1000}},
         },
         "located"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.change);
        runtime::reset_time();
        g_fired.clear();
        g_requests.clear();
        Timed* owner = make("timed", atoms({1, "@delay", "4n", "@grid", "1n", "@at", "3.1.0"}));
        Timed* plain = make("timed_plain", atoms({2, "@delay", "4n"}));
        Timed* ms = make("timed", atoms({3, "@delay", 1000}));
        tempo_source_attach(time_value_tempo_source(plain->delay), as_object(plain));
        runtime::transport_start();
        for (Timed* x : {owner, plain, ms}) send(x, "go");
        send(owner, "goat");
        at(250, c.apply);
        runtime::run_until(10000);
        EXPECT_EQ(fired(), c.fires);
        EXPECT_EQ(g_requests, (Log{"notify started", "canschedule delay", "reschedule delay", "canschedule at",
                                   std::string("notify ") + c.notification}));
        tempo_source_detach(time_value_tempo_source(plain->delay), as_object(plain));
    }
}

TEST_F(transport_test, PositionsFireAgainAfterALocateBackWhileTheOwnerAllows) {
    Timed* x = make("timed", atoms({1, "@at", "2.1.0"}));
    runtime::transport_start();
    send(x, "goat");
    at(3000, [] { runtime::transport_locate(0); });  // bar 2 again at 5000
    // Moved while scheduled: at 5500 the transport is at 2400 ticks, bar 3 is 1440 ticks later.
    at(5500, [=] { object_attr_set(as_object(x), sym("at"), atoms({"3.1.0"})); });
    at(8000, [=] { send(x, "can", atoms({0})); });
    at(8000, [] { runtime::transport_locate(0); });  // "canschedule" 0: the owner leaves it stopped
    runtime::run_until(20000);
    EXPECT_EQ(fired(), (std::map<std::string, std::vector<double>>{{"1 at", {2000, 5000, 5500 + ms_of(1440, 120)}}}));
    EXPECT_EQ(g_requests, (Log{"canschedule at", "canschedule at", "canschedule at", "reschedule at"}));
    EXPECT_FALSE(time_value_is_scheduled(x->at));
}

TEST_F(transport_test, TransportBoxInAPatch) {
    std::vector<std::string> printed;
    auto previous = runtime::set_print_sink([&](double t, std::string_view, std::string_view text) {
        printed.push_back(std::to_string(static_cast<int>(t)) + " " + std::string(text));
    });
    std::string why;
    auto patch = Patch::load_text(
        "box t transport; box p print; connect t 0 p 0;"
        "at 0 t tempo 90; at 0 t start;"
        "at 1000 t bang;"  // 720 ticks at 90 BPM
        "at 1000 t timesig 3 4; at 1000 t locate 5.1.0; at 1000 t bang;"
        "at 2000 t stop; at 2500 t bang;"
        "at 2500 t locate 7680; at 2500 t bang;"
        "at 2500 t tempo 0; at 2500 t locate 0.1.0; at 2500 t timesig 4 3;",
        "transport.patch", &why);
    ASSERT_NE(patch, nullptr) << why;
    ConsoleCapture console;
    patch->schedule_timed_messages();
    runtime::run_until(3000);
    runtime::set_print_sink(previous);
    EXPECT_EQ(printed, (Log{
                           "1000 720.0 1 2 240.0 90.0",
                           "1000 5760.0 5 1 0.0 90.0",   // 4 bars of 3/4
                           "2500 6480.0 5 2 240.0 90.0",  // 720 more ticks, then stopped
                           "2500 7680.0 6 2 0.0 90.0",
                       }));
    EXPECT_EQ(console.count(ConsoleLevel::error), 3u);
    EXPECT_TRUE(console.contains(ConsoleLevel::error, "tempo: "));
    EXPECT_DOUBLE_EQ(runtime::transport_state().tempo, 90);
}

}  // namespace

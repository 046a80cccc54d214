// holvin~: timed reports (first at the first sample, again after each DSP start, N + 1 samples apart,
// offsets in ms), what each report covers, ties in signed mode, interval changes, "bang" in both
// modes, arguments against "@interval", an unconnected input, and "bang" racing the perform routine
// in the threaded mode.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include "host/clock.h"
#include "host/value.h"
#include "signal_test.h"

namespace {

using namespace plugtest;

const double kNaN = std::nan("");

class Holvin : public PatchTest {
protected:
    // A seq~ playing `table` into a holvin~ with `args`, printing to "p".
    bool build(const std::string& args, std::vector<double> table) {
        if (!load("box src seq~; box h holvin~ " + args + "; box p print p; connect src 0 h 0; connect h 0 p 0;"))
            return false;
        set_table(box("src"), std::move(table));
        return true;
    }
    double interval_of(host::Object* o) {
        host::AtomVector v;
        EXPECT_EQ(host::object_attr_get(o, host::intern("interval"), v), 0);
        return v.empty() ? -999.0 : v[0].as_float();
    }
    double value(std::size_t k) const { return numbers(printed.at(k).text).at(0); }
};

// Samples start - s: each report's value is the first sample it covers, which shows where the
// previous report ended.
std::vector<double> falling(double start, std::size_t n, double sign = 1.0) {
    std::vector<double> t(n);
    for (std::size_t s = 0; s < n; ++s) t[s] = sign * (start - static_cast<double>(s));
    return t;
}

TEST_F(Holvin, TimedReportsComeEveryNPlusOneSamplesFromTheFirst) {
    struct Case {
        double rate;
        std::int64_t vector;
        const char* args;
        std::int64_t n;  // whole samples in the interval
        double sign;
        int starts = 1;  // DSP started this many times, each run stopped in the middle of an interval
    };
    const Case cases[] = {
        {44100, 64, "100", 4410, 1},
        {48000, 64, "0.65", 31, 1},  // a report at sample 32 of the first vector
        {48000, 64, "0.65 @signed 1", 31, -1},
        {44100, 64, "0.01", 0, 1},  // shorter than a sample: every sample
        {48000, 4096, "@interval 10", 480, 1},
        {96000, 1, "0.02 @signed 1", 1, -1},
        {44100, 64, "100 @signed 1", 4410, -1, 2},  // stopped 4386 samples before a report: starts afresh
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.args) + " at " + std::to_string(c.rate));
        printed.clear();
        host::runtime::dsp_stop();
        host::runtime::reset_time();
        ASSERT_TRUE(build(c.args, falling(1e6, 30000, c.sign)));
        ASSERT_EQ(static_cast<std::int64_t>(c.rate * 0.001 * interval_of(box("h"))), c.n);
        for (int s = 0; s < c.starts; ++s) {
            SCOPED_TRACE("start " + std::to_string(s + 1));
            printed.clear();
            host::runtime::dsp_stop();
            host::runtime::reset_time();  // the same logical times from each start
            ASSERT_TRUE(start(c.rate, c.vector));
            const std::int64_t step = c.n + 1;
            const std::int64_t vectors = (5 * step + c.vector) / c.vector;
            run(static_cast<int>(vectors));
            const std::int64_t samples = vectors * c.vector;
            ASSERT_EQ(static_cast<std::int64_t>(printed.size()), (samples - 1) / step + 1);
            for (std::int64_t k = 0; k < static_cast<std::int64_t>(printed.size()); ++k) {
                const std::int64_t at = k * step;
                const std::int64_t vector_start = at / c.vector * c.vector;
                const double when = static_cast<double>(vector_start) * 1000.0 / c.rate +
                                    static_cast<double>(at - vector_start) * (1000.0 / c.rate);
                const double first_covered = k == 0 ? 0.0 : static_cast<double>(at - step + 1);
                ASSERT_EQ(printed[static_cast<std::size_t>(k)].time_ms, when) << "report " << k;
                ASSERT_EQ(value(static_cast<std::size_t>(k)), c.sign * (1e6 - first_covered)) << "report " << k;
            }
        }
        if (c.n == 31) {
            EXPECT_NEAR(printed.at(1).time_ms, 0.6667, 1e-4);  // sample 32 at 48 kHz
        }
    }
}

// At 1000 Hz a millisecond is a sample. A new interval takes effect at the next report; interval 0
// stops the reports and lets the peak gather; a bang takes the peak without moving the rhythm.
TEST_F(Holvin, IntervalChangesTakeEffectAtTheNextReport) {
    ASSERT_TRUE(build("3", falling(100, 64)));
    ASSERT_TRUE(start(1000, 8));
    run();                                      // samples 0-7: reports at 0 and 4
    send(box("h"), "ft1", {f(1.0)});            // the countdown reloaded at 4 still runs out at 8
    run();                                      // 8-15: reports at 8, 10, 12, 14
    send(box("h"), "int", {i(-5)}, 1);          // in1: negative means 0
    EXPECT_EQ(interval_of(box("h")), 0.0);
    run();                                      // 16-23: no reports
    send(box("h"), "interval", {i(2)});
    send(box("h"), "bang");                     // covers 15-23
    run(2);                                     // 24-39: the countdown was 0: reports at 24, 27, 30 ...
    struct Report {
        double time;  // negative: the bang, sent between vectors
        double first_covered;
    };
    const Report expected[] = {{0, 0},   {4, 1},   {8, 5},   {10, 9},  {12, 11}, {14, 13},
                               {-1, 15}, {24, 24}, {27, 25}, {30, 28}, {33, 31}, {36, 34}, {39, 37}};
    ASSERT_EQ(printed.size(), std::size(expected));
    for (std::size_t k = 0; k < printed.size(); ++k) {
        if (expected[k].time >= 0) {
            EXPECT_EQ(printed[k].time_ms, expected[k].time) << "report " << k;
        }
        EXPECT_EQ(value(k), 100 - expected[k].first_covered) << "report " << k;
    }
}

TEST_F(Holvin, BangReportsThePeakSinceTheLastBang) {
    auto at = [](std::vector<std::pair<int, double>> samples) {
        std::vector<double> t(64, 0.1);
        for (auto [k, v] : samples) t[static_cast<std::size_t>(k)] = v;
        return t;
    };
    struct Case {
        const char* args;
        std::vector<double> vector;
        double expected;
    };
    const Case cases[] = {
        {"", {0.2, -0.7, 0.5}, 0.7},
        {"@signed 1", {0.2, -0.7, 0.5}, -0.7},
        {"@signed 1", {-0.5, 0.5}, -0.5},  // ties keep the earlier sample
        {"@signed 1", {0.5, -0.5}, 0.5},
        {"", at({{37, -0.9}, {50, 0.95}}), 0.95},
        {"@signed 1", at({{37, -0.9}, {50, 0.9}}), -0.9},
        {"@signed 1", at({{13, 0.9}, {14, -0.9}, {63, -0.9}}), 0.9},
        {"@signed 1", at({{62, -0.3}, {63, 0.3}}), -0.3},
        {"", {kNaN, 0.3, kNaN}, 0.3},  // NaN samples are ignored
        {"@signed 1", at({{0, kNaN}, {9, -0.25}, {10, kNaN}}), -0.25},
        {"", {kNaN}, 0.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.args) + " case " + std::to_string(&c - cases));
        printed.clear();
        host::runtime::dsp_stop();
        std::vector<double> table = c.vector;
        table.resize(64, 0.0);
        ASSERT_TRUE(build(c.args, table));
        ASSERT_TRUE(start(44100, 61));  // not a multiple of the block the fold works in
        run(2);                         // the peak gathers over both vectors
        send(box("h"), "bang");
        send(box("h"), "bang");
        ASSERT_EQ(printed.size(), 2u);
        EXPECT_EQ(value(0), c.expected);
        EXPECT_EQ(value(1), 0.0);
    }
}

// Timed reports in signed mode keep the earlier of two samples of equal magnitude, as "bang" does.
// At 1000 Hz with interval 3 the reports come at samples 0, 4 and 8; the second covers samples 1-4,
// the third 5-8, which vectors of 6 split between two vectors.
TEST_F(Holvin, SignedTimedReportsKeepTheEarlierOfEqualMagnitudes) {
    struct Case {
        std::vector<std::pair<int, double>> samples;  // the rest are 0.1
        double second, third;
    };
    const Case cases[] = {
        {{{1, -0.5}, {3, 0.5}}, -0.5, 0.1},
        {{{2, 0.5}, {3, -0.5}}, 0.5, 0.1},
        {{{1, -0.5}, {4, 0.5}}, -0.5, 0.1},  // the later one is the reporting sample itself
        {{{5, 0.3}, {7, -0.3}}, 0.1, 0.3},   // across the vector boundary after sample 5
        {{{5, -0.3}, {6, 0.3}, {8, 0.3}}, 0.1, -0.3},
        {{{1, 0.2}, {2, -0.2}, {3, 0.2}, {4, -0.2}, {6, -0.4}, {7, 0.4}}, 0.2, -0.4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("case " + std::to_string(&c - cases));
        printed.clear();
        host::runtime::dsp_stop();
        host::runtime::reset_time();
        std::vector<double> table(12, 0.1);
        for (auto [k, v] : c.samples) table[static_cast<std::size_t>(k)] = v;
        ASSERT_TRUE(build("3 @signed 1", table));
        ASSERT_TRUE(start(1000, 6));
        run(2);  // samples 0-11: reports at 0, 4 and 8
        ASSERT_EQ(printed.size(), 3u);
        EXPECT_EQ(value(0), 0.1);
        EXPECT_EQ(value(1), c.second);
        EXPECT_EQ(value(2), c.third);
    }
}

TEST_F(Holvin, ArgumentsMessagesAndAttributesSetTheInterval) {
    struct Case {
        const char* args;
        const char* selector;  // null: no message
        host::Atom value;
        double expected;
    };
    const Case cases[] = {
        {"", nullptr, {}, 0.0},  // default: no timed reports
        {"250", nullptr, {}, 250.0},
        {"250 @interval 100", nullptr, {}, 100.0},
        {"-3", nullptr, {}, 0.0},
        {"@interval -1", nullptr, {}, 0.0},
        {"@interval nan", nullptr, {}, 0.0},
        {"", "in1", i(7), 7.0},
        {"250", "in1", i(-5), 0.0},
        {"", "ft1", f(2.5), 2.5},
        {"250", "ft1", f(-0.5), 0.0},
        {"250", "ft1", f(kNaN), 0.0},
        {"250", "interval", f(-2.0), 0.0},
        {"", "interval", f(12.5), 12.5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.args) + " / " + (c.selector ? c.selector : "-"));
        ASSERT_TRUE(load(std::string("box h holvin~ ") + c.args + ";"));
        if (c.selector) {
            ASSERT_EQ(send(box("h"), c.selector, {c.value}), 0);
        }
        EXPECT_EQ(interval_of(box("h")), c.expected);
    }
}

// With nothing at the input no routine is added and nothing is reset: "bang" reports the peak
// gathered while the input was connected.
TEST_F(Holvin, UnconnectedInputAddsNoRoutineAndKeepsThePeak) {
    ASSERT_TRUE(build("@interval 0", {0.2, -0.7, 0.5}));
    ASSERT_TRUE(start());
    run();
    host::runtime::dsp_stop();
    ASSERT_EQ(host::disconnect(box("src"), 0, box("h"), 0), 0);
    send(box("h"), "interval", {f(1.0)});
    ASSERT_TRUE(start());
    EXPECT_EQ(host::runtime::dsp_routine_count(), 1u);  // seq~ only
    run(50);
    EXPECT_TRUE(printed.empty());
    send(box("h"), "bang");
    ASSERT_EQ(printed.size(), 1u);
    EXPECT_EQ(value(0), 0.7);
}

TEST_F(Holvin, AssistTextsAndAttributeMetadata) {
    ASSERT_TRUE(load("box h holvin~;"));
    host::Object* h = box("h");
    auto assist = host::find_method<host::AssistCall>(h, host::common_symbols().assist);
    ASSERT_TRUE(assist);
    struct Text {
        host::AssistKind kind;
        int index;
        const char* text;
    };
    for (const Text& t : {Text{host::AssistKind::inlet, 0, "(signal) Input, (bang) report peak amplitude"},
                          Text{host::AssistKind::inlet, 1, "(int) Reporting Interval"},
                          Text{host::AssistKind::outlet, 0, "(float) Peak Amplitude of Input"}}) {
        char text[host::kAssistTextSize] = "";
        assist(t.kind, t.index, text);
        EXPECT_STREQ(text, t.text);
    }
    auto meta = [&](const char* attr, const char* key) {
        const host::AtomVector* v = host::attr_meta(host::class_find_attribute(h->cls, host::intern(attr)), key);
        return v && !v->empty() ? host::atom_to_text((*v)[0]) : std::string("(none)");
    };
    EXPECT_EQ(meta("signed", "label"), "Signed\\ Mode");
    EXPECT_EQ(meta("signed", "style"), "onoff");
    EXPECT_EQ(meta("signed", "basic"), "1");
    EXPECT_EQ(meta("interval", "label"), "Reporting\\ Interval");
    EXPECT_EQ(meta("interval", "basic"), "1");
    host::Attribute* interval = host::class_find_attribute(h->cls, host::intern("interval"));
    EXPECT_EQ(host::runtime::attr_clip_min(interval), 0.0);
    EXPECT_FALSE(host::runtime::attr_clip_max(interval).has_value());
    EXPECT_EQ(host::attr_type(host::class_find_attribute(h->cls, host::intern("signed"))), host::AttrType::char_);
}

// ---------------------------------------------------------------- bang against the audio thread

// Threaded tests go in suites named *Threaded (CI runs them repeatedly on two cores).
class HolvinThreaded : public Holvin {};

// "pulse~": vector k carries 1e9 - k at its last sample and zeros elsewhere, so that the peak a
// vector starts with is the previous pulse.
struct pulse_obj {
    host::SignalObject head;
    double next;
};
host::Class* s_pulse_class = nullptr;
pulse_obj* pulse_new(host::Symbol*, host::Atoms) {
    auto* x = host::object_alloc<pulse_obj>(s_pulse_class);
    host::signal_setup(host::as_object(x), 1);
    host::outlet_new(host::as_object(x), "signal");
    return x;
}
void pulse_free(pulse_obj* x) { host::signal_free(host::as_object(x)); }
void pulse_perform64(pulse_obj* x, double* const*, std::int64_t, double* const* outs, std::int64_t, std::int64_t n) {
    for (std::int64_t k = 0; k < n; ++k) outs[0][k] = 0.0;
    outs[0][n - 1] = x->next;
    x->next -= 1.0;
}
void pulse_dsp64(pulse_obj* x, host::DspChain* chain, const std::int16_t*, double, std::int64_t, std::int64_t) {
    x->next = 1e9;
    host::dsp_add<pulse_perform64>(chain, x);
}

// Bangs from the scheduler thread land while the audio thread folds. With falling pulses every
// report's value is the earliest pulse it covers, so a pulse reported twice (a bang's reset
// overwritten by the write-back, or a bang and a timed report both taking the same peak) shows up
// as a repeated value. Bang reports alone must also fall strictly. The audio thread runs free and a
// bang comes every 2 ms of logical time until 200 pulses have been reported, however the threads
// are scheduled (several pulses may fall to one bang); 60 s of waiting is the bound.
TEST_F(HolvinThreaded, BangsFromAnotherThreadReportEveryPeakOnce) {
    if (!s_pulse_class) {
        s_pulse_class = host::class_new<pulse_new, pulse_free>("pulse~");
        host::class_set_signal(s_pulse_class);
        host::class_add_method<pulse_dsp64>(s_pulse_class, "dsp64");
        host::class_register(s_pulse_class, host::Namespace::box);
    }
    constexpr std::int64_t kWanted = 200;
    for (const char* args : {"", "50"}) {
        SCOPED_TRACE(std::string("holvin~ ") + args);
        host::runtime::reset_time();
        // Reports arrive on the scheduler thread; the main thread counts the non-zero ones.
        std::mutex mutex;
        std::vector<double> peaks;
        std::atomic<std::int64_t> nonzero{0};
        host::runtime::set_print_sink([&](double, std::string_view, std::string_view text) {
            const double v = numbers(std::string(text)).at(0);
            if (v == 0.0) return;
            std::lock_guard lock(mutex);
            peaks.push_back(v);
            nonzero.fetch_add(1);
        });
        ASSERT_TRUE(load(std::string("box src pulse~; box h holvin~ ") + args +
                         "; box p print p; connect src 0 h 0; connect h 0 p 0;"));
        host::Object* h = box("h");
        std::atomic<bool> banging{true};
        std::function<void()> bang = [&] {
            send(h, "bang");
            if (banging.load()) host::runtime::schedule_at(host::logical_time() + 2.0, [&bang] { bang(); });
        };
        host::runtime::schedule_at(0.0, [&bang] { bang(); });
        host::runtime::ThreadedOptions options;
        options.dsp.vector_size = 4096;
        options.duration_ms = 1e12;  // ended by `done`
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        options.done = [&] { return nonzero.load() >= kWanted || std::chrono::steady_clock::now() > deadline; };
        std::string error;
        ASSERT_EQ(host::runtime::run_threaded(options, &error), 0) << error;
        banging.store(false);
        send(h, "bang");
        std::lock_guard lock(mutex);
        ASSERT_GE(static_cast<std::int64_t>(peaks.size()), kWanted);
        if (*args == '\0') {
            EXPECT_EQ(peaks.front(), 1e9);
            for (std::size_t k = 1; k < peaks.size(); ++k) ASSERT_LT(peaks[k], peaks[k - 1]) << "report " << k;
        }
        std::sort(peaks.begin(), peaks.end());
        EXPECT_EQ(std::adjacent_find(peaks.begin(), peaks.end()), peaks.end());
        EXPECT_EQ(peaks.back(), 1e9);
        host::runtime::reset_time();  // drops the last bang still scheduled
    }
}

// In a muted voice the chain skips holvin~: no timed reports, and its countdown and peak stand still
// (as does the seq~ before it), so unmuted it reports on as if the muted vectors had not been. At
// 1000 Hz with interval 3 the reports come every 4 samples; each value is the first sample covered.
TEST_F(Holvin, MutedVoiceSendsNoReportsAndResumesWhereItStopped) {
    ASSERT_TRUE(load_voice("box src seq~;\nbox h holvin~ 3;\nbox p print p;\nconnect src 0 h 0;\nconnect h 0 p 0;\n"));
    set_table(voice_box("src"), falling(100, 64));
    ASSERT_TRUE(start(1000, 8));
    run();  // 0-7 ms: samples 0-7, reports at 0 and 4
    mute(true);
    run(2);  // 8-23 ms: nothing
    mute(false);
    run();  // 24-31 ms: samples 8-15, reports at 8 and 12
    const double times[] = {0, 4, 24, 28};
    const double firsts[] = {0, 1, 5, 9};
    ASSERT_EQ(printed.size(), std::size(times));
    for (std::size_t k = 0; k < printed.size(); ++k) {
        EXPECT_EQ(printed[k].time_ms, times[k]) << "report " << k;
        EXPECT_EQ(value(k), 100 - firsts[k]) << "report " << k;
    }
}

}  // namespace

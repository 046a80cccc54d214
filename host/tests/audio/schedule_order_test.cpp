// The order of what the scheduler delivers around a vector in the offline mode: clock settings made
// by a perform routine (however many), and scheduled values against clocks of the same vector.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "host/clock.h"
#include "host/dsp.h"
#include "host/dsp_control.h"
#include "host/host.h"
#include "host/patch.h"
#include "host/runtime.h"

namespace {

using namespace host;

// ---------------------------------------------------------------- "tock" and "burst~"

// A clock firing: which tock, at what logical time.
struct Firing {
    std::int64_t id;
    double time;
    bool operator==(const Firing&) const = default;
};
void PrintTo(const Firing& f, std::ostream* os) { *os << "{tock " << f.id << " at " << f.time << "}"; }
std::vector<Firing>& firings() {
    static std::vector<Firing> f;
    return f;
}

// "tock <id>": a clock that logs its firings.
struct tock_obj {
    Object head;
    std::int64_t id;
    Clock* clock;
};
Class* s_tock = nullptr;
void tock_tick(tock_obj* x) { firings().push_back({x->id, logical_time()}); }
tock_obj* tock_new(Symbol*, Atoms args) {
    auto* x = object_alloc<tock_obj>(s_tock);
    x->id = args.empty() ? 0 : args[0].as_int();
    x->clock = clock_new<tock_tick>(as_object(x));
    return x;
}
void tock_free(tock_obj* x) { clock_free(x->clock); }

// One clock setting made by burst~'s perform routine: a delay, or an unset when negative.
struct Setting {
    tock_obj* tock;
    double delay;
};

// "burst~": in its first vector its perform routine carries out the plan, in order.
struct burst_obj {
    SignalObject head;
    const std::vector<Setting>* plan;
    std::int64_t performs;
};
Class* s_burst = nullptr;
burst_obj* burst_new(Symbol*, Atoms) {
    auto* x = object_alloc<burst_obj>(s_burst);
    signal_setup(as_object(x), 1);
    return x;
}
void burst_free(burst_obj* x) { signal_free(as_object(x)); }
void burst_perform64(burst_obj* x, double* const*, std::int64_t, double* const*, std::int64_t, std::int64_t) {
    if (x->performs++ != 0 || !x->plan) return;
    for (const Setting& s : *x->plan) {
        if (s.delay < 0) clock_unset(s.tock->clock);
        else clock_delay(s.tock->clock, s.delay);
    }
}
void burst_dsp64(burst_obj* x, DspChain* chain, const std::int16_t*, double, std::int64_t, std::int64_t) {
    dsp_add<burst_perform64>(chain, x);
}

// ---------------------------------------------------------------- "stamp~"

// "stamp~ <every>": a value through its scheduled-value factory at every sample whose index (from
// the DSP start) is a multiple of `every`; the value is that index.
struct stamp_obj {
    SignalObject head;
    ValueFactory* factory;
    Outlet* out;
    std::int64_t every, sample;
    double ms_per_sample;
};
Class* s_stamp = nullptr;
stamp_obj* stamp_new(Symbol*, Atoms args) {
    auto* x = object_alloc<stamp_obj>(s_stamp);
    x->every = args.empty() ? 1 : std::max<std::int64_t>(1, args[0].as_int());
    signal_setup(as_object(x), 1);
    x->out = outlet_new(as_object(x), nullptr);
    x->factory = value_factory_new(as_object(x));
    return x;
}
void stamp_free(stamp_obj* x) {
    signal_free(as_object(x));
    value_factory_free(x->factory);
}
void stamp_perform64(stamp_obj* x, double* const*, std::int64_t, double* const*, std::int64_t, std::int64_t n) {
    for (std::int64_t i = 0; i < n; ++i, ++x->sample)
        if (x->sample % x->every == 0)
            value_factory_set(x->factory, static_cast<double>(x->sample), static_cast<double>(i) * x->ms_per_sample);
}
void stamp_dsp64(stamp_obj* x, DspChain* chain, const std::int16_t*, double sr, std::int64_t max_vector, std::int64_t) {
    x->ms_per_sample = 1000.0 / sr;
    x->sample = 0;
    value_factory_setup(x->factory, max_vector, x->out);
    dsp_add<stamp_perform64>(chain, x);
}

class ScheduleOrder : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        runtime::register_builtins();
        runtime::add_module_path(TEST_MODULE_DIR);
        if (s_tock) return;
        s_tock = class_new<tock_new, tock_free>("tock");
        class_register(s_tock, Namespace::nobox);
        s_burst = class_new<burst_new, burst_free>("burst~");
        class_set_signal(s_burst);
        class_add_method<burst_dsp64>(s_burst, "dsp64");
        class_register(s_burst, Namespace::box);
        s_stamp = class_new<stamp_new, stamp_free>("stamp~");
        class_set_signal(s_stamp);
        class_add_method<stamp_dsp64>(s_stamp, "dsp64");
        class_register(s_stamp, Namespace::box);
    }
    void SetUp() override {
        runtime::reset_time();
        firings().clear();
    }
    void TearDown() override {
        runtime::dsp_stop();
        runtime::dsp_set_end_time(-1);
        patch_.reset();
        for (Object* o : objects_) object_free(o);
        objects_.clear();
        runtime::reset_time();
    }
    void load(const std::string& text) {
        std::string err;
        patch_ = Patch::load_text(text, "order.patch", &err);
        ASSERT_NE(patch_, nullptr) << err;
    }
    void start(double sr, std::int64_t n) {
        runtime::DspSettings s;
        s.sample_rate = sr;
        s.vector_size = n;
        std::string err;
        ASSERT_EQ(runtime::dsp_start(s, &err), 0) << err;
    }
    tock_obj* make_tock(std::int64_t id) {
        Atom a = Atom::of_int(id);
        Object* o = object_new(Namespace::nobox, intern("tock"), Atoms(&a, 1));
        objects_.push_back(o);
        return detail::record_of<tock_obj>(o);
    }

    std::unique_ptr<Patch> patch_;
    std::vector<Object*> objects_;
};

TEST_F(ScheduleOrder, EveryClockSettingOfAPerformRoutineIsCarriedOutInOrder) {
    // 6000 clocks set in one vector (more than any fixed ring of 4096), some set twice (the last
    // setting counts) and some unset again. Delays of 2 ms and more, so that each clock fires at
    // its exact time after the vector (2 ms at 32 kHz).
    constexpr std::int64_t kClocks = 6000;
    constexpr double sr = 32000;
    constexpr std::int64_t n = 64;
    std::vector<tock_obj*> tocks;
    for (std::int64_t k = 0; k < kClocks; ++k) tocks.push_back(make_tock(k));
    auto delay = [](std::int64_t k) { return 2.0 + static_cast<double>((k * 7) % 5) * 0.25; };
    std::vector<Setting> plan;
    for (std::int64_t k = 0; k < kClocks; ++k) plan.push_back({tocks[k], k % 10 == 3 ? 5.0 : delay(k)});
    for (std::int64_t k = 0; k < kClocks; ++k) {
        if (k % 10 == 3) plan.push_back({tocks[k], delay(k)});  // moved: fires at delay(k), ordered as set last
        if (k % 10 == 9) plan.push_back({tocks[k], -1.0});      // unset
    }
    load("box b burst~;");
    auto* burst = detail::record_of<burst_obj>(patch_->object("b"));
    burst->plan = &plan;
    start(sr, n);

    // Expected: the last setting of each clock that was not unset, by (time, order of setting).
    std::vector<std::tuple<double, std::size_t, std::int64_t>> last(kClocks, {-1.0, 0, -1});
    for (std::size_t i = 0; i < plan.size(); ++i) last[plan[i].tock->id] = {plan[i].delay, i, plan[i].tock->id};
    std::vector<std::tuple<double, std::size_t, std::int64_t>> armed;
    for (auto& l : last)
        if (std::get<0>(l) >= 0) armed.push_back(l);
    std::sort(armed.begin(), armed.end());
    std::vector<Firing> expected;
    for (auto& [time, order, id] : armed) expected.push_back({id, time});
    ASSERT_EQ(expected.size(), static_cast<std::size_t>(kClocks - kClocks / 10));

    for (int v = 0; v < 4; ++v) runtime::dsp_process_vector();  // to 8 ms
    ASSERT_EQ(firings().size(), expected.size());
    EXPECT_EQ(firings(), expected);
}

TEST_F(ScheduleOrder, ScheduledValuesAndClocksOfAVectorReachTheReceiversInTimeOrder) {
    // At 1000 Hz a sample is a millisecond; vectors of 8 samples. stamp~ sends a value at every
    // third sample (0, 3, 6 ...); snapshot~'s clock fires every 5 ms (5, 10, 15 ...). Clocks of a
    // vector run before its perform routines (so that messages reach the DSP at their sample), and
    // the vector's values come only out of those routines. A value whose time a later clock of the
    // same vector has already passed is sent at the time the scheduler has reached, so that the
    // receivers never see logical time go back; every other value keeps its own time.
    constexpr std::int64_t n = 8, vectors = 5;
    struct Line {
        double time;
        std::string name, text;
        bool operator==(const Line&) const = default;
    };
    std::vector<Line> lines;
    auto previous = runtime::set_print_sink([&](double t, std::string_view name, std::string_view text) {
        lines.push_back({t, std::string(name), std::string(text)});
    });
    load("box h stamp~ 3; box ph print h; box z sig~ 0.5; box s snapshot~ 5; box ps print snap;"
         "connect h 0 ph 0; connect z 0 s 0; connect s 0 ps 0;");
    start(1000, n);
    for (std::int64_t v = 0; v < vectors; ++v) runtime::dsp_process_vector();
    runtime::set_print_sink(previous);

    // Worked out vector by vector from the two rhythms.
    std::vector<Line> expected;
    for (std::int64_t v = 0; v < vectors; ++v) {
        double reached = static_cast<double>(v * n);
        for (std::int64_t t = 5; t < vectors * n; t += 5)
            if (t >= v * n && t < (v + 1) * n) {
                // The first report comes before any vector ran: 0; then the latest vector's last sample.
                expected.push_back({static_cast<double>(t), "snap", t < n ? "0" : "0.5"});
                reached = static_cast<double>(t);
            }
        for (std::int64_t s = v * n; s < (v + 1) * n; ++s)
            if (s % 3 == 0) {
                reached = std::max(reached, static_cast<double>(s));
                expected.push_back({reached, "h", std::to_string(s)});
            }
    }
    ASSERT_EQ(lines.size(), expected.size());
    for (std::size_t k = 0; k < lines.size(); ++k) {
        EXPECT_EQ(lines[k].time, expected[k].time) << k << " " << lines[k].name << " " << lines[k].text;
        EXPECT_EQ(lines[k].name, expected[k].name) << k;
        EXPECT_EQ(std::stod(lines[k].text), std::stod(expected[k].text)) << k;
        if (k > 0) {
            EXPECT_GE(lines[k].time, lines[k - 1].time) << "logical time went back at line " << k;
        }
    }
    // The uncontested values keep their own times: 6 in the first vector, 21 in the third.
    auto at = [&](double t, double value) {
        return std::any_of(lines.begin(), lines.end(),
                           [&](const Line& l) { return l.name == "h" && l.time == t && std::stod(l.text) == value; });
    };
    EXPECT_TRUE(at(6, 6));
    EXPECT_TRUE(at(21, 21));
}

// The runner's -d: the run ends inside a vector. Every value a perform routine left for a time
// before the end goes out at that time, in order; values at or after the end do not go out.
TEST_F(ScheduleOrder, ValuesOfTheLastVectorKeepTheirTimesAndNoneGoesOutAtOrAfterTheEnd) {
    struct EndCase {
        double rate;
        std::int64_t vector;
        double end_ms;
    };
    const EndCase cases[] = {
        {44100, 64, 10}, {44100, 4096, 10}, {48000, 64, 10}, {48000, 4096, 10}, {48000, 64, 7.25}, {44100, 4096, 100},
    };
    for (const EndCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.rate << " Hz, vector " << c.vector << ", end " << c.end_ms << " ms");
        runtime::reset_time();
        std::vector<double> times;
        auto previous = runtime::set_print_sink([&](double t, std::string_view, std::string_view text) {
            EXPECT_EQ(text, "0.5");
            times.push_back(t);
        });
        load("box s sig~ 0.5; box h holvin~ 1; box p print; connect s 0 h 0; connect h 0 p 0;");
        runtime::dsp_set_end_time(c.end_ms);
        start(c.rate, c.vector);
        // As the runner renders: whole vectors until the frames of the duration are covered.
        const auto total = static_cast<std::int64_t>(std::llround(c.end_ms * c.rate / 1000.0));
        for (std::int64_t done = 0; done < total; done += c.vector) runtime::dsp_process_vector();
        runtime::set_print_sink(previous);
        runtime::dsp_stop();
        patch_.reset();

        // A 1 ms interval reports at the first sample and then every floor(rate / 1000) + 1 samples.
        const auto every = static_cast<std::int64_t>(std::floor(c.rate / 1000.0)) + 1;
        std::vector<double> expected;
        for (std::int64_t s = 0; static_cast<double>(s) * 1000.0 / c.rate < c.end_ms; s += every)
            expected.push_back(static_cast<double>(s) * 1000.0 / c.rate);
        ASSERT_EQ(times.size(), expected.size());
        for (std::size_t k = 0; k < times.size(); ++k) EXPECT_NEAR(times[k], expected[k], 1e-9) << "report " << k;
        EXPECT_EQ(logical_time(), c.end_ms) << "the run ends at its end time";
    }
}

}  // namespace

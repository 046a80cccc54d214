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

// ---------------------------------------------------------------- "mtock" and its model

// What a clock callback does when it fires, as a list of settings: a clock index and a delay (an
// unset when negative). The same list drives the real callback and the model.
struct Op {
    std::size_t clock;
    double delay;
};
std::uint64_t mix(std::uint64_t h) {
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdull;
    h ^= h >> 33;
    h *= 0xc4ceb9fe1a85ec53ull;
    return h ^ (h >> 33);
}
constexpr double kDelays[] = {0.0, 0.5, 1.0, 1.5};  // few distinct times, many clocks at each
constexpr std::int64_t kFiringBudget = 5;            // firings of one clock per round that set clocks
std::vector<Op> script(std::size_t id, std::int64_t firing, std::size_t clocks, std::uint64_t round) {
    std::vector<Op> ops;
    if (firing > kFiringBudget) return ops;
    const std::uint64_t h = mix((round << 40) ^ (static_cast<std::uint64_t>(id) << 20) ^ static_cast<std::uint64_t>(firing));
    const double delay = kDelays[(h >> 8) % 4];
    const std::size_t other = static_cast<std::size_t>((h >> 16) % clocks);
    switch (h % 8) {
        case 0: case 1: case 2: ops.push_back({id, delay}); break;   // re-arms itself
        case 3: ops.push_back({other, delay}); break;                 // sets (or moves) another
        case 4: ops.push_back({other, -1.0}); break;                  // unsets another
        case 5: ops.push_back({id, delay}); ops.push_back({other, kDelays[(h >> 24) % 4]}); break;
        case 6: ops.push_back({id, 1.0}); ops.push_back({id, -1.0}); break;  // sets and unsets itself
        default: break;
    }
    return ops;
}

// "mtock": a clock that logs its firings and then carries out its script.
struct mtock_obj {
    Object head;
    std::size_t id;
    std::int64_t fired;
    Clock* clock;
};
Class* s_mtock = nullptr;
std::vector<mtock_obj*>* s_mtocks = nullptr;  // the clocks a script may set
std::uint64_t s_round = 0;
void mtock_tick(mtock_obj* x) {
    firings().push_back({static_cast<std::int64_t>(x->id), logical_time()});
    for (const Op& op : script(x->id, ++x->fired, s_mtocks->size(), s_round)) {
        Clock* c = (*s_mtocks)[op.clock]->clock;
        if (op.delay < 0) clock_unset(c);
        else clock_delay(c, op.delay);
    }
}
mtock_obj* mtock_new(Symbol*, Atoms) {
    auto* x = object_alloc<mtock_obj>(s_mtock);
    x->clock = clock_new<mtock_tick>(as_object(x));
    return x;
}
void mtock_free(mtock_obj* x) { clock_free(x->clock); }

// "mfree": its callback sets the clock of `victim`, frees the victim, and sets the clock of `after`.
struct mfree_obj {
    Object head;
    Clock* clock;
    Object* victim;
    tock_obj* after;
};
Class* s_mfree = nullptr;
void mfree_tick(mfree_obj* x) {
    clock_delay(detail::record_of<tock_obj>(x->victim)->clock, 1.0);
    object_free(x->victim);
    x->victim = nullptr;
    clock_delay(x->after->clock, 1.0);
}
mfree_obj* mfree_new(Symbol*, Atoms) {
    auto* x = object_alloc<mfree_obj>(s_mfree);
    x->clock = clock_new<mfree_tick>(as_object(x));
    return x;
}
void mfree_free(mfree_obj* x) { clock_free(x->clock); }

// The scheduler as a sorted list: every setting takes the next number, a request from the mailbox
// keeps the number it took when made and is carried out at the next run unless a later setting
// came first, and the earliest (time, number) fires next.
struct ListModel {
    struct Entry {
        bool armed = false;
        double when = 0.0;
        std::uint64_t seq = 0, applied = 0;
        bool requested = false;
        double req_when = 0.0;
        std::uint64_t req_seq = 0;
    };
    std::vector<Entry> clocks;
    std::vector<std::int64_t> fired;
    std::uint64_t seq = 0;
    double now = 0.0;
    explicit ListModel(std::size_t n) : clocks(n), fired(n, 0) {}

    void set(std::size_t k, double delay) {
        clocks[k].armed = true;
        clocks[k].when = now + delay;
        clocks[k].seq = clocks[k].applied = ++seq;
    }
    void unset(std::size_t k) {
        clocks[k].armed = false;
        clocks[k].applied = ++seq;
    }
    void request(std::size_t k, double when) {
        clocks[k].requested = true;
        clocks[k].req_when = when;
        clocks[k].req_seq = ++seq;
    }
    void drain() {
        for (Entry& e : clocks) {
            if (!e.requested) continue;
            e.requested = false;
            if (e.req_seq <= e.applied) continue;
            e.armed = true;
            e.when = e.req_when;
            e.seq = e.applied = e.req_seq;
        }
    }
    std::vector<Firing> run_until(double until, std::uint64_t round) {
        std::vector<Firing> out;
        for (;;) {
            drain();
            std::size_t best = clocks.size();
            for (std::size_t k = 0; k < clocks.size(); ++k) {
                const Entry& e = clocks[k];
                if (!e.armed || e.when > until) continue;
                if (best == clocks.size() || e.when < clocks[best].when ||
                    (e.when == clocks[best].when && e.seq < clocks[best].seq))
                    best = k;
            }
            if (best == clocks.size()) break;
            clocks[best].armed = false;
            now = clocks[best].when;
            out.push_back({static_cast<std::int64_t>(best), now});
            for (const Op& op : script(best, ++fired[best], clocks.size(), round)) {
                if (op.delay < 0) unset(op.clock);
                else set(op.clock, op.delay);
            }
        }
        now = until;
        return out;
    }
};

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
        s_mfree = class_new<mfree_new, mfree_free>("mfree");
        class_register(s_mfree, Namespace::nobox);
        s_mtock = class_new<mtock_new, mtock_free>("mtock");
        class_register(s_mtock, Namespace::nobox);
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

TEST_F(ScheduleOrder, ClocksAtFewTimesFireAsASortedListOfTheirSettingsWould) {
    // 150 clocks set, moved, unset and requested through the mailbox from outside, and setting one
    // another from their callbacks, at four distinct delays: most times hold dozens of clocks, and
    // mailbox requests are carried out after settings made later than them.
    constexpr std::size_t kClocks = 150;
    constexpr int kRounds = 25, kOpsPerRound = 300;
    std::vector<mtock_obj*> mtocks;
    for (std::size_t k = 0; k < kClocks; ++k) {
        Object* o = object_new(Namespace::nobox, intern("mtock"), {});
        objects_.push_back(o);
        mtocks.push_back(detail::record_of<mtock_obj>(o));
        mtocks.back()->id = k;
    }
    s_mtocks = &mtocks;
    ListModel model(kClocks);
    std::size_t fired = 0;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(testing::Message() << "round " << round);
        s_round = static_cast<std::uint64_t>(round);
        ASSERT_EQ(logical_time(), model.now);
        for (std::size_t k = 0; k < kClocks; ++k) mtocks[k]->fired = model.fired[k] = 0;
        for (int i = 0; i < kOpsPerRound; ++i) {
            const std::uint64_t h = mix(0x5eedull ^ (static_cast<std::uint64_t>(round) << 32) ^ static_cast<std::uint64_t>(i));
            const std::size_t k = static_cast<std::size_t>((h >> 8) % kClocks);
            const double delay = 0.5 * static_cast<double>(1 + (h >> 20) % 3);
            switch (h % 4) {
                case 0: case 1:
                    clock_delay(mtocks[k]->clock, delay);
                    model.set(k, delay);
                    break;
                case 2:
                    clock_unset(mtocks[k]->clock);
                    model.unset(k);
                    break;
                default:
                    runtime::clock_request_at(mtocks[k]->clock, model.now + delay);
                    model.request(k, model.now + delay);
                    break;
            }
        }
        firings().clear();
        const double until = model.now + 2.0;
        const std::vector<Firing> expected = model.run_until(until, s_round);
        runtime::run_until(until);
        ASSERT_EQ(firings(), expected);
        fired += expected.size();
    }
    s_mtocks = nullptr;
    EXPECT_GT(fired, static_cast<std::size_t>(kRounds) * kClocks);  // the rounds did fire clocks
}

TEST_F(ScheduleOrder, AClockSetByACallbackThatThenFreesItsObjectNeverFires) {
    tock_obj* after = make_tock(2);
    Object* victim = object_new(Namespace::nobox, intern("tock"), Atoms());
    detail::record_of<tock_obj>(victim)->id = 1;
    Object* o = object_new(Namespace::nobox, intern("mfree"), {});
    objects_.push_back(o);
    auto* x = detail::record_of<mfree_obj>(o);
    x->victim = victim;
    x->after = after;
    clock_delay(x->clock, 1.0);
    runtime::run_until(5.0);
    EXPECT_EQ(firings(), (std::vector<Firing>{{2, 2.0}}));
    EXPECT_LT(runtime::next_event_time(), 0.0) << "nothing is left armed";
}

}  // namespace

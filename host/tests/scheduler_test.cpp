// Clocks and logical time in the offline run mode, and work deferred to the main thread.
#include <limits>
#include <map>
#include <thread>

#include "host/console.h"

#include "support.h"

namespace test {
namespace {

using namespace host;

class Scheduler : public HostTest {};

using Log = std::vector<std::string>;

TEST_F(Scheduler, ClocksFireAtExactTimesInOrder) {
    Probe* p1 = make_probe(1);
    Probe* p2 = make_probe(2);
    Probe* p3 = make_probe(3);
    Probe* p4 = make_probe(4);
    clock_delay(p1->clock, 20.0);
    clock_delay(p2->clock, 10.0);
    runtime::schedule_at(10.0, [] { log_event(atoms({"event", logical_time()})); });
    clock_delay(p3->clock, 10.0);  // same time as p2 and the event: in the order they were set
    clock_delay(p4->clock, 12.125);
    EXPECT_DOUBLE_EQ(runtime::next_event_time(), 10.0);

    runtime::run_until(15.0);
    EXPECT_EQ(events(), (Log{"tick 2 10.0", "event 10.0", "tick 3 10.0", "tick 4 12.125"}));
    EXPECT_DOUBLE_EQ(logical_time(), 15.0);
    EXPECT_DOUBLE_EQ(scheduler_now(object_scheduler(as_object(p1))), 15.0);
    EXPECT_DOUBLE_EQ(runtime::next_event_time(), 20.0);

    // Delays count from the current logical time; fractions are kept and a negative delay is 0.
    clock_delay(p2->clock, 0.25);
    clock_delay(p3->clock, -3.0);
    events().clear();
    runtime::run_until(20.0);
    EXPECT_EQ(events(), (Log{"tick 3 15.0", "tick 2 15.25", "tick 1 20.0"}));
    EXPECT_LT(runtime::next_event_time(), 0.0);
}

// A delay below 0 or not a number counts as 0: the clock fires at the time now, after what is
// already due then (a clock and an event set before it for that time), before what comes later.
TEST_F(Scheduler, NegativeAndNaNDelaysFireNowAfterWhatIsAlreadyDue) {
    const double delays[] = {-3.0, -1e300, -std::numeric_limits<double>::infinity(), -0.0,
                             std::numeric_limits<double>::quiet_NaN()};
    Probe* due = make_probe(1);
    Probe* odd = make_probe(2);
    Probe* later = make_probe(3);
    for (double d : delays) {
        SCOPED_TRACE("delay " + std::to_string(d));
        runtime::reset_time();
        events().clear();
        runtime::run_until(15.0);
        clock_delay(later->clock, 0.25);
        clock_delay(due->clock, 0.0);
        runtime::schedule_at(15.0, [] { log_event(atoms({"event", logical_time()})); });
        clock_delay(odd->clock, d);
        runtime::run_until(20.0);
        EXPECT_EQ(events(), (Log{"tick 1 15.0", "event 15.0", "tick 2 15.0", "tick 3 15.25"}));
        EXPECT_LT(runtime::next_event_time(), 0.0);
    }
}

TEST_F(Scheduler, RearmingMovesAndUnsetCancels) {
    Probe* later = make_probe(1);
    Probe* sooner = make_probe(2);
    Probe* cancelled = make_probe(3);
    Probe* freed = make_probe(4);
    clock_delay(later->clock, 5.0);
    clock_delay(later->clock, 30.0);
    clock_delay(sooner->clock, 30.0);
    clock_delay(sooner->clock, 5.0);
    clock_delay(cancelled->clock, 10.0);
    clock_unset(cancelled->clock);
    clock_unset(cancelled->clock);  // unsetting twice is harmless
    clock_delay(freed->clock, 10.0);
    destroy(freed);  // its destructor frees the clock, cancelling it
    runtime::run_until(100.0);
    EXPECT_EQ(events(), (Log{"tick 2 5.0", "tick 1 30.0"}));
}

TEST_F(Scheduler, ClockRearmedFromItsCallbackRepeats) {
    Probe* p = make_probe(1);
    p->period = 10.0;
    clock_delay(p->clock, 0.0);
    runtime::run_until(35.0);
    EXPECT_EQ(events(), (Log{"tick 1 0.0", "tick 1 10.0", "tick 1 20.0", "tick 1 30.0"}));
    EXPECT_DOUBLE_EQ(runtime::next_event_time(), 40.0);
    clock_unset(p->clock);
    EXPECT_LT(runtime::next_event_time(), 0.0);
}

// Clocks re-arming themselves with periods of every kind: one so short that it stays the earliest
// (and takes the root back without a walk), equal periods (ties in the order of setting), long ones;
// and, between runs, the earliest clock moved later while still earliest, then past the others. The
// firings match a plain simulation: a sorted list keyed by (time, the order of the settings).
TEST_F(Scheduler, ReArmedAndMovedClocksFireAsASortedListWould) {
    const double periods[] = {0.25, 3.0, 3.0, 7.5, 1.0, 40.0, 3.0, 0.5};
    constexpr int kCount = 8;
    std::vector<Probe*> probes;
    std::map<std::pair<double, long>, int> pending;  // (time, setting) -> probe index
    std::map<int, std::pair<double, long>> armed;     // probe index -> its key in pending
    long settings = 0;
    double now = 0.0;
    auto set = [&](int k, double delay) {
        if (auto it = armed.find(k); it != armed.end()) pending.erase(it->second);
        const std::pair<double, long> key{now + delay, ++settings};
        pending[key] = k;
        armed[k] = key;
    };
    Log want;
    auto simulate_until = [&](double until) {
        while (!pending.empty() && pending.begin()->first.first <= until) {
            const auto [key, k] = *pending.begin();
            pending.erase(pending.begin());
            armed.erase(k);
            now = key.first;
            want.push_back(text(atoms({"tick", k + 1, now})));
            set(k, periods[k]);
        }
        now = until;
    };
    for (int k = 0; k < kCount; ++k) {
        probes.push_back(make_probe(k + 1));
        probes.back()->period = periods[k];
        clock_delay(probes.back()->clock, 1.0 + k % 3);
        set(k, 1.0 + k % 3);
    }
    runtime::run_until(20.0);
    simulate_until(20.0);
    // The earliest clock (the 0.25 ms one, due within a quarter millisecond) moved later but still
    // first, then one moved past everything.
    clock_delay(probes[0]->clock, 0.2);
    set(0, 0.2);
    clock_delay(probes[7]->clock, 30.0);
    set(7, 30.0);
    runtime::run_until(60.0);
    simulate_until(60.0);
    EXPECT_EQ(events(), want);
    EXPECT_GT(want.size(), 300u);
    for (Probe* p : probes) p->period = 0.0;
}

TEST_F(Scheduler, MainQueueRunsAfterEachSchedulerEvent) {
    Probe* p = make_probe(1);
    runtime::schedule_at(10.0, [p] {
        defer_low<probe_deferred>(as_object(p), sym("low"), atoms({1}));
        task_set(p->task);
        log_event(atoms({"event", 10.0}));
    });
    runtime::schedule_at(20.0, [] { log_event(atoms({"event", 20.0})); });
    runtime::run_until(30.0);
    EXPECT_EQ(events(), (Log{"event 10.0", "task 1", "defer 1 low 1", "event 20.0"}));
}

TEST_F(Scheduler, DeferredCallsRunOnTheMainQueueInPriorityOrder) {
    Probe* p = make_probe(1);
    // On the main thread, defer calls at once and defer_low queues.
    AtomVector args = atoms({1, "a"});
    defer_low<probe_deferred>(as_object(p), sym("low"), args);
    defer<probe_deferred>(as_object(p), sym("now"), args);
    args[0] = Atom::of_int(99);  // the queued call has its own copy
    EXPECT_EQ(events(), (Log{"defer 1 now 1 a"}));

    // From another thread, defer queues ahead of low-priority work.
    std::thread worker([p] { defer<probe_deferred>(as_object(p), sym("worker"), atoms({2.5})); });
    worker.join();
    EXPECT_EQ(events().size(), 1u);
    runtime::run_main_queue();
    EXPECT_EQ(events(), (Log{"defer 1 now 1 a", "defer 1 worker 2.5", "defer 1 low 1 a"}));
}

TEST_F(Scheduler, TasksRunOncePerSetting) {
    Probe* p = make_probe(1);
    task_set(p->task);
    task_set(p->task);  // already waiting: still one run
    EXPECT_TRUE(events().empty());
    runtime::run_main_queue();
    EXPECT_EQ(events(), (Log{"task 1"}));
    task_set(p->task);
    runtime::run_main_queue();
    EXPECT_EQ(events(), (Log{"task 1", "task 1"}));
    task_set(p->task);
    task_unset(p->task);
    runtime::run_main_queue();
    EXPECT_EQ(events().size(), 2u);
}

TEST_F(Scheduler, WorkForAFreedObjectIsDropped) {
    Probe* gone = make_probe(1);
    Probe* kept = make_probe(2);
    defer_low<probe_deferred>(as_object(gone), sym("low"), {});
    task_set(gone->task);
    defer_low<probe_deferred>(as_object(kept), sym("low"), {});
    std::thread worker([gone] { defer<probe_deferred>(as_object(gone), sym("worker"), {}); });
    worker.join();
    destroy(gone);
    runtime::run_main_queue();
    EXPECT_EQ(events(), (Log{"defer 2 low"}));
}


// "spinner": its clock re-arms itself with no delay while it has re-arms left (-1: forever).
struct Spinner {
    Object head;
    Clock* clock;
    std::int64_t rearms_left, fired;
    double first, last;
};
Class* s_spinner = nullptr;

void spinner_tick(Spinner* x) {
    if (x->fired++ == 0) x->first = logical_time();
    x->last = logical_time();
    if (x->rearms_left != 0) {
        if (x->rearms_left > 0) --x->rearms_left;
        clock_delay(x->clock, 0.0);
    }
}
Spinner* spinner_new(Symbol*, Atoms) {
    auto* x = object_alloc<Spinner>(s_spinner);
    x->clock = clock_new<spinner_tick>(as_object(x));
    return x;
}
void spinner_free(Spinner* x) { clock_free(x->clock); }

TEST_F(Scheduler, AClockThatKeepsReArmingItselfAtOneTimeIsStoppedWithOneError) {
    if (!s_spinner) {
        s_spinner = class_new<spinner_new, spinner_free>("spinner");
        class_register(s_spinner, Namespace::nobox);
    }
    constexpr std::int64_t kLimit = 10000;  // re-arms in a row at one time
    struct Case {
        std::int64_t rearms;  // -1: forever
        std::int64_t fired;
        bool stopped;
    };
    const Case cases[] = {{kLimit - 1, kLimit, false}, {kLimit, kLimit + 1, false}, {-1, kLimit + 1, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE("re-arms " + std::to_string(c.rearms));
        runtime::reset_time();
        ConsoleCapture console;
        Object* o = object_new(Namespace::nobox, sym("spinner"), {});
        ASSERT_NE(o, nullptr);
        auto* x = detail::record_of<Spinner>(o);
        x->rearms_left = c.rearms;
        Probe* later = make_probe(1);
        clock_delay(x->clock, 2.5);
        clock_delay(later->clock, 3.0);
        runtime::run_until(10.0);  // returns: the runner cannot hang
        EXPECT_EQ(x->fired, c.fired);
        EXPECT_EQ(x->first, 2.5);
        EXPECT_EQ(x->last, 2.5);
        EXPECT_EQ(events(), (Log{"tick 1 3.0"}));  // the rest of the schedule goes on
        EXPECT_EQ(console.count(ConsoleLevel::error), c.stopped ? 1u : 0u);
        if (c.stopped) {
            EXPECT_EQ(console.lines().at(0).source, "spinner");
            EXPECT_TRUE(console.contains(ConsoleLevel::error, "re-armed itself"));
            // Stopped, not broken: armed again later, it fires again.
            x->rearms_left = 2;
            clock_delay(x->clock, 1.0);
            runtime::run_until(20.0);
            EXPECT_EQ(x->fired, c.fired + 3);
            EXPECT_EQ(x->last, 11.0);
            EXPECT_EQ(console.count(ConsoleLevel::error), 1u);
        }
        EXPECT_LT(runtime::next_event_time(), 0.0);
        object_free(o);
        destroy(later);
        events().clear();
    }
}

}  // namespace
}  // namespace test

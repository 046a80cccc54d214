// Clocks and logical time in the offline run mode, and work deferred to the main thread.
#include <thread>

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

}  // namespace
}  // namespace test

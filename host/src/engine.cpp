/*
 * Runs deferred main-thread work and timed callbacks against a logical clock in milliseconds.
 * Calls that cannot run at once wait in a two-level queue, while clocks and events fire from one
 * scheduler in due order, moving logical time forward as they go. Clock requests made inside
 * perform skip the scheduler's lock and pass through a ring, which is drained before the next due
 * item is picked. runtime::run_until joins the two halves by emptying the main queue first and
 * again after each callback.
 */
#include "engine.h"

#include <thread>

#include "host/clock.h"
#include "host/runtime.h"
#include "transport_builtins.h"

namespace host {
namespace {

// Set during static initialisation, so the thread that initialises the program's statics counts as
// main.
const std::thread::id g_main_thread = std::this_thread::get_id();

}  // namespace

// ---- thread roles ----

thread_local ThreadRole t_role_override = ThreadRole::other;
// While false, the override is ignored and the thread's id decides its role.
thread_local bool t_role_set = false;

ThreadRole current_thread_role() {
    if (t_role_set) return t_role_override;
    return std::this_thread::get_id() == g_main_thread ? ThreadRole::main : ThreadRole::other;
}
// Saves both the role and whether one was set, so scopes nest: leaving an inner audio scope brings
// back the outer role, or the id test if there was none.
RoleScope::RoleScope(ThreadRole role) : previous_(t_role_override), previous_set_(t_role_set) {
    t_role_override = role;
    t_role_set = true;
}
RoleScope::~RoleScope() {
    t_role_override = previous_;
    t_role_set = previous_set_;
}

bool is_main_thread() { return current_thread_role() == ThreadRole::main; }
bool is_audio_thread() { return current_thread_role() == ThreadRole::audio; }

// ---- main-thread queue ----

MainQueue& main_queue() {
    // Never deleted, so threads and static destructors still running at exit can use it.
    static MainQueue* q = new MainQueue;
    return *q;
}

void MainQueue::push(MainWork w, bool low) {
    std::lock_guard lock(mutex_);
    (low ? low_ : normal_).push_back(std::move(w));
}

bool MainQueue::empty() {
    std::lock_guard lock(mutex_);
    return normal_.empty() && low_.empty();
}

// Picks afresh each turn, so normal work pushed by a low item runs before the next low item. The
// lock is dropped before the call, which lets the work push more; that work runs in this same
// call.
void MainQueue::run() {
    for (;;) {
        MainWork w;
        {
            std::lock_guard lock(mutex_);
            if (!normal_.empty()) {
                w = std::move(normal_.front());
                normal_.pop_front();
            } else if (!low_.empty()) {
                w = std::move(low_.front());
                low_.pop_front();
            } else {
                return;
            }
        }
        // Serial 0 marks work tied to no object. Otherwise the owner is looked up just before the
        // call, since it may have gone while the work waited.
        if (w.serial != 0 && !live_object(w.serial)) continue;
        w.fn();
    }
}

void MainQueue::clear() {
    std::lock_guard lock(mutex_);
    normal_.clear();
    low_.clear();
}

namespace detail {

// On the main thread a normal call runs immediately, before this returns; low priority is queued
// even there.
void defer(Object* o, DeferredCall fn, Symbol* selector, Atoms args, bool low_priority) {
    if (!o) return;
    if (!low_priority && is_main_thread()) {
        fn(o, selector, args);
        return;
    }
    std::uint64_t serial = o->state->serial;
    // The arguments are only a view of the caller's storage, so queued work needs its own copy.
    AtomVector copy(args.begin(), args.end());
    main_queue().push({serial, [o, fn, selector, copy = std::move(copy)] { fn(o, selector, copy); }}, low_priority);
}

}  // namespace detail

// ---- deferred tasks ----

struct Task {
    Object* owner;
    void (*fn)(Object*);
    std::shared_ptr<std::atomic<bool>> pending;  // shared with queued work, which outlives a freed task
    std::shared_ptr<std::atomic<bool>> alive;
};

namespace detail {
Task* task_new(Object* o, void (*fn)(Object*)) {
    return new Task{o, fn, std::make_shared<std::atomic<bool>>(false), std::make_shared<std::atomic<bool>>(true)};
}
}  // namespace detail

// Setting a task that is already pending does nothing, so several sets before the queue runs give
// one call.
void task_set(Task* t) {
    if (!t || t->pending->exchange(true)) return;
    auto pending = t->pending;
    auto alive = t->alive;
    Object* owner = t->owner;
    auto fn = t->fn;
    main_queue().push({owner->state->serial, [=] {
                           // Clearing the flag before the call lets fn set its own task again.
                           // After set, unset, set, two entries are queued: the first takes the
                           // flag and calls fn, the second finds it false.
                           if (!alive->load() || !pending->exchange(false)) return;
                           fn(owner);
                       }},
                      false);
}

void task_unset(Task* t) {
    if (t) t->pending->store(false);
}

void task_free(Task* t) {
    if (!t) return;
    t->alive->store(false);
    delete t;
}

// ---- scheduler ----

SchedulerImpl& scheduler() {
    static SchedulerImpl* s = new SchedulerImpl;
    return *s;
}

// The caller must hold mutex_. An unarmed clock is left alone, so disarming twice is harmless.
void SchedulerImpl::unlink(Clock* c) {
    if (!c->armed) return;
    if (c->prev) c->prev->next = c->next;
    else head_ = c->next;
    if (c->next) c->next->prev = c->prev;
    c->prev = c->next = nullptr;
    c->armed = false;
}

void SchedulerImpl::arm(Clock* c, double delay_ms) {
    std::lock_guard lock(mutex_);
    // A clock has one place in the list, so arming it again moves it.
    unlink(c);
    if (!(delay_ms > 0.0)) delay_ms = 0.0;  // negative and NaN delays fire at once
    c->when = now() + delay_ms;
    c->seq = ++seq_;
    c->armed = true;
    // Insert after every clock due at the same time or earlier.
    Clock* prev = nullptr;
    Clock* at = head_;
    while (at && at->when <= c->when) {
        prev = at;
        at = at->next;
    }
    c->prev = prev;
    c->next = at;
    if (prev) prev->next = c;
    else head_ = c;
    if (at) at->prev = c;
}

void SchedulerImpl::disarm(Clock* c) {
    std::lock_guard lock(mutex_);
    unlink(c);
}

void SchedulerImpl::add_event(double time, std::function<void()> fn) {
    std::lock_guard lock(mutex_);
    events_.push({time, ++seq_, std::move(fn)});
}

double SchedulerImpl::next_time() {
    std::lock_guard lock(mutex_);
    double t = -1.0;
    if (head_) t = head_->when;
    if (!events_.empty() && (t < 0 || events_.top().time < t)) t = events_.top().time;
    return t;
}

// One slot stays empty to tell full from empty, so the ring holds kRequestRing - 1 requests. A
// negative time means disarm. The release store publishes the slot only after it is filled.
void SchedulerImpl::request_from_audio(Clock* c, double delay_ms) {
    std::size_t h = req_head_.load(std::memory_order_relaxed);
    std::size_t next = (h + 1) % kRequestRing;
    if (next == req_tail_.load(std::memory_order_acquire)) return;  // full: the request is lost
    double when = delay_ms < 0 ? -1.0 : now() + (delay_ms > 0 ? delay_ms : 0.0);
    requests_[h] = {c, when};
    req_head_.store(next, std::memory_order_release);
}

void SchedulerImpl::drain_audio_requests() {
    std::lock_guard lock(mutex_);
    for (;;) {
        std::size_t t = req_tail_.load(std::memory_order_relaxed);
        if (t == req_head_.load(std::memory_order_acquire)) return;
        ClockRequest r = requests_[t];
        req_tail_.store((t + 1) % kRequestRing, std::memory_order_release);
        if (r.when < 0) {
            unlink(r.clock);
        } else {
            // arm adds its delay to now(), so time is briefly set to the requested moment. A 5 ms
            // delay asked for at 100 and drained at 103 is still due at 105.
            double saved = now();
            now_.store(r.when, std::memory_order_relaxed);
            arm(r.clock, 0.0);
            now_.store(saved, std::memory_order_relaxed);
        }
    }
}

// Includes items due exactly at the limit, then moves time to it even if nothing fired.
void SchedulerImpl::run_until(double until, const std::function<void()>& after_each) {
    run_due(until, true, after_each);
    if (until > now()) now_.store(until, std::memory_order_relaxed);
}

// Leaves items due exactly at the limit, and does not advance time to it.
void SchedulerImpl::run_before(double limit, const std::function<void()>& after_each) {
    run_due(limit, false, after_each);
}

void SchedulerImpl::run_due(double until, bool inclusive, const std::function<void()>& after_each) {
    drain_audio_requests();
    auto due = [&](double t) { return inclusive ? t <= until : t < until; };
    for (;;) {
        std::unique_lock lock(mutex_);
        bool clock_first = false;
        bool have_event = !events_.empty() && due(events_.top().time);
        bool have_clock = head_ && due(head_->when);
        if (!have_event && !have_clock) break;
        if (have_clock && have_event) {
            const Event& e = events_.top();
            // Clocks and events share one sequence counter, so equal times fire in the order they
            // were scheduled: an event numbered 5 goes before a clock numbered 7.
            clock_first = head_->when != e.time ? head_->when < e.time : head_->seq < e.seq;
        } else {
            clock_first = have_clock;
        }
        if (clock_first) {
            Clock* c = head_;
            if (c->when > now()) now_.store(c->when, std::memory_order_relaxed);
            // Unlinked, copied and unlocked before the call, because fn may arm this clock again
            // or free it.
            unlink(c);
            Object* owner = c->owner;
            auto fn = c->fn;
            lock.unlock();
            fn(owner);
        } else {
            Event e = events_.top();
            events_.pop();
            if (e.time > now()) now_.store(e.time, std::memory_order_relaxed);
            lock.unlock();
            e.fn();
        }
        if (after_each) after_each();
        drain_audio_requests();
    }
}

void SchedulerImpl::reset() {
    std::lock_guard lock(mutex_);
    while (head_) unlink(head_);
    events_ = {};
    now_.store(0.0, std::memory_order_relaxed);
}

// ---- clocks ----

namespace detail {
Clock* clock_new(Object* o, void (*fn)(Object*)) {
    auto* c = new Clock;
    c->owner = o;
    c->fn = fn;
    return c;
}
}  // namespace detail

void clock_delay(Clock* c, double ms) {
    if (!c) return;
    // Anything not above zero becomes 0 here, as a negative delay would be read as a disarm.
    if (in_perform()) scheduler().request_from_audio(c, ms > 0 ? ms : 0.0);
    else scheduler().arm(c, ms);
}
void clock_unset(Clock* c) {
    if (!c) return;
    if (in_perform()) scheduler().request_from_audio(c, -1.0);
    else scheduler().disarm(c);
}
void clock_free(Clock* c) {
    if (!c) return;
    // The ring may still hold this clock's pointer, so requests are applied before it is deleted;
    // a later drain would otherwise touch freed memory.
    scheduler().drain_audio_requests();
    scheduler().disarm(c);
    delete c;
}

struct Scheduler {};
static Scheduler g_scheduler_handle;

Scheduler* object_scheduler(const Object*) { return &g_scheduler_handle; }
double scheduler_now(const Scheduler*) { return scheduler().now(); }
double logical_time() { return scheduler().now(); }

// ---- runtime control ----

namespace runtime {

void run_main_queue() { main_queue().run(); }

void run_until(double until_ms) {
    main_queue().run();
    // Work deferred by a callback runs before the next one fires, while logical time is still that
    // callback's.
    scheduler().run_until(until_ms, [] { main_queue().run(); });
}

void schedule_at(double time_ms, std::function<void()> fn) { scheduler().add_event(time_ms, std::move(fn)); }

double next_event_time() { return scheduler().next_time(); }

void reset_time() {
    scheduler().reset();
    main_queue().clear();
    transport_reset();
}

}  // namespace runtime

}  // namespace host

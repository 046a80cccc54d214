#include "core/scheduler.h"

#include <algorithm>
#include <bit>
#include <thread>

#include "host/clock.h"
#include "host/console.h"
#include "host/dsp_control.h"
#include "host/runtime.h"

namespace host {
namespace {

const std::thread::id g_main_thread = std::this_thread::get_id();

}  // namespace

// ---- thread roles ----

// Initial-exec, as the runtime's other per-call thread-locals: a role is set around every perform
// routine an embedding host calls.
__attribute__((tls_model("initial-exec"))) thread_local ThreadRole t_role_override = ThreadRole::other;
__attribute__((tls_model("initial-exec"))) thread_local bool t_role_set = false;

ThreadRole current_thread_role() {
    if (t_role_set) return t_role_override;
    return std::this_thread::get_id() == g_main_thread ? ThreadRole::main : ThreadRole::other;
}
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
    static MainQueue* q = new MainQueue;
    return *q;
}

void MainQueue::push(MainWork w, bool low) {
    std::lock_guard lock(mutex_);
    (low ? low_ : normal_).push_back(std::move(w));
    size_.fetch_add(1, std::memory_order_release);
}

bool MainQueue::empty() {
    std::lock_guard lock(mutex_);
    return normal_.empty() && low_.empty();
}

void MainQueue::run() {
    for (;;) {
        // Nothing waiting: no lock (the scheduler runs the queue after every event).
        if (size_.load(std::memory_order_acquire) == 0) return;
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
            size_.fetch_sub(1, std::memory_order_relaxed);
        }
        if (w.serial != 0 && !live_object(w.serial)) continue;
        w.fn();
    }
}

void MainQueue::clear() {
    std::lock_guard lock(mutex_);
    normal_.clear();
    low_.clear();
    size_.store(0, std::memory_order_relaxed);
}

namespace detail {

void defer(Object* o, DeferredCall fn, Symbol* selector, Atoms args, bool low_priority) {
    if (!o) return;
    if (!low_priority && is_main_thread()) {
        fn(o, selector, args);
        return;
    }
    std::uint64_t serial = o->state->serial;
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

void task_set(Task* t) {
    if (!t || t->pending->exchange(true)) return;
    auto pending = t->pending;
    auto alive = t->alive;
    Object* owner = t->owner;
    auto fn = t->fn;
    main_queue().push({owner->state->serial, [=] {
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

namespace {

// The setting a callback made last, waiting for the scheduler's lock (carry_out_deferred_locked).
struct DeferredSetting {
    Clock* clock = nullptr;
    double when = 0.0;
    std::uint64_t seq = 0;
};
__attribute__((tls_model("initial-exec"))) thread_local DeferredSetting t_deferred;
// True on the thread running the scheduler's callbacks from the moment it leaves the scheduler's
// lock to call one until it takes the lock again.
__attribute__((tls_model("initial-exec"))) thread_local bool t_deferring = false;

// Marks the calling thread as running a callback outside the scheduler's lock while it lives.
class DeferringScope {
public:
    DeferringScope() : previous_(t_deferring) { t_deferring = true; }
    ~DeferringScope() { t_deferring = previous_; }
    DeferringScope(const DeferringScope&) = delete;
    DeferringScope& operator=(const DeferringScope&) = delete;

private:
    bool previous_;
};

}  // namespace

// A binary heap of buckets (a four-way one, half as deep, measured slower here: each level then
// compares three children); the earlier child is found without branches. The sifts take the key
// they place in registers, so that a key just changed is never read back through memory (a load
// of a key just stored in halves stalls).
void SchedulerImpl::heap_place(std::size_t i, double when, std::uint64_t seq, ClockBucket* b) {
    heap_[i] = {when, seq, b};
    b->slot = i;
}

void SchedulerImpl::sift_up(std::size_t i, double when, std::uint64_t seq, ClockBucket* b) {
    while (i > 0) {
        const std::size_t parent = (i - 1) / 2;
        const HeapEntry p = heap_[parent];
        if (before(p, when, seq)) break;  // keys are unique: the parent is later
        heap_place(i, p.when, p.seq, p.bucket);
        i = parent;
    }
    heap_place(i, when, seq, b);
}

void SchedulerImpl::sift_down(std::size_t i, double when, std::uint64_t seq, ClockBucket* b) {
    const std::size_t n = heap_.size();
    for (;;) {
        std::size_t child = 2 * i + 1;
        if (child >= n) break;
        if (child + 1 < n) child += static_cast<std::size_t>(before(heap_[child + 1], heap_[child].when, heap_[child].seq));
        const HeapEntry c = heap_[child];
        if (!before(c, when, seq)) break;
        heap_place(i, c.when, c.seq, c.bucket);
        i = child;
    }
    heap_place(i, when, seq, b);
}

void SchedulerImpl::heap_remove(std::size_t i) {
    const HeapEntry last = heap_.back();
    heap_.pop_back();
    if (i == heap_.size()) return;
    if (i > 0 && !before(heap_[(i - 1) / 2], last.when, last.seq)) sift_up(i, last.when, last.seq, last.bucket);
    else sift_down(i, last.when, last.seq, last.bucket);
}

std::size_t SchedulerImpl::open_index(double when) {
    const auto bits = std::bit_cast<std::uint64_t>(when);
    return static_cast<std::size_t>((bits * 0x9E3779B97F4A7C15ull) >> (64 - kOpenBits));
}

// The pool holds a bucket for every clock alive, and a bucket is never empty, so this never fails.
ClockBucket* SchedulerImpl::bucket_new(double when) {
    ClockBucket* b = free_buckets_;
    free_buckets_ = b->next_free;
    b->when = when;
    b->first = b->last = nullptr;
    return b;
}

void SchedulerImpl::bucket_release(ClockBucket* b) {
    ClockBucket*& open = open_[open_index(b->when)];
    if (open == b) open = nullptr;
    b->next_free = free_buckets_;
    free_buckets_ = b;
}

// Arms `c` at its (when, seq).
void SchedulerImpl::insert(Clock* c) {
    c->bucket_next = nullptr;
    ClockBucket*& open = open_[open_index(c->when)];
    ClockBucket* b = open;
    if (b && b->when == c->when && b->last->seq < c->seq) {
        // After every clock of the bucket: its key (time, first clock) stays as it was.
        c->bucket_prev = b->last;
        b->last->bucket_next = c;
        b->last = c;
        c->bucket = b;
        return;
    }
    c->bucket_prev = nullptr;
    if (hole_) {
        // The emptied root takes the new bucket with one walk down (a clock re-armed from its callback
        // to a time of its own is usually due late).
        hole_ = false;
        b = heap_.front().bucket;
        b->when = c->when;
        b->first = b->last = c;
        c->bucket = b;
        open = b;
        sift_down(0, c->when, c->seq, b);
        return;
    }
    b = bucket_new(c->when);
    b->first = b->last = c;
    c->bucket = b;
    open = b;
    heap_.emplace_back();  // room for every clock was reserved when it was made
    sift_up(heap_.size() - 1, c->when, c->seq, b);
}

// Takes a clock out of its bucket's list; says whether the bucket is left empty. A bucket whose
// first clock went sorts later (its key only grows).
bool SchedulerImpl::unlink(Clock* c) {
    ClockBucket* b = c->bucket;
    c->bucket = nullptr;
    (c->bucket_prev ? c->bucket_prev->bucket_next : b->first) = c->bucket_next;
    (c->bucket_next ? c->bucket_next->bucket_prev : b->last) = c->bucket_prev;
    if (!b->first) return true;
    if (!c->bucket_prev) sift_down(b->slot, b->when, b->first->seq, b);
    return false;
}

void SchedulerImpl::remove(Clock* c) {
    settle();
    ClockBucket* b = c->bucket;
    if (unlink(c)) {
        heap_remove(b->slot);
        bucket_release(b);
    }
}

// The root bucket emptied by take_first leaves the heap, unless a new bucket took its place.
void SchedulerImpl::settle() {
    if (!hole_) return;
    hole_ = false;
    ClockBucket* b = heap_.front().bucket;
    heap_remove(0);
    bucket_release(b);
}

Clock* SchedulerImpl::take_first() {
    settle();
    ClockBucket* b = heap_.front().bucket;
    Clock* c = b->first;
    if (unlink(c)) {
        // Left in place, empty, until the next setting or look at the heap (settle).
        hole_ = true;
        ClockBucket*& open = open_[open_index(b->when)];
        if (open == b) open = nullptr;
    }
    return c;
}

void SchedulerImpl::arm_locked(Clock* c, double when, std::uint64_t seq) {
    if (c->armed()) remove(c);
    c->applied = seq;
    c->when = when;
    c->seq = seq;
    insert(c);
}

void SchedulerImpl::disarm_locked(Clock* c) {
    if (c->armed()) remove(c);
}

void SchedulerImpl::clock_created() {
    std::lock_guard lock(mutex_);
    ++clocks_;
    if (heap_.capacity() < clocks_) heap_.reserve(std::max<std::size_t>(clocks_ * 2, 64));
    while (buckets_.size() < clocks_) {
        ClockBucket& b = buckets_.emplace_back();
        b.next_free = free_buckets_;
        free_buckets_ = &b;
    }
}

void SchedulerImpl::clock_freeing(Clock* c) {
    std::lock_guard lock(mutex_);
    drain_locked();  // the clock may wait on the request stack
    disarm_locked(c);
    --clocks_;
}

double SchedulerImpl::arming_time() const {
    const double t = now();
    if (current_thread_role() == ThreadRole::scheduler) return t;
    return std::max(t, audio_clock_.load(std::memory_order_acquire));
}

void SchedulerImpl::arm(Clock* c, double delay_ms) {
    if (!(delay_ms > 0.0)) delay_ms = 0.0;  // negative and NaN delays fire at once
    if (t_deferring) {
        if (t_deferred.clock && t_deferred.clock != c) {
            std::lock_guard lock(mutex_);
            carry_out_deferred_locked();
        }
        // The same clock set twice: the later setting wins over the earlier anyway.
        t_deferred = {c, arming_time() + delay_ms, ticket()};
        return;
    }
    std::lock_guard lock(mutex_);
    arm_locked(c, arming_time() + delay_ms, ticket());
}

void SchedulerImpl::carry_out_deferred_locked() {
    DeferredSetting& d = t_deferred;
    if (!d.clock) return;
    if (d.seq > d.clock->applied) arm_locked(d.clock, d.when, d.seq);
    d.clock = nullptr;
}

void SchedulerImpl::disarm(Clock* c) {
    std::lock_guard lock(mutex_);
    c->applied = ticket();
    disarm_locked(c);
}

void SchedulerImpl::add_event(double time, std::function<void()> fn) {
    std::lock_guard lock(mutex_);
    events_.push({time, ticket(), std::move(fn)});
}

double SchedulerImpl::next_time() {
    std::lock_guard lock(mutex_);
    drain_locked();
    settle();
    double t = -1.0;
    if (!heap_.empty()) t = heap_.front().when;
    if (!events_.empty() && (t < 0 || events_.top().time < t)) t = events_.top().time;
    return t;
}

std::vector<Object*> SchedulerImpl::armed_owners() {
    struct Armed {
        double when;
        std::uint64_t seq;
        Object* owner;
    };
    std::vector<Armed> armed;
    {
        std::lock_guard lock(mutex_);
        drain_locked();
        settle();
        for (const HeapEntry& e : heap_)
            for (const Clock* c = e.bucket->first; c; c = c->bucket_next)
                if (c->owner) armed.push_back({c->when, c->seq, c->owner});
    }
    std::sort(armed.begin(), armed.end(), [](const Armed& a, const Armed& b) {
        return a.when != b.when ? a.when < b.when : a.seq < b.seq;
    });
    std::vector<Object*> owners;
    for (const Armed& a : armed) owners.push_back(a.owner);
    return owners;
}

// The audio thread is the only writer of a clock's mailbox. The request takes its sequence number
// now, so that once carried out it stands exactly where a direct setting made now would.
void SchedulerImpl::request_from_audio(Clock* c, double delay_ms) {
    request_from_audio_at(c, delay_ms < 0 ? -1.0 : arming_time() + (delay_ms > 0 ? delay_ms : 0.0));
}

void SchedulerImpl::request_from_audio_at(Clock* c, double when) {
    const std::uint64_t seq = ticket();
    const std::uint32_t v = c->req_version.load(std::memory_order_relaxed);
    c->req_version.store(v + 1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    c->req_when.store(when, std::memory_order_relaxed);
    c->req_seq.store(seq, std::memory_order_relaxed);
    c->req_version.store(v + 2, std::memory_order_release);
    if (c->req_queued.exchange(true, std::memory_order_acq_rel)) return;  // already on the stack
    Clock* head = requests_.load(std::memory_order_relaxed);
    do {
        c->req_next = head;
    } while (!requests_.compare_exchange_weak(head, c, std::memory_order_release, std::memory_order_relaxed));
}

void SchedulerImpl::drain_locked() {
    carry_out_deferred_locked();
    if (!requests_.load(std::memory_order_relaxed)) return;
    Clock* c = requests_.exchange(nullptr, std::memory_order_acquire);
    while (c) {
        Clock* next = c->req_next;  // read before the clock can be pushed again
        c->req_queued.exchange(false, std::memory_order_acq_rel);
        double when;
        std::uint64_t seq;
        for (;;) {
            const std::uint32_t v1 = c->req_version.load(std::memory_order_acquire);
            when = c->req_when.load(std::memory_order_relaxed);
            seq = c->req_seq.load(std::memory_order_relaxed);
            std::atomic_thread_fence(std::memory_order_acquire);
            if (!(v1 & 1u) && c->req_version.load(std::memory_order_relaxed) == v1) break;
            std::this_thread::yield();
        }
        // A setting made after this request (directly, or one already carried out) wins.
        if (seq > c->applied) {
            if (when < 0) {
                c->applied = seq;
                disarm_locked(c);
            } else {
                arm_locked(c, when, seq);
            }
        }
        c = next;
    }
}

void SchedulerImpl::drain_audio_requests() {
    std::lock_guard lock(mutex_);
    drain_locked();
}

void SchedulerImpl::run_until(double until, const std::function<void()>& after_each) {
    run_due(until, true, after_each);
    if (until > now()) now_.store(until, std::memory_order_relaxed);
}

void SchedulerImpl::run_before(double limit, const std::function<void()>& after_each) {
    run_due(limit, false, after_each);
}

void SchedulerImpl::run_through(double limit, const std::function<void()>& after_each) {
    run_due(limit, true, after_each);
}

// Callbacks run one at a time (there is one scheduler thread); `in_flight_` counts the nesting
// on the thread that runs them. A hold (object_free on the main thread) waits for the callback in
// flight to return and keeps the next from starting until it is released.

void SchedulerImpl::wait_unheld_locked(std::unique_lock<std::mutex>& lock) {
    const auto self = std::this_thread::get_id();
    changed_.wait(lock, [&] { return holds_ == 0 || holder_ == self; });
}

void SchedulerImpl::enter_locked() {
    if (in_flight_++ == 0) in_flight_thread_ = std::this_thread::get_id();
}

void SchedulerImpl::leave_locked() {
    if (--in_flight_ == 0) {
        in_flight_thread_ = std::thread::id();
        if (holds_ > 0) changed_.notify_all();
    }
}

SchedulerImpl::Entry SchedulerImpl::try_enter(Object* owner) {
    std::lock_guard lock(mutex_);
    if (holds_ > 0 && holder_ != std::this_thread::get_id()) return Entry::held;
    if (owner && !owner->state->alive.load(std::memory_order_relaxed)) return Entry::gone;
    enter_locked();
    return Entry::entered;
}

void SchedulerImpl::wait_unheld() {
    std::unique_lock lock(mutex_);
    wait_unheld_locked(lock);
}

void SchedulerImpl::leave() {
    std::lock_guard lock(mutex_);
    leave_locked();
}

bool SchedulerImpl::hold_callbacks() {
    std::unique_lock lock(mutex_);
    const auto self = std::this_thread::get_id();
    // Called from the callback in flight (the offline mode, or a callback that frees or rewires):
    // no other callback runs meanwhile, and waiting for a hold that another thread is taking, which
    // waits for this callback, would never end.
    if (in_flight_ > 0 && in_flight_thread_ == self) return false;
    // Holds are taken on the main thread; nested ones count up.
    wait_unheld_locked(lock);
    ++holds_;
    holder_ = self;
    changed_.wait(lock, [&] { return in_flight_ == 0; });
    return true;
}

void SchedulerImpl::release_callbacks() {
    std::lock_guard lock(mutex_);
    if (--holds_ == 0) {
        holder_ = std::thread::id();
        changed_.notify_all();
    }
}

namespace {
bool reachable_by_callbacks(const Object* o) {
    const ObjectState& st = *o->state;
    return st.box || !st.incoming.empty() || st.services || st.scheduled.load(std::memory_order_relaxed);
}
}  // namespace

CallbackHold::CallbackHold(const Object* freeing)
    : held_(reachable_by_callbacks(freeing) && scheduler().hold_callbacks()) {}
CallbackHold::~CallbackHold() {
    if (held_) scheduler().release_callbacks();
}

PortChange::PortChange() : held_(scheduler().hold_callbacks()) {}
PortChange::~PortChange() {
    if (held_) scheduler().release_callbacks();
}

// Pauses nest per thread: only the outermost holds the scheduler's callbacks off.
namespace {
thread_local int t_pause_depth = 0;
thread_local bool t_pause_held = false;
}  // namespace

void scheduler_pause() {
    if (t_pause_depth++ == 0) t_pause_held = scheduler().hold_callbacks();
}
void scheduler_resume() {
    if (t_pause_depth == 0) return;
    if (--t_pause_depth == 0 && t_pause_held) {
        t_pause_held = false;
        scheduler().release_callbacks();
    }
}

namespace {
// Still marked in flight: work that runs here (the offline mode's main-thread queue) is the
// scheduler thread's own, and may free objects.
void after_callback(const std::function<void()>& after_each) {
    if (after_each) after_each();
}
}  // namespace

void SchedulerImpl::run_due(double until, bool inclusive, const std::function<void()>& after_each) {
    auto due = [&](double t) { return inclusive ? t <= until : t < until; };
    std::unique_lock lock(mutex_);
    for (;;) {
        wait_unheld_locked(lock);
        drain_locked();
        settle();
        const bool have_event = !events_.empty() && due(events_.top().time);
        const bool have_clock = !heap_.empty() && due(heap_.front().when);
        if (!have_event && !have_clock) break;
        bool clock_first = have_clock;
        if (have_clock && have_event) {
            const HeapEntry& c = heap_.front();
            const Event& e = events_.top();
            clock_first = c.when != e.time ? c.when < e.time : c.seq < e.seq;
        }
        if (clock_first) {
            Clock* c = take_first();
            if (c->when > now()) now_.store(c->when, std::memory_order_relaxed);
            Object* owner = c->owner;
            if (owner && !owner->state->alive.load(std::memory_order_relaxed)) continue;  // being freed
            // A clock that keeps re-arming itself at one logical time is stopped, with one error.
            if (c->spins > 0 && c->spin_time == c->when) {
                ++c->spins;
            } else {
                c->spin_time = c->when;
                c->spins = 1;
            }
            const bool spinning = c->spins > kSpinLimit + 1;
            const bool report = c->spins == kSpinLimit + 2;
            if (spinning && !report) continue;
            const double when = c->when;
            auto fn = c->fn;
            enter_locked();
            lock.unlock();
            DeferringScope deferring;
            if (report) {
                // Named by the box that made the clock's owner (a recorder's track by its recorder):
                // a maker outlives what it made, so it is there while this callback runs.
                Object* named = object_boxed_maker(owner);
                error(named ? named : owner, "stopped a clock that re-armed itself %u times in a row at %.3f ms", kSpinLimit,
                      when);
                // An owner that keeps state about its clock hears that it stopped.
                static Symbol* const stopped_sel = intern("clockstopped");
                if (auto stopped = find_method<void(Clock*)>(owner, stopped_sel)) stopped(c);
            } else {
                fn(owner);
            }
            after_callback(after_each);
        } else {
            Event e = events_.top();
            events_.pop();
            if (e.time > now()) now_.store(e.time, std::memory_order_relaxed);
            enter_locked();
            lock.unlock();
            DeferringScope deferring;
            e.fn();
            after_callback(after_each);
        }
        lock.lock();
        // Before the callback counts as returned: a free waiting for that may free the clock.
        carry_out_deferred_locked();
        leave_locked();
    }
}

void SchedulerImpl::reset() {
    std::lock_guard lock(mutex_);
    drain_locked();
    settle();
    while (!heap_.empty()) remove(heap_.back().bucket->first);
    events_ = {};
    now_.store(0.0, std::memory_order_relaxed);
}

// ---- clocks ----

namespace detail {
Clock* clock_new(Object* o, void (*fn)(Object*)) {
    auto* c = new Clock;
    c->owner = o;
    if (o) o->state->scheduled.store(true, std::memory_order_relaxed);
    c->fn = fn;
    scheduler().clock_created();
    return c;
}
}  // namespace detail

void clock_delay(Clock* c, double ms) {
    if (!c) return;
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
    scheduler().clock_freeing(c);
    delete c;
}

struct Scheduler {};
static Scheduler g_scheduler_handle;

Scheduler* object_scheduler(const Object*) { return &g_scheduler_handle; }
double scheduler_now(const Scheduler*) { return scheduler().now(); }
double logical_time() { return scheduler().now(); }

// ---- runtime control ----

namespace runtime {

double audio_clock_ms() { return scheduler().audio_clock(); }

void clock_request_at(Clock* c, double when_ms) {
    if (c) scheduler().request_from_audio_at(c, when_ms >= 0 ? when_ms : 0.0);  // NaN too: at once
}

void run_main_queue() { main_queue().run(); }

void run_until(double until_ms) {
    main_queue().run();
    scheduler().run_until(until_ms, [] { main_queue().run(); });
}

void schedule_at(double time_ms, std::function<void()> fn) { scheduler().add_event(time_ms, std::move(fn)); }

double next_event_time() { return scheduler().next_time(); }

std::vector<Object*> boxes_with_armed_clocks() {
    std::vector<Object*> out;
    for (Object* owner : scheduler().armed_owners()) {
        Object* boxed = object_boxed_maker(owner);
        if (boxed && std::find(out.begin(), out.end(), boxed) == out.end()) out.push_back(boxed);
    }
    return out;
}

}  // namespace runtime

}  // namespace host

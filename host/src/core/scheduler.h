#pragma once
// The runtime's scheduler and main-thread queue.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <queue>
#include <thread>
#include <vector>

#include "core/internal.h"

namespace host {

// Work waiting for the main thread.
struct MainWork {
    std::uint64_t serial = 0;  // the object it belongs to (dropped if that object is gone), 0 for none
    std::function<void()> fn;
};

class MainQueue {
public:
    void push(MainWork w, bool low);
    // Runs everything queued, including work queued while it runs. Main thread.
    void run();
    void clear();
    bool empty();

private:
    std::mutex mutex_;
    std::deque<MainWork> normal_, low_;
    std::atomic<std::size_t> size_{0};  // work waiting in both queues
};

MainQueue& main_queue();

struct Clock;

// Armed clocks due at one time, in the order of their sequence numbers: a list through the clocks'
// bucket links. Guarded by the scheduler's mutex.
struct ClockBucket {
    double when = 0.0;
    Clock* first = nullptr;
    Clock* last = nullptr;
    std::size_t slot = 0;         // index in the scheduler's heap
    ClockBucket* next_free = nullptr;  // on the scheduler's free list while unused
};

// A clock. The scheduler fields are guarded by the scheduler's mutex; the request fields are the
// mailbox through which perform routines set or unset the clock without locking.
struct Clock {
    Object* owner = nullptr;
    void (*fn)(Object*) = nullptr;

    double when = 0.0;
    std::uint64_t seq = 0;
    ClockBucket* bucket = nullptr;  // the bucket it waits in, null while not armed
    Clock* bucket_next = nullptr;   // the clocks of its bucket set before and after it
    Clock* bucket_prev = nullptr;
    std::uint64_t applied = 0;     // sequence number of the last setting carried out
    // Firings in a row at one logical time (a clock that keeps re-arming itself with no delay).
    double spin_time = 0.0;
    std::uint32_t spins = 0;

    // Mailbox of the latest request from a perform routine: a seqlock (odd version while the one
    // writer, the audio thread, writes) over the target time (negative: unset) and its sequence
    // number, and a flag saying the clock waits on the scheduler's request stack.
    std::atomic<std::uint32_t> req_version{0};
    std::atomic<double> req_when{0.0};
    std::atomic<std::uint64_t> req_seq{0};
    std::atomic<bool> req_queued{false};
    Clock* req_next = nullptr;  // next on the request stack (published by the stack's atomics)

    bool armed() const { return bucket != nullptr; }
};

// Scheduler: armed clocks in buckets of equal times under a binary heap (arming, moving and
// cancelling are O(1) for a clock joining the open bucket of its time and O(log n) otherwise, and
// allocate nothing once there is room for every clock) and one-off events, both ordered by (time,
// sequence number). Clock callbacks and the delivery of scheduled
// values are marked while they run, so that freeing an object on the main thread waits for them.
class SchedulerImpl {
public:
    // A clock that fires more often than this at one logical time in a row is stopped.
    static constexpr std::uint32_t kSpinLimit = 10000;

    double now() const { return now_.load(std::memory_order_relaxed); }
    // The threaded mode's audio clock: the time (ms) up to which the audio thread has played,
    // published by it after each vector; negative outside the threaded mode.
    void set_audio_clock(double ms) { audio_clock_.store(ms, std::memory_order_release); }
    double audio_clock() const { return audio_clock_.load(std::memory_order_acquire); }
    // The logical time a clock armed now starts from: on the scheduler thread (in its callbacks)
    // the scheduler's time; on any other thread at least the audio clock, since the scheduler's
    // time stays at its last event until the next one. Any thread.
    double arming_time() const;
    // Sets the logical time directly (the offline DSP loop reports each vector's start time while
    // its routines run). Not monotonic on purpose. Only the thread that runs the scheduler.
    void set_now(double t) { now_.store(t, std::memory_order_relaxed); }

    void clock_created();
    void clock_freeing(Clock* c);
    void arm(Clock* c, double delay_ms);
    void disarm(Clock* c);
    void add_event(double time, std::function<void()> fn);
    // Runs what is due strictly before `limit`, leaving the time at the last event run.
    void run_before(double limit, const std::function<void()>& after_each);
    // Runs what is due up to and including `limit`, leaving the time at the last event run.
    void run_through(double limit, const std::function<void()>& after_each);
    // Clock settings made from perform routines wait in the clock's mailbox until the scheduler
    // carries them out (at its next run), in the order they were made. Never allocates or locks.
    void request_from_audio(Clock* c, double delay_ms);
    // The same with the logical time to fire at (negative: unset).
    void request_from_audio_at(Clock* c, double when_ms);
    void drain_audio_requests();
    // Runs what is due up to `until`, calling `after_each` after every callback, then sets the time
    // to `until`. Main thread in the offline mode.
    void run_until(double until, const std::function<void()>& after_each);
    // Earliest waiting time, or a negative value when nothing waits.
    double next_time();
    // The owners of the clocks armed now, earliest first (a clock without an owner is left out).
    std::vector<Object*> armed_owners();
    void reset();

    // The delivery of a scheduled value from outside run_due: entered (call leave() after it),
    // refused because the owner is being freed, or held off by a free on another thread (then
    // wait_unheld() and try again). Never waits, so the caller may hold its own lock.
    enum class Entry { entered, gone, held };
    Entry try_enter(Object* owner);
    void leave();
    void wait_unheld();
    // While held, no scheduler callback runs on another thread: the hold waits for the one in
    // flight to return and keeps the next from starting. Main thread (object_free, through
    // CallbackHold).
    // False (and nothing to release) when called from the callback in flight: it is the only one.
    bool hold_callbacks();
    void release_callbacks();

private:
    struct Event {
        double time;
        std::uint64_t seq;
        std::function<void()> fn;
    };
    struct Later {
        bool operator()(const Event& a, const Event& b) const {
            return a.time != b.time ? a.time > b.time : a.seq > b.seq;
        }
    };
    std::uint64_t ticket() { return seq_.fetch_add(1, std::memory_order_relaxed) + 1; }
    // The *_locked functions expect mutex_ held.
    void arm_locked(Clock* c, double when, std::uint64_t seq);
    void disarm_locked(Clock* c);
    void drain_locked();
    // A clock set by a callback on the thread running the callbacks waits in that thread's own slot
    // (one clock, its time and the sequence number taken at the call) until the scheduler takes its
    // lock after the callback, so that a callback re-arming its clock takes no lock. Like a mailbox
    // request it is carried out only if no later setting of the clock was carried out first, so it
    // lands exactly where the setting made directly would have; every locked step of that thread
    // carries it out first.
    void carry_out_deferred_locked();
    void wait_unheld_locked(std::unique_lock<std::mutex>& lock);
    void enter_locked();
    void leave_locked();
    void run_due(double limit, bool inclusive, const std::function<void()>& after_each);
    // Armed clocks wait in buckets: each bucket holds clocks due at one time in the order of their
    // sequence numbers, and a binary heap orders the buckets by (time, sequence number of the first
    // clock), so taking the earliest clock merges the buckets of one time exactly as one sorted list
    // would. A clock set to the time of an open bucket whose last clock was set before it goes at
    // that bucket's end with no heap walk (many clocks re-armed to one time, as tracks recorded
    // together are); anything else (a perform routine's request carried out after later settings,
    // a time with no open bucket) opens a bucket of its own. Heap entries carry their keys so that
    // sifting compares without visiting the buckets.
    struct HeapEntry {
        double when;
        std::uint64_t seq;
        ClockBucket* bucket;
    };
    // Whether `a` comes before the key (when, seq). Without branches: which child is earlier is a
    // coin toss that a branch predictor loses.
    static bool before(const HeapEntry& a, double when, std::uint64_t seq) {
        return (a.when < when) | ((a.when == when) & (a.seq < seq));
    }
    void heap_place(std::size_t i, double when, std::uint64_t seq, ClockBucket* b);
    // Place the bucket b with its key at slot i or where it belongs above (below) it.
    void sift_up(std::size_t i, double when, std::uint64_t seq, ClockBucket* b);
    void sift_down(std::size_t i, double when, std::uint64_t seq, ClockBucket* b);
    void heap_remove(std::size_t i);
    // Open buckets by time: a small table indexed by a hash of the time, one bucket per entry.
    static constexpr std::size_t kOpenBits = 6;
    static std::size_t open_index(double when);
    ClockBucket* bucket_new(double when);
    void bucket_release(ClockBucket* b);
    void insert(Clock* c);
    bool unlink(Clock* c);
    void remove(Clock* c);
    // Taking the earliest clock may leave the root bucket empty in place (a hole), for the clock
    // armed next (usually the one just taken, re-armed from its callback) to fill with one walk down;
    // anything else that looks at the heap settles it first.
    void settle();
    Clock* take_first();

    std::atomic<double> now_{0.0};
    std::atomic<double> audio_clock_{-1.0};
    std::atomic<std::uint64_t> seq_{0};
    std::atomic<Clock*> requests_{nullptr};  // stack of clocks with a request waiting

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<HeapEntry> heap_;
    bool hole_ = false;  // heap_[0] holds an empty bucket (the earliest clock was just taken)
    std::size_t clocks_ = 0;  // clocks alive: the heap and the bucket pool keep room for all of them
    std::deque<ClockBucket> buckets_;   // every bucket made (a deque: they never move)
    ClockBucket* free_buckets_ = nullptr;
    ClockBucket* open_[std::size_t{1} << kOpenBits] = {};
    std::priority_queue<Event, std::vector<Event>, Later> events_;
    // Callbacks running (nested on one thread), and who holds them off.
    int in_flight_ = 0;
    std::thread::id in_flight_thread_;
    int holds_ = 0;
    std::thread::id holder_;
};

// While it lives, scheduler callbacks on other threads wait (see hold_callbacks), if a callback
// could reach the object being freed: a box, an object with connections to it, attachments or
// registry names, or one that owns a clock or a scheduled-value factory. A plain data object
// (a dictionary, say) is freed without waiting, so that a handler may free such objects while it
// holds a lock that a callback in flight is waiting for. Main thread.
class CallbackHold {
public:
    explicit CallbackHold(const Object* freeing);
    ~CallbackHold();
    CallbackHold(const CallbackHold&) = delete;
    CallbackHold& operator=(const CallbackHold&) = delete;

private:
    bool held_;
};

// While it lives, an object's inlets, outlets or connections change: scheduler callbacks on other
// threads wait, as for CallbackHold, so that no message they send walks a table being rewritten.
// Main thread, or the callback in flight (then it holds nothing).
class PortChange {
public:
    PortChange();
    ~PortChange();
    PortChange(const PortChange&) = delete;
    PortChange& operator=(const PortChange&) = delete;

private:
    bool held_;
};

SchedulerImpl& scheduler();

// The role the calling thread plays while the scope lives.
class RoleScope {
public:
    explicit RoleScope(ThreadRole role);
    ~RoleScope();
    RoleScope(const RoleScope&) = delete;
    RoleScope& operator=(const RoleScope&) = delete;

private:
    ThreadRole previous_;
    bool previous_set_;
};

}  // namespace host

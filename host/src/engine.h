#pragma once
// The runtime's scheduler and main-thread queue.
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <queue>
#include <vector>

#include "internal.h"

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
};

MainQueue& main_queue();

struct Clock {
    Object* owner = nullptr;
    void (*fn)(Object*) = nullptr;
    double when = 0.0;
    std::uint64_t seq = 0;
    bool armed = false;
    Clock* prev = nullptr;  // intrusive list of armed clocks, ordered by (when, seq)
    Clock* next = nullptr;
};

// Scheduler: armed clocks (an intrusive list, so arming never allocates) and one-off events, both
// ordered by (time, sequence number).
class SchedulerImpl {
public:
    double now() const { return now_.load(std::memory_order_relaxed); }
    // Sets the logical time directly (the DSP loop reports each vector's start time while its
    // routines run). Not monotonic on purpose.
    void set_now(double t) { now_.store(t, std::memory_order_relaxed); }

    void arm(Clock* c, double delay_ms);
    void disarm(Clock* c);
    void add_event(double time, std::function<void()> fn);
    // Runs what is due strictly before `limit`, leaving the time at the last event run.
    void run_before(double limit, const std::function<void()>& after_each);
    // Clock requests made from perform routines wait in a lock-free ring until the scheduler
    // takes them (at its next run).
    void request_from_audio(Clock* c, double delay_ms);
    void drain_audio_requests();
    // Runs what is due up to `until`, calling `after_each` after every callback, then sets the time
    // to `until`. Main thread in the offline mode.
    void run_until(double until, const std::function<void()>& after_each);
    // Earliest waiting time, or a negative value when nothing waits.
    double next_time();
    void reset();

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
    void unlink(Clock* c);
    void run_due(double limit, bool inclusive, const std::function<void()>& after_each);

    struct ClockRequest {
        Clock* clock;
        double when;  // absolute time; negative: unset
    };
    static constexpr std::size_t kRequestRing = 4096;
    std::vector<ClockRequest> requests_ = std::vector<ClockRequest>(kRequestRing);
    std::atomic<std::size_t> req_head_{0}, req_tail_{0};

    std::atomic<double> now_{0.0};
    std::recursive_mutex mutex_;
    Clock* head_ = nullptr;
    std::priority_queue<Event, std::vector<Event>, Later> events_;
    std::uint64_t seq_ = 0;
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

// True while the calling thread runs perform routines.
bool in_perform();

}  // namespace host

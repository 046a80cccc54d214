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

    void arm(Clock* c, double delay_ms);
    void disarm(Clock* c);
    void add_event(double time, std::function<void()> fn);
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

    std::atomic<double> now_{0.0};
    std::recursive_mutex mutex_;
    Clock* head_ = nullptr;
    std::priority_queue<Event, std::vector<Event>, Later> events_;
    std::uint64_t seq_ = 0;
};

SchedulerImpl& scheduler();

}  // namespace host

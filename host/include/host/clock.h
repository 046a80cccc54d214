#pragma once
// Clocks and the scheduler's logical time.
#include <type_traits>

#include "host/export.h"
#include "host/object.h"

namespace host {

struct Clock;
struct Scheduler;

namespace detail {
HOST_API Clock* clock_new(Object* o, void (*fn)(Object*));
}

// A clock calls `F` (void F(T*)) once on the scheduler thread after each `clock_delay`. Main
// thread creates and frees it; the owner frees it in its destructor.
template <auto F>
Clock* clock_new(Object* o) {
    using FT = detail::fn_traits<decltype(F)>;
    static_assert(std::is_same_v<decltype(F), void (*)(typename FT::record*)>, "a clock callback is void(T*)");
    return detail::clock_new(o, [](Object* x) { F(detail::record_of<typename FT::record>(x)); });
}
// Fires after `ms` milliseconds of logical time (fractions kept; negative counts as 0). Setting a
// clock that is already set moves it; clocks due at the same time fire in the order they were set.
// Any thread, including perform routines (no allocation, no lock: the scheduler carries a perform
// routine's setting out at its next run, in order, however many are made). A clock that fires more
// than 10,000 times in a row at one logical time is stopped with a console error; then its owner,
// if it answers the host-internal call "clockstopped" (void(Clock*)), gets it with the clock, on the
// thread running the scheduler, so that it can stop what the clock was driving.
HOST_API void clock_delay(Clock* c, double ms);
// Cancels a pending firing. Any thread.
HOST_API void clock_unset(Clock* c);
// Frees the clock; a pending firing is cancelled. Main thread.
HOST_API void clock_free(Clock* c);

// While a SchedulerPause lives, no scheduler callback (clock, timed message, scheduled value) runs
// on another thread: the one in flight returns first, the next waits until the pause ends. The
// host pauses itself around changes to an object's inlets, outlets and connections, so that the
// messages the scheduler thread delivers never see them half made. An object whose callbacks take
// a lock of its own takes a pause before that lock when it changes its ports, so that a callback
// waiting for the lock cannot keep the pause from starting. Main thread; inside a callback (where no
// other callback can run) it does nothing. Pauses nest.
HOST_API void scheduler_pause();
HOST_API void scheduler_resume();
class SchedulerPause {
public:
    SchedulerPause() { scheduler_pause(); }
    ~SchedulerPause() { scheduler_resume(); }
    SchedulerPause(const SchedulerPause&) = delete;
    SchedulerPause& operator=(const SchedulerPause&) = delete;
};

// The scheduler that serves an object, and its logical time in milliseconds. Any thread.
HOST_API Scheduler* object_scheduler(const Object* o);
HOST_API double scheduler_now(const Scheduler* s);
// Logical time of the scheduler serving the calling context.
HOST_API double logical_time();

}  // namespace host

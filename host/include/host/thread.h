#pragma once
// Thread roles and deferred work on the main thread.
#include "host/atom.h"
#include "host/export.h"
#include "host/object.h"

namespace host {

enum class ThreadRole { main, scheduler, audio, other };

// The role of the calling thread. In the offline run mode one OS thread plays every role in turn:
// it counts as the audio thread (and the scheduler) while the audio callback runs. Any thread.
HOST_API ThreadRole current_thread_role();
HOST_API bool is_main_thread();
HOST_API bool is_audio_thread();

namespace detail {
using DeferredCall = void (*)(Object*, Symbol*, Atoms);
HOST_API void defer(Object* o, DeferredCall fn, Symbol* selector, Atoms args, bool low_priority);
}  // namespace detail

// Runs the handler `F` (void F(T*, Symbol*, Atoms)) with the selector and a copy of the atoms on the
// main thread: at once when the caller is the main thread, otherwise later. Any thread but perform
// routines. If the object is freed first, the call is dropped.
template <auto F>
void defer(Object* o, Symbol* selector, Atoms args) {
    using FT = detail::fn_traits<decltype(F)>;
    static_assert(detail::form_of(F) == MethodForm::atoms, "deferred handlers are void(T*, Symbol*, Atoms)");
    detail::defer(o, [](Object* x, Symbol* s, Atoms a) { F(detail::record_of<typename FT::record>(x), s, a); },
                  selector, args, false);
}
// Always queues, after the normal-priority work that is waiting.
template <auto F>
void defer_low(Object* o, Symbol* selector, Atoms args) {
    using FT = detail::fn_traits<decltype(F)>;
    static_assert(detail::form_of(F) == MethodForm::atoms, "deferred handlers are void(T*, Symbol*, Atoms)");
    detail::defer(o, [](Object* x, Symbol* s, Atoms a) { F(detail::record_of<typename FT::record>(x), s, a); },
                  selector, args, true);
}

// A deferred task: a function of an object that runs once on the main thread after each
// `task_set`. Setting a task that is already waiting does nothing more. Main thread creates and
// frees it (freeing cancels it); `task_set` from any thread but perform routines.
struct Task;
namespace detail {
HOST_API Task* task_new(Object* o, void (*fn)(Object*));
}
template <auto F>
Task* task_new(Object* o) {
    using FT = detail::fn_traits<decltype(F)>;
    static_assert(std::is_same_v<decltype(F), void (*)(typename FT::record*)>, "a task function is void(T*)");
    return detail::task_new(o, [](Object* x) { F(detail::record_of<typename FT::record>(x)); });
}
HOST_API void task_set(Task* t);
HOST_API void task_unset(Task* t);
HOST_API void task_free(Task* t);

}  // namespace host

// Message dispatch: from a selector and atoms to the handler of the right form, with a limit on how
// deeply messages nest.
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>

#include "core/internal.h"
#include "core/services.h"

// The main thread's first frame, from the dynamic loader.
extern "C" void* __libc_stack_end;

namespace host {

__attribute__((tls_model("initial-exec"))) thread_local DispatchFrame* t_dispatch = nullptr;
__attribute__((tls_model("initial-exec"))) thread_local DispatchLimits t_limits;

namespace {

// Threads started once the runtime is loaded (the scheduler and audio threads among them) get at
// least this much stack, whatever the environment's default: the deepest cascade allowed takes
// about 0.4 MB, or 2.5 MB under AddressSanitizer.
constexpr std::size_t kThreadStackBytes = std::size_t{8} << 20;
// A message is refused when less than this is left below it, or less than a quarter of what the
// thread had when it first sent one (its stack without what the thread's static TLS takes).
constexpr std::size_t kStackReserveBytes = std::size_t{256} << 10;

// The lowest address the main thread's stack may grow to: its stack limit below the page of its first
// frame. The kernel counts the limit from the very top of the stack, above the arguments and the
// environment, so this is above the real bound by their size, never below it. False when the caller
// is not running on the main thread's stack, or the limit is unlimited or so large that another
// mapping bounds the stack first. The C library's pthread_getattr_np reads the bound from
// /proc/self/maps instead, which allocates and cost a good part of the runner's start-up.
bool main_stack_bottom(std::uintptr_t* bottom) {
    constexpr rlim_t kLargestLimit = rlim_t{1} << 30;
    rlimit limit{};
    if (getpid() != gettid() || !__libc_stack_end || getrlimit(RLIMIT_STACK, &limit) != 0 ||
        limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > kLargestLimit)
        return false;
    const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    const std::uintptr_t top = (reinterpret_cast<std::uintptr_t>(__libc_stack_end) + page - 1) & ~(page - 1);
    if (top < limit.rlim_cur) return false;
    *bottom = top - static_cast<std::uintptr_t>(limit.rlim_cur);
    // A process forked from another thread has its pid as its thread id but runs on that thread's stack.
    const auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
    return here > *bottom && here < top;
}

// The lowest address of this thread's stack, or 0 when it is not known.
std::uintptr_t stack_bottom() {
    std::uintptr_t bottom = 0;
    if (main_stack_bottom(&bottom)) return bottom;
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return 0;
    void* low = nullptr;
    std::size_t size = 0;
    if (pthread_attr_getstack(&attr, &low, &size) == 0) bottom = reinterpret_cast<std::uintptr_t>(low);
    pthread_attr_destroy(&attr);
    return bottom;
}

// Where this thread's handlers must stay above. pthread_getattr_np may allocate, so the
// runtime reads the main thread's when it is loaded; other threads on their first message.
[[gnu::noinline]] void find_stack_floor(DispatchLimits& l) {
    l.known = true;
    const std::uintptr_t bottom = stack_bottom();
    if (!bottom) return;
    const auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
    const std::size_t usable = here > bottom ? here - bottom : 0;
    l.stack_floor = bottom + std::min(kStackReserveBytes, usable / 4);
}

void raise_default_thread_stack() {
    pthread_attr_t attr;
    if (pthread_getattr_default_np(&attr) != 0) return;
    std::size_t size = 0;
    if (pthread_attr_getstacksize(&attr, &size) == 0 && size < kThreadStackBytes &&
        pthread_attr_setstacksize(&attr, kThreadStackBytes) == 0)
        pthread_setattr_default_np(&attr);
    pthread_attr_destroy(&attr);
}

[[maybe_unused]] const bool g_threads_prepared = [] {
    raise_default_thread_stack();
    find_stack_floor(t_limits);
    return true;
}();

// Reports the overflow once and drops the message; the rest of the cascade is dropped silently
// until its outermost handler returns, so that a loop that fans out ends at once.
[[gnu::noinline, gnu::cold]] bool refuse_deep(Object* to) {
    DispatchLimits& l = t_limits;
    if (l.dropping) return true;
    if (t_dispatch) l.dropping = true;
    std::string where = box_location(to);
    error(to, "stack overflow: message dropped%s", where.empty() ? "" : (" (" + where + ")").c_str());
    return true;
}

// True when a message to `to` may not be delivered: past the depth limit, too close to the end of
// the stack, or in a cascade that overflowed.
inline bool too_deep(Object* to) {
    DispatchLimits& l = t_limits;
    if (!l.known) find_stack_floor(l);
    const DispatchFrame* f = t_dispatch;
    if (!l.dropping && (!f || f->depth < kMaxMessageDepth) &&
        reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0)) > l.stack_floor)
        return false;
    return refuse_deep(to);
}

template <class Fn>
Fn as(const Method* m) {
    return reinterpret_cast<Fn>(m->thunk);
}

// "inlet 2: " for a message that arrived at an inlet other than the leftmost, else "".
std::string inlet_prefix(const Object* o) {
    const int inlet = current_inlet(o);
    return inlet > 0 ? "inlet " + std::to_string(inlet) + ": " : std::string();
}

void refuse(Object* o, Symbol* sel, const char* wanted, const Atom& got) {
    error(o, "%s%s: expects %s, got %s", inlet_prefix(o).c_str(), sel->name, wanted, atom_to_text(got).c_str());
}

// Calls a message handler with the arguments converted to its form. 0 when called, -1 when the
// arguments were refused.
int call(Object* o, const Method* m, Symbol* sel, Atoms args) {
    switch (m->form) {
        case MethodForm::none:
            as<detail::NoneThunk>(m)(o);
            return 0;
        case MethodForm::integer:
            if (!args.empty() && !args[0].is_number()) return refuse(o, sel, "a number", args[0]), -1;
            as<detail::IntThunk>(m)(o, args.empty() ? 0 : args[0].as_int());
            return 0;
        case MethodForm::real:
            if (!args.empty() && !args[0].is_number()) return refuse(o, sel, "a number", args[0]), -1;
            as<detail::FloatThunk>(m)(o, args.empty() ? 0.0 : args[0].as_float());
            return 0;
        case MethodForm::symbol:
            if (!args.empty() && !args[0].is_symbol()) return refuse(o, sel, "a symbol", args[0]), -1;
            as<detail::SymbolThunk>(m)(o, args.empty() ? common_symbols().empty : args[0].v.s);
            return 0;
        case MethodForm::atoms:
            as<detail::AtomsThunk>(m)(o, sel, args);
            return 0;
        case MethodForm::internal:
            break;
    }
    return -1;
}

bool usable(const Method* m) { return m && m->form != MethodForm::internal; }

int not_understood(Object* o, Symbol* sel) {
    error(o, "%sdoesn't understand \"%s\"%s", inlet_prefix(o).c_str(), sel->name,
          did_you_mean_selector(o->cls, sel->name, true, true).c_str());
    return -1;
}

// A message to the object's own handlers (leftmost or proxy inlet).
int dispatch(Object* o, Symbol* sel, Atoms args) {
    const Class* c = o->cls;
    const auto& cs = common_symbols();
    const Method* m = c->find(sel);
    if (usable(m)) return call(o, m, sel, args);
    if (m) return not_understood(o, sel);  // host-internal calls are not messages

    // A number reaches the other numeric handler, then "list", then "anything".
    if (sel == cs.int_ || sel == cs.float_) {
        const Method* other = sel == cs.int_ ? c->m_float : c->m_int;
        if (usable(other)) return call(o, other, other->selector, args);
        if (usable(c->m_list)) return call(o, c->m_list, cs.list, args);
    }
    // A one-number list is that number.
    if (sel == cs.list && args.size() == 1 && args[0].is_number()) {
        const Method* first = args[0].type == AtomType::integer ? c->m_int : c->m_float;
        const Method* second = args[0].type == AtomType::integer ? c->m_float : c->m_int;
        if (usable(first)) return call(o, first, first->selector, args);
        if (usable(second)) return call(o, second, second->selector, args);
    }
    auto at = c->attr_by_name.find(sel);
    if (at != c->attr_by_name.end()) return object_attr_set(o, sel, args);
    if (usable(c->m_anything)) return call(o, c->m_anything, sel, args);
    return not_understood(o, sel);
}

int deliver_number(Object* to, Inlet* in, const Atom& value) {
    if (!usable(in->method)) {
        error(to, "inlet %d: no handler for \"%s\"", in->position, in->selector->name);
        return -1;
    }
    if (too_deep(to)) return -1;
    DispatchScope scope(to, in->position);
    return call(to, in->method, in->selector, Atoms(&value, 1));
}

}  // namespace

int deliver(Object* to, Inlet* in, Symbol* sel, Atoms args) {
    if (in->kind == InletKind::integer || in->kind == InletKind::real) {
        const auto& cs = common_symbols();
        bool numeric = (sel == cs.int_ || sel == cs.float_ || sel == cs.list) && !args.empty() && args[0].is_number();
        if (!numeric) {
            error(to, "inlet %d: expects a number, got \"%s\"", in->position, sel->name);
            return -1;
        }
        return deliver_number(to, in, args[0]);
    }
    if (too_deep(to)) return -1;
    DispatchScope scope(to, in->position);
    return dispatch(to, sel, args);
}

int deliver_int(Object* to, Inlet* in, std::int64_t v) {
    if (in->kind == InletKind::main || in->kind == InletKind::proxy) {
        const Method* m = to->cls->m_int;
        if (m && m->form == MethodForm::integer) {
            if (too_deep(to)) return -1;
            DispatchScope scope(to, in->position);
            as<detail::IntThunk>(m)(to, v);
            return 0;
        }
    }
    Atom a = Atom::of_int(v);
    return deliver(to, in, common_symbols().int_, Atoms(&a, 1));
}

int deliver_float(Object* to, Inlet* in, double v) {
    if (in->kind == InletKind::main || in->kind == InletKind::proxy) {
        const Method* m = to->cls->m_float;
        if (m && m->form == MethodForm::real) {
            if (too_deep(to)) return -1;
            DispatchScope scope(to, in->position);
            as<detail::FloatThunk>(m)(to, v);
            return 0;
        }
    }
    Atom a = Atom::of_float(v);
    return deliver(to, in, common_symbols().float_, Atoms(&a, 1));
}

int deliver_bang(Object* to, Inlet* in) {
    if (in->kind == InletKind::main || in->kind == InletKind::proxy) {
        const Method* m = to->cls->m_bang;
        if (m && m->form == MethodForm::none) {
            if (too_deep(to)) return -1;
            DispatchScope scope(to, in->position);
            as<detail::NoneThunk>(m)(to);
            return 0;
        }
    }
    return deliver(to, in, common_symbols().bang, {});
}

int current_inlet(const Object* o) {
    for (DispatchFrame* f = t_dispatch; f; f = f->previous)
        if (f->object == o) return f->inlet;
    return 0;
}

int object_send(Object* o, Symbol* selector, Atoms args) { return object_send_to_inlet(o, 0, selector, args); }

int object_send_to_inlet(Object* o, int inlet, Symbol* selector, Atoms args) {
    if (!o) return -1;
    if (Inlet* in = object_inlet_at(o, inlet)) return deliver(o, in, selector, args);
    error(o, "no inlet %d", inlet);
    return -1;
}

}  // namespace host

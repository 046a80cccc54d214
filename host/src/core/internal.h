#pragma once
// Runtime-private definitions shared by the runtime's sources.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "host/attribute.h"
#include "host/host.h"

namespace host {

struct Method {
    Symbol* selector = nullptr;
    MethodForm form = MethodForm::none;
    detail::AnyThunk thunk = nullptr;
    const std::type_info* signature = nullptr;
    std::vector<std::pair<Symbol*, AtomVector>> meta;
};

class Attribute {
public:
    Symbol* name = nullptr;
    AttrType type = AttrType::long_;
    int size = 1;
    detail::ErasedGetter get = nullptr;
    detail::ErasedSetter set = nullptr;
    std::optional<double> clip_min, clip_max;
    std::vector<std::pair<Symbol*, AtomVector>> meta;
    Class* owner = nullptr;
};

class Class {
public:
    Symbol* name = nullptr;
    std::vector<Symbol*> aliases;
    detail::Constructor ctor = nullptr;
    detail::Destructor dtor = nullptr;
    std::size_t size = 0;
    std::uint32_t flags = 0;
    bool signal_class = false;
    std::optional<Namespace> ns;
    std::string module_path;  // file the class came from ("" for built-ins)
    std::vector<std::pair<std::string, std::string>> doc;  // class_set_doc

    std::vector<std::unique_ptr<Method>> methods;  // in registration order
    std::unordered_map<Symbol*, Method*> by_selector;
    std::vector<std::unique_ptr<Attribute>> attributes;  // in registration order
    std::unordered_map<Symbol*, Attribute*> attr_by_name;

    // Handlers for the selectors that messages use most, cached at registration.
    Method* m_bang = nullptr;
    Method* m_int = nullptr;
    Method* m_float = nullptr;
    Method* m_list = nullptr;
    Method* m_anything = nullptr;

    const Method* find(Symbol* s) const {
        auto it = by_selector.find(s);
        return it == by_selector.end() ? nullptr : it->second;
    }
};

enum class InletKind : std::uint8_t { main, proxy, integer, real };

struct Inlet {
    Object* owner = nullptr;
    InletKind kind = InletKind::main;
    int position = 0;        // counted from the left
    Symbol* selector = nullptr;      // "inN" / "ftN" for number inlets
    const Method* method = nullptr;  // its handler, looked up when the inlet is made
};

struct Connection {
    Object* to;
    Inlet* inlet;
};

struct Outlet {
    Object* owner = nullptr;
    Symbol* type = nullptr;  // null when untyped
    std::vector<Connection> connections;
};

struct ObjectServices;  // registry names, clients, extensions (services.h)
struct Box;

struct ObjectState {
    std::uint64_t serial = 0;  // unique for the life of the process, never reused
    Symbol* created_as = nullptr;
    std::vector<std::unique_ptr<Inlet>> inlets;   // ordered by position, [0] = leftmost
    std::vector<std::unique_ptr<Outlet>> outlets;  // ordered left to right
    std::vector<Outlet*> incoming;  // outlets with a connection to this object (one entry each)
    bool attr_args_applied = false;
    int signal_inlets = 0;  // > 0 for signal objects (after signal_setup)
    std::uint32_t signal_flags = 0;
    std::atomic<bool> in_chain{false};
    class DspGraph* graph = nullptr;  // the graph a signal object belongs to
    std::atomic<bool> alive{true};
    // Set once the object owns a clock or a scheduled-value factory: scheduler callbacks may then
    // run on it (object_free holds them off).
    std::atomic<bool> scheduled{false};
    Box* box = nullptr;                  // the box holding the object, set after its constructor
    // Serial of the object that made this one (from its constructor or a handler), 0 for none.
    std::uint64_t maker = 0;
    ObjectServices* services = nullptr;  // made on first use, freed with the object
};

// Thread-local record of the messages being handled, for `current_inlet` and the depth limit.
struct DispatchFrame {
    const Object* object;
    int inlet;
    DispatchFrame* previous;
    int depth;  // 1 for a message sent from outside any handler
};
extern __attribute__((tls_model("initial-exec"))) thread_local DispatchFrame* t_dispatch;
// The object handling the innermost message on this thread, or null.
inline const Object* current_dispatch_object() { return t_dispatch ? t_dispatch->object : nullptr; }

// At most this many message handlers nest on one thread; a message past it is dropped with the
// console error "stack overflow: message dropped", and so is every message of the same cascade
// until the outermost handler returns (dispatch.cpp).
inline constexpr int kMaxMessageDepth = 1000;

// Per thread: the lowest stack address a handler may start below (0 until known) and whether the
// current cascade is being dropped after an overflow.
struct DispatchLimits {
    std::uintptr_t stack_floor = 0;
    bool known = false;
    bool dropping = false;
};
extern __attribute__((tls_model("initial-exec"))) thread_local DispatchLimits t_limits;

struct DispatchScope {
    DispatchFrame frame;
    DispatchScope(const Object* o, int inlet)
        : frame{o, inlet, t_dispatch, t_dispatch ? t_dispatch->depth + 1 : 1} {
        t_dispatch = &frame;
    }
    ~DispatchScope() {
        t_dispatch = frame.previous;
        if (!frame.previous) t_limits.dropping = false;  // the cascade is over
    }
    DispatchScope(const DispatchScope&) = delete;
    DispatchScope& operator=(const DispatchScope&) = delete;
};

// Delivers a message to an inlet of an object (connection target or direct send).
int deliver(Object* to, Inlet* in, Symbol* selector, Atoms args);
int deliver_int(Object* to, Inlet* in, std::int64_t v);
int deliver_float(Object* to, Inlet* in, double v);
int deliver_bang(Object* to, Inlet* in);

// The inlet at a position, or null.
Inlet* object_inlet_at(const Object* o, int position);

// Called when an object is freed: removes connections that lead to it.
void disconnect_all(Object* o);

// Live objects by serial, so that deferred work never reaches a freed object.
Object* live_object(std::uint64_t serial);
// The object itself when it sits in a box, else the nearest boxed object among those that made it
// (a recorder for its tracks' clocks); null when there is none. Main thread.
Object* object_boxed_maker(Object* o);

// Class registry.
Class* registry_find(Namespace ns, Symbol* name);
// Name under which an object is known on the console.
const char* object_display_name(const Object* o);
// For an object in a box: its box id path ("sub/osc": the ids of the boxes holding its patcher
// first) and "file:line" where the box was made. False when the object is in no box. Any thread:
// it follows the box links under the lock that making and freeing boxes take.
bool box_attribution(const Object* o, std::string* id, std::string* where);
// "; did you mean \"<name>\"?" for the candidate nearest to `word` within a small edit distance,
// or "" (suggest.cpp). Main thread.
std::string did_you_mean(std::string_view word, const std::vector<std::string>& candidates);
std::string did_you_mean_class(std::string_view word, const std::vector<std::filesystem::path>& module_dirs);
std::string did_you_mean_selector(const Class* c, std::string_view word, bool messages, bool attributes);

// The audio thread's own state (memory.cpp), thread-local, set by the DSP chain while it runs the
// perform routines: that the thread is performing (clock calls then leave requests), that it may not
// allocate (unless an AudioAllocationPermit lifts it), and the object whose routine is running, which
// a report of an allocation names.
extern __attribute__((tls_model("initial-exec"))) thread_local bool t_in_perform;
extern __attribute__((tls_model("initial-exec"))) thread_local bool t_forbid_alloc;
extern __attribute__((tls_model("initial-exec"))) thread_local Object* t_performing;
// True while the calling thread runs perform routines.
inline bool in_perform() { return t_in_perform; }

// While it lives, console lines written on this thread were caused by the timed message that
// stands at `where` ("loop.patch:20"), which must outlive the scope (console.cpp).
class ConsoleCause {
public:
    explicit ConsoleCause(const std::string& where);
    ~ConsoleCause();
    ConsoleCause(const ConsoleCause&) = delete;
    ConsoleCause& operator=(const ConsoleCause&) = delete;

private:
    const std::string* previous_;
};

}  // namespace host

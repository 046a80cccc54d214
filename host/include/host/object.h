#pragma once
// Classes, instances and message handlers.
//
// An object is a plain record whose first member, named `head`, is the host's header (`Object`, or
// for signal objects a header that itself begins with one). The runtime allocates records zero-filled
// and never runs C++ constructors on them, so records must be trivially constructible.
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <typeinfo>

#include "host/atom.h"
#include "host/export.h"
#include "host/symbol.h"
#include "host/version.h"

namespace host {

class Class;          // runtime-owned, one per registered class
struct ObjectState;   // runtime-private per-instance data (inlets, outlets, box, clients ...)

// The object header. Fields are the runtime's; objects never write them.
struct Object {
    Class* cls;
    ObjectState* state;
};

namespace detail {
// The plain header, or a larger header (signal objects) whose first member `ob` is the plain one.
template <class H>
concept HeaderType = std::is_same_v<H, Object> ||
                     (std::is_standard_layout_v<H> && requires { requires std::is_same_v<decltype(H::ob), Object>; });
}  // namespace detail

// A record the host can allocate: standard layout, trivially constructible, header first.
template <class T>
concept ObjectRecord = std::is_standard_layout_v<T> && std::is_trivially_default_constructible_v<T> &&
                       requires { requires detail::HeaderType<decltype(T::head)>; };

template <ObjectRecord T>
consteval bool header_is_first() {
    return offsetof(T, head) == 0;
}

// The header of any record (pointer-interconvertible with the record, since it comes first).
template <ObjectRecord T>
inline Object* as_object(T* x) {
    static_assert(header_is_first<T>(), "the host header must be the first member of the record");
    return reinterpret_cast<Object*>(x);
}
inline Object* as_object(Object* o) { return o; }

// Namespaces in which classes are registered.
enum class Namespace : std::uint8_t { box, nobox };

// Class options.
enum ClassFlags : std::uint32_t {
    class_flag_none = 0,
    // The host hands the constructor the data that was saved with the box (through the "#D" symbol).
    class_flag_saved_data = 1u << 0,
    // Instances get no inlets of their own (internal helper objects).
    class_flag_no_inlets = 1u << 1,
};

// How a handler takes its arguments. Follows from the handler's C++ signature.
enum class MethodForm : std::uint8_t { none, integer, real, symbol, atoms, internal };

namespace detail {

using Constructor = Object* (*)(Symbol* name, Atoms args);
using Destructor = void (*)(Object*);
using NoneThunk = void (*)(Object*);
using IntThunk = void (*)(Object*, std::int64_t);
using FloatThunk = void (*)(Object*, double);
using SymbolThunk = void (*)(Object*, Symbol*);
using AtomsThunk = void (*)(Object*, Symbol*, Atoms);
using AnyThunk = void (*)();

HOST_API Class* class_create(std::string_view name, Constructor ctor, Destructor dtor, std::size_t size,
                             int api_version);
HOST_API void class_add_handler(Class* c, std::string_view selector, MethodForm form, AnyThunk thunk,
                                const std::type_info& signature);
HOST_API AnyThunk find_internal(const Object* o, Symbol* selector, const std::type_info& signature);
HOST_API Object* object_alloc(Class* c);

template <class F>
struct fn_traits;
template <class R, class T, class... A>
struct fn_traits<R (*)(T*, A...)> {
    using record = T;
    using result = R;
    using erased = R (*)(Object*, A...);
    using signature = R(A...);
};

template <class T>
T* record_of(Object* o) {
    return reinterpret_cast<T*>(o);
}

template <auto F, class Fn = decltype(F)>
struct thunk_maker;
template <auto F, class R, class T, class... A>
struct thunk_maker<F, R (*)(T*, A...)> {
    static R call(Object* o, A... a) { return F(record_of<T>(o), a...); }
};

template <class R, class... A>
constexpr MethodForm form_of(R (*)(A...)) {
    using Args = std::tuple<A...>;
    if constexpr (!std::is_void_v<R>) {
        return MethodForm::internal;
    } else if constexpr (sizeof...(A) == 1) {
        return MethodForm::none;
    } else if constexpr (sizeof...(A) == 2) {
        using X = std::tuple_element_t<1, Args>;
        if constexpr (std::is_same_v<X, std::int64_t>) return MethodForm::integer;
        else if constexpr (std::is_same_v<X, double>) return MethodForm::real;
        else if constexpr (std::is_same_v<X, Symbol*>) return MethodForm::symbol;
        else return MethodForm::internal;
    } else if constexpr (sizeof...(A) == 3 && std::is_same_v<std::tuple_element_t<1, Args>, Symbol*> &&
                         std::is_same_v<std::tuple_element_t<2, Args>, Atoms>) {
        return MethodForm::atoms;
    } else {
        return MethodForm::internal;
    }
}

}  // namespace detail

// Creates a class. `Ctor` is `T* ctor(Symbol* name, Atoms args)`: it receives the name the object
// is created under and the box arguments (including any "@name values" settings), and returns null
// when creation fails. `Dtor` is `void dtor(T*)`. Main thread, normally from ext_main. The class is
// owned by the runtime.
template <auto Ctor, auto Dtor>
Class* class_new(std::string_view name) {
    using CT = detail::fn_traits<decltype(Ctor)>;
    static_assert(std::is_pointer_v<typename CT::result>, "a constructor returns a pointer to its record");
    using T = std::remove_pointer_t<typename CT::result>;
    static_assert(ObjectRecord<T>, "records are standard layout, trivially constructible, header first");
    static_assert(header_is_first<T>(), "the host header must be the first member of the record");
    static_assert(std::is_same_v<decltype(Dtor), void (*)(T*)>, "a destructor is void(T*)");
    auto ctor = [](Symbol* s, Atoms a) -> Object* {
        T* x = Ctor(s, a);
        return x ? as_object(x) : nullptr;
    };
    auto dtor = [](Object* o) { Dtor(detail::record_of<T>(o)); };
    return detail::class_create(name, ctor, dtor, sizeof(T), kApiVersion);
}

// Adds a handler under `selector`. The form follows from the signature:
//   void f(T*)                        no arguments
//   void f(T*, std::int64_t)          one integer
//   void f(T*, double)                one float
//   void f(T*, Symbol*)               one symbol
//   void f(T*, Symbol* sel, Atoms)    the selector and a list of atoms
// Any other signature, or one returning a value, is a host-internal call: it is never reached by a
// message, only through `find_method`. Main thread, during class set-up.
template <auto F>
void class_add_method(Class* c, std::string_view selector) {
    using FT = detail::fn_traits<decltype(F)>;
    static_assert(ObjectRecord<typename FT::record>, "a handler's first parameter is its record");
    constexpr MethodForm form = detail::form_of(F);
    auto thunk = &detail::thunk_maker<F>::call;
    detail::class_add_handler(c, selector, form, reinterpret_cast<detail::AnyThunk>(thunk),
                              typeid(typename FT::signature));
}

// Registers a handler as host-internal whatever its signature (e.g. a void(T*) the host calls).
HOST_API void class_method_internal(Class* c, std::string_view selector);

// Sets a method attribute ("undocumented" "1", "introduced" "8.3.0" ...). Main thread, set-up.
HOST_API void class_method_meta(Class* c, std::string_view selector, std::string_view key, Atoms value);

// Documents a class for --list, --describe and the reference pages: "description" (one line),
// "arguments" (the creation arguments, e.g. "<name> [file]"), "example" (a patch file that shows
// the class at work; it runs with the runner from the repository root). Main thread, set-up.
HOST_API void class_set_doc(Class* c, std::string_view key, std::string_view text);
// Documents a message ("description" of `selector`); the same as class_method_meta with a symbol.
HOST_API void class_method_doc(Class* c, std::string_view selector, std::string_view text);

// A host-internal call found on an object: null when the object has no method of that name, or when
// its signature differs (a mismatch is also reported on the console).
template <class Sig>
class MethodRef;
template <class R, class... A>
class MethodRef<R(A...)> {
public:
    using Fn = R (*)(Object*, A...);
    MethodRef() = default;
    MethodRef(Object* o, Fn f) : obj_(o), fn_(f) {}
    explicit operator bool() const { return fn_ != nullptr; }
    R operator()(A... a) const { return fn_(obj_, a...); }

private:
    Object* obj_ = nullptr;
    Fn fn_ = nullptr;
};

// Looks up `selector` on `o` with the signature `R(A...)` (the record parameter left out), e.g.
// find_method<std::int64_t(Object*)>(owner, intern("getindex")). Any thread; the result is valid as
// long as the object lives.
template <class Sig>
MethodRef<Sig> find_method(Object* o, Symbol* selector) {
    if (!o) return {};
    auto f = detail::find_internal(o, selector, typeid(Sig));
    return f ? MethodRef<Sig>(o, reinterpret_cast<typename MethodRef<Sig>::Fn>(f)) : MethodRef<Sig>();
}

// True when the object has any method (of any form) under `selector`. Any thread.
HOST_API bool object_has_method(const Object* o, Symbol* selector);
// The host's suggestion for a selector the object does not understand: "; did you mean "<name>"?"
// with the message or attribute of its class nearest to it, or "" (the tail of the host's error
// `doesn't understand "<selector>"`), for objects that report such selectors themselves. Any thread.
HOST_API std::string selector_suggestion(const Object* o, Symbol* selector);

// Registers the class in a namespace under its name; `box` classes can be typed into boxes.
// Main thread, set-up. Returns 0, or -1 when the name is taken in that namespace.
HOST_API int class_register(Class* c, Namespace ns);
// A second name under which the class is created in the same namespace. Main thread, set-up.
HOST_API int class_alias(Class* c, std::string_view alias);
HOST_API void class_set_flags(Class* c, std::uint32_t flags);
HOST_API std::uint32_t class_flags(const Class* c);
// A registered class by name (or alias); null when not loaded. Does not load modules. Any thread.
HOST_API Class* class_find(Namespace ns, Symbol* name);
HOST_API Symbol* class_name(const Class* c);

// Allocates a zero-filled instance of `c` with its header set up. Only from the class's constructor
// (main thread). The record is owned by the runtime; `object_free` releases it.
template <ObjectRecord T>
T* object_alloc(Class* c) {
    return reinterpret_cast<T*>(detail::object_alloc(c));
}

// Creates an object by class name in a namespace, loading its module if needed (box namespace only).
// Main thread. Null on failure, with the reason on the console. The caller owns the object.
HOST_API Object* object_new(Namespace ns, Symbol* class_name, Atoms args);
// Frees an object: runs its destructor, then removes its inlets, outlets and connections and tells
// clients it is being freed. A clock callback or scheduled value running on the scheduler thread
// returns first, and none starts until the object is gone. Main thread.
HOST_API void object_free(Object* o);
template <ObjectRecord T>
void object_free(T* x) {
    object_free(as_object(x));
}

HOST_API Symbol* object_class_name(const Object* o);

// Sends a message to an object's leftmost inlet, as if it came from a connection. Main or
// scheduler thread. Returns 0 when a handler took it, -1 when nothing did (an error is posted).
HOST_API int object_send(Object* o, Symbol* selector, Atoms args);
HOST_API int object_send_to_inlet(Object* o, int inlet, Symbol* selector, Atoms args);

}  // namespace host

// Instances: allocation, creation by name, freeing.
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "host/runtime.h"
#include "host/value.h"
#include "core/internal.h"
#include "core/loader.h"
#include "core/scheduler.h"
#include "core/services.h"

namespace host {
namespace {

struct LiveObjects {
    std::mutex mutex;
    std::unordered_map<std::uint64_t, Object*> by_serial;
    std::uint64_t next = 1;
};

LiveObjects& live() {
    static LiveObjects* l = new LiveObjects;
    return *l;
}

// Name the object being constructed on this thread was created under.
thread_local Symbol* t_creating_as = nullptr;

// The constructors running on this thread, innermost first: the class being made and, once its
// constructor has allocated it, the object. What a constructor (or a handler) allocates besides
// itself was made by that object (its tracks, time values, dictionaries).
struct Constructing {
    const Class* cls;
    Object* self;
    Constructing* outer;
};
thread_local Constructing* t_constructing = nullptr;

// The object on whose behalf `o` (of class `c`) is being allocated: the object whose constructor
// runs, else the one whose handler runs; null for objects that tools make.
Object* maker_of_new(Object* o, const Class* c) {
    Constructing* f = t_constructing;
    if (f && f->cls == c && !f->self) {
        f->self = o;
        f = f->outer;
        if (!f) return t_dispatch ? const_cast<Object*>(t_dispatch->object) : nullptr;
    }
    if (f) return f->self;
    return t_dispatch ? const_cast<Object*>(t_dispatch->object) : nullptr;
}

}  // namespace

Object* live_object(std::uint64_t serial) {
    std::lock_guard lock(live().mutex);
    auto it = live().by_serial.find(serial);
    return it == live().by_serial.end() ? nullptr : it->second;
}

Object* object_boxed_maker(Object* o) {
    for (int hops = 0; o && hops < 64; ++hops) {
        if (o->state->box) return o;
        o = o->state->maker ? live_object(o->state->maker) : nullptr;
    }
    return nullptr;
}

namespace detail {

Object* object_alloc(Class* c) {
    if (!c) return nullptr;
    void* mem = std::calloc(1, c->size < sizeof(Object) ? sizeof(Object) : c->size);
    if (!mem) return nullptr;
    auto* o = static_cast<Object*>(mem);
    o->cls = c;
    o->state = new ObjectState;
    o->state->created_as = t_creating_as ? t_creating_as : c->name;
    if (Object* maker = maker_of_new(o, c)) o->state->maker = maker->state->serial;
    if (!(c->flags & class_flag_no_inlets)) {
        auto in = std::make_unique<Inlet>();
        in->owner = o;
        in->kind = InletKind::main;
        in->position = 0;
        o->state->inlets.push_back(std::move(in));
    }
    std::lock_guard lock(live().mutex);
    o->state->serial = live().next++;
    live().by_serial.emplace(o->state->serial, o);
    return o;
}

}  // namespace detail

const char* object_display_name(const Object* o) {
    if (!o || !o->cls) return "host";
    if (o->state && o->state->created_as) return o->state->created_as->name;
    return o->cls->name->name;
}

Symbol* object_class_name(const Object* o) { return o && o->cls ? o->cls->name : common_symbols().empty; }

Object* object_new(Namespace ns, Symbol* name, Atoms args) {
    std::string why;
    Class* c = ns == Namespace::box ? runtime::resolve_class(ns, name, &why) : registry_find(ns, name);
    if (!c) {
        error(nullptr, "%s", why.empty() ? (std::string("no class \"") + name->name + "\"").c_str() : why.c_str());
        return nullptr;
    }
    Symbol* saved = t_creating_as;
    t_creating_as = name;
    Constructing frame{c, nullptr, t_constructing};
    t_constructing = &frame;
    Object* o = c->ctor(name, args);
    t_constructing = frame.outer;
    t_creating_as = saved;
    if (!o) {
        error(nullptr, "could not create \"%s\"", name->name);
        return nullptr;
    }
    if (!o->state->attr_args_applied) attr_args_apply(o, args);
    return o;
}

void object_free(Object* o) {
    if (!o) return;
    // No clock callback or scheduled value runs on the scheduler thread while an object that one
    // could reach goes: the one in flight returns first, the next waits until the object is gone.
    CallbackHold hold(o);
    services_object_freeing(o);  // "free" to the clients while the object is still whole
    {
        std::lock_guard lock(live().mutex);
        live().by_serial.erase(o->state->serial);
    }
    o->state->alive.store(false, std::memory_order_relaxed);
    if (o->cls && o->cls->dtor) o->cls->dtor(o);
    disconnect_all(o);
    services_object_freed(o);  // extensions, registry names, attachments
    delete o->state;
    std::free(o);
}

// ---------------------------------------------------------------- values

int object_value_get(Object* o, AtomVector& out) {
    auto get = find_method<GetValueCall>(o, common_symbols().getvalue);
    return get ? get(out) : -1;
}

int object_value_set(Object* o, Atoms values) {
    auto set = find_method<SetValueCall>(o, common_symbols().setvalue);
    return set ? set(values) : -1;
}

}  // namespace host

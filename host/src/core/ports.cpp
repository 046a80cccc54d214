// Inlets, outlets, connections and sending.
#include <algorithm>
#include <string>

#include "core/scheduler.h"
#include "core/internal.h"

namespace host {
namespace {

// Inserts an inlet so that the list stays sorted by position, which the binary search relies on.
// Positions start at 1 here because object_alloc gives 0 to the main inlet. With inlets at 0, 1
// and 3, adding 2 finds the entry for 3 and goes in before it; adding 3 is refused.
Inlet* add_inlet(Object* o, int position, InletKind kind) {
    if (!o || position < 1) {
        error(o, "inlet position %d is not valid", position);
        return nullptr;
    }
    auto& inlets = o->state->inlets;
    auto it = std::lower_bound(inlets.begin(), inlets.end(), position,
                               [](const std::unique_ptr<Inlet>& in, int p) { return in->position < p; });
    if (it != inlets.end() && (*it)->position == position) {
        error(o, "inlet %d exists already", position);
        return nullptr;
    }
    auto in = std::make_unique<Inlet>();
    in->owner = o;
    in->kind = kind;
    in->position = position;
    if (kind == InletKind::integer || kind == InletKind::real) {
        // Position 2 gives the selector "in2" for an integer inlet and "ft2" for a real one. The
        // handler is looked up once, here, and stays null when the class has no such method.
        in->selector = intern((kind == InletKind::integer ? "in" : "ft") + std::to_string(position));
        in->method = o->cls->find(in->selector);
    }
    // The list holds owning pointers, so this address stays valid when later insertions move the
    // entries.
    Inlet* raw = in.get();
    inlets.insert(it, std::move(in));
    return raw;
}

}  // namespace

// Compares positions instead of indexing, because positions may have gaps: with inlets at 0 and 3,
// position 3 is at index 1.
Inlet* object_inlet_at(const Object* o, int position) {
    for (auto& in : o->state->inlets)
        if (in->position == position) return in.get();
    return nullptr;
}

namespace {

// Connection lists are searched newest first: objects are mostly freed, and connections undone, in
// the reverse of the order they were made, so that freeing a patch with wide fan-out or fan-in
// takes linear time.
void remove_incoming(Object* to, Outlet* from) {
    auto& inc = to->state->incoming;
    auto it = std::find(inc.rbegin(), inc.rend(), from);
    // A reverse iterator's base lies one past its element, so it is advanced once first. In {A, B,
    // A}, removing A erases index 2 and leaves {A, B}. Just one entry goes, since each stands for
    // one connection.
    if (it != inc.rend()) inc.erase(std::next(it).base());
}

// Removes every connection of `out` that satisfies `pred`, in one pass.
template <class Pred>
void drop_connections(Outlet* out, Pred pred) {
    // Keeps both sides in step: each connection dropped here also takes one entry from its
    // receiver's incoming list. The connections kept stay in their order, and so does the order of
    // sending.
    auto& cs = out->connections;
    auto kept = std::remove_if(cs.begin(), cs.end(), [&](const Connection& c) {
        if (!pred(c)) return false;
        remove_incoming(c.to, out);
        return true;
    });
    cs.erase(kept, cs.end());
}

// Whether `out` is connected to `in`. Looks through the shorter of the outlet's connections and
// the receiver's incoming outlets, so that wide fan-out and wide fan-in both connect in linear time.
bool connected(const Outlet* out, const Inlet* in) {
    const auto& incoming = in->owner->state->incoming;
    // With 500 connections on the outlet and one incoming entry on the receiver, one comparison
    // can settle the answer. Finding the outlet there proves only a connection to the object,
    // perhaps at another inlet, so the full search still follows.
    if (incoming.size() < out->connections.size() &&
        std::find(incoming.begin(), incoming.end(), out) == incoming.end())
        return false;
    return std::any_of(out->connections.rbegin(), out->connections.rend(),
                       [&](const Connection& c) { return c.inlet == in; });
}

}  // namespace

Inlet* inlet_new_proxy(Object* o, int position) { return add_inlet(o, position, InletKind::proxy); }
Inlet* inlet_new_int(Object* o, int position) { return add_inlet(o, position, InletKind::integer); }
Inlet* inlet_new_float(Object* o, int position) { return add_inlet(o, position, InletKind::real); }

void inlet_free(Inlet* in) {
    // The main inlet cannot be removed this way; it goes with the object's state.
    if (!in || in->kind == InletKind::main) return;
    Object* o = in->owner;
    // Works on a copy because drop_connections erases from the incoming list during the loop. An
    // outlet listed twice is harmless, as its second visit finds nothing left to drop.
    for (Outlet* from : std::vector<Outlet*>(o->state->incoming))
        drop_connections(from, [&](const Connection& c) { return c.inlet == in; });
    auto& inlets = o->state->inlets;
    inlets.erase(std::remove_if(inlets.begin(), inlets.end(), [&](auto& p) { return p.get() == in; }), inlets.end());
}

int object_inlet_count(const Object* o) { return o ? static_cast<int>(o->state->inlets.size()) : 0; }

Outlet* outlet_new(Object* o, const char* type) {
    if (!o) return nullptr;
    auto out = std::make_unique<Outlet>();
    out->owner = o;
    out->type = type ? intern(type) : nullptr;
    Outlet* raw = out.get();
    auto& outlets = o->state->outlets;
    outlets.insert(outlets.begin(), std::move(out));  // right to left: the newest is leftmost
    return raw;
}

void outlet_free(Outlet* out) {
    if (!out) return;
    PortChange change;
    // The receivers must forget this outlet before it is destroyed below, or their incoming lists
    // would hold a dangling pointer.
    drop_connections(out, [](const Connection&) { return true; });
    auto& outlets = out->owner->state->outlets;
    outlets.erase(std::remove_if(outlets.begin(), outlets.end(), [&](auto& p) { return p.get() == out; }),
                  outlets.end());
}

int object_outlet_count(const Object* o) { return o ? static_cast<int>(o->state->outlets.size()) : 0; }

// Index 0 is the leftmost outlet, which is the last one made, so an outlet's index grows by one
// with every outlet created after it.
Outlet* object_outlet(const Object* o, int index) {
    if (!o || index < 0 || index >= object_outlet_count(o)) return nullptr;
    return o->state->outlets[static_cast<std::size_t>(index)].get();
}

Symbol* outlet_type(const Outlet* out) { return out ? out->type : nullptr; }

int outlet_index(const Outlet* out) {
    auto& outlets = out->owner->state->outlets;
    for (std::size_t k = 0; k < outlets.size(); ++k)
        if (outlets[k].get() == out) return static_cast<int>(k);
    return -1;
}

// Connections are visited by index so that a handler that removes connections cannot invalidate
// the walk; no copy is made, so sending never allocates.
void send_bang(Outlet* out) {
    // The size is read again on each pass, so a connection that a handler appends to this outlet
    // is reached in the same send.
    for (std::size_t k = 0; k < out->connections.size(); ++k) deliver_bang(out->connections[k].to, out->connections[k].inlet);
}
void send_int(Outlet* out, std::int64_t v) {
    for (std::size_t k = 0; k < out->connections.size(); ++k) deliver_int(out->connections[k].to, out->connections[k].inlet, v);
}
void send_float(Outlet* out, double v) {
    for (std::size_t k = 0; k < out->connections.size(); ++k) deliver_float(out->connections[k].to, out->connections[k].inlet, v);
}
void send_list(Outlet* out, Atoms atoms) { send_message(out, common_symbols().list, atoms); }
void send_message(Outlet* out, Symbol* selector, Atoms atoms) {
    for (std::size_t k = 0; k < out->connections.size(); ++k)
        deliver(out->connections[k].to, out->connections[k].inlet, selector, atoms);
}

// Returns 0 on success and -1 after an error message. The checks come before the PortChange, so a
// refused connection alters nothing.
int connect(Object* from, int from_outlet, Object* to, int to_inlet) {
    Outlet* out = object_outlet(from, from_outlet);
    if (!out) {
        error(from, "no outlet %d to connect from", from_outlet);
        return -1;
    }
    Inlet* in = to ? object_inlet_at(to, to_inlet) : nullptr;
    if (!in) {
        error(to, "no inlet %d to connect to", to_inlet);
        return -1;
    }
    if (connected(out, in)) {
        error(from, "outlet %d is already connected to inlet %d of %s", from_outlet, to_inlet, object_display_name(to));
        return -1;
    }
    PortChange change;
    out->connections.push_back({to, in});
    // One entry is added per connection, even when the outlet already feeds another inlet of the
    // same object; disconnect_all counts on this.
    to->state->incoming.push_back(out);
    return 0;
}

int disconnect(Object* from, int from_outlet, Object* to, int to_inlet) {
    Outlet* out = object_outlet(from, from_outlet);
    Inlet* in = to ? object_inlet_at(to, to_inlet) : nullptr;
    // Unlike connect, a missing port or connection is answered with -1 and no console message.
    if (!out || !in) return -1;
    PortChange change;
    std::size_t before = out->connections.size();
    drop_connections(out, [&](const Connection& c) { return c.inlet == in; });
    return out->connections.size() < before ? 0 : -1;
}

void disconnect_all(Object* o) {
    // Each incoming entry stands for one connection to `o`: remove one of its outlet's, newest first.
    auto& incoming = o->state->incoming;
    // Edits the senders' lists directly instead of using drop_connections, which would erase from
    // the incoming list being walked. An outlet joined to two inlets of this object appears twice,
    // and each visit removes one connection.
    for (auto from = incoming.rbegin(); from != incoming.rend(); ++from) {
        auto& cs = (*from)->connections;
        for (std::size_t k = cs.size(); k-- > 0;)
            if (cs[k].to == o) {
                cs.erase(cs.begin() + static_cast<std::ptrdiff_t>(k));
                break;
            }
    }
    incoming.clear();
    // Connections from the object to itself are already gone by now, so the remaining ones lead to
    // other objects, whose incoming lists are updated here.
    for (auto& out : o->state->outlets) drop_connections(out.get(), [](const Connection&) { return true; });
}

}  // namespace host

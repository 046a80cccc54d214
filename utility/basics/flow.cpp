// Message boxes: trigger (t), pack, unpack, route, select (sel), send (s), receive (r), counter.
//
// Outlets go right to left wherever a box sends several messages (trigger, unpack), so the leftmost
// is sent last. send and receive meet by name anywhere in the process: across patchers, voices and
// the inner patches of spectral wrappers.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "basics.h"
#include "host/host.h"
#include "host/value.h"

namespace {

using host::Atom;
using host::Atoms;
using host::AtomVector;
using host::Symbol;

constexpr int kMaxOutlets = 64;

Symbol* sym_bang() { static Symbol* s = host::intern("bang"); return s; }
Symbol* sym_int() { static Symbol* s = host::intern("int"); return s; }
Symbol* sym_float() { static Symbol* s = host::intern("float"); return s; }
Symbol* sym_list() { static Symbol* s = host::intern("list"); return s; }
Symbol* sym_symbol() { static Symbol* s = host::intern("symbol"); return s; }

// Sends a message as it was received: numbers as int/float, lists as list, the rest by selector.
void send_as(host::Outlet* out, Symbol* s, Atoms args) {
    if (s == sym_bang() && args.empty()) host::send_bang(out);
    else if ((s == sym_int() || s == sym_float()) && args.size() == 1 && args[0].type == host::AtomType::integer)
        host::send_int(out, args[0].v.i);
    else if ((s == sym_int() || s == sym_float()) && args.size() == 1) host::send_float(out, args[0].as_float());
    else if (s == sym_list()) host::send_list(out, args);
    else host::send_message(out, s, args);
}

// Sends atoms as a message: nothing is a bang, a leading number makes a number or a list, a leading
// symbol is the selector.
void send_atoms(host::Outlet* out, Atoms atoms) {
    if (atoms.empty()) host::send_bang(out);
    else if (atoms[0].is_number()) {
        if (atoms.size() == 1) send_as(out, sym_float(), atoms);
        else host::send_list(out, atoms);
    } else {
        send_as(out, atoms[0].as_symbol(), atoms.subspan(1));
    }
}

// A message as a list of atoms: the selector first unless it is int, float or list.
AtomVector message_atoms(Symbol* s, Atoms args) {
    AtomVector v;
    if (s == sym_symbol() && args.size() == 1) return AtomVector(args.begin(), args.end());
    if (s != sym_int() && s != sym_float() && s != sym_list() && !(s == sym_bang() && args.empty()))
        v.push_back(Atom::of_symbol(s));
    v.insert(v.end(), args.begin(), args.end());
    return v;
}

int count_arguments(Atoms args, int fallback) {
    const auto n = static_cast<int>(host::attr_args_offset(args));
    return n > 0 ? std::min(n, kMaxOutlets) : fallback;
}

// ---------------------------------------------------------------- trigger

// trigger <type>...: each argument is an outlet, b (bang), i (int), f (float), s (symbol), l (list)
// or a (anything, unchanged); a number or another word is sent as a constant. Default: "b b".
struct trigger {
    host::Object head;
    AtomVector* kinds;  // owned; one per outlet, left to right
    host::Outlet* outs[kMaxOutlets];
};
host::Class* s_trigger_class = nullptr;

trigger* trigger_new(Symbol*, Atoms args) {
    auto* x = host::object_alloc<trigger>(s_trigger_class);
    if (!x) return nullptr;
    const int n = count_arguments(args, 2);
    x->kinds = new AtomVector;
    for (int k = 0; k < n; ++k)
        x->kinds->push_back(host::attr_args_offset(args) > 0 ? args[static_cast<std::size_t>(k)]
                                                              : Atom::of_symbol(host::intern("b")));
    for (int k = n - 1; k >= 0; --k) x->outs[k] = host::outlet_new(host::as_object(x), nullptr);
    return x;
}
void trigger_free(trigger* x) { delete x->kinds; }
void trigger_anything(trigger* x, Symbol* s, Atoms args) {
    const AtomVector kinds = *x->kinds;
    for (auto k = static_cast<int>(kinds.size()) - 1; k >= 0; --k) {
        host::Outlet* out = x->outs[k];
        const Atom& kind = kinds[static_cast<std::size_t>(k)];
        const bool number_in = (s == sym_int() || s == sym_float() || s == sym_list()) && !args.empty();
        const Atom first = number_in ? args[0] : (args.empty() ? Atom::of_int(0) : args[0]);
        const char* t = kind.is_symbol() ? kind.v.s->name : "";
        if (kind.is_number()) send_as(out, sym_float(), Atoms(&kind, 1));
        else if (std::strcmp(t, "b") == 0) host::send_bang(out);
        else if (std::strcmp(t, "i") == 0) host::send_int(out, number_in ? first.as_int() : 0);
        else if (std::strcmp(t, "f") == 0) host::send_float(out, number_in ? first.as_float() : 0.0);
        else if (std::strcmp(t, "s") == 0) {
            const Atom a = Atom::of_symbol(number_in                    ? host::intern("")
                                           : s == sym_symbol() && !args.empty() ? args[0].as_symbol()
                                                                                : s);
            host::send_message(out, sym_symbol(), Atoms(&a, 1));
        } else if (std::strcmp(t, "l") == 0) {
            const AtomVector v = message_atoms(s, args);
            host::send_list(out, v);
        } else if (std::strcmp(t, "a") == 0) send_as(out, s, args);
        else host::send_message(out, sym_symbol(), Atoms(&kind, 1));
    }
}
void trigger_bang(trigger* x) { trigger_anything(x, sym_bang(), {}); }
void trigger_int(trigger* x, std::int64_t v) {
    const Atom a = Atom::of_int(v);
    trigger_anything(x, sym_int(), Atoms(&a, 1));
}
void trigger_float(trigger* x, double v) {
    const Atom a = Atom::of_float(v);
    trigger_anything(x, sym_float(), Atoms(&a, 1));
}

// ---------------------------------------------------------------- pack / unpack

// pack <value>...: one inlet per value (default "0 0"), whose type the value gives (a number, or
// "f", "i", "s"). The left inlet is hot: a value there is stored and the whole list goes out; a list
// there sets values from the left; the other inlets only store. unpack sends a list's elements from
// outlets right to left, converted to each outlet's type.
struct pack {
    host::Object head;
    AtomVector* values;  // owned
    host::Outlet* out;
};
host::Class* s_pack_class = nullptr;

Atom slot_of(const Atom& a) {
    if (a.is_symbol()) {
        if (std::strcmp(a.v.s->name, "f") == 0) return Atom::of_float(0.0);
        if (std::strcmp(a.v.s->name, "i") == 0) return Atom::of_int(0);
        if (std::strcmp(a.v.s->name, "s") == 0) return Atom::of_symbol(host::intern(""));
    }
    return a;
}
// `v` converted to the type of `slot`.
Atom convert_to(const Atom& slot, const Atom& v) {
    if (slot.type == host::AtomType::integer) return Atom::of_int(v.as_int());
    if (slot.type == host::AtomType::real) return Atom::of_float(v.as_float());
    return v.is_symbol() ? v : slot;
}

pack* pack_new(Symbol*, Atoms args) {
    auto* x = host::object_alloc<pack>(s_pack_class);
    if (!x) return nullptr;
    const int n = count_arguments(args, 2);
    x->values = new AtomVector;
    for (int k = 0; k < n; ++k)
        x->values->push_back(host::attr_args_offset(args) > 0 ? slot_of(args[static_cast<std::size_t>(k)]) : Atom::of_int(0));
    for (int k = 1; k < n; ++k) host::inlet_new_proxy(host::as_object(x), k);
    x->out = host::outlet_new(host::as_object(x), nullptr);
    return x;
}
void pack_free(pack* x) { delete x->values; }
void pack_output(pack* x) {
    const AtomVector v = *x->values;
    host::send_list(x->out, v);
}
void pack_anything(pack* x, Symbol* s, Atoms args) {
    const int inlet = host::current_inlet(host::as_object(x));
    AtomVector& values = *x->values;
    const AtomVector incoming = message_atoms(s, args);
    if (s == sym_bang() && args.empty()) {
        if (inlet == 0) pack_output(x);
        return;
    }
    for (std::size_t k = 0; k < incoming.size() && inlet + k < values.size(); ++k)
        values[inlet + k] = convert_to(values[inlet + k], incoming[k]);
    if (inlet == 0) pack_output(x);
}
void pack_bang(pack* x) { pack_anything(x, sym_bang(), {}); }
void pack_int(pack* x, std::int64_t v) {
    const Atom a = Atom::of_int(v);
    pack_anything(x, sym_int(), Atoms(&a, 1));
}
void pack_float(pack* x, double v) {
    const Atom a = Atom::of_float(v);
    pack_anything(x, sym_float(), Atoms(&a, 1));
}

struct unpack {
    host::Object head;
    AtomVector* slots;  // owned
    host::Outlet* outs[kMaxOutlets];
};
host::Class* s_unpack_class = nullptr;

unpack* unpack_new(Symbol*, Atoms args) {
    auto* x = host::object_alloc<unpack>(s_unpack_class);
    if (!x) return nullptr;
    const int n = count_arguments(args, 2);
    x->slots = new AtomVector;
    for (int k = 0; k < n; ++k)
        x->slots->push_back(host::attr_args_offset(args) > 0 ? slot_of(args[static_cast<std::size_t>(k)]) : Atom::of_int(0));
    for (int k = n - 1; k >= 0; --k) x->outs[k] = host::outlet_new(host::as_object(x), nullptr);
    return x;
}
void unpack_free(unpack* x) { delete x->slots; }
void unpack_anything(unpack* x, Symbol* s, Atoms args) {
    const AtomVector v = message_atoms(s, args);
    const AtomVector slots = *x->slots;
    const std::size_t n = std::min(v.size(), slots.size());
    for (std::size_t k = n; k-- > 0;) {
        const Atom a = convert_to(slots[k], v[k]);
        if (a.is_symbol()) host::send_message(x->outs[k], sym_symbol(), Atoms(&a, 1));
        else send_as(x->outs[k], sym_float(), Atoms(&a, 1));
    }
}

// ---------------------------------------------------------------- route / select

// route <key>...: a message whose first element (its selector, or its first number) equals key k
// goes out of outlet k without that element; anything else goes out of the rightmost outlet as it
// came. select <value>...: an input equal to value k bangs outlet k; anything else goes out of the
// rightmost outlet.
struct matcher {
    host::Object head;
    AtomVector* keys;  // owned
    host::Outlet* outs[kMaxOutlets + 1];
};
host::Class* s_route_class = nullptr;
host::Class* s_select_class = nullptr;

bool atom_matches(const Atom& key, const Atom& v) {
    if (key.is_symbol() || v.is_symbol()) return key.is_symbol() && v.is_symbol() && key.v.s == v.v.s;
    return key.as_float() == v.as_float();
}

template <bool Route>
matcher* matcher_new(Symbol*, Atoms args) {
    auto* x = host::object_alloc<matcher>(Route ? s_route_class : s_select_class);
    if (!x) return nullptr;
    const int n = count_arguments(args, 1);
    x->keys = new AtomVector;
    for (int k = 0; k < n; ++k)
        x->keys->push_back(host::attr_args_offset(args) > 0 ? args[static_cast<std::size_t>(k)] : Atom::of_int(0));
    for (int k = n; k >= 0; --k) x->outs[k] = host::outlet_new(host::as_object(x), nullptr);
    return x;
}
void matcher_free(matcher* x) { delete x->keys; }
template <bool Route>
void matcher_anything(matcher* x, Symbol* s, Atoms args) {
    const AtomVector v = message_atoms(s, args);
    const AtomVector keys = *x->keys;
    if (!v.empty())
        for (std::size_t k = 0; k < keys.size(); ++k) {
            if (!atom_matches(keys[k], v[0])) continue;
            if (Route) send_atoms(x->outs[k], Atoms(v).subspan(1));
            else host::send_bang(x->outs[k]);
            return;
        }
    send_as(x->outs[keys.size()], s, args);
}
template <bool Route>
void matcher_int(matcher* x, std::int64_t v) {
    const Atom a = Atom::of_int(v);
    matcher_anything<Route>(x, sym_int(), Atoms(&a, 1));
}
template <bool Route>
void matcher_float(matcher* x, double v) {
    const Atom a = Atom::of_float(v);
    matcher_anything<Route>(x, sym_float(), Atoms(&a, 1));
}
template <bool Route>
void matcher_bang(matcher* x) {
    matcher_anything<Route>(x, sym_bang(), {});
}

// ---------------------------------------------------------------- send / receive

// Receivers by name. Sends come from the main and the scheduler threads while boxes are made and
// freed on the main thread, so the table is locked (never from a perform routine). A delivery may
// make or free receivers by the same name: the list is walked by index over a copy.
struct receive {
    host::Object head;
    Symbol* name;
    host::Outlet* out;
};
host::Class* s_send_class = nullptr;
host::Class* s_receive_class = nullptr;

struct Receivers {
    std::recursive_mutex mutex;
    std::unordered_map<Symbol*, std::vector<receive*>> by_name;
};
Receivers& receivers() {
    static auto* r = new Receivers;
    return *r;
}

struct send_obj {
    host::Object head;
    Symbol* name;
};

Symbol* name_argument(host::Object* o, Atoms args, const char* what) {
    if (!args.empty() && args[0].is_symbol()) return args[0].v.s;
    host::error(o, "%s needs a name", what);
    return nullptr;
}

send_obj* send_new(Symbol*, Atoms args) {
    auto* x = host::object_alloc<send_obj>(s_send_class);
    if (!x) return nullptr;
    x->name = name_argument(host::as_object(x), args, "send");
    if (!x->name) {
        host::object_free(host::as_object(x));
        return nullptr;
    }
    return x;
}
void send_free(send_obj*) {}
void send_anything(send_obj* x, Symbol* s, Atoms args) {
    auto& r = receivers();
    std::lock_guard lock(r.mutex);
    auto it = r.by_name.find(x->name);
    if (it == r.by_name.end()) return;
    const std::vector<receive*> targets = it->second;
    for (receive* target : targets) {
        const auto& now = r.by_name[x->name];
        if (std::find(now.begin(), now.end(), target) == now.end()) continue;  // freed meanwhile
        send_as(target->out, s, args);
    }
}
void send_bang(send_obj* x) { send_anything(x, sym_bang(), {}); }
void send_int(send_obj* x, std::int64_t v) {
    const Atom a = Atom::of_int(v);
    send_anything(x, sym_int(), Atoms(&a, 1));
}
void send_float(send_obj* x, double v) {
    const Atom a = Atom::of_float(v);
    send_anything(x, sym_float(), Atoms(&a, 1));
}

receive* receive_new(Symbol*, Atoms args) {
    auto* x = host::object_alloc<receive>(s_receive_class);
    if (!x) return nullptr;
    x->name = name_argument(host::as_object(x), args, "receive");
    if (!x->name) {
        host::object_free(host::as_object(x));
        return nullptr;
    }
    x->out = host::outlet_new(host::as_object(x), nullptr);
    auto& r = receivers();
    std::lock_guard lock(r.mutex);
    r.by_name[x->name].push_back(x);
    return x;
}
void receive_free(receive* x) {
    if (!x->name) return;
    auto& r = receivers();
    std::lock_guard lock(r.mutex);
    auto& list = r.by_name[x->name];
    list.erase(std::remove(list.begin(), list.end(), x), list.end());
}

// ---------------------------------------------------------------- counter

// counter [min] max: "bang" sends the count, then steps it up by one; after max it starts again at
// min (without max it counts on). "reset" goes back to min; "set <n>" makes n the next count.
struct counter {
    host::Object head;
    std::int64_t min;
    std::int64_t max;
    std::int64_t next;
    bool bounded;
    host::Outlet* out;
};
host::Class* s_counter_class = nullptr;

counter* counter_new(Symbol*, Atoms args) {
    auto* x = host::object_alloc<counter>(s_counter_class);
    if (!x) return nullptr;
    const auto n = host::attr_args_offset(args);
    if (n >= 2) {
        x->min = args[0].as_int();
        x->max = args[1].as_int();
        x->bounded = true;
    } else if (n == 1) {
        x->max = args[0].as_int();
        x->bounded = true;
    }
    if (x->bounded && x->max < x->min) std::swap(x->min, x->max);
    x->next = x->min;
    x->out = host::outlet_new(host::as_object(x), nullptr);
    return x;
}
void counter_free(counter*) {}
void counter_bang(counter* x) {
    const std::int64_t now = x->next;
    x->next = x->bounded && now >= x->max ? x->min : now + 1;
    host::send_int(x->out, now);
}
void counter_reset(counter* x) { x->next = x->min; }
void counter_set(counter* x, std::int64_t v) {
    x->next = x->bounded ? std::clamp(v, x->min, x->max) : v;
}

}  // namespace

namespace basics {
void flow_setup() {
    host::Class* c = host::class_new<trigger_new, trigger_free>("trigger");
    host::class_add_method<trigger_anything>(c, "anything");
    host::class_add_method<trigger_bang>(c, "bang");
    host::class_add_method<trigger_int>(c, "int");
    host::class_add_method<trigger_float>(c, "float");
    host::class_add_method<trigger_anything>(c, "list");
    host::class_register(c, host::Namespace::box);
    host::class_alias(c, "t");
    s_trigger_class = c;

    c = host::class_new<pack_new, pack_free>("pack");
    host::class_add_method<pack_anything>(c, "anything");
    host::class_add_method<pack_anything>(c, "list");
    host::class_add_method<pack_bang>(c, "bang");
    host::class_add_method<pack_int>(c, "int");
    host::class_add_method<pack_float>(c, "float");
    host::class_register(c, host::Namespace::box);
    s_pack_class = c;

    c = host::class_new<unpack_new, unpack_free>("unpack");
    host::class_add_method<unpack_anything>(c, "anything");
    host::class_add_method<unpack_anything>(c, "list");
    host::class_register(c, host::Namespace::box);
    s_unpack_class = c;

    c = host::class_new<matcher_new<true>, matcher_free>("route");
    host::class_add_method<matcher_anything<true>>(c, "anything");
    host::class_add_method<matcher_anything<true>>(c, "list");
    host::class_add_method<matcher_int<true>>(c, "int");
    host::class_add_method<matcher_float<true>>(c, "float");
    host::class_add_method<matcher_bang<true>>(c, "bang");
    host::class_register(c, host::Namespace::box);
    s_route_class = c;

    c = host::class_new<matcher_new<false>, matcher_free>("select");
    host::class_add_method<matcher_anything<false>>(c, "anything");
    host::class_add_method<matcher_anything<false>>(c, "list");
    host::class_add_method<matcher_int<false>>(c, "int");
    host::class_add_method<matcher_float<false>>(c, "float");
    host::class_add_method<matcher_bang<false>>(c, "bang");
    host::class_register(c, host::Namespace::box);
    host::class_alias(c, "sel");
    s_select_class = c;

    c = host::class_new<send_new, send_free>("send");
    host::class_add_method<send_anything>(c, "anything");
    host::class_add_method<send_anything>(c, "list");
    host::class_add_method<send_bang>(c, "bang");
    host::class_add_method<send_int>(c, "int");
    host::class_add_method<send_float>(c, "float");
    host::class_register(c, host::Namespace::box);
    host::class_alias(c, "s");
    s_send_class = c;

    c = host::class_new<receive_new, receive_free>("receive");
    host::class_register(c, host::Namespace::box);
    host::class_alias(c, "r");
    s_receive_class = c;

    c = host::class_new<counter_new, counter_free>("counter");
    host::class_add_method<counter_bang>(c, "bang");
    host::class_add_method<counter_reset>(c, "reset");
    host::class_add_method<counter_set>(c, "set");
    host::class_register(c, host::Namespace::box);
    s_counter_class = c;
}
}  // namespace basics

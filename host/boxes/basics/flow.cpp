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

// The first element of a message as message_atoms lists it, and the elements after it, without a
// copy; false when it has none (a bang).
bool split_first(Symbol* s, Atoms args, Atom& first, Atoms& rest) {
    if (s == sym_symbol() && args.size() == 1) {
        first = args[0];
        rest = {};
        return true;
    }
    if (s != sym_int() && s != sym_float() && s != sym_list() && !(s == sym_bang() && args.empty())) {
        first = Atom::of_symbol(s);
        rest = args;
        return true;
    }
    if (args.empty()) return false;
    first = args[0];
    rest = args.subspan(1);
    return true;
}

int count_arguments(Atoms args, int fallback) {
    const auto n = static_cast<int>(host::attr_args_offset(args));
    return n > 0 ? std::min(n, kMaxOutlets) : fallback;
}

// pack and unpack take one type per inlet or outlet: a number, or "f", "i" or "s".
bool slot_arguments(Atoms args) {
    if (!basics::args::at_most(args, kMaxOutlets, "one value per inlet or outlet")) return false;
    for (long k = 0; k < host::attr_args_offset(args); ++k) {
        const Atom& a = args[static_cast<std::size_t>(k)];
        if (a.is_number() || std::strcmp(a.v.s->name, "f") == 0 || std::strcmp(a.v.s->name, "i") == 0 ||
            std::strcmp(a.v.s->name, "s") == 0)
            continue;
        host::error(nullptr, "argument %ld must be a number, or f, i or s, not %s", k + 1,
                    basics::args::shown(a).c_str());
        return false;
    }
    return true;
}

// Whether `v` fits a slot of the type of `slot`: a number for a number, a symbol for a symbol.
bool fits(const Atom& slot, const Atom& v) { return slot.is_symbol() == v.is_symbol(); }
const char* slot_kind(const Atom& slot) { return slot.is_symbol() ? "a symbol" : "a number"; }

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
    if (!basics::args::at_most(args, kMaxOutlets, "one type per outlet")) return nullptr;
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
void trigger_assist(trigger* x, host::AssistKind kind, std::int64_t index, char* text) {
    if (kind == host::AssistKind::inlet) {
        std::snprintf(text, host::kAssistTextSize, "%s", "Anything, Sent Out Right to Left");
        return;
    }
    const AtomVector& kinds = *x->kinds;
    if (index < 0 || static_cast<std::size_t>(index) >= kinds.size()) return;
    const Atom& k = kinds[static_cast<std::size_t>(index)];
    const char* t = k.is_symbol() ? k.v.s->name : "";
    const char* what = std::strcmp(t, "b") == 0   ? "bang"
                       : std::strcmp(t, "i") == 0 ? "int"
                       : std::strcmp(t, "f") == 0 ? "float"
                       : std::strcmp(t, "s") == 0 ? "symbol"
                       : std::strcmp(t, "l") == 0 ? "list"
                       : std::strcmp(t, "a") == 0 ? "anything"
                                                  : nullptr;
    if (what) std::snprintf(text, host::kAssistTextSize, "(%s) Output %lld", what, static_cast<long long>(index));
    else std::snprintf(text, host::kAssistTextSize, "The Constant %s", host::atom_to_text(k).c_str());
}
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
    if (!slot_arguments(args)) return nullptr;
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
    // A value of the wrong type is refused, and the whole message with it.
    for (std::size_t k = 0; k < incoming.size() && inlet + k < values.size(); ++k)
        if (!fits(values[inlet + k], incoming[k])) {
            host::error(host::as_object(x), "inlet %zu takes %s, not %s", inlet + k, slot_kind(values[inlet + k]),
                        basics::args::shown(incoming[k]).c_str());
            return;
        }
    for (std::size_t k = 0; k < incoming.size() && inlet + k < values.size(); ++k)
        values[inlet + k] = convert_to(values[inlet + k], incoming[k]);
    if (inlet == 0) pack_output(x);
}
void pack_bang(pack* x) { pack_anything(x, sym_bang(), {}); }
void pack_assist(pack* x, host::AssistKind kind, std::int64_t index, char* text) {
    if (kind == host::AssistKind::outlet) {
        std::snprintf(text, host::kAssistTextSize, "%s", "The List");
        return;
    }
    const AtomVector& values = *x->values;
    const bool symbol = index >= 0 && static_cast<std::size_t>(index) < values.size() && values[static_cast<std::size_t>(index)].is_symbol();
    std::snprintf(text, host::kAssistTextSize, "(%s) Value %lld%s", symbol ? "symbol" : "number", static_cast<long long>(index + 1),
                  index == 0 ? ", Sends the List" : ", Stored");
}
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
    if (!slot_arguments(args)) return nullptr;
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
    for (std::size_t k = 0; k < n; ++k)
        if (!fits(slots[k], v[k])) {
            host::error(host::as_object(x), "element %zu of the list is %s, but outlet %zu sends %s", k + 1,
                        basics::args::shown(v[k]).c_str(), k, slots[k].is_symbol() ? "symbols" : "numbers");
            return;
        }
    for (std::size_t k = n; k-- > 0;) {
        const Atom a = convert_to(slots[k], v[k]);
        if (a.is_symbol()) host::send_message(x->outs[k], sym_symbol(), Atoms(&a, 1));
        else send_as(x->outs[k], sym_float(), Atoms(&a, 1));
    }
}

void unpack_assist(unpack* x, host::AssistKind kind, std::int64_t index, char* text) {
    if (kind == host::AssistKind::inlet) {
        std::snprintf(text, host::kAssistTextSize, "%s", "List to Take Apart");
        return;
    }
    const AtomVector& slots = *x->slots;
    const bool symbol = index >= 0 && static_cast<std::size_t>(index) < slots.size() && slots[static_cast<std::size_t>(index)].is_symbol();
    std::snprintf(text, host::kAssistTextSize, "(%s) Element %lld", symbol ? "symbol" : "number", static_cast<long long>(index + 1));
}

// ---------------------------------------------------------------- route / select

// route <key>...: a message whose first element (its selector, or its first number) equals key k
// goes out of outlet k without that element; anything else goes out of the rightmost outlet as it
// came. select <value>...: an input equal to value k bangs outlet k; anything else goes out of the
// rightmost outlet. With one key (or none, which is the key 0) the box has a right inlet, where the
// first element of a message (a number or a symbol) replaces the key.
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
    if (!basics::args::at_most(args, kMaxOutlets, Route ? "keys" : "values")) return nullptr;
    auto* x = host::object_alloc<matcher>(Route ? s_route_class : s_select_class);
    if (!x) return nullptr;
    const int n = count_arguments(args, 1);
    x->keys = new AtomVector;
    for (int k = 0; k < n; ++k)
        x->keys->push_back(host::attr_args_offset(args) > 0 ? args[static_cast<std::size_t>(k)] : Atom::of_int(0));
    if (n == 1) host::inlet_new_proxy(host::as_object(x), 1);
    for (int k = n; k >= 0; --k) x->outs[k] = host::outlet_new(host::as_object(x), nullptr);
    return x;
}
void matcher_free(matcher* x) { delete x->keys; }
// The right inlet: the message's first element becomes the key; a bang has none and is refused.
template <bool Route>
void matcher_set_key(matcher* x, Symbol* s, Atoms args) {
    const AtomVector v = message_atoms(s, args);
    if (v.empty() || !(v[0].is_number() || v[0].is_symbol())) {
        host::error(host::as_object(x), "the right inlet takes a number or a symbol");
        return;
    }
    (*x->keys)[0] = v[0];
}
template <bool Route>
void matcher_anything(matcher* x, Symbol* s, Atoms args) {
    if (host::current_inlet(host::as_object(x)) == 1) {
        matcher_set_key<Route>(x, s, args);
        return;
    }
    // Nothing is copied: the keys are not read again once a send has begun (a message to the right
    // inlet during it may change them), and the rest goes on as the message came.
    const AtomVector& keys = *x->keys;
    Atom first;
    Atoms rest;
    if (split_first(s, args, first, rest))
        for (std::size_t k = 0; k < keys.size(); ++k) {
            if (!atom_matches(keys[k], first)) continue;
            if (Route) send_atoms(x->outs[k], rest);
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
template <bool Route>
void matcher_assist(matcher* x, host::AssistKind kind, std::int64_t index, char* text) {
    const AtomVector& keys = *x->keys;
    if (kind == host::AssistKind::inlet) {
        std::snprintf(text, host::kAssistTextSize, "%s",
                      index == 0 ? (Route ? "Messages to Route" : "Input to Match") : (Route ? "The Key" : "The Value"));
        return;
    }
    if (index < 0 || static_cast<std::size_t>(index) > keys.size()) return;
    if (static_cast<std::size_t>(index) == keys.size())
        std::snprintf(text, host::kAssistTextSize, "%s", Route ? "What Matches No Key" : "What Matches No Value");
    else if (Route)
        std::snprintf(text, host::kAssistTextSize, "Messages for %s, Without It",
                      host::atom_to_text(keys[static_cast<std::size_t>(index)]).c_str());
    else
        std::snprintf(text, host::kAssistTextSize, "bang When %s Comes In", host::atom_to_text(keys[static_cast<std::size_t>(index)]).c_str());
}

// ---------------------------------------------------------------- send / receive

// Receivers by name. Sends come from the main and the scheduler threads while boxes are made and
// freed on the main thread, so the table is locked (never from a perform routine). A delivery may
// make or free receivers by the same name: the list is walked by index over a copy.
//
// Either box may be made without a name and named later with "set <name>" (a receive without a
// name hears nothing, a send without one sends nothing). A send passes every other message on,
// "set" with anything but one symbol too, so "set 5" still reaches a receiver.
struct receive {
    host::Object head;
    Symbol* name;  // null: none; changed under the table's lock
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
    Symbol* name;  // null: none
};

// "set" with one symbol: the new name, else null.
Symbol* set_name(Atoms args) { return args.size() == 1 && args[0].is_symbol() ? args[0].v.s : nullptr; }

// A name given at creation: a symbol, and only one.
bool name_argument(Atoms args, Symbol** name) {
    *name = nullptr;
    return basics::args::at_most(args, 1, "[name]") && basics::args::symbol(args, 0, "the name", name);
}

send_obj* send_new(Symbol*, Atoms args) {
    Symbol* name = nullptr;
    if (!name_argument(args, &name)) return nullptr;
    auto* x = host::object_alloc<send_obj>(s_send_class);
    if (!x) return nullptr;
    x->name = name;
    return x;
}
void send_free(send_obj*) {}
void send_deliver(send_obj* x, Symbol* s, Atoms args) {
    if (!x->name) return;
    auto& r = receivers();
    std::lock_guard lock(r.mutex);
    auto it = r.by_name.find(x->name);
    if (it == r.by_name.end()) return;
    const std::vector<receive*> targets = it->second;
    for (receive* target : targets) {
        const auto& now = r.by_name[x->name];
        if (std::find(now.begin(), now.end(), target) == now.end()) continue;  // freed or renamed meanwhile
        send_as(target->out, s, args);
    }
}
void send_anything(send_obj* x, Symbol* s, Atoms args) { send_deliver(x, s, args); }
void send_set(send_obj* x, Symbol* s, Atoms args) {
    if (Symbol* name = set_name(args)) x->name = name;
    else send_deliver(x, s, args);
}
void send_bang(send_obj* x) { send_deliver(x, sym_bang(), {}); }
void send_assist(send_obj*, host::AssistKind, std::int64_t, char* text) {
    std::snprintf(text, host::kAssistTextSize, "%s", "Messages for Every receive of the Name");
}
void send_int(send_obj* x, std::int64_t v) {
    const Atom a = Atom::of_int(v);
    send_deliver(x, sym_int(), Atoms(&a, 1));
}
void send_float(send_obj* x, double v) {
    const Atom a = Atom::of_float(v);
    send_deliver(x, sym_float(), Atoms(&a, 1));
}

// Moves a receive from its name's list to that of `name` (null: none). Under the table's lock.
void receive_bind(receive* x, Symbol* name) {
    auto& r = receivers();
    std::lock_guard lock(r.mutex);
    if (x->name) {
        auto& list = r.by_name[x->name];
        list.erase(std::remove(list.begin(), list.end(), x), list.end());
    }
    x->name = name;
    if (name) r.by_name[name].push_back(x);
}

receive* receive_new(Symbol*, Atoms args) {
    Symbol* name = nullptr;
    if (!name_argument(args, &name)) return nullptr;
    auto* x = host::object_alloc<receive>(s_receive_class);
    if (!x) return nullptr;
    x->out = host::outlet_new(host::as_object(x), nullptr);
    receive_bind(x, name);
    return x;
}
void receive_free(receive* x) { receive_bind(x, nullptr); }
void receive_assist(receive*, host::AssistKind kind, std::int64_t, char* text) {
    std::snprintf(text, host::kAssistTextSize, "%s",
                  kind == host::AssistKind::inlet ? "set <name> Listens to That Name" : "Messages Sent to the Name");
}
void receive_set(receive* x, Symbol*, Atoms args) {
    if (Symbol* name = set_name(args)) receive_bind(x, name);
    else host::error(host::as_object(x), "\"set\" needs one name");
}

// ---------------------------------------------------------------- counter

// counter [[direction] min] max: "bang" sends the count and steps it; the first bang (and the first
// after "reset" or "set") sends the start value itself. Direction 0 counts up from min and after
// max starts again at min; 1 counts down from max and after min starts again at max; 2 goes up from
// min to max and back down, turning at each end (0 1 2 1 0 1 ...). Without max it has no bounds:
// up and up-down count on upwards, down counts on downwards.
//
// Inlets: the left takes "bang", "reset" (back to the start: min, or max counting down) and
// "set <n>" (n is sent at the next bang); the second sets the direction (0, 1, 2), which the next
// step follows; the third sets the count sent at the next bang; the fourth sets the count and
// sends it at once. Counts given are clamped to min..max.
enum class Direction : std::uint8_t { up = 0, down = 1, updown = 2 };

struct counter {
    host::Object head;
    std::int64_t min;
    std::int64_t max;
    std::int64_t count;
    bool bounded;
    bool pending;   // the next bang sends `count` itself
    bool falling;   // up-down: going down
    Direction direction;
    host::Outlet* out;
};
host::Class* s_counter_class = nullptr;

std::int64_t counter_clamp(const counter* x, std::int64_t v) { return x->bounded ? std::clamp(v, x->min, x->max) : v; }

void counter_restart(counter* x) {
    x->count = x->bounded && x->direction == Direction::down ? x->max : x->min;
    x->falling = false;
    x->pending = true;
}

counter* counter_new(Symbol*, Atoms args) {
    const auto n = host::attr_args_offset(args);
    std::int64_t values[3] = {0, 0, 0};
    if (!basics::args::at_most(args, 3, "[direction] [min] max")) return nullptr;
    static const char* const kNames[3][3] = {{"the maximum"}, {"the minimum", "the maximum"},
                                             {"the direction", "the minimum", "the maximum"}};
    for (long k = 0; k < n; ++k)
        if (!basics::args::whole(args, static_cast<std::size_t>(k), kNames[n - 1][k], &values[k])) return nullptr;
    const std::int64_t direction = n == 3 ? values[0] : 0;
    if (direction < 0 || direction > 2) {
        host::error(nullptr, "the direction must be 0 (up), 1 (down) or 2 (up-down), not %lld",
                    static_cast<long long>(direction));
        return nullptr;
    }
    auto* x = host::object_alloc<counter>(s_counter_class);
    if (!x) return nullptr;
    if (n >= 2) {
        x->min = values[n - 2];
        x->max = values[n - 1];
        x->bounded = true;
    } else if (n == 1) {
        x->max = values[0];
        x->bounded = true;
    }
    if (x->bounded && x->max < x->min) std::swap(x->min, x->max);
    x->direction = static_cast<Direction>(direction);
    counter_restart(x);
    for (int k = 1; k <= 3; ++k) host::inlet_new_proxy(host::as_object(x), k);
    x->out = host::outlet_new(host::as_object(x), nullptr);
    return x;
}
void counter_free(counter*) {}

// One step from the count, in the current direction (saturating at the integer range when unbounded).
void counter_step(counter* x) {
    constexpr std::int64_t top = INT64_MAX, bottom = INT64_MIN;
    const std::int64_t c = x->count;
    if (!x->bounded) {
        if (x->direction == Direction::down) x->count = c == bottom ? c : c - 1;
        else x->count = c == top ? c : c + 1;
        return;
    }
    switch (x->direction) {
        case Direction::up: x->count = c >= x->max ? x->min : c + 1; break;
        case Direction::down: x->count = c <= x->min ? x->max : c - 1; break;
        case Direction::updown:
            if (x->min == x->max) break;
            if (!x->falling && c >= x->max) x->falling = true;
            else if (x->falling && c <= x->min) x->falling = false;
            x->count = x->falling ? c - 1 : c + 1;
            break;
    }
}

void counter_bang(counter* x) {
    if (host::current_inlet(host::as_object(x)) != 0) {
        host::error(host::as_object(x), "inlet %d takes a number", host::current_inlet(host::as_object(x)));
        return;
    }
    if (x->pending) x->pending = false;
    else counter_step(x);
    host::send_int(x->out, x->count);
}
void counter_int(counter* x, std::int64_t v) {
    switch (host::current_inlet(host::as_object(x))) {
        case 1:
            if (v < 0 || v > 2) {
                host::error(host::as_object(x), "the direction must be 0 (up), 1 (down) or 2 (up-down), not %lld",
                            static_cast<long long>(v));
                return;
            }
            x->direction = static_cast<Direction>(v);
            x->falling = false;
            break;
        case 2:
            x->count = counter_clamp(x, v);
            x->pending = true;
            break;
        case 3:
            x->count = counter_clamp(x, v);
            x->pending = false;
            host::send_int(x->out, x->count);
            break;
        default: host::error(host::as_object(x), "the left inlet takes \"bang\", \"reset\" and \"set\"");
    }
}
void counter_reset(counter* x) { counter_restart(x); }
void counter_assist(counter*, host::AssistKind kind, std::int64_t index, char* text) {
    static const char* const kInlets[4] = {"bang Counts, reset, set <n>", "Direction: 0 Up, 1 Down, 2 Up-Down",
                                           "Count Sent at the Next bang", "Count Sent at Once"};
    const char* s = kind == host::AssistKind::outlet ? "The Count" : index >= 0 && index < 4 ? kInlets[index] : "";
    std::snprintf(text, host::kAssistTextSize, "%s", s);
}
void counter_set(counter* x, std::int64_t v) {
    x->count = counter_clamp(x, v);
    x->pending = true;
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
    host::class_add_method<trigger_assist>(c, "assist");
    host::class_register(c, host::Namespace::box);
    host::class_alias(c, "t");
    s_trigger_class = c;

    c = host::class_new<pack_new, pack_free>("pack");
    host::class_add_method<pack_anything>(c, "anything");
    host::class_add_method<pack_anything>(c, "list");
    host::class_add_method<pack_bang>(c, "bang");
    host::class_add_method<pack_int>(c, "int");
    host::class_add_method<pack_float>(c, "float");
    host::class_add_method<pack_assist>(c, "assist");
    host::class_register(c, host::Namespace::box);
    s_pack_class = c;

    c = host::class_new<unpack_new, unpack_free>("unpack");
    host::class_add_method<unpack_anything>(c, "anything");
    host::class_add_method<unpack_anything>(c, "list");
    host::class_add_method<unpack_assist>(c, "assist");
    host::class_register(c, host::Namespace::box);
    s_unpack_class = c;

    c = host::class_new<matcher_new<true>, matcher_free>("route");
    host::class_add_method<matcher_anything<true>>(c, "anything");
    host::class_add_method<matcher_anything<true>>(c, "list");
    host::class_add_method<matcher_int<true>>(c, "int");
    host::class_add_method<matcher_float<true>>(c, "float");
    host::class_add_method<matcher_bang<true>>(c, "bang");
    host::class_add_method<matcher_assist<true>>(c, "assist");
    host::class_register(c, host::Namespace::box);
    s_route_class = c;

    c = host::class_new<matcher_new<false>, matcher_free>("select");
    host::class_add_method<matcher_anything<false>>(c, "anything");
    host::class_add_method<matcher_anything<false>>(c, "list");
    host::class_add_method<matcher_int<false>>(c, "int");
    host::class_add_method<matcher_float<false>>(c, "float");
    host::class_add_method<matcher_bang<false>>(c, "bang");
    host::class_add_method<matcher_assist<false>>(c, "assist");
    host::class_register(c, host::Namespace::box);
    host::class_alias(c, "sel");
    s_select_class = c;

    c = host::class_new<send_new, send_free>("send");
    host::class_add_method<send_anything>(c, "anything");
    host::class_add_method<send_anything>(c, "list");
    host::class_add_method<send_bang>(c, "bang");
    host::class_add_method<send_int>(c, "int");
    host::class_add_method<send_float>(c, "float");
    host::class_add_method<send_set>(c, "set");
    host::class_add_method<send_assist>(c, "assist");
    host::class_register(c, host::Namespace::box);
    host::class_alias(c, "s");
    s_send_class = c;

    c = host::class_new<receive_new, receive_free>("receive");
    host::class_add_method<receive_set>(c, "set");
    host::class_add_method<receive_assist>(c, "assist");
    host::class_register(c, host::Namespace::box);
    host::class_alias(c, "r");
    s_receive_class = c;

    c = host::class_new<counter_new, counter_free>("counter");
    host::class_add_method<counter_bang>(c, "bang");
    host::class_add_method<counter_int>(c, "int");
    host::class_add_method<counter_reset>(c, "reset");
    host::class_add_method<counter_set>(c, "set");
    host::class_add_method<counter_assist>(c, "assist");
    host::class_register(c, host::Namespace::box);
    s_counter_class = c;
}
}  // namespace basics

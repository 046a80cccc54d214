// kasbo: binding tracks to named objects ("bindto"). A bound track records the value changes of the
// object as events (beside the messages at its inlet) and plays its events back by setting the
// object's value instead of sending them out of its outlet.
//
// Threads. Binding, unbinding, the getter and the setter run on the main thread (a "bindto" arriving
// elsewhere is deferred there). Playback hands each value to the main thread, which sets it if the
// track is still bound then: objects' values (number boxes and the like) are read and written on the
// main thread only, and a box freed during playback is never reached from the scheduler thread.
// Notifications arrive on the thread that changed the object. The binding record is the track's,
// under its lock like the rest: each call works on a copy taken under the lock (and a change is
// stored back under it), so that no lock is held while the host or the bound object is called.
//
// Where the behaviour is ours to choose, or the plain reading would go wrong, it goes like this:
//   - Playback replays what was recorded from the object: an event whose selector is not "int",
//     "float", "list" or "bang" sets the selector followed by its atoms as the value (a recorded
//     symbol value comes back as that symbol, not as an empty value).
#include <cmath>

#include "host/thread.h"
#include "host/value.h"
#include "kasbo.h"

using host::Atom;
using host::Atoms;
using host::Symbol;

namespace {

bool is_empty(const Symbol* s) { return !s || s == host::common_symbols().empty; }

host::Patcher* owner_patcher(const kasbo_rec* t) {
    return t->owner ? host::object_patcher(host::as_object(t->owner)) : nullptr;
}

bool storable(const Atom& a) {
    if (a.type == host::AtomType::integer || a.type == host::AtomType::symbol) return true;
    return a.type == host::AtomType::real && std::isfinite(a.v.f);
}

// The binding record as it stands (a copy taken under the track's lock).
kelvo_bindto binding_of(kasbo_rec* t) {
    TrackLock lock(t);
    return t->binding;
}
void set_binding(kasbo_rec* t, const kelvo_bindto& b) {
    TrackLock lock(t);
    t->binding = b;
}

// On the main thread: the value a tick handed over, if the track is still bound. The bound object
// may notify its clients (this track among them), so no lock is held meanwhile.
void rec_setvalue_main(kasbo_rec* t, Symbol*, Atoms value) {
    if (!t->owner) return;
    kelvo_bindto b = binding_of(t);
    if (!b.box) return;
    kelvo_common_bindto_setvalueof(&b, static_cast<long>(value.size()), value.data());
}

void apply_pairs(kasbo* x, Atoms args, bool warn);

void kasbo_bindto_main(kasbo* x, Symbol*, Atoms pairs) { apply_pairs(x, pairs, true); }

// The tracks as they stand, for binding calls made with no lock held (the lock rule, kasbo.h: the
// host may notify other objects while it attaches). Binding runs on the main thread, the only one
// that removes tracks, so they stay meanwhile.
struct TrackList {
    kasbo_rec* at[kKasboMaxTracks];
    std::int64_t count = 0;
};
TrackList tracks_of(kasbo* x) {
    TrackList l;
    kasbo_for_all(x, [](kasbo_rec* t, void* p) {
        auto* list = static_cast<TrackList*>(p);
        list->at[list->count++] = t;
    }, &l);
    return l;
}

// Pairs of track number and name, in order; an odd last atom is ignored. One warning for any
// number of pairs out of range.
void apply_pairs(kasbo* x, Atoms args, bool warn) {
    const TrackList tracks = tracks_of(x);
    bool out_of_range = false;
    for (std::size_t k = 0; k + 1 < args.size(); k += 2) {
        const std::int64_t n = args[k].as_int();
        if (n < 1 || n > tracks.count) {
            out_of_range = true;
            continue;
        }
        rec_bindto(tracks.at[n - 1], args[k + 1].is_symbol() ? args[k + 1].v.s : host::common_symbols().empty);
    }
    if (out_of_range && warn) host::warn(host::as_object(x), "bindto: ignored name assignment for non-existent track(s)");
}

}  // namespace

void rec_bindto(kasbo_rec* t, Symbol* name) {
    if (!t->owner) return;
    kasbo* x = t->owner;
    kelvo_bindto b = binding_of(t);
    if (!name) {
        if (b.box) return;  // bound already
        name = b.name;
    }
    host::Patcher* p = owner_patcher(t);
    if (is_empty(name)) {
        kelvo_common_bindto_detach(host::as_object(t), p, &b);
        set_binding(t, b);
        return;
    }
    if (b.box) kelvo_common_bindto_detach(host::as_object(t), p, &b);
    b.name = name;
    const long attached = kelvo_common_bindto_attach(host::as_object(t), p, &b);
    set_binding(t, b);
    if (attached == 0) return;
    if (kelvo_common_isloading()) return;
    if (!host::relaxed_load(x->loadpending)) host::error(host::as_object(x), "could not bind to %s", name->name);
}

void rec_bound_send(kasbo_rec* t, Symbol* selector, Atoms atoms) {
    const host::CommonSymbols& cs = host::common_symbols();
    if (selector == cs.int_ || selector == cs.float_ || selector == cs.list || selector == cs.bang) {
        host::defer<rec_setvalue_main>(host::as_object(t), selector, atoms);
        return;
    }
    host::AtomVector value;
    value.reserve(atoms.size() + 1);
    value.push_back(Atom::of_symbol(selector));
    value.insert(value.end(), atoms.begin(), atoms.end());
    host::defer<rec_setvalue_main>(host::as_object(t), selector, value);
}

void rec_notify(kasbo_rec* t, Symbol* sender_name, Symbol* message, host::Object* sender, void* data) {
    kelvo_bindto b;
    bool taking = false;
    {
        TrackLock lock(t);
        if (!t->owner) return;
        b = t->binding;
        taking = t->recording || t->touching;
    }
    const long code = kelvo_common_bindto_notify(&b, sender_name, message, sender, data);
    if (code == 3) {
        // The bound box goes away (main thread, like every change of the record).
        kelvo_common_bindto_detach(host::as_object(t), owner_patcher(t), &b);
        set_binding(t, b);
        return;
    }
    if (code != 1 && code != 2) return;
    if (!taking) return;
    long n = 0;
    Atom* atoms = nullptr;
    kelvo_common_bindto_getvalueof(&b, &n, &atoms);
    if (n <= 0 || !atoms) {
        if (atoms) host::mem_free(atoms);
        return;
    }
    host::AtomVector kept;
    for (long k = 0; k < n; ++k)
        if (storable(atoms[k])) kept.push_back(atoms[k]);
    host::mem_free(atoms);
    if (kept.empty()) return;
    const host::CommonSymbols& cs = host::common_symbols();
    if (kept.size() == 1) {
        const Atom& a = kept[0];
        if (a.type == host::AtomType::integer) rec_addxevent(t, cs.int_, kept);
        else if (a.type == host::AtomType::real) rec_addxevent(t, cs.float_, kept);
        else rec_addxevent(t, a.v.s, {});
    } else if (kept[0].is_symbol()) {
        rec_addxevent(t, kept[0].v.s, Atoms(kept).subspan(1));
    } else {
        rec_addxevent(t, cs.list, kept);
    }
}

void kasbo_getattr_bindto(kasbo* x, host::Attribute*, host::AtomVector& out) {
    kasbo_for_all(x, [](kasbo_rec* t, void* o) {
        Symbol* name = binding_of(t).name;
        if (is_empty(name)) return;
        auto* v = static_cast<host::AtomVector*>(o);
        v->push_back(Atom::of_int(t->index + 1));
        v->push_back(Atom::of_symbol(name));
    }, &out);
}

int kasbo_setattr_bindto(kasbo* x, host::Attribute*, Atoms args) {
    const std::int64_t inlet = host::current_inlet(host::as_object(x));
    if (inlet > 0) {
        Symbol* name = nullptr;
        if (args.size() == 1 && args[0].is_symbol()) name = args[0].v.s;
        else if (args.size() == 2 && args[0].type == host::AtomType::integer && args[1].is_symbol()) name = args[1].v.s;
        if (!name) return 0;
        const Atom pair[2] = {Atom::of_int(inlet), Atom::of_symbol(name)};
        if (!host::is_main_thread()) host::defer<kasbo_bindto_main>(host::as_object(x), host::intern("bindto"), Atoms(pair, 2));
        else apply_pairs(x, Atoms(pair, 2), false);
        return 0;
    }
    if (args.size() < 2) return 0;
    if (!host::is_main_thread()) host::defer<kasbo_bindto_main>(host::as_object(x), host::intern("bindto"), args);
    else apply_pairs(x, args, true);
    return 0;
}

void kasbo_loadbang(kasbo* x) {
    host::relaxed_store(x->loadpending, std::int8_t{0});
    const TrackList tracks = tracks_of(x);
    for (std::int64_t k = 0; k < tracks.count; ++k) rec_bindto(tracks.at[k], nullptr);
}

namespace {
void kasbo_loadtask(kasbo* x) { kasbo_loadbang(x); }
}  // namespace

void kasbo_bind_new(kasbo* x) {
    if (kelvo_common_isloading()) {
        x->loadpending = 0;
        x->loadtask = nullptr;
        return;
    }
    x->loadtask = host::task_new<kasbo_loadtask>(host::as_object(x));
    x->loadpending = 1;
    host::task_set(x->loadtask);
}

void kasbo_bind_free(kasbo* x) {
    if (x->loadtask) host::task_free(x->loadtask);
}

void kasbo_bind_setup_class(host::Class* c) {
    host::Attribute* a = host::class_add_accessor_attribute<kasbo_getattr_bindto, kasbo_setattr_bindto>(
        c, "bindto", host::AttrType::atom, 2 * kKasboMaxTracks);
    host::attr_set_meta(a, "label", host::translate("Bound Objects for Tracks"));
    host::attr_set_meta(a, "basic", "1");
    host::class_add_method<kasbo_loadbang>(c, "loadbang");
}

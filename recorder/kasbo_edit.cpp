// kasbo: editing a track's events by time: "addevent", "deleteeventat" (closing the gap) and
// "cleareventat" (keeping later times). Each edit runs under the track's lock.
//
// Where the behaviour is ours to choose, or the plain reading would go wrong, it goes like this:
//   - "addevent" on a playing track that makes the new event the next one due re-times the pending
//     tick from the track's position now (position at the last tick plus the time since then / k).
//     An event added after the end point E does not become due (events after E are never output).
//   - Deleting or clearing the event a playing track waits for moves the cursors to its neighbours:
//     the pending tick is re-timed to the following event (or to the end point when none follows),
//     and touch insertion and "next" continue from the event before it.
//   - An event matches a time when its start lies within 1e-9 of it, so sums of fractional delays
//     still match the time as typed.
//   - The recorded length is the sum of the delays after every edit (kept, not summed again).
//   - Times must be finite numbers; atoms other than numbers and symbols are dropped with a warning.
//   - "addevent <time> int <n>" and "addevent <time> float <x>" make an event of exactly one number of
//     that type (7.9 as "int" gives 7); any other form after "int" or "float" is refused with the
//     warning `kasbo: addevent: refused "int" without exactly one number`.
//   - Deleting (closing the gap) an event before the one a playing track waits for re-times the
//     pending tick from the position now, as "addevent" does.
#include <cmath>

#include "kasbo.h"

using host::Atom;
using host::Atoms;
using host::Symbol;

namespace {

constexpr double kMatchTolerance = 1e-9;

bool atom_equal(const Atom& a, const Atom& b) {
    if (a.type != b.type) return false;
    switch (a.type) {
        case host::AtomType::symbol: return a.v.s == b.v.s;
        case host::AtomType::real: return a.v.f == b.v.f;
        case host::AtomType::integer: return a.v.i == b.v.i;
        default: return false;
    }
}

bool storable(const Atom& a) {
    if (a.type == host::AtomType::integer || a.type == host::AtomType::symbol) return true;
    return a.type == host::AtomType::real && std::isfinite(a.v.f);
}

double start_of(const kasbo_rec* t, const kasbo_event* e) {
    double c = 0.0;
    for (const kasbo_event* x = t->first; x; x = x->next) {
        c += x->delay;
        if (x == e) break;
    }
    return c;
}

// The pending tick waited for a removed event: wait for `next` instead (its start `c`), or for the
// end point when none follows.
void move_pending(kasbo_rec* t, kasbo_event* next) {
    const double pos = rec_position_now(t);
    const double e_end = rec_end_point(t);
    t->firstoffset = 0.0;
    t->playcursor = next;
    if (next) {
        const double c = start_of(t, next);
        if (c > e_end) {
            t->cursorstart = c;
            t->endpending = 1;
            rec_retime(t, pos, e_end);
        } else {
            t->endpending = 0;
            rec_retime(t, pos, c);
        }
    } else {
        t->endpending = 1;
        rec_retime(t, pos, e_end);
    }
}

// The edit handlers' common checks: at least `need` arguments, a finite time. Returns false after
// reporting when they fail.
bool check_args(kasbo* x, Symbol* s, Atoms args, std::size_t need, double* time) {
    if (args.size() < need) {
        host::error(host::as_object(x), "kasbo: %s: not enough arguments", s->name);
        return false;
    }
    *time = args[0].is_number() ? args[0].as_float() : 0.0;  // read as a float, as the host reads a symbol
    if (!std::isfinite(*time)) {
        host::error(host::as_object(x), "kasbo: %s: value is not a finite number", s->name);
        return false;
    }
    *time = std::fmax(-kKasboMaxTime, std::fmin(kKasboMaxTime, *time));
    return true;
}

struct EditArgs {
    bool remove;
    Atoms atoms;
    double time;
};

}  // namespace

void rec_msgaddevent(kasbo_rec* t, Atoms atoms, double time) {
    const host::CommonSymbols& cs = host::common_symbols();
    Symbol* selector = cs.list;
    Atoms rest = atoms;
    if (atoms.size() == 1) {
        if (atoms[0].type == host::AtomType::integer) selector = cs.int_;
        else if (atoms[0].type == host::AtomType::real) selector = cs.float_;
        else if (atoms[0].is_symbol()) {
            selector = atoms[0].v.s;
            rest = {};
        }
    } else if (atoms.size() > 1 && atoms[0].is_symbol()) {
        selector = atoms[0].v.s;
        rest = atoms.subspan(1);
    }

    TrackLock lock(t);
    kasbo_event* at = nullptr;  // the first event starting at or after `time`
    double c = 0.0, before = 0.0;
    for (kasbo_event* e = t->first; e; e = e->next) {
        c += e->delay;
        if (c >= time) {
            at = e;
            break;
        }
        before = c;
    }
    kasbo_event* ne = nullptr;
    if (at) {
        ne = rec_event_make(selector, rest, at->delay - (c - time));
        if (!ne) return;
        rec_set_delay(t, at, c - time);
        rec_list_insert_after(t, at->prev, ne);
    } else {
        ne = rec_event_make(selector, rest, time - before);
        if (!ne) return;
        rec_list_insert_after(t, t->last, ne);
    }
    t->recordedlength = rec_sum_of_delays(t);

    // Playing, and the new event is now the one due: the pending tick moves to it.
    if (!t->playing || !t->armed) return;
    const bool due = (at && at == t->playcursor && !t->endpending) || (!at && !t->playcursor);
    if (!due || time > rec_end_point(t)) return;
    const double pos = rec_position_now(t);
    t->playcursor = ne;
    t->touchafter = nullptr;  // it may lie after the new pending event
    t->endpending = 0;
    t->firstoffset = 0.0;
    // A pass that ran out of events has counted its end already (passcounted): it is not counted
    // again when the new event has played.
    rec_retime(t, pos, time);
}

void rec_msgdeleteeventat(kasbo_rec* t, bool remove, Atoms atoms, double time) {
    TrackLock lock(t);
    const bool waiting = t->playing && t->armed && t->playcursor;
    bool cursor_removed = false;
    bool cursor_seen = false;
    bool removed_before = false;  // an event before the pending one was removed
    bool step_seen = false;       // the walk has reached the step cursor
    kasbo_event* follow = nullptr;  // the event after the removed cursor
    double c = 0.0, added = 0.0;  // `added`: what a clearing added to this event's delay
    kasbo_event* e = t->first;
    while (e) {
        c += e->delay - added;  // start times as they stood before this message
        added = 0.0;
        kasbo_event* next = e->next;
        if (c > time + kMatchTolerance) break;
        bool match = std::fabs(c - time) <= kMatchTolerance;
        if (match && !atoms.empty()) {
            match = e->n == static_cast<std::int64_t>(atoms.size());
            for (std::size_t k = 0; match && k < atoms.size(); ++k) match = atom_equal(e->atoms[k], atoms[k]);
        }
        if (waiting && e == t->playcursor) cursor_seen = true;
        if (e == t->stepcursor) step_seen = true;
        if (match) {
            if (!cursor_seen) removed_before = true;
            if (!remove && next) {
                rec_set_delay(t, next, next->delay + e->delay);
                added = e->delay;
            }
            // The kept starts of "next" and touch insertion: a removed event before them moves them.
            if (e == t->stepcursor) t->stepstartok = 0;
            else if (remove && !step_seen) t->stepstart -= e->delay;
            if (remove) t->touchafter = nullptr;
            if (waiting && e == t->playcursor) {
                cursor_removed = true;
                follow = next;
            } else if (cursor_removed && e == follow) {
                follow = next;
            }
            if (t->insertpoint == e) t->insertpoint = e->prev;
            if (t->stepcursor == e) t->stepcursor = e->prev;
            rec_list_remove(t, e);
        }
        e = next;
    }
    t->recordedlength = rec_sum_of_delays(t);
    if (cursor_removed) move_pending(t, follow);
    else if (remove && removed_before && waiting && !t->endpending) move_pending(t, t->playcursor);  // it came closer
}

void kasbo_msgaddevent(kasbo* x, Symbol* s, Atoms args) {
    double time = 0.0;
    if (!check_args(x, s, args, 2, &time)) return;
    if (host::current_inlet(host::as_object(x)) <= 0) return;
    host::AtomVector kept;
    for (const Atom& a : args.subspan(1))
        if (storable(a)) kept.push_back(a);
    if (kept.size() + 1 != args.size())
        host::warn(host::as_object(x), "kasbo: addevent: dropped %zu atoms that are not finite numbers or symbols",
                   args.size() - 1 - kept.size());
    if (kept.empty()) return;
    // As at the inlet, an "int" or "float" event holds exactly one number of its type.
    const host::CommonSymbols& cs = host::common_symbols();
    if (kept[0].is_symbol() && (kept[0].v.s == cs.int_ || kept[0].v.s == cs.float_)) {
        Symbol* kind = kept[0].v.s;
        if (kept.size() != 2 || !kept[1].is_number()) {
            host::warn(host::as_object(x), "kasbo: addevent: refused \"%s\" without exactly one number", kind->name);
            return;
        }
        kept[1] = kind == cs.int_ ? Atom::of_int(kept[1].as_int()) : Atom::of_float(kept[1].as_float());
    }
    struct Add {
        Atoms atoms;
        double time;
    } add{kept, time};
    kasbo_for_inlet(x, [](kasbo_rec* t, void* p) {
        auto* a = static_cast<Add*>(p);
        rec_msgaddevent(t, a->atoms, a->time);
    }, &add);
}

void kasbo_msgdeleteeventat(kasbo* x, Symbol* s, Atoms args) {
    double time = 0.0;
    if (!check_args(x, s, args, 1, &time)) return;
    if (host::current_inlet(host::as_object(x)) <= 0) return;
    EditArgs edit{s == host::intern("deleteeventat"), args.subspan(1), time};
    kasbo_for_inlet(x, [](kasbo_rec* t, void* p) {
        auto* a = static_cast<EditArgs*>(p);
        rec_msgdeleteeventat(t, a->remove, a->atoms, a->time);
    }, &edit);
}

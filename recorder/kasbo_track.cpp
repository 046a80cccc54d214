// The track engine of kasbo: event list, recording, touch mode, starts, the clock tick, passes,
// repeats, loops, the end point, "next", and the live changes of speed and length.
//
// Every operation here takes the track's lock (re-entrant) for its whole run. Times: track time is
// what the delays are counted in (milliseconds here); real time is track time times
//   k = (1 / trackspeed) * ((100 / timescale) * (1 / speed))
// with `speed` the owner's speed factor in force for the pass (`gspeed`).
//
// Where the behaviour is ours to choose, or the plain reading would go wrong, it goes like this:
//   - "Where is the track now" (touch insertion, speed changes, the play position) is the position
//     at the last tick, start, insertion or change plus the real time since then divided by k.
//   - A touch insertion goes after the last event that starts at or before the position now (never
//     past the event pending at the next tick), with its delay measured from that event's start; the
//     event after it keeps its start time. An event the tick deletes in touch mode gives its delay
//     to the event after it, so later events and insertions keep their times.
//   - An event that lies after the end point E is never output: a start that finds no event at or
//     before E makes its first tick the end tick; a pass that reaches such an event ends at E.
//   - A pass cut short at E counts its repeats and loops at its end tick, like any other end; a pass
//     that runs out of events counts them at its last event (the track is then idle with only its
//     "end" pending when no pass is left).
//   - "stop" and every start cancel the pending tick and a pending "end" unconditionally.
//   - A tick whose cursor was cleared ("clear", or a read into the playing track) ends the pass:
//     "end" comes at that tick, as at the end point.
//   - A track whose clock the scheduler's spin guard stopped stops as "stop" would.
//   - In automation mode the event in force at the start is output at once and the next event keeps
//     its own start time.
//   - A restart whose pass from S to E takes no positive real time ends the track instead (one "end").
//     The end of a pass always comes at E (no shortcut for far ends), so no pass ends and restarts
//     at one logical time.
//   - A length change while playing compares the new end point with the old one and re-times the end
//     from the position now; an end point that moves later while the end tick is pending lets the
//     events up to the new end play.
//   - The recorded length is the sum of the delays after "delay" and "first"; touch insertions may
//     extend it, touch deletions never shorten it.
//
// Running starts. No step walks the list from the front: the sum of the delays is kept by every
// change of a block or a delay (`delaysum`), "next" keeps the start of its cursor (`stepstart`), and
// touch insertion goes on from its last insertion (`touchafter`). What moves the starts of events
// already there (a delete closing its gap, "delay", "first") moves or drops these, and a dropped one
// is found again by one walk; so each step, insertion at the cursor and edit at the front is O(1)
// amortised.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <mutex>
#include <vector>

#include "host/dictionary.h"
#include "kasbo.h"

using host::Atom;
using host::Atoms;
using host::Symbol;

namespace {

host::Class* s_rec_class = nullptr;

double host_now() { return host::logical_time(); }

double owner_speed(const kasbo_rec* t) { return host::relaxed_load(t->owner->speed); }

// ---- event blocks ----

std::size_t event_size(std::size_t n) { return sizeof(kasbo_event) + (n > 1 ? (n - 1) * sizeof(Atom) : 0); }

void event_fill(kasbo_event* e, Symbol* selector, Atoms atoms, double delay) {
    e->delay = delay;
    e->selector = selector;
    e->n = static_cast<std::uint32_t>(atoms.size());
    if (!atoms.empty()) std::memcpy(static_cast<void*>(e->atoms), atoms.data(), atoms.size() * sizeof(Atom));
}

kasbo_event* event_make(Symbol* selector, Atoms atoms, double delay) {
    if (atoms.size() > std::numeric_limits<std::uint32_t>::max()) return nullptr;
    auto* e = static_cast<kasbo_event*>(host::mem_alloc_zeroed(event_size(atoms.size())));
    if (!e) return nullptr;
    event_fill(e, selector, atoms, delay);
    return e;
}

// ---- block regions ----
//
// A region starts with the count of its live blocks, then the blocks one after the other. While the
// pool fills it, the count holds kPoolHold more, so that blocks freed meanwhile never reach zero; the
// pool gives the hold back less the blocks it made, once. Blocks are freed through event_free only,
// which finds a pooled block's region by its `home`.

constexpr std::size_t kRegionHeader = 16;  // the count, padded to keep the blocks' atoms aligned
constexpr std::size_t kMinRegion = std::size_t{1} << 16;
constexpr std::size_t kMaxRegion = std::size_t{1} << 30;  // `home` reaches 32 GiB

constexpr std::int64_t kPoolHold = std::int64_t{1} << 62;

std::int64_t& region_live(char* region) { return *reinterpret_cast<std::int64_t*>(region); }

void region_release(char* region, std::int64_t count) {
    if (std::atomic_ref<std::int64_t>(region_live(region)).fetch_sub(count, std::memory_order_acq_rel) == count)
        host::mem_free(region);
}

// The pool gives up its region: what is left of the hold goes.
void pool_release(kasbo_blockpool* p) {
    if (p->region) region_release(p->region, kPoolHold - p->made);
    p->region = p->at = p->end = nullptr;
    p->made = 0;
}

void event_free(kasbo_event* e) {
    if (e->home == 0) host::mem_free(e);
    else region_release(reinterpret_cast<char*>(e) - std::size_t{e->home} * 8, 1);
}

// Starts a region of `size` bytes for the pool, giving up the pool's hold on the one before. False
// when out of memory (the pool then makes blocks alone).
bool pool_new_region(kasbo_blockpool* p, std::size_t size) {
    pool_release(p);
    char* r = static_cast<char*>(host::mem_alloc(size));  // touched only as blocks fill it
    if (!r) return false;
    region_live(r) = kPoolHold;
    p->region = r;
    p->at = r + kRegionHeader;
    p->end = r + size;
    p->nextsize = std::min(size * 2, kMaxRegion);
    return true;
}

void set_delay(kasbo_rec* t, kasbo_event* e, double d) {
    t->delaysum += d - e->delay;
    e->delay = d;
}

// Every event's start moved by `s` (the first delay changed): so do the kept starts.
void shift_starts(kasbo_rec* t, double s) {
    t->stepstart += s;
    t->touchafterstart += s;
}

void list_append(kasbo_rec* t, kasbo_event* e) {
    t->delaysum += e->delay;
    e->prev = t->last;
    e->next = nullptr;
    if (t->last) t->last->next = e;
    else t->first = e;
    t->last = e;
    if (t->eventcount < std::numeric_limits<std::int64_t>::max()) ++t->eventcount;
}

// Inserts `e` after `after` (at the front when null).
void list_insert_after(kasbo_rec* t, kasbo_event* after, kasbo_event* e) {
    t->delaysum += e->delay;
    e->prev = after;
    e->next = after ? after->next : t->first;
    if (e->next) e->next->prev = e;
    else t->last = e;
    if (after) after->next = e;
    else t->first = e;
    if (t->eventcount < std::numeric_limits<std::int64_t>::max()) ++t->eventcount;
}

// Frees a block now, or after the send in progress.
void event_release(kasbo_rec* t, kasbo_event* e) {
    if (t->sending > 0) {
        e->next = t->graveyard;
        t->graveyard = e;
    } else {
        event_free(e);
    }
}

void list_unlink(kasbo_rec* t, kasbo_event* e) {
    if (e->prev) e->prev->next = e->next;
    else t->first = e->next;
    if (e->next) e->next->prev = e->prev;
    else t->last = e->prev;
    t->delaysum -= e->delay;
    if (t->insertpoint == e) t->insertpoint = nullptr;
    if (t->playcursor == e) t->playcursor = nullptr;
    if (t->stepcursor == e) t->stepcursor = nullptr;
    if (t->touchafter == e) t->touchafter = nullptr;
    if (t->eventcount > 0) --t->eventcount;
}

void free_graveyard(kasbo_rec* t) {
    while (t->graveyard) {
        kasbo_event* e = t->graveyard;
        t->graveyard = e->next;
        event_free(e);
    }
}

// ---- derived values ----

double eff_length(const kasbo_rec* t) { return t->length != 0.0 ? t->length : t->recordedlength; }
double unit_length(const kasbo_rec* t) {
    const double l = eff_length(t);
    return l != 0.0 ? l : 1.0;
}
double end_point(const kasbo_rec* t) {
    const double l1 = unit_length(t);
    return t->selectionend == 0.0 ? l1 : l1 * t->selectionend;
}
double sel_start(const kasbo_rec* t) { return t->selectionstart == 0.0 ? 0.0 : t->selectionstart * eff_length(t); }

double position_now(const kasbo_rec* t, double now) { return t->anchorpos + (now - t->anchortime) / rec_k(t); }

bool owner_synced(const kasbo_rec* t) { return host::relaxed_load(t->owner->sync) != 0; }

// ---- the three recurring steps ----

void cancel_tick(kasbo_rec* t) {
    host::clock_unset(t->clock);
    if (t->armedtv) host::time_value_stop(t->timeobject);
    t->armed = 0;
    t->armedtv = 0;
    t->endpending = 0;
    ++t->generation;
}

void stop_playing(kasbo_rec* t) {
    t->playing = 0;
    t->touching = 0;
    t->restartpending = 0;
    cancel_tick(t);
}

void stop_recording(kasbo_rec* t) {
    if (!t->recording) return;
    // A synced recording counts its delays in ticks: its length is their sum, in ticks too.
    t->recordedlength = t->recordsync ? t->delaysum : t->lastrecordtime - t->recordstart;
    t->recording = 0;
}

void empty_list(kasbo_rec* t) {
    kasbo_event* e = t->first;
    while (e) {
        kasbo_event* next = e->next;
        event_release(t, e);
        e = next;
    }
    t->first = t->last = nullptr;
    t->eventcount = 0;
    t->delaysum = 0.0;
    t->recordedlength = 0.0;
    t->insertpoint = t->playcursor = t->stepcursor = t->touchafter = nullptr;
}

// kasbo_clockdelay: in a pass started with "sync" off the clock fires after r ms; in one started with
// "sync" on the time value after r ticks (kasbo_sync.cpp). A tick pending on the other mechanism is
// cancelled.
void schedule(kasbo_rec* t, bool advance, double d, double r) {
    if (t->passsync) {
        host::clock_unset(t->clock);
        kasbo_clockdelay_synced(t, advance, r);
        t->armedtv = 1;
    } else {
        if (t->armedtv) host::time_value_stop(t->timeobject);
        t->armedtv = 0;
        host::clock_delay(t->clock, r);
    }
    t->armed = 1;
    if (advance) {
        t->lastpos = t->nextpos;
        t->nextpos = t->nextpos + d;
        t->lastschedtotal = t->schedtotal;
        t->schedtotal = t->schedtotal + r;
    }
}

void schedule_end(kasbo_rec* t) {
    const double e = end_point(t);
    t->endpending = 1;
    schedule(t, true, e - t->nextpos, rec_k(t) * e - t->schedtotal);
}

void rewindat(kasbo_rec* t, double p) {
    t->passsync = owner_synced(t) ? 1 : 0;
    const double now = host_now();
    t->stepcursor = t->playcursor = t->insertpoint = t->touchafter = nullptr;
    const double k = rec_k(t);
    t->nextpos = p;
    t->schedtotal = k * p;
    t->lastpos = p;
    t->lastschedtotal = k * p;
    t->starttime = now;
    t->startticks = t->passsync ? host::tempo_source_ticks(rec_temposource(t)) : 0.0;
    t->lastouttime = t->passsync ? t->startticks : now;
    t->anchorpos = p;
    t->anchortime = t->passsync ? t->startticks : now;
    t->passorigin = t->anchortime - k * p;
}

struct FirstEvent {
    kasbo_event* e = nullptr;
    double w = 0.0;
    bool immediate = false;
    double offset = 0.0;  // for an immediate tick: start position minus the event's start
};

FirstEvent firstevent(const kasbo_rec* t, double p) {
    const double e_end = end_point(t);
    FirstEvent r;
    double c = 0.0;
    for (kasbo_event* e = t->first; e; e = e->next) {
        const double prevstart = c;
        c = (e == t->first) ? e->delay : c + e->delay;
        if (c == p) {
            if (c > e_end) break;
            r.e = e;
            r.immediate = true;
            return r;
        }
        if (c > p) {
            if (e != t->first && t->mode) {
                if (prevstart > e_end) break;
                r.e = e->prev;
                r.immediate = true;
                r.offset = p - prevstart;
                return r;
            }
            if (c > e_end) break;
            r.e = e;
            r.w = c - p;
            return r;
        }
    }
    if (!r.e && t->first && t->mode && c < p && c <= e_end) {
        // Every event starts before p: the last one is in force.
        r.e = t->last;
        r.immediate = true;
        r.offset = p - c;
        return r;
    }
    r.e = nullptr;
    r.w = e_end - p;
    return r;
}

void doplayat(kasbo_rec* t, double p) {
    stop_playing(t);
    stop_recording(t);
    t->gspeed = owner_speed(t);
    rewindat(t, p);
    t->playing = 1;
    t->endpending = 0;
    t->restartpending = 0;
    t->passcounted = 0;
    t->firstoffset = 0.0;
    const FirstEvent f = firstevent(t, p);
    t->playcursor = f.e;
    if (!f.e) {
        schedule_end(t);
    } else if (f.immediate) {
        t->firstoffset = f.offset;
        schedule(t, true, 0.0, 0.0);
    } else {
        schedule(t, true, f.w, rec_k(t) * f.w);
    }
}

// Counts the end of a pass: one repeat less, or idle when no pass is left.
void count_pass(kasbo_rec* t) {
    t->passcounted = 1;
    if (t->loop) return;
    if (t->repeats != 0) {
        if (t->repeats > 0) --t->repeats;
        t->restartpending = 1;
    } else {
        t->playing = 0;
        t->touching = 0;
    }
}

// Restarts at S, or ends the track when a pass from S to E would take no positive real time.
void restart(kasbo_rec* t) {
    t->restartpending = 0;
    const double k = rec_k(t);
    const double real = k * end_point(t) - k * sel_start(t);
    if (!(real > 0.0) || !std::isfinite(real)) {
        t->playing = 0;
        t->touching = 0;
        return;
    }
    doplayat(t, sel_start(t));
}

// Where an event goes, read under the lock; the send itself runs with no lock held.
struct OutputTarget {
    bool mute = false;
    bool bound = false;
    host::Outlet* outlet = nullptr;
};
OutputTarget output_target(const kasbo_rec* t) { return {t->mute != 0, t->binding.box != nullptr, t->outlet}; }

// Sends one event to its target (no lock held): the bound object's value, else the track's outlet.
void output(kasbo_rec* t, const OutputTarget& to, Symbol* selector, Atoms atoms) {
    if (to.mute) return;
    if (to.bound) {
        rec_bound_send(t, selector, atoms);
        return;
    }
    if (!to.outlet) return;
    const host::CommonSymbols& cs = host::common_symbols();
    if (selector == cs.int_) host::send_int(to.outlet, atoms.empty() ? 0 : atoms[0].as_int());
    else if (selector == cs.float_) host::send_float(to.outlet, atoms.empty() ? 0.0 : atoms[0].as_float());
    else if (selector == cs.list) host::send_list(to.outlet, atoms);
    else host::send_message(to.outlet, selector, atoms);
}

// One step of a pass at the event tick: outputs the event at the cursor (or, touching, deletes it)
// and schedules the next tick. Returns the event to send (its block kept by `sending`), or null.
kasbo_event* step_event(kasbo_rec* t) {
    kasbo_event* r = t->playcursor;
    const bool touching = t->touching;  // as it stands before an end of the pass is counted
    if (!touching) t->insertpoint = r;
    kasbo_event* next = r->next;
    t->playcursor = next;
    if (next) {
        // The block after the next is read at the next tick: fetched meanwhile, it is there by then
        // (tracks read from files lie apart, and the tracks' blocks come in turns, too many streams
        // for the hardware's prefetcher to follow).
        if (next->next) __builtin_prefetch(next->next);
        const double n = next->delay - t->firstoffset;
        const double e_end = end_point(t);
        if (t->nextpos + n > e_end) {
            t->cursorstart = t->nextpos + n;
            schedule_end(t);
        } else {
            schedule(t, true, n, rec_k(t) * n);
        }
    } else {
        // Out of events: the pass ends at E.
        if (!t->passcounted) count_pass(t);
        schedule_end(t);
    }
    t->firstoffset = 0.0;
    if (touching) {
        if (r->next) set_delay(t, r->next, r->next->delay + r->delay);
        list_unlink(t, r);
        event_release(t, r);
        return nullptr;
    }
    ++t->sending;
    return r;
}

// The end tick, or an event tick whose cursor was cleared ("clear", a read into the playing track):
// the pass ends here. Counts it and restarts when a pass is left.
void end_tick(kasbo_rec* t) {
    t->endpending = 0;
    if (!t->passcounted) count_pass(t);
    if (t->playing && (t->loop || t->restartpending)) restart(t);
}

void rec_clocktick(kasbo_rec* t) {
    TrackLock lock(t);
    if (!t->armed) return;  // cancelled after the scheduler took it
    t->armed = 0;
    t->armedtv = 0;
    const double now = rec_now(t);
    t->anchorpos = t->nextpos;
    t->anchortime = now;
    kasbo* x = t->owner;
    if (t->endpending || (t->playing && !t->playcursor)) {
        end_tick(t);
        kasbo_pin(x);
        lock.leave();
        {
            KasboSendScope scope(x);
            Atom a = Atom::of_int(t->index + 1);
            host::send_message(x->infooutlet, kasbo_symbols().end, Atoms(&a, 1));
        }
        kasbo_unpin(x);
        return;
    }
    if (!t->playing) return;
    kasbo_event* r = step_event(t);
    if (!r) return;
    // The event is sent with the lock left (the lock rule, kasbo.h): its block stays until the send
    // returns, and everything the tick decides is decided already.
    const OutputTarget to = output_target(t);
    lock.leave();
    {
        KasboSendScope scope(x);
        output(t, to, r->selector, Atoms(r->atoms, static_cast<std::size_t>(r->n)));
    }
    lock.enter();
    if (--t->sending == 0) free_graveyard(t);
    t->lastouttime = rec_now(t);
}

// The scheduler's spin guard stopped the track's clock (a pass that restarts itself at one logical
// time): the track stops as "stop" would, instead of waiting for a tick that never comes.
void rec_clockstopped(kasbo_rec* t, host::Clock* c) {
    if (c == t->clock) rec_stop(t);
}

// ---- retiring removed tracks ----
//
// The scheduler takes a due clock off its queue and then calls it without a lock, so a track that
// is stopped and freed on the main thread may still be called once by a callback taken just before.
// Removed tracks therefore wait here until the scheduler has run the reaper's clock, set after they
// were retired: the scheduler runs one callback at a time, so every callback taken before has
// returned by then. The reaper then has the main thread free them.

struct kasbo_reaper {
    host::Object head;
    host::Clock* clock;
};
host::Class* s_reaper_class = nullptr;
kasbo_reaper* g_reaper = nullptr;  // made on first use, never freed
std::mutex g_reap_mutex;
std::vector<kasbo_rec*>* g_retired = nullptr;  // waiting for the reaper's clock (under g_reap_mutex)
std::vector<kasbo_rec*>* g_passed = nullptr;   // the scheduler has passed them (under g_reap_mutex)

void reaper_main(kasbo_reaper*, Symbol*, Atoms) { rec_reap(); }

void reaper_tick(kasbo_reaper* r) {
    {
        std::lock_guard lock(g_reap_mutex);
        g_passed->insert(g_passed->end(), g_retired->begin(), g_retired->end());
        g_retired->clear();
    }
    host::defer<reaper_main>(host::as_object(r), host::intern("reap"), {});
}

kasbo_reaper* reaper_new(Symbol*, Atoms) {
    auto* r = host::object_alloc<kasbo_reaper>(s_reaper_class);
    r->clock = host::clock_new<reaper_tick>(host::as_object(r));
    return r;
}
void reaper_free(kasbo_reaper* r) { host::clock_free(r->clock); }

// ---- class ----

kasbo_rec* rec_new(Symbol*, Atoms args) {
    if (args.size() < 3 || args[0].type != host::AtomType::object) return nullptr;
    auto* t = host::object_alloc<kasbo_rec>(s_rec_class);
    t->owner = reinterpret_cast<kasbo*>(args[0].v.o);
    t->index = args[1].as_int();
    t->timescale = 100.0;
    t->trackspeed = 1.0;
    t->gspeed = 1.0;
    t->clock = host::clock_new<rec_clocktick>(host::as_object(t));
    t->timeobject = rec_timeobject_new(t);
    if (args[2].as_int()) t->outlet = host::outlet_new(host::as_object(t->owner), nullptr);
    kelvo_common_bindto_clear(&t->binding, 1);
    t->lock = host::critical_new();
    return t;
}

void release_binding(kasbo_rec* t) {
    if (!t->owner) return;
    kelvo_common_bindto_detach(host::as_object(t), host::object_patcher(host::as_object(t->owner)), &t->binding);
    t->owner = nullptr;
}

void rec_free(kasbo_rec* t) {
    release_binding(t);
    if (t->clock) host::clock_free(t->clock);
    if (t->timeobject) host::time_value_free(t->timeobject);
    kasbo_event* e = t->first;
    while (e) {
        kasbo_event* next = e->next;
        event_free(e);
        e = next;
    }
    free_graveyard(t);
    if (t->lock) host::critical_free(t->lock);
}

}  // namespace

void rec_setup_class() {
    host::Class* c = host::class_new<rec_new, rec_free>("kasbo_rec");
    host::class_set_flags(c, host::class_flag_no_inlets);
    host::class_add_method<rec_notify>(c, "notify");
    host::class_add_method<rec_clockstopped>(c, "clockstopped");
    rec_sync_setup_class(c);
    host::class_register(c, host::Namespace::nobox);
    s_rec_class = c;
    host::Class* r = host::class_new<reaper_new, reaper_free>("kasbo_reaper");
    host::class_set_flags(r, host::class_flag_no_inlets);
    host::class_register(r, host::Namespace::nobox);
    s_reaper_class = r;
}

void rec_retire(kasbo_rec* t) {
    {
        TrackLock lock(t);
        release_binding(t);
    }
    if (!g_reaper) {
        g_retired = new std::vector<kasbo_rec*>;
        g_passed = new std::vector<kasbo_rec*>;
        g_reaper = reinterpret_cast<kasbo_reaper*>(host::object_new(host::Namespace::nobox, host::intern("kasbo_reaper"), {}));
    }
    {
        std::lock_guard lock(g_reap_mutex);
        g_retired->push_back(t);
    }
    host::clock_delay(g_reaper->clock, 0.0);
}

void rec_reap() {
    std::vector<kasbo_rec*> done;
    {
        std::lock_guard lock(g_reap_mutex);
        if (g_passed) done.swap(*g_passed);
    }
    for (kasbo_rec* t : done) host::object_free(host::as_object(t));
}

kasbo_rec* rec_create(kasbo* owner, std::int64_t index, bool outlet) {
    const Atom args[3] = {Atom::of_object(host::as_object(owner)), Atom::of_int(index), Atom::of_int(outlet ? 1 : 0)};
    host::Object* o = host::object_new(host::Namespace::nobox, host::intern("kasbo_rec"), Atoms(args, 3));
    return reinterpret_cast<kasbo_rec*>(o);
}

double rec_k(const kasbo_rec* t) { return (1.0 / t->trackspeed) * ((100.0 / t->timescale) * (1.0 / t->gspeed)); }

void rec_record(kasbo_rec* t) {
    TrackLock lock(t);
    t->timescale = 100.0;
    stop_playing(t);
    t->recording = 0;
    empty_list(t);
    t->lastrecordtime = t->recordstart = host_now();
    host::TempoSource* ts = rec_temposource(t);
    t->recordsync = owner_synced(t) && ts ? 1 : 0;
    t->lastrecordticks = t->recordstartticks = ts ? host::tempo_source_ticks(ts) : 0.0;
    t->recording = 1;
}

void rec_stop(kasbo_rec* t) {
    TrackLock lock(t);
    stop_playing(t);
    stop_recording(t);
}

void rec_definelengthandstop(kasbo_rec* t) {
    TrackLock lock(t);
    // A synced length is the distance the transport moved since "record", like the synced delays.
    host::TempoSource* ts = rec_temposource(t);
    const bool synced = t->recording ? t->recordsync : (owner_synced(t) && ts);
    t->length = synced ? host::tempo_source_ticks(ts) - t->recordstartticks : host_now() - t->recordstart;
    stop_playing(t);
    stop_recording(t);
}

void rec_clear(kasbo_rec* t) {
    TrackLock lock(t);
    empty_list(t);
}

void rec_rewind(kasbo_rec* t) {
    TrackLock lock(t);
    stop_playing(t);
    stop_recording(t);
    rewindat(t, sel_start(t));
}

void rec_doplayat(kasbo_rec* t, double p) {
    TrackLock lock(t);
    doplayat(t, p);
}

void rec_play(kasbo_rec* t) {
    TrackLock lock(t);
    doplayat(t, sel_start(t));
}

void rec_playatms(kasbo_rec* t, double p) {
    TrackLock lock(t);
    const double s = sel_start(t);
    const double e = end_point(t);
    if ((t->selectionstart != 0.0 && p > t->selectionstart * eff_length(t)) || (t->selectionstart == 0.0 && p > 0.0))
        doplayat(t, e > p ? p : e);
    else
        doplayat(t, s);
}

void rec_playat(kasbo_rec* t, double f) {
    TrackLock lock(t);
    rec_playatms(t, unit_length(t) * f);
}

void rec_mute(kasbo_rec* t) {
    TrackLock lock(t);
    t->mute = 1;
}
void rec_unmute(kasbo_rec* t) {
    TrackLock lock(t);
    t->mute = 0;
}
void rec_touchenable(kasbo_rec* t) {
    TrackLock lock(t);
    if (t->playing) t->touching = 1;
}
void rec_touchdisable(kasbo_rec* t) {
    TrackLock lock(t);
    t->touching = 0;
}

// A new k while playing: the position so far is kept (re-anchored with the old k) and the end point
// stays right; the pending tick keeps its time.
static void set_k_fields(kasbo_rec* t, double trackspeed, double gspeed, double timescale, bool retime) {
    const double now = rec_now(t);
    const double pos = position_now(t, now);
    t->trackspeed = trackspeed;
    t->gspeed = gspeed;
    t->timescale = timescale;
    const double k2 = rec_k(t);
    t->anchorpos = pos;
    t->anchortime = now;
    t->passorigin = now - k2 * pos;
    t->schedtotal = t->nextpos * k2;
    t->lastschedtotal = t->nextpos * k2 - k2 * (t->nextpos - t->lastpos);
    if (retime && t->armed) rec_retime(t, pos, t->nextpos);
}

void rec_set_timescale(kasbo_rec* t, double ts) {
    TrackLock lock(t);
    if (t->playing) set_k_fields(t, t->trackspeed, t->gspeed, ts, false);
    else t->timescale = ts;
}

void rec_set_repeats_and_timescale(kasbo_rec* t, std::int64_t repeats, double ts) {
    TrackLock lock(t);
    t->repeats = repeats;
    if (t->playing) set_k_fields(t, t->trackspeed, t->gspeed, ts, false);
    else t->timescale = ts;
}

void rec_adjustspeed(kasbo_rec* t, double trackspeed, double speed) {
    TrackLock lock(t);
    if (!t->playing) {
        t->trackspeed = trackspeed;
        t->gspeed = speed;
        return;
    }
    set_k_fields(t, trackspeed, speed, t->timescale, true);
}

void rec_set_trackspeed(kasbo_rec* t, double x, double speed) {
    TrackLock lock(t);
    if (t->playing && x != t->trackspeed) rec_adjustspeed(t, x, speed);
    else t->trackspeed = x;
}

void rec_length(kasbo_rec* t, double x) {
    TrackLock lock(t);
    const double x2 = x < 0.0 ? 0.0 : x;
    if (x2 == t->length) return;
    if (!t->playing) {
        t->length = x2;
        return;
    }
    const double e_old = end_point(t);
    t->length = x2;
    const double e_new = end_point(t);
    if (e_new < e_old) {
        if (t->loop) doplayat(t, sel_start(t));
        else {
            stop_playing(t);
            stop_recording(t);
        }
        return;
    }
    if (e_new == e_old || !t->endpending) return;
    // The end tick is pending: the event the pass was cut short at may now play; else the end moves.
    const double now = rec_now(t);
    const double pos = position_now(t, now);
    const double k = rec_k(t);
    t->anchorpos = pos;
    t->anchortime = now;
    t->lastpos = pos;
    if (!t->passcounted && t->playcursor && t->cursorstart <= e_new) {
        t->endpending = 0;
        t->nextpos = t->cursorstart;
    } else {
        t->nextpos = e_new;
    }
    (void)k;
    rec_retime(t, pos, t->nextpos);
}

void rec_set_loop(kasbo_rec* t, bool on) {
    TrackLock lock(t);
    t->loop = on ? 1 : 0;
}
void rec_set_mode(kasbo_rec* t, bool on) {
    TrackLock lock(t);
    t->mode = on ? 1 : 0;
}
void rec_set_selection(kasbo_rec* t, double a, double b) {
    TrackLock lock(t);
    t->selectionstart = a;
    t->selectionend = b;
}

bool rec_firstdelay(kasbo_rec* t, double* delay) {
    TrackLock lock(t);
    *delay = t->first ? t->first->delay : 0.0;
    return t->first != nullptr;
}
void rec_setfirstdelay(kasbo_rec* t, double delay) {
    TrackLock lock(t);
    if (!t->first) return;
    shift_starts(t, delay - t->first->delay);
    set_delay(t, t->first, delay);
    t->recordedlength = t->delaysum;
}
void rec_shiftfirst(kasbo_rec* t, double s) {
    TrackLock lock(t);
    if (!t->first) return;
    shift_starts(t, -s);
    set_delay(t, t->first, t->first->delay - s);
    t->recordedlength = t->delaysum;
}

void rec_addxevent(kasbo_rec* t, Symbol* selector, Atoms atoms) {
    TrackLock lock(t);
    if (!t->recording && !t->touching) return;
    const double now = host_now();
    if (t->touching) {
        const double tnow = rec_now(t);
        const double pos = position_now(t, tnow);
        // After the last event that starts at or before pos, never past the pending event.
        // The walk goes on from the last insertion when it lies at or before pos.
        kasbo_event* after = nullptr;
        double afterstart = 0.0, c = 0.0;
        kasbo_event* from = t->first;
        if (t->touchafter && t->touchafterstart <= pos) {
            after = t->touchafter;
            afterstart = c = t->touchafterstart;
            from = after->next;
        }
        for (kasbo_event* e = from; e && e != t->playcursor; e = e->next) {
            c += e->delay;
            if (c > pos) break;
            after = e;
            afterstart = c;
        }
        const double d = pos - afterstart;
        kasbo_event* e = event_make(selector, atoms, d);
        if (!e) return;
        list_insert_after(t, after, e);
        if (e->next) set_delay(t, e->next, e->next->delay - d);
        t->insertpoint = e;
        t->touchafter = e;
        t->touchafterstart = pos;
        t->lastpos = pos;
        t->anchorpos = pos;
        t->anchortime = tnow;
        t->lastouttime = tnow;
        if (t->delaysum > t->recordedlength) t->recordedlength = t->delaysum;
    } else {
        // A synced delay is the distance the transport moved since the last event, whatever the
        // tempo did meanwhile.
        double d = now - t->lastrecordtime;
        t->lastrecordtime = now;
        if (t->recordsync) {
            const double ticks = host::tempo_source_ticks(rec_temposource(t));
            d = ticks - t->lastrecordticks;
            t->lastrecordticks = ticks;
        }
        kasbo_event* e = event_make(selector, atoms, d);
        if (e) list_append(t, e);
    }
}

void rec_next(kasbo_rec* t, kasbo_nextresult* out) {
    TrackLock lock(t);
    out->report = false;
    if (!t->first) return;
    out->report = true;
    if (t->playing || t->recording) {
        stop_playing(t);
        stop_recording(t);
        rewindat(t, sel_start(t));
    }
    const kasbo_event* before = t->stepcursor;
    t->stepcursor = before ? before->next : t->first;
    if (!t->stepcursor && host::relaxed_load(t->owner->nextmode) == 1) t->stepcursor = t->first;
    if (t->stepcursor) {
        const kasbo_event* e = t->stepcursor;
        double time = 0.0;
        if (e == t->first) {
            time = e->delay;
        } else if (before && before->next == e && t->stepstartok) {
            time = t->stepstart + e->delay;
        } else {
            for (const kasbo_event* x = t->first; x; x = x->next) {  // the kept start was dropped
                time += x->delay;
                if (x == e) break;
            }
        }
        t->stepstart = time;
        t->stepstartok = 1;
        out->hasevent = true;
        out->selector = e->selector;
        out->atoms.assign(e->atoms, e->atoms + e->n);
        out->delay = e->delay;
        out->time = time;
        t->lastouttime = rec_now(t);
    } else {
        out->hasevent = false;
        out->delay = -1.0;
        out->time = 0.0;
    }
}

void rec_sendcopy(kasbo_rec* t, Symbol* selector, Atoms atoms) {
    OutputTarget to;
    {
        TrackLock lock(t);
        to = output_target(t);
    }
    output(t, to, selector, atoms);
}

host::Dictionary* rec_reportinfo(kasbo_rec* t) {
    using host::intern;
    TrackLock lock(t);
    host::Dictionary* d = host::dictionary_new();
    const bool has = t->first != nullptr;
    const bool playing = t->playing != 0;
    double playpos = 0.0, nexteventtime = 0.0;
    if (has && playing) {
        // The play position (with a diagnostic trace on stderr when the user asked for them).
        const double l1 = unit_length(t);
        if (host::console_verbose())
            std::fprintf(stderr, "LPT %.2f TOLE %.2f total %.2f\n", t->lastpos, t->lastouttime, l1);
        playpos = position_now(t, rec_now(t)) / l1;
        nexteventtime = t->nextpos;
    }
    host::dictionary_append_int(d, intern("eventcount"), t->eventcount);
    host::dictionary_append_float(d, intern("recordedlength"), has ? t->recordedlength : 0.0);
    host::dictionary_append_float(d, intern("length"), t->length);
    host::dictionary_append_int(d, intern("loop"), t->loop);
    host::dictionary_append_int(d, intern("recording"), t->recording);
    host::dictionary_append_int(d, intern("playing"), t->playing);
    host::dictionary_append_int(d, intern("touching"), t->touching);
    host::dictionary_append_float(d, intern("trackspeed"), t->trackspeed);
    host::dictionary_append_float(d, intern("playpos"), playpos);
    host::dictionary_append_float(d, intern("nexteventtime"), nexteventtime);
    Symbol* bind = host::relaxed_load(t->binding.name);
    if (bind && bind != host::common_symbols().empty) host::dictionary_append_symbol(d, intern("bindto"), bind);
    host::dictionary_append_int(d, intern("mute"), t->mute);
    host::dictionary_append_float(d, intern("delay"), t->first ? t->first->delay : 0.0);
    return d;
}

// ---- tracks read from files and dictionaries ----


void rec_eventlist_append(kasbo_eventlist* l, kasbo_event* e) {
    e->prev = l->last;
    e->next = nullptr;
    if (l->last) l->last->next = e;
    else l->first = e;
    l->last = e;
    if (l->count < std::numeric_limits<std::int64_t>::max()) ++l->count;
    l->total += e->delay;
}

void rec_eventlist_free(kasbo_eventlist* l) {
    for (kasbo_event* e = l->first; e;) {
        kasbo_event* next = e->next;
        event_free(e);
        e = next;
    }
    *l = kasbo_eventlist{};
}

void rec_blockpool_open(kasbo_blockpool* p, std::size_t expected) {
    *p = kasbo_blockpool{};
    p->nextsize = std::clamp(expected, kMinRegion, kMaxRegion);
}

kasbo_event* rec_event_make_pooled(kasbo_blockpool* p, Symbol* selector, Atoms atoms, double delay) {
    const std::size_t size = atoms.size() < kMaxRegion / sizeof(Atom) ? event_size(atoms.size()) : kMaxRegion;
    if (size > kMaxRegion / 4) return event_make(selector, atoms, delay);
    if (static_cast<std::size_t>(p->end - p->at) < size && !pool_new_region(p, std::max(p->nextsize, size * 4)))
        return event_make(selector, atoms, delay);
    auto* e = reinterpret_cast<kasbo_event*>(p->at);
    p->at += size;
    e->prev = e->next = nullptr;
    e->home = static_cast<std::uint32_t>((reinterpret_cast<char*>(e) - p->region) / 8);
    e->atoms[0] = Atom{};
    event_fill(e, selector, atoms, delay);
    ++p->made;
    return e;
}

void rec_blockpool_close(kasbo_blockpool* p) {
    pool_release(p);
    *p = kasbo_blockpool{};
}

void rec_replace(kasbo_rec* t, kasbo_eventlist* l) {
    TrackLock lock(t);
    empty_list(t);
    t->first = l->first;
    t->last = l->last;
    t->eventcount = l->count;
    t->delaysum = l->total;
    t->recordedlength = l->total;
    *l = kasbo_eventlist{};
    // The pass of a playing track ends at its next tick (its cursors are gone with the old list).
    if (t->playing && t->armed) t->endpending = 1;
}

// ---- engine pieces shared with the edits, sync and binding ----

double rec_now(const kasbo_rec* t) { return t->passsync ? host::tempo_source_ticks(rec_temposource(t)) : host_now(); }
double rec_position_now(const kasbo_rec* t) { return position_now(t, rec_now(t)); }
double rec_end_point(const kasbo_rec* t) { return end_point(t); }
double rec_sum_of_delays(const kasbo_rec* t) { return t->delaysum; }
void rec_set_delay(kasbo_rec* t, kasbo_event* e, double d) { set_delay(t, e, d); }
kasbo_event* rec_event_make(Symbol* selector, Atoms atoms, double delay) { return event_make(selector, atoms, delay); }
void rec_list_insert_after(kasbo_rec* t, kasbo_event* after, kasbo_event* e) { list_insert_after(t, after, e); }
void rec_list_remove(kasbo_rec* t, kasbo_event* e) {
    list_unlink(t, e);
    event_release(t, e);
}

void rec_retime(kasbo_rec* t, double pos, double target) {
    const double k = rec_k(t);
    t->anchorpos = pos;
    t->anchortime = rec_now(t);
    t->nextpos = target;
    t->schedtotal = k * target;
    t->lastschedtotal = k * target - k * (target - t->lastpos);
    t->passorigin = t->anchortime - k * pos;
    double r = k * (target - pos);
    if (!(r > 0.0) || !std::isfinite(r)) r = 0.0;
    schedule(t, false, target - pos, r);
}

void rec_clocktick_entry(kasbo_rec* t) { rec_clocktick(t); }

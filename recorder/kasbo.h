#pragma once
// kasbo: a multitrack recorder and sequencer of control messages.
//
// The recorder ("kasbo", kasbo.cpp) owns 1 to 128 tracks; each track ("kasbo_rec", kasbo_track.cpp,
// a no-box object) records the messages that reach its inlet with the time since the one before and
// plays them back out of its outlet with the same timing, scaled by its speed factors.
//
// Threads. Messages reach the recorder on the main thread and on the scheduler thread; the tracks'
// clocks fire on the scheduler thread. Every read or change of a track's list, cursors and timing
// fields happens under that track's lock (a re-entrant host critical section). The recorder lock
// guards the track set and is always taken before a track lock, never after: a message that arrives
// while this thread is inside a send of the recorder (possibly holding a track lock) pins the track
// set with `users` instead of taking the recorder lock. Resizing and destruction run on the main
// thread only, publish the new count, wait until no pin is left, then wait for a running tick of each
// removed track by taking its lock, and frees removed tracks only after the scheduler has passed any
// callback it had already taken for them (rec_retire). The main thread never sends while holding a
// track lock: "next" and the reports copy under the lock and send after it. A block being sent by a
// tick stays valid until the send returns: blocks removed meanwhile wait in the track's `graveyard`.
// A synced track's tick is its time value's callback (rec_tick), run like the clock's. A bound track
// hands each played value to the main thread, which sets the object's value if still bound
// (kasbo_bind.cpp); edits by time run under the track's lock (kasbo_edit.cpp).
#include <cstdint>

#include "host/clock.h"
#include "host/host.h"
#include "host/patcher.h"
#include "host/thread.h"
#include "host/transport.h"
#include "kelvo/kelvo.h"

struct kasbo;

// One recorded message: its delay since the event before (for the first one, since the track start),
// in track time, its selector and atoms, stored inline (room for at least one atom).
struct kasbo_event {
    kasbo_event* prev;
    kasbo_event* next;
    double delay;
    host::Symbol* selector;
    std::int64_t n;
    host::Atom atoms[1];
};

// A track.
struct kasbo_rec {
    host::Object head;
    std::int8_t recording;
    std::int8_t playing;
    std::int8_t mute;
    std::int8_t loop;
    std::int8_t touching;
    std::int8_t endpending;
    std::int8_t restartpending;
    std::int8_t mode;
    std::int64_t index;
    double lastrecordtime;
    double recordstart;
    double nextpos;
    double lastpos;
    double schedtotal;
    double lastschedtotal;
    double startticks;
    double starttime;
    double recordedlength;
    double lastouttime;
    kasbo_event* first;  // the event list
    kasbo_event* last;
    std::int64_t eventcount;
    kasbo_event* insertpoint;
    kasbo_event* playcursor;
    kasbo_event* stepcursor;
    host::Clock* clock;
    host::Outlet* outlet;
    double timescale;
    double trackspeed;
    double selectionstart;
    double selectionend;
    std::int64_t repeats;
    double length;
    host::CriticalSection* lock;
    kelvo_bindto binding;
    kasbo* owner;
    // Beyond the track record proper, for the sound timing and the threaded host:
    double gspeed;          // the owner's speed in force for this pass (taken at the start, changed by "speed")
    double anchorpos;       // track position at the last tick, start, insertion or speed change ...
    double anchortime;      // ... and the host time then (ms): position now = anchorpos + (now - anchortime) / k
    double cursorstart;     // start of `playcursor` when a pass was cut short at the end point
    double firstoffset;     // how far the start lay past the event output at an immediate first tick
    std::int8_t armed;      // a tick is pending on `clock`
    std::int8_t passcounted;  // the repeats and loop of this pass have been counted
    std::int64_t sending;   // sends of this track's blocks in progress (under the lock)
    std::uint64_t generation;  // changes with every start and stop
    kasbo_event* graveyard; // blocks removed during a send, freed after it
    std::int64_t inflight;  // clock callbacks running (atomic): a removal waits for them to leave
    // Transport sync (kasbo_sync.cpp):
    host::TimeValue* timeobject;  // the synced tick: a time value of the owner, attribute name "track"
    std::int8_t armedtv;    // the pending tick waits on `timeobject` (else on `clock`)
    std::int8_t passsync;   // this pass counts its elapsed time in transport ticks
};

// The recorder.
struct kasbo {
    host::Object head;
    std::int64_t count;       // 1 to 128; read with atomics (see above)
    kasbo_rec** tracks;       // room for 128 tracks; index 0 = track 1
    host::Inlet** proxies;    // room for 128 proxy inlets; index i = inlet of track i + 1
    host::Outlet* infooutlet;
    host::Symbol* filename;
    std::int8_t filebinary;
    std::int16_t filepath;
    std::int8_t hasfile;
    std::int8_t filejson;
    std::int8_t sync;
    std::int8_t autostart;
    std::int8_t embed;
    std::int8_t nextmode;
    double length;
    std::int8_t loop;
    double selection[2];
    std::int8_t mode;
    double speed;
    double trackspeed;
    host::CriticalSection* lock;
    host::Symbol* infoname;
    host::Symbol* dumpname;
    host::Dictionary* infodict;
    host::Dictionary* dumpdict;
    std::int64_t users;  // pins on the track set held by messages inside a send (atomic)
    // Transport sync (kasbo_sync.cpp):
    host::TimeValue* interval;       // "interval": never scheduled, reaches the tempo source
    host::TimeValue* quantize;       // "quantize": its length in ticks is the grid
    host::TimeValue* autostarttime;  // "autostarttime": a transport position, fires kasbo_autostart
    // Binding (kasbo_bind.cpp):
    std::int8_t loadpending;  // 1 until the first "loadbang" (or the deferred one) has run
    host::Task* loadtask;     // runs kasbo_loadbang after a creation outside patcher loading
};

inline constexpr std::int64_t kKasboMaxTracks = 128;

// Bounds that keep the real-time factor finite and positive, and track times finite.
inline constexpr double kKasboMinSpeed = 0.001;
inline constexpr double kKasboMaxSpeed = 1000.0;
inline constexpr double kKasboMinTimescale = 0.001;
inline constexpr double kKasboMaxTimescale = 1.0e6;
inline constexpr double kKasboMaxTime = 1.0e15;

// ---- track operations (kasbo_track.cpp). Each takes the track's lock itself. ----

// Registers "kasbo_rec" (main thread, from ext_main).
void rec_setup_class();
// Waits until no clock callback of the track is running (main thread, after the track was stopped).
void rec_wait_idle(kasbo_rec* t);
// Frees a stopped track that is no longer reachable (main thread): its binding is released now; the
// track itself is freed through the host once the scheduler has run a clock set after this call, so
// that a callback the scheduler had already taken for it finds it still there (and does nothing).
void rec_retire(kasbo_rec* t);
// Frees the retired tracks the scheduler has passed (main thread).
void rec_reap();
// Creates a track of `owner` (main thread); with `outlet` it makes its play outlet on the owner
// (rightmost position at construction). Freed with host::object_free.
kasbo_rec* rec_create(kasbo* owner, std::int64_t index, bool outlet);

double rec_k(const kasbo_rec* t);  // under the lock
void rec_record(kasbo_rec* t);
void rec_stop(kasbo_rec* t);
void rec_definelengthandstop(kasbo_rec* t);
void rec_clear(kasbo_rec* t);
void rec_rewind(kasbo_rec* t);
void rec_play(kasbo_rec* t);
void rec_doplayat(kasbo_rec* t, double p);
void rec_playat(kasbo_rec* t, double f);
void rec_playatms(kasbo_rec* t, double p);
void rec_mute(kasbo_rec* t);
void rec_unmute(kasbo_rec* t);
void rec_touchenable(kasbo_rec* t);
void rec_touchdisable(kasbo_rec* t);
void rec_set_timescale(kasbo_rec* t, double ts);
void rec_set_repeats_and_timescale(kasbo_rec* t, std::int64_t repeats, double ts);
// Records one message while recording or touching (nothing otherwise). Atoms must be numbers and
// symbols (the caller filters them).
void rec_addxevent(kasbo_rec* t, host::Symbol* selector, host::Atoms atoms);
void rec_adjustspeed(kasbo_rec* t, double trackspeed, double speed);
void rec_length(kasbo_rec* t, double x);
void rec_set_loop(kasbo_rec* t, bool on);
void rec_set_mode(kasbo_rec* t, bool on);
void rec_set_selection(kasbo_rec* t, double a, double b);
void rec_set_trackspeed(kasbo_rec* t, double x, double speed);  // adjusts a playing track
// The first event's delay (0 when empty) and whether there are events.
bool rec_firstdelay(kasbo_rec* t, double* delay);
void rec_setfirstdelay(kasbo_rec* t, double delay);
void rec_shiftfirst(kasbo_rec* t, double s);

// "next": steps under the lock and fills what is to be sent afterwards.
struct kasbo_nextresult {
    bool report = false;  // false: the list was empty, nothing to report
    bool hasevent = false;
    host::Symbol* selector = nullptr;
    host::AtomVector atoms;
    double delay = -1.0;
    double time = 0.0;
};
void rec_next(kasbo_rec* t, kasbo_nextresult* out);
// Sends a copied event out of the track's outlet (no lock held; the track set is pinned).
void rec_sendcopy(kasbo_rec* t, host::Symbol* selector, host::Atoms atoms);

// Status of one track, copied under the lock into a new dictionary (owned by the caller).
host::Dictionary* rec_reportinfo(kasbo_rec* t);

// ---- recorder helpers shared with the tracks (kasbo.cpp) ----

// Marks this thread as inside a send of `x` while it lives.
class KasboSendScope {
public:
    explicit KasboSendScope(kasbo* x);
    ~KasboSendScope();
    KasboSendScope(const KasboSendScope&) = delete;
    KasboSendScope& operator=(const KasboSendScope&) = delete;

private:
    friend bool kasbo_in_send(const kasbo* x);
    kasbo* x_;
    KasboSendScope* prev_;
};
bool kasbo_in_send(const kasbo* x);
void kasbo_pin(kasbo* x);
void kasbo_unpin(kasbo* x);

// Class-wide symbols.
struct KasboSymbols {
    host::Symbol* track;
    host::Symbol* end;
    host::Symbol* tracks;
    host::Symbol* events;
    host::Symbol* length;
    host::Symbol* timescale;
    host::Symbol* autostarttime;
};
const KasboSymbols& kasbo_symbols();

// ---- track files, dictionaries and JSON (kasbo_file.cpp; the track side in kasbo_track.cpp) ----

// A list of event blocks built outside any lock, then handed to a track with rec_replace.
struct kasbo_eventlist {
    kasbo_event* first = nullptr;
    kasbo_event* last = nullptr;
    std::int64_t count = 0;
    double total = 0.0;  // sum of the delays
};
void rec_eventlist_append(kasbo_eventlist* l, kasbo_event* e);
void rec_eventlist_free(kasbo_eventlist* l);
// Empties the track and gives it the events of `l` (which is left empty); the recorded length
// becomes their sum. A playing track ends its pass at its next tick, which reports "end".
void rec_replace(kasbo_rec* t, kasbo_eventlist* l);
// Calls f(delay, selector, atoms) for every event in order, under the track's lock; also copies
// length, loop and trackspeed. For writers; f must not send or take other track locks.
struct kasbo_trackvalues {
    double length = 0.0;
    std::int8_t loop = 0;
    double trackspeed = 1.0;
    std::int64_t eventcount = 0;
};
template <class F>
void rec_foreachevent(kasbo_rec* t, kasbo_trackvalues* v, F&& f) {
    host::critical_enter(t->lock);
    v->length = t->length;
    v->loop = t->loop;
    v->trackspeed = t->trackspeed;
    v->eventcount = t->eventcount;
    for (const kasbo_event* e = t->first; e; e = e->next) f(e->delay, e->selector, host::Atoms(e->atoms, static_cast<std::size_t>(e->n)));
    host::critical_exit(t->lock);
}

// Messages and host calls of the file side, registered by ext_main (kasbo_file.cpp).
void kasbo_file_setup(host::Class* c);
// Construction: loads the data saved with the box ("#D"), if any. Main thread, in kasbo_new.
void kasbo_restore(kasbo* x);

// ---- engine pieces shared with the edits, sync and binding (kasbo_track.cpp); under the lock ----

// The clock of the pass: transport ticks when the pass is synced, else host milliseconds.
double rec_now(const kasbo_rec* t);
// rec_clocktick, for the time value's callback (scheduler thread; takes the lock).
void rec_clocktick_entry(kasbo_rec* t);
// Track position now: the position at the last tick, start, insertion or change plus the time since
// then divided by k.
double rec_position_now(const kasbo_rec* t);
double rec_end_point(const kasbo_rec* t);
double rec_sum_of_delays(const kasbo_rec* t);
// A new block (null when out of memory); `atoms` are copied.
kasbo_event* rec_event_make(host::Symbol* selector, host::Atoms atoms, double delay);
// Inserts `e` after `after` (at the front when null).
void rec_list_insert_after(kasbo_rec* t, kasbo_event* after, kasbo_event* e);
// Unlinks `e` and frees it (after the send in progress, if any). Clears the cursors pointing at it.
void rec_list_remove(kasbo_rec* t, kasbo_event* e);
// Re-times the pending tick from the position now `pos` to the track position `target` (no advance):
// nextpos = target, the totals follow, the tick comes after k * (target - pos), at least 0.
void rec_retime(kasbo_rec* t, double pos, double target);

// ---- edits (kasbo_edit.cpp) ----

// "addevent": inserts at track time `time`. Atoms must be numbers and symbols.
void rec_msgaddevent(kasbo_rec* t, host::Atoms atoms, double time);
// "deleteeventat" (remove = true, closing the gap) and "cleareventat" (keeping later times).
void rec_msgdeleteeventat(kasbo_rec* t, bool remove, host::Atoms atoms, double time);
void kasbo_msgaddevent(kasbo* x, host::Symbol* s, host::Atoms args);
void kasbo_msgdeleteeventat(kasbo* x, host::Symbol* s, host::Atoms args);

// ---- transport sync (kasbo_sync.cpp) ----

// The synced branch of the scheduling step (advance: a step of the pass; otherwise a re-timing).
void kasbo_clockdelay_synced(kasbo_rec* t, bool advance, double r);
// Tempo source of the track's time value (null when none).
host::TempoSource* rec_temposource(const kasbo_rec* t);
// Time values of the recorder and its tracks (main thread, construction and track creation).
void kasbo_sync_new(kasbo* x);
void kasbo_sync_free(kasbo* x);
// The track's own time value (its owner is the track, so a firing taken just before the track was
// removed finds it alive, like its clock); the host asks the track "canschedule" and "reschedule".
host::TimeValue* rec_timeobject_new(kasbo_rec* t);
void rec_sync_setup_class(host::Class* c);
// Registers "sync", "autostart", "interval", "quantize", "autostarttime", "canschedule" and
// "reschedule" (ext_main).
void kasbo_sync_setup_class(host::Class* c);

// Runs `op` on the track at the current inlet, or on every track at the left inlet (kasbo.cpp).
void kasbo_for_inlet(kasbo* x, void (*op)(kasbo_rec*, void*), void* arg);
// Runs `op` on every track, with the track set held (kasbo.cpp).
void kasbo_for_all(kasbo* x, void (*op)(kasbo_rec*, void*), void* arg);

// ---- binding (kasbo_bind.cpp); main thread unless stated ----

// Binds the track to the object named `name` (the empty symbol unbinds); none: binds again under
// the stored name unless bound already.
void rec_bindto(kasbo_rec* t, host::Symbol* name);
// "notify" of the track (the thread that changed the object): records value changes while
// recording or touching; unbinds when the bound box goes away.
void rec_notify(kasbo_rec* t, host::Symbol* sender_name, host::Symbol* message, host::Object* sender, void* data);
// Playback of a bound track (any thread, under the lock): hands the value to the main thread.
// False when the track is not bound.
bool rec_bound_send(kasbo_rec* t, host::Symbol* selector, host::Atoms atoms);
void kasbo_bind_new(kasbo* x);
void kasbo_bind_free(kasbo* x);
// Registers "bindto" and "loadbang" (ext_main).
void kasbo_bind_setup_class(host::Class* c);

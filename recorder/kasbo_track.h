#pragma once
// kasbo's track engine: the event blocks, the track record and the operations on one track
// (kasbo_track.cpp). It is the ground floor of the recorder: the recorder object, the files, the edits,
// the transport sync and the binding (kasbo.h) stand on it.
//
// Every operation declared here takes the track's lock itself unless its comment says "under the
// lock". The threading rules of the whole recorder are in kasbo.h.
#include <cstddef>
#include <cstdint>

#include "host/clock.h"
#include "host/host.h"
#include "host/thread.h"
#include "host/transport.h"
#include "kelvo/kelvo.h"

struct kasbo;

// One recorded message: its delay since the event before (for the first one, since the track start),
// in track time, its selector and atoms, stored inline (room for at least one atom). A block made
// alone (recording, edits, dictionaries) has `home` 0; the blocks of a file read share large regions
// (kasbo_blockpool), and `home` is then the block's distance from its region's start in 8-byte units.
struct kasbo_event {
    kasbo_event* prev;
    kasbo_event* next;
    double delay;
    host::Symbol* selector;
    std::uint32_t n;
    std::uint32_t home;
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
    // Transport sync (kasbo_sync.cpp):
    host::TimeValue* timeobject;  // the synced tick: a time value of the owner, attribute name "track"
    std::int8_t armedtv;    // the pending tick waits on `timeobject` (else on `clock`)
    std::int8_t passsync;   // this pass counts its elapsed time in transport ticks (and schedules on
                            // `timeobject`): "sync" switched during a pass takes effect at the next
    double passorigin;      // the pass clock's reading (rec_now) where schedtotal would be 0: the
                            // origin of the quantize grid's count
    // Kept so that no step walks the list from the front (kasbo_track.cpp, "Running starts"):
    double delaysum;        // the sum of the delays, changed with every block and delay
    double stepstart;       // the start of `stepcursor`, when `stepstartok`
    std::int8_t stepstartok;
    kasbo_event* touchafter;  // the last touch insertion (before the pending event), or null ...
    double touchafterstart;   // ... and its start
    std::int8_t recordsync; // this recording counts its delays in transport ticks
    double recordstartticks;  // the tempo source's ticks at "record" ...
    double lastrecordticks;   // ... and at the last recorded event
};

// The guard of one track's lock (a re-entrant host critical section), the one way the recorder takes
// it. Taken after the track set (TrackSet, kasbo.h), never before; no send while it is held (the lock
// rule in kasbo.h): `leave` and `enter` let a tick send in the middle of its step.
class TrackLock {
public:
    explicit TrackLock(kasbo_rec* t) : t_(t) { host::critical_enter(t_->lock); }
    ~TrackLock() {
        if (held_) host::critical_exit(t_->lock);
    }
    void leave() {
        host::critical_exit(t_->lock);
        held_ = false;
    }
    void enter() {
        host::critical_enter(t_->lock);
        held_ = true;
    }
    TrackLock(const TrackLock&) = delete;
    TrackLock& operator=(const TrackLock&) = delete;

private:
    kasbo_rec* t_;
    bool held_ = true;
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

// ---- tracks read from files and dictionaries (the file side is kasbo_file.cpp) ----

// A list of event blocks built outside any lock, then handed to a track with rec_replace.
struct kasbo_eventlist {
    kasbo_event* first = nullptr;
    kasbo_event* last = nullptr;
    std::int64_t count = 0;
    double total = 0.0;  // sum of the delays
};
void rec_eventlist_append(kasbo_eventlist* l, kasbo_event* e);
// Makes the blocks of a file read in a few large regions instead of one allocation each. A region
// counts its live blocks and is freed with the last of them, whichever track or thread frees it; the
// pool's own hold on the region it fills ends with rec_blockpool_close. `expected` is the size of
// the first region in bytes (regions after it double). Main thread; a pool is used by one thread.
struct kasbo_blockpool {
    char* region = nullptr;  // the region being filled, held by the pool
    char* at = nullptr;      // its free space
    char* end = nullptr;
    std::int64_t made = 0;   // blocks made in it
    std::size_t nextsize = 0;
};
void rec_blockpool_open(kasbo_blockpool* p, std::size_t expected);
// A new block in the pool's region (alone when it is large; null when out of memory).
kasbo_event* rec_event_make_pooled(kasbo_blockpool* p, host::Symbol* selector, host::Atoms atoms, double delay);
void rec_blockpool_close(kasbo_blockpool* p);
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
    TrackLock lock(t);
    v->length = t->length;
    v->loop = t->loop;
    v->trackspeed = t->trackspeed;
    v->eventcount = t->eventcount;
    for (const kasbo_event* e = t->first; e; e = e->next) f(e->delay, e->selector, host::Atoms(e->atoms, static_cast<std::size_t>(e->n)));
}

// ---- engine pieces shared with the edits, sync and binding (kasbo_track.cpp); under the lock ----

// The clock of the pass: transport ticks when the pass is synced, else host milliseconds.
double rec_now(const kasbo_rec* t);
// rec_clocktick, for the time value's callback (scheduler thread; takes the lock).
void rec_clocktick_entry(kasbo_rec* t);
// Track position now: the position at the last tick, start, insertion or change plus the time since
// then divided by k.
double rec_position_now(const kasbo_rec* t);
double rec_end_point(const kasbo_rec* t);
double rec_sum_of_delays(const kasbo_rec* t);  // kept, not summed
// Gives `e` the delay `d`, keeping the sum of the delays.
void rec_set_delay(kasbo_rec* t, kasbo_event* e, double d);
// A new block (null when out of memory); `atoms` are copied.
kasbo_event* rec_event_make(host::Symbol* selector, host::Atoms atoms, double delay);
// Inserts `e` after `after` (at the front when null).
void rec_list_insert_after(kasbo_rec* t, kasbo_event* after, kasbo_event* e);
// Unlinks `e` and frees it (after the send in progress, if any). Clears the cursors pointing at it.
void rec_list_remove(kasbo_rec* t, kasbo_event* e);
// Re-times the pending tick from the position now `pos` to the track position `target` (no advance):
// nextpos = target, the totals follow, the tick comes after k * (target - pos), at least 0.
void rec_retime(kasbo_rec* t, double pos, double target);

#pragma once
// kasbo: a multitrack recorder and sequencer of control messages.
//
// The recorder ("kasbo", kasbo.cpp) owns 1 to 128 tracks; each track ("kasbo_rec", kasbo_track.cpp,
// a no-box object) records the messages that reach its inlet with the time since the one before and
// plays them back out of its outlet with the same timing, scaled by its speed factors.
//
// Threads. Messages reach the recorder on the main thread and on the scheduler thread; the tracks'
// clocks fire on the scheduler thread. Every read or change of a track's list, cursors, timing fields
// and binding happens under that track's lock (TrackLock, kasbo_track.h). The recorder lock guards
// the track set (TrackSet, below).
//
// The lock rule. The lock order is: the recorder lock, then one track lock; never the other way
// round, and never two track locks at once. No path sends (an outlet, a value set, anything that
// may reach another object) while it holds either lock, because a message arriving from outside,
// on this thread or another, may need it: what is to be sent is copied (or its block kept alive by
// `sending` and the `graveyard`), the lock is left, then it is sent; a tick leaves its track lock
// around the send of its event and takes it again after. A message that arrives while this thread is
// inside a send of the recorder pins the track set with `users` instead of taking the recorder
// lock, and the sender of "next" keeps the set pinned, not locked, while it sends.
//
// Resizing and destruction run on the main thread only (a resize arriving elsewhere, or inside a
// send, is deferred), take a scheduler pause before the recorder lock (so that no tick runs until
// they are done: every tick is a scheduler callback), publish the new count, wait until no pin is
// left, and free removed tracks only after the scheduler has passed any callback it had already
// taken for them (rec_retire). A synced track's tick is its time value's callback (rec_tick), run like the
// clock's. A bound track hands each played value to the main thread, which sets the object's value
// if still bound (kasbo_bind.cpp); edits by time run under the track's lock (kasbo_edit.cpp).
#include <cstdint>

#include "host/patcher.h"
#include "kasbo_track.h"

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

// The guard of the track set, the one way the recorder reaches its tracks: the recorder lock, or,
// inside a send of the recorder on this thread, a pin (so that the lock order holds). `pin` trades a
// held lock for a pin before sending, so that the tracks stay while the lock is free.
class TrackSet {
public:
    explicit TrackSet(kasbo* x);
    ~TrackSet();
    TrackSet(const TrackSet&) = delete;
    TrackSet& operator=(const TrackSet&) = delete;
    std::int64_t count() const;
    kasbo_rec* at(std::int64_t i) const;
    void pin();

private:
    kasbo* x_;
    bool pinned_;
};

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

// ---- track files, dictionaries and JSON (kasbo_file.cpp) ----

// Messages and host calls of the file side, registered by ext_main (kasbo_file.cpp).
void kasbo_file_setup(host::Class* c);
// The class's description, arguments, example and message lines (kasbo_doc.cpp).
void kasbo_document_class(host::Class* c);
// Construction: loads the data saved with the box ("#D"), if any. Main thread, in kasbo_new.
void kasbo_restore(kasbo* x);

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
// Playback of a bound track (any thread, no lock held): hands the value to the main thread, which
// sets it if the track is bound then.
void rec_bound_send(kasbo_rec* t, host::Symbol* selector, host::Atoms atoms);
void kasbo_bind_new(kasbo* x);
void kasbo_bind_free(kasbo* x);
// Registers "bindto" and "loadbang" (ext_main).
void kasbo_bind_setup_class(host::Class* c);

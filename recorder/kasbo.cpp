// kasbo: the recorder object. Registration of "kasbo" and "kasbo_rec", routing of the messages and
// attributes to all tracks, a list of tracks or one track, construction, resizing ("kasbo n") and
// destruction of the track set, the status report, assist texts. The track engine is kasbo_track.cpp.
//
//   kasbo [track count 1..128] [@attribute values ...]
//
// Inlets: the left one controls all tracks (or the tracks whose numbers a message lists); inlet k
// records into and controls track k. Outlets: the leftmost reports "end <track>", "next" lists and
// "dictionary <name>"; outlet k plays track k.
//
// Where the behaviour is ours to choose:
//   - Non-finite numbers are refused with the error "kasbo: <selector>: value is not a finite number"
//     (times, speeds, timescale, length, selection, the second "play" argument).
//   - Speeds are bounded to 0.001 .. 1000 and the timescale to 0.001 .. 1000000 (after the rule that
//     a timescale not above 0 means 1), so that the real-time factor stays finite and positive.
//   - Stored atoms are numbers and symbols: others (and non-finite floats) are dropped from the
//     message with one warning "kasbo: track <n>: dropped <m> atoms that are not finite numbers or
//     symbols"; an "int" or "float" event always holds its one number.
//   - A selector the left inlet has no use for ("recrod") is ignored with the warning
//     `doesn't understand "recrod"; did you mean "record"?`; at a track inlet it is recorded.
//   - Resizing arriving on the scheduler thread, or inside a send of the recorder, is deferred to the
//     main thread; the box then saves the new count as its argument.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <thread>

#include "host/dictionary.h"
#include "host/value.h"
#include "kasbo.h"
#include "host/clock.h"

using host::Atom;
using host::Atoms;
using host::Symbol;

namespace {

// Null until ext_main has registered the class; kasbo_new allocates from it.
host::Class* s_kasbo_class = nullptr;
// Filled once in ext_main and read elsewhere through kasbo_symbols().
KasboSymbols s_syms{};

// Innermost open send scope of this thread, null while the thread is sending for no recorder.
// Being per thread, it tells a message that comes back from our own send from one that another
// thread delivers at the same moment.
thread_local KasboSendScope* t_send_scope = nullptr;

// The count is read without the recorder lock by pinned messages, so it goes through atomic_ref,
// which needs a non-const object, hence the cast. The sequentially consistent order here and in
// store_count is part of the handshake in remove_tracks.
std::int64_t load_count(const kasbo* x) {
    return std::atomic_ref<std::int64_t>(const_cast<std::int64_t&>(x->count)).load(std::memory_order_seq_cst);
}
void store_count(kasbo* x, std::int64_t n) {
    std::atomic_ref<std::int64_t>(x->count).store(n, std::memory_order_seq_cst);
}
// The acquire pairs with the release in set_track: whoever sees the pointer also sees the track
// and the outlet that were set up before it was stored.
kasbo_rec* track_at(const kasbo* x, std::int64_t i) {
    return std::atomic_ref<kasbo_rec*>(const_cast<kasbo_rec*&>(x->tracks[i])).load(std::memory_order_acquire);
}
void set_track(kasbo* x, std::int64_t i, kasbo_rec* t) {
    std::atomic_ref<kasbo_rec*>(x->tracks[i]).store(t, std::memory_order_release);
}

// Callers test the value here before they touch any track, so a refused message leaves the
// recorder as it was. The clamps below count on this too: std::clamp lets a NaN through unchanged.
bool finite_or_report(kasbo* x, const char* selector, double v) {
    if (std::isfinite(v)) return true;
    host::error(host::as_object(x), "kasbo: %s: value is not a finite number", selector);
    return false;
}

double clamp_speed(double v) { return std::clamp(v, kKasboMinSpeed, kKasboMaxSpeed); }
// The test for v > 0 comes before the clamp: -3 and 0 give 1, whereas a small positive value such
// as 0.0001 is raised to the minimum.
double clamp_timescale(double v) { return v > 0.0 ? std::clamp(v, kKasboMinTimescale, kKasboMaxTimescale) : 1.0; }
double clamp_time(double v) { return std::clamp(v, -kKasboMaxTime, kKasboMaxTime); }

// The track inlet of the current message (0 = the left inlet).
std::int64_t inlet_of(kasbo* x) { return host::current_inlet(host::as_object(x)); }

// kasbo_handlemessage: at track k's inlet track k; at the left inlet the listed tracks (each once,
// in list order), or every track without arguments.
template <class Op>
void kasbo_handlemessage(kasbo* x, Atoms args, Op op) {
    // With 4 tracks, "stop 3 1 3 200" at the left inlet works on track 3, then on track 1; the
    // repeat and the number out of range are dropped.
    const std::int64_t inlet = inlet_of(x);
    TrackSet set(x);
    // Read once for the whole message. A pinned message may see the count fall meanwhile, but
    // remove_tracks waits for the pin to go before it takes tracks away, so indices below n stay
    // usable.
    const std::int64_t n = set.count();
    // At a track inlet the arguments are not track numbers and are ignored here; kasbo_play relies
    // on this to give them another meaning.
    if (inlet > 0) {
        if (inlet <= n) op(set.at(inlet - 1));
        return;
    }
    if (!args.empty()) {
        // Indexed by the track number itself, which starts at 1, hence the extra element. As it
        // drops repeats, list can hold at most n entries and cannot overflow.
        bool taken[kKasboMaxTracks + 1] = {};
        std::int64_t list[kKasboMaxTracks];
        std::size_t m = 0;
        for (const Atom& a : args) {
            const std::int64_t t = a.as_int();
            if (t >= 1 && t <= n && !taken[t]) {
                taken[t] = true;
                list[m++] = t;
            }
        }
        // When arguments were given but none names an existing track, m is 0 and nothing happens;
        // the message does not fall back to all tracks.
        for (std::size_t k = 0; k < m; ++k) op(set.at(list[k] - 1));
        return;
    }
    for (std::int64_t k = 0; k < n; ++k) op(set.at(k));
}

// Every track (left inlet) or track k (track inlet); `all` tells which.
template <class Op>
void kasbo_each_or_one(kasbo* x, Op op) {
    // For messages whose arguments are values, not track numbers: the inlet alone selects the
    // tracks, so "timescale 2" at the left inlet means the value 2 on every track, not track 2.
    const std::int64_t inlet = inlet_of(x);
    TrackSet set(x);
    const std::int64_t n = set.count();
    if (inlet > 0) {
        if (inlet <= n) op(set.at(inlet - 1), false);
        return;
    }
    for (std::int64_t k = 0; k < n; ++k) op(set.at(k), true);
}

// ---- recording at a track inlet ----

bool storable(const Atom& a) {
    if (a.type == host::AtomType::integer || a.type == host::AtomType::symbol) return true;
    return a.type == host::AtomType::real && std::isfinite(a.v.f);
}

void record_at_inlet(kasbo* x, Symbol* selector, Atoms args) {
    const std::int64_t inlet = inlet_of(x);
    // The left inlet has no track to record into, so numbers, lists and unknown selectors arriving
    // there are dropped silently.
    if (inlet <= 0) return;
    TrackSet set(x);
    if (inlet > set.count()) return;
    kasbo_rec* t = set.at(inlet - 1);
    // Counting first lets the usual message, with nothing to drop, go to the track without
    // building a second vector.
    std::size_t bad = 0;
    for (const Atom& a : args) bad += storable(a) ? 0 : 1;
    if (bad == 0) {
        rec_addxevent(t, selector, args);
        return;
    }
    host::warn(host::as_object(x), "kasbo: track %lld: dropped %zu atoms that are not finite numbers or symbols",
               static_cast<long long>(inlet), bad);
    const host::CommonSymbols& cs = host::common_symbols();
    // Without its number such an event would have no content, so nothing is recorded. Other
    // selectors are kept with whatever atoms remain, possibly none.
    if (selector == cs.int_ || selector == cs.float_) return;  // its one number is gone
    host::AtomVector kept;
    for (const Atom& a : args)
        if (storable(a)) kept.push_back(a);
    rec_addxevent(t, selector, kept);
}

void kasbo_int(kasbo* x, std::int64_t v) {
    Atom a = Atom::of_int(v);
    record_at_inlet(x, host::common_symbols().int_, Atoms(&a, 1));
}
void kasbo_float(kasbo* x, double v) {
    Atom a = Atom::of_float(v);
    record_at_inlet(x, host::common_symbols().float_, Atoms(&a, 1));
}
void kasbo_list(kasbo* x, Symbol*, Atoms args) { record_at_inlet(x, host::common_symbols().list, args); }
// At a track inlet any message is data. At the left inlet a selector without a handler is ignored,
// with the host's warning (the ignored "int", "float", "list" and edits have handlers of their own).
void kasbo_anything(kasbo* x, Symbol* s, Atoms args) {
    if (inlet_of(x) > 0) {
        record_at_inlet(x, s, args);
        return;
    }
    host::warn(host::as_object(x), "doesn't understand \"%s\"%s", s->name, host::selector_suggestion(host::as_object(x), s).c_str());
}

// ---- routed track operations ----

void kasbo_rewind(kasbo* x, Symbol*, Atoms args) { kasbo_handlemessage(x, args, rec_rewind); }
void kasbo_record(kasbo* x, Symbol*, Atoms args) { kasbo_handlemessage(x, args, rec_record); }
void kasbo_stop(kasbo* x, Symbol*, Atoms args) { kasbo_handlemessage(x, args, rec_stop); }
void kasbo_definelengthandstop(kasbo* x, Symbol*, Atoms args) { kasbo_handlemessage(x, args, rec_definelengthandstop); }
void kasbo_clear(kasbo* x, Symbol*, Atoms args) { kasbo_handlemessage(x, args, rec_clear); }
void kasbo_mute(kasbo* x, Symbol*, Atoms args) { kasbo_handlemessage(x, args, rec_mute); }
void kasbo_unmute(kasbo* x, Symbol*, Atoms args) { kasbo_handlemessage(x, args, rec_unmute); }
void kasbo_touchenable(kasbo* x, Symbol*, Atoms args) { kasbo_handlemessage(x, args, rec_touchenable); }
void kasbo_touchdisable(kasbo* x, Symbol*, Atoms args) { kasbo_handlemessage(x, args, rec_touchdisable); }

// The inlet decides what the arguments mean: track numbers at the left inlet, a play count and a
// timescale at a track inlet.
void kasbo_play(kasbo* x, Symbol*, Atoms args) {
    if (inlet_of(x) > 0) {
        std::int64_t repeats = 0;
        if (!args.empty()) {
            const std::int64_t c = args[0].as_int();
            // The track takes the count less one: "play 3" passes 2, "play 0" passes -1, and a
            // bare "play" passes 0 like "play 1". The smallest integer is passed as it is, because
            // subtracting from it would overflow.
            repeats = c == std::numeric_limits<std::int64_t>::min() ? c : c - 1;
        }
        // This default is handed over whenever there are not exactly two arguments, so a plain
        // "play" at a track inlet sets the timescale to 100 whatever an earlier "timescale"
        // message set.
        double ts = 100.0;
        if (args.size() == 2) {
            if (!finite_or_report(x, "play", args[1].as_float())) return;
            ts = clamp_timescale(args[1].as_float());
        }
        // Both calls run within one hold of the track set, and the settings are in place before
        // playing starts.
        kasbo_handlemessage(x, args, [&](kasbo_rec* t) {
            rec_set_repeats_and_timescale(t, repeats, ts);
            rec_play(t);
        });
        return;
    }
    kasbo_handlemessage(x, args, rec_play);
}

void kasbo_touch(kasbo* x, std::int64_t v) {
    kasbo_each_or_one(x, [&](kasbo_rec* t, bool) {
        if (v) rec_touchenable(t);
        else rec_touchdisable(t);
    });
}

void kasbo_playat(kasbo* x, double f) {
    if (!finite_or_report(x, "playat", f)) return;
    kasbo_each_or_one(x, [&](kasbo_rec* t, bool) { rec_playat(t, f); });
}
void kasbo_playatms(kasbo* x, double p) {
    if (!finite_or_report(x, "playatms", p)) return;
    p = clamp_time(p);
    kasbo_each_or_one(x, [&](kasbo_rec* t, bool) { rec_playatms(t, p); });
}
void kasbo_timescale(kasbo* x, double v) {
    if (!finite_or_report(x, "timescale", v)) return;
    const double ts = clamp_timescale(v);
    kasbo_each_or_one(x, [&](kasbo_rec* t, bool) { rec_set_timescale(t, ts); });
}
void kasbo_delay(kasbo* x, double v) {
    if (!finite_or_report(x, "delay", v)) return;
    v = clamp_time(v);
    kasbo_each_or_one(x, [&](kasbo_rec* t, bool) { rec_setfirstdelay(t, v); });
}

// At a track inlet this does the same as "delay". At the left inlet it finds the earliest first
// delay of all tracks and hands every track one common shift, where "delay" would give them all
// the same first delay.
void kasbo_first(kasbo* x, double v) {
    if (!finite_or_report(x, "first", v)) return;
    v = clamp_time(v);
    if (inlet_of(x) > 0) {
        kasbo_each_or_one(x, [&](kasbo_rec* t, bool) { rec_setfirstdelay(t, v); });
        return;
    }
    TrackSet set(x);
    const std::int64_t n = set.count();
    // Starting value and upper limit of the search: unless some track reports a first delay below
    // 500000, found stays false and no track is touched.
    double m = 500000.0;
    bool found = false;
    for (std::int64_t k = 0; k < n; ++k) {
        double g = 0.0;
        rec_firstdelay(set.at(k), &g);
        if (g < m) found = true;
        m = std::min(m, g);
    }
    if (!found) return;
    // With first delays of 300 and 120, "first 20" gives m = 120 and a shift of 100 for both
    // tracks. The minimum is settled before any track is shifted, as shifting changes the values
    // being compared.
    const double s = m - v;
    for (std::int64_t k = 0; k < n; ++k) rec_shiftfirst(set.at(k), s);
}

// ---- sending from the recorder ----

void send_info_outlet(kasbo* x, Symbol* selector, Atoms atoms) {
    // The scope marks this thread as sending for x. If a receiver sends a message straight back,
    // TrackSet then takes a pin instead of the recorder lock.
    KasboSendScope scope(x);
    host::send_message(x->infooutlet, selector, atoms);
}

void kasbo_next(kasbo* x, Symbol*, Atoms args) {
    // Stepped under each track's lock; sent afterwards with the track set pinned, not locked.
    const std::int64_t inlet = inlet_of(x);
    TrackSet set(x);
    struct Step {
        kasbo_rec* track;
        kasbo_nextresult r;
    };
    std::vector<Step> steps;
    const std::int64_t n = set.count();
    auto step = [&](kasbo_rec* t) {
        Step s{t, {}};
        rec_next(t, &s.r);
        if (s.r.report) steps.push_back(std::move(s));
    };
    if (inlet > 0) {
        if (inlet <= n) step(set.at(inlet - 1));
    } else if (!args.empty()) {
        bool taken[kKasboMaxTracks + 1] = {};
        for (const Atom& a : args) {
            const std::int64_t t = a.as_int();
            if (t >= 1 && t <= n && !taken[t]) {
                taken[t] = true;
                step(set.at(t - 1));
            }
        }
    } else {
        for (std::int64_t k = 0; k < n; ++k) step(set.at(k));
    }
    set.pin();
    for (const Step& s : steps) {
        KasboSendScope scope(x);
        if (s.r.hasevent) rec_sendcopy(s.track, s.r.selector, s.r.atoms);
        const Atom list[3] = {Atom::of_int(s.track->index + 1), Atom::of_float(s.r.delay), Atom::of_float(s.r.time)};
        host::send_list(x->infooutlet, Atoms(list, 3));
    }
}

void kasbo_reportinfo(kasbo* x) {
    using host::intern;
    host::Dictionary* d = host::dictionary_new();
    {
        TrackSet set(x);
        const std::int64_t n = set.count();
        host::AtomVector tracks;
        for (std::int64_t k = 0; k < n; ++k) tracks.push_back(host::atom_of_dictionary(rec_reportinfo(set.at(k))));
        host::dictionary_append_atoms(d, s_syms.tracks, tracks);
    }
    Symbol* file = host::relaxed_load(x->filename);  // written by the file operations on the main thread
    if (file && file != host::common_symbols().empty) host::dictionary_append_symbol(d, intern("file"), file);
    host::dictionary_append_int(d, intern("global_loop"), host::relaxed_load(x->loop));
    host::dictionary_append_float(d, intern("global_length"), host::relaxed_load(x->length));
    host::dictionary_append_float(d, intern("global_trackspeed"), host::relaxed_load(x->trackspeed));
    host::dictionary_append_int(d, intern("global_mode"), host::relaxed_load(x->mode));
    host::dictionary_append_float(d, intern("speed"), host::relaxed_load(x->speed));
    host::dictionary_append_symbol(d, intern("kind"), intern("status"));
    host::dictionary_copy_into(d, x->infodict);
    host::dictionary_free(d);
    // The name is sent with no lock held (the lock rule, kasbo.h).
    Atom a = Atom::of_symbol(x->infoname);
    send_info_outlet(x, intern("dictionary"), Atoms(&a, 1));
}

// ext_main binds both "bang" and "info" to this method; the inlet decides between recording a bang
// and sending the status report.
void kasbo_bang(kasbo* x) {
    if (inlet_of(x) > 0) {
        record_at_inlet(x, host::common_symbols().bang, {});
        return;
    }
    kasbo_reportinfo(x);
}

// ---- attributes ----

int kasbo_setattr_length(kasbo* x, host::Attribute*, Atoms v) {
    if (v.empty() || !v[0].is_number()) return -1;
    const double len = v[0].as_float();
    if (!finite_or_report(x, "length", len)) return 0;
    // Only the upper end is bounded here; zero and negative lengths reach rec_length as they are.
    const double l = std::min(len, kKasboMaxTime);
    kasbo_each_or_one(x, [&](kasbo_rec* t, bool) { rec_length(t, l); });
    if (inlet_of(x) == 0) host::relaxed_store(x->length, l);
    return 0;
}

int kasbo_setattr_speed(kasbo* x, host::Attribute*, Atoms v) {
    if (v.empty() || !v[0].is_number()) return -1;
    if (!finite_or_report(x, "speed", v[0].as_float())) return 0;
    if (inlet_of(x) > 0) return 0;
    const double s = clamp_speed(v[0].as_float());
    TrackSet set(x);
    if (s == host::relaxed_load(x->speed)) return 0;
    // Tracks that start from now on take the new speed; playing ones change it where they are.
    host::relaxed_store(x->speed, s);
    const std::int64_t n = set.count();
    for (std::int64_t k = 0; k < n; ++k) {
        kasbo_rec* t = set.at(k);
        TrackLock lock(t);
        if (t->playing && t->gspeed != s) rec_adjustspeed(t, t->trackspeed, s);
    }
    return 0;
}

int kasbo_setattr_trackspeed(kasbo* x, host::Attribute*, Atoms v) {
    if (v.empty() || !v[0].is_number()) return -1;
    if (!finite_or_report(x, "trackspeed", v[0].as_float())) return 0;
    const double s = clamp_speed(v[0].as_float());
    // The recorder's speed factor goes along because a track's own speed and this factor are
    // handled together, as in the call of rec_adjustspeed above.
    const double sp = host::relaxed_load(x->speed);
    kasbo_each_or_one(x, [&](kasbo_rec* t, bool) { rec_set_trackspeed(t, s, sp); });
    if (inlet_of(x) == 0) host::relaxed_store(x->trackspeed, s);
    return 0;
}

int kasbo_setattr_loop(kasbo* x, host::Attribute*, Atoms v) {
    if (v.empty() || !v[0].is_number()) return -1;
    const bool on = v[0].as_int() != 0;
    kasbo_each_or_one(x, [&](kasbo_rec* t, bool) { rec_set_loop(t, on); });
    if (inlet_of(x) == 0) host::relaxed_store(x->loop, static_cast<std::int8_t>(on));
    return 0;
}

int kasbo_setattr_mode(kasbo* x, host::Attribute*, Atoms v) {
    if (v.empty() || !v[0].is_number()) return -1;
    const bool on = v[0].as_int() != 0;
    kasbo_each_or_one(x, [&](kasbo_rec* t, bool) { rec_set_mode(t, on); });
    if (inlet_of(x) == 0) host::relaxed_store(x->mode, static_cast<std::int8_t>(on));
    return 0;
}

int kasbo_setattr_selection(kasbo* x, host::Attribute*, Atoms v) {
    if (v.size() < 2) {
        host::error(host::as_object(x), "selection requires two values");
        return 0;
    }
    double s[2];
    for (int k = 0; k < 2; ++k) {
        // An atom that is not a number counts as 0.
        const double a = v[k].is_number() ? v[k].as_float() : 0.0;
        if (!finite_or_report(x, "selection", a)) return 0;
        // Limits the value to 0 .. 1: the pair -0.2 1.5 becomes 0 1.
        s[k] = !(a > 0.0) ? 0.0 : (!(a < 1.0) ? 1.0 : a);
    }
    // A reversed pair such as 0.8 0.3 is ignored without a message and the old selection stays;
    // equal ends are accepted.
    if (s[0] > s[1]) return 0;
    kasbo_each_or_one(x, [&](kasbo_rec* t, bool) { rec_set_selection(t, s[0], s[1]); });
    if (inlet_of(x) == 0) {
        host::relaxed_store(x->selection[0], s[0]);
        host::relaxed_store(x->selection[1], s[1]);
    }
    return 0;
}

// ---- assist ----

void kasbo_assist(kasbo*, host::AssistKind kind, std::int64_t index, char* text) {
    if (kind == host::AssistKind::inlet) {
        if (index == 0) std::snprintf(text, host::kAssistTextSize, "Control Input for All Tracks");
        else std::snprintf(text, host::kAssistTextSize, "Track %ld Record/Control Input", static_cast<long>(index));
    } else {
        if (index == 0) std::snprintf(text, host::kAssistTextSize, "next Outputs list with Track and Duration");
        else std::snprintf(text, host::kAssistTextSize, "Track %ld Play Output", static_cast<long>(index));
    }
}

// ---- track set ----

std::int64_t count_from(Atoms args, std::int64_t fallback) {
    // Only arguments ahead of the first @attribute count: "kasbo @loop 1" keeps the fallback,
    // which is 1 for a new object and the present count when resizing. Numbers are limited, so 0
    // gives 1 track and 500 gives 128.
    const long plain = host::attr_args_offset(args);
    if (plain < 1) return fallback;
    const std::int64_t t = args[0].as_int();
    return t < 1 ? 1 : std::min(t, kKasboMaxTracks);
}

// Waits until no message inside a send holds a pin on the track set.
void wait_unpinned(kasbo* x) {
    while (std::atomic_ref<std::int64_t>(x->users).load(std::memory_order_seq_cst) != 0) std::this_thread::yield();
}

// Removes tracks n .. count-1: published first, then each one stopped and freed. Main thread, under
// a scheduler pause (so that no tick of a track runs, or waits for its lock, meanwhile), holding the
// recorder lock, not inside a send.
void remove_tracks(kasbo* x, std::int64_t n, bool ports) {
    const std::int64_t old = load_count(x);
    store_count(x, n);
    wait_unpinned(x);
    for (std::int64_t i = n; i < old; ++i) rec_stop(track_at(x, i));
    wait_unpinned(x);
    for (std::int64_t i = old - 1; i >= n; --i) {
        kasbo_rec* t = track_at(x, i);
        set_track(x, i, nullptr);
        if (ports) {
            if (x->proxies[i]) host::inlet_delete(x->proxies[i]);
            if (t->outlet) host::outlet_free(t->outlet);
        }
        x->proxies[i] = nullptr;
        rec_retire(t);
    }
}

// Adds or removes tracks with the track set locked. Main thread, not inside a send.
void change_track_count(kasbo* x, std::int64_t n) {
    TrackSet set(x);
    const std::int64_t old = set.count();
    if (n < old) {
        remove_tracks(x, n, true);
        return;
    }
    for (std::int64_t i = old; i < n; ++i) {
        kasbo_rec* t = rec_create(x, i, false);
        if (!t) break;
        x->proxies[i] = host::inlet_insert_proxy(host::as_object(x), static_cast<int>(i + 1));
        t->outlet = host::outlet_insert(host::as_object(x), static_cast<int>(i + 1), nullptr);
        set_track(x, i, t);
        store_count(x, i + 1);
    }
}

void kasbo_resizetracks(kasbo* x, std::int64_t n) {
    // Before the recorder lock: a tick or a timed message waiting for the lock must not keep the
    // pause (which the host's port changes take) from starting.
    host::SchedulerPause pause;
    host::Box* box = host::object_box(host::as_object(x));
    if (box) host::object_send(host::box_as_object(box), host::intern("dynlet_begin"), {});
    change_track_count(x, n);
    if (box) host::object_send(host::box_as_object(box), host::intern("dynlet_end"), {});
    const Atom a = Atom::of_int(load_count(x));
    host::object_set_box_arguments(host::as_object(x), Atoms(&a, 1));
}

// Declared ahead because the deferred form calls it and it in turn defers to that form.
void kasbo_kasbo(kasbo* x, Symbol* s, Atoms args);

void kasbo_kasbo_deferred(kasbo* x, Symbol* s, Atoms args) { kasbo_kasbo(x, s, args); }

void kasbo_kasbo(kasbo* x, Symbol* s, Atoms args) {
    // A resize within a send would wait for a track to become idle while that track may be the one
    // sending, and the send cannot end before this call returns. Deferred, the message runs again
    // from the top, so the same test is made once more.
    if (!host::is_main_thread() || kasbo_in_send(x)) {
        host::defer_low<kasbo_kasbo_deferred>(host::as_object(x), s, args);
        return;
    }
    const std::int64_t n = count_from(args, load_count(x));
    // With an unchanged count the ports and recorded tracks are left alone and just the attributes
    // are applied: "kasbo 4 @loop 1" on a 4-track recorder turns looping on.
    if (n != load_count(x)) kasbo_resizetracks(x, n);
    host::attr_args_apply(host::as_object(x), args);
}

kasbo* kasbo_new(Symbol*, Atoms args) {
    const std::int64_t n = count_from(args, 1);
    auto* x = host::object_alloc<kasbo>(s_kasbo_class);
    // Both tables are made at full size at once. Resizing then never moves them, which pinned
    // messages need, as they index the table while another thread may be resizing.
    x->tracks = host::mem_alloc_array<kasbo_rec*>(kKasboMaxTracks);
    x->proxies = host::mem_alloc_array<host::Inlet*>(kKasboMaxTracks);
    x->speed = 1.0;
    x->trackspeed = 1.0;
    x->filename = host::common_symbols().empty;
    // Ports are made from the right: the highest track first and the info outlet after all of
    // them, which leaves that outlet leftmost. Passing true leaves the outlet to rec_create; in
    // kasbo_resizetracks it is false and the caller inserts the outlet.
    for (std::int64_t i = n; i >= 1; --i) {
        x->proxies[i - 1] = host::inlet_new_proxy(host::as_object(x), static_cast<int>(i));
        set_track(x, i - 1, rec_create(x, i - 1, true));
    }
    x->count = n;
    x->infooutlet = host::outlet_new(host::as_object(x), nullptr);
    x->lock = host::critical_new();
    x->infodict = host::dictionary_register(host::dictionary_new(), &x->infoname);
    x->dumpdict = host::dictionary_register(host::dictionary_new(), &x->dumpname);
    kasbo_restore(x);
    kasbo_sync_new(x);
    kasbo_bind_new(x);
    // The attribute setters go through TrackSet and reach every track, so the lock, the count and
    // the tracks must exist before this call.
    host::attr_args_apply(host::as_object(x), args);
    return x;
}

void kasbo_free(kasbo* x) {
    // Before the recorder lock, as for a resize: no tick runs while the tracks go, whatever the
    // host's own hold of the callbacks around a free covers.
    host::SchedulerPause pause;
    {
        TrackSet set(x);
        remove_tracks(x, 0, false);
    }
    kasbo_sync_free(x);
    kasbo_bind_free(x);
    host::mem_free(x->tracks);
    host::mem_free(x->proxies);
    host::critical_free(x->lock);
    if (x->infodict) host::dictionary_free(x->infodict);
    if (x->dumpdict) host::dictionary_free(x->dumpdict);
}

void add_attr_meta(host::Attribute* a, const char* label, bool basic, const char* style = nullptr,
                   const char* category = nullptr) {
    host::attr_set_meta(a, "label", host::translate(label));
    if (style) host::attr_set_meta(a, "style", style);
    if (basic) host::attr_set_meta(a, "basic", "1");
    if (category) host::attr_set_meta(a, "category", host::translate(category));
}

}  // namespace

// ---- shared with the tracks ----

KasboSendScope::KasboSendScope(kasbo* x) : x_(x), prev_(t_send_scope) { t_send_scope = this; }
KasboSendScope::~KasboSendScope() { t_send_scope = prev_; }

bool kasbo_in_send(const kasbo* x) {
    // The whole list is searched, not just its head: if recorder A sends into recorder B and B
    // sends back into A, the innermost scope is B's, yet A is still sending further out.
    for (const KasboSendScope* s = t_send_scope; s; s = s->prev_)
        if (s->x_ == x) return true;
    return false;
}

// A pin does not shut out other messages; it merely keeps remove_tracks from taking tracks away.
// The pin must come before the count is read, as TrackSet does it.
void kasbo_pin(kasbo* x) { std::atomic_ref<std::int64_t>(x->users).fetch_add(1, std::memory_order_seq_cst); }
void kasbo_unpin(kasbo* x) { std::atomic_ref<std::int64_t>(x->users).fetch_sub(1, std::memory_order_seq_cst); }

TrackSet::TrackSet(kasbo* x) : x_(x), pinned_(kasbo_in_send(x)) {
    if (pinned_) kasbo_pin(x_);
    else host::critical_enter(x_->lock);
}
TrackSet::~TrackSet() {
    if (pinned_) kasbo_unpin(x_);
    else host::critical_exit(x_->lock);
}
std::int64_t TrackSet::count() const { return load_count(x_); }
kasbo_rec* TrackSet::at(std::int64_t i) const { return track_at(x_, i); }
void TrackSet::pin() {
    if (pinned_) return;
    kasbo_pin(x_);
    host::critical_exit(x_->lock);
    pinned_ = true;
}

const KasboSymbols& kasbo_symbols() { return s_syms; }

// Entry points for the other source files, which cannot use the templates above because those are
// local to this one; arg carries the caller's data to op unchanged.
void kasbo_for_inlet(kasbo* x, void (*op)(kasbo_rec*, void*), void* arg) {
    kasbo_each_or_one(x, [&](kasbo_rec* t, bool) { op(t, arg); });
}
// Unlike kasbo_for_inlet, this ignores the inlet and visits every track.
void kasbo_for_all(kasbo* x, void (*op)(kasbo_rec*, void*), void* arg) {
    TrackSet set(x);
    const std::int64_t n = set.count();
    for (std::int64_t k = 0; k < n; ++k) op(set.at(k), arg);
}

extern "C" HOST_EXPORT void ext_main(void*) {
    (void)host::common_symbols();
    kelvo_common_init();
    s_syms = {host::intern("track"), host::intern("end"), host::intern("tracks"), host::intern("events"),
              host::intern("length"), host::intern("timescale"), host::intern("autostarttime")};

    host::Class* c = host::class_new<kasbo_new, kasbo_free>("kasbo");
    host::class_set_flags(c, host::class_flag_saved_data);
    host::class_add_method<kasbo_int>(c, "int");
    host::class_add_method<kasbo_float>(c, "float");
    host::class_add_method<kasbo_rewind>(c, "rewind");
    host::class_add_method<kasbo_next>(c, "next");
    host::class_add_method<kasbo_play>(c, "play");
    host::class_add_method<kasbo_record>(c, "record");
    host::class_add_method<kasbo_touch>(c, "touch");
    host::class_add_method<kasbo_touchenable>(c, "touchenable");
    host::class_add_method<kasbo_touchdisable>(c, "touchdisable");
    host::class_add_method<kasbo_stop>(c, "stop");
    host::class_add_method<kasbo_definelengthandstop>(c, "definelengthandstop");
    host::class_add_method<kasbo_clear>(c, "clear");
    host::class_add_method<kasbo_list>(c, "list");
    host::class_add_method<kasbo_delay>(c, "delay");
    host::class_add_method<kasbo_first>(c, "first");
    host::class_add_method<kasbo_mute>(c, "mute");
    host::class_add_method<kasbo_unmute>(c, "unmute");
    host::class_add_method<kasbo_playat>(c, "playat");
    host::class_add_method<kasbo_playatms>(c, "playatms");
    host::class_add_method<kasbo_timescale>(c, "timescale");
    host::class_add_method<kasbo_bang>(c, "bang");
    host::class_add_method<kasbo_bang>(c, "info");
    host::class_add_method<kasbo_anything>(c, "anything");
    host::class_add_method<kasbo_assist>(c, "assist");
    host::class_add_method<kasbo_kasbo>(c, "kasbo");
    const Atom one = Atom::of_int(1);
    host::class_method_meta(c, "kasbo", "undocumented", Atoms(&one, 1));

    host::Attribute* a = host::class_add_attribute<&kasbo::length, nullptr, kasbo_setattr_length>(c, "length");
    add_attr_meta(a, "Length (All Tracks)", true);
    a = host::class_add_attribute<&kasbo::speed, nullptr, kasbo_setattr_speed>(c, "speed");
    add_attr_meta(a, "Speed Factor (All Tracks)", true);
    a = host::class_add_attribute<&kasbo::trackspeed, nullptr, kasbo_setattr_trackspeed>(c, "trackspeed");
    add_attr_meta(a, "Speed (All Tracks)", true);
    a = host::class_add_attribute<&kasbo::loop, nullptr, kasbo_setattr_loop>(c, "loop");
    add_attr_meta(a, "Looping (All Tracks)", true, "onoff");
    a = host::class_add_attribute<&kasbo::selection, nullptr, kasbo_setattr_selection>(c, "selection");
    add_attr_meta(a, "Loop Selection (All Tracks)", true);
    a = host::class_add_attribute<&kasbo::mode, nullptr, kasbo_setattr_mode>(c, "mode");
    add_attr_meta(a, "Automation Mode (All Tracks)", true, "onoff");
    a = host::class_add_attribute<&kasbo::nextmode>(c, "nextmode");
    add_attr_meta(a, "next Message Behavior", false, "enumindex");
    const Atom enums[2] = {Atom::of_symbol(host::translate("end")), Atom::of_symbol(host::translate("loop"))};
    host::attr_set_meta(a, "enumvals", Atoms(enums, 2));
    host::attr_set_clip(a, 0.0, 1.0);

    kasbo_file_setup(c);  // read, write, writejson, dump, dictionary, appendtodictionary, embed
    // Edits, transport sync and autostart.
    host::class_add_method<kasbo_msgaddevent>(c, "addevent");
    host::class_add_method<kasbo_msgdeleteeventat>(c, "deleteeventat");
    host::class_add_method<kasbo_msgdeleteeventat>(c, "cleareventat");
    kasbo_sync_setup_class(c);
    kasbo_bind_setup_class(c);

    host::class_method_doc(c, "record", "empties the tracks and records what reaches their inlets (with \"sync\" on at that moment, in transport ticks)");
    host::class_method_doc(c, "play", "plays the tracks from their selection start; a pass started with \"sync\" on counts transport ticks to its end, so switching \"sync\" takes effect at the next pass");
    host::class_method_doc(c, "stop", "stops playing and recording");
    host::class_method_doc(c, "clear", "empties the tracks; a playing track ends its pass at its pending tick");
    host::class_method_doc(c, "next", "outputs the next event of each track and reports track, delay and time");
    host::class_method_doc(c, "info", "fills the status dictionary and sends its name");
    host::class_method_doc(c, "anything", "at a track inlet: recorded; at the left inlet: ignored with the warning doesn't understand");
    host::class_method_doc(c, "addevent", "<time> <atoms>: inserts an event at a track inlet (\"int\" or \"float\" takes exactly one number)");
    host::class_method_doc(c, "deleteeventat", "<time> [atoms]: removes the events at that time and closes the gap");
    host::class_method_doc(c, "cleareventat", "<time> [atoms]: removes the events at that time, keeping later times");
    kasbo_document_class(c);  // the description, arguments, example and the other messages
    host::class_register(c, host::Namespace::box);
    s_kasbo_class = c;

    rec_setup_class();
}

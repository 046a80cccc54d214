// The host transport, its tempo source and time values.
//
// One lock guards the transport state and the schedule state of every time value. Owner calls
// (callbacks, "canschedule", "reschedule") and notifications run with the lock released, so they may
// call back into any function here.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <mutex>
#include <string_view>
#include <vector>

#include "core/scheduler.h"
#include "host/clock.h"
#include "host/notify.h"
#include "host/runtime.h"
#include "host/transport.h"
#include "host/transport_control.h"
#include "core/internal.h"

namespace host {

// The single tempo source is created with the transport. Callers pass its pointer as a handle: the
// functions below check it for null, then read the shared transport.
struct TempoSource {
    Object head;  // the sender of its notifications
};

enum class TimeUnit : std::uint8_t { ms, ticks, note, bbu };

// A time value holds an amount and its current schedule. The clock is set from the schedule
// fields, so after a change to the amount or the timeline the stored start point and grid are
// enough to work out a new target.
struct TimeValue {
    Object head;
    Object* owner;
    Symbol* attr;
    detail::TimeCallback fn;
    Clock* clock;
    std::uint32_t flags;
    // The value.
    TimeUnit unit;
    double amount;  // ms or ticks (a note value: its ticks)
    std::int64_t bars, beats;
    double units;
    Symbol* text;  // a note value or bars.beats.units as given
    // The schedule.
    bool scheduled;
    bool on_transport;  // follows the transport (everything but unquantized milliseconds)
    bool passed;        // a position that has fired or lies behind the transport
    double start_ms, start_ticks;
    double quantum;  // grid in ticks, 0 for none
    double target;   // tick at which it fires (on the transport)
};

namespace {

// Ticks closer than this count as equal (floating-point residue of ms <-> tick conversions).
constexpr double kTickEpsilon = 1e-6;

// The serial tells whether the client still lives, and separates it from a later object allocated
// at the same address.
struct Client {
    Object* object;
    std::uint64_t serial;
};

// Position is never counted up. It follows from a base point (base_ticks at base_time) and the
// tempo, so a change of tempo, a stop or a locate has to move the base point as well.
struct Transport {
    std::mutex mutex;
    bool running = false;
    double tempo = 120.0;
    int numerator = 4, denominator = 4;
    double base_ticks = 0.0;  // position at base_time
    double base_time = 0.0;   // logical time of the last start, tempo change or locate while running
    std::vector<TimeValue*> values;  // live time values in creation order
    std::vector<Client> clients;
    std::int64_t references = 0;
    TempoSource* source = nullptr;
    Class* time_value_class = nullptr;
    Symbol* canschedule = nullptr;
    Symbol* reschedule = nullptr;

    // ---- under the lock ----

    double ticks_per_ms() const { return tempo * kTicksPerQuarter / 60000.0; }
    // At 120 BPM a quarter lasts 60000 / 120 = 500 ms, so 500 ms gives kTicksPerQuarter ticks.
    double ms_to_ticks(double ms) const { return ms * tempo * kTicksPerQuarter / 60000.0; }
    double ticks_to_ms(double ticks) const { return ticks * 60000.0 / (tempo * kTicksPerQuarter); }
    // The denominator names the note that counts as a beat: in 6/8 a beat is 4/8, or half a
    // quarter.
    double ticks_per_beat() const { return 4.0 * kTicksPerQuarter / denominator; }

    // While stopped, base_ticks alone is the position and base_time is ignored.
    double ticks() const {
        return running ? base_ticks + (scheduler().now() - base_time) * ticks_per_ms() : base_ticks;
    }

    // Bars and beats of a position count from 1. In 4/4, bar 2 beat 3 with no units gives (1 * 4 +
    // 2) = 6 beats.
    double position_to_ticks(const runtime::BarsBeatsUnits& p) const {
        return static_cast<double>((p.bars - 1) * numerator + (p.beats - 1)) * ticks_per_beat() + p.units;
    }

    // The inverse of position_to_ticks under the current time signature. Six beats in 4/4: floor(6
    // / 4) = 1 full bar, leaving 2 beats, so bar 2, beat 3, units 0.
    runtime::BarsBeatsUnits position_of(double t) const {
        double beat = ticks_per_beat();
        double bar = numerator * beat;
        double bars = std::floor(t / bar);
        double rest = t - bars * bar;
        double beats = std::floor(rest / beat);
        return {static_cast<std::int64_t>(bars) + 1, static_cast<std::int64_t>(beats) + 1, rest - beats * beat};
    }

    // Converts with the current tempo and time signature, so the result for milliseconds or bars
    // and beats goes stale when those change. Tick and note amounts are fixed.
    double value_ticks(const TimeValue* tv) const {
        switch (tv->unit) {
            case TimeUnit::ms: return ms_to_ticks(tv->amount);
            case TimeUnit::ticks:
            case TimeUnit::note: return tv->amount;
            case TimeUnit::bbu:
                if (tv->flags & time_flag_position) return position_to_ticks({tv->bars, tv->beats, tv->units});
                // A duration counts its bars and beats from 0, unlike a position: one bar and no
                // beats in 4/4 is 4 beats, not the start of the song.
                return static_cast<double>(tv->bars * numerator + tv->beats) * ticks_per_beat() + tv->units;
        }
        return 0.0;
    }

    static bool is_position(const TimeValue* tv) { return (tv->flags & time_flag_position) != 0; }

    // Sets the clock for the target from the transport's current state, or leaves it unset to wait.
    void arm(TimeValue* tv) {
        if (!tv->scheduled || !tv->on_transport) return;
        double now = ticks();
        if (is_position(tv)) {
            // A position is only marked as passed while running. The tolerance keeps one that lies
            // exactly at the current tick from being skipped through rounding.
            if (!tv->passed && running && tv->target < now - kTickEpsilon) tv->passed = true;
            if (tv->passed || !running) {
                clock_unset(tv->clock);
                return;
            }
        } else if (tv->target <= now + kTickEpsilon) {
            // A duration that is already over fires at once, even with the transport stopped. It
            // goes through the clock because the lock is held here and time_value_fire takes the
            // same lock.
            clock_delay(tv->clock, 0.0);
            return;
        } else if (!running) {
            clock_unset(tv->clock);
            return;
        }
        // Measured from the base point, so repeated arming adds up no rounding. At 120 BPM with
        // base tick 0 at 0 ms, a target two quarters in falls at 1000 ms; at 250 ms the delay is
        // 750.
        double when = base_time + ticks_to_ms(tv->target - base_ticks);
        clock_delay(tv->clock, when - scheduler().now());
    }

    // Schedules from the stored start point and grid with the current value.
    void rearm(TimeValue* tv) {
        tv->scheduled = true;
        // Plain milliseconds run on logical time and ignore the transport. A grid puts even
        // milliseconds on the transport, since the grid is in ticks.
        tv->on_transport = is_position(tv) || tv->unit != TimeUnit::ms || tv->quantum > 0.0;
        if (!tv->on_transport) {
            // Counts from the original start, not from now: a 1000 ms value started at 200 and
            // rearmed at 700 still fires at 1200.
            clock_delay(tv->clock, tv->start_ms + tv->amount - scheduler().now());
            return;
        }
        // A position is an absolute tick, so its start point does not count; a duration is added
        // to the tick at which it was scheduled.
        double t = (is_position(tv) ? 0.0 : tv->start_ticks) + value_ticks(tv);
        if (tv->quantum > 0.0) {
            // Rounds up to the next grid line. With a quarter grid, 1.2 quarters goes to 2. A
            // target within the tolerance of a line stays on it; a bare ceil would push
            // 2.0000000001 on to 3.
            double x = t / tv->quantum;
            double n = std::round(x);
            if (std::fabs(x - n) * tv->quantum > kTickEpsilon) n = std::ceil(x);
            t = n * tv->quantum;
        }
        tv->target = t;
        // A position behind the transport is recorded as passed even when stopped, so that a later
        // start does not fire it. It remains scheduled, and a locate works this out afresh.
        tv->passed = is_position(tv) && t < ticks() - kTickEpsilon;
        arm(tv);
    }

    void unschedule(TimeValue* tv) {
        tv->scheduled = false;
        tv->passed = false;
        clock_unset(tv->clock);
    }

    // The serial is taken under the lock, so that ask_owners can check that the value still exists
    // before it touches the pointer.
    struct Taken {
        TimeValue* tv;
        std::uint64_t serial;
    };
    // Takes every time value scheduled on the transport off the schedule; a locate by `delta` moves
    // the start of durations with it.
    std::vector<Taken> take_transport_values(double delta) {
        std::vector<Taken> out;
        for (TimeValue* tv : values) {
            if (!tv->scheduled || !tv->on_transport) continue;
            unschedule(tv);
            // Keeps the time left across a locate. A duration of 100 ticks started at 40 has 40
            // left at tick 100; after a locate to 500 its start becomes 440 and its target 540.
            // The target itself is recomputed in rearm.
            tv->start_ticks += delta;
            out.push_back({tv, tv->head.state->serial});
        }
        return out;
    }
};

Transport& transport() {
    // Built on the first call, by the initializer of a function-local static, which C++ runs once
    // even if several threads arrive together.
    static Transport* t = [] {
        auto* tr = new Transport;  // lives for the whole process
        Class* c = detail::class_create("tempo_source", nullptr, nullptr, sizeof(TempoSource), kApiVersion);
        class_set_flags(c, class_flag_no_inlets);
        tr->source = object_alloc<TempoSource>(c);
        tr->time_value_class =
            detail::class_create("time_value", nullptr, nullptr, sizeof(TimeValue), kApiVersion);
        class_set_flags(tr->time_value_class, class_flag_no_inlets);
        tr->canschedule = intern("canschedule");
        tr->reschedule = intern("reschedule");
        return tr;
    }();
    return *t;
}

// Asks the owners of time values taken off the schedule whether the host schedules them again
// ("canschedule"), or lets them do it ("reschedule"). Called without the lock.
void ask_owners(const std::vector<Transport::Taken>& taken) {
    Transport& t = transport();
    for (const auto& [tv, serial] : taken) {
        if (!live_object(serial)) continue;  // freed by an earlier owner call
        {
            std::lock_guard lock(t.mutex);
            if (tv->scheduled) continue;  // its owner has scheduled it again meanwhile
        }
        auto can = find_method<CanScheduleCall>(tv->owner, t.canschedule);
        auto again = find_method<RescheduleCall>(tv->owner, t.reschedule);
        // "canschedule" decides when the owner has it. Without it, the host schedules unless the
        // owner has "reschedule". An owner that answers no and has no "reschedule" leaves the
        // value unscheduled.
        bool host_schedules = can ? can(tv->attr) != 0 : !again;
        if (host_schedules) {
            std::lock_guard lock(t.mutex);
            // Checked again because the lock was released during the owner's call, which may have
            // scheduled the value itself.
            if (!tv->scheduled) t.rearm(tv);
        } else if (again) {
            again(tv);
        }
    }
}

void notify_clients(Symbol* message) {
    Transport& t = transport();
    std::vector<Client> clients;
    {
        std::lock_guard lock(t.mutex);
        // Clients need not detach before they are freed; their entries are dropped at the next
        // notification.
        std::erase_if(t.clients, [](const Client& c) { return !live_object(c.serial); });
        clients = t.clients;
    }
    // Works on a copy, since a client may attach or detach during its notification. The second
    // check of the serial covers a client freed by an earlier one.
    for (const Client& c : clients)
        if (live_object(c.serial)) object_notify(c.object, common_symbols().empty, message, &t.source->head, t.source);
}

// A change of the transport's timeline: every time value on it is taken off and its owner asked.
template <class Change>
void change_timeline(Change&& change, const char* notification) {
    // `change` edits the transport under the lock and returns how far the position jumped, 0 when
    // it did not. Owners are asked before clients are notified, so clients find the values already
    // rescheduled where that applies.
    Transport& t = transport();
    std::vector<Transport::Taken> taken;
    {
        std::lock_guard lock(t.mutex);
        double delta = change(t);
        taken = t.take_transport_values(delta);
    }
    ask_owners(taken);
    notify_clients(intern(notification));
}

// Accepts digits only, so signs and spaces are refused, as are an empty string and a number too
// large for 64 bits.
bool parse_number(std::string_view s, std::int64_t& out) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc() && p == s.data() + s.size();
}

// "4n" .. "128n", with "d" (dotted) or "t" (triplet): its ticks, or a negative value.
double note_ticks(std::string_view s) {
    double factor = 1.0;
    if (!s.empty() && (s.back() == 'd' || s.back() == 't')) {
        factor = s.back() == 'd' ? 1.5 : 2.0 / 3.0;
        s.remove_suffix(1);
    }
    if (s.empty() || s.back() != 'n') return -1.0;
    s.remove_suffix(1);
    std::int64_t n = 0;
    // Only powers of two from 1 to 128 pass; n & (n - 1) is 0 just for those. For "8nd" the result
    // is 4 / 8 * 1.5 = 0.75 of a quarter, and for "4nt" two thirds of one.
    if (!parse_number(s, n) || n < 1 || n > 128 || (n & (n - 1)) != 0) return -1.0;
    return 4.0 * kTicksPerQuarter / static_cast<double>(n) * factor;
}

Atom number_atom(double v) {
    // Whole amounts become integers: 500.0 gives 500, 0.5 stays a float. The limit is 2^53, below
    // which a double holds every whole number exactly and the cast cannot overflow.
    if (v == std::floor(v) && std::fabs(v) < 9007199254740992.0) return Atom::of_int(static_cast<std::int64_t>(v));
    return Atom::of_float(v);
}

void time_value_fire(TimeValue* tv) {
    Transport& t = transport();
    detail::TimeCallback fn = nullptr;
    {
        std::lock_guard lock(t.mutex);
        // The value may have been unscheduled after its clock came due.
        if (!tv->scheduled) return;
        // A position stays scheduled so that a locate can arm it again; `passed` keeps a stop and
        // start from firing it twice. A duration is finished before its callback runs, so the
        // callback can schedule it anew.
        if (Transport::is_position(tv)) tv->passed = true;  // stays scheduled
        else tv->scheduled = false;
        fn = tv->fn;
    }
    // The value is not touched after this call, and the lock is free, so the callback may
    // reschedule it.
    if (fn) fn(tv->owner, tv);
}

}  // namespace

// ---------------------------------------------------------------- tempo sources

TempoSource* tempo_source_find(Symbol* name) {
    // There is one source, found by null or the empty symbol; other names find nothing.
    if (name && name != common_symbols().empty) return nullptr;
    return transport().source;
}

void tempo_source_retain(TempoSource* ts) {
    if (!ts) return;
    std::lock_guard lock(transport().mutex);
    ++transport().references;
}

void tempo_source_release(TempoSource* ts) {
    if (!ts) return;
    std::lock_guard lock(transport().mutex);
    if (transport().references > 0) --transport().references;
}

// Attaching twice leaves one entry, so a client gets each notification once. Both cases return 0.
int tempo_source_attach(TempoSource* ts, Object* client) {
    if (!ts || !client) return -1;
    Transport& t = transport();
    std::lock_guard lock(t.mutex);
    for (const Client& c : t.clients)
        if (c.object == client && c.serial == client->state->serial) return 0;
    t.clients.push_back({client, client->state->serial});
    return 0;
}

// Matches by address alone, which also removes a stale entry left by an earlier object there.
// Detaching a client that was not attached still returns 0.
int tempo_source_detach(TempoSource* ts, Object* client) {
    if (!ts || !client) return -1;
    Transport& t = transport();
    std::lock_guard lock(t.mutex);
    std::erase_if(t.clients, [&](const Client& c) { return c.object == client; });
    return 0;
}

double tempo_source_ticks(const TempoSource* ts) {
    if (!ts) return 0.0;
    std::lock_guard lock(transport().mutex);
    return transport().ticks();
}

double tempo_source_ms_to_ticks(const TempoSource* ts, double ms) {
    if (!ts) return 0.0;
    std::lock_guard lock(transport().mutex);
    return transport().ms_to_ticks(ms);
}

double tempo_source_ticks_to_ms(const TempoSource* ts, double ticks) {
    if (!ts) return 0.0;
    std::lock_guard lock(transport().mutex);
    return transport().ticks_to_ms(ticks);
}

double tempo_source_tempo(const TempoSource* ts) {
    if (!ts) return 0.0;
    std::lock_guard lock(transport().mutex);
    return transport().tempo;
}

bool tempo_source_running(const TempoSource* ts) {
    if (!ts) return false;
    std::lock_guard lock(transport().mutex);
    return transport().running;
}

// ---------------------------------------------------------------- time values

namespace detail {

TimeValue* time_value_new(Object* owner, Symbol* attr_name, TimeCallback fn, std::uint32_t flags) {
    if (!owner) return nullptr;
    Transport& t = transport();
    auto* tv = object_alloc<TimeValue>(t.time_value_class);
    if (!tv) return nullptr;
    tv->owner = owner;
    tv->attr = attr_name ? attr_name : common_symbols().empty;
    tv->fn = fn;
    tv->flags = flags;
    tv->unit = (flags & time_flag_ticks) ? TimeUnit::ticks : TimeUnit::ms;
    // The clock belongs to the time value's own object, from which the callback recovers the
    // record.
    tv->clock = detail::clock_new(&tv->head, [](Object* o) { time_value_fire(record_of<TimeValue>(o)); });
    std::lock_guard lock(t.mutex);
    // Added last, because the transport may set or unset the clock of any value in this list.
    t.values.push_back(tv);
    return tv;
}

// Unlike time_value_set, this also renews a running schedule. The start point is kept: a duration
// changed from one quarter to two halfway through ends two quarters after its original start, if
// the host does the scheduling.
int time_attribute_set(TimeValue* tv, Atoms values) {
    if (!tv || time_value_set_atoms(tv, values) != 0) return -1;
    Transport& t = transport();
    std::vector<Transport::Taken> taken;
    {
        std::lock_guard lock(t.mutex);
        if (!tv->scheduled) return 0;
        t.unschedule(tv);
        taken.push_back({tv, tv->head.state->serial});
    }
    ask_owners(taken);
    return 0;
}

void time_attribute_get(const TimeValue* tv, AtomVector& out) { time_value_get_atoms(tv, out); }

}  // namespace detail

void time_value_free(TimeValue* tv) {
    if (!tv) return;
    Transport& t = transport();
    {
        std::lock_guard lock(t.mutex);
        // Out of the list first, so that no change of the transport reaches the value while its
        // clock and object are being freed.
        std::erase(t.values, tv);
    }
    clock_free(tv->clock);
    object_free(&tv->head);
}

// Sets the amount only. A value already scheduled keeps its old target until it is rearmed.
// Negative, infinite and NaN amounts and unknown units return -1 and leave the value as it was.
int time_value_set(TimeValue* tv, double amount, Symbol* unit) {
    if (!tv || !std::isfinite(amount) || amount < 0.0) return -1;
    TimeUnit u;
    std::string_view name = unit ? unit->name : "";
    if (name.empty()) u = (tv->flags & time_flag_ticks) ? TimeUnit::ticks : TimeUnit::ms;
    else if (name == "ms") u = TimeUnit::ms;
    else if (name == "ticks") u = TimeUnit::ticks;
    else return -1;
    std::lock_guard lock(transport().mutex);
    tv->unit = u;
    tv->amount = amount;
    tv->text = nullptr;
    return 0;
}

// Takes a number, a number with a unit, or one symbol holding a note value or bars.beats.units.
// Anything else returns -1 with the value unchanged.
int time_value_set_atoms(TimeValue* tv, Atoms values) {
    if (!tv) return -1;
    if (values.size() == 1 && values[0].is_number()) return time_value_set(tv, values[0].as_float(), nullptr);
    if (values.size() == 2 && values[0].is_number() && values[1].is_symbol())
        return values[1].v.s->name[0] ? time_value_set(tv, values[0].as_float(), values[1].v.s) : -1;
    if (values.size() != 1 || !values[0].is_symbol()) return -1;

    Symbol* s = values[0].v.s;
    std::string_view text = s->name;
    double ticks = note_ticks(text);
    if (ticks >= 0.0) {
        std::lock_guard lock(transport().mutex);
        tv->unit = TimeUnit::note;
        tv->amount = ticks;
        tv->text = s;
        return 0;
    }
    auto bbu = runtime::parse_bars_beats_units(text);
    if (!bbu) return -1;
    // Positions start at bar 1, beat 1; zeros are valid in a duration.
    if ((tv->flags & time_flag_position) && (bbu->bars < 1 || bbu->beats < 1)) return -1;
    std::lock_guard lock(transport().mutex);
    tv->unit = TimeUnit::bbu;
    tv->bars = bbu->bars;
    tv->beats = bbu->beats;
    tv->units = bbu->units;
    tv->text = s;
    return 0;
}

void time_value_get_atoms(const TimeValue* tv, AtomVector& out) {
    if (!tv) return;
    std::lock_guard lock(transport().mutex);
    switch (tv->unit) {
        case TimeUnit::ms:
        case TimeUnit::ticks:
            out.push_back(number_atom(tv->amount));
            out.push_back(Atom::of_symbol(intern(tv->unit == TimeUnit::ms ? "ms" : "ticks")));
            break;
        case TimeUnit::note:
        // Returns the text as it was given, so what is read can be set again unchanged.
        case TimeUnit::bbu: out.push_back(Atom::of_symbol(tv->text)); break;
    }
}

double time_value_ticks(const TimeValue* tv) {
    if (!tv) return 0.0;
    std::lock_guard lock(transport().mutex);
    return transport().value_ticks(tv);
}

double time_value_ms(const TimeValue* tv) {
    if (!tv) return 0.0;
    std::lock_guard lock(transport().mutex);
    // Skips the trip through ticks, so milliseconds come back exactly and independent of tempo.
    if (tv->unit == TimeUnit::ms) return tv->amount;
    return transport().ticks_to_ms(transport().value_ticks(tv));
}

void time_value_schedule(TimeValue* tv, const TimeValue* quantize) {
    if (!tv) return;
    Transport& t = transport();
    std::lock_guard lock(t.mutex);
    // The grid is converted to ticks once, here. One given in milliseconds keeps this tempo's tick
    // size even if the tempo changes later: 500 ms at 120 BPM stays a quarter.
    double q = quantize ? t.value_ticks(quantize) : 0.0;
    tv->quantum = q > 0.0 ? q : 0.0;
    // Both clocks are noted, because a later change of the value can move it between logical time
    // and the transport.
    tv->start_ms = scheduler().now();
    tv->start_ticks = t.ticks();
    t.rearm(tv);
}

void time_value_stop(TimeValue* tv) {
    if (!tv) return;
    std::lock_guard lock(transport().mutex);
    transport().unschedule(tv);
}

bool time_value_is_scheduled(const TimeValue* tv) {
    if (!tv) return false;
    std::lock_guard lock(transport().mutex);
    return tv->scheduled;
}

TempoSource* time_value_tempo_source(const TimeValue*) { return transport().source; }

// ---------------------------------------------------------------- transport control

// Back to the initial transport (stopped at tick 0, 120 BPM, 4/4) with no time value scheduled.
static void transport_reset() {
    Transport& t = transport();
    std::lock_guard lock(t.mutex);
    t.running = false;
    t.tempo = 120.0;
    t.numerator = t.denominator = 4;
    t.base_ticks = t.base_time = 0.0;
    // Owners are not asked and clients are not notified, unlike in change_timeline; both lists
    // keep their entries.
    for (TimeValue* tv : t.values) t.unschedule(tv);
}

namespace runtime {

TransportState transport_state() {
    Transport& t = transport();
    std::lock_guard lock(t.mutex);
    TransportState s;
    s.running = t.running;
    s.ticks = t.ticks();
    s.tempo = t.tempo;
    s.timesig_numerator = t.numerator;
    s.timesig_denominator = t.denominator;
    // Derived from the tick already read, so the two fields describe the same moment.
    s.position = t.position_of(s.ticks);
    return s;
}

int transport_set_tempo(double bpm) {
    if (!std::isfinite(bpm) || !(bpm > 0.0)) return -1;
    {
        std::lock_guard lock(transport().mutex);
        // Setting the same tempo again neither reschedules nor notifies. The lock ends with this
        // block because change_timeline takes it itself.
        if (transport().tempo == bpm) return 0;
    }
    change_timeline(
        [bpm](Transport& t) {
            // The position so far must be fixed with the old tempo and base time before either
            // changes. After 1000 ms at 120 BPM it is 2 quarters; at 60 BPM the next one then
            // comes 1000 ms later.
            t.base_ticks = t.ticks();
            t.base_time = scheduler().now();
            t.tempo = bpm;
            return 0.0;
        },
        "tempo_changed");
    return 0;
}

int transport_set_time_signature(int numerator, int denominator) {
    if (numerator < 1 || numerator > 64 || denominator < 1 || denominator > 64 ||
        (denominator & (denominator - 1)) != 0)
        return -1;
    {
        std::lock_guard lock(transport().mutex);
        if (transport().numerator == numerator && transport().denominator == denominator) return 0;
    }
    change_timeline(
        [=](Transport& t) {
            // The tick position stays, but its reading in bars changes: 4 quarters in is bar 2
            // beat 1 in 4/4 and bar 2 beat 2 in 3/4.
            t.numerator = numerator;
            t.denominator = denominator;
            return 0.0;
        },
        "timesig_changed");
    return 0;
}

void transport_start() {
    Transport& t = transport();
    {
        std::lock_guard lock(t.mutex);
        if (t.running) return;
        t.base_time = scheduler().now();
        t.running = true;
        // Targets are in ticks, which stood still during the stop, so the clocks can be set again
        // without asking the owners.
        for (TimeValue* tv : t.values) t.arm(tv);
    }
    notify_clients(intern("started"));
}

void transport_stop() {
    Transport& t = transport();
    {
        std::lock_guard lock(t.mutex);
        if (!t.running) return;
        // Read before `running` is cleared; afterwards ticks() would return the old base and the
        // time played would be lost.
        t.base_ticks = t.ticks();
        t.running = false;
        for (TimeValue* tv : t.values) t.arm(tv);
    }
    notify_clients(intern("stopped"));
}

int transport_locate(double ticks) {
    if (!std::isfinite(ticks) || ticks < 0.0) return -1;
    change_timeline(
        [ticks](Transport& t) {
            // The jump has to be measured before the base point is overwritten.
            double delta = ticks - t.ticks();
            t.base_ticks = ticks;
            t.base_time = scheduler().now();
            return delta;
        },
        "located");
    return 0;
}

int transport_locate(const BarsBeatsUnits& position) {
    // Written as a negated comparison to refuse NaN too. Infinite units pass here but give an
    // infinite tick, which the other overload refuses.
    if (position.bars < 1 || position.beats < 1 || !(position.units >= 0.0)) return -1;
    return transport_locate(transport_position_to_ticks(position));
}

double transport_position_to_ticks(const BarsBeatsUnits& position) {
    std::lock_guard lock(transport().mutex);
    return transport().position_to_ticks(position);
}

BarsBeatsUnits transport_ticks_to_position(double ticks) {
    std::lock_guard lock(transport().mutex);
    return transport().position_of(ticks);
}

std::optional<BarsBeatsUnits> parse_bars_beats_units(std::string_view text) {
    std::int64_t field[3];
    for (int k = 0; k < 3; ++k) {
        std::size_t dot = text.find('.');
        if ((k < 2) == (dot == std::string_view::npos)) return std::nullopt;
        if (!parse_number(text.substr(0, dot), field[k])) return std::nullopt;
        text = k < 2 ? text.substr(dot + 1) : std::string_view{};
    }
    return BarsBeatsUnits{field[0], field[1], static_cast<double>(field[2])};
}

// Logical time starts again at 0: the scheduler drops its events and the main-thread queue its work,
// then the transport goes back to its initial state.
void reset_time() {
    scheduler().reset();
    main_queue().clear();
    transport_reset();
}

}  // namespace runtime

}  // namespace host

#pragma once
// Tempo sources and time values: tempo-aware time for objects.
//
// The host has one transport: a tempo in beats per minute, a time signature, and a position in
// ticks (480 per quarter note) that advances with logical time while the transport runs. A tempo
// source gives that position and converts milliseconds to ticks; the default one is found by the
// empty name.
//
// A time value is a duration or a transport position owned by an object, usually the value of a
// time attribute. Its text forms (as messages, "@name" arguments and what reading it yields):
//   250           a bare number: milliseconds, or ticks for a time value made with time_flag_ticks
//   250 ms        milliseconds
//   480 ticks     ticks
//   4n 8nd 16nt   note values 1n (a whole note, 1920 ticks) to 128n; "d" dotted (x 1.5),
//                 "t" triplet (x 2/3)
//   5.1.0         bars.beats.units; a duration (2.1.0 = two bars and a beat) or, for a time value made
//                 with time_flag_position, a position counted from 1.1.0 (5.1.0 = the start of bar 5)
// Beats are those of the time signature (a quarter note in 4/4, an eighth in 6/8); units are ticks.
//
// Scheduling a time value calls its callback once on the scheduler thread when its time comes:
//   - milliseconds (unquantized): after that much logical time, whatever the transport does;
//   - any other unit, or a quantized one: when the transport has advanced by its length in ticks
//     (it waits while the transport is stopped; a length of 0 fires at once);
//   - a position: when the running transport reaches it. A position stays scheduled after it fires
//     or when it has been passed, until it is stopped: it fires again after a locate puts the
//     transport before it.
// Quantized by another time value of length q ticks, the target tick moves up to the next multiple
// of q (a target on the grid stays). A quantize length of 0 means no quantization.
//
// When the transport locates, or its tempo or time signature changes, every time value scheduled on
// the transport (all but unquantized milliseconds) is taken off the schedule and its owner is asked:
//   1. "canschedule" (CanScheduleCall) with the time value's attribute name: when it answers non-zero,
//      the host schedules it again itself, keeping its target: the same position, or, for a
//      duration, the same number of ticks after its start (a locate moves the start with it).
//   2. Otherwise "reschedule" (RescheduleCall) with the time value: the owner schedules it again,
//      or leaves it stopped.
//   An owner with neither call is treated as answering non-zero. Setting a scheduled time value
//   through its attribute (a message or "@name") goes through the same requests.
#include <cstdint>
#include <string_view>
#include <type_traits>

#include "host/atom.h"
#include "host/attribute.h"
#include "host/export.h"
#include "host/object.h"

namespace host {

struct TempoSource;  // runtime-owned, lives for the whole process
struct TimeValue;    // owned by the object that created it

inline constexpr int kTicksPerQuarter = 480;

// ---- tempo sources ----

// The tempo source with that name; the empty name (or null) is the default, the host transport.
// Null when there is none. Any thread. The runtime owns the result.
HOST_API TempoSource* tempo_source_find(Symbol* name);
// A holder states its reference; sources are never freed while referenced. Main thread.
HOST_API void tempo_source_retain(TempoSource* ts);
HOST_API void tempo_source_release(TempoSource* ts);

// Notifications (NotifyCall, "notify") for an attached client, with the source's name, the source
// object as sender and the TempoSource* as data: "tempo_changed", "timesig_changed", "started",
// "stopped", "located". They come on the thread that changed the transport. A client that is freed
// is dropped by itself; otherwise it detaches in its destructor. Main thread; 0, or -1 on null.
HOST_API int tempo_source_attach(TempoSource* ts, Object* client);
HOST_API int tempo_source_detach(TempoSource* ts, Object* client);

// Current position in ticks (fractions kept). 0 for null. Main or scheduler thread.
HOST_API double tempo_source_ticks(const TempoSource* ts);
// Conversions at the current tempo. 0 for null. Main or scheduler thread.
HOST_API double tempo_source_ms_to_ticks(const TempoSource* ts, double ms);
HOST_API double tempo_source_ticks_to_ms(const TempoSource* ts, double ticks);
// Tempo in beats (quarter notes) per minute, and whether the transport runs. Main or scheduler thread.
HOST_API double tempo_source_tempo(const TempoSource* ts);
HOST_API bool tempo_source_running(const TempoSource* ts);

// ---- time values ----

enum TimeFlags : std::uint32_t {
    time_flag_none = 0,
    time_flag_ticks = 1u << 0,     // a bare number is ticks (otherwise milliseconds)
    time_flag_position = 1u << 1,  // the value is a transport position (see above)
};

// Host-internal calls of the owner, found with find_method (see above).
using CanScheduleCall = std::int64_t(Symbol* attr_name);
using RescheduleCall = void(TimeValue* tv);

namespace detail {
using TimeCallback = void (*)(Object* owner, TimeValue* tv);
HOST_API TimeValue* time_value_new(Object* owner, Symbol* attr_name, TimeCallback fn, std::uint32_t flags);
HOST_API int time_attribute_set(TimeValue* tv, Atoms values);
HOST_API void time_attribute_get(const TimeValue* tv, AtomVector& out);
}  // namespace detail

// A time value of `owner`, for the time attribute `attr_name` (or the empty symbol), unset (0).
// `F` is called on the scheduler thread each time it fires: void F(T*), or void F(T*, TimeValue*) to
// learn which one fired; nullptr for none. Main thread, normally in the owner's constructor. The owner
// frees it with time_value_free in its destructor.
template <auto F = nullptr>
TimeValue* time_value_new(Object* owner, Symbol* attr_name, std::uint32_t flags = time_flag_none) {
    if constexpr (std::is_same_v<decltype(F), std::nullptr_t>) {
        return detail::time_value_new(owner, attr_name, nullptr, flags);
    } else {
        using FT = detail::fn_traits<decltype(F)>;
        using T = typename FT::record;
        if constexpr (std::is_same_v<decltype(F), void (*)(T*)>) {
            return detail::time_value_new(
                owner, attr_name, [](Object* o, TimeValue*) { F(detail::record_of<T>(o)); }, flags);
        } else {
            static_assert(std::is_same_v<decltype(F), void (*)(T*, TimeValue*)>,
                          "a time value callback is void(T*) or void(T*, TimeValue*)");
            return detail::time_value_new(
                owner, attr_name, [](Object* o, TimeValue* tv) { F(detail::record_of<T>(o), tv); }, flags);
        }
    }
}
// Stops and frees it. Main thread.
HOST_API void time_value_free(TimeValue* tv);

// Sets the value to `amount` (>= 0) in the unit "ms" or "ticks" (null: the bare-number unit).
// A scheduled time value keeps its pending firing; schedule it again to apply the new value.
// 0, or -1 when refused (the value is kept). Main or scheduler thread.
HOST_API int time_value_set(TimeValue* tv, double amount, Symbol* unit);
// Sets the value from its text forms as atoms ("4n", "5.1.0", "100 ms", "480 ticks", 250). Otherwise
// as time_value_set.
HOST_API int time_value_set_atoms(TimeValue* tv, Atoms values);
// The value in its text form (what time_value_set_atoms takes back), appended to `out`.
HOST_API void time_value_get_atoms(const TimeValue* tv, AtomVector& out);

// Length in ticks: a position's tick, milliseconds at the current tempo; 0 when unset or null.
// Main or scheduler thread.
HOST_API double time_value_ticks(const TimeValue* tv);
// Length in milliseconds at the current tempo. 0 when unset or null.
HOST_API double time_value_ms(const TimeValue* tv);

// Schedules the callback (see above), quantized by `quantize` unless that is null or of length 0.
// Scheduling a scheduled time value moves it. Main or scheduler thread.
HOST_API void time_value_schedule(TimeValue* tv, const TimeValue* quantize);
// Cancels it: the callback no longer fires. Main or scheduler thread.
HOST_API void time_value_stop(TimeValue* tv);
HOST_API bool time_value_is_scheduled(const TimeValue* tv);
// The tempo source it follows (the default one). Any thread; owned by the runtime.
HOST_API TempoSource* time_value_tempo_source(const TimeValue* tv);

// A time attribute: class_add_time_attribute<&rec::quantize>(c, "quantize") for a field
// `TimeValue* quantize` that the constructor creates with time_value_new. Messages and "@name"
// arguments set it in the text forms above; reading it yields its text form. Main thread, set-up.
// The attribute is owned by the class.
namespace detail {
template <auto Member>
struct time_attribute_access {
    using T = typename field_traits<decltype(Member)>::record;
    static void get(T* x, Attribute*, AtomVector& out) { time_attribute_get(x->*Member, out); }
    static int set(T* x, Attribute*, Atoms values) { return time_attribute_set(x->*Member, values); }
};
}  // namespace detail
template <auto Member>
Attribute* class_add_time_attribute(Class* c, std::string_view name) {
    using FT = detail::field_traits<decltype(Member)>;
    static_assert(std::is_same_v<typename FT::field, TimeValue*>, "a time attribute's field is a TimeValue*");
    using Acc = detail::time_attribute_access<Member>;
    return class_add_accessor_attribute<&Acc::get, &Acc::set>(c, name, AttrType::atom, 2);
}

}  // namespace host

// kasbo and the host transport: "sync", the synced scheduling step with "quantize", the tracks' time
// values, "autostart" and "autostarttime", and the host's "canschedule" and "reschedule" requests.
//
// With "sync" on, a track's next tick is its time value set to a number of ticks; a pass started
// while synced counts its elapsed time in transport ticks (rec_now). Where the behaviour is ours to
// choose, or the plain reading would go wrong, it goes like this:
//   - A pass goes on in the units it started with: "sync" switched during a pass takes effect at the
//     next start of a pass (a loop's restart too). A recording likewise keeps the units of "record".
//   - A synced recorded delay is the difference of the tempo source's tick positions (now minus the
//     last event's), so a tempo change inside a gap is counted as the transport moved;
//     "definelengthandstop" measures a synced length the same way from "record".
//   - The quantize grid counts from the pass's origin, the transport tick where the pass's position
//     0 would have been: a pass started at a selection start S lands on the grid like one from 0.
//   - Each track's time value belongs to the track itself (not to the recorder), so its callback
//     reaches the track directly (no table from time values to tracks is needed), and a firing the
//     scheduler took just before the track was removed finds it alive, like its clock.
//   - The host keeps the target of the tracks' time values across tempo changes and locates (the
//     track answers "canschedule" with 1), so a tempo change every 100 ms cannot starve a long
//     wait. "reschedule" acts on the time value it is handed, whatever "sync" is now.
//   - A quantized re-timing (not a step of the pass) aims at now + r on the grid; a delay that comes
//     out negative or not finite is handed to the time value as 0.
#include <cmath>

#include "kasbo.h"

using host::Atom;
using host::Atoms;
using host::Symbol;

namespace {

// rec_tick: the callback of every track's time value runs that track's clock tick.
void rec_tick(kasbo_rec* t, host::TimeValue*) { rec_clocktick_entry(t); }

std::int64_t rec_canschedule(kasbo_rec*, Symbol*) { return 1; }

void rec_reschedule(kasbo_rec* t, host::TimeValue* tv) {
    TrackLock lock(t);
    if (t->owner && tv == t->timeobject && t->armed && t->armedtv)
        host::time_value_schedule(tv, t->owner->quantize);
}

void kasbo_autostart(kasbo* x) { kasbo_for_all(x, [](kasbo_rec* t, void*) { rec_play(t); }, nullptr); }

int kasbo_setattr_autostart(kasbo* x, host::Attribute*, Atoms v) {
    if (v.empty() || !v[0].is_number()) return -1;
    const std::int8_t on = v[0].as_int() != 0 ? 1 : 0;
    host::relaxed_store(x->autostart, on);
    if (on) host::time_value_schedule(x->autostarttime, nullptr);
    else host::time_value_stop(x->autostarttime);
    return 0;
}

std::int64_t kasbo_canschedule(kasbo* x, Symbol* name) {
    if (name == kasbo_symbols().autostarttime) return host::relaxed_load(x->autostart);
    return 0;
}

void kasbo_reschedule(kasbo* x, host::TimeValue* tv) {
    if (tv == x->autostarttime) {
        if (host::relaxed_load(x->autostart)) host::time_value_schedule(tv, nullptr);
    }
}

}  // namespace

host::TempoSource* rec_temposource(const kasbo_rec* t) {
    return t->timeobject ? host::time_value_tempo_source(t->timeobject) : nullptr;
}

void kasbo_clockdelay_synced(kasbo_rec* t, bool advance, double r) {
    kasbo* x = t->owner;
    const double q = host::time_value_ticks(x->quantize);
    double v = r;
    if (q != 0.0) {
        const double now = host::tempo_source_ticks(host::time_value_tempo_source(x->interval));
        // x = (origin + schedtotal + r) / q, the origin being the pass's (its start when the pass
        // starts at 0; moved by speed changes and re-timings so that schedtotal counts from it).
        const double target = advance ? t->passorigin + t->schedtotal + r : now + r;
        const double xq = target / q;
        double n = std::trunc(xq);
        if (xq - n > 0.49) n = n + 1.0;
        v = n * q - now;
    }
    if (!(v > 0.0) || !std::isfinite(v)) v = 0.0;
    host::time_value_set(t->timeobject, v, host::intern("ticks"));
    host::time_value_schedule(t->timeobject, nullptr);
}

host::TimeValue* rec_timeobject_new(kasbo_rec* t) {
    return host::time_value_new<rec_tick>(host::as_object(t), kasbo_symbols().track, host::time_flag_ticks);
}

void rec_sync_setup_class(host::Class* c) {
    host::class_add_method<rec_canschedule>(c, "canschedule");
    host::class_add_method<rec_reschedule>(c, "reschedule");
}

void kasbo_sync_new(kasbo* x) {
    host::Object* o = host::as_object(x);
    x->interval = host::time_value_new(o, host::intern("interval"), host::time_flag_ticks);
    x->quantize = host::time_value_new(o, host::intern("quantize"), host::time_flag_ticks);
    x->autostarttime = host::time_value_new<kasbo_autostart>(o, kasbo_symbols().autostarttime, host::time_flag_position);
}

void kasbo_sync_free(kasbo* x) {
    host::time_value_free(x->autostarttime);
    host::time_value_free(x->quantize);
    host::time_value_free(x->interval);
}

void kasbo_sync_setup_class(host::Class* c) {
    host::Attribute* a = host::class_add_attribute<&kasbo::sync>(c, "sync");
    host::attr_set_meta(a, "style", "onoff");
    host::attr_set_meta(a, "label", host::translate("Sync to Transport"));
    host::attr_set_meta(a, "basic", "1");
    host::attr_set_meta(a, "category", host::translate("Timing"));
    a = host::class_add_attribute<&kasbo::autostart, nullptr, kasbo_setattr_autostart>(c, "autostart");
    host::attr_set_meta(a, "style", "onoff");
    host::attr_set_meta(a, "label", host::translate("Autostart"));
    host::attr_set_meta(a, "category", host::translate("Timing"));
    host::attr_set_meta(a, "basic", "1");
    a = host::class_add_time_attribute<&kasbo::interval>(c, "interval");
    host::attr_set_meta(a, "label", host::translate("Interval"));
    host::attr_set_meta(a, "invisible", "1");
    a = host::class_add_time_attribute<&kasbo::quantize>(c, "quantize");
    host::attr_set_meta(a, "label", host::translate("Quantization"));
    a = host::class_add_time_attribute<&kasbo::autostarttime>(c, "autostarttime");
    host::attr_set_meta(a, "label", host::translate("Autostart Time"));
    host::class_add_method<kasbo_canschedule>(c, "canschedule");
    host::class_add_method<kasbo_reschedule>(c, "reschedule");
}

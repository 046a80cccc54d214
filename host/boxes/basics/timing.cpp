// Timing boxes: metro, delay and loadbang.
//
// metro <ms>: "bang" or a non-zero number starts it (a bang at once, then one every interval);
// "stop" or 0 stops it; the right inlet sets the interval (at least 1 ms), taken up at the next bang.
// delay <ms>: "bang" sends a bang after the delay (a new bang moves it), "stop" cancels, a number
// on the left sets the delay and starts it, the right inlet only sets the delay.
// loadbang: a bang when the patch it sits in has loaded (and on "bang").
//
// Clock callbacks run on the scheduler thread; settings are single fields read there once.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>

#include "basics.h"
#include "host/clock.h"
#include "host/host.h"
#include "host/value.h"

namespace {

using host::Atoms;
using host::Symbol;

double clamp_interval(double ms, double least) { return std::isfinite(ms) ? std::max(ms, least) : least; }

// ---------------------------------------------------------------- metro

struct metro {
    host::Object head;
    double interval;  // ms (shared with the scheduler thread)
    bool on;          // shared with the scheduler thread
    host::Clock* clock;
    host::Outlet* out;
};
host::Class* s_metro_class = nullptr;

void metro_tick(metro* x) {
    if (!host::relaxed_load(x->on)) return;
    host::clock_delay(x->clock, host::relaxed_load(x->interval));
    host::send_bang(x->out);
}
metro* metro_new(Symbol*, Atoms args) {
    double interval = 5.0;
    if (!basics::args::at_most(args, 1, "[interval in ms]") || !basics::args::number(args, 0, "the interval (ms)", &interval))
        return nullptr;
    auto* x = host::object_alloc<metro>(s_metro_class);
    if (!x) return nullptr;
    x->interval = clamp_interval(interval, 1.0);
    host::inlet_new_proxy(host::as_object(x), 1);
    x->out = host::outlet_new(host::as_object(x), "bang");
    x->clock = host::clock_new<metro_tick>(host::as_object(x));
    return x;
}
void metro_free(metro* x) { host::clock_free(x->clock); }
void metro_start(metro* x) {
    host::relaxed_store(x->on, true);
    metro_tick(x);
}
void metro_stop(metro* x) {
    host::relaxed_store(x->on, false);
    host::clock_unset(x->clock);
}
void metro_float(metro* x, double v) {
    if (host::current_inlet(host::as_object(x)) == 1) host::relaxed_store(x->interval, clamp_interval(v, 1.0));
    else if (v != 0.0) metro_start(x);
    else metro_stop(x);
}
void metro_int(metro* x, std::int64_t v) { metro_float(x, static_cast<double>(v)); }
void metro_bang(metro* x) {
    if (host::current_inlet(host::as_object(x)) == 0) metro_start(x);
}
void metro_assist(metro*, host::AssistKind kind, std::int64_t index, char* text) {
    const char* s = kind == host::AssistKind::outlet ? "Bang Every Interval"
                    : index == 0                      ? "bang or 1 Starts, stop or 0 Stops"
                                                      : "Interval in ms";
    std::snprintf(text, host::kAssistTextSize, "%s", s);
}

// ---------------------------------------------------------------- delay

struct delay {
    host::Object head;
    double ms;  // main or scheduler thread, whichever sends the messages
    host::Clock* clock;
    host::Outlet* out;
};
host::Class* s_delay_class = nullptr;

void delay_tick(delay* x) { host::send_bang(x->out); }
delay* delay_new(Symbol*, Atoms args) {
    double ms = 0.0;
    if (!basics::args::at_most(args, 1, "[delay in ms]") || !basics::args::number(args, 0, "the delay (ms)", &ms))
        return nullptr;
    auto* x = host::object_alloc<delay>(s_delay_class);
    if (!x) return nullptr;
    x->ms = clamp_interval(ms, 0.0);
    host::inlet_new_proxy(host::as_object(x), 1);
    x->out = host::outlet_new(host::as_object(x), "bang");
    x->clock = host::clock_new<delay_tick>(host::as_object(x));
    return x;
}
void delay_free(delay* x) { host::clock_free(x->clock); }
void delay_bang(delay* x) {
    if (host::current_inlet(host::as_object(x)) == 0) host::clock_delay(x->clock, host::relaxed_load(x->ms));
}
void delay_float(delay* x, double v) {
    host::relaxed_store(x->ms, clamp_interval(v, 0.0));
    if (host::current_inlet(host::as_object(x)) == 0) delay_bang(x);
}
void delay_int(delay* x, std::int64_t v) { delay_float(x, static_cast<double>(v)); }
void delay_stop(delay* x) { host::clock_unset(x->clock); }
void delay_assist(delay*, host::AssistKind kind, std::int64_t index, char* text) {
    const char* s = kind == host::AssistKind::outlet ? "Delayed Bang"
                    : index == 0                      ? "bang Starts, stop Cancels, a Number Sets and Starts"
                                                      : "Delay in ms";
    std::snprintf(text, host::kAssistTextSize, "%s", s);
}

// ---------------------------------------------------------------- loadbang

struct loadbang {
    host::Object head;
    host::Outlet* out;
};
host::Class* s_loadbang_class = nullptr;

loadbang* loadbang_new(Symbol*, Atoms args) {
    if (!basics::args::at_most(args, 0, "none")) return nullptr;
    auto* x = host::object_alloc<loadbang>(s_loadbang_class);
    if (!x) return nullptr;
    x->out = host::outlet_new(host::as_object(x), "bang");
    return x;
}
void loadbang_free(loadbang*) {}
void loadbang_loadbang(loadbang* x) { host::send_bang(x->out); }
void loadbang_assist(loadbang*, host::AssistKind, std::int64_t, char* text) {
    std::snprintf(text, host::kAssistTextSize, "%s", "Bang When the Patch Has Loaded");
}

}  // namespace

namespace basics {
void timing_setup() {
    host::Class* c = host::class_new<metro_new, metro_free>("metro");
    host::class_add_method<metro_bang>(c, "bang");
    host::class_add_method<metro_int>(c, "int");
    host::class_add_method<metro_float>(c, "float");
    host::class_add_method<metro_stop>(c, "stop");
    host::class_add_method<metro_assist>(c, "assist");
    host::class_register(c, host::Namespace::box);
    s_metro_class = c;

    c = host::class_new<delay_new, delay_free>("delay");
    host::class_add_method<delay_bang>(c, "bang");
    host::class_add_method<delay_int>(c, "int");
    host::class_add_method<delay_float>(c, "float");
    host::class_add_method<delay_stop>(c, "stop");
    host::class_add_method<delay_assist>(c, "assist");
    host::class_register(c, host::Namespace::box);
    s_delay_class = c;

    c = host::class_new<loadbang_new, loadbang_free>("loadbang");
    host::class_add_method<loadbang_loadbang>(c, "loadbang");
    host::class_add_method<loadbang_loadbang>(c, "bang");
    host::class_add_method<loadbang_assist>(c, "assist");
    host::class_register(c, host::Namespace::box);
    s_loadbang_class = c;
}
}  // namespace basics

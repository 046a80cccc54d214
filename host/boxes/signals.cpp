// The runtime's own signal boxes: out~ (render output), in~ (render input), sig~ (a constant),
// line~ (a linear ramp) and snapshot~ (signal to number).
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "boxes/boxes.h"
#include "host/clock.h"
#include "host/dsp.h"
#include "host/value.h"
// out~ and in~ add into and read the runtime's output and input buses.
#include "audio/dsp_internal.h"

namespace host {
namespace {

// Falls back when there is no argument before the "@" settings or it isn't a number. out_new and
// in_new call channel_count_argument first, so there the clamp changes nothing; it bounds the
// result for a caller that has not checked.
std::int64_t channel_argument(Atoms args, std::int64_t fallback) {
    if (attr_args_offset(args) < 1 || !args[0].is_number()) return fallback;
    return std::clamp<std::int64_t>(args[0].as_int(), 1, 64);
}

// Creation arguments. A box given a wrong one is not made: the constructor posts why (the loader
// names the box) and returns null.
std::string shown(const Atom& a) { return a.is_symbol() ? "\"" + std::string(a.v.s->name) + "\"" : atom_to_text(a); }

// At most one leading argument, a finite number, named `what` in the error.
bool number_argument(Atoms args, const char* form, const char* what) {
    // Counts just the arguments in front of the first "@" setting, so settings never trip the
    // limit of one.
    const long n = attr_args_offset(args);
    if (n > 1) {
        error(nullptr, "takes at most 1 argument (%s), not %ld", form, n);
        return false;
    }
    // is_number comes first, so as_float is read from a number only. No argument at all passes:
    // the constructors then use their own default.
    if (n == 1 && (!args[0].is_number() || !std::isfinite(args[0].as_float()))) {
        error(nullptr, "%s must be a number, not %s", what, shown(args[0]).c_str());
        return false;
    }
    return true;
}

// At most one leading argument, a channel count from 1 to 64.
bool channel_count_argument(Atoms args) {
    const long n = attr_args_offset(args);
    if (n > 1) {
        error(nullptr, "takes at most 1 argument ([channels]), not %ld", n);
        return false;
    }
    // The comparison with trunc turns down fractions such as 2.5 and also NaN, which is unequal to
    // itself; the range tests catch the infinities, which trunc leaves as they are.
    if (n == 1 && (!args[0].is_number() || args[0].as_float() != std::trunc(args[0].as_float()) || args[0].as_float() < 1 ||
                   args[0].as_float() > 64)) {
        error(nullptr, "the channel count must be a whole number from 1 to 64, not %s", shown(args[0]).c_str());
        return false;
    }
    return true;
}

// ---------------------------------------------------------------- out~

struct out_obj {
    SignalObject head;
    // Kept from creation so that out_free gives back the same count that out_new added to the
    // engine.
    std::int64_t channels;
};
// Filled in by register_signal_boxes; out_new allocates from it, so registration has to come
// before the first box.
Class* s_out_class = nullptr;

// The argument is checked before anything is allocated or added to the engine, so returning null
// leaves nothing to undo. Without an argument the box has 2 channels.
out_obj* out_new(Symbol*, Atoms args) {
    if (!channel_count_argument(args)) return nullptr;
    auto* x = object_alloc<out_obj>(s_out_class);
    x->channels = channel_argument(args, 2);
    signal_setup(as_object(x), static_cast<int>(x->channels));
    // With this flag one connection can bring several channels, so out_perform64 must not take the
    // number of input vectors to be equal to `channels`.
    signal_set_flags(as_object(x), signal_flag_multichannel_inputs);
    // Must be matched by remove_output_channels with the same count, which out_free does;
    // `channels` must therefore not change during the box's life.
    dsp_engine().add_output_channels(static_cast<int>(x->channels));
    return x;
}
void out_free(out_obj* x) {
    signal_free(as_object(x));
    dsp_engine().remove_output_channels(static_cast<int>(x->channels));
}

// Input vectors are the inlets' channels in order (a multichannel connection brings all of its
// channels); the first `channels` of them go to the output channels.
void out_perform64(out_obj* x, double* const* ins, std::int64_t nins, double* const*, std::int64_t, std::int64_t n) {
    // With `channels` = 2 and five input vectors, vectors 0 and 1 are used and 2 to 4 are dropped;
    // with one vector, just output channel 0 is added to.
    std::int64_t used = std::min(nins, x->channels);
    for (std::int64_t c = 0; c < used; ++c) {
        double* bus = dsp_engine().output_vector(static_cast<int>(c));
        // A channel for which the engine gives no vector is skipped, and the later ones are still
        // tried.
        if (!bus) continue;
        // Adds rather than assigns, so several out~ boxes mix on the same channels. Assigning
        // would let the box that runs last wipe out the others.
        for (std::int64_t i = 0; i < n; ++i) bus[i] += ins[c][i];
    }
}
void out_dsp64(out_obj* x, DspChain* chain, const std::int16_t*, double, std::int64_t, std::int64_t) {
    dsp_add<out_perform64>(chain, x);
}
// The index counts from 0 and the text from 1, so inlet 0 reads "Output Channel 1". For other
// kinds the text is left as it came.
void out_assist(out_obj*, AssistKind kind, std::int64_t index, char* text) {
    if (kind == AssistKind::inlet) std::snprintf(text, kAssistTextSize, "(signal) Output Channel %lld", static_cast<long long>(index + 1));
}

// ---------------------------------------------------------------- in~

struct in_obj {
    SignalObject head;
    // Number of signal outlets made by in_new; outlet c plays input channel c.
    std::int64_t channels;
};
Class* s_in_class = nullptr;

// One inlet is set up although in_perform64 takes no input from it; the channel count decides the
// outlets alone, 1 by default.
in_obj* in_new(Symbol*, Atoms args) {
    if (!channel_count_argument(args)) return nullptr;
    auto* x = object_alloc<in_obj>(s_in_class);
    x->channels = channel_argument(args, 1);
    signal_setup(as_object(x), 1);
    for (std::int64_t c = 0; c < x->channels; ++c) outlet_new(as_object(x), "signal");
    return x;
}
void in_free(in_obj* x) { signal_free(as_object(x)); }
// Copies the input bus without changing it, so several in~ boxes can play the same channels. An
// outlet whose channel has no input vector is filled with zeros, so it carries silence instead of
// being left unwritten.
void in_perform64(in_obj*, double* const*, std::int64_t, double* const* outs, std::int64_t nouts, std::int64_t n) {
    for (std::int64_t c = 0; c < nouts; ++c) {
        const double* src = dsp_engine().input_vector(static_cast<int>(c));
        if (src) std::memcpy(outs[c], src, static_cast<std::size_t>(n) * sizeof(double));
        else std::memset(outs[c], 0, static_cast<std::size_t>(n) * sizeof(double));
    }
}
void in_dsp64(in_obj* x, DspChain* chain, const std::int16_t*, double, std::int64_t, std::int64_t) {
    dsp_add<in_perform64>(chain, x);
}
void in_assist(in_obj*, AssistKind kind, std::int64_t index, char* text) {
    if (kind == AssistKind::outlet) std::snprintf(text, kAssistTextSize, "(signal) Input Channel %lld", static_cast<long long>(index + 1));
    else std::snprintf(text, kAssistTextSize, "%s", "(nothing) The input file (patchrun -i) feeds the outlets");
}

// ---------------------------------------------------------------- sig~

struct sig_obj {
    SignalObject head;
    double value;  // shared with the audio thread (relaxed atomic access)
};
Class* s_sig_class = nullptr;

sig_obj* sig_new(Symbol*, Atoms args) {
    if (!number_argument(args, "[value]", "the value")) return nullptr;
    auto* x = object_alloc<sig_obj>(s_sig_class);
    signal_setup(as_object(x), 1);
    outlet_new(as_object(x), "signal");
    // A plain store will do here, since sig_perform64 reads the value only after sig_dsp64 has
    // added it to a chain.
    x->value = attr_args_offset(args) > 0 ? args[0].as_float() : 0.0;
    return x;
}
void sig_free(sig_obj* x) { signal_free(as_object(x)); }
// Relaxed order is enough because the value stands alone: no other data has to become visible
// along with it.
void sig_float(sig_obj* x, double v) { relaxed_store(x->value, v); }
void sig_perform64(sig_obj* x, double* const*, std::int64_t, double* const* outs, std::int64_t, std::int64_t n) {
    // Loaded once, so the whole vector holds one value; a "float" arriving meanwhile shows as a
    // step at a later vector's start.
    double v = relaxed_load(x->value);
    for (std::int64_t i = 0; i < n; ++i) outs[0][i] = v;
}
void sig_dsp64(sig_obj* x, DspChain* chain, const std::int16_t*, double, std::int64_t, std::int64_t) {
    dsp_add<sig_perform64>(chain, x);
}
void sig_assist(sig_obj*, AssistKind kind, std::int64_t, char* text) {
    std::snprintf(text, kAssistTextSize, "%s", kind == AssistKind::inlet ? "(float) Value to Output" : "(signal) Constant Value");
}

// ---------------------------------------------------------------- line~

// "target time" ramps linearly from the current value to the target in `time` ms, starting with
// the next vector; a single number jumps there.
struct line_obj {
    SignalObject head;
    // A request is this target, request_ms and a step of request_serial, written in that order by
    // line_request. The audio thread compares the serial with seen_serial to notice it, so
    // repeating the same target still counts as a new request.
    double request_target;  // written by the handlers, read by the audio thread
    double request_ms;
    std::int64_t request_serial;
    std::int64_t seen_serial;  // audio thread only
    // The ramp's state, moved on by line_perform64: the value last output and what is added to it
    // per sample.
    double current, increment;
    // Samples left in the ramp; at 0 the output holds `current`.
    std::int64_t remaining;
    // The audio thread's own copy of request_target, so a ramp under way keeps its end point until
    // the next request is taken up.
    double target;
    // Turns request_ms into samples: 48 at a rate of 48000 Hz.
    double samples_per_ms;
};
Class* s_line_class = nullptr;

line_obj* line_new(Symbol*, Atoms args) {
    if (!number_argument(args, "[start]", "the start value")) return nullptr;
    auto* x = object_alloc<line_obj>(s_line_class);
    signal_setup(as_object(x), 1);
    outlet_new(as_object(x), "signal");
    // Both get the start value, so the first ramp sets off from it.
    x->current = x->target = attr_args_offset(args) > 0 ? args[0].as_float() : 0.0;
    x->samples_per_ms = sample_rate() * 0.001;
    return x;
}
void line_free(line_obj* x) { signal_free(as_object(x)); }
// The serial must be stepped last. Its release pairs with the acquire in line_perform64, so a
// thread that sees the new serial also sees the target and time stored before it. Several requests
// between two vectors collapse into the latest one.
void line_request(line_obj* x, double target, double ms) {
    relaxed_store(x->request_target, target);
    relaxed_store(x->request_ms, ms);
    std::atomic_ref<std::int64_t>(x->request_serial).fetch_add(1, std::memory_order_release);
}
// A time of 0 ms comes to 0 samples, which line_perform64 treats as a jump.
void line_float(line_obj* x, double v) { line_request(x, v, 0.0); }
// An empty list is ignored, a missing time means a jump, and atoms after the second are not used.
void line_list(line_obj* x, Symbol*, Atoms args) {
    if (args.empty()) return;
    line_request(x, args[0].as_float(), args.size() > 1 ? args[1].as_float() : 0.0);
}
// Takes up a new request at the start of a vector, then steps sample by sample. A request during a
// ramp starts from the value reached so far, so the signal bends without a jump. From 0, "1 500"
// at 48000 Hz gives 24000 samples with an increment of 1/24000.
void line_perform64(line_obj* x, double* const*, std::int64_t, double* const* outs, std::int64_t, std::int64_t n) {
    std::int64_t serial = std::atomic_ref<std::int64_t>(x->request_serial).load(std::memory_order_acquire);
    if (serial != x->seen_serial) {
        x->seen_serial = serial;
        x->target = relaxed_load(x->request_target);
        // Rounds to the nearest whole sample: at 48 samples per ms, 0.01 ms is 0.48 and becomes 0,
        // a jump, while 0.02 ms is 0.96 and becomes 1.
        double samples = std::floor(relaxed_load(x->request_ms) * x->samples_per_ms + 0.5);
        // Negative times and NaN fail the first test and infinity the second; they all end up as
        // jumps.
        if (samples >= 1 && std::isfinite(samples)) {
            // The cap keeps the conversion within the 64-bit range; converting a larger double
            // would be undefined.
            x->remaining = static_cast<std::int64_t>(std::min(samples, 9.0e15));
            x->increment = (x->target - x->current) / samples;
        } else {
            x->remaining = 0;
            x->current = x->target;
        }
    }
    double* out = outs[0];
    for (std::int64_t i = 0; i < n; ++i) {
        if (x->remaining > 0) {
            // Steps before writing, so the first sample has already moved: 0 to 1 in four samples
            // gives 0.25, 0.5, 0.75, 1.
            x->current += x->increment;
            // Repeated addition gathers rounding error, so the last step puts the exact target in
            // place of the sum.
            if (--x->remaining == 0) x->current = x->target;
        }
        out[i] = x->current;
    }
}
void line_dsp64(line_obj* x, DspChain* chain, const std::int16_t*, double sr, std::int64_t, std::int64_t) {
    // The rate given here may differ from the one line_new read. A ramp already running keeps its
    // sample count and increment; the new factor applies from the next request.
    x->samples_per_ms = sr * 0.001;
    dsp_add<line_perform64>(chain, x);
}
void line_assist(line_obj*, AssistKind kind, std::int64_t, char* text) {
    std::snprintf(text, kAssistTextSize, "%s",
                  kind == AssistKind::inlet ? "(list) Target and Time in ms, (float) Jump" : "(signal) Ramp");
}

// ---------------------------------------------------------------- snapshot~

// "bang" sends the last sample of the latest vector; with an interval (ms) it does so every interval.
struct snapshot_obj {
    SignalObject head;
    double last;  // written by the audio thread
    // In ms; 0 means no timed reports, just those asked for by "bang".
    double interval;
    Clock* clock;
    Outlet* out;
};
Class* s_snapshot_class = nullptr;

// Also called by snapshot_tick, so timed and requested reports send the same thing: the value most
// recently stored by snapshot_perform64.
void snapshot_bang(snapshot_obj* x) { send_float(x->out, relaxed_load(x->last)); }
// The reporting period: at least one sample, so that a tiny interval cannot re-arm the clock at
// the same logical time forever.
double snapshot_period(const snapshot_obj* x) { return std::max(x->interval, 1000.0 / sample_rate()); }
void snapshot_tick(snapshot_obj* x) {
    snapshot_bang(x);
    // The clock is armed for one tick at a time. The interval is tested after the report, so if
    // the report itself leads to the interval being set to 0, the clock is not started again.
    if (x->interval > 0) clock_delay(x->clock, snapshot_period(x));
}
// Stores the interval and starts or stops the clock to match. The first report comes one period
// later, not at once. No value leaves everything as it was, and a negative one counts as 0, which
// stops the reports.
int snapshot_setattr_interval(snapshot_obj* x, Attribute*, Atoms v) {
    if (v.empty()) return -1;
    x->interval = std::max(0.0, v[0].as_float());
    if (x->interval > 0) clock_delay(x->clock, snapshot_period(x));
    else clock_unset(x->clock);
    return 0;
}
snapshot_obj* snapshot_new(Symbol*, Atoms args) {
    if (!number_argument(args, "[interval in ms]", "the interval (ms)")) return nullptr;
    auto* x = object_alloc<snapshot_obj>(s_snapshot_class);
    signal_setup(as_object(x), 1);
    x->out = outlet_new(as_object(x), nullptr);
    // Must exist before the interval is applied below, because the setter arms or unsets it.
    x->clock = clock_new<snapshot_tick>(as_object(x));
    if (attr_args_offset(args) > 0) {
        Atom a = Atom::of_float(args[0].as_float());
        // Goes through the setter so that a creation argument also starts the clock: "snapshot~
        // 250" first reports 250 ms after it is made.
        snapshot_setattr_interval(x, nullptr, Atoms(&a, 1));
    }
    return x;
}
void snapshot_free(snapshot_obj* x) {
    signal_free(as_object(x));
    // The clock's callback works on this box, so the clock must not outlive it.
    clock_free(x->clock);
}
void snapshot_perform64(snapshot_obj* x, double* const* ins, std::int64_t, double* const*, std::int64_t, std::int64_t n) {
    // The test guards the index n - 1; an empty vector keeps the earlier value.
    if (n > 0) relaxed_store(x->last, ins[0][n - 1]);
}
void snapshot_dsp64(snapshot_obj* x, DspChain* chain, const std::int16_t*, double, std::int64_t, std::int64_t) {
    dsp_add<snapshot_perform64>(chain, x);
}
void snapshot_assist(snapshot_obj*, AssistKind kind, std::int64_t, char* text) {
    std::snprintf(text, kAssistTextSize, "%s", kind == AssistKind::inlet ? "(signal) Input, (bang) Report" : "(float) Last Sample");
}

}  // namespace

// Makes the five classes and keeps their pointers for the constructors. Each lambda adds the
// documentation and handlers of its class; "dsp64" is the one that puts the perform routine on the
// signal chain.
void register_signal_boxes() {
    s_out_class = make_signal_class(class_new<out_new, out_free>("out~"), [](Class* c) {
        class_set_doc(c, "description", "Adds its signal inputs into the output bus, which the runner writes to the WAV file.");
        class_set_doc(c, "arguments", "[channels]");
        class_set_doc(c, "example", "box s sig~ 0.25;\nbox o out~ 1;\nconnect s 0 o 0;\n");
        class_add_method<out_dsp64>(c, "dsp64");
        class_add_method<out_assist>(c, "assist");
    });
    s_in_class = make_signal_class(class_new<in_new, in_free>("in~"), [](Class* c) {
        class_set_doc(c, "description", "Plays the channels of the runner's input file (-i) as signals.");
        class_set_doc(c, "arguments", "[channels]");
        class_set_doc(c, "example", "box i in~ 1;\nbox o out~ 1;\nconnect i 0 o 0;\n");
        class_add_method<in_dsp64>(c, "dsp64");
        class_add_method<in_assist>(c, "assist");
    });
    s_sig_class = make_signal_class(class_new<sig_new, sig_free>("sig~"), [](Class* c) {
        class_set_doc(c, "description", "Outputs a constant signal.");
        class_set_doc(c, "arguments", "[value]");
        // The "float" at 10 replaces the creation value, so the bang at 20 is there to show 0.25
        // and not 0.5.
        class_set_doc(c, "example", "box s sig~ 0.5;\nbox snap snapshot~;\nbox p print;\nconnect s 0 snap 0;\nconnect snap 0 p 0;\nat 10 s 0.25;\nat 20 snap bang;\n");
        class_add_method<sig_float>(c, "float");
        class_add_method<sig_dsp64>(c, "dsp64");
        class_add_method<sig_assist>(c, "assist");
        class_method_doc(c, "float", "sets the value");
    });
    s_line_class = make_signal_class(class_new<line_new, line_free>("line~"), [](Class* c) {
        class_set_doc(c, "description", "Ramps a signal to a target over a time in ms.");
        class_set_doc(c, "arguments", "[start]");
        // The closing "interval 0" stops the reports, as snapshot_tick would otherwise keep arming
        // its clock.
        class_set_doc(c, "example", "box r line~;\nbox snap snapshot~ 250;\nbox p print level;\nconnect r 0 snap 0;\nconnect snap 0 p 0;\nat 0 r 1 500;\nat 1000 snap interval 0;\n");
        class_add_method<line_float>(c, "float");
        class_add_method<line_list>(c, "list");
        class_add_method<line_dsp64>(c, "dsp64");
        class_add_method<line_assist>(c, "assist");
        class_method_doc(c, "float", "jumps to the value");
        class_method_doc(c, "list", "target and time in ms: ramps there");
    });
    s_snapshot_class = make_signal_class(class_new<snapshot_new, snapshot_free>("snapshot~"), [](Class* c) {
        class_set_doc(c, "description", "Reports the last sample of its input as a float, on bang or every interval ms.");
        class_set_doc(c, "arguments", "[interval]");
        class_set_doc(c, "example", "box r line~;\nbox snap snapshot~ 100;\nbox p print;\nconnect r 0 snap 0;\nconnect snap 0 p 0;\nat 0 r 1 300;\nat 1000 snap interval 0;\n");
        class_add_method<snapshot_bang>(c, "bang");
        class_add_method<snapshot_dsp64>(c, "dsp64");
        class_add_method<snapshot_assist>(c, "assist");
        // Needs its own setter: writing the field alone would neither start a stopped clock nor
        // stop a running one.
        Attribute* a = class_add_attribute<&snapshot_obj::interval, nullptr, snapshot_setattr_interval>(c, "interval");
        attr_set_meta(a, "label", translate("Reporting Interval"));
        attr_set_meta(a, "units", "ms");
        attr_set_meta(a, "save", "1");  // a patch saved after "interval" keeps the new interval
        // Clips values set through the attribute; snapshot_new calls the setter directly, which is
        // why that has its own lower bound of 0.
        attr_set_clip(a, 0.0, std::nullopt);
        class_method_doc(c, "bang", "reports now");
    });
}

}  // namespace host

// wendra~: transposes the pitch of the frames of a spectral wrapper (quonda~). The frame routine is
// in wendra_frame.cpp; this file is the object: registration, settings, name binding, the wrapper
// look-up and the arrays prepared at "dsp64".
#include <cmath>
#include <cstdio>
#include <cstring>

#include "host/dsp.h"
#include "host/host.h"
#include "host/spectral.h"
#include "host/value.h"
#include "wendra.h"

namespace spectral {
namespace {

using namespace host;

// Filled as the last step of ext_main and read by wendra_new for its allocation, so an instance
// can only be built once ext_main has finished.
Class* s_wendra_class = nullptr;
const CommonSymbols* s_common = nullptr;
Symbol* s_wrapper_symbol = nullptr;  // "__quonda~__": bound to the wrapper building its inner patch
// Interned once in ext_main; every instance gets this same pointer in its `tag` field.
Symbol* s_tag = nullptr;

// ---------------------------------------------------------------- arrays

void free_arrays(wendra* x) {
    // The table holds the addresses of the pointer fields, so one loop can both release an array
    // and null its field. A new array of doubles has to be entered here and in the table of
    // allocate_arrays; the order of the entries carries no meaning and differs between the two.
    double** doubles[] = {&x->in_real_copy, &x->out_real_copy, &x->in_imag_copy, &x->out_imag_copy,
                          &x->magnitudes,   &x->peak_positions, &x->peak_amps,   &x->targets,
                          &x->gains,        &x->phase_store_a,  &x->phase_store_b, &x->region_phase,
                          &x->region_sin,   &x->region_cos};
    for (double** a : doubles) {
        // The pointer may be null here, after an allocation that failed partway or on a second
        // call, so this relies on mem_free accepting null.
        mem_free(*a);
        *a = nullptr;
    }
    mem_free(x->keep);
    mem_free(x->peak_bins);
    mem_free(x->peak_flags);
    // Nulling the fields makes a repeated call harmless: wendra_dsp64 calls this at each
    // compilation that finds a wrapper, allocate_arrays on failure and wendra_free at the end.
    x->keep = nullptr;
    x->peak_bins = nullptr;
    x->peak_flags = nullptr;
    // These two own nothing. They point into phase_store_a and phase_store_b, released above, so
    // they are only nulled; freeing them as well would release the same memory twice.
    x->prev_phase = nullptr;
    x->cur_phase = nullptr;
    x->capacity = 0;
}

// The thirteen published arrays, the three of the regions' rotations and the peak flags, `capacity`
// zeroed elements each. False (and nothing allocated) when any allocation fails.
bool allocate_arrays(wendra* x, std::int64_t capacity) {
    // Zero or a negative count is refused before the cast to size_t, which would turn -1 into a
    // huge element count. The arrays are assigned without releasing what the fields held, so the
    // caller has to run free_arrays first.
    if (capacity < 1) return false;
    const auto count = static_cast<std::size_t>(capacity);
    x->keep = mem_alloc_array<std::int64_t>(count);
    x->peak_bins = mem_alloc_array<std::int64_t>(count);
    x->peak_flags = mem_alloc_array<std::uint8_t>(count);
    double** doubles[] = {&x->peak_positions, &x->peak_amps,     &x->targets,      &x->gains,
                          &x->phase_store_a,  &x->phase_store_b, &x->in_real_copy, &x->out_real_copy,
                          &x->in_imag_copy,   &x->out_imag_copy, &x->magnitudes,   &x->region_phase,
                          &x->region_sin,     &x->region_cos};
    bool ok = x->keep && x->peak_bins && x->peak_flags;
    for (double** a : doubles) {
        *a = mem_alloc_array<double>(count);
        // The loop goes on after a failure, so every field ends up holding either a new array or
        // null, and free_arrays can then take back whatever did succeed.
        ok = ok && *a;
    }
    if (!ok) {
        free_arrays(x);
        return false;
    }
    // Set only when all arrays exist, so a capacity above 0 means each of them has that many
    // elements.
    x->capacity = capacity;
    return true;
}

// ---------------------------------------------------------------- life

wendra* wendra_new(Symbol*, Atoms args) {
    auto* x = object_alloc<wendra>(s_wendra_class);
    Object* o = as_object(x);
    // Inlet 2 comes after the two signal inlets. Its floats are handled by the method registered
    // as "ft2", which is wendra_scale.
    inlet_new_float(o, 2);
    signal_setup(o, 2);
    // Outlets are created from right to left, as in vorzat~: the imaginary one, made first, is
    // outlet 1 and the real one is outlet 0, matching the order of the texts in wendra_assist.
    x->out_imag = outlet_new(o, "signal");
    x->out_real = outlet_new(o, "signal");
    // The frame routine clears its outputs before it has read all of its inputs, so they must not share
    // memory. It stays in the chain while the object is disabled and outputs silence itself then.
    signal_set_flags(o, signal_flag_no_inplace | signal_flag_run_when_disabled);
    // May be null when no wrapper is building its patch at this moment; wendra_dsp64 then looks
    // again.
    x->wrapper = symbol_thing(s_wrapper_symbol);
    x->reserved = nullptr;
    // A starting value only; wendra_dsp64 replaces it with the rate of the chain being compiled.
    x->sample_rate = sample_rate();

    // The offset is tested first, so args[0] is read only when a plain argument stands before the
    // attributes.
    if (attr_args_offset(args) > 0 && args[0].is_symbol()) {
        Symbol* s = args[0].v.s;
        if (symbol_thing(s)) {
            // The object is still created, just without a name. Since x->name is not set,
            // wendra_free will not touch the binding of the object that holds the symbol.
            error(o, "%s: already in use", s->name);
        } else {
            symbol_set_thing(s, o);
            x->name = s;
        }
    }

    x->tag = s_tag;
    // Starting values that agree with the setters' ranges: a ratio of 1.0 means no transposition,
    // and 0.5 and 1.0 pass the limits of wendra_coef and wendra_slope unchanged.
    x->scale = 1.0;
    x->freqshift = 0.0;
    x->logscale = 1;
    x->coef = 0.5;
    x->slope = 1.0;
    return x;
}

void wendra_free(wendra* x) {
    // Signal processing is shut down before the arrays go, because the frame routine works in
    // them.
    signal_free(as_object(x));
    free_arrays(x);
    // Another object may have taken the symbol since; only this instance's binding is removed.
    if (x->name && symbol_thing(x->name) == as_object(x)) symbol_set_thing(x->name, nullptr);
    x->name = nullptr;
}

// ---------------------------------------------------------------- settings

void wendra_scale(wendra* x, double v) {
    if (std::isnan(v)) return;  // a ratio that is not a number leaves the transposition as it is
    // Negative ratios become 0.0, so -2 is stored as 0.0 while 0.5 is kept. NaN needs the test
    // above, since `v < 0.0` is false for it and it would be stored.
    relaxed_store(x->scale, v < 0.0 ? 0.0 : v);
}
// The setters use relaxed stores: a concurrent relaxed reader gets a whole old or new value, but
// two settings sent one after the other carry no promise of being seen in that order.
void wendra_freqshift(wendra* x, double v) { relaxed_store(x->freqshift, v); }
// The lower limit is 0.001, so 0 and -3 both give 0.001 and 0.5 stays. NaN also gives 0.001,
// because the comparison is false for it; swapping the test to `v < 0.001` would let NaN through.
void wendra_slope(wendra* x, double v) { relaxed_store(x->slope, v > 0.001 ? v : 0.001); }
// Limits to 0.0 .. 1.0: 0.3 stays, 1.7 becomes 1.0, -1 becomes 0.0. The negated test also sends
// NaN to 0.0.
void wendra_coef(wendra* x, double v) { relaxed_store(x->coef, !(v > 0.0) ? 0.0 : (v < 1.0 ? v : 1.0)); }

// Integer settings keep the low 32 bits of the value.
std::int32_t low_bits(std::int64_t v) { return static_cast<std::int32_t>(v); }
// Integers are cut, not limited: 4294967297 is stored as 1, 4294967296 as 0, and -1 stays -1. The
// same holds for the integer setters below.
void wendra_clip(wendra* x, std::int64_t v) { relaxed_store(x->clip, low_bits(v)); }
void wendra_correction(wendra* x, std::int64_t v) { relaxed_store(x->correction, low_bits(v)); }
void wendra_drawoutput(wendra* x, std::int64_t v) { relaxed_store(x->drawoutput, low_bits(v)); }
void wendra_drawpeaks(wendra* x, std::int64_t v) { relaxed_store(x->drawpeaks, low_bits(v)); }
void wendra_drawcentroids(wendra* x, std::int64_t v) { relaxed_store(x->drawcentroids, low_bits(v)); }
void wendra_drawenv(wendra* x, std::int64_t v) { relaxed_store(x->drawenv, low_bits(v)); }
void wendra_drawinh(wendra* x, std::int64_t v) { relaxed_store(x->drawinh, low_bits(v)); }
void wendra_drawout(wendra* x, std::int64_t v) { relaxed_store(x->drawout, low_bits(v)); }
void wendra_inharmonic(wendra* x, std::int64_t v) { relaxed_store(x->inharmonic, low_bits(v)); }
void wendra_logscale(wendra* x, std::int64_t v) { relaxed_store(x->logscale, low_bits(v)); }
void wendra_smooth(wendra* x, std::int64_t v) { relaxed_store(x->smooth, low_bits(v)); }
void wendra_filter(wendra* x, std::int64_t v) { relaxed_store(x->filter, low_bits(v)); }

// ---------------------------------------------------------------- DSP

void wendra_perform64(wendra* x, double* const* ins, std::int64_t, double* const* outs, std::int64_t,
                      std::int64_t n) {
    // n must not exceed the max_vector of the last wendra_dsp64, which is the length of the work
    // arrays.
    wendra_perform(x, ins[0], ins[1], outs[0], outs[1], n);
}

// Prepares the object for a newly compiled chain: find the wrapper, take over its frame and hop
// size, replace the arrays, reset the counters, and only then add the routine. Each early return
// leaves the object without a routine in this chain, so the frame routine cannot run on arrays
// that were not prepared.
void wendra_dsp64(wendra* x, DspChain* chain, const std::int16_t* counts, double sr, std::int64_t max_vector,
                  std::int64_t) {
    // Second chance for an object whose construction found no wrapper. A wrapper found once is
    // kept and not looked up again.
    if (!x->wrapper) x->wrapper = symbol_thing(s_wrapper_symbol);
    const SpectralFrameInfo* info = spectral_frame_info(x->wrapper);
    if (!info) return;  // outside any wrapper (or bound to something that is not one): no routine

    // Readers may look at the published fields at any time: they are stored as the frame routine stores
    // them (the chain is not running now, so nothing else writes them).
    relaxed_store(x->frame_ready, std::int32_t{0});
    x->frame_size = info->frame_size;
    x->hop_size = info->hop_size;
    x->sample_rate = sr;
    // Released even when the size has not changed: the new arrays are zeroed, so no phases or
    // peaks of the previous run carry over.
    free_arrays(x);
    // A max_vector below 1 ends here too. In either case the pointers are null and the capacity is
    // 0.
    if (!allocate_arrays(x, max_vector)) {
        error(as_object(x), "cannot allocate the frame arrays for %lld bins", static_cast<long long>(max_vector));
        return;
    }
    // The previous and current phases are views of the two stores, set again here because
    // free_arrays has just nulled them.
    relaxed_store(x->prev_phase, x->phase_store_a);
    relaxed_store(x->cur_phase, x->phase_store_b);
    relaxed_store(x->peak_count_high, std::int64_t{0});
    relaxed_store(x->peak_count, std::int64_t{0});
    relaxed_store(x->frame_count, std::int64_t{1});

    // The overlap factor N / H needs a hop of at least one sample.
    if (x->frame_size < 1 || x->hop_size < 1) {
        // With a frame of 2048 and a hop of 512 the factor is 4; a hop of 0 would divide by zero.
        // The check follows the allocation, so the published fields already point at valid zeroed
        // arrays although no routine is added.
        error(as_object(x), "the wrapper reports frame size %lld and hop size %lld: no output",
              static_cast<long long>(x->frame_size), static_cast<long long>(x->hop_size));
        return;
    }
    // Both the real and the imaginary input have to be connected. Connections of the outlets are
    // not looked at.
    if (counts[0] > 0 && counts[1] > 0) dsp_add<wendra_perform64>(chain, x);
}

void wendra_assist(wendra*, AssistKind kind, std::int64_t index, char* text) {
    static const char* const inlets[] = {
        "(signal) Real Signal from plinder~",
        "(signal) Imaginary Signal from plinder~",
        "(float) Scalar to Shift Pitch (1.0 = No Transposition)",
    };
    static const char* const outlets[] = {
        "(signal) Pitch-shifted Real Signal",
        "(signal) Pitch-shifted Imaginary Signal",
    };
    // Index 2 is valid for inlets only. Any other index leaves the caller's text as it was.
    if (kind == AssistKind::inlet && index >= 0 && index < 3)
        std::snprintf(text, kAssistTextSize, "%s", inlets[index]);
    else if (kind == AssistKind::outlet && index >= 0 && index < 2)
        std::snprintf(text, kAssistTextSize, "%s", outlets[index]);
}

}  // namespace
}  // namespace spectral

extern "C" HOST_EXPORT void ext_main(void*) {
    using namespace host;
    using namespace spectral;
    Class* c = class_new<wendra_new, wendra_free>("wendra~");
    class_set_doc(c, "description", "Inside quonda~: transposes the pitch of each frame by moving the regions around its spectral peaks.");
    class_set_doc(c, "arguments", "[name]");
    class_set_doc(c, "notes",
                  "With `refine` 1 each peak is placed from the ratio of its larger neighbour to it, which the wrapper's window fixes exactly, and each region moves by its fraction of a bin through five taps that keep the partial's level and leave no modulation at the hop rate (overlaps of 4 and more; below, the straight line between two bins as by default). Measured through `quonda~ 2048 4` at 48 kHz over a noise floor 74 dB down (test `RefinedPeaksLandWithinACentOfTheExactRatio`): the worst partial's distance from the exact ratio, its level against the input's, and the strongest other component of the output.\n\n| tone | ratio | default: cents | dB | other, dB | `refine 1`: cents | dB | other, dB |\n|---|---|---|---|---|---|---|---|\n| 440 Hz sine | 0.5000 | 5.953 | 1.376 | -50.0 | 0.000 | 0.000 | -80.7 |\n| 440 Hz sine | 0.7500 | 1.982 | 1.117 | -49.2 | 0.000 | 0.000 | -84.1 |\n| 440 Hz sine | 0.9000 | 0.660 | 0.497 | -55.0 | 0.000 | 0.000 | -88.8 |\n| 440 Hz sine | 1.0595 | 0.334 | 0.513 | -54.8 | 0.000 | 0.000 | -89.1 |\n| 440 Hz sine | 1.3350 | 1.491 | 1.171 | -49.5 | 0.000 | 0.000 | -84.5 |\n| 440 Hz sine | 1.5000 | 1.980 | 1.376 | -49.6 | 0.000 | 0.000 | -83.1 |\n| 440 Hz sine | 1.9000 | 2.813 | 0.200 | -62.9 | 0.000 | 0.000 | -77.7 |\n| 440 Hz sine | 2.0000 | 2.969 | 0.682 | -52.5 | 0.000 | 0.000 | -78.8 |\n| 220 Hz, 8 harmonics (first 5 measured) | 0.5000 | 11.894 | 1.419 | -48.1 | 0.003 | 0.000 | -73.7 |\n| 220 Hz, 8 harmonics (first 5 measured) | 0.7500 | 3.974 | 1.345 | -44.9 | 0.001 | 0.000 | -76.2 |\n| 220 Hz, 8 harmonics (first 5 measured) | 0.9000 | 1.326 | 1.156 | -50.6 | 0.000 | 0.000 | -85.0 |\n| 220 Hz, 8 harmonics (first 5 measured) | 1.0595 | 0.670 | 1.403 | -46.8 | 0.000 | 0.000 | -74.3 |\n| 220 Hz, 8 harmonics (first 5 measured) | 1.3350 | 2.998 | 1.374 | -50.5 | 0.001 | 0.000 | -76.9 |\n| 220 Hz, 8 harmonics (first 5 measured) | 1.5000 | 3.983 | 1.420 | -45.1 | 0.001 | 0.000 | -74.5 |\n| 220 Hz, 8 harmonics (first 5 measured) | 1.9000 | 5.663 | 1.336 | -49.8 | 0.001 | 0.000 | -68.1 |\n| 220 Hz, 8 harmonics (first 5 measured) | 2.0000 | 5.978 | 1.372 | -49.4 | 0.001 | 0.000 | -67.5 |\n");
    class_set_doc(c, "example", "box snd samples~ snd examples/sounds/tones.wav;\nbox i tundal~ snd 1;\nbox w quonda~ examples/wendra/fifth_up.patch 2048 4;\nbox o out~ 1;\nbox peak holvin~ 250;\nbox p print peak;\nconnect i 0 w 0;\nconnect w 0 o 0;\nconnect w 0 peak 0;\nconnect peak 0 p 0;\nat 0 i start;\n");
    s_common = &common_symbols();
    class_set_signal(c);

    class_add_method<wendra_dsp64>(c, "dsp64");
    // The selector belongs to the float inlet with index 2 made in wendra_new; changing one means
    // changing the other.
    class_add_method<wendra_scale>(c, "ft2");
    class_add_method<wendra_clip>(c, "clip");
    class_add_method<wendra_slope>(c, "slope");
    class_add_method<wendra_freqshift>(c, "freqshift");
    class_add_method<wendra_assist>(c, "assist");
    class_add_method<wendra_correction>(c, "correction");
    class_add_method<wendra_drawoutput>(c, "drawoutput");
    class_add_method<wendra_drawpeaks>(c, "drawpeaks");
    class_add_method<wendra_drawcentroids>(c, "drawcentroids");
    class_add_method<wendra_drawenv>(c, "drawenv");
    class_add_method<wendra_drawinh>(c, "drawinh");
    class_add_method<wendra_drawout>(c, "drawout");
    class_add_method<wendra_inharmonic>(c, "inharmonic");
    class_add_method<wendra_logscale>(c, "logscale");
    class_add_method<wendra_smooth>(c, "smooth");
    class_add_method<wendra_filter>(c, "filter");
    class_add_method<wendra_coef>(c, "coef");

    // A single integer 1 as the value of the "undocumented" entry. The selectors are looked up on
    // the class, so their methods are added before this loop. "ft2", "clip" and "freqshift" stay
    // out of the list; "slope" and "correction" are in it and still get a description below.
    const Atom one[] = {Atom::of_int(1)};
    for (const char* selector : {"correction", "logscale", "inharmonic", "smooth", "filter", "coef", "drawoutput",
                                 "drawpeaks", "drawout", "drawinh", "drawenv", "drawcentroids", "slope"})
        class_method_meta(c, selector, "undocumented", one);

    // Both symbols have to be interned before the class is registered, as wendra_new uses them for
    // the wrapper look-up and the tag.
    s_wrapper_symbol = intern(kSpectralWrapperName);
    s_tag = intern(kSpectralObjectTag);
    class_method_doc(c, "ft2", "the transposition ratio (1.0 = none)");
    class_method_doc(c, "clip", "1 keeps moved peaks below the Nyquist frequency");
    class_method_doc(c, "freqshift", "Hz added to every moved peak");
    class_method_doc(c, "slope", "spectral tilt factor");
    class_method_doc(c, "correction", "0 none, 1 or 2 envelope correction");

    const Atom zero[] = {Atom::of_int(0)};
    // Bound straight to the member, with no setter of its own, so the limits come from
    // attr_set_clip below: 5 becomes 1 and -1 becomes 0.
    Attribute* refine = class_add_attribute<&wendra::refine>(c, "refine");
    attr_set_meta(refine, "style", "onoff");
    attr_set_meta(refine, "label", translate("Refined Peak Estimate"));
    attr_set_meta(refine, "default", zero);
    attr_set_meta(refine, "description",
                  "1 places each peak by the parabola through the logarithms of its magnitudes (closer to "
                  "the partial's frequency); 0 by the parabola through the magnitudes");
    attr_set_clip(refine, 0.0, 1.0);
    class_register(c, Namespace::box);
    s_wendra_class = c;
}

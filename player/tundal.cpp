// tundal~: plays a named sample buffer out of its signal outlets.
//
//   tundal~ [buffer name] [channel count] [@loop 0/1] [@loopinterp 0/1] [@interptime ms]
//
// Self-driven (signal inlet unconnected): "start [start end duration]" schedules a segment of the
// buffer, played forwards or backwards at the speed its duration implies, optionally looped with a
// crossfade at the loop point; "stop", "pause", "resume", "int" 1/0; a bang on the rightmost outlet
// when a segment ends or is stopped. Position-driven (inlet connected): each input sample is a time
// in ms, and the output is the buffer's value there. Created as "mcs.tundal~" the instance has one
// multichannel outlet carrying all channels instead of one signal outlet per channel.
//
// This file holds the class: registration, construction, messages, attributes, the buffer binding,
// the scheduling of starts, the end bang and the choice of perform routine. The routines themselves
// are in tundal_engine.cpp (self-driven), tundal_position.cpp (position-driven) and tundal_mix.cpp
// (the general channel mapping).
//
// Decisions where the behaviour is ours to choose:
//   - Channel count: a negative count, or more than 1024 channels, is refused with a console error
//     and no object is made (0 or none means 1).
//   - Starts whose times are not finite (start, end, their difference, or the duration after the
//     fallbacks) or whose duration in output samples reaches 9.0e18 are refused with a console error;
//     nothing changes, as when the buffer cannot be locked.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <optional>
#include <thread>

#include "tundal.h"
#include "tundal_engine.h"

namespace tundal_detail {
bool g_use_avx2 = false;
bool g_use_avx512 = false;
}  // namespace tundal_detail

using namespace tundal_detail;
using host::Atom;
using host::Atoms;
using host::Symbol;

namespace {

host::Class* s_tundal_class = nullptr;
Symbol* ps_nothing = nullptr;
Symbol* ps_buffer_modified = nullptr;
Symbol* ps_tundaltilde = nullptr;
Symbol* ps_mcs = nullptr;

host::Object* obj(tundal* x) { return host::as_object(x); }

}  // namespace

// ---------------------------------------------------------------- binding and rebuild requests

void tundal_request_mix_rebuild(tundal* x) {
    if (host::dsp_running(obj(x))) host::atomic_increment(&x->mix_rebuild);
    else tundal_do_set_mix_matrix(x);
}

void tundal_set(tundal* x, Symbol* name) {
    // The increment is the test: of two "set"s at once on different threads, one goes on and the
    // other finds the count above 1, so only one can make the first reference.
    if (host::atomic_increment(&x->setting) != 1) {
        host::atomic_decrement(&x->setting);
        host::warn(obj(x), "cannot set buffer. it is already in the middle of setting.");
        return;
    }
    binding_serial(x).fetch_add(1, std::memory_order_acq_rel);  // odd: rebinding
    if (host::BufferRef* ref = load_buffer_ref(x)) {
        host::buffer_ref_set(ref, name);
    } else {
        // Published with release: a perform routine that sees the pointer sees the reference made.
        ref = host::buffer_ref_new(obj(x), name);
        std::atomic_ref<host::BufferRef*>(x->buffer_ref).store(ref, std::memory_order_release);
    }
    // Even again: the audio thread stops playback silently at its next vector (no bang; pause and a
    // stop request stay as they are) and drops the starts made before.
    binding_serial(x).fetch_add(1, std::memory_order_release);
    tundal_request_mix_rebuild(x);
    host::atomic_decrement(&x->setting);
}

void tundal_notify(tundal* x, Symbol* sender_name, Symbol* message, host::Object* sender, void* data) {
    if (message == ps_buffer_modified) tundal_request_mix_rebuild(x);
    if (host::BufferRef* ref = load_buffer_ref(x)) host::buffer_ref_notify(ref, sender_name, message, sender, data);
}

void tundal_dblclick(tundal* x) {
    if (host::BufferRef* ref = load_buffer_ref(x)) host::buffer_view(host::buffer_ref_get(ref));
}

// ---------------------------------------------------------------- transport requests

namespace {

// The sample offset inside the next vector at which a start made now takes effect: only known when
// the scheduler runs inside the audio callback, after a self-driven vector has recorded its time.
// The time is counted in samples; one that lies on a sample within rounding counts as on it (so a
// start at 20.5 ms at 48 kHz begins on sample 984, not 983).
std::int64_t start_offset(tundal* x) {
    if (!host::is_audio_thread() || host::relaxed_load(x->vector_time_known) == 0) return 0;
    const double vector_start = host::relaxed_load(x->vector_start_time);
    const double now = host::scheduler_now(x->scheduler);
    const auto vs = host::relaxed_load(x->vector_size);
    if (vs < 1) return 0;
    const double spms = host::relaxed_load(x->samples_per_ms);
    const double vsd = static_cast<double>(vs);
    const double at = now * spms;  // samples since time 0
    double e = at - vector_start * spms - vsd;
    if (e >= vsd) e -= vsd;
    const double whole = std::nearbyint(e);
    const double rounding = 1e-9 + 1e-12 * std::fabs(at);
    e = std::fabs(e - whole) <= rounding ? whole : std::floor(e);
    if (!(e >= 0.0)) e = 0.0;
    if (e > vsd - 1.0) e = vsd - 1.0;
    return static_cast<std::int64_t>(e);
}

}  // namespace

// Schedules a segment: the selector and up to three numbers (start, end, duration in ms).
void tundal_dostart(tundal* x, Symbol* s, Atoms args) {
    // The binding the start is made under, read before and after the buffer: a "set" that runs on
    // another thread meanwhile hands the start to the main thread, as one that runs before does.
    const std::uint32_t binding = binding_serial(x).load(std::memory_order_acquire);
    host::SampleBuffer* buf = bound_buffer(x);
    host::BufferLock lock = host::buffer_lock(buf);
    if ((binding & 1u) || binding_serial(x).load(std::memory_order_acquire) != binding) {
        lock.unlock();
        host::defer_low<tundal_dostart>(obj(x), s, args);
        return;
    }
    if (!lock) {
        // Nothing to play: the start is ignored, and said so once for each start.
        host::BufferRef* ref = load_buffer_ref(x);
        Symbol* bound = ref ? host::buffer_ref_name(ref) : nullptr;
        if (bound && *bound->name) host::warn(obj(x), "%s: no buffer named %s", s->name, bound->name);
        else host::warn(obj(x), "%s: no buffer is set (name one with \"set\")", s->name);
        return;
    }
    const auto frames = lock.frames();
    const double r = lock.samples_per_ms();
    const std::int64_t offset = start_offset(x);

    const double last = static_cast<double>(frames - 1) / r;  // time of the last frame
    double start = 0.0, end = last, d = last;
    if (args.size() == 1) {
        start = args[0].as_float();
        d = last - start;
    } else if (args.size() >= 2) {
        start = args[0].as_float();
        end = args[1].as_float();
        d = end - start;
        if (args.size() >= 3) {
            const double c = args[2].as_float();
            if (std::isfinite(c)) d = c;
        }
    }
    const double spms = host::relaxed_load(x->samples_per_ms);
    if (!std::isfinite(start) || !std::isfinite(end) || !std::isfinite(end - start) || !std::isfinite(d) ||
        !(std::fabs(d) * spms < kMaxSegmentSamples)) {
        lock.unlock();
        host::error(obj(x), "start %s: out of range (times must be finite, durations under %g ms)",
                    host::atoms_to_text(args.first(std::min<std::size_t>(args.size(), 3))).c_str(),
                    kMaxSegmentSamples / spms);
        return;
    }
    publish_start(x, {offset, start, end, std::fabs(d), binding});
    set_paused(x, 0);
}

namespace tundal_detail {

void publish_start(tundal* x, const StartRecord& r) {
    auto seq = start_sequence(x);
    std::uint32_t s = seq.load(std::memory_order_relaxed);
    for (int tries = 0;; ++tries) {
        if ((s & 1u) == 0 && seq.compare_exchange_weak(s, s + 1, std::memory_order_acquire, std::memory_order_relaxed))
            break;
        if (tries > 64) std::this_thread::yield();
        s = seq.load(std::memory_order_relaxed);
    }
    // The record's stores stay after the odd sequence for any reader that sees one of them.
    std::atomic_thread_fence(std::memory_order_release);
    host::relaxed_store(x->pending_offset, r.offset);
    host::relaxed_store(x->pending_start, r.start);
    host::relaxed_store(x->pending_end, r.end);
    host::relaxed_store(x->pending_duration, r.duration);
    host::relaxed_store(x->pending_binding, r.binding);
    seq.store(s + 2, std::memory_order_release);
    start_flag(x).store(1, std::memory_order_release);
}

}  // namespace tundal_detail

void tundal_start(tundal* x, Symbol* s, Atoms args) {
    for (const host::Atom& a : args)
        if (!a.is_number()) {
            host::error(obj(x), "start: the times must be numbers (ms), not \"%s\"", host::atom_to_text(a).c_str());
            return;
        }
    if (host::relaxed_load(x->setting) != 0) host::defer_low<tundal_dostart>(obj(x), s, args);
    else tundal_dostart(x, s, args);
}

void tundal_stop(tundal* x) { store_transport(x, {0, 1}); }
void tundal_pause(tundal* x) { set_paused(x, 1); }
void tundal_resume(tundal* x) { set_paused(x, 0); }

void tundal_int(tundal* x, std::int64_t v) {
    if (v == 1) tundal_start(x, host::common_symbols().int_, {});
    else if (v == 0) tundal_stop(x);
}

void tundal_tick(tundal* x) { host::send_bang(x->bang_outlet); }

// ---------------------------------------------------------------- DSP

void tundal_dsp64(tundal* x, host::DspChain* chain, const std::int16_t* counts, double sr, std::int64_t max_vector,
                  std::int64_t) {
    host::relaxed_store(x->samples_per_ms, 0.001 * sr);
    host::relaxed_store(x->ms_per_sample, 1000.0 / sr);
    host::relaxed_store(x->vector_size, max_vector);
    const bool driven = counts[0] > 0;
    switch (x->channels) {
        case 1:
            if (driven) host::dsp_add<tundal1_perform64>(chain, x);
            else host::dsp_add<tundal1_perform64_local>(chain, x);
            break;
        case 2:
            if (driven) host::dsp_add<tundal2_perform64>(chain, x);
            else host::dsp_add<tundal2_perform64_local>(chain, x);
            break;
        case 4:
            if (driven) host::dsp_add<tundal4_perform64>(chain, x);
            else host::dsp_add<tundal4_perform64_local>(chain, x);
            break;
        default:
            tundal_request_mix_rebuild(x);
            if (driven) host::dsp_add<tundalN_perform64>(chain, x);
            else host::dsp_add<tundalN_perform_local64>(chain, x);
            break;
    }
    host::relaxed_store(x->vector_start_time, 0.0);
    host::relaxed_store(x->vector_time_known, std::uint8_t{0});
}

// ---------------------------------------------------------------- host queries

void tundal_assist(tundal* x, host::AssistKind kind, std::int64_t index, char* text) {
    const char* bang = "bang When Playback Reaches Destination";
    if (kind == host::AssistKind::inlet) {
        if (index == 0) std::snprintf(text, host::kAssistTextSize, "(signal) Sample Time to Play in ms");
    } else if (x->multichannel) {
        if (index == 0) std::snprintf(text, host::kAssistTextSize, "(multi-channel signal) Output");
        else if (index == 1) std::snprintf(text, host::kAssistTextSize, "%s", bang);
    } else if (index >= 0 && index < x->channels) {
        std::snprintf(text, host::kAssistTextSize, "(signal) Channel %ld Output", static_cast<long>(index + 1));
    } else if (index == x->channels) {
        std::snprintf(text, host::kAssistTextSize, "%s", bang);
    }
}

std::int64_t tundal_multichanneloutputs(tundal* x, std::int64_t outlet) {
    return x->multichannel && outlet == 0 ? x->channels : 1;
}

void tundal_refpagename(tundal* x, char* text) {
    std::snprintf(text, host::kAssistTextSize, "%s", x->multichannel ? "mcs.tundal~" : "tundal~");
}

Symbol* tundal_helptabname(tundal* x) { return x->multichannel ? ps_mcs : ps_nothing; }

// ---------------------------------------------------------------- attributes

namespace {

// Attribute fields are read by the audio thread: they are stored as relaxed atomics.
template <auto Member>
int store_attribute(tundal* x, host::Attribute* a, Atoms values) {
    if (values.empty()) return -1;
    auto v = x->*Member;
    if (!host::detail::store_atom(v, values[0], a)) return -1;
    host::relaxed_store(x->*Member, v);
    return 0;
}

}  // namespace

int tundal_setattr_loop(tundal* x, host::Attribute* a, Atoms v) { return store_attribute<&tundal::loop>(x, a, v); }
int tundal_setattr_loopinterp(tundal* x, host::Attribute* a, Atoms v) {
    return store_attribute<&tundal::loopinterp>(x, a, v);
}
int tundal_setattr_interptime(tundal* x, host::Attribute* a, Atoms v) {
    return store_attribute<&tundal::interptime>(x, a, v);
}

// ---------------------------------------------------------------- construction

void tundal_free(tundal* x) {
    host::signal_free(obj(x));
    host::clock_free(x->clock);
    if (x->tempo_source) {
        host::tempo_source_detach(x->tempo_source, obj(x));
        host::tempo_source_release(x->tempo_source);
    }
    host::buffer_ref_free(x->buffer_ref);
    host::mem_free(x->out_pointers);
    host::mem_free(x->main_values);
    host::mem_free(x->tail_values);
    host::mem_free(x->mix_weights);
}

tundal* tundal_new(Symbol* name, Atoms args) {
    const long argc = host::attr_args_offset(args);
    // A wrong argument refuses the box: a number as the buffer name, a channel count that is no
    // whole number, or more than the two.
    if (argc > 2) {
        host::error(nullptr, "%s: takes at most 2 arguments ([buffer name] [channel count]), not %ld", name->name, argc);
        return nullptr;
    }
    if (argc >= 1 && !args[0].is_symbol()) {
        host::error(nullptr, "%s: the buffer name must be a symbol, not %s", name->name, host::atom_to_text(args[0]).c_str());
        return nullptr;
    }
    if (argc >= 2 && args[1].type != host::AtomType::integer &&
        !(args[1].type == host::AtomType::real && std::trunc(args[1].v.f) == args[1].v.f)) {
        const std::string shown = args[1].is_symbol() ? "\"" + std::string(args[1].v.s->name) + "\"" : host::atom_to_text(args[1]);
        host::error(nullptr, "%s: the channel count must be a whole number, not %s", name->name, shown.c_str());
        return nullptr;
    }
    Symbol* buffer_name = argc >= 1 ? args[0].v.s : nullptr;
    const std::int64_t count = argc >= 2 ? args[1].as_int() : 0;
    if (count < 0 || count > kMaxChannels) {
        host::error(nullptr, "%s: channel count %lld is out of range (1 to %lld, or 0 for 1)", name->name,
                    static_cast<long long>(count), static_cast<long long>(kMaxChannels));
        return nullptr;
    }

    auto* x = host::object_alloc<tundal>(s_tundal_class);
    if (!x) return nullptr;
    x->multichannel = name != ps_tundaltilde ? 1 : 0;
    host::signal_setup(obj(x), 1);
    x->bang_outlet = host::outlet_new(obj(x), "bang");
    x->channels = count == 0 ? 1 : count;
    if (x->multichannel) {
        host::outlet_new(obj(x), "multichannelsignal");
    } else {
        for (std::int64_t k = 0; k < x->channels; ++k) host::outlet_new(obj(x), "signal");
    }
    const auto n = static_cast<std::size_t>(x->channels);
    x->out_pointers = host::mem_alloc_array<double*>(n);
    x->main_values = host::mem_alloc_array<double>(n);
    x->tail_values = host::mem_alloc_array<double>(n);
    if (!x->out_pointers || !x->main_values || !x->tail_values) {
        host::error(nullptr, "%s: out of memory", name->name);
        host::object_free(obj(x));
        return nullptr;
    }

    x->pending_duration = 1.0;
    x->mix_channels = -1;
    x->interptime = 50.0;
    const double sr = host::sample_rate();
    x->samples_per_ms = sr * 0.001;
    x->ms_per_sample = 1000.0 / sr;

    x->scheduler = host::object_scheduler(obj(x));
    x->clock = host::clock_new<tundal_tick>(obj(x));

    if (host::TempoSource* ts = host::tempo_source_find(ps_nothing)) {
        x->tempo_source = ts;
        host::tempo_source_retain(ts);
        host::tempo_source_attach(ts, obj(x));
    }
    if (buffer_name) tundal_set(x, buffer_name);
    x->binding_seen = x->binding_serial;  // nothing plays yet: the first binding stops nothing
    host::attr_args_apply(obj(x), args);
    return x;
}

// ---------------------------------------------------------------- registration

extern "C" HOST_EXPORT void ext_main(void*) {
    __builtin_cpu_init();
    g_use_avx2 = __builtin_cpu_supports("avx2");
    g_use_avx512 = __builtin_cpu_supports("avx512f");
    host::Class* c = host::class_new<tundal_new, tundal_free>("tundal~");
    host::class_set_doc(c, "description", "Plays a named sample buffer: segments with loops and crossfades, or driven by a position signal.");
    host::class_set_doc(c, "arguments", "[buffer name] [channel count] [@attribute values]");
    host::class_set_doc(c, "example", "box b samples~ snd examples/sounds/tones.wav;\nbox play tundal~ snd 2 @loop 1;\nbox o out~ 2;\nconnect play 0 o 0;\nconnect play 1 o 1;\nat 0 play start 100 400;\nat 800 play stop;\n");
    const host::CommonSymbols& cs = host::common_symbols();

    host::class_add_method<tundal_set>(c, "set");
    host::class_add_method<tundal_int>(c, "int");
    host::class_add_method<tundal_start>(c, "start");
    host::class_add_method<tundal_stop>(c, "stop");
    host::class_add_method<tundal_pause>(c, "pause");
    host::class_add_method<tundal_resume>(c, "resume");
    host::class_add_method<tundal_dsp64>(c, "dsp64");
    host::class_add_method<tundal_assist>(c, "assist");
    host::class_add_method<tundal_dblclick>(c, "dblclick");
    host::class_method_internal(c, "dblclick");
    host::class_add_method<tundal_notify>(c, "notify");
    host::class_add_method<tundal_multichanneloutputs>(c, "multichanneloutputs");
    host::class_add_method<tundal_refpagename>(c, "refpagename");
    host::class_add_method<tundal_helptabname>(c, "helptabname");

    host::Attribute* a = host::class_add_attribute<&tundal::loopinterp, nullptr, tundal_setattr_loopinterp>(c, "loopinterp");
    host::attr_set_meta(a, "style", "onoff");
    host::attr_set_meta(a, "label", host::translate("Enable loop interpolation"));
    a = host::class_add_attribute<&tundal::loop, nullptr, tundal_setattr_loop>(c, "loop");
    host::attr_set_meta(a, "style", "onoff");
    host::attr_set_meta(a, "label", host::translate("Turn on looping"));
    a = host::class_add_attribute<&tundal::interptime, nullptr, tundal_setattr_interptime>(c, "interptime");
    host::attr_set_meta(a, "units", "ms");
    host::attr_set_meta(a, "label", host::translate("Loop interpolation time"));
    host::attr_set_clip(a, 0.0, std::nullopt);

    host::class_set_signal(c);
    host::class_method_doc(c, "set", "binds to the buffer of that name");
    host::class_method_doc(c, "start", "start [a [b [c]]]: plays from a to b ms in c ms");
    host::class_method_doc(c, "stop", "ends the segment, with a bang");
    host::class_method_doc(c, "pause", "holds the output");
    host::class_method_doc(c, "resume", "goes on after a pause");
    host::class_method_doc(c, "int", "1 starts, 0 stops");
    host::class_register(c, host::Namespace::box);
    s_tundal_class = c;
    ps_nothing = cs.empty;
    ps_buffer_modified = host::intern("buffer_modified");
    ps_tundaltilde = host::intern("tundal~");
    ps_mcs = host::intern("mcs");
}

// The spectral wrapper quonda~ and its inner input and output objects plinder~ and plout~.
#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "boxes/boxes.h"
#include "host/compiler.h"
#include "host/files.h"
#include "host/patch.h"
#include "host/spectral.h"
#include "host/value.h"
// The wrapper builds its inner patch into a DSP graph of its own and runs that graph every hop, and
// asks whether FFTW (opened on first use) is there.
#include "audio/dsp_internal.h"

namespace host {
namespace {

// Every hop transforms a frame of N samples (twice per input and output) and runs the inner chain
// with vectors of N / 2, so the work per second grows with N log N / H. Frames of up to 2^16 samples
// (1.4 s at 48 kHz) are taken; hops below kMinHop work but warn.
constexpr std::int64_t kMaxFrame = 1 << 16;
constexpr std::int64_t kMinHop = 16;
constexpr std::int64_t kMaxPorts = 16;

// FFTW's planner is not thread-safe; plans are made and destroyed on the main thread only, under
// this lock (execution is thread-safe).
std::mutex& planner_mutex() {
    static std::mutex m;
    return m;
}

// Per-frame state that lives outside the plain record.
struct SpectralState {
    std::int64_t n = 0, hop = 0;   // frame size, hop
    std::int64_t bins = 0;         // n / 2, the inner vector size
    std::vector<double> window;    // analysis and synthesis window
    std::vector<double> norm;      // overlap-add gain per position modulo the hop
    double* time = nullptr;        // fftw buffer of a frame's samples
    std::vector<fftw_complex*> in_spec;   // per input: the frame's bins (n/2 + 1), read by plinder~
    std::vector<fftw_complex*> out_spec;  // per output: the bins plout~ adds into (n/2 + 1)
    fftw_plan forward = nullptr, inverse = nullptr;
    std::vector<std::vector<double>> in_ring;     // per input: the last n samples, circular
    std::vector<std::vector<double>> acc;          // per output: overlap-add accumulator (n), circular
    std::vector<std::vector<double>> fifo;         // per output: finished samples (hop)
    std::vector<double> bin_index;                 // 0, 1, ... bins - 1
    std::int64_t ring_pos = 0, hop_pos = 0;
    std::int64_t acc_pos = 0;  // where the accumulators' oldest sample (the next hop out) lies
    bool inner_disabled = false;  // the flag last passed on to the inner objects (audio thread)
    std::unique_ptr<Chain> chain;
    std::unique_ptr<Patch> inner;
    DspGraph graph;

    void free_plans() {
        std::lock_guard lock(planner_mutex());
        if (forward) fftw_destroy_plan(forward);
        if (inverse) fftw_destroy_plan(inverse);
        if (time) fftw_free(time);
        for (fftw_complex* b : in_spec) fftw_free(b);
        for (fftw_complex* b : out_spec) fftw_free(b);
        forward = inverse = nullptr;
        time = nullptr;
        in_spec.clear();
        out_spec.clear();
    }
    ~SpectralState() { free_plans(); }
};

struct quonda_obj {
    SignalObject head;
    SpectralFrameInfo info;  // published to the objects inside
    std::int64_t inputs;
    std::int64_t outputs;
    SpectralState* st;
};
Class* s_quonda_class = nullptr;

struct plinder_obj {
    SignalObject head;
    quonda_obj* wrapper;
    std::int64_t index;  // 0-based input
};
Class* s_plinder_class = nullptr;

struct plout_obj {
    SignalObject head;
    quonda_obj* wrapper;
    std::int64_t index;  // 0-based output
};
Class* s_plout_class = nullptr;

bool power_of_two(std::int64_t v) { return v > 0 && (v & (v - 1)) == 0; }

// The inner patch file, found by the host's rule (beside the patch being loaded, along the search
// path, in the working folder); when it is found nowhere, the name as given, and in `tried` the
// places looked in.
std::filesystem::path inner_patch_file(const char* name, std::string* tried) {
    const FileType types[] = {kFileTypePatch};
    if (auto ref = locate_file_for(nullptr, name, types, tried)) {
        tried->clear();
        return path_file(ref->path, ref->name);
    }
    return name;
}

quonda_obj* quonda_new(Symbol*, Atoms args) {
    long plain = attr_args_offset(args);
    if (plain < 1 || !args[0].is_symbol()) {
        error(nullptr, "quonda~: needs an inner patch file, then a frame size and an overlap");
        return nullptr;
    }
    std::int64_t n = plain > 1 ? args[1].as_int() : 1024;
    std::int64_t overlap = plain > 2 ? args[2].as_int() : 4;
    std::int64_t inputs = plain > 3 ? args[3].as_int() : 1;
    std::int64_t outputs = plain > 4 ? args[4].as_int() : 1;
    if (!power_of_two(n) || n < 4 || n > kMaxFrame) {
        error(nullptr, "quonda~: the frame size must be a power of two from 4 to %lld", static_cast<long long>(kMaxFrame));
        return nullptr;
    }
    if (!power_of_two(overlap) || overlap > n) {
        error(nullptr, "quonda~: the overlap must be a power of two no larger than the frame size");
        return nullptr;
    }
    if (inputs < 1 || inputs > kMaxPorts || outputs < 1 || outputs > kMaxPorts) {
        error(nullptr, "quonda~: inputs and outputs must be from 1 to %lld", static_cast<long long>(kMaxPorts));
        return nullptr;
    }
    if (const char* why = fftw_unavailable()) {
        error(nullptr, "quonda~: cannot transform without FFTW: %s", why);
        return nullptr;
    }
    auto* x = object_alloc<quonda_obj>(s_quonda_class);
    x->info = {n, n / overlap};
    if (n / overlap < kMinHop)
        warn(as_object(x),
             "a hop of %lld samples (frame size %lld, overlap %lld) is below %lld: every hop transforms a frame "
             "and runs the inner patch, which costs much CPU",
             static_cast<long long>(n / overlap), static_cast<long long>(n), static_cast<long long>(overlap),
             static_cast<long long>(kMinHop));
    x->inputs = inputs;
    x->outputs = outputs;
    x->st = new SpectralState;
    signal_setup(as_object(x), static_cast<int>(inputs));
    signal_set_flags(as_object(x), signal_flag_run_when_disabled);
    for (std::int64_t k = 0; k < outputs; ++k) outlet_new(as_object(x), "signal");

    // Build the inner patch with this wrapper bound to the wrapper symbol and its objects in the
    // wrapper's own graph.
    Symbol* bind = intern(kSpectralWrapperName);
    Object* previous = symbol_thing(bind);
    symbol_set_thing(bind, as_object(x));
    std::string why, tried;
    {
        GraphScope scope(&x->st->graph);
        x->st->inner = Patch::load_file(inner_patch_file(args[0].v.s->name, &tried), &why);
    }
    symbol_set_thing(bind, previous);
    if (!x->st->inner) {
        if (!tried.empty()) why += " (looked for " + tried + ")";
        error(as_object(x), "cannot load the inner patch: %s", why.c_str());
        signal_free(as_object(x));
        delete x->st;
        x->st = nullptr;
        object_free(as_object(x));  // runs quonda_free, which tolerates the missing state
        return nullptr;
    }
    // The inner patch's timed messages run like the outer patch's, from the wrapper's creation.
    x->st->inner->schedule_timed_messages();
    return x;
}

// The inner patch's patcher, which gets its loadbang with the patch the wrapper stands in.
Object* quonda_innerpatcher(quonda_obj* x) {
    return x->st && x->st->inner ? patcher_as_object(x->st->inner->patcher()) : nullptr;
}

void quonda_free(quonda_obj* x) {
    signal_free(as_object(x));
    if (!x->st) return;
    x->st->inner.reset();  // frees the inner objects, which leave the inner graph
    delete x->st;
    x->st = nullptr;
}

// Calls f(dst, src, count) for the contiguous runs of `count` = n positions j = 0 .. n - 1 that
// map to dst = (d + j) mod n and src = (r + j) mod n (d, r in 0 .. n - 1): at most three runs.
template <class F>
void circular_runs(std::int64_t n, std::int64_t d, std::int64_t r, F&& f) {
    std::int64_t j = 0;
    while (j < n) {
        const std::int64_t run = std::min(n - j, std::min(n - d, n - r));
        f(j, d, r, run);
        j += run;
        d += run;
        r += run;
        if (d == n) d = 0;
        if (r == n) r = 0;
    }
}

// The per-sample loops of a frame and of the inner patch's ports, each also built for AVX2 and
// AVX-512. They multiply and add element by element in the order written (the file is compiled
// without contraction), so every build gives the same samples.
HOST_WIDE_SIMD_CLONES void multiply_into(double* __restrict out, const double* __restrict a, const double* __restrict b,
                                         std::int64_t count) {
    for (std::int64_t i = 0; i < count; ++i) out[i] = a[i] * b[i];
}

// acc += a * b * scale.
HOST_WIDE_SIMD_CLONES void add_scaled_product(double* __restrict acc, const double* __restrict a,
                                              const double* __restrict b, double scale, std::int64_t count) {
    for (std::int64_t i = 0; i < count; ++i) acc[i] += a[i] * b[i] * scale;
}

// out = acc * gain, and acc cleared.
HOST_WIDE_SIMD_CLONES void take_scaled(double* __restrict out, double* __restrict acc, const double* __restrict gain,
                                       std::int64_t count) {
    for (std::int64_t i = 0; i < count; ++i) {
        out[i] = acc[i] * gain[i];
        acc[i] = 0.0;
    }
}

// Bins (pairs of real and imaginary parts) split into the two parts, and the parts added into bins.
HOST_WIDE_SIMD_CLONES void split_bins(double* __restrict re, double* __restrict im, const fftw_complex* __restrict spec,
                                      std::int64_t count) {
    for (std::int64_t b = 0; b < count; ++b) {
        re[b] = spec[b][0];
        im[b] = spec[b][1];
    }
}

HOST_WIDE_SIMD_CLONES void add_into_bins(fftw_complex* __restrict spec, const double* __restrict re,
                                         const double* __restrict im, std::int64_t count) {
    for (std::int64_t b = 0; b < count; ++b) {
        spec[b][0] += re[b];
        spec[b][1] += im[b];
    }
}

// Transforms the frame that ends with the newest input sample, runs the inner chain and
// overlap-adds the result; afterwards `fifo` holds the next hop of output.
void quonda_frame(quonda_obj* x) {
    SpectralState& s = *x->st;
    const std::int64_t n = s.n, half = n / 2;
    const double* w = s.window.data();
    for (std::int64_t k = 0; k < x->inputs; ++k) {
        // The frame is the ring from its oldest sample on, windowed and rotated by half a frame so
        // that the window's centre is time 0 (zero-phase framing: a steady partial has the same
        // phase in neighbouring bins instead of alternating signs): window position j goes to
        // (j + half) mod n.
        const double* ring = s.in_ring[static_cast<std::size_t>(k)].data();
        double* time = s.time;
        circular_runs(n, half, s.ring_pos, [&](std::int64_t j, std::int64_t to, std::int64_t from, std::int64_t run) {
            multiply_into(time + to, ring + from, w + j, run);
        });
        fftw_execute_dft_r2c(s.forward, s.time, s.in_spec[static_cast<std::size_t>(k)]);
    }
    for (fftw_complex* b : s.out_spec) std::memset(b, 0, static_cast<std::size_t>(half + 1) * sizeof(fftw_complex));
    if (s.chain) {
        // A disabled wrapper runs its inner objects disabled too: each is skipped, or runs and sees
        // its flag when it asked to run when disabled.
        const bool disabled = signal_disabled(&x->head);
        if (disabled != s.inner_disabled) {
            s.chain->set_disabled(disabled);
            s.inner_disabled = disabled;
        }
        s.chain->run(s.bins);
    }
    const double scale = 1.0 / static_cast<double>(n);
    const double* norm = s.norm.data();
    for (std::int64_t k = 0; k < x->outputs; ++k) {
        fftw_complex* spec = s.out_spec[static_cast<std::size_t>(k)];
        // The inner patch never sees the Nyquist bin, so it puts out nothing there (plout~ writes
        // bins 0 .. n/2 - 1); the DC bin has no imaginary part.
        spec[0][1] = 0.0;
        fftw_execute_dft_c2r(s.inverse, spec, s.time);
        // The accumulator is circular: logical position j (0 = the oldest sample) lies at
        // (acc_pos + j) mod n. Sample j of the frame is time[(j + half) mod n] (the rotation undone).
        double* acc = s.acc[static_cast<std::size_t>(k)].data();
        const double* time = s.time;
        circular_runs(n, s.acc_pos, half, [&](std::int64_t j, std::int64_t to, std::int64_t from, std::int64_t run) {
            add_scaled_product(acc + to, time + from, w + j, scale, run);
        });
        // The oldest hop is finished: out to the fifo, and its places start the next frame's tail.
        double* fifo = s.fifo[static_cast<std::size_t>(k)].data();
        const std::int64_t first = std::min(s.hop, n - s.acc_pos);
        take_scaled(fifo, acc + s.acc_pos, norm, first);
        take_scaled(fifo + first, acc, norm + first, s.hop - first);
    }
    s.acc_pos += s.hop;
    if (s.acc_pos >= n) s.acc_pos -= n;
}

// Works in runs up to the next hop boundary, so the per-sample work is two copies. In place an output
// vector may be an input vector: each run reads its stretch of every input before it writes that
// stretch of the outputs.
void quonda_perform64(quonda_obj* x, double* const* ins, std::int64_t nins, double* const* outs, std::int64_t nouts,
                      std::int64_t frames) {
    SpectralState& s = *x->st;
    std::int64_t i = 0;
    while (i < frames) {
        const std::int64_t run = std::min(frames - i, s.hop - s.hop_pos);
        const std::size_t bytes = static_cast<std::size_t>(run) * sizeof(double);
        // The ring holds n samples and a run never exceeds the hop (<= n): at most one wrap.
        const std::int64_t first = std::min(run, s.n - s.ring_pos);
        for (std::int64_t k = 0; k < x->inputs; ++k) {
            double* ring = s.in_ring[static_cast<std::size_t>(k)].data();
            if (k < nins) {
                std::memcpy(ring + s.ring_pos, ins[k] + i, static_cast<std::size_t>(first) * sizeof(double));
                std::memcpy(ring, ins[k] + i + first, static_cast<std::size_t>(run - first) * sizeof(double));
            } else {
                std::memset(ring + s.ring_pos, 0, static_cast<std::size_t>(first) * sizeof(double));
                std::memset(ring, 0, static_cast<std::size_t>(run - first) * sizeof(double));
            }
        }
        for (std::int64_t k = 0; k < nouts && k < x->outputs; ++k)
            std::memcpy(outs[k] + i, s.fifo[static_cast<std::size_t>(k)].data() + s.hop_pos, bytes);
        s.ring_pos += run;
        if (s.ring_pos >= s.n) s.ring_pos -= s.n;
        s.hop_pos += run;
        i += run;
        if (s.hop_pos == s.hop) {
            s.hop_pos = 0;
            quonda_frame(x);
        }
    }
    // Disabled, it keeps framing (so that its inner objects run as they do when disabled) and
    // outputs silence.
    if (signal_disabled(&x->head))
        for (std::int64_t k = 0; k < nouts; ++k) std::memset(outs[k], 0, static_cast<std::size_t>(frames) * sizeof(double));
}

void quonda_dsp64(quonda_obj* x, DspChain* chain, const std::int16_t*, double sr, std::int64_t, std::int64_t) {
    if (!x->st) return;
    SpectralState& s = *x->st;
    const std::int64_t n = x->info.frame_size, hop = x->info.hop_size;
    const std::size_t un = static_cast<std::size_t>(n);
    s.free_plans();
    s.n = n;
    s.hop = hop;
    s.bins = n / 2;
    // Square root of a periodic Hann window for analysis and synthesis; with one frame per hop the
    // frames do not overlap and no window is used.
    s.window.assign(un, 1.0);
    if (hop < n)
        for (std::size_t j = 0; j < un; ++j)
            s.window[j] = std::sqrt(0.5 - 0.5 * std::cos(2.0 * M_PI * static_cast<double>(j) / static_cast<double>(n)));
    s.norm.assign(static_cast<std::size_t>(hop), 0.0);
    for (std::int64_t j = 0; j < hop; ++j) {
        double sum = 0;
        for (std::int64_t m = j; m < n; m += hop) sum += s.window[static_cast<std::size_t>(m)] * s.window[static_cast<std::size_t>(m)];
        s.norm[static_cast<std::size_t>(j)] = sum > 0 ? 1.0 / sum : 0.0;
    }
    {
        std::lock_guard lock(planner_mutex());
        s.time = fftw_alloc_real(un);
        for (std::int64_t k = 0; k < x->inputs; ++k) s.in_spec.push_back(fftw_alloc_complex(un / 2 + 1));
        for (std::int64_t k = 0; k < x->outputs; ++k) s.out_spec.push_back(fftw_alloc_complex(un / 2 + 1));
        // FFTW_ESTIMATE plans are the same on every run, which keeps renders bit-identical. The
        // inverse may destroy its input, `spec`, which each frame fills afresh from the output bins:
        // a plan that must preserve it copies it into a buffer it allocates on every execution.
        // The plans run on every input's and output's bins (all allocated, so aligned, alike).
        s.forward = fftw_plan_dft_r2c_1d(static_cast<int>(n), s.time, s.in_spec[0], FFTW_ESTIMATE);
        s.inverse = fftw_plan_dft_c2r_1d(static_cast<int>(n), s.out_spec[0], s.time, FFTW_ESTIMATE | FFTW_DESTROY_INPUT);
    }
    auto sized = [](std::int64_t count, std::size_t len) {
        return std::vector<std::vector<double>>(static_cast<std::size_t>(count), std::vector<double>(len, 0.0));
    };
    s.in_ring = sized(x->inputs, un);
    for (fftw_complex* b : s.in_spec) std::memset(b, 0, (un / 2 + 1) * sizeof(fftw_complex));
    s.acc = sized(x->outputs, un);
    s.fifo = sized(x->outputs, static_cast<std::size_t>(hop));
    s.bin_index.resize(un / 2);
    for (std::size_t b = 0; b < un / 2; ++b) s.bin_index[b] = static_cast<double>(b);
    s.ring_pos = s.hop_pos = s.acc_pos = 0;

    runtime::DspSettings inner = dsp_engine().settings();
    inner.sample_rate = sr;
    inner.vector_size = s.bins;
    std::string why;
    s.chain = s.graph.compile(inner, &why);
    s.graph.mark(s.chain.get());
    if (!s.chain) error(as_object(x), "inner patch: %s", why.c_str());
    s.inner_disabled = signal_disabled(&x->head);
    if (s.chain) s.chain->set_disabled(s.inner_disabled);
    dsp_add<quonda_perform64>(chain, x);
}

void quonda_assist(quonda_obj*, AssistKind kind, std::int64_t index, char* text) {
    std::snprintf(text, kAssistTextSize, kind == AssistKind::inlet ? "(signal) Input %lld" : "(signal) Output %lld",
                  static_cast<long long>(index + 1));
}

// ---- inside the wrapper ----

quonda_obj* enclosing_wrapper(Object* o, const char* what) {
    Object* w = symbol_thing(intern(kSpectralWrapperName));
    if (!w || w->cls != s_quonda_class) {
        error(o, "%s only works inside quonda~", what);
        return nullptr;
    }
    return reinterpret_cast<quonda_obj*>(w);
}

std::int64_t port_argument(Atoms args) { return attr_args_offset(args) > 0 ? std::max<std::int64_t>(1, args[0].as_int()) : 1; }

plinder_obj* plinder_new(Symbol*, Atoms args) {
    auto* x = object_alloc<plinder_obj>(s_plinder_class);
    signal_setup(as_object(x), 1);
    outlet_new(as_object(x), "signal");  // bin index (rightmost)
    outlet_new(as_object(x), "signal");  // imaginary
    outlet_new(as_object(x), "signal");  // real
    x->wrapper = enclosing_wrapper(as_object(x), "plinder~");
    x->index = port_argument(args) - 1;
    if (x->wrapper && x->index >= x->wrapper->inputs)
        error(as_object(x), "the wrapper has %lld inputs", static_cast<long long>(x->wrapper->inputs));
    return x;
}
void plinder_free(plinder_obj* x) { signal_free(as_object(x)); }
void plinder_perform64(plinder_obj* x, double* const*, std::int64_t, double* const* outs, std::int64_t, std::int64_t n) {
    SpectralState& s = *x->wrapper->st;
    const fftw_complex* spec = s.in_spec[static_cast<std::size_t>(x->index)];
    split_bins(outs[0], outs[1], spec, n);
    std::memcpy(outs[2], s.bin_index.data(), static_cast<std::size_t>(n) * sizeof(double));
}
void plinder_dsp64(plinder_obj* x, DspChain* chain, const std::int16_t*, double, std::int64_t, std::int64_t) {
    if (x->wrapper && x->index < x->wrapper->inputs) dsp_add<plinder_perform64>(chain, x);
}
void plinder_assist(plinder_obj*, AssistKind kind, std::int64_t index, char* text) {
    static const char* outs[] = {"(signal) Real Part of the Bins", "(signal) Imaginary Part of the Bins", "(signal) Bin Index"};
    if (kind == AssistKind::outlet && index >= 0 && index < 3) std::snprintf(text, kAssistTextSize, "%s", outs[index]);
    else if (kind == AssistKind::inlet) std::snprintf(text, kAssistTextSize, "%s", "(nothing) The Wrapper Feeds the Outlets");
}

plout_obj* plout_new(Symbol*, Atoms args) {
    auto* x = object_alloc<plout_obj>(s_plout_class);
    signal_setup(as_object(x), 2);
    x->wrapper = enclosing_wrapper(as_object(x), "plout~");
    x->index = port_argument(args) - 1;
    if (x->wrapper && x->index >= x->wrapper->outputs)
        error(as_object(x), "the wrapper has %lld outputs", static_cast<long long>(x->wrapper->outputs));
    return x;
}
void plout_free(plout_obj* x) { signal_free(as_object(x)); }
// Adds into the output bins, so that several plout~ of one number mix.
void plout_perform64(plout_obj* x, double* const* ins, std::int64_t, double* const*, std::int64_t, std::int64_t n) {
    SpectralState& s = *x->wrapper->st;
    fftw_complex* spec = s.out_spec[static_cast<std::size_t>(x->index)];
    add_into_bins(spec, ins[0], ins[1], n);
}
void plout_dsp64(plout_obj* x, DspChain* chain, const std::int16_t*, double, std::int64_t, std::int64_t) {
    if (x->wrapper && x->index < x->wrapper->outputs) dsp_add<plout_perform64>(chain, x);
}
void plout_assist(plout_obj*, AssistKind kind, std::int64_t index, char* text) {
    if (kind == AssistKind::inlet && (index == 0 || index == 1))
        std::snprintf(text, kAssistTextSize, "%s", index == 0 ? "(signal) Real Part of the Bins" : "(signal) Imaginary Part of the Bins");
}

}  // namespace

const SpectralFrameInfo* spectral_frame_info(const Object* wrapper) {
    if (!wrapper || wrapper->cls != s_quonda_class) return nullptr;
    return &reinterpret_cast<const quonda_obj*>(wrapper)->info;
}

void register_spectral_boxes() {
    s_quonda_class = make_signal_class(class_new<quonda_new, quonda_free>("quonda~"), [](Class* c) {
        class_set_doc(c, "description", "Spectral wrapper: runs an inner patch on the FFT frames of its input, overlap-added back.");
        class_set_doc(c, "arguments", "<patch> <frame size> <overlap> [inputs] [outputs]");
        class_set_doc(c, "example", "box snd samples~ snd examples/sounds/tones.wav;\nbox i tundal~ snd 1;\nbox w quonda~ examples/wendra/fifth_up.patch 2048 4;\nbox o out~ 1;\nbox peak holvin~ 250;\nbox p print peak;\nconnect i 0 w 0;\nconnect w 0 o 0;\nconnect w 0 peak 0;\nconnect peak 0 p 0;\nat 0 i start;\n");
        class_set_doc(c, "instance", "describe.patch 256 4");
        class_add_method<quonda_dsp64>(c, "dsp64");
        class_add_method<quonda_assist>(c, "assist");
        class_add_method<quonda_innerpatcher>(c, "innerpatcher");
    });
    s_plinder_class = make_signal_class(class_new<plinder_new, plinder_free>("plinder~"), [](Class* c) {
        class_set_doc(c, "description", "Inside quonda~'s inner patch: the frame's real and imaginary parts and the bin index.");
        class_set_doc(c, "arguments", "[input]");
        class_set_doc(c, "example", "box snd samples~ snd examples/sounds/tones.wav;\nbox i tundal~ snd 1;\nbox w quonda~ examples/wendra/fifth_up.patch 2048 4;\nbox o out~ 1;\nbox peak holvin~ 250;\nbox p print peak;\nconnect i 0 w 0;\nconnect w 0 o 0;\nconnect w 0 peak 0;\nconnect peak 0 p 0;\nat 0 i start;\n");
        class_add_method<plinder_dsp64>(c, "dsp64");
        class_add_method<plinder_assist>(c, "assist");
    });
    s_plout_class = make_signal_class(class_new<plout_new, plout_free>("plout~"), [](Class* c) {
        class_set_doc(c, "description", "Inside quonda~'s inner patch: takes the real and imaginary parts of the output frame.");
        class_set_doc(c, "arguments", "[output]");
        class_set_doc(c, "example", "box snd samples~ snd examples/sounds/tones.wav;\nbox i tundal~ snd 1;\nbox w quonda~ examples/wendra/fifth_up.patch 2048 4;\nbox o out~ 1;\nbox peak holvin~ 250;\nbox p print peak;\nconnect i 0 w 0;\nconnect w 0 o 0;\nconnect w 0 peak 0;\nconnect peak 0 p 0;\nat 0 i start;\n");
        class_add_method<plout_dsp64>(c, "dsp64");
        class_add_method<plout_assist>(c, "assist");
    });
}

}  // namespace host

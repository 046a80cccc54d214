// The DSP chain and its timing in the offline mode: run order and connection counts, how vectors
// flow between objects (fan-in, fan-out, unconnected inlets, objects without a routine,
// multichannel connections), cycles, clocks and scheduler events around the vectors, line~ ramps,
// scheduled values, reproducible renders and the allocation guard.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "host/clock.h"
#include "host/dsp.h"
#include "host/dsp_control.h"
#include "host/host.h"
#include "host/patch.h"
#include "host/runtime.h"

namespace {

using namespace host;

// Sizes the record arrays of node~ below. An object may have more ports than this; the perform
// routine and "dsp64" handler then keep just what fits.
constexpr std::int64_t kMaxPorts = 4;
// Equals the largest vector the tests here run (64), so `seen` holds a whole vector in those that
// compare it sample by sample.
constexpr std::int64_t kMaxFrames = 64;

template <class T>
T* rec(Object* o) {
    // Gives direct access to an object's record, which lets a test set fields before the chain
    // starts and read counters after it. The pointer dies with the object, so it has to be fetched
    // again after a new load().
    return detail::record_of<T>(o);
}

// Number of vectors performed by a chosen object, logged with clock firings and received values.
const std::int64_t* g_perform_count = nullptr;
// The counter lives inside a test object's record, so a test points to it after load() and the
// fixture resets it around each test. With no counter chosen the log shows -1, which no real count
// can be.
std::int64_t performs_so_far() { return g_perform_count ? *g_perform_count : -1; }

// ---------------------------------------------------------------- node~

// "node~ <inlets> <outlets> <value> [silent]": sample i of outlet j is value * (j + 1) * (i + 1) plus
// the sum of every input's sample i. It keeps what "dsp64" and its last vector saw. With "silent"
// it adds no perform routine.
struct node_obj {
    SignalObject head;
    double value;
    std::int64_t silent;
    // `num_counts` is inlets plus outlets, even when that exceeds the slots in `counts`; `num_ins`
    // and `num_outs` come from the last perform call.
    std::int64_t dsp_calls, num_counts, performs, num_ins, num_outs;
    std::int16_t counts[2 * kMaxPorts];
    double seen[kMaxPorts][kMaxFrames];
};
Class* s_node = nullptr;

// Missing arguments give one inlet, no outlets and value 0. The counters are not set here: the
// tests rely on object_alloc handing out a zeroed record, as they compare them with exact numbers
// after one vector.
node_obj* node_new(Symbol*, Atoms args) {
    auto* x = object_alloc<node_obj>(s_node);
    int inlets = args.size() > 0 ? static_cast<int>(args[0].as_int()) : 1;
    std::int64_t outlets = args.size() > 1 ? args[1].as_int() : 0;
    x->value = args.size() > 2 ? args[2].as_float() : 0.0;
    // The type is tested before the symbol is read, so a number in fourth place just means "not
    // silent".
    x->silent = args.size() > 3 && args[3].is_symbol() && args[3].as_symbol() == intern("silent");
    signal_setup(as_object(x), inlets);
    for (std::int64_t j = 0; j < outlets; ++j) outlet_new(as_object(x), "signal");
    return x;
}
void node_free(node_obj* x) { signal_free(as_object(x)); }
// With value 2 and an input sum of 3, sample 0 is 2 * 1 * 1 + 3 = 5 on the first outlet and 2 * 2
// * 1 + 3 = 7 on the second. The factors j + 1 and i + 1 make swapped outlets or shifted samples
// show up as wrong numbers.
void node_perform64(node_obj* x, double* const* ins, std::int64_t nins, double* const* outs, std::int64_t nouts,
                    std::int64_t n) {
    ++x->performs;
    x->num_ins = nins;
    x->num_outs = nouts;
    for (std::int64_t i = 0; i < n; ++i) {
        // Sample i is read from all inputs before sample i is written to an output. This order
        // matters when an output vector shares memory with an input: writing first would spoil the
        // sum and the recorded `seen` value.
        double sum = 0.0;
        for (std::int64_t k = 0; k < nins; ++k) {
            sum += ins[k][i];
            // Samples beyond the record's bounds still enter the sum; they are just not recorded.
            if (k < kMaxPorts && i < kMaxFrames) x->seen[k][i] = ins[k][i];
        }
        for (std::int64_t j = 0; j < nouts; ++j)
            outs[j][i] = x->value * static_cast<double>(j + 1) * static_cast<double>(i + 1) + sum;
    }
}
void node_dsp64(node_obj* x, DspChain* chain, const std::int16_t* counts, double, std::int64_t, std::int64_t) {
    ++x->dsp_calls;
    Object* o = as_object(x);
    x->num_counts = object_inlet_count(o) + object_outlet_count(o);
    // `counts` is copied because the test reads it long after this call. The layout is inlets
    // first, then outlets, so outlet j sits at index inlets + j.
    for (std::int64_t k = 0; k < std::min<std::int64_t>(x->num_counts, 2 * kMaxPorts); ++k) x->counts[k] = counts[k];
    // A silent object still counts its "dsp64" call but adds nothing to the chain, so its
    // `performs` stays 0.
    if (!x->silent) dsp_add<node_perform64>(chain, x);
}

// ---------------------------------------------------------------- mc~

// "mc~ <channels> <value>": one multichannel outlet; channel c carries value * (c + 1).
struct mc_obj {
    SignalObject head;
    std::int64_t channels;
    double value;
};
Class* s_mc = nullptr;

mc_obj* mc_new(Symbol*, Atoms args) {
    auto* x = object_alloc<mc_obj>(s_mc);
    x->channels = args.size() > 0 ? args[0].as_int() : 1;
    x->value = args.size() > 1 ? args[1].as_float() : 1.0;
    signal_setup(as_object(x), 1);
    outlet_new(as_object(x), "multichannelsignal");
    return x;
}
void mc_free(mc_obj* x) { signal_free(as_object(x)); }
// Answers "multichanneloutputs" with the channel count. The integer argument is ignored, since
// there is a single outlet to ask about.
std::int64_t mc_outputs(mc_obj* x, std::int64_t) { return x->channels; }
void mc_perform64(mc_obj* x, double* const*, std::int64_t, double* const* outs, std::int64_t nouts, std::int64_t n) {
    // The loop runs over the vectors passed in, not over `channels`, so it writes exactly the
    // outputs it was given. With value 10 and three channels they carry 10, 20 and 30.
    for (std::int64_t c = 0; c < nouts; ++c)
        for (std::int64_t i = 0; i < n; ++i) outs[c][i] = x->value * static_cast<double>(c + 1);
}
void mc_dsp64(mc_obj* x, DspChain* chain, const std::int16_t*, double, std::int64_t, std::int64_t) {
    dsp_add<mc_perform64>(chain, x);
}

// ---------------------------------------------------------------- ticker

// A clock firing: who, at what logical time, on the audio thread or not, after how many vectors.
struct Fire {
    std::int64_t id;
    double time;
    bool audio;
    std::int64_t performs;
    // Compares the times with no tolerance, so the tests demand the exact double and not merely a
    // close one.
    bool operator==(const Fire&) const = default;
};
// Shared by ticker and armer~. The fixture clears it before each test; a test that runs several
// cases clears it between them.
std::vector<Fire>& fires() {
    static std::vector<Fire> f;
    return f;
}
// GoogleTest finds this overload through the type's namespace and uses it to print readable values
// when a comparison fails.
void PrintTo(const Fire& f, std::ostream* os) {
    *os << "{id " << f.id << ", t " << f.time << ", audio " << f.audio << ", after " << f.performs << " vectors}";
}

// "ticker <id>": a clock that logs its firings.
struct ticker_obj {
    Object head;
    std::int64_t id;
    Clock* clock;
};
Class* s_ticker = nullptr;

// The vector count is read at the moment of firing, so it tells how many vectors had run before
// the clock did.
void ticker_tick(ticker_obj* x) { fires().push_back({x->id, logical_time(), is_audio_thread(), performs_so_far()}); }
ticker_obj* ticker_new(Symbol*, Atoms args) {
    auto* x = object_alloc<ticker_obj>(s_ticker);
    x->id = args.empty() ? 0 : args[0].as_int();
    x->clock = clock_new<ticker_tick>(as_object(x));
    return x;
}
void ticker_free(ticker_obj* x) { clock_free(x->clock); }

// ---------------------------------------------------------------- armer~

// "armer~": its perform routine arms its clock in vector `arm_at` (counted from 0) with `delay` ms
// and unsets it in vector `unset_at` (-1: never). The clock logs its firing.
struct armer_obj {
    SignalObject head;
    Clock* clock;
    // `performs` is raised at the end of the perform routine, so inside it the field is the index
    // of the current vector, from 0.
    std::int64_t arm_at, unset_at, performs;
    double delay;
};
Class* s_armer = nullptr;

// The id is fixed at 1, as a test uses one armer~ at a time, and the count is its own rather than
// the one behind g_perform_count.
void armer_tick(armer_obj* x) { fires().push_back({1, logical_time(), is_audio_thread(), x->performs}); }
armer_obj* armer_new(Symbol*, Atoms) {
    auto* x = object_alloc<armer_obj>(s_armer);
    signal_setup(as_object(x), 1);
    x->clock = clock_new<armer_tick>(as_object(x));
    // `performs` starts at 0 and only grows, so -1 matches no vector and neither action happens
    // until a test sets the fields.
    x->arm_at = x->unset_at = -1;
    return x;
}
void armer_free(armer_obj* x) {
    signal_free(as_object(x));
    clock_free(x->clock);
}
void armer_perform64(armer_obj* x, double* const*, std::int64_t, double* const*, std::int64_t, std::int64_t) {
    // Arming comes before unsetting, so when both fall in one vector the clock ends up unset. The
    // test case {2, 0.5, 2} depends on this order.
    if (x->performs == x->arm_at) clock_delay(x->clock, x->delay);
    if (x->performs == x->unset_at) clock_unset(x->clock);
    ++x->performs;
}
void armer_dsp64(armer_obj* x, DspChain* chain, const std::int16_t*, double, std::int64_t, std::int64_t) {
    dsp_add<armer_perform64>(chain, x);
}

// ---------------------------------------------------------------- click~

// A "bang" that reached click~: its logical time and whether it ran on the audio thread.
struct Bang {
    double time;
    bool audio;
};
std::vector<Bang>& bangs() {
    static std::vector<Bang> b;
    return b;
}

// "click~": each "bang" notes its logical time; the perform routine of the vector containing that
// time writes a 1 at its sample, found from the time's offset from the vector start.
constexpr std::int64_t kClickSlots = 16;
struct click_obj {
    SignalObject head;
    double pending[kClickSlots];
    std::int64_t written;  // released by the handler, acquired by the perform routine
    std::int64_t read;     // perform routine only
    std::int64_t late;     // clicks whose time was before the vector start
    double sample_rate;
};
Class* s_click = nullptr;

click_obj* click_new(Symbol*, Atoms) {
    auto* x = object_alloc<click_obj>(s_click);
    signal_setup(as_object(x), 1);
    outlet_new(as_object(x), "signal");
    return x;
}
void click_free(click_obj* x) { signal_free(as_object(x)); }
// The time goes into its slot first and the raised `written` is released after it. A perform
// routine that acquires the new count is then sure to see the slot's contents; the other way round
// it could read a stale time.
void click_bang(click_obj* x) {
    bangs().push_back({logical_time(), is_audio_thread()});
    std::atomic_ref<std::int64_t> written(x->written);
    std::int64_t w = written.load(std::memory_order_relaxed);
    relaxed_store(x->pending[w % kClickSlots], logical_time());
    written.store(w + 1, std::memory_order_release);
}
void click_perform64(click_obj* x, double* const*, std::int64_t, double* const* outs, std::int64_t, std::int64_t n) {
    // Inside a perform routine the logical time is the vector's start, so the difference from a
    // click's time is its position in the vector.
    const double t0 = logical_time();
    std::fill(outs[0], outs[0] + n, 0.0);
    // The count is read once, so a click noted while the loop runs waits for the next vector.
    const std::int64_t written = std::atomic_ref<std::int64_t>(x->written).load(std::memory_order_acquire);
    while (x->read < written) {
        double t = relaxed_load(x->pending[x->read % kClickSlots]);
        // Milliseconds to samples. At 32000 Hz with 64-sample vectors, a click for sample 65 has t
        // = 2.03125 and t0 = 2, so the offset is 0.03125 * 32 = 1. Rounding rather than truncating
        // is needed at rates such as 44100, where these times are not exact and 0.9999 must become
        // 1.
        std::int64_t offset = std::llround((t - t0) * x->sample_rate / 1000.0);
        // Leaves `read` alone, so the click stays in the ring and is tried again in the next
        // vector. Stopping at the first such click assumes that clicks arrive in ascending time.
        if (offset >= n) break;  // a later vector's
        // A click from before the vector is still written, at sample 0, and counted. The test
        // expects the count to be 0, so moving a click cannot hide an event that ran too late.
        if (offset < 0) {
            ++x->late;
            offset = 0;
        }
        outs[0][offset] = 1.0;
        ++x->read;
    }
}
void click_dsp64(click_obj* x, DspChain* chain, const std::int16_t*, double sr, std::int64_t, std::int64_t) {
    // The perform routine is not passed a sample rate, so it is kept from here each time the chain
    // is built.
    x->sample_rate = sr;
    dsp_add<click_perform64>(chain, x);
}

// ---------------------------------------------------------------- emit~ and receiver

// One planned value: in vector `vector`, `value` at `offset_ms` from the vector start.
struct Emission {
    std::int64_t vector;
    double value, offset_ms;
};

// "emit~": sends its plan through a scheduled-value factory out of its outlet.
struct emit_obj {
    SignalObject head;
    ValueFactory* factory;
    Outlet* out;
    // A borrowed pointer: the test owns the array and must keep it alive for as long as the chain
    // runs.
    const Emission* plan;
    std::int64_t plan_size, performs;
};
Class* s_emit = nullptr;

emit_obj* emit_new(Symbol*, Atoms) {
    auto* x = object_alloc<emit_obj>(s_emit);
    signal_setup(as_object(x), 1);
    x->out = outlet_new(as_object(x), nullptr);
    x->factory = value_factory_new(as_object(x));
    return x;
}
void emit_free(emit_obj* x) {
    signal_free(as_object(x));
    value_factory_free(x->factory);
}
// Several entries may name the same vector; they are handed over in plan order, which in the test
// plans is also ascending offset.
void emit_perform64(emit_obj* x, double* const*, std::int64_t, double* const*, std::int64_t, std::int64_t) {
    for (std::int64_t k = 0; k < x->plan_size; ++k)
        if (x->plan[k].vector == x->performs) value_factory_set(x->factory, x->plan[k].value, x->plan[k].offset_ms);
    ++x->performs;
}
void emit_dsp64(emit_obj* x, DspChain* chain, const std::int16_t*, double, std::int64_t max_vector, std::int64_t) {
    // The factory learns the largest vector size and its outlet while the chain is built, before
    // the routine that feeds it can run.
    value_factory_setup(x->factory, max_vector, x->out);
    dsp_add<emit_perform64>(chain, x);
}

// A number that reached "receiver": its logical time, its value, after how many vectors.
struct Received {
    double time, value;
    std::int64_t performs;
    bool operator==(const Received&) const = default;
};
std::vector<Received>& received() {
    static std::vector<Received> r;
    return r;
}
void PrintTo(const Received& r, std::ostream* os) {
    *os << "{t " << r.time << ", value " << r.value << ", after " << r.performs << " vectors}";
}

struct receiver_obj {
    Object head;
};
Class* s_receiver = nullptr;
receiver_obj* receiver_new(Symbol*, Atoms) { return object_alloc<receiver_obj>(s_receiver); }
void receiver_free(receiver_obj*) {}
// Logs the arrival in the order the values come in, which is what the scheduled-value test
// compares.
void receiver_float(receiver_obj*, double v) { received().push_back({logical_time(), v, performs_so_far()}); }

// ---------------------------------------------------------------- alloc~

// "alloc~": in `mode` 1 its perform routine allocates, in `mode` 2 it does the same inside an
// AudioAllocationPermit. It notes whether allocation was forbidden outside and inside the permit.
constexpr std::size_t kAllocBytes = 24;
std::atomic<void*> g_escape{nullptr};  // keeps the allocation from being optimised away
struct alloc_obj {
    SignalObject head;
    std::int64_t mode;
    // `forbidden_inside` has three states: -1 when the permit branch has not run, otherwise 0 or
    // 1.
    std::int64_t forbidden_outside, forbidden_inside;
};
Class* s_alloc = nullptr;

alloc_obj* alloc_new(Symbol*, Atoms) {
    auto* x = object_alloc<alloc_obj>(s_alloc);
    signal_setup(as_object(x), 1);
    x->forbidden_inside = -1;
    return x;
}
void alloc_free(alloc_obj* x) { signal_free(as_object(x)); }
// Calls the global operator new directly, so the requested size is exactly kAllocBytes. The test
// expects one report for the whole function, so the matching delete must not add a second.
void allocate_once() {
    void* p = ::operator new(kAllocBytes);
    g_escape.store(p, std::memory_order_relaxed);
    ::operator delete(p);
}
void alloc_perform64(alloc_obj* x, double* const*, std::int64_t, double* const*, std::int64_t, std::int64_t) {
    x->forbidden_outside = runtime::audio_allocation_forbidden();
    if (x->mode == 1) allocate_once();
    if (x->mode == 2) {
        // The permit lasts until the end of this block, so both the query and the allocation below
        // fall within its scope.
        AudioAllocationPermit permit;
        x->forbidden_inside = runtime::audio_allocation_forbidden();
        allocate_once();
    }
}
void alloc_dsp64(alloc_obj* x, DspChain* chain, const std::int16_t*, double, std::int64_t, std::int64_t) {
    dsp_add<alloc_perform64>(chain, x);
}

// ---------------------------------------------------------------- registration

template <auto Ctor, auto Dtor, class Setup>
Class* make_class(const char* name, bool signal, Setup&& setup) {
    Class* c = class_new<Ctor, Dtor>(name);
    if (signal) class_set_signal(c);
    setup(c);
    class_register(c, Namespace::box);
    return c;
}

void register_test_classes() {
    // GoogleTest calls the suite setup again when tests are repeated in one process, so a second
    // call must do nothing. s_node stands for the whole group, as the classes are registered
    // together.
    if (s_node) return;
    s_node = make_class<node_new, node_free>("node~", true, [](Class* c) { class_add_method<node_dsp64>(c, "dsp64"); });
    s_mc = make_class<mc_new, mc_free>("mc~", true, [](Class* c) {
        class_add_method<mc_dsp64>(c, "dsp64");
        class_add_method<mc_outputs>(c, "multichanneloutputs");
    });
    s_ticker = make_class<ticker_new, ticker_free>("ticker", false, [](Class*) {});
    s_armer = make_class<armer_new, armer_free>("armer~", true, [](Class* c) { class_add_method<armer_dsp64>(c, "dsp64"); });
    s_click = make_class<click_new, click_free>("click~", true, [](Class* c) {
        class_add_method<click_dsp64>(c, "dsp64");
        class_add_method<click_bang>(c, "bang");
    });
    s_emit = make_class<emit_new, emit_free>("emit~", true, [](Class* c) { class_add_method<emit_dsp64>(c, "dsp64"); });
    s_receiver = make_class<receiver_new, receiver_free>("receiver", false,
                                                         [](Class* c) { class_add_method<receiver_float>(c, "float"); });
    s_alloc = make_class<alloc_new, alloc_free>("alloc~", true, [](Class* c) { class_add_method<alloc_dsp64>(c, "dsp64"); });
}

// ---------------------------------------------------------------- fixture

class Dsp : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        runtime::register_builtins();
        register_test_classes();
    }
    // Tests share the process and therefore the clock and these logs, so each one starts from time
    // zero with empty logs.
    void SetUp() override {
        runtime::reset_time();
        fires().clear();
        bangs().clear();
        received().clear();
        g_perform_count = nullptr;
    }
    // The order matters: the chain stops before the objects it runs are freed, and the patch goes
    // before the objects made outside it, which are freed last made first. The allocation handler
    // is removed too, because it may refer to a test's local variables.
    void TearDown() override {
        runtime::dsp_stop();
        patch_.reset();
        for (auto it = objects_.rbegin(); it != objects_.rend(); ++it) object_free(*it);
        objects_.clear();
        g_perform_count = nullptr;
        runtime::set_audio_allocation_handler(nullptr);
        runtime::reset_time();
    }

    // Builds a patch from text (replacing the previous one); the DSP chain is stopped first.
    Patch& load(const std::string& text) {
        runtime::dsp_stop();
        patch_.reset();
        // Back to time zero, so that a test running several cases can state its expected times
        // from the start of each.
        runtime::reset_time();
        std::string err;
        patch_ = Patch::load_text(text, "test.patch", &err);
        EXPECT_NE(patch_, nullptr) << err;
        // The fatal ASSERT macros work only in functions returning void, so a failed load is
        // recorded by EXPECT above and then ends the test by throwing.
        if (!patch_) throw std::runtime_error(err);
        return *patch_;
    }
    Object* box(const char* id) const { return patch_->object(id); }
    // Creates an object outside the patch; freed at the end of the test.
    Object* make(const char* name, const AtomVector& args) {
        Object* o = object_new(Namespace::box, intern(name), args);
        // An object that could not be created is returned as null and not kept for freeing.
        if (o) objects_.push_back(o);
        return o;
    }
    static void start(double sr, std::int64_t vector, bool inplace = false) {
        runtime::DspSettings s;
        s.sample_rate = sr;
        s.vector_size = vector;
        s.inplace = inplace;
        std::string err;
        // A failure here returns from start() alone; the test body carries on, with the failure
        // recorded.
        ASSERT_EQ(runtime::dsp_start(s, &err), 0) << err;
    }
    // Runs `vectors` vectors and returns output channel `channel` of each, concatenated.
    static std::vector<double> render(std::int64_t vectors, int channel = 0) {
        std::vector<double> out;
        const auto n = static_cast<std::size_t>(runtime::dsp_settings().vector_size);
        for (std::int64_t v = 0; v < vectors; ++v) {
            runtime::dsp_process_vector();
            const double* bus = runtime::output_channel(channel);
            if (bus) out.insert(out.end(), bus, bus + n);
        }
        return out;
    }

    std::unique_ptr<Patch> patch_;
    std::vector<Object*> objects_;
};

// ---------------------------------------------------------------- the graph

struct NodeSpec {
    const char* id;
    int inlets, outlets;
    double value;
    bool silent;
};
struct EdgeSpec {
    const char* from;
    int outlet;
    const char* to;
    int inlet;
};
struct GraphCase {
    const char* name;
    std::vector<NodeSpec> nodes;  // in creation order
    std::vector<EdgeSpec> edges;
};

// What each object should see, computed from the case by recursion over its connections.
struct Model {
    const GraphCase& g;
    const NodeSpec& node(const std::string& id) const {
        // The id must exist in the case, as the result of the search is dereferenced unchecked.
        return *std::find_if(g.nodes.begin(), g.nodes.end(), [&](const NodeSpec& n) { return id == n.id; });
    }
    // An unconnected inlet matches no edge and yields 0, the silence the object is expected to see
    // there.
    double in(const std::string& id, int inlet, int i) const {
        double sum = 0.0;
        for (const EdgeSpec& e : g.edges)
            if (id == e.to && e.inlet == inlet) sum += out(e.from, e.outlet, i);
        return sum;
    }
    // The recursion ends at objects without incoming connections, so this works for graphs without
    // cycles only. In the first case, at sample 0, a gives 1, b gives 2 + 1 = 3 and c sees 3.
    double out(const std::string& id, int outlet, int i) const {
        const NodeSpec& n = node(id);
        // An object that adds no routine is expected to put out zeros, not leftovers of another
        // object's vector.
        if (n.silent) return 0.0;
        double v = n.value * (outlet + 1) * (i + 1);
        for (int k = 0; k < n.inlets; ++k) v += in(id, k, i);
        return v;
    }
    std::int16_t count(const std::string& id, bool inlet, int index) const {
        std::int16_t c = 0;
        for (const EdgeSpec& e : g.edges)
            if (inlet ? (id == e.to && e.inlet == index) : (id == e.from && e.outlet == index)) ++c;
        return c;
    }
};

// std::to_string writes six decimals, which keeps the whole-number values of the cases exact.
// Lines follow the order of `nodes`, so the patch creates objects in that order.
std::string patch_text(const GraphCase& g) {
    std::string text;
    for (const NodeSpec& n : g.nodes)
        text += "box " + std::string(n.id) + " node~ " + std::to_string(n.inlets) + " " + std::to_string(n.outlets) + " " +
                std::to_string(n.value) + (n.silent ? " silent" : "") + ";\n";
    for (const EdgeSpec& e : g.edges)
        text += "connect " + std::string(e.from) + " " + std::to_string(e.outlet) + " " + e.to + " " +
                std::to_string(e.inlet) + ";\n";
    return text;
}

// Sinks are listed before the objects feeding them, so running in creation order would fail.
// Values are distinct powers of two, which makes a missing or doubled source visible. In the third
// case, at sample 0, m sees 2 and 1 and gives 5 and 7, so s sees 12 on its first inlet and 7 on
// its second, the silent q adding 0.
const std::vector<GraphCase>& graph_cases() {
    static const std::vector<GraphCase> cases = {
        {"a chain made sink first",
         {{"c", 1, 0, 0, false}, {"b", 1, 1, 2, false}, {"a", 1, 1, 1, false}},
         {{"a", 0, "b", 0}, {"b", 0, "c", 0}}},
        {"a diamond: fan-out, then fan-in on one inlet, the other inlet unconnected",
         {{"d", 2, 0, 0, false}, {"c", 1, 1, 4, false}, {"b", 1, 1, 2, false}, {"a", 1, 1, 1, false}},
         {{"a", 0, "b", 0}, {"a", 0, "c", 0}, {"b", 0, "d", 0}, {"c", 0, "d", 0}}},
        {"two outlets crossed into two inlets, one outlet to two inlets, an object without a routine",
         {{"s", 2, 0, 0, false}, {"q", 1, 1, 8, true}, {"m", 2, 2, 2, false}, {"a", 1, 2, 1, false}},
         {{"a", 0, "m", 1}, {"a", 1, "m", 0}, {"m", 0, "s", 0}, {"m", 1, "s", 0}, {"m", 1, "s", 1},
          {"q", 0, "s", 1}, {"a", 1, "q", 0}, {"a", 0, "q", 0}}},
        {"three sources into one inlet, an unconnected object",
         {{"z", 1, 1, 16, false}, {"t", 1, 0, 0, false}, {"x", 1, 1, 1, false}, {"y", 1, 1, 2, false},
          {"w", 1, 1, 4, false}},
         {{"x", 0, "t", 0}, {"y", 0, "t", 0}, {"w", 0, "t", 0}}},
    };
    return cases;
}

TEST_F(Dsp, ChainFollowsTheSignalConnectionsAndVectorsSumAndShare) {
    constexpr std::int64_t n = 64;
    for (const GraphCase& g : graph_cases()) {
        // The expectations are the same with the setting on and off: in-place processing may
        // change which vectors are shared, but not what an object sees.
        for (bool inplace : {false, true}) {
            SCOPED_TRACE(std::string(g.name) + (inplace ? ", in place" : ""));
            Patch& p = load(patch_text(g));
            start(44100, n, inplace);
            Model model{g};

            // Every object is in the chain once, each after the objects feeding it.
            std::vector<Object*> order = runtime::dsp_chain_objects();
            ASSERT_EQ(order.size(), g.nodes.size());
            // An id that is not found gives order.size(), which the EXPECT_LT below rejects. As
            // the sizes match and the ids differ, finding each one also proves that no object is
            // there twice.
            auto position = [&](const char* id) {
                return std::find(order.begin(), order.end(), p.object(id)) - order.begin();
            };
            for (const NodeSpec& nd : g.nodes) EXPECT_LT(position(nd.id), static_cast<std::ptrdiff_t>(order.size())) << nd.id;
            for (const EdgeSpec& e : g.edges) EXPECT_LT(position(e.from), position(e.to)) << e.from << " -> " << e.to;

            // "dsp64" ran once with the number of signal connections of each inlet, then each outlet.
            for (const NodeSpec& nd : g.nodes) {
                auto* x = rec<node_obj>(p.object(nd.id));
                EXPECT_EQ(x->dsp_calls, 1) << nd.id;
                ASSERT_EQ(x->num_counts, nd.inlets + nd.outlets) << nd.id;
                for (int k = 0; k < nd.inlets; ++k) EXPECT_EQ(x->counts[k], model.count(nd.id, true, k)) << nd.id << " inlet " << k;
                for (int j = 0; j < nd.outlets; ++j)
                    EXPECT_EQ(x->counts[nd.inlets + j], model.count(nd.id, false, j)) << nd.id << " outlet " << j;
            }

            // One vector: each object saw exactly the sums of what its sources produced in it.
            runtime::dsp_process_vector();
            for (const NodeSpec& nd : g.nodes) {
                auto* x = rec<node_obj>(p.object(nd.id));
                EXPECT_EQ(x->performs, nd.silent ? 0 : 1) << nd.id;
                if (nd.silent) continue;
                EXPECT_EQ(x->num_ins, nd.inlets) << nd.id;
                EXPECT_EQ(x->num_outs, nd.outlets) << nd.id;
                for (int k = 0; k < nd.inlets; ++k)
                    for (int i = 0; i < n; ++i)
                        ASSERT_EQ(x->seen[k][i], model.in(nd.id, k, i)) << nd.id << " inlet " << k << " sample " << i;
            }
        }
    }
}

TEST_F(Dsp, MultichannelConnectionsSpreadIntoOutAndSumIntoAPlainInlet) {
    // Every row adds sources wired to out~ 3 and to "sink", a plain one-inlet object.
    struct Case {
        const char* name;
        const char* boxes;
        std::vector<double> buses;
        double sink;
    };
    // A plain inlet receives the sum of the channels, while out~ places them on consecutive buses
    // from the connected inlet on. With sources of 1, 2 and 10, 20, 30 the buses get 11, 22 and
    // 30, and the sink 63. In the last row the fourth channel has no bus but still counts in the
    // sink: 1 + 2 + 3 + 4 = 10.
    const Case cases[] = {
        {"three channels into the first inlet", "box m mc~ 3 1; connect m 0 out 0; connect m 0 sink 0;", {1, 2, 3}, 6},
        {"two channels, then a plain signal into the next inlet",
         "box m mc~ 2 1; box s sig~ 7; connect m 0 out 0; connect s 0 out 1; connect m 0 sink 0; connect s 0 sink 0;",
         {1, 2, 7}, 10},
        {"two multichannel sources into one inlet add channel by channel",
         "box m mc~ 2 1; box k mc~ 3 10; connect m 0 out 0; connect k 0 out 0; connect m 0 sink 0; connect k 0 sink 0;",
         {11, 22, 30}, 63},
        {"more channels than out~ has", "box m mc~ 4 1; connect m 0 out 0; connect m 0 sink 0;", {1, 2, 3}, 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        load(std::string("box out out~ 3; box sink node~ 1 0 0;\n") + c.boxes);
        start(44100, 32);
        runtime::dsp_process_vector();
        for (int ch = 0; ch < 3; ++ch) {
            const double* bus = runtime::output_channel(ch);
            ASSERT_NE(bus, nullptr);
            for (int i = 0; i < 32; ++i) ASSERT_EQ(bus[i], c.buses[static_cast<std::size_t>(ch)]) << "channel " << ch;
        }
        auto* sink = rec<node_obj>(box("sink"));
        // The sink is passed one vector however many channels are connected, so the adding happens
        // before its routine runs.
        EXPECT_EQ(sink->num_ins, 1);
        for (int i = 0; i < 32; ++i) ASSERT_EQ(sink->seen[0][i], c.sink);
    }
}

TEST_F(Dsp, ASignalCycleIsAnErrorFromDspStart) {
    struct Case {
        const char* name;
        const char* text;
        EdgeSpec back;  // removing it breaks the cycle
    };
    const Case cases[] = {
        {"an object into itself", "box a node~ 1 1 1; connect a 0 a 0;", {"a", 0, "a", 0}},
        {"two objects", "box a node~ 1 1 1; box b node~ 1 1 2; connect a 0 b 0; connect b 0 a 0;", {"b", 0, "a", 0}},
        {"a loop fed by a source and feeding a sink",
         "box s node~ 1 1 1; box a node~ 2 1 2; box b node~ 1 1 4; box t node~ 1 0 0;"
         "connect s 0 a 0; connect a 0 b 0; connect b 0 a 1; connect b 0 t 0;",
         {"b", 0, "a", 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        load(c.text);
        runtime::DspSettings s;
        std::string err;
        // A refused start must leave nothing half built: it is not running and has no routines.
        EXPECT_EQ(runtime::dsp_start(s, &err), -1);
        EXPECT_NE(err.find("cycle"), std::string::npos) << err;
        EXPECT_FALSE(runtime::dsp_is_running());
        EXPECT_EQ(runtime::dsp_routine_count(), 0u);

        // The same patch must start once the loop is open, which shows that the refusal left no
        // state behind to block a later attempt.
        ASSERT_EQ(disconnect(box(c.back.from), c.back.outlet, box(c.back.to), c.back.inlet), 0);
        err.clear();
        EXPECT_EQ(runtime::dsp_start(s, &err), 0) << err;
        runtime::dsp_process_vector();
        EXPECT_EQ(rec<node_obj>(box(c.back.to))->performs, 1);
    }
}

// ---------------------------------------------------------------- clocks and events

TEST_F(Dsp, ClocksFireInOrderAtTheirExactTimesBeforeTheirVector) {
    constexpr double sr = 44100;
    constexpr std::int64_t n = 64;
    // Clock `id` is set to `first` ms, then (after all are set) moved to `then` ms, or unset when
    // `then` is negative, or left alone when `then` is 0.
    struct Op {
        std::int64_t id;
        double first, then;
    };
    // Clocks 2, 3 and 7 end up at 0.7 ms, 7 having been moved there last, so they fire as 2, 3, 7.
    // Then come 4 at 1.25, 8 at 3.3, 1 at 7.75 and 6 at 10; clock 5 is unset and must not fire.
    const Op ops[] = {
        {1, 7.75, 0},    {2, 0.7, 0},   {3, 0.7, 0},     {4, 5.0, 1.25},
        {5, 2.0, -1},    {6, 1.0, 10.0}, {7, 9.0, 0.7},  {8, 3.3, 0},
    };
    std::map<std::int64_t, ticker_obj*> tickers;
    load("box ref node~ 1 0 0;");
    // Taken after load(), which frees the previous patch and any record in it.
    g_perform_count = &rec<node_obj>(box("ref"))->performs;
    for (const Op& op : ops) tickers[op.id] = rec<ticker_obj>(make("ticker", {Atom::of_int(op.id)}));
    start(sr, n);

    // The expectation: firing times and the order in which each clock was last set.
    std::vector<std::tuple<double, int, std::int64_t>> armed;  // time, order set, id
    int order = 0;
    // No vector has run yet, so the delays count from time zero and are also the absolute firing
    // times.
    for (const Op& op : ops) clock_delay(tickers[op.id]->clock, op.first);
    for (const Op& op : ops) armed.emplace_back(op.first, order++, op.id);
    for (const Op& op : ops) {
        if (op.then == 0) continue;
        // Moving a clock drops its old entry and adds one with a higher order number, so among
        // equal times it comes after clocks set earlier.
        armed.erase(std::remove_if(armed.begin(), armed.end(), [&](auto& a) { return std::get<2>(a) == op.id; }),
                    armed.end());
        if (op.then < 0) {
            clock_unset(tickers[op.id]->clock);
        } else {
            clock_delay(tickers[op.id]->clock, op.then);
            armed.emplace_back(op.then, order++, op.id);
        }
    }
    std::sort(armed.begin(), armed.end());
    std::vector<Fire> expected;
    // A vector lasts 64 / 44.1 = 1.4512 ms. The clock at 3.3 ms falls in the vector with index 2
    // (3.3 / 1.4512 = 2.27), and since clocks run before their vector, two have been performed by
    // then.
    for (auto& [time, set, id] : armed)
        expected.push_back({id, time, true, static_cast<std::int64_t>(std::floor(time * sr / 1000.0 / n))});

    // Nine vectors, about 13 ms: past the last firing at 10 ms, so a clock that should be silent
    // has had time to show itself.
    render(static_cast<std::int64_t>(std::ceil(12.0 * sr / 1000.0 / n)));
    EXPECT_EQ(fires(), expected);
}

TEST_F(Dsp, AClockArmedFromAPerformRoutineFiresAfterThatVector) {
    constexpr double sr = 32000;
    constexpr std::int64_t n = 64;
    constexpr double vector_ms = n * 1000.0 / sr;  // 2 ms, exact
    struct Case {
        std::int64_t arm_at;
        double delay;
        std::int64_t unset_at;
    };
    const Case cases[] = {
        {1, 0.0, -1}, {1, 1.0, -1}, {1, 2.5, -1}, {1, 5.25, -1}, {0, 0.03125, -1},
        {1, 5.25, 2},  // unset by a later vector before its time
        {2, 0.5, 2},   // armed and unset in the same vector
        {1, -3.0, -1}, {1, std::nan(""), -1},  // count as 0
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("armed in vector " + std::to_string(c.arm_at) + " with " + std::to_string(c.delay) + " ms");
        load("box a armer~;");
        fires().clear();
        auto* x = rec<armer_obj>(box("a"));
        // The fields are set before the chain starts, as the perform routine compares them from
        // vector 0 on.
        x->arm_at = c.arm_at;
        x->delay = c.delay;
        x->unset_at = c.unset_at;
        start(sr, n);
        // Eight vectors are 16 ms, well past the latest expected firing at 7.25 ms, so an unset
        // clock that fired after all would be logged.
        render(8);
        std::vector<Fire> expected;
        if (c.unset_at < 0) {
            // Not before the next vector starts, at the exact time when that is later.
            const double delay = c.delay > 0.0 ? c.delay : 0.0;
            // Armed in vector 1 (start 2 ms) with 1 ms, the clock would be due at 3 ms, inside the
            // vector already running, so it fires at 4 ms. With 2.5 ms it is due at 4.5 ms and
            // keeps that time, after floor(4.5 / 2) = 2 vectors.
            double t = std::max(static_cast<double>(c.arm_at) * vector_ms + delay, static_cast<double>(c.arm_at + 1) * vector_ms);
            expected.push_back({1, t, true, static_cast<std::int64_t>(std::floor(t / vector_ms))});
        }
        EXPECT_EQ(fires(), expected);
    }
}

TEST_F(Dsp, EventsInsideAVectorRunFirstOnTheAudioThreadSoOffsetsAreSampleExact) {
    struct Case {
        double sr;
        std::int64_t vector;
        std::vector<std::int64_t> samples;  // where the clicks are scheduled, ascending
    };
    // The samples sit on both sides of vector borders: 63 ends one vector and 64 starts the next.
    // The size of 17 checks that nothing depends on a power of two.
    const Case cases[] = {
        {32000, 64, {0, 16, 63, 64, 65, 200, 255, 256, 1000}},
        {44100, 64, {0, 1, 63, 64, 441, 1023, 4410}},
        {48000, 17, {0, 16, 17, 18, 480, 999}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("rate " + std::to_string(c.sr) + ", vector " + std::to_string(c.vector));
        load("box c click~; box o out~ 1; connect c 0 o 0;");
        bangs().clear();
        Object* click = box("c");
        // Scheduled before the chain starts, from the test's own code; the check on `audio` below
        // proves that the events nevertheless ran on the audio thread.
        for (std::int64_t s : c.samples)
            runtime::schedule_at(static_cast<double>(s) * 1000.0 / c.sr,
                                 [click] { object_send(click, intern("bang"), {}); });
        start(c.sr, c.vector);
        // Enough vectors to include the last click: for sample 1000 and size 64 that is 15 + 1 =
        // 16 vectors, or 1024 samples.
        std::vector<double> out = render(c.samples.back() / c.vector + 1);

        std::vector<std::int64_t> clicks;
        for (std::size_t i = 0; i < out.size(); ++i) {
            if (out[i] != 0.0) {
                EXPECT_EQ(out[i], 1.0);
                clicks.push_back(static_cast<std::int64_t>(i));
            }
        }
        EXPECT_EQ(clicks, c.samples);
        EXPECT_EQ(rec<click_obj>(click)->late, 0);
        ASSERT_EQ(bangs().size(), c.samples.size());
        for (std::size_t k = 0; k < c.samples.size(); ++k) {
            EXPECT_TRUE(bangs()[k].audio);
            // The same expression as in the scheduling above, so the times must be equal to the
            // last bit.
            EXPECT_EQ(bangs()[k].time, static_cast<double>(c.samples[k]) * 1000.0 / c.sr);
        }
    }
}

TEST_F(Dsp, SnapshotReportsTheLatestVectorAtItsExactClockTimes) {
    // line~ ramps 0 -> 1 over 8 ms = 256 samples from sample 0, in steps of 1/256 (exact);
    // snapshot~ reports every 1.5 ms, before the vector containing that time runs.
    constexpr double sr = 32000;
    constexpr std::int64_t n = 64;
    struct Line {
        double time;
        std::string name;
        double value;
        bool operator==(const Line&) const = default;
    };
    std::vector<Line> lines;
    // The sink refers to the local `lines`, so the previous one is put back right after rendering,
    // ahead of the ASSERT that could leave the test early.
    auto previous = runtime::set_print_sink([&](double t, std::string_view name, std::string_view text) {
        lines.push_back({t, std::string(name), std::stod(std::string(text))});
    });
    load("box r line~; box s snapshot~ 1.5; box p print level; connect r 0 s 0; connect s 0 p 0; at 0 r 1 8;");
    patch_->schedule_timed_messages();
    start(sr, n);
    render(7);  // to 14 ms
    runtime::set_print_sink(previous);

    std::vector<Line> expected;
    // Nine reports, from 1.5 to 13.5 ms. At 3 ms the quotient is 1.5, so one vector is done and
    // its last sample is 64 / 256 = 0.25. At 6 ms it is exactly 3: the vector starting at that
    // moment has not run yet, so the value is 192 / 256 = 0.75.
    for (int k = 1; 1.5 * k < 14.0; ++k) {
        double t = 1.5 * k;
        auto done = static_cast<std::int64_t>(std::floor(t * sr / 1000.0 / n));  // vectors performed before t
        double last = done == 0 ? 0.0 : std::min(1.0, static_cast<double>(done * n) / 256.0);
        expected.push_back({t, "level", last});
    }
    ASSERT_EQ(lines.size(), expected.size());
    for (std::size_t k = 0; k < lines.size(); ++k) {
        EXPECT_EQ(lines[k].time, expected[k].time) << k;
        EXPECT_EQ(lines[k].name, expected[k].name) << k;
        EXPECT_EQ(lines[k].value, expected[k].value) << k;
    }
}

// A ramp lasts its time rounded to the nearest whole sample: sample k (from 1) of a ramp of R samples
// is k / R of the way, and it holds the target from sample R on.
TEST_F(Dsp, LineRampsLastTheirTimeRoundedToTheNearestSample) {
    struct Case {
        double sr, ms;
        std::int64_t samples;  // ms * sr / 1000 to the nearest
    };
    const Case cases[] = {
        {32000, 8.0, 256},      // whole
        {44100, 1.01, 45},      // 44.541: up
        {44100, 1.005, 44},     // 44.3205: down
        {48000, 0.99, 48},      // 47.52: up
        {48000, 2.0104, 96},    // 96.4992: down
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.ms) + " ms at " + std::to_string(c.sr));
        load("box r line~; box o out~ 1; connect r 0 o 0;");
        const AtomVector ramp = {Atom::of_float(1.0), Atom::of_float(c.ms)};
        start(c.sr, 64);
        // Sent after the start but before the first vector, so the ramp's first step falls on
        // output sample 0.
        object_send(box("r"), intern("list"), ramp);
        const std::vector<double> out = render(4);
        for (std::int64_t k = 0; k < 4 * 64; ++k) {
            // k counts from 0 and ramp samples from 1, hence k + 1. For 44 samples, output sample
            // 42 is 43 / 44 and sample 43 is the target. Four vectors give 256 samples, just
            // enough for the longest ramp to arrive.
            const double want = k + 1 >= c.samples ? 1.0 : static_cast<double>(k + 1) / static_cast<double>(c.samples);
            ASSERT_NEAR(out[static_cast<std::size_t>(k)], want, 1e-12) << "sample " << k;
        }
    }
}

// ---------------------------------------------------------------- scheduled values

TEST_F(Dsp, ScheduledValuesArriveAtTheirVectorStartPlusOffsetInTimeOrder) {
    constexpr double sr = 32000;
    constexpr std::int64_t n = 64;
    constexpr double vector_ms = n * 1000.0 / sr;
    // The plans are static because emit~ keeps a bare pointer to them and the fixture stops the
    // chain only after the test body has returned. The offset 1.96875 ms is 63 samples at 32000
    // Hz, the last one of its vector.
    static const std::vector<Emission> plan_a = {{0, 1, 0.0}, {0, 2, 0.5}, {0, 3, 1.96875}, {2, 4, 0.25}};
    static const std::vector<Emission> plan_b = {{0, 10, 0.25}, {1, 20, 0.0}, {1, 30, 1.0}, {2, 40, 1.5}, {2, 50, 1.75}};
    load("box a emit~; box b emit~; box r receiver; connect a 0 r 0; connect b 0 r 0;");
    auto* a = rec<emit_obj>(box("a"));
    auto* b = rec<emit_obj>(box("b"));
    a->plan = plan_a.data();
    a->plan_size = static_cast<std::int64_t>(plan_a.size());
    b->plan = plan_b.data();
    b->plan_size = static_cast<std::int64_t>(plan_b.size());
    // Both emitters run once per vector, so the count of one serves for the values of both.
    g_perform_count = &a->performs;
    start(sr, n);
    render(4);

    // Each value at its vector's start plus its offset, once that vector has run, in time order.
    std::vector<Received> expected;
    for (const auto* plan : {&plan_a, &plan_b})
        for (const Emission& e : *plan)
            expected.push_back({static_cast<double>(e.vector) * vector_ms + e.offset_ms, e.value, e.vector + 1});
    // The times of the two plans are all different, so an unstable sort still gives a single
    // order: 1, 10, 2, 3, 20, 30, 4, 40, 50. It interleaves the emitters, which a delivery per
    // object would not.
    std::sort(expected.begin(), expected.end(), [](const Received& l, const Received& r) { return l.time < r.time; });
    EXPECT_EQ(received(), expected);
}

// ---------------------------------------------------------------- reproducible renders

TEST_F(Dsp, TwoOfflineRendersOfOnePatchAreBitIdentical) {
    const std::string text =
        "box r line~; box o out~ 2; connect r 0 o 0; connect r 0 o 1;"
        "at 0 r 1 37.3; at 40.125 r -0.5 11.1; at 61.7 r 0.25; at 70 r 0 13.37;";
    auto one_render = [&] {
        // Loading again creates new objects and sets the time back to zero, so the second render
        // cannot inherit a ramp position from the first.
        load(text);
        patch_->schedule_timed_messages();
        start(44100, 64);
        std::vector<double> both;
        // 80 vectors are about 116 ms, past the end of the last ramp at 83.37 ms, so the
        // comparison covers the whole plan.
        for (int v = 0; v < 80; ++v) {
            runtime::dsp_process_vector();
            for (int ch = 0; ch < 2; ++ch) both.insert(both.end(), runtime::output_channel(ch), runtime::output_channel(ch) + 64);
        }
        return both;
    };
    std::vector<double> first = one_render();
    std::vector<double> second = one_render();
    ASSERT_EQ(first.size(), second.size());
    // Comparing bytes is stricter than comparing doubles, which would accept 0.0 and -0.0 as
    // equal.
    EXPECT_EQ(std::memcmp(first.data(), second.data(), first.size() * sizeof(double)), 0);
    // The peak and the lowest value show that the ramps did run; two silent renders would be
    // identical as well.
    EXPECT_EQ(*std::max_element(first.begin(), first.end()), 1.0);
    EXPECT_EQ(*std::min_element(first.begin(), first.end()), -0.5);
}

// ---------------------------------------------------------------- allocation guard

TEST_F(Dsp, AnAllocationInAPerformRoutineIsCaughtUnlessPermitted) {
    struct Report {
        std::size_t bytes;
        Object* culprit;
    };
    std::vector<Report> reports;
    // push_back may itself allocate while the handler runs. The count checked below is right only
    // if that does not lead to another report.
    runtime::set_audio_allocation_handler([&](std::size_t bytes, Object* culprit) { reports.push_back({bytes, culprit}); });
    struct Case {
        std::int64_t mode;
        bool caught;
    };
    // Mode 0 allocates nothing and must stay unreported, mode 1 allocates outside a permit, and
    // mode 2 makes the same allocation inside one.
    for (Case c : {Case{0, false}, Case{1, true}, Case{2, false}}) {
        SCOPED_TRACE("mode " + std::to_string(c.mode));
        load("box x alloc~;");
        reports.clear();
        auto* x = rec<alloc_obj>(box("x"));
        x->mode = c.mode;
        start(44100, 64);
        runtime::dsp_process_vector();
        // Allocation is forbidden in the routine in each mode, including the one with a permit,
        // because this was read before the permit existed.
        EXPECT_EQ(x->forbidden_outside, 1);
        EXPECT_EQ(x->forbidden_inside, c.mode == 2 ? 0 : -1);
        ASSERT_EQ(reports.size(), c.caught ? 1u : 0u);
        if (c.caught) {
            EXPECT_EQ(reports[0].bytes, kAllocBytes);
            EXPECT_EQ(reports[0].culprit, box("x"));
        }
    }
    // The handler refers to the local `reports`, so it is removed before that goes out of scope.
    runtime::set_audio_allocation_handler(nullptr);
    EXPECT_FALSE(runtime::audio_allocation_forbidden());  // outside perform routines
}

}  // namespace

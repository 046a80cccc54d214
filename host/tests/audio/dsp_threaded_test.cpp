// The threaded mode under load: a free-running audio thread, the scheduler thread and the main
// thread share an object's fields through relaxed atomics while its perform routine arms a clock
// and queues scheduled values every vector, and the main thread recompiles the chain now and then.
// Run under ThreadSanitizer by `scripts/test.sh --tsan`.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "host/clock.h"
#include "host/dsp.h"
#include "host/dsp_control.h"
#include "host/host.h"
#include "host/patch.h"
#include "host/runtime.h"

namespace {

using namespace host;

template <class T>
std::int64_t bump(T& field) {
    return std::atomic_ref<T>(field).fetch_add(1, std::memory_order_relaxed) + 1;
}

// "stress~": each vector its perform routine reads `gain` (set by deferred work on the main
// thread) and `ticks`/`tick_time` (set by its clock on the scheduler thread), re-arms the clock,
// queues two increasing values through its factory and writes `gain` to its signal outlet. Each
// clock firing defers a gain change to the main thread; every 64th deferred call recompiles the
// chain.
struct stress_obj {
    SignalObject head;
    Clock* clock;
    ValueFactory* factory;
    Outlet* values;
    Object* level;  // a sig~ that the deferred work also sets
    // scheduler thread writes, audio thread reads
    std::int64_t ticks;
    double tick_time;
    // main thread writes, audio thread reads
    double gain;
    // main thread only while running
    std::int64_t deferred, recompiles;
    // audio thread writes, the main thread reads at the end
    std::int64_t performs, queued;
    // audio thread only
    std::int64_t last_ticks, tick_regressions;
    double last_tick_time;
};
Class* s_stress = nullptr;

void stress_deferred(stress_obj* x, Symbol*, Atoms args) {
    double g = args.empty() ? 0.0 : args[0].as_float();
    relaxed_store(x->gain, g);
    Atom a = Atom::of_float(-g);
    object_send(x->level, intern("float"), Atoms(&a, 1));
    if (bump(x->deferred) % 64 == 0) {
        std::string why;
        if (runtime::dsp_recompile(&why) == 0) bump(x->recompiles);
    }
}
void stress_tick(stress_obj* x) {
    std::int64_t t = bump(x->ticks);
    relaxed_store(x->tick_time, logical_time());
    Atom a = Atom::of_float(static_cast<double>(t % 7) * 0.125);
    defer<stress_deferred>(as_object(x), intern("gain"), Atoms(&a, 1));
}
stress_obj* stress_new(Symbol*, Atoms) {
    auto* x = object_alloc<stress_obj>(s_stress);
    signal_setup(as_object(x), 1);
    x->values = outlet_new(as_object(x), nullptr);
    outlet_new(as_object(x), "signal");
    x->clock = clock_new<stress_tick>(as_object(x));
    x->factory = value_factory_new(as_object(x));
    return x;
}
void stress_free(stress_obj* x) {
    signal_free(as_object(x));
    clock_free(x->clock);
    value_factory_free(x->factory);
}
void stress_perform64(stress_obj* x, double* const*, std::int64_t, double* const* outs, std::int64_t,
                      std::int64_t n) {
    const double g = relaxed_load(x->gain);
    const std::int64_t t = relaxed_load(x->ticks);
    const double when = relaxed_load(x->tick_time);
    if (t < x->last_ticks || (t > x->last_ticks && when < x->last_tick_time)) ++x->tick_regressions;
    x->last_ticks = t;
    x->last_tick_time = when;
    clock_delay(x->clock, 0.25);
    const double vector_ms = static_cast<double>(n) * 1000.0 / sample_rate();
    for (double offset : {0.0, vector_ms / 2}) value_factory_set(x->factory, static_cast<double>(bump(x->queued)), offset);
    for (std::int64_t i = 0; i < n; ++i) outs[0][i] = g;
    bump(x->performs);
}
void stress_dsp64(stress_obj* x, DspChain* chain, const std::int16_t*, double, std::int64_t max_vector, std::int64_t) {
    value_factory_setup(x->factory, max_vector, x->values);
    dsp_add<stress_perform64>(chain, x);
}

// "order": takes the stress values on the scheduler thread, checking that they come in order.
struct order_obj {
    Object head;
    std::int64_t count, disorder;
    double last_value, last_time;
};
Class* s_order = nullptr;
order_obj* order_new(Symbol*, Atoms) { return object_alloc<order_obj>(s_order); }
void order_free(order_obj*) {}
void order_float(order_obj* x, double v) {
    const double t = logical_time();
    if (v <= relaxed_load(x->last_value) || t < relaxed_load(x->last_time)) bump(x->disorder);
    relaxed_store(x->last_value, v);
    relaxed_store(x->last_time, t);
    bump(x->count);
}

// "<prefix><k>", a box id.
std::string id(const char* prefix, int k) {
    std::string s(prefix);
    s += std::to_string(k);
    return s;
}

class DspThreaded : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        runtime::register_builtins();
        if (s_stress) return;
        s_stress = class_new<stress_new, stress_free>("stress~");
        class_set_signal(s_stress);
        class_add_method<stress_dsp64>(s_stress, "dsp64");
        class_register(s_stress, Namespace::box);
        s_order = class_new<order_new, order_free>("order");
        class_add_method<order_float>(s_order, "float");
        class_register(s_order, Namespace::box);
    }
    void SetUp() override { runtime::reset_time(); }
    void TearDown() override {
        runtime::dsp_stop();
        runtime::reset_time();
    }
};

TEST_F(DspThreaded, FieldsSharedByTheThreeThreadsStayConsistentUnderLoad) {
    // Eight stress~ objects into out~ channel 1 (outlet 0 is the signal, outlet 1 the values: outlets
    // are made right to left), a sig~ into channel 2 and a snapshot~ of it printing every 0.5 ms.
    constexpr int kObjects = 8;
    std::string text = "box v sig~ 0; box o out~ 2; box snap snapshot~ 0.5; box p print level;"
                       "connect v 0 o 1; connect v 0 snap 0; connect snap 0 p 0;";
    for (int k = 0; k < kObjects; ++k) {
        const std::string s = id("s", k), q = id("q", k);
        for (std::string_view part : {"box ", s.c_str(), " stress~; box ", q.c_str(), " order; connect ", s.c_str(), " 1 ",
                                      q.c_str(), " 0; connect ", s.c_str(), " 0 o 0;"})
            text += part;
    }
    std::string err;
    auto patch = Patch::load_text(text, "stress.patch", &err);
    ASSERT_NE(patch, nullptr) << err;
    for (int k = 0; k < kObjects; ++k)
        detail::record_of<stress_obj>(patch->object(id("s", k)))->level = patch->object("v");

    std::atomic<std::int64_t> prints{0};
    auto previous = runtime::set_print_sink(
        [&](double, std::string_view, std::string_view) { prints.fetch_add(1, std::memory_order_relaxed); });

    // After each vector (audio thread): both channels hold one value for the whole vector.
    std::int64_t torn = 0, vectors = 0;
    runtime::ThreadedOptions opt;
    opt.dsp.sample_rate = 44100;
    opt.dsp.vector_size = 16;
    opt.realtime = false;
    opt.duration_ms = 3000;
    opt.after_vector = [&] {
        ++vectors;
        for (int ch = 0; ch < 2; ++ch) {
            const double* bus = runtime::output_channel(ch);
            for (std::int64_t i = 1; i < opt.dsp.vector_size; ++i)
                if (bus[i] != bus[0]) ++torn;
        }
    };
    ASSERT_EQ(runtime::run_threaded(opt, &err), 0) << err;
    runtime::set_print_sink(previous);
    EXPECT_FALSE(runtime::dsp_is_running());

    // Every vector of the duration ran once, for every object.
    const std::int64_t expected_vectors = (3000 * 44100 / 1000 + 15) / 16;
    EXPECT_EQ(vectors, expected_vectors);
    EXPECT_EQ(torn, 0);
    std::int64_t ticks = 0, deferred = 0, received = 0;
    for (int k = 0; k < kObjects; ++k) {
        SCOPED_TRACE(id("stress~ ", k));
        auto* x = detail::record_of<stress_obj>(patch->object(id("s", k)));
        auto* order = detail::record_of<order_obj>(patch->object(id("q", k)));
        EXPECT_EQ(relaxed_load(x->performs), expected_vectors);
        EXPECT_EQ(x->tick_regressions, 0);
        EXPECT_EQ(relaxed_load(x->recompiles), relaxed_load(x->deferred) / 64);
        EXPECT_LE(relaxed_load(order->count), relaxed_load(x->queued));  // a full ring drops values
        EXPECT_EQ(relaxed_load(order->disorder), 0);
        ticks += relaxed_load(x->ticks);
        deferred += relaxed_load(x->deferred);
        received += relaxed_load(order->count);
    }
    // Every thread did its share: clock firings, deferred work, values, snapshots.
    EXPECT_GT(ticks, 0);
    EXPECT_GT(deferred, 0);
    EXPECT_GT(received, 0);
    EXPECT_EQ(prints.load(), 3000 * 2);
}

}  // namespace

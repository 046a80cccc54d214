// Embedding the runtime in another host that owns the signal graph and the clock (host/embed.h).
#include "host/embed.h"

#include <algorithm>
#include <memory>
#include <vector>

#include "audio/dsp_internal.h"
#include "core/scheduler.h"
#include "host/dsp.h"
#include "host/runtime.h"

namespace host {

struct runtime::ObjectChain {
    Object* object = nullptr;
    std::int64_t frames = 0;
    Chain chain;  // holds the vectors and at most the object's one routine
    std::vector<double*> ins, outs;
    // A copy of that routine beside the rest, so that running it reads no more of the chain.
    Routine routine{};
    bool has_routine = false;
};

namespace {

// Output vectors shared by every embedded chain of one vector size, by channel. The other host
// converts a chain's outputs right after it runs, so no chain needs them past its own call; sharing
// them, all the boxes of that host's block write and read the same few vectors, which stay in the
// cache, instead of a set each. Main thread (at "dsp64"); kept to the end (a few per vector size).
double* shared_output(std::int64_t frames, std::size_t channel) {
    struct Set {
        std::int64_t frames;
        std::vector<std::unique_ptr<double[]>> vectors;
    };
    static auto* sets = new std::vector<Set>;
    auto set = std::find_if(sets->begin(), sets->end(), [&](const Set& s) { return s.frames == frames; });
    if (set == sets->end()) set = sets->insert(sets->end(), Set{frames, {}});
    while (set->vectors.size() <= channel)
        set->vectors.push_back(std::make_unique<double[]>(static_cast<std::size_t>(frames)));
    return set->vectors[channel].get();
}

}  // namespace

namespace runtime {

void embed_start(double sample_rate) {
    dsp_engine().set_sample_rate(sample_rate);
    dsp_engine().set_embedded(true);
}

void embed_set_sample_rate(double sample_rate) { dsp_engine().set_sample_rate(sample_rate); }

int object_signal_inlet_count(const Object* o) { return o ? o->state->signal_inlets : 0; }

int object_outlet_channels(Object* o, int outlet) {
    Outlet* out = object_outlet(o, outlet);
    if (!out) return 0;
    const auto& cs = common_symbols();
    if (out->type == cs.signal) return 1;
    if (out->type != cs.multichannelsignal) return 0;
    auto mc = find_method<MultichannelOutputsCall>(o, intern("multichanneloutputs"));
    return mc ? static_cast<int>(std::clamp<std::int64_t>(mc(outlet), 1, 1024)) : 1;
}

ObjectChain* object_chain_new(Object* o, const std::int16_t* counts, double sample_rate, std::int64_t frames) {
    auto c = std::make_unique<ObjectChain>();
    c->object = o;
    c->frames = frames;
    Chain& ch = c->chain;
    ch.vector_size = frames;
    ch.zeros = ch.new_vector();
    Node node;
    node.object = o;
    for (int i = 0; i < o->state->signal_inlets; ++i) node.ins.push_back(ch.new_vector());
    for (int j = 0; j < object_outlet_count(o); ++j)
        for (int k = object_outlet_channels(o, j); k > 0; --k) node.outs.push_back(shared_output(frames, node.outs.size()));
    c->ins = node.ins;
    c->outs = node.outs;
    dsp_engine().set_sample_rate(sample_rate);
    ch.open_node = &node;
    if (auto dsp = find_method<DspCall>(o, common_symbols().dsp64))
        dsp(reinterpret_cast<DspChain*>(&ch), counts, sample_rate, frames, 0);
    ch.open_node = nullptr;
    c->has_routine = !ch.routines.empty();
    if (c->has_routine) c->routine = ch.routines.front();
    ch.objects.push_back(o);
    o->state->in_chain.store(true);
    return c.release();
}

void object_chain_free(ObjectChain* c) {
    if (!c) return;
    c->object->state->in_chain.store(false);
    delete c;
}

int object_chain_input_count(const ObjectChain* c) { return static_cast<int>(c->ins.size()); }
int object_chain_output_count(const ObjectChain* c) { return static_cast<int>(c->outs.size()); }
double* object_chain_input(ObjectChain* c, int k) { return c->ins[static_cast<std::size_t>(k)]; }
double* object_chain_output(ObjectChain* c, int k) { return c->outs[static_cast<std::size_t>(k)]; }

void object_chain_perform(ObjectChain* c, double vector_start_ms) {
    if (!c->has_routine) {
        for (double* v : c->outs) std::fill(v, v + c->frames, 0.0);
        return;
    }
    SchedulerImpl& s = scheduler();
    const double resume = s.now();
    s.set_now(vector_start_ms);
    dsp_engine().set_vector_time(vector_start_ms);
    {
        RoleScope role(ThreadRole::audio);
        const bool saved = t_forbid_alloc;
        t_forbid_alloc = true;
        t_in_perform = true;
        run_routine(c->routine, c->frames);
        t_performing = nullptr;
        t_in_perform = false;
        t_forbid_alloc = saved;
    }
    s.set_now(resume);
}

void advance_to(double ms, bool in_audio_callback) {
    if (ms < scheduler().now()) return;
    if (!in_audio_callback) return run_until(ms);
    RoleScope role(ThreadRole::audio);
    scheduler().run_until(ms, [] {});
}

void run_queued() { main_queue().run(); }

void deliver_values(double until_ms) {
    dsp_engine().deliver_values_until(until_ms);
    main_queue().run();
}

double next_value_time() { return dsp_engine().next_value_time(); }

void call_as_audio_callback(void (*fn)(void*), void* arg) {
    RoleScope role(ThreadRole::audio);
    fn(arg);
}

}  // namespace runtime
}  // namespace host

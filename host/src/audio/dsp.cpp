// The DSP chain: compilation from the signal graph, the offline vector loop, the threaded mode and
// the scheduled-value factories.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <set>
#include <thread>

#include "audio/dsp_internal.h"
#include "core/scheduler.h"
#include "host/dsp.h"
#include "host/dsp_control.h"
#include "host/runtime.h"

namespace host {

// ---------------------------------------------------------------- signal objects

void class_set_signal(Class* c) {
    if (c) c->signal_class = true;
}

void signal_setup(Object* o, int signal_inlets) {
    if (!o) return;
    if (signal_inlets < 1) signal_inlets = 1;
    auto& st = *o->state;
    for (int k = 1; k < signal_inlets; ++k)
        if (!object_inlet_at(o, k)) inlet_new_proxy(o, k);
    st.signal_inlets = signal_inlets;
    dsp_engine().add_object(o);
}

void signal_set_flags(Object* o, std::uint32_t flags) {
    if (o) o->state->signal_flags = flags;
}

void signal_free(Object* o) {
    if (!o || o->state->signal_inlets == 0) return;
    dsp_engine().remove_object(o);
}

std::int32_t* signal_disabled_flag(Object* o) {
    // Only the records of signal classes start with the signal header.
    if (!o || !o->cls || !o->cls->signal_class || o->cls->size < sizeof(SignalObject)) return nullptr;
    return &reinterpret_cast<SignalObject*>(o)->disabled;
}

void signal_set_disabled(Object* o, bool disabled) {
    if (std::int32_t* flag = signal_disabled_flag(o))
        std::atomic_ref<std::int32_t>(*flag).store(disabled ? 1 : 0, std::memory_order_relaxed);
}

double sample_rate() { return dsp_engine().sample_rate(); }

bool dsp_running(const Object* o) {
    return o && dsp_engine().running() && o->state->in_chain.load(std::memory_order_relaxed);
}


// ---------------------------------------------------------------- factory

struct ValueFactory {
    Object* owner = nullptr;
    // Set at each compile on the main thread while the scheduler thread may be delivering.
    std::atomic<Outlet*> out{nullptr};
    // Single-producer (audio thread) single-consumer (scheduler) ring of timed values.
    std::vector<TimedValue> ring;
    std::atomic<std::size_t> head{0}, tail{0};
};

ValueFactory* value_factory_new(Object* owner) {
    auto* f = new ValueFactory;
    f->owner = owner;
    if (owner) owner->state->scheduled.store(true, std::memory_order_relaxed);
    dsp_engine().add_factory(f);
    return f;
}

void value_factory_setup(ValueFactory* f, std::int64_t max_vector, Outlet* out) {
    if (!f) return;
    f->out.store(out, std::memory_order_release);
    std::size_t room = static_cast<std::size_t>(std::max<std::int64_t>(max_vector, 1)) * 4 + 1;
    if (f->ring.size() != room) {
        f->ring.assign(room, TimedValue{});
        f->head.store(0);
        f->tail.store(0);
    }
}

void value_factory_set(ValueFactory* f, double value, double offset_ms) {
    if (!f || f->ring.empty()) return;
    std::size_t h = f->head.load(std::memory_order_relaxed);
    std::size_t next = (h + 1) % f->ring.size();
    if (next == f->tail.load(std::memory_order_acquire)) return;  // full: dropped
    f->ring[h] = {dsp_engine().vector_time() + offset_ms, value};
    f->head.store(next, std::memory_order_release);
}

void value_factory_free(ValueFactory* f) {
    if (!f) return;
    dsp_engine().remove_factory(f);
    delete f;
}

// ---------------------------------------------------------------- chain

namespace {

void zero_routine(Object*, double* const*, std::int64_t, double* const* outs, std::int64_t nouts, std::int64_t n) {
    for (std::int64_t k = 0; k < nouts; ++k) std::memset(outs[k], 0, static_cast<std::size_t>(n) * sizeof(double));
}

void sum_routine(Object*, double* const* ins, std::int64_t nins, double* const* outs, std::int64_t, std::int64_t n) {
    double* out = outs[0];
    std::memcpy(out, ins[0], static_cast<std::size_t>(n) * sizeof(double));
    for (std::int64_t k = 1; k < nins; ++k) {
        const double* in = ins[k];
        for (std::int64_t i = 0; i < n; ++i) out[i] += in[i];
    }
}

// The sums on inlets fed by one object, right after it ran: input k is copied into output k (its
// first source) or added to it (a later one), in order.
void copy_pairs_routine(Object*, double* const* ins, std::int64_t nins, double* const* outs, std::int64_t, std::int64_t n) {
    for (std::int64_t k = 0; k < nins; ++k) std::memcpy(outs[k], ins[k], static_cast<std::size_t>(n) * sizeof(double));
}
void add_pairs_routine(Object*, double* const* ins, std::int64_t nins, double* const* outs, std::int64_t, std::int64_t n) {
    for (std::int64_t k = 0; k < nins; ++k) {
        const double* in = ins[k];
        double* out = outs[k];
        for (std::int64_t i = 0; i < n; ++i) out[i] += in[i];
    }
}

bool is_signal_outlet(const Outlet* out) {
    const auto& cs = common_symbols();
    return out->type == cs.signal || out->type == cs.multichannelsignal;
}

}  // namespace

double* Chain::new_vector() {
    storage.push_back(std::make_unique<double[]>(static_cast<std::size_t>(vector_size)));
    return storage.back().get();
}

double* const* Chain::pointer_array(const std::vector<double*>& v) {
    arrays.push_back(v);
    return arrays.back().data();
}

void Chain::add(detail::ErasedPerform fn, Object* o, const std::vector<double*>& ins, const std::vector<double*>& outs) {
    Routine r;
    r.fn = fn;
    r.object = o;
    r.disabled = signal_disabled_flag(o);
    r.run_when_disabled = o && (o->state->signal_flags & signal_flag_run_when_disabled);
    r.ins = pointer_array(ins);
    r.num_ins = static_cast<std::int64_t>(ins.size());
    r.outs = pointer_array(outs);
    r.num_outs = static_cast<std::int64_t>(outs.size());
    routines.push_back(r);
}

void run_routine(const Routine& r, std::int64_t frames) {
    if (r.disabled && !r.run_when_disabled &&
        std::atomic_ref<const std::int32_t>(*r.disabled).load(std::memory_order_relaxed) != 0) {
        // Skipped: its outputs carry silence (in place, they may be its inputs' vectors).
        zero_routine(nullptr, nullptr, 0, r.outs, r.num_outs, frames);
        return;
    }
    t_performing = r.object;
    r.fn(r.object, r.ins, r.num_ins, r.outs, r.num_outs, frames);
}

void Chain::run(std::int64_t frames) const {
    for (const Routine& r : routines) run_routine(r, frames);
    t_performing = nullptr;
}

void Chain::set_disabled(bool disabled) const {
    for (Object* o : objects) signal_set_disabled(o, disabled);
}

}  // namespace host

// dsp_add is called by objects from "dsp64" while DspEngine::compile has a node open.
void host::detail::dsp_add(DspChain* chain, Object* o, ErasedPerform fn) {
    auto* c = reinterpret_cast<Chain*>(chain);
    if (!c || !c->open_node || c->open_node->object != o) {
        error(o, "dsp_add outside this object's \"dsp64\"");
        return;
    }
    if (c->open_node->added) {
        error(o, "a second perform routine was refused; an object adds one");
        return;
    }
    c->open_node->added = true;
    c->add(fn, o, c->open_node->ins, c->open_node->outs);
}

namespace host {

// ---------------------------------------------------------------- engine

DspEngine& dsp_engine() {
    static DspEngine* e = new DspEngine;
    return *e;
}

__attribute__((tls_model("initial-exec"))) thread_local DspGraph* t_building_graph = nullptr;

GraphScope::GraphScope(DspGraph* graph) : previous_(t_building_graph) { t_building_graph = graph; }
GraphScope::~GraphScope() { t_building_graph = previous_; }

void DspGraph::add(Object* o) {
    std::lock_guard lock(mutex_);
    if (std::find(objects_.begin(), objects_.end(), o) == objects_.end()) objects_.push_back(o);
    o->state->graph = this;
}

void DspGraph::remove(Object* o) {
    std::lock_guard lock(mutex_);
    objects_.erase(std::remove(objects_.begin(), objects_.end(), o), objects_.end());
}

std::vector<Object*> DspGraph::objects() {
    std::lock_guard lock(mutex_);
    return objects_;
}

std::size_t DspGraph::size() {
    std::lock_guard lock(mutex_);
    return objects_.size();
}

void DspGraph::mark(const Chain* chain) {
    std::lock_guard lock(mutex_);
    for (Object* o : objects_) o->state->in_chain.store(false);
    if (chain)
        for (Object* o : chain->objects) o->state->in_chain.store(true);
}

void DspEngine::add_object(Object* o) { (t_building_graph ? *t_building_graph : root_).add(o); }

void DspEngine::remove_object(Object* o) {
    bool was_in_chain = o->state->in_chain.load();
    if (o->state->graph) o->state->graph->remove(o);
    o->state->in_chain.store(false);
    // Any graph change while running recompiles from the top, which recompiles inner graphs too.
    if (was_in_chain && running()) {
        std::string why;
        recompile(&why);
    }
}

void DspEngine::add_factory(ValueFactory* f) {
    std::lock_guard lock(mutex_);
    factories_.push_back(f);
}

void DspEngine::remove_factory(ValueFactory* f) {
    std::lock_guard lock(mutex_);
    factories_.erase(std::remove(factories_.begin(), factories_.end(), f), factories_.end());
}

std::unique_ptr<Chain> DspGraph::compile(const runtime::DspSettings& s, std::string* error) {
    std::vector<Object*> nodes = objects();
    auto chain = std::make_unique<Chain>();
    chain->vector_size = s.vector_size;
    chain->zeros = chain->new_vector();

    std::map<Object*, std::size_t> index;
    for (std::size_t k = 0; k < nodes.size(); ++k) index[nodes[k]] = k;

    // Signal edges and outlet channel counts.
    struct Edge {
        std::size_t from;
        int outlet;
        std::size_t to;
        int inlet;
    };
    std::vector<Edge> edges;
    std::vector<std::vector<int>> outlet_channels(nodes.size());
    auto mc_outputs = intern("multichanneloutputs");
    for (std::size_t k = 0; k < nodes.size(); ++k) {
        Object* o = nodes[k];
        auto& outlets = o->state->outlets;
        auto mc = find_method<MultichannelOutputsCall>(o, mc_outputs);
        for (std::size_t j = 0; j < outlets.size(); ++j) {
            Outlet* out = outlets[j].get();
            int ch = 0;
            if (is_signal_outlet(out)) {
                ch = 1;
                if (out->type == common_symbols().multichannelsignal && mc)
                    ch = static_cast<int>(std::clamp<std::int64_t>(mc(static_cast<std::int64_t>(j)), 1, 1024));
            }
            outlet_channels[k].push_back(ch);
            if (!ch) continue;
            for (const Connection& c : out->connections) {
                auto it = index.find(c.to);
                if (it == index.end() || c.inlet->position >= c.to->state->signal_inlets) continue;
                edges.push_back({k, static_cast<int>(j), it->second, c.inlet->position});
            }
        }
    }

    // Topological order, ties broken by creation order (Kahn).
    std::vector<int> indegree(nodes.size(), 0);
    for (const Edge& e : edges) ++indegree[e.to];
    std::set<std::size_t> ready;
    for (std::size_t k = 0; k < nodes.size(); ++k)
        if (!indegree[k]) ready.insert(k);
    std::vector<std::size_t> order;
    while (!ready.empty()) {
        std::size_t k = *ready.begin();
        ready.erase(ready.begin());
        order.push_back(k);
        for (const Edge& e : edges)
            if (e.from == k && --indegree[e.to] == 0) ready.insert(e.to);
    }
    if (order.size() != nodes.size()) {
        std::string names;
        for (std::size_t k = 0; k < nodes.size(); ++k)
            if (indegree[k] > 0) names += std::string(names.empty() ? "" : ", ") + object_display_name(nodes[k]);
        if (error) *error = "the signal connections form a cycle through " + names;
        return nullptr;
    }

    // Output vectors of every node, filled as nodes are compiled in order.
    std::vector<std::vector<std::vector<double*>>> out_vectors(nodes.size());
    // A sum on an inlet is built while its sources' vectors are fresh in the cache: the first source
    // writes the sum right after its object ran, and every later one adds into it right after its
    // own, so the sum's sources are not read again from memory at the end. The additions keep the
    // order of a single sum over the sources (the order of their edges): this needs the sources'
    // objects to run in that order, otherwise the sum is taken in one routine before the consumer.
    // Those routines run after node `after` (its position in the run order); they are merged into
    // the chain at the end of the compilation.
    std::vector<std::size_t> position(nodes.size(), 0);
    for (std::size_t p = 0; p < order.size(); ++p) position[order[p]] = p;
    std::vector<std::size_t> node_end(order.size(), 0);  // per position: end of its routines
    struct Deferred {
        std::size_t after;  // run position of the source's object
        double* source;
        double* sum;
        bool first;  // the sum's first source: copied, not added
    };
    std::vector<Deferred> deferred;
    auto dsp_selector = common_symbols().dsp64;
    for (std::size_t k : order) {
        Object* o = nodes[k];
        ObjectState& st = *o->state;
        int nin = st.signal_inlets;
        bool mc_inputs = st.signal_flags & signal_flag_multichannel_inputs;
        bool inplace = s.inplace && !(st.signal_flags & signal_flag_no_inplace);

        std::vector<std::int16_t> counts(st.inlets.size() + st.outlets.size(), 0);
        Node node;
        node.object = o;
        std::vector<bool> exclusive;  // input vector may be overwritten by this node
        for (int i = 0; i < nin; ++i) {
            std::vector<std::vector<double*>> sources;
            std::vector<std::size_t> source_pos;  // run position of each source's object
            for (const Edge& e : edges)
                if (e.to == k && e.inlet == i) {
                    sources.push_back(out_vectors[e.from][static_cast<std::size_t>(e.outlet)]);
                    source_pos.push_back(position[e.from]);
                    ++counts[static_cast<std::size_t>(i)];
                }
            std::size_t channels = 1;
            if (mc_inputs)
                for (auto& src : sources) channels = std::max(channels, src.size());
            for (std::size_t c = 0; c < channels; ++c) {
                std::vector<double*> parts;
                std::vector<std::size_t> part_pos;
                for (std::size_t q = 0; q < sources.size(); ++q) {
                    const auto& src = sources[q];
                    if (mc_inputs) {
                        if (c < src.size()) {
                            parts.push_back(src[c]);
                            part_pos.push_back(source_pos[q]);
                        }
                    } else {
                        parts.insert(parts.end(), src.begin(), src.end());  // channels summed
                        part_pos.insert(part_pos.end(), src.size(), source_pos[q]);
                    }
                }
                if (parts.empty()) {
                    if (inplace) {
                        double* v = chain->new_vector();
                        chain->add(&zero_routine, nullptr, {}, {v});
                        node.ins.push_back(v);
                        exclusive.push_back(true);
                    } else {
                        node.ins.push_back(chain->zeros);
                        exclusive.push_back(false);
                    }
                } else if (parts.size() == 1) {
                    node.ins.push_back(parts[0]);
                    exclusive.push_back(false);
                } else {
                    double* v = chain->new_vector();
                    if (std::is_sorted(part_pos.begin(), part_pos.end())) {
                        for (std::size_t q = 0; q < parts.size(); ++q) deferred.push_back({part_pos[q], parts[q], v, q == 0});
                    } else {
                        chain->add(&sum_routine, nullptr, parts, {v});
                    }
                    node.ins.push_back(v);
                    exclusive.push_back(true);
                }
            }
        }
        // Outputs: fresh vectors, or input vectors this node alone uses when running in place.
        out_vectors[k].resize(st.outlets.size());
        std::size_t next_in = 0;
        for (std::size_t j = 0; j < st.outlets.size(); ++j) {
            int ch = outlet_channels[k][j];
            for (const Edge& e : edges)
                if (e.from == k && e.outlet == static_cast<int>(j)) ++counts[st.inlets.size() + j];
            for (int c = 0; c < ch; ++c) {
                double* v = nullptr;
                if (inplace && next_in < node.ins.size() && exclusive[next_in]) v = node.ins[next_in];
                ++next_in;
                if (!v) v = chain->new_vector();
                out_vectors[k][j].push_back(v);
                node.outs.push_back(v);
            }
        }
        chain->open_node = &node;
        auto dsp = find_method<DspCall>(o, dsp_selector);
        if (dsp) dsp(reinterpret_cast<DspChain*>(chain.get()), counts.data(), s.sample_rate, s.vector_size, 0);
        chain->open_node = nullptr;
        if (!node.added) {
            // No routine: the outlets carry silence.
            for (auto& vs : out_vectors[k])
                for (double*& v : vs) v = chain->zeros;
        }
        chain->objects.push_back(o);
        node_end[position[k]] = chain->routines.size();
    }
    if (!deferred.empty()) {
        // After each object: one routine for the sums it starts, then one for those it adds to (a
        // sum's first source comes before its later ones from the same object, so its copy does too).
        std::stable_sort(deferred.begin(), deferred.end(), [](const Deferred& a, const Deferred& b) { return a.after < b.after; });
        auto pairs_routine = [&](detail::ErasedPerform fn, const std::vector<double*>& ins, const std::vector<double*>& outs) {
            Routine r{};
            r.fn = fn;
            r.ins = chain->pointer_array(ins);
            r.num_ins = static_cast<std::int64_t>(ins.size());
            r.outs = chain->pointer_array(outs);
            r.num_outs = static_cast<std::int64_t>(outs.size());
            return r;
        };
        std::vector<Routine> merged;
        merged.reserve(chain->routines.size() + 2 * order.size());
        std::size_t next = 0, d = 0;
        for (std::size_t p = 0; p < order.size(); ++p) {
            for (; next < node_end[p]; ++next) merged.push_back(chain->routines[next]);
            std::vector<double*> copy_in, copy_out, add_in, add_out;
            for (; d < deferred.size() && deferred[d].after == p; ++d) {
                (deferred[d].first ? copy_in : add_in).push_back(deferred[d].source);
                (deferred[d].first ? copy_out : add_out).push_back(deferred[d].sum);
            }
            if (!copy_in.empty()) merged.push_back(pairs_routine(&copy_pairs_routine, copy_in, copy_out));
            if (!add_in.empty()) merged.push_back(pairs_routine(&add_pairs_routine, add_in, add_out));
        }
        chain->routines = std::move(merged);
    }
    return chain;
}

int DspEngine::start(const runtime::DspSettings& s, std::string* error) {
    if (embedded()) {
        if (error) *error = "another host owns the signal graph";
        return -1;
    }
    if (!(s.sample_rate > 0) || !std::isfinite(s.sample_rate) || s.vector_size < 1 || s.vector_size > 65536) {
        if (error) *error = "sample rate must be > 0 and the vector size between 1 and 65536";
        return -1;
    }
    stop();
    settings_ = s;
    sample_rate_.store(s.sample_rate);
    // A patch freed since the last start no longer widens the bus.
    output_channels_ = out_objects_.empty() ? 0 : *std::max_element(out_objects_.begin(), out_objects_.end());
    // The sample clock continues from the current logical time.
    frames_done_ = static_cast<std::int64_t>(std::ceil(scheduler().now() * s.sample_rate / 1000.0 - 1e-9));
    auto chain = root_.compile(s, error);
    if (!chain) return -1;
    install(std::move(chain));
    running_.store(true);
    return 0;
}

void DspEngine::install(std::unique_ptr<Chain> chain) {
    root_.mark(chain.get());
    out_bus_.assign(static_cast<std::size_t>(output_channels_ * settings_.vector_size), 0.0);
    // Channels may have been set before the start, at another vector size.
    in_bus_.assign(static_cast<std::size_t>(input_channels_ * settings_.vector_size), 0.0);
    chain_ = std::move(chain);
}

int DspEngine::recompile(std::string* error) {
    if (!running() || embedded()) return 0;
    bool threaded = threaded_.load();
    if (threaded) pause_audio();
    auto chain = root_.compile(settings_, error);
    if (chain) install(std::move(chain));
    if (threaded) resume_audio();
    return chain || chain_ ? 0 : -1;
}

void DspEngine::stop() {
    running_.store(false);
    root_.mark(nullptr);
    chain_.reset();
}

void DspEngine::add_output_channels(int n) {
    out_objects_.push_back(n);
    output_channels_ = std::max(output_channels_, n);
    out_bus_.assign(static_cast<std::size_t>(output_channels_ * settings_.vector_size), 0.0);
}

void DspEngine::remove_output_channels(int n) {
    auto it = std::find(out_objects_.begin(), out_objects_.end(), n);
    if (it != out_objects_.end()) out_objects_.erase(it);
}

double* DspEngine::output_vector(int channel) {
    if (channel < 0 || channel >= output_channels_) return nullptr;
    return out_bus_.data() + static_cast<std::size_t>(channel) * static_cast<std::size_t>(settings_.vector_size);
}

void DspEngine::set_input_channels(int n) {
    input_channels_ = std::max(n, 0);
    in_bus_.assign(static_cast<std::size_t>(input_channels_ * settings_.vector_size), 0.0);
}

double* DspEngine::input_vector(int channel) {
    if (channel < 0 || channel >= input_channels_) return nullptr;
    return in_bus_.data() + static_cast<std::size_t>(channel) * static_cast<std::size_t>(settings_.vector_size);
}

void DspEngine::perform(double vector_start_ms) {
    std::fill(out_bus_.begin(), out_bus_.end(), 0.0);
    vector_time_.store(vector_start_ms, std::memory_order_relaxed);
    bool saved = t_forbid_alloc;
    t_forbid_alloc = true;
    t_in_perform = true;
    if (chain_) chain_->run(settings_.vector_size);
    t_in_perform = false;
    t_forbid_alloc = saved;
}

void DspEngine::deliver_values(double until_ms, bool inclusive) {
    // Values are sent in time order across factories. The clocks of a vector run before its
    // perform routines, so a value can find the scheduler already past its time; it is then sent
    // at the time reached, and logical time never goes back. The next value is taken under the
    // lock, so a factory cannot be freed while it is looked at; the lock is not held while the
    // value is sent, so a receiver may free factories. Sending counts as a scheduler callback:
    // freeing an object waits for it.
    for (;;) {
        TimedValue v{};
        Outlet* out = nullptr;
        {
            std::unique_lock lock(mutex_);
            ValueFactory* best = nullptr;
            double best_time = 0;
            for (ValueFactory* f : factories_) {
                std::size_t t = f->tail.load(std::memory_order_relaxed);
                if (t == f->head.load(std::memory_order_acquire)) continue;
                double when = f->ring[t].time;
                if (inclusive ? when > until_ms : when >= until_ms) continue;
                if (!best || when < best_time) {
                    best = f;
                    best_time = when;
                }
            }
            if (!best) return;
            const auto entry = scheduler().try_enter(best->owner);
            if (entry == SchedulerImpl::Entry::held) {
                lock.unlock();
                scheduler().wait_unheld();
                continue;
            }
            std::size_t t = best->tail.load(std::memory_order_relaxed);
            v = best->ring[t];
            best->tail.store((t + 1) % best->ring.size(), std::memory_order_release);
            if (entry == SchedulerImpl::Entry::gone) continue;
            out = best->out.load(std::memory_order_acquire);
        }
        if (out) {
            if (v.time > scheduler().now()) scheduler().set_now(v.time);
            send_float(out, v.value);
        }
        scheduler().leave();
    }
}

double DspEngine::next_value_time() {
    std::lock_guard lock(mutex_);
    double best = -1;
    for (ValueFactory* f : factories_) {
        std::size_t t = f->tail.load(std::memory_order_relaxed);
        if (t == f->head.load(std::memory_order_acquire)) continue;
        if (best < 0 || f->ring[t].time < best) best = f->ring[t].time;
    }
    return best;
}

void DspEngine::process_vector() {
    if (!running() || !chain_) return;
    double t0 = static_cast<double>(frames_done_) * 1000.0 / settings_.sample_rate;
    double t1 = static_cast<double>(frames_done_ + settings_.vector_size) * 1000.0 / settings_.sample_rate;
    // The vector in which the run ends: events at the end time still run, values only before it.
    const bool last = end_ms_ >= 0 && end_ms_ < t1;
    // Scheduler events of this vector, run from the "audio callback": exact times, audio role.
    {
        RoleScope role(ThreadRole::audio);
        if (scheduler().now() < t0) scheduler().set_now(t0);
        if (last) scheduler().run_through(end_ms_, [] {});
        else scheduler().run_before(t1, [] {});
        double resume = scheduler().now();
        scheduler().set_now(t0);
        perform(t0);
        scheduler().set_now(resume);
    }
    frames_done_ += settings_.vector_size;
    if (last) {
        // The end is not an event that overtakes the vector's values: each one before it goes out
        // at its own time, and only then does the time reach the end.
        deliver_values(end_ms_, false);
        if (scheduler().now() < end_ms_) scheduler().set_now(end_ms_);
    } else {
        deliver_values(t1, true);
    }
    main_queue().run();
}

// ---------------------------------------------------------------- threaded mode

// An audio thread that has left its loop never pauses again, so neither wait outlasts it.
void DspEngine::pause_audio() {
    pause_requested_.store(true);
    while (threaded_.load() && audio_active_.load() && !audio_paused_.load())
        std::this_thread::sleep_for(std::chrono::microseconds(50));
}

void DspEngine::resume_audio() {
    pause_requested_.store(false);
    while (threaded_.load() && audio_active_.load() && audio_paused_.load())
        std::this_thread::sleep_for(std::chrono::microseconds(50));
}

int DspEngine::run_threaded(const runtime::ThreadedOptions& opt, std::string* error) {
    if (start(opt.dsp, error) != 0) return -1;
    const double sr = settings_.sample_rate;
    const std::int64_t n = settings_.vector_size;
    const double wanted = std::ceil(opt.duration_ms * sr / 1000.0);
    const auto total = wanted < 9e18 ? frames_done_ + static_cast<std::int64_t>(wanted) : INT64_MAX;
    std::atomic<std::int64_t> frames{frames_done_};
    std::atomic<bool> done{false}, finish{false};
    scheduler().set_audio_clock(static_cast<double>(frames_done_) * 1000.0 / sr);
    threaded_.store(true);
    audio_active_.store(true);
    const bool external = static_cast<bool>(opt.external_start);

    // One vector from an external audio thread. While the chain is being changed it outputs silence
    // instead of waiting, and time stands still.
    std::function<bool()> external_vector = [&]() -> bool {
        RoleScope role(ThreadRole::audio);
        if (done.load(std::memory_order_relaxed)) return false;
        if (pause_requested_.load()) {
            audio_paused_.store(true);
            std::fill(out_bus_.begin(), out_bus_.end(), 0.0);
            return true;
        }
        audio_paused_.store(false);
        if (frames.load() >= total || finish.load()) {
            audio_active_.store(false);
            done.store(true);
            return false;
        }
        perform(static_cast<double>(frames.load()) * 1000.0 / sr);
        scheduler().set_audio_clock(static_cast<double>(frames.load() + n) * 1000.0 / sr);
        if (opt.after_vector) opt.after_vector();
        frames.fetch_add(n);
        return true;
    };
    if (external && opt.external_start(external_vector, error) != 0) {
        scheduler().set_audio_clock(-1.0);
        threaded_.store(false);
        audio_active_.store(false);
        stop();
        return -1;
    }

    std::thread audio([&] {
        if (external) return;
        RoleScope role(ThreadRole::audio);
        auto start_time = std::chrono::steady_clock::now();
        while (frames.load() < total && !finish.load()) {
            if (pause_requested_.load()) {
                audio_paused_.store(true);
                while (pause_requested_.load()) std::this_thread::sleep_for(std::chrono::microseconds(50));
                audio_paused_.store(false);
            }
            double t0 = static_cast<double>(frames.load()) * 1000.0 / sr;
            perform(t0);
            scheduler().set_audio_clock(static_cast<double>(frames.load() + n) * 1000.0 / sr);
            if (opt.after_vector) opt.after_vector();
            frames.fetch_add(n);
            if (opt.realtime) {
                auto due = start_time + std::chrono::duration<double>(static_cast<double>(frames.load()) / sr);
                std::this_thread::sleep_until(due);
            }
        }
        audio_active_.store(false);
        done.store(true);
    });

    std::thread sched([&] {
        RoleScope role(ThreadRole::scheduler);
        for (;;) {
            bool finished = done.load();
            double audio_ms = static_cast<double>(frames.load()) * 1000.0 / sr;
            scheduler().run_before(audio_ms + static_cast<double>(n) * 1000.0 / sr, [] {});
            deliver_values(audio_ms, true);
            // Between events, logical time follows the audio clock (after the values, which keep
            // their own times).
            if (scheduler().now() < audio_ms) scheduler().set_now(audio_ms);
            if (finished) break;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });

    while (!done.load()) {
        main_queue().run();
        if (opt.done && !finish.load() && opt.done()) finish.store(true);
        if (external && finish.load()) break;  // the server may have stopped calling
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    if (external) {
        opt.external_stop();
        audio_active_.store(false);
        done.store(true);
    }
    audio.join();
    sched.join();
    scheduler().set_audio_clock(-1.0);
    threaded_.store(false);
    main_queue().run();
    frames_done_ = frames.load();
    stop();
    return 0;
}

// ---------------------------------------------------------------- runtime control

namespace runtime {

int dsp_start(const DspSettings& settings, std::string* error) {
    return dsp_engine().start(settings, error);
}
void dsp_stop() { dsp_engine().stop(); }
bool dsp_is_running() { return dsp_engine().running(); }
DspSettings dsp_settings() { return dsp_engine().settings(); }
int dsp_recompile(std::string* error) { return dsp_engine().recompile(error); }
std::size_t dsp_routine_count() { return dsp_engine().routine_count(); }
std::size_t signal_object_count() { return dsp_engine().object_count(); }
std::vector<Object*> dsp_chain_objects() { return dsp_engine().chain_objects(); }
void dsp_process_vector() { dsp_engine().process_vector(); }
void dsp_set_end_time(double end_ms) { dsp_engine().set_end_time(end_ms); }
int output_channel_count() { return dsp_engine().output_channels(); }
const double* output_channel(int channel) { return dsp_engine().output_vector(channel); }
void set_input_channels(int channels) { dsp_engine().set_input_channels(channels); }
double* input_channel(int channel) { return dsp_engine().input_vector(channel); }
int input_channel_count() { return dsp_engine().input_channels(); }
int run_threaded(const ThreadedOptions& options, std::string* error) {
    return dsp_engine().run_threaded(options, error);
}

}  // namespace runtime
}  // namespace host

#pragma once
// Runtime-private parts of the DSP chain.
#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "host/dsp.h"
#include "host/dsp_control.h"
#include "core/internal.h"

namespace host {

struct TimedValue {
    double time;
    double value;
};

struct Routine {
    detail::ErasedPerform fn;
    Object* object;  // null for the chain's own summing and zeroing routines
    // The object's disabled flag (null for the chain's own routines); read once per vector. A
    // disabled object's routine is skipped and its outputs zeroed, unless it runs when disabled.
    const std::int32_t* disabled;
    bool run_when_disabled;
    double* const* ins;
    std::int64_t num_ins;
    double* const* outs;
    std::int64_t num_outs;
};

// Runs one routine, or zeroes its outputs when its object is disabled (t_performing is left at
// its object: the caller clears it after its last routine). Audio thread.
void run_routine(const Routine& r, std::int64_t frames);

// The node whose "dsp64" is running while the chain compiles.
struct Node {
    Object* object = nullptr;
    std::vector<double*> ins, outs;
    bool added = false;
};

struct Chain {
    std::int64_t vector_size = 0;
    std::vector<std::unique_ptr<double[]>> storage;
    std::deque<std::vector<double*>> arrays;  // pointer arrays handed to routines (stable addresses)
    std::vector<Routine> routines;
    std::vector<Object*> objects;  // signal objects in run order
    double* zeros = nullptr;       // shared silent vector for unconnected inputs
    Node* open_node = nullptr;

    double* new_vector();
    double* const* pointer_array(const std::vector<double*>& v);
    void add(detail::ErasedPerform fn, Object* o, const std::vector<double*>& ins, const std::vector<double*>& outs);
    void run(std::int64_t frames) const;
    // Sets the disabled flag of every signal object of the chain (a spectral wrapper passes its own
    // on to its inner objects). Audio thread, or any thread while the chain does not run.
    void set_disabled(bool disabled) const;
};

// The disabled flag of a signal object's header; null for objects of other classes.
std::int32_t* signal_disabled_flag(Object* o);
// Sets or clears it (atomically: the audio thread reads it once per vector). Any thread.
void signal_set_disabled(Object* o, bool disabled);

// A set of signal objects compiled together: the top-level graph of the engine, or the inner patch
// of a spectral wrapper, whose chain the wrapper runs once per frame.
class DspGraph {
public:
    void add(Object* o);
    void remove(Object* o);
    std::vector<Object*> objects();
    std::size_t size();
    // Compiles the graph's objects in signal order; null with the reason on a cycle.
    std::unique_ptr<Chain> compile(const runtime::DspSettings& s, std::string* error);
    // Marks which objects the chain runs (in_chain), clearing the others.
    void mark(const Chain* chain);

private:
    std::mutex mutex_;  // never taken by perform routines
    std::vector<Object*> objects_;
};

// While it lives, signal objects set up on this thread join `graph` instead of the top-level one.
class GraphScope {
public:
    explicit GraphScope(DspGraph* graph);
    ~GraphScope();
    GraphScope(const GraphScope&) = delete;
    GraphScope& operator=(const GraphScope&) = delete;

private:
    DspGraph* previous_;
};

class DspEngine {
public:
    void add_object(Object* o);
    void remove_object(Object* o);
    DspGraph& root() { return root_; }
    void add_factory(ValueFactory* f);
    void remove_factory(ValueFactory* f);

    int start(const runtime::DspSettings& s, std::string* error);
    int recompile(std::string* error);
    void stop();
    bool running() const { return running_.load(std::memory_order_relaxed); }
    // Another host owns the graph (runtime::embed_start): the engine counts as running for the
    // objects, compiles nothing itself and leaves recompiling to that host.
    void set_embedded(bool on) {
        embedded_.store(on);
        running_.store(on);
    }
    bool embedded() const { return embedded_.load(std::memory_order_relaxed); }
    void set_sample_rate(double sr) { sample_rate_.store(sr, std::memory_order_relaxed); }
    void set_vector_time(double t) { vector_time_.store(t, std::memory_order_relaxed); }
    void deliver_values_until(double until_ms) { deliver_values(until_ms, true); }
    // Time of the earliest value waiting in a factory, or a negative value when none waits.
    double next_value_time();
    double sample_rate() const { return sample_rate_.load(std::memory_order_relaxed); }
    runtime::DspSettings settings() const { return settings_; }
    std::size_t object_count() { return root_.size(); }
    std::size_t routine_count() const { return chain_ ? chain_->routines.size() : 0; }
    std::vector<Object*> chain_objects() const { return chain_ ? chain_->objects : std::vector<Object*>{}; }

    void process_vector();
    void set_end_time(double end_ms) { end_ms_ = end_ms; }
    int run_threaded(const runtime::ThreadedOptions& opt, std::string* error);
    double vector_time() const { return vector_time_.load(std::memory_order_relaxed); }

    // The output bus has as many channels as the widest out~ alive: each out~ adds its channel
    // count when made and takes it back when freed. The bus grows at once; it shrinks when the
    // chain next starts (never under a running chain). Main thread.
    void add_output_channels(int n);
    void remove_output_channels(int n);
    int output_channels() const { return output_channels_; }
    double* output_vector(int channel);
    void set_input_channels(int n);
    int input_channels() const { return input_channels_; }
    double* input_vector(int channel);

private:
    void install(std::unique_ptr<Chain> chain);
    void perform(double vector_start_ms);
    // Sends the factories' values due up to `until_ms` (that time included or not), in time order.
    void deliver_values(double until_ms, bool inclusive);
    void pause_audio();
    void resume_audio();

    std::mutex mutex_;  // guards factories_ (never taken by perform routines)
    DspGraph root_;
    std::vector<ValueFactory*> factories_;
    std::unique_ptr<Chain> chain_;
    runtime::DspSettings settings_;
    std::atomic<bool> running_{false};
    std::atomic<bool> embedded_{false};
    std::atomic<double> sample_rate_{44100.0};
    std::int64_t frames_done_ = 0;
    double end_ms_ = -1.0;  // offline runs: no events after this time (negative: none)
    std::atomic<double> vector_time_{0.0};  // start (ms) of the vector being performed
    std::atomic<bool> threaded_{false}, pause_requested_{false}, audio_paused_{false};
    std::atomic<bool> audio_active_{false};  // the threaded mode's audio thread is still in its loop
    int output_channels_ = 0, input_channels_ = 0;
    std::vector<int> out_objects_;  // the channel count of each out~ alive
    std::vector<double> out_bus_, in_bus_;
};

DspEngine& dsp_engine();

// Why FFTW cannot be opened, or null when it can (audio/fftw_loader.cpp: the runtime opens FFTW the
// first time a spectral wrapper is made). Main thread.
const char* fftw_unavailable();

}  // namespace host

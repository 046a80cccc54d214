#pragma once
// Control of the DSP chain and of rendering, for the runner and tests (objects never include this).
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "host/export.h"
#include "host/object.h"

namespace host {
struct Clock;
}

namespace host::runtime {

struct DspSettings {
    double sample_rate = 44100.0;
    std::int64_t vector_size = 64;
    // Let output vectors share memory with input vectors wherever the object allows it.
    bool inplace = false;
};

// Compiles the chain from every signal object alive now (topological order of the signal
// connections) and starts it. 0, or -1 with the reason in `error` (a cycle, a bad setting). Main thread.
HOST_API int dsp_start(const DspSettings& settings, std::string* error);
// Stops the chain (joins the threads of the threaded mode). Main thread.
HOST_API void dsp_stop();
HOST_API bool dsp_is_running();
HOST_API DspSettings dsp_settings();
// Recompiles the running chain (after the graph changed). Main thread.
HOST_API int dsp_recompile(std::string* error);
// Number of signal objects alive now.
HOST_API std::size_t signal_object_count();
// Number of perform routines in the compiled chain (internal summing routines included).
HOST_API std::size_t dsp_routine_count();
// Class names of the chain's objects in their run order.
HOST_API std::vector<Object*> dsp_chain_objects();

// Offline mode: one vector. The scheduler events due before the end of the vector run first, as if
// from the audio callback (the caller counts as the audio thread, and scheduler time is exact), then
// the perform routines with the scheduler time at the vector's start, then scheduled values and
// the main-thread queue. Main thread.
HOST_API void dsp_process_vector();
// The logical time (ms) at which an offline run ends: vectors run no scheduler event after it and
// send no scheduled value at or after it, though the last vector may reach past it; the values the
// last vector leaves before the end go out at their own times. Negative: no end (the default).
// Main thread.
HOST_API void dsp_set_end_time(double end_ms);

// Audio input and output of a render. `out~` objects add into the output bus (one vector per
// channel); `in~` objects read the input bus, which the caller fills before each vector. The output
// bus has as many channels as the widest `out~` alive when the chain started (or made since).
HOST_API int output_channel_count();
HOST_API const double* output_channel(int channel);
HOST_API void set_input_channels(int channels);
HOST_API double* input_channel(int channel);
HOST_API int input_channel_count();

// Threaded mode: a real audio thread (paced to real time, or free-running), a scheduler thread
// following the audio clock, and the calling (main) thread running the main-thread queue until
// `done` returns true or `duration_ms` of audio have been rendered. Main thread.
struct ThreadedOptions {
    DspSettings dsp;
    bool realtime = false;
    double duration_ms = 1000.0;
    // Called on the audio thread after each vector with the output bus (e.g. to check the output).
    std::function<void()> after_vector;
    // Called on the main thread after each run of the main-thread queue; true ends the run at the
    // next vector boundary (tests wait for the events they need, with duration_ms as the bound).
    std::function<bool()> done;
    // When set, a sound server's thread drives the vectors instead of the runtime's audio thread:
    // `external_start` is called on the main thread once the chain runs, with the function that
    // thread then calls once per vector (after filling the input bus, before reading the output
    // bus; it counts as the audio thread meanwhile, allocates nothing and never blocks). It answers
    // false once the run is over (duration reached or `done`). 0, or -1 with the reason. After the
    // run `external_stop` is called; no vector may run once it has returned.
    std::function<int(const std::function<bool()>& run_vector, std::string* error)> external_start;
    std::function<void()> external_stop;
};
HOST_API int run_threaded(const ThreadedOptions& options, std::string* error);

// Sets a clock to fire at the logical time `when_ms` from a sound server's process callback, the
// way a perform routine sets one: the request goes into the clock's mailbox (no allocation, no lock)
// and the scheduler carries it out at its next run. Made before the period's vectors run, it is
// carried out before the scheduler runs any event one vector or more past the audio clock of that
// moment, so such a time is met exactly; a time the scheduler has passed (negative, NaN) fires at
// once. Only the thread that drives the vectors may call it (a clock's mailbox has one writer).
HOST_API void clock_request_at(Clock* c, double when_ms);
// The threaded mode's audio clock: the logical time (ms) the vectors played so far reach (it stands
// still while the chain is recompiled); negative outside the threaded mode. Any thread.
HOST_API double audio_clock_ms();

// True while the calling thread runs perform routines and allocation is not permitted.
HOST_API bool audio_allocation_forbidden();
// Called by the allocation guard when a perform routine allocates, with the allocation function
// seen (null when unknown); the handler, or by default a message and abort, decides what follows.
HOST_API void report_audio_allocation(std::size_t bytes, const char* function = nullptr);
HOST_API void set_audio_allocation_handler(std::function<void(std::size_t bytes, Object* culprit)> handler);

// Forbids allocation on the calling thread until the scope ends, as while perform routines run, so
// that a sound server's process callback is checked as a whole (its own code between the vectors
// too); an allocation there reaches the handler with a null culprit. A perform routine's
// AudioAllocationPermit still lifts it. Any thread; costs two thread-local writes.
class HOST_API AudioAllocationForbidden {
public:
    AudioAllocationForbidden();
    ~AudioAllocationForbidden();
    AudioAllocationForbidden(const AudioAllocationForbidden&) = delete;
    AudioAllocationForbidden& operator=(const AudioAllocationForbidden&) = delete;

private:
    bool previous_;
};

}  // namespace host::runtime

#pragma once
// Embedding the runtime in another host that owns the signal graph and the clock (the Pd library in
// pd/), for that host's adapter only (objects never include this).
//
// The other host makes our objects with object_new as usual, keeps its own connections and calls
// one object's perform routine at a time, inside its own DSP routine, with vectors it converts to
// and from ours. Its clock is our logical time: it runs our scheduler up to its time (advance_to),
// arms one clock of its own for our next event (runtime::next_event_time) and delivers the values
// that perform routines scheduled once its clock allows (deliver_values).
//
// Threads: everything here runs on that host's one scheduler thread, which plays the main thread
// (object creation, messages, "dsp64") and, inside object_chain_perform, the audio thread.
#include <cstdint>

#include "host/export.h"
#include "host/object.h"

namespace host::runtime {

// From now on the DSP engine counts as running for every object (host::dsp_running) while the
// other host owns the graph: runtime::dsp_start is refused and nothing recompiles on its own.
// The sample rate is what objects see through host::sample_rate(); it may change later. Main thread.
HOST_API void embed_start(double sample_rate);
HOST_API void embed_set_sample_rate(double sample_rate);

// Number of signal inlets an object declared with signal_setup (0: not a signal object), and the
// number of vectors signal outlet `outlet` carries (its "multichanneloutputs" for a multichannel
// outlet, else 1; 0 for a message outlet).
HOST_API int object_signal_inlet_count(const Object* o);
HOST_API int object_outlet_channels(Object* o, int outlet);

// One object's compiled perform routine with its own vectors, owned by the caller (free it with
// object_chain_free before the object goes). Made on the main thread: calls the object's "dsp64"
// with `counts` (signal connections per inlet, then per outlet, as the other host counts them),
// the rate and the vector size.
struct ObjectChain;
HOST_API ObjectChain* object_chain_new(Object* o, const std::int16_t* counts, double sample_rate, std::int64_t frames);
HOST_API void object_chain_free(ObjectChain* c);
// The chain's input vectors (one per signal inlet) and output vectors (one per channel of every
// signal outlet, left to right), each `frames` long. The inputs are the chain's own; the outputs
// are shared by all chains of one vector size, so read them right after object_chain_perform,
// before another chain runs.
HOST_API int object_chain_input_count(const ObjectChain* c);
HOST_API int object_chain_output_count(const ObjectChain* c);
HOST_API double* object_chain_input(ObjectChain* c, int k);
HOST_API double* object_chain_output(ObjectChain* c, int k);
// Runs the routine once as the audio thread, with the scheduler time at `vector_start_ms` (the
// time of the vector's first sample) meanwhile and allocation forbidden. The clock settings the
// routine makes wait in the clocks' mailboxes until the scheduler next runs (advance_to,
// runtime::next_event_time). An object without a routine outputs silence. Allocates nothing,
// never locks or blocks. Called from the other host's DSP routine.
HOST_API void object_chain_perform(ObjectChain* c, double vector_start_ms);

// Runs every scheduler event due up to and including `ms` and leaves the logical time at `ms` (an
// earlier time than the current one does nothing). Without `in_audio_callback` each event is
// followed by the main-thread queue, as in runtime::run_until; with it the events run as from the
// audio callback, as in the offline render while signal objects run (objects then place what they
// start on the exact sample of the next vector), and the work they queue waits, as it does there,
// until the other host runs the queue after its next vector (deliver_values or run_queued).
// Main thread.
HOST_API void advance_to(double ms, bool in_audio_callback);
// Runs the work waiting on the main-thread queue. Main thread.
HOST_API void run_queued();
// Sends the values that perform routines left in scheduled-value factories up to `until_ms`, in
// time order, each at its own time or at the current logical time if that is later; then the
// main-thread queue. Main thread.
HOST_API void deliver_values(double until_ms);
// Time of the earliest value waiting to be sent (a perform routine may schedule one past the
// other host's current time), or a negative value when none waits. Main thread.
HOST_API double next_value_time();
// Calls `fn` with the calling thread counting as the audio callback's (messages the other host
// delivers while its DSP runs, so that they take effect on the exact sample as in the render).
HOST_API void call_as_audio_callback(void (*fn)(void*), void* arg);

}  // namespace host::runtime

#pragma once
// Signal objects and the DSP chain.
//
// A signal object's record starts with `SignalObject` (itself starting with the plain `Object`
// header). The constructor calls `signal_setup` with its number of signal inlets (counted from the
// left); the destructor calls `signal_free` first. When the host compiles the chain it calls the
// object's "dsp64" (a host-internal call of the form `DspCall`), and the object adds at most one
// perform routine with `dsp_add`. Perform routines run on the audio thread once per signal vector.
#include <atomic>
#include <cstdint>
#include <type_traits>

#include "host/export.h"
#include "host/object.h"

namespace host {

struct SignalObject {
    Object ob;
    // Set by the host (a muted voice of zanth~); read it with signal_disabled. While it is set the
    // chain skips the object's routine and zeroes its outputs, unless the object set
    // signal_flag_run_when_disabled.
    std::int32_t disabled;
    std::uint32_t reserved;
};

// Signal-object options (signal_set_flags).
enum SignalFlags : std::uint32_t {
    // Output vectors never share memory with input vectors.
    signal_flag_no_inplace = 1u << 0,
    // An inlet takes a multichannel connection whole (one input vector per channel); otherwise the
    // channels of a multichannel connection are summed into the inlet's one vector.
    signal_flag_multichannel_inputs = 1u << 1,
    // The perform routine runs even while the object is disabled; it reads signal_disabled once per
    // vector and does what the object does when disabled (e.g. outputs silence itself).
    signal_flag_run_when_disabled = 1u << 2,
};

struct DspChain;
struct Outlet;

// "dsp64": the chain, the number of signal connections of each inlet then of each outlet, the sample
// rate, the largest vector size and flags (none defined yet, always 0).
using DspCall = void(DspChain* chain, const std::int16_t* counts, double sample_rate, std::int64_t max_vector,
                     std::int64_t flags);
// "multichanneloutputs": the number of channels an outlet of type "multichannelsignal" carries.
using MultichannelOutputsCall = std::int64_t(std::int64_t outlet);

// A perform routine: the record, the input vectors and their count, the output vectors and their
// count, and the number of frames. Input vectors may be the same memory as output vectors unless the
// object set signal_flag_no_inplace.
template <class T>
using PerformRoutine = void (*)(T* x, double* const* ins, std::int64_t num_ins, double* const* outs,
                                std::int64_t num_outs, std::int64_t frames);

namespace detail {
using ErasedPerform = void (*)(Object*, double* const*, std::int64_t, double* const*, std::int64_t, std::int64_t);
HOST_API void dsp_add(DspChain* chain, Object* o, ErasedPerform fn);
template <auto F, class Fn = decltype(F)>
struct perform_thunk;
template <auto F, class T>
struct perform_thunk<F, void (*)(T*, double* const*, std::int64_t, double* const*, std::int64_t, std::int64_t)> {
    static void call(Object* o, double* const* i, std::int64_t ni, double* const* out, std::int64_t no,
                     std::int64_t n) {
        F(record_of<T>(o), i, ni, out, no, n);
    }
};
}  // namespace detail

// Adds `Perform` for `x` to the chain being compiled. Only from "dsp64" (main thread); once at most.
template <auto Perform, class T>
void dsp_add(DspChain* chain, T* x) {
    detail::dsp_add(chain, as_object(x), &detail::perform_thunk<Perform>::call);
}

// Marks a class as a signal class (its instances take part in the DSP chain). Main thread, set-up.
HOST_API void class_set_signal(Class* c);

// Declares the object's signal inlets: the leftmost `signal_inlets` (at least 1). Inlets 1 and up
// made here also take messages, like proxy inlets. Main thread, in the constructor.
HOST_API void signal_setup(Object* o, int signal_inlets);
HOST_API void signal_set_flags(Object* o, std::uint32_t flags);
// Removes the object from the DSP chain (waiting until the audio thread no longer runs its routine).
// Call first in the destructor. Main thread.
HOST_API void signal_free(Object* o);
// Whether the host has disabled the object. Any thread; perform routines read it once per vector.
inline bool signal_disabled(const SignalObject* s) {
    return std::atomic_ref<const std::int32_t>(s->disabled).load(std::memory_order_relaxed) != 0;
}

// The current sample rate (the last one the chain was compiled at; 44100 before any). Any thread.
HOST_API double sample_rate();
// True while the DSP chain runs and contains the object. Any thread.
HOST_API bool dsp_running(const Object* o);

// Lets the calling perform routine allocate until the scope ends (the one rebuild that needs to).
// Outside test builds and the validator it costs nothing.
class HOST_API AudioAllocationPermit {
public:
    AudioAllocationPermit();
    ~AudioAllocationPermit();
    AudioAllocationPermit(const AudioAllocationPermit&) = delete;
    AudioAllocationPermit& operator=(const AudioAllocationPermit&) = delete;

private:
    bool previous_;
};

// ---- scheduled-value factory ----
// Carries values from a perform routine to an outlet at exact logical times: the routine sets the
// next slot to a value and an offset in ms from the start of its vector; the host then sends each
// value out of the outlet as a float, in order, at that time, on the scheduler.
struct ValueFactory;
// Main thread. Owned by the caller; free with value_factory_free (before the outlet goes).
HOST_API ValueFactory* value_factory_new(Object* owner);
// At "dsp64": room for `max_vector` values per vector, sent out of `out`. Main thread.
HOST_API void value_factory_setup(ValueFactory* f, std::int64_t max_vector, Outlet* out);
// From the perform routine: queue `value` at `offset_ms` from the vector start. Never allocates; a
// value beyond the room set up is dropped. Audio thread.
HOST_API void value_factory_set(ValueFactory* f, double value, double offset_ms);
HOST_API void value_factory_free(ValueFactory* f);

}  // namespace host

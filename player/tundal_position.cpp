// tundal~: position-driven playback of the fixed-count instances. Each input sample is a time in ms
// into the buffer; the output is the reader's value there, through the fixed channel mapping. Only
// last_position_input is kept from vector to vector.
//
// The input vector may be the first output vector (in-place chains): each input sample is read
// before the outputs of that sample are written, and the silent outlets are written last.
#include "tundal_engine.h"

using namespace tundal_detail;

namespace {

template <int O, int C>
void fixed_position_vector(const LockedBuffer& b, const double* in, double* const* outs, std::int64_t n) {
    FixedMapper<O, C> mp(b, outs);
    mp.positions(in, n);
    constexpr int V = FixedMapper<O, C>::V;
    write_zeros(outs + V, O - V, n);
}

template <int O>
void perform_position(tundal* x, double* const* ins, std::int64_t num_ins, double* const* outs,
                      std::int64_t num_outs, std::int64_t n) {
    if (n <= 0) return;
    host::SampleBuffer* buf = bound_buffer(x);
    if (num_outs < O || num_ins < 1) {
        tundalN_perform64(x, ins, num_ins, outs, num_outs, n);
        return;
    }
    host::BufferLock lock = host::buffer_lock(buf);
    if (!lock) {
        write_zeros(outs, num_outs, n);
        return;
    }
    // The channel count of the snapshot decides which loops read it; the general path takes the
    // lock over when they do not cover it.
    const std::int64_t C = lock.channels();
    if (!is_fixed_count(C)) {
        tundalN_perform64_locked(x, std::move(lock), ins, num_ins, outs, num_outs, n);
        return;
    }
    const LockedBuffer b = locked_buffer(lock);
    if (!range_test(x, b, ins, num_ins, n)) {
        lock.unlock();
        write_zeros(outs, num_outs, n);
        return;
    }
    switch (C) {
        case 1: fixed_position_vector<O, 1>(b, ins[0], outs, n); break;
        case 2: fixed_position_vector<O, 2>(b, ins[0], outs, n); break;
        default: fixed_position_vector<O, 4>(b, ins[0], outs, n); break;
    }
    write_zeros(outs + O, num_outs - O, n);
}

}  // namespace

void tundal1_perform64(tundal* x, double* const* ins, std::int64_t num_ins, double* const* outs,
                       std::int64_t num_outs, std::int64_t n) {
    perform_position<1>(x, ins, num_ins, outs, num_outs, n);
}
void tundal2_perform64(tundal* x, double* const* ins, std::int64_t num_ins, double* const* outs,
                       std::int64_t num_outs, std::int64_t n) {
    perform_position<2>(x, ins, num_ins, outs, num_outs, n);
}
void tundal4_perform64(tundal* x, double* const* ins, std::int64_t num_ins, double* const* outs,
                       std::int64_t num_outs, std::int64_t n) {
    perform_position<4>(x, ins, num_ins, outs, num_outs, n);
}

// tundal~: the self-driven routines of the fixed-count instances (1, 2 or 4 outlets), with one
// specialised loop per buffer channel count (1, 2 or 4). Buffers with other channel counts, and
// anything the fixed loops do not cover, go to the general path (tundal_mix.cpp), which runs the
// same control logic.
#include "tundal_engine.h"

using namespace tundal_detail;

namespace {

template <int O, int C>
void fixed_local_vector(tundal* x, const LockedBuffer& b, double* const* outs, std::int64_t n, std::uint32_t binding) {
    FixedMapper<O, C> mp(b, outs);
    self_driven_vector(x, mp, n, binding);
    constexpr int V = FixedMapper<O, C>::V;
    write_zeros(outs + V, O - V, n);
}

template <int O>
void perform_local(tundal* x, double* const* ins, std::int64_t num_ins, double* const* outs, std::int64_t num_outs,
                   std::int64_t n) {
    if (n <= 0) return;
    host::relaxed_store(x->vector_start_time, host::scheduler_now(x->scheduler));
    host::relaxed_store(x->vector_time_known, std::uint8_t{1});
    if (num_outs < O) {
        tundalN_perform_local64(x, ins, num_ins, outs, num_outs, n);
        return;
    }
    VectorBinding vb;
    if (!begin_self_driven(x, vb)) {
        write_zeros(outs, num_outs, n);
        return;
    }
    host::BufferLock lock = host::buffer_lock(vb.buffer);
    if (!lock) {
        write_zeros(outs, num_outs, n);
        return;
    }
    // The channel count of the snapshot decides which loops read it; the general path takes the
    // lock over when they do not cover it.
    const std::int64_t C = lock.channels();
    if (!is_fixed_count(C)) {
        tundalN_perform_local64_locked(x, std::move(lock), vb.serial, ins, num_ins, outs, num_outs, n);
        return;
    }
    const LockedBuffer b = locked_buffer(lock);
    if (!range_test(x, b, ins, num_ins, n)) {
        lock.unlock();
        write_zeros(outs, num_outs, n);
        return;
    }
    switch (C) {
        case 1: fixed_local_vector<O, 1>(x, b, outs, n, vb.serial); break;
        case 2: fixed_local_vector<O, 2>(x, b, outs, n, vb.serial); break;
        default: fixed_local_vector<O, 4>(x, b, outs, n, vb.serial); break;
    }
    write_zeros(outs + O, num_outs - O, n);
}

}  // namespace

void tundal1_perform64_local(tundal* x, double* const* ins, std::int64_t num_ins, double* const* outs,
                             std::int64_t num_outs, std::int64_t n) {
    perform_local<1>(x, ins, num_ins, outs, num_outs, n);
}
void tundal2_perform64_local(tundal* x, double* const* ins, std::int64_t num_ins, double* const* outs,
                             std::int64_t num_outs, std::int64_t n) {
    perform_local<2>(x, ins, num_ins, outs, num_outs, n);
}
void tundal4_perform64_local(tundal* x, double* const* ins, std::int64_t num_ins, double* const* outs,
                             std::int64_t num_outs, std::int64_t n) {
    perform_local<4>(x, ins, num_ins, outs, num_outs, n);
}

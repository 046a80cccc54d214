// tundal~: the general channel mapping. Any number of buffer channels reaches any number of outlets
// through one weight per buffer channel:
//   w <= 1: the channel opens the next outlet, with gain w;
//   w > 1:  the channel is added to the outlet opened last, with gain w - 1.
// The weight builder makes pairs (a buffer of twice the outlets) and groups of four (four times)
// into means and routes every other count channel k to outlet k.
//
// While the DSP runs the object, only the audio thread replaces the weights: requests are counted in
// mix_rebuild and each general vector that finds the buffer carries out one of them, allocating
// inside an AudioAllocationPermit. Channels of the locked buffer beyond the weights (a buffer whose
// channel count changed after the last build) are routed as by weight 1.0; weights beyond the
// buffer's channels are not used. The mix step therefore never reads past either array.
#include "tundal_engine.h"

using namespace tundal_detail;

void tundal_do_set_mix_matrix(tundal* x) {
    host::SampleBuffer* buf = bound_buffer(x);
    const std::int64_t a = host::buffer_channel_count(buf);
    if (a == x->mix_channels) return;
    host::mem_free(x->mix_weights);
    x->mix_weights = nullptr;
    x->mix_channels = -1;
    double* w = a > 0 ? host::mem_alloc_array<double>(static_cast<std::size_t>(a)) : nullptr;
    if (a > 0 && !w) return;  // out of memory: no weights, and the next request tries again
    const std::int64_t b = x->channels;
    for (std::int64_t j = 0; j < a; ++j) {
        if (a == 2 * b) w[j] = j % 2 == 0 ? 0.5 : 1.5;
        else if (a == 4 * b) w[j] = j % 4 == 0 ? 0.25 : 1.25;
        else w[j] = 1.0;
    }
    x->mix_weights = w;
    x->mix_channels = a;
}

namespace {

// One outstanding rebuild request, carried out on the audio thread when the buffer exists.
void consume_rebuild(tundal* x, bool buffer_exists) {
    if (!buffer_exists) return;
    if (std::atomic_ref<std::int32_t>(x->mix_rebuild).load(std::memory_order_acquire) == 0) return;
    {
        host::AudioAllocationPermit permit;
        tundal_do_set_mix_matrix(x);
    }
    host::atomic_decrement(&x->mix_rebuild);
}

// The mix step over all channels of the locked buffer into u outlets.
struct GeneralMapper {
    const LockedBuffer& b;
    const double* weights;
    std::int64_t num_weights;
    std::int64_t u;
    double** out;  // x->out_pointers
    double* main_values;
    double* tail_values;

    GeneralMapper(tundal* x, const LockedBuffer& buf, std::int64_t outlets)
        : b(buf),
          weights(x->mix_weights),
          num_weights(x->mix_weights && x->mix_channels > 0 ? x->mix_channels : 0),
          u(outlets),
          out(x->out_pointers),
          main_values(x->main_values),
          tail_values(x->tail_values) {}

    // The mix step at time p; dst(k) is where outlet k's value goes. Channels are read two at a time.
    template <class Dst>
    void mix(double p, Dst&& dst) const {
        std::int64_t o = -1;
        const std::int64_t C = b.channel_count;
        auto route = [&](double v, std::int64_t j) {
            const double w = j < num_weights ? weights[j] : 1.0;
            if (w > 1.0) {
                if (o >= 0) dst(o) += v * (w - 1.0);
            } else if (o < u - 1) {
                ++o;
                dst(o) = v * w;
            }
        };
        if (C == 1) {
            route(tap_at<1>(b, p).mono(), 0);
        } else if (C >= 2) {
            const Tap t = tap_at(b, p);
            std::int64_t j = 0;
            for (; j + 1 < C; j += 2) {
                const v2d x = t.pair(j);
                route(x[0], j);
                route(x[1], j + 1);
            }
            if (j < C) route(t.at(j), j);
        }
        for (std::int64_t k = o + 1; k < u; ++k) dst(k) = 0.0;
    }
    void mix_values(double p, double* values) const {
        mix(p, [values](std::int64_t k) -> double& { return values[k]; });
    }
    void mix_out(double p, std::int64_t i) const {
        mix(p, [this, i](std::int64_t k) -> double& { return out[k][i]; });
    }

    // Runs as in FixedMapper: the four-lane reader writes what it can, the scalar one the rest.
    void plain(double& pos, double inc, std::int64_t count) {
        const double base = pos;
        std::int64_t i = g_use_avx2 ? avx2::general_run<0>(b, routing(), out, base, inc, 0, 0, 0, nullptr, count) : 0;
        for (; i < count; ++i) mix_out(base + static_cast<double>(i) * inc, i);
        pos = base + static_cast<double>(count) * inc;
        advance(count);
    }
    void crossfade(double& pos, double inc, double len, double& gain, double step, std::int64_t count) {
        const double base = pos, g0 = gain;
        std::int64_t i = g_use_avx2 && u <= avx2::kMaxFadeOutlets
                             ? avx2::general_run<1>(b, routing(), out, base, inc, len, g0, step, nullptr, count)
                             : 0;
        for (; i < count; ++i) {
            const double p = base + static_cast<double>(i) * inc;
            const double g = g0 + static_cast<double>(i + 1) * step;
            mix_values(p, main_values);
            mix_values(p + len, tail_values);
            for (std::int64_t k = 0; k < u; ++k) out[k][i] = tail_values[k] + (main_values[k] - tail_values[k]) * g;
        }
        pos = base + static_cast<double>(count) * inc;
        gain = g0 + static_cast<double>(count) * step;
        advance(count);
    }
    void zeros(std::int64_t count) {
        for (std::int64_t k = 0; k < u; ++k) std::memset(out[k], 0, static_cast<std::size_t>(count) * sizeof(double));
        advance(count);
    }
    void hold(double p, std::int64_t count) {
        mix_values(p, main_values);
        for (std::int64_t k = 0; k < u; ++k) std::fill(out[k], out[k] + count, main_values[k]);
        advance(count);
    }
    void positions(const double* in, std::int64_t count) {
        std::int64_t i = g_use_avx2 ? avx2::general_run<2>(b, routing(), out, 0, 0, 0, 0, 0, in, count) : 0;
        for (; i < count; ++i) mix_out(in[i], i);
        advance(count);
    }

private:
    avx2::Routing routing() const { return {weights, num_weights, u}; }
    void advance(std::int64_t count) {
        for (std::int64_t k = 0; k < u; ++k) out[k] += count;
    }
};

// Steps shared by both general routines once the lock is held: the write positions, the range
// test, then the mode's own work. `binding` is the serial of the locked buffer (self-driven only).
template <bool SelfDriven>
void general_vector(tundal* x, host::BufferLock& lock, std::uint32_t binding, double* const* ins,
                    std::int64_t num_ins, double* const* outs, std::int64_t num_outs, std::int64_t n) {
    const std::int64_t u = std::max<std::int64_t>(0, std::min(x->channels, num_outs));
    for (std::int64_t k = 0; k < u; ++k) x->out_pointers[k] = outs[k];
    const LockedBuffer b = locked_buffer(lock);
    if (!range_test(x, b, ins, num_ins, n)) {
        lock.unlock();
        write_zeros(outs, num_outs, n);
        return;
    }
    GeneralMapper mp(x, b, u);
    if constexpr (SelfDriven) self_driven_vector(x, mp, n, binding);
    else if (num_ins >= 1) mp.positions(ins[0], n);
    else mp.zeros(n);
    write_zeros(outs + u, num_outs - u, n);
}

template <bool SelfDriven>
void general_entry(tundal* x, double* const* ins, std::int64_t num_ins, double* const* outs, std::int64_t num_outs,
                   std::int64_t n) {
    if (n <= 0) return;
    VectorBinding vb{bound_buffer(x), 0, true};
    if constexpr (SelfDriven) {
        if (!begin_self_driven(x, vb)) {
            write_zeros(outs, num_outs, n);
            return;
        }
    }
    consume_rebuild(x, vb.buffer != nullptr);
    host::BufferLock lock = host::buffer_lock(vb.buffer);
    if (!lock) {
        write_zeros(outs, num_outs, n);
        return;
    }
    general_vector<SelfDriven>(x, lock, vb.serial, ins, num_ins, outs, num_outs, n);
}

template <bool SelfDriven>
void general_entry_locked(tundal* x, host::BufferLock lock, std::uint32_t binding, double* const* ins,
                          std::int64_t num_ins, double* const* outs, std::int64_t num_outs, std::int64_t n) {
    if (n <= 0) return;
    consume_rebuild(x, true);
    general_vector<SelfDriven>(x, lock, binding, ins, num_ins, outs, num_outs, n);
}

}  // namespace

void tundalN_perform_local64(tundal* x, double* const* ins, std::int64_t num_ins, double* const* outs,
                             std::int64_t num_outs, std::int64_t n) {
    general_entry<true>(x, ins, num_ins, outs, num_outs, n);
}
void tundalN_perform64(tundal* x, double* const* ins, std::int64_t num_ins, double* const* outs,
                       std::int64_t num_outs, std::int64_t n) {
    general_entry<false>(x, ins, num_ins, outs, num_outs, n);
}
void tundalN_perform_local64_locked(tundal* x, host::BufferLock lock, std::uint32_t binding, double* const* ins,
                                    std::int64_t num_ins, double* const* outs, std::int64_t num_outs, std::int64_t n) {
    general_entry_locked<true>(x, std::move(lock), binding, ins, num_ins, outs, num_outs, n);
}
void tundalN_perform64_locked(tundal* x, host::BufferLock lock, double* const* ins, std::int64_t num_ins,
                              double* const* outs, std::int64_t num_outs, std::int64_t n) {
    general_entry_locked<false>(x, std::move(lock), 0, ins, num_ins, outs, num_outs, n);
}

// Live MIDI ports; see midi_live.h. The two rings hold fixed-size entries allocated before the
// client is activated, so the process callback only copies bytes and moves atomic indices.
#include "midi_live.h"

#include <jack/midiport.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <mutex>
#include <ostream>
#include <vector>

#include "midi_io.h"
#include "host/clock.h"
#include "host/dsp_control.h"
#include "host/host.h"

namespace {

// A message with its logical time. Longer messages (a long sysex) are dropped and counted.
struct TimedBytes {
    double ms;
    std::uint16_t size;
    std::array<std::uint8_t, 256> bytes;
};

// A ring of one producer and one consumer: `head` is written by the producer only, `tail` by the
// consumer only; an entry between them belongs to the consumer.
class Ring {
public:
    explicit Ring(std::size_t capacity) : slots_(capacity) {}
    bool push(double ms, const std::uint8_t* bytes, std::size_t size) {
        const std::size_t h = head_.load(std::memory_order_relaxed);
        const std::size_t next = (h + 1) % slots_.size();
        if (next == tail_.load(std::memory_order_acquire)) return false;
        TimedBytes& slot = slots_[h];
        slot.ms = ms;
        slot.size = static_cast<std::uint16_t>(size);
        std::memcpy(slot.bytes.data(), bytes, size);
        head_.store(next, std::memory_order_release);
        return true;
    }
    // The oldest entry, or null. Consumer only.
    const TimedBytes* front() const {
        const std::size_t t = tail_.load(std::memory_order_relaxed);
        return t == head_.load(std::memory_order_acquire) ? nullptr : &slots_[t];
    }
    void pop() { tail_.store((tail_.load(std::memory_order_relaxed) + 1) % slots_.size(), std::memory_order_release); }
    // The time of the oldest entry; the producer may ask (the consumer only moves past entries).
    double oldest_ms() const { return slots_[tail_.load(std::memory_order_acquire)].ms; }

private:
    std::vector<TimedBytes> slots_;
    std::atomic<std::size_t> head_{0}, tail_{0};
};

constexpr std::size_t kRingSize = 4096;

struct pump_obj {
    host::Object head;
    MidiLivePorts::State* state;
    host::Clock* clock;
};
host::Class* s_pump_class = nullptr;

pump_obj* pump_new(host::Symbol*, host::Atoms) {
    auto* x = host::object_alloc<pump_obj>(s_pump_class);
    if (x) {
        x->state = nullptr;
        x->clock = nullptr;
    }
    return x;
}
void pump_free(pump_obj* x) {
    if (x->clock) host::clock_free(x->clock);
}
void pump_tick(pump_obj* x);

}  // namespace

struct MidiLivePorts::State {
    jack_client_t* client = nullptr;
    jack_port_t* in_port = nullptr;
    jack_port_t* out_port = nullptr;
    double rate = 48000;
    std::int64_t vector = 64;
    std::int64_t period_start = 0;  // the process callback's own
    Ring incoming{kRingSize}, outgoing{kRingSize};
    std::mutex producers;  // the *out boxes may send from the main and the scheduler thread
    pump_obj* pump = nullptr;
    std::unique_ptr<MidiSink> sink;
    std::atomic<std::uint64_t> received{0}, sent{0}, dropped_in{0}, dropped_out{0}, late{0};

    // Scheduler thread: every incoming message that is due, in order; the clock again for the next.
    void deliver_due() {
        const double now = host::logical_time();
        while (const TimedBytes* e = incoming.front()) {
            if (e->ms > now + 1e-6) {
                host::clock_delay(pump->clock, e->ms - now);
                return;
            }
            std::array<std::uint8_t, 256> bytes;
            const std::size_t size = e->size;
            std::memcpy(bytes.data(), e->bytes.data(), size);
            incoming.pop();
            midi_deliver(bytes.data(), size);
        }
    }

    void queue_out(double ms, const std::uint8_t* bytes, std::size_t size) {
        std::lock_guard lock(producers);
        if (size > sizeof(TimedBytes::bytes) || !outgoing.push(ms, bytes, size))
            dropped_out.fetch_add(1, std::memory_order_relaxed);
    }
};

namespace {
void pump_tick(pump_obj* x) { x->state->deliver_due(); }
}  // namespace

MidiLivePorts::MidiLivePorts() : s_(std::make_unique<State>()) {}

MidiLivePorts::~MidiLivePorts() {
    s_->sink.reset();
    if (s_->pump) host::object_free(host::as_object(s_->pump));
}

int MidiLivePorts::open(jack_client_t* client, double rate, std::int64_t vector) {
    s_->client = client;
    s_->rate = rate;
    s_->vector = vector;
    s_->in_port = jack_port_register(client, "midi_in", JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
    s_->out_port = jack_port_register(client, "midi_out", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
    if (!s_->in_port || !s_->out_port) return -1;
    if (!s_pump_class) {
        s_pump_class = host::class_new<pump_new, pump_free>("patchrun-midi-pump");
        host::class_register(s_pump_class, host::Namespace::nobox);
    }
    s_->pump = reinterpret_cast<pump_obj*>(host::object_new(host::Namespace::nobox, host::intern("patchrun-midi-pump"), {}));
    if (!s_->pump) return -1;
    s_->pump->state = s_.get();
    s_->pump->clock = host::clock_new<pump_tick>(host::as_object(s_->pump));
    State* s = s_.get();
    s_->sink = std::make_unique<MidiSink>(
        [s](double ms, const std::uint8_t* bytes, std::size_t size) { s->queue_out(ms, bytes, size); });
    return 0;
}

void MidiLivePorts::connect_system(std::ostream& err) {
    auto link = [&](jack_port_t* ours, unsigned long flags, bool ours_first) {
        const char** system = jack_get_ports(s_->client, nullptr, JACK_DEFAULT_MIDI_TYPE, JackPortIsPhysical | flags);
        if (!system) return;
        for (std::size_t k = 0; system[k]; ++k) {
            const char* mine = jack_port_name(ours);
            const int r = ours_first ? jack_connect(s_->client, mine, system[k]) : jack_connect(s_->client, system[k], mine);
            if (r != 0 && r != EEXIST) err << "patchrun: warning: cannot connect " << mine << " and " << system[k] << "\n";
        }
        jack_free(system);
    };
    link(s_->out_port, JackPortIsInput, true);
    link(s_->in_port, JackPortIsOutput, false);
}

void MidiLivePorts::in(jack_nframes_t frames) {
    // The frames played before this period: the audio clock, in whole frames.
    const double clock = host::runtime::audio_clock_ms();
    const auto period_start = clock > 0 ? static_cast<std::int64_t>(std::llround(clock * s_->rate / 1000.0)) : 0;
    s_->period_start = period_start;
    void* buffer = jack_port_get_buffer(s_->in_port, frames);
    const jack_nframes_t count = jack_midi_get_event_count(buffer);
    bool pushed = false;
    for (jack_nframes_t k = 0; k < count; ++k) {
        jack_midi_event_t e;
        if (jack_midi_event_get(&e, buffer, k) != 0 || e.size == 0) continue;
        const double ms = static_cast<double>(period_start + static_cast<std::int64_t>(e.time) + s_->vector) * 1000.0 / s_->rate;
        if (e.size > sizeof(TimedBytes::bytes) || !s_->incoming.push(ms, e.buffer, e.size)) {
            s_->dropped_in.fetch_add(1, std::memory_order_relaxed);
            continue;
        }
        s_->received.fetch_add(1, std::memory_order_relaxed);
        pushed = true;
    }
    // The clock fires at or before the oldest waiting message; the pump sets it again from there.
    if (pushed) host::runtime::clock_request_at(s_->pump->clock, s_->incoming.oldest_ms());
}

void MidiLivePorts::out(jack_nframes_t frames) {
    const std::int64_t period_start = s_->period_start;
    void* buffer = jack_port_get_buffer(s_->out_port, frames);
    jack_midi_clear_buffer(buffer);
    jack_nframes_t at_least = 0;  // JACK takes a period's events in order of their frames
    while (const TimedBytes* e = s_->outgoing.front()) {
        const double frame = std::floor(e->ms * s_->rate / 1000.0 + 0.5) + static_cast<double>(frames);
        const double offset = frame - static_cast<double>(period_start);
        if (offset >= static_cast<double>(frames)) break;  // a later period's
        jack_nframes_t at = at_least;
        if (offset < 0) s_->late.fetch_add(1, std::memory_order_relaxed);
        else at = std::max(at_least, static_cast<jack_nframes_t>(offset));
        // A full buffer is seen before writing, so that JACK has nothing to complain of on this thread.
        if (e->size <= jack_midi_max_event_size(buffer) && jack_midi_event_write(buffer, at, e->bytes.data(), e->size) == 0) {
            s_->sent.fetch_add(1, std::memory_order_relaxed);
            at_least = at;
        } else {
            s_->dropped_out.fetch_add(1, std::memory_order_relaxed);
        }
        s_->outgoing.pop();
    }
}

void MidiLivePorts::report(std::ostream& err) const {
    err << "patchrun: live MIDI: " << s_->received.load() << " events in, " << s_->sent.load() << " out, "
        << s_->dropped_in.load() + s_->dropped_out.load() << " dropped (buffers full), " << s_->late.load() << " late\n";
}

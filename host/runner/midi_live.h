#pragma once
// The MIDI ports of patchrun --live: "midi_in" and "midi_out" on the runner's JACK client.
//
// Incoming events take the logical time of their frame in the period plus one vector: at the
// period's start the scheduler may already have run events up to one vector past the audio clock,
// so that is the earliest time at which every event can still be met exactly. The process callback
// puts them in a ring and asks the pump's clock (lock-free) for the earliest one; on the scheduler
// thread the pump sends each to the *in boxes at its time, in order.
//
// Outgoing messages (what the *out boxes send, on the scheduler thread) wait in a second ring; the
// callback writes each at the frame of its logical time plus one period, the time the scheduler
// thread has to produce it: never early, never reordered, and at most one period late. A message
// the scheduler produced later than that goes out at the start of the period at hand and counts as
// late. A full ring or a full JACK buffer drops the message and counts it; the counts are reported
// at the end of the run.
#include <jack/jack.h>

#include <cstdint>
#include <iosfwd>
#include <memory>

class MidiLivePorts {
public:
    MidiLivePorts();
    ~MidiLivePorts();  // after the client is closed: no callback may run any more
    MidiLivePorts(const MidiLivePorts&) = delete;
    MidiLivePorts& operator=(const MidiLivePorts&) = delete;

    // Registers the ports. 0, or -1 when the server refuses one. Main thread, before activation.
    int open(jack_client_t* client, double rate, std::int64_t vector);
    // Connects midi_in from every physical MIDI capture port and midi_out to every physical MIDI
    // playback port. Main thread, after activation.
    void connect_system(std::ostream& err);
    // In the process callback: `in` before the period's vectors run, `out` after them (both count
    // from the audio clock at the period's start, which `in` reads). Allocate, lock and block nothing.
    void in(jack_nframes_t frames);
    void out(jack_nframes_t frames);
    // "live MIDI: ..." with the counts. Main thread, after the run.
    void report(std::ostream& err) const;

    struct State;

private:
    std::unique_ptr<State> s_;
};

#pragma once
// MIDI between the runner and the boxes of the midi module (host/boxes/midi/midi.h), offline and
// live alike: an incoming message goes to the module's hub, registered as "midi-in", which hands it
// to every *in box; what the *out boxes send reaches a sink the runner registers as "midi-out".
// Offline, --midi-in plays a Standard MIDI File into the hub at the times of its events and
// --midi-out gathers what the sink receives and writes it as a file after the run.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

#include "midi_file.h"

namespace host {
struct Object;
}

// Sends one whole incoming message to the *in boxes, at the caller's logical time. false when no
// box can hear it (the midi module is not loaded). Main or scheduler thread.
bool midi_deliver(const std::uint8_t* bytes, std::size_t size);
// Whether the midi module's hub is there (the patch has MIDI boxes). Any thread.
bool midi_hub_present();

// While it lives, the sink that the *out boxes send to: `on_message` gets the logical time and the
// bytes of each message, on the thread the box sends on (main or scheduler). Main thread.
class MidiSink {
public:
    using Handler = std::function<void(double ms, const std::uint8_t* bytes, std::size_t size)>;
    explicit MidiSink(Handler on_message);
    ~MidiSink();
    MidiSink(const MidiSink&) = delete;
    MidiSink& operator=(const MidiSink&) = delete;

    Handler on_message;

private:
    host::Object* object_ = nullptr;
};

// --midi-in: reads the file and schedules each of its MIDI messages (meta events aside) for the hub
// at its time. 0 with the time of the last event in `last_ms`, or 1 with the reason on `err`.
// Main thread, before the run.
int schedule_midi_file(const std::string& path, std::ostream& err, double* last_ms);

// --midi-out: gathers what the *out boxes send; `write` puts it in a type-1 file. Main thread.
class MidiFileOut {
public:
    MidiFileOut();
    // 0, or 1 with the reason on `err`. `bpm`: the tempo the file's ticks count in.
    int write(const std::string& path, double bpm, std::ostream& err) const;
    std::size_t size() const { return messages_.size(); }

private:
    std::vector<MidiTimedMessage> messages_;
    MidiSink sink_;
};

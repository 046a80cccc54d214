#pragma once
// Standard MIDI Files: a bounded reader (types 0, 1 and 2) and a type-1 writer. No runtime calls:
// the fuzz target and the tests use it on its own.
//
// The reader trusts no length: every chunk, event and variable-length field is checked against the
// bytes left in its chunk before anything is taken, so a truncated file or a huge length field is
// refused with the offset and the reason, and nothing is allocated beyond what the file holds.
// Running status is followed (sysex and meta events end it), a note-on with velocity 0 stays what it
// is (receivers take it as a note-off), sysex (F0) and escaped (F7) packets keep their bytes, meta
// events are kept with their type and data; tempo changes (meta 0x51) in any track make the tempo
// map that turns ticks into milliseconds, or SMPTE time division fixes the tick length.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct MidiFileEvent {
    std::uint64_t tick = 0;
    int track = 0;
    // The message as sent on a MIDI cable: a channel message with its status byte (running status
    // resolved), a sysex as F0 ... (F7); for an escaped F7 packet its bytes as they are. Empty for meta.
    std::vector<std::uint8_t> bytes;
    int meta_type = -1;  // 0..127 for a meta event (with `meta` its data), else -1
    std::vector<std::uint8_t> meta;
    double ms = 0;  // the event's time by the tempo map
};

struct MidiFile {
    int format = 1;
    int tracks = 0;
    int division = 480;  // ticks per beat; negative: SMPTE (-frames per second << 8 | ticks per frame)
    std::vector<MidiFileEvent> events;  // in time order; ties keep track order, then file order
};

// Reads `data`. true, or false with the reason (and the byte offset) in `error`.
bool midi_file_parse(std::string_view data, MidiFile* out, std::string* error);
// Reads the file at `path` (at most kMidiFileMaxBytes). true, or false with the reason.
bool midi_file_read(const std::string& path, MidiFile* out, std::string* error);
inline constexpr std::size_t kMidiFileMaxBytes = 256u << 20;

// One message to write: its time in ms and its bytes (channel, system or sysex starting F0).
struct MidiTimedMessage {
    double ms = 0;
    std::vector<std::uint8_t> bytes;
};
// Whether a file can hold the message: a whole channel message, or a sysex F0 ... F7.
bool midi_message_writable(const std::vector<std::uint8_t>& bytes);
// A type-1 file at 480 ticks a beat: track 1 holds the tempo (`bpm`), track 2 the messages at the
// ticks of their times (rounded to the nearest; the order kept). Messages that are not whole MIDI
// messages are left out and counted in `skipped`.
std::string midi_file_build(const std::vector<MidiTimedMessage>& messages, double bpm, std::size_t* skipped = nullptr);
// Writes it to `path` (through a temporary file renamed over it). true, or false with the reason.
bool midi_file_write(const std::string& path, const std::vector<MidiTimedMessage>& messages, double bpm,
                     std::string* error, std::size_t* skipped = nullptr);

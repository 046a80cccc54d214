#pragma once
// The classes of the midi module and what they share: MIDI messages as atoms of byte values.
//
// The module meets the program that carries MIDI (the runner's live ports and files) through two
// objects in the no-box registry, so that neither side links the other:
//   - "midi-in", the module's hub: a "midi <byte> <byte> ..." message to it is one incoming MIDI
//     message (a channel message, a system message or a whole sysex), which every *in box hears
//     at the logical time it arrives;
//   - "midi-out", the carrier's sink (when there is one): the *out boxes send it "midi <bytes>", one
//     complete message each, at the logical time they send.
// Both are looked up on the main or the scheduler thread, where messages reach boxes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "host/host.h"
#include "host/value.h"

namespace midi {

inline constexpr const char* kHubName = "midi-in";
inline constexpr const char* kSinkName = "midi-out";

void inputs_setup();
void outputs_setup();

// The kinds of message a box takes or gives, and each class's name and count of message ports (the
// outlets of an *in box, the inlets of an *out box).
enum class Kind : std::uint8_t { note, ctl, bend, pgm, raw };
struct KindInfo {
    const char* name;
    Kind kind;
    int ports;
};

// The class a box of one of `kinds` was made under: the entry whose name it has (the last one if none).
template <std::size_t N>
std::size_t kind_index(const KindInfo (&kinds)[N], const host::Symbol* name) {
    std::size_t k = 0;
    while (k + 1 < N && name->name != std::string_view(kinds[k].name)) ++k;
    return k;
}

// Sends one complete message to the sink, if one is registered. Main or scheduler thread.
void send_to_sink(const std::uint8_t* bytes, std::size_t size);

// Reads an integer in lo..hi from an atom: false, with an error from `o` naming `what` and the
// range, for anything else (a fraction is truncated toward zero first; NaN and symbols are refused).
bool read_in_range(const host::Object* o, const host::Atom& a, const char* what, int lo, int hi, int* out);
bool read_in_range(const host::Object* o, double v, const char* what, int lo, int hi, int* out);

// The number of data bytes that follow a status byte (0x80..0xEF, 0xF1..0xF3; others 0), or -1 for
// a status that starts a variable-length message (0xF0 sysex).
int data_bytes_after(std::uint8_t status);

}  // namespace midi

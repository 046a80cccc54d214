// Fuzz target: the Standard MIDI File reader (host/runner/midi_file.cpp). Whatever it reads, the
// messages a file can hold write as a type-1 file that reads back as the same messages, in order,
// each within half a tick of its time.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "midi_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    MidiFile file;
    std::string why;
    if (!midi_file_parse(std::string_view(reinterpret_cast<const char*>(data), size), &file, &why)) {
        if (why.empty()) std::abort();  // a refusal always says why
        return 0;
    }
    std::vector<MidiTimedMessage> kept;
    double last = 0;
    for (const MidiFileEvent& e : file.events) {
        if (!std::isfinite(e.ms) || e.ms < last - 1e-6 * std::fabs(last)) std::abort();  // times never go back
        last = e.ms;
        if (midi_message_writable(e.bytes) && e.ms < 1e9) kept.push_back({e.ms, e.bytes});
    }
    const std::string written = midi_file_build(kept, 120);
    MidiFile back;
    if (!midi_file_parse(written, &back, &why)) std::abort();
    std::size_t k = 0;
    for (const MidiFileEvent& e : back.events) {
        if (e.bytes.empty()) continue;
        if (k >= kept.size() || e.bytes != kept[k].bytes) std::abort();
        const double half_tick = 500.0 / 480.0 / 2.0;
        if (std::fabs(e.ms - kept[k].ms) > half_tick + 1e-6 * kept[k].ms) std::abort();
        ++k;
    }
    if (k != kept.size()) std::abort();
    return 0;
}

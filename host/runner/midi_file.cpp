// Standard MIDI File reader and writer; see midi_file.h.
//
// Written here rather than taken from libsmf (Debian's libsmf-dev): libsmf has had no release since
// 2010, brings GLib in, and its loader is not written to be bounded on hostile input; this reader is
// small, checks every length against what remains before it takes anything, and is fuzzed
// (host/fuzz/midi_file_fuzz.cpp).
#include "midi_file.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <system_error>

namespace {

// A cursor over one chunk that refuses to read past its end.
struct Reader {
    std::string_view data;
    // Both offsets count from the start of the whole file, not of the chunk, so the position that
    // fail() reports can be looked up directly in the file. The methods keep pos at or below end,
    // which is what stops left() from wrapping around.
    std::size_t pos = 0, end = 0;
    std::string* error;

    // Returns false in every case, so a check can record its reason and leave in one statement.
    // The position is read at the moment of the call, so a caller that wants to name an earlier
    // byte has to step pos back first.
    bool fail(const std::string& why) {
        *error = "at byte " + std::to_string(pos) + ": " + why;
        return false;
    }
    std::size_t left() const { return end - pos; }
    bool byte(std::uint8_t* out) {
        if (pos >= end) return fail("the track ends in the middle of an event (the file is cut short?)");
        *out = static_cast<std::uint8_t>(data[pos++]);
        return true;
    }
    // A variable-length number: at most 4 bytes of 7 bits.
    bool vlq(std::uint32_t* out) {
        // Seven bits come in per byte, highest group first, and a clear top bit ends the number:
        // 0x83 0x60 gives 3, then 3 * 128 + 96 = 480. Four bytes can hold at most 0x0FFFFFFF, so
        // the shift never loses bits.
        std::uint32_t v = 0;
        for (int k = 0; k < 4; ++k) {
            std::uint8_t b = 0;
            if (!byte(&b)) return false;
            v = (v << 7) | (b & 0x7Fu);
            if (!(b & 0x80)) {
                *out = v;
                return true;
            }
        }
        return fail("a variable-length number runs over 4 bytes");
    }
    // `n` bytes that the chunk must hold: checked before anything is allocated.
    bool bytes(std::uint32_t n, std::vector<std::uint8_t>* out, const char* what) {
        // Compared with what is left rather than as pos + n against end, so a huge n cannot
        // overflow the sum.
        if (n > left())
            return fail(std::string(what) + " claims " + std::to_string(n) + " bytes but its track holds only " +
                        std::to_string(left()) + " more");
        // Appends instead of replacing, because parse_track has already put the F0 of a sysex into
        // the vector.
        out->insert(out->end(), data.begin() + static_cast<std::ptrdiff_t>(pos),
                    data.begin() + static_cast<std::ptrdiff_t>(pos + n));
        pos += n;
        return true;
    }
};

// The caller makes sure that four bytes exist at `at`. Each char passes through uint8_t first,
// since a signed char above 0x7F would otherwise spread its sign over the higher bytes.
std::uint32_t be32(std::string_view d, std::size_t at) {
    return (static_cast<std::uint32_t>(static_cast<std::uint8_t>(d[at])) << 24) |
           (static_cast<std::uint32_t>(static_cast<std::uint8_t>(d[at + 1])) << 16) |
           (static_cast<std::uint32_t>(static_cast<std::uint8_t>(d[at + 2])) << 8) |
           static_cast<std::uint32_t>(static_cast<std::uint8_t>(d[at + 3]));
}
int be16(std::string_view d, std::size_t at) {
    return (static_cast<std::uint8_t>(d[at]) << 8) | static_cast<std::uint8_t>(d[at + 1]);
}

// Program change (Cx) and channel pressure (Dx) carry one data byte, the other channel messages
// two. The answer has meaning only for 0x80 to 0xEF, so both callers deal with the system statuses
// before asking.
int channel_data_bytes(std::uint8_t status) { return (status & 0xF0) == 0xC0 || (status & 0xF0) == 0xD0 ? 1 : 2; }

// One MTrk chunk's events, appended to `out`.
bool parse_track(Reader& r, int track, std::vector<MidiFileEvent>* out) {
    // Deltas add up to an absolute tick. Seventeen of the largest deltas already exceed 32 bits,
    // hence the 64-bit sum.
    std::uint64_t tick = 0;
    // Zero stands for no running status, which cannot clash with a real one because status bytes
    // start at 0x80.
    std::uint8_t running = 0;
    while (r.pos < r.end) {
        std::uint32_t delta = 0;
        if (!r.vlq(&delta)) return false;
        tick += delta;
        MidiFileEvent e;
        e.tick = tick;
        e.track = track;
        std::uint8_t status = 0;
        if (!r.byte(&status)) return false;
        if (status < 0x80) {
            if (!running) return r.fail("data byte without a status byte (no running status)");
            --r.pos;  // the byte is the first data byte of a message in running status
            status = running;
        }
        if (status == 0xFF) {
            std::uint8_t type = 0;
            std::uint32_t len = 0;
            if (!r.byte(&type) || !r.vlq(&len) || !r.bytes(len, &e.meta, "a meta event")) return false;
            e.meta_type = type;
            running = 0;
            out->push_back(std::move(e));
            if (type == 0x2F) return true;  // end of track: what follows in the chunk is ignored
            continue;
        }
        if (status == 0xF0 || status == 0xF7) {
            std::uint32_t len = 0;
            if (!r.vlq(&len)) return false;
            // The length in the file does not count the F0, so it is put back here to give the
            // message as sent on a cable. An F7 is only the escape marker and is not kept.
            if (status == 0xF0) e.bytes.push_back(0xF0);
            if (!r.bytes(len, &e.bytes, "a sysex event")) return false;
            running = 0;
            out->push_back(std::move(e));
            continue;
        }
        // F0, F7 and FF are handled above, so this catches F1 to F6 and F8 to FE.
        if (status >= 0xF0) return r.fail("status byte " + std::to_string(status) + " has no place in a MIDI file");
        e.bytes.push_back(status);
        for (int k = channel_data_bytes(status); k > 0; --k) {
            std::uint8_t b = 0;
            if (!r.byte(&b)) return false;
            if (b >= 0x80) {
                // Steps back so that the reported offset is that of the unexpected status byte,
                // not of the byte after it.
                --r.pos;
                return r.fail("a channel message is missing a data byte");
            }
            e.bytes.push_back(b);
        }
        running = status;
        out->push_back(std::move(e));
    }
    // A chunk that runs out exactly between two events is accepted even without an end-of-track
    // event.
    return true;
}

// Milliseconds for every event, by the tempo changes of all tracks (or the SMPTE division).
bool apply_tempo_map(MidiFile* f, std::string* error) {
    if (f->division < 0) {
        // The high byte is a negative frame rate in two's complement. For 0xE728 it is 0xE7, or
        // -25, so fps is 25; the low byte 0x28 gives 40 ticks a frame, which makes 1000 ticks a
        // second.
        const int fps = -static_cast<std::int8_t>((f->division >> 8) & 0xFF);
        const int tpf = f->division & 0xFF;
        if ((fps != 24 && fps != 25 && fps != 29 && fps != 30) || tpf == 0) {
            *error = "SMPTE time division of " + std::to_string(fps) + " frames and " + std::to_string(tpf) +
                     " ticks a frame is not valid";
            return false;
        }
        // A rate of 29 stands for the 29.97 frames of drop-frame timecode. Tempo events play no
        // part in this branch, as the tick length is fixed.
        const double per_second = (fps == 29 ? 29.97 : fps) * tpf;
        for (auto& e : f->events) e.ms = static_cast<double>(e.tick) * 1000.0 / per_second;
        return true;
    }
    // 500000 microseconds a beat is 120 BPM, the tempo that holds until the first tempo event.
    double ms = 0, us_per_beat = 500000;
    std::uint64_t at = 0;
    for (auto& e : f->events) {  // in tick order; a tempo change counts from its own tick on
        // Adds only the stretch since the previous event, at the tempo in force over that stretch:
        // 240 ticks at division 480 and 500000 us are 250 ms. The events must already be sorted,
        // or the unsigned difference would wrap.
        ms += static_cast<double>(e.tick - at) * us_per_beat / (f->division * 1000.0);
        at = e.tick;
        e.ms = ms;
        if (e.meta_type == 0x51 && e.meta.size() == 3) {
            const double t = (e.meta[0] << 16) | (e.meta[1] << 8) | e.meta[2];
            // A tempo of zero would stop the clock, so it is ignored and the earlier tempo goes
            // on.
            if (t > 0) us_per_beat = t;
        }
    }
    return true;
}

void put_vlq(std::string& out, std::uint32_t v) {
    // Groups are collected lowest first and then written out backwards: 480 is stored as 0x60,
    // 0x83 and comes out as 0x83 0x60. The first group stored is the last written, so it alone
    // lacks the continuation bit. Five bytes hold any 32-bit value, but vlq() accepts only four,
    // so values should stay within 0x0FFFFFFF.
    char buf[5];
    int n = 0;
    buf[n++] = static_cast<char>(v & 0x7F);
    while (v >>= 7) buf[n++] = static_cast<char>(0x80 | (v & 0x7F));
    while (n > 0) out += buf[--n];
}
void put_be(std::string& out, std::uint32_t v, int bytes) {
    for (int k = bytes - 1; k >= 0; --k) out += static_cast<char>((v >> (8 * k)) & 0xFF);
}
void put_chunk(std::string& out, const char* id, const std::string& body) {
    out.append(id, 4);
    put_be(out, static_cast<std::uint32_t>(body.size()), 4);
    out += body;
}

bool writable(const std::vector<std::uint8_t>& m) {
    if (m.empty() || m[0] < 0x80) return false;
    if (m[0] == 0xF0) {
        // The size check comes first so that a lone F0 is refused and the range between the first
        // and last byte is valid.
        if (m.size() < 2 || m.back() != 0xF7) return false;
        return std::all_of(m.begin() + 1, m.end() - 1, [](std::uint8_t b) { return b < 0x80; });
    }
    if (m[0] >= 0xF0) return false;  // system common and real-time messages have no place in a file
    if (m.size() != static_cast<std::size_t>(channel_data_bytes(m[0])) + 1) return false;
    return std::all_of(m.begin() + 1, m.end(), [](std::uint8_t b) { return b < 0x80; });
}

}  // namespace

bool midi_file_parse(std::string_view data, MidiFile* out, std::string* error) {
    *out = MidiFile{};
    // Fourteen bytes are the 8-byte chunk header and the 6-byte body. This check lets the
    // fixed-offset reads below go ahead and keeps size() - 8 from wrapping.
    if (data.size() < 14 || data.substr(0, 4) != "MThd") {
        *error = "not a MIDI file (no MThd header)";
        return false;
    }
    const std::uint32_t header_len = be32(data, 4);
    if (header_len < 6 || header_len > data.size() - 8) {
        *error = "the header claims " + std::to_string(header_len) + " bytes, the file holds " + std::to_string(data.size() - 8);
        return false;
    }
    out->format = be16(data, 8);
    const int announced = be16(data, 10);
    const int division = be16(data, 12);
    // With bit 15 set the word is a negative 16-bit number: 0xE728 becomes -6360, which
    // apply_tempo_map takes as SMPTE time.
    out->division = division & 0x8000 ? division - 0x10000 : division;
    if (out->format > 2) {
        *error = "format " + std::to_string(out->format) + " is not a MIDI file format (0, 1 or 2)";
        return false;
    }
    if (out->division == 0) {
        *error = "time division 0";
        return false;
    }
    // Uses the stated header length, so a header longer than six bytes has its extra bytes
    // skipped.
    std::size_t pos = 8 + header_len;
    while (pos < data.size()) {
        if (data.size() - pos < 8) {
            *error = "at byte " + std::to_string(pos) + ": a chunk header is cut short";
            return false;
        }
        const std::uint32_t len = be32(data, pos + 4);
        if (len > data.size() - pos - 8) {
            *error = "at byte " + std::to_string(pos) + ": a chunk claims " + std::to_string(len) +
                     " bytes but the file holds only " + std::to_string(data.size() - pos - 8) + " more";
            return false;
        }
        // Chunks of other types are stepped over and do not count as tracks.
        if (data.substr(pos, 4) == "MTrk") {
            Reader r{data, pos + 8, pos + 8 + len, error};
            if (!parse_track(r, out->tracks, &out->events)) return false;
            ++out->tracks;
        }
        // Moves by the chunk's length and not by the reader's position, since parse_track may stop
        // early at an end-of-track event.
        pos += 8 + static_cast<std::size_t>(len);
    }
    if (out->tracks < announced) {
        *error = "the header announces " + std::to_string(announced) + " tracks but the file holds " +
                 std::to_string(out->tracks) + " (cut short?)";
        return false;
    }
    // Events were appended track by track, so they are merged into one timeline here, before the
    // tempo map walks them. Stability matters at equal ticks: a tempo change in the first track
    // stays ahead of a note in the second.
    std::stable_sort(out->events.begin(), out->events.end(),
                     [](const MidiFileEvent& a, const MidiFileEvent& b) { return a.tick < b.tick; });
    return apply_tempo_map(out, error);
}

bool midi_message_writable(const std::vector<std::uint8_t>& bytes) { return writable(bytes); }

bool midi_file_read(const std::string& path, MidiFile* out, std::string* error) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    if (ec) {
        *error = "cannot read " + path + ": " + ec.message();
        return false;
    }
    // Checked before the buffer is allocated, so an oversized file costs no memory.
    if (size > kMidiFileMaxBytes) {
        *error = path + " is larger than " + std::to_string(kMidiFileMaxBytes >> 20) + " MiB";
        return false;
    }
    std::ifstream in(path, std::ios::binary);
    std::string data(static_cast<std::size_t>(size), '\0');
    if (!in || !in.read(data.data(), static_cast<std::streamsize>(size))) {
        *error = "cannot read " + path;
        return false;
    }
    std::string why;
    if (!midi_file_parse(data, out, &why)) {
        *error = path + ": " + why;
        return false;
    }
    return true;
}

std::string midi_file_build(const std::vector<MidiTimedMessage>& messages, double bpm, std::size_t* skipped) {
    constexpr int kDivision = 480;
    // The tempo field has three bytes, hence the upper limit, and the lower limit of 1 keeps the
    // tick calculation from dividing by zero. 120 BPM gives 500000, 90 BPM gives 666667.
    const auto us_per_beat = static_cast<std::uint32_t>(std::clamp(std::llround(60e6 / bpm), 1LL, 0xFFFFFFLL));
    std::string file;
    std::string header;
    put_be(header, 1, 2);
    put_be(header, 2, 2);
    put_be(header, kDivision, 2);
    put_chunk(file, "MThd", header);

    std::string tempo;
    tempo += '\0';
    tempo += "\xFF\x51\x03";
    put_be(tempo, us_per_beat, 3);
    // The length is passed explicitly because the text begins with a zero byte, the delta, at
    // which a plain C string would end.
    tempo.append("\0\xFF\x2F\0", 4);
    put_chunk(file, "MTrk", tempo);

    std::string track;
    std::uint64_t last = 0;
    std::size_t left_out = 0;
    for (const MidiTimedMessage& m : messages) {
        if (!writable(m.bytes)) {
            ++left_out;
            continue;
        }
        // Divides by the rounded tempo that the file states, not by bpm, so a reader arrives back
        // at the same times. 1000 ms at 90 BPM gives 719.9996, which rounds to 720. Times below
        // zero count as zero.
        const double exact = std::max(0.0, m.ms) * 1000.0 * kDivision / us_per_beat;
        // The bound keeps llround within its range; a time beyond it, such as infinity, takes the
        // tick of the message before.
        std::uint64_t tick = exact < 1e15 ? static_cast<std::uint64_t>(std::llround(exact)) : last;
        // A message timed earlier than its predecessor moves up to that one's tick, which keeps
        // the given order and stops the unsigned delta from wrapping.
        tick = std::max(tick, last);
        std::uint64_t delta = tick - last;
        while (delta > 0x0FFFFFFF) {  // a longer gap than one delta holds: padding with empty text events
            put_vlq(track, 0x0FFFFFFF);
            track.append("\xFF\x01\0", 3);
            delta -= 0x0FFFFFFF;
        }
        put_vlq(track, static_cast<std::uint32_t>(delta));
        last = tick;
        if (m.bytes[0] == 0xF0) {
            track += static_cast<char>(0xF0);
            // The length leaves out the F0 but includes the closing F7: F0 1 2 F7 is written as F0
            // 03 1 2 F7.
            put_vlq(track, static_cast<std::uint32_t>(m.bytes.size() - 1));
            track.append(reinterpret_cast<const char*>(m.bytes.data()) + 1, m.bytes.size() - 1);
        } else {
            // The status byte is written every time, without running status, so a padding event or
            // a sysex in between does no harm.
            track.append(reinterpret_cast<const char*>(m.bytes.data()), m.bytes.size());
        }
    }
    track.append("\0\xFF\x2F\0", 4);
    put_chunk(file, "MTrk", track);
    if (skipped) *skipped = left_out;
    return file;
}

bool midi_file_write(const std::string& path, const std::vector<MidiTimedMessage>& messages, double bpm,
                     std::string* error, std::size_t* skipped) {
    const std::string file = midi_file_build(messages, bpm, skipped);
    // The temporary file sits beside its target, so the rename does not have to cross directories,
    // and `path` keeps its old content until the new file is fully written.
    const std::string temp = path + ".part";
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        // The flush brings buffered write errors to light here, before the rename. The stream
        // closes at the end of this block, so the file is no longer open when it is renamed.
        if (!out || !out.write(file.data(), static_cast<std::streamsize>(file.size())) || !out.flush()) {
            *error = "cannot write " + temp;
            std::error_code ec;
            std::filesystem::remove(temp, ec);
            return false;
        }
    }
    std::error_code ec;
    std::filesystem::rename(temp, path, ec);
    if (ec) {
        *error = "cannot write " + path + ": " + ec.message();
        // The message is built before this call, which overwrites ec with its own result.
        std::filesystem::remove(temp, ec);
        return false;
    }
    return true;
}

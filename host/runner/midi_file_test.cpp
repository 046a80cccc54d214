// The Standard MIDI File reader and writer on files built byte by byte in the test, and patchrun
// --midi-in / --midi-out on a round trip through kasbo and a track text file.
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <new>
#include <string>
#include <vector>

#include "midi_file.h"

// The largest single allocation while `g_watch` is set: a reader that believed a length field would
// ask for it here.
namespace {
std::atomic<bool> g_watch{false};
std::atomic<std::size_t> g_largest{0};
}  // namespace
void* operator new(std::size_t n) {
    if (g_watch.load(std::memory_order_relaxed) && n > g_largest.load(std::memory_order_relaxed)) g_largest.store(n);
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
    if (g_watch.load(std::memory_order_relaxed) && n > g_largest.load(std::memory_order_relaxed)) g_largest.store(n);
    return std::malloc(n ? n : 1);
}
// Every form of new above takes its memory from malloc, so free is the matching release (GCC does
// not see through the replacement).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes be(std::uint32_t v, int n) {
    Bytes b;
    for (int k = n - 1; k >= 0; --k) b.push_back(static_cast<std::uint8_t>(v >> (8 * k)));
    return b;
}
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}
Bytes chunk(const char* id, const Bytes& body) { return cat({Bytes(id, id + 4), be(static_cast<std::uint32_t>(body.size()), 4), body}); }
Bytes header(int format, int tracks, int division) {
    return chunk("MThd", cat({be(static_cast<std::uint32_t>(format), 2), be(static_cast<std::uint32_t>(tracks), 2),
                              be(static_cast<std::uint32_t>(division), 2)}));
}
std::string_view view(const Bytes& b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

struct Ev {
    double ms;
    Bytes bytes;
    bool operator==(const Ev&) const = default;
};
std::ostream& operator<<(std::ostream& o, const Ev& e) {
    o << e.ms << " ms:";
    for (auto b : e.bytes) o << " " << int(b);
    return o;
}
std::vector<Ev> messages(const MidiFile& f) {
    std::vector<Ev> out;
    for (const auto& e : f.events)
        if (!e.bytes.empty()) out.push_back({e.ms, e.bytes});
    return out;
}

// Running status across note-ons with velocity 0, a sysex and a meta event ending running status
// (the data byte after them needs a status again), an escaped F7 packet, and a tempo change in the
// first track of a type-1 file that the second track's times follow.
TEST(MidiFile, ReadsRunningStatusSysexMetaAndTheTempoMap) {
    const Bytes tempo_track = {0x00, 0xFF, 0x51, 0x03, 0x07, 0xA1, 0x20,   // 120 BPM at tick 0
                               0x83, 0x60, 0xFF, 0x51, 0x03, 0x0F, 0x42, 0x40,  // 60 BPM at tick 480
                               0x00, 0xFF, 0x2F, 0x00};
    const Bytes notes = {0x00, 0x90, 60, 100,        // note-on
                         0x81, 0x70, 62, 90,         // tick 240, running status
                         0x81, 0x70, 60, 0,          // tick 480, note-on velocity 0
                         0x00, 0xF0, 0x03, 1, 2, 0xF7,  // sysex
                         0x00, 0xC1, 5,              // program change (one data byte)
                         0x83, 0x60, 6,              // tick 960, running status on the program change
                         0x00, 0xFF, 0x01, 0x02, 'h', 'i',  // a text meta event
                         0x00, 0xF7, 0x02, 0xF8, 0xFA,      // an escaped packet (real-time bytes)
                         0x00, 0xB3, 7, 99,
                         0x00, 0xFF, 0x2F, 0x00};
    MidiFile f;
    std::string why;
    ASSERT_TRUE(midi_file_parse(view(cat({header(1, 2, 480), chunk("MTrk", tempo_track), chunk("MTrk", notes)})), &f, &why))
        << why;
    EXPECT_EQ(f.format, 1);
    EXPECT_EQ(f.tracks, 2);
    // 480 ticks a beat: 250 ms a beat-half at 120 BPM, then 1000 ms a beat at 60 BPM from 500 ms on.
    EXPECT_EQ(messages(f), (std::vector<Ev>{{0, {0x90, 60, 100}},
                                            {250, {0x90, 62, 90}},
                                            {500, {0x90, 60, 0}},
                                            {500, {0xF0, 1, 2, 0xF7}},
                                            {500, {0xC1, 5}},
                                            {1500, {0xC1, 6}},
                                            {1500, {0xF8, 0xFA}},
                                            {1500, {0xB3, 7, 99}}}));
    int texts = 0;
    for (const auto& e : f.events)
        if (e.meta_type == 0x01 && e.meta == Bytes{'h', 'i'}) ++texts;
    EXPECT_EQ(texts, 1);
    // A data byte after a meta or sysex event has no running status to use.
    const Bytes after_meta = {0x00, 0x90, 60, 100, 0x00, 0xFF, 0x01, 0x00, 0x00, 62, 90};
    EXPECT_FALSE(midi_file_parse(view(cat({header(0, 1, 96), chunk("MTrk", after_meta)})), &f, &why));
    EXPECT_NE(why.find("data byte without a status byte"), std::string::npos) << why;
    // SMPTE division: 25 frames of 40 ticks, so a tick is a millisecond.
    const Bytes smpte = {0x00, 0x90, 60, 1, 0x83, 0x60, 0x80, 60, 0, 0x00, 0xFF, 0x2F, 0x00};
    ASSERT_TRUE(midi_file_parse(view(cat({header(0, 1, 0xE728), chunk("MTrk", smpte)})), &f, &why)) << why;
    EXPECT_EQ(messages(f), (std::vector<Ev>{{0, {0x90, 60, 1}}, {480, {0x80, 60, 0}}}));
}

// Every cut of a good file is refused with a reason (or, cut at a chunk's end, reads fewer tracks
// than announced, which is refused too); lengths that claim more than the file holds are refused
// before anything of their size is allocated.
TEST(MidiFile, RefusesTruncatedFilesAndHugeLengthsWithoutAllocatingThem) {
    const Bytes track = {0x00, 0x90, 60, 100, 0x60, 0xF0, 0x02, 0x01, 0xF7, 0x60, 0x80, 60, 0, 0x00, 0xFF, 0x2F, 0x00};
    const Bytes good = cat({header(1, 2, 480), chunk("MTrk", track), chunk("MTrk", track)});
    MidiFile f;
    std::string why;
    ASSERT_TRUE(midi_file_parse(view(good), &f, &why)) << why;
    for (std::size_t n = 0; n < good.size(); ++n) {
        SCOPED_TRACE(n);
        why.clear();
        EXPECT_FALSE(midi_file_parse(std::string_view(reinterpret_cast<const char*>(good.data()), n), &f, &why));
        EXPECT_FALSE(why.empty());
    }
    struct Case {
        const char* name;
        Bytes file;
        const char* reason;
    };
    const Case cases[] = {
        {"chunk length", cat({header(0, 1, 480), Bytes{'M', 'T', 'r', 'k', 0xFF, 0xFF, 0xFF, 0xF0}, track}),
         "a chunk claims 4294967280 bytes but the file holds only 17 more"},
        {"header length", cat({Bytes{'M', 'T', 'h', 'd', 0x7F, 0xFF, 0xFF, 0xFF, 0, 0, 0, 1, 1, 0xE0}}), "the header claims"},
        {"meta length", cat({header(0, 1, 480), chunk("MTrk", {0x00, 0xFF, 0x01, 0xFF, 0xFF, 0xFF, 0x7F, 'x'})}),
         "a meta event claims 268435455 bytes but its track holds only 1 more"},
        {"sysex length", cat({header(0, 1, 480), chunk("MTrk", {0x00, 0xF0, 0xFF, 0xFF, 0xFF, 0x7F, 0x01, 0xF7})}),
         "a sysex event claims 268435455 bytes but its track holds only 2 more"},
        {"five-byte number", cat({header(0, 1, 480), chunk("MTrk", {0x80, 0x80, 0x80, 0x80, 0x00, 0x90, 60, 1})}),
         "a variable-length number runs over 4 bytes"},
        {"track count", cat({header(1, 60000, 480), chunk("MTrk", track)}), "the header announces 60000 tracks but the file holds 1"},
        {"not a file", Bytes{'R', 'I', 'F', 'F', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, "not a MIDI file"},
        {"format", header(7, 0, 480), "format 7"},
        {"division", header(0, 0, 0), "time division 0"},
        {"system status", cat({header(0, 1, 480), chunk("MTrk", {0x00, 0xF2, 1, 2})}), "has no place in a MIDI file"},
        {"missing data", cat({header(0, 1, 480), chunk("MTrk", {0x00, 0x90, 60, 0x90, 61, 1})}), "missing a data byte"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_largest.store(0);
        g_watch.store(true);
        const bool ok = midi_file_parse(view(c.file), &f, &why);
        g_watch.store(false);
        EXPECT_FALSE(ok);
        EXPECT_NE(why.find(c.reason), std::string::npos) << why;
        EXPECT_LE(g_largest.load(), 4096u) << "allocated " << g_largest.load() << " bytes for a " << c.file.size() << "-byte file";
    }
}

// The writer: a type-1 file at 480 ticks a beat, the tempo in its first track, messages at the
// ticks of their times; system messages are left out. Its bytes are checked as written.
TEST(MidiFile, WritesTypeOneAt480TicksABeat) {
    std::size_t skipped = 0;
    const std::string file = midi_file_build({{0, {0x90, 60, 100}},
                                              {500, {0x80, 60, 0}},
                                              {500.4, {0xF8}},
                                              {1000, {0xF0, 1, 2, 0xF7}},
                                              {1001, {0xB0, 7}}},  // cut short: left out
                                             120, &skipped);
    EXPECT_EQ(skipped, 2u);
    const Bytes expected = cat({header(1, 2, 480),
                                chunk("MTrk", {0x00, 0xFF, 0x51, 0x03, 0x07, 0xA1, 0x20, 0x00, 0xFF, 0x2F, 0x00}),
                                chunk("MTrk", {0x00, 0x90, 60, 100, 0x83, 0x60, 0x80, 60, 0, 0x83, 0x60, 0xF0, 0x03, 1, 2,
                                               0xF7, 0x00, 0xFF, 0x2F, 0x00})});
    EXPECT_EQ(Bytes(file.begin(), file.end()), expected);
    // At 90 BPM a beat is 666.67 ms: 1000 ms is 720 ticks.
    const std::string slow = midi_file_build({{1000, {0xC0, 1}}}, 90);
    const Bytes tail = {0x85, 0x50, 0xC0, 1, 0x00, 0xFF, 0x2F, 0x00};
    EXPECT_EQ(Bytes(slow.end() - static_cast<std::ptrdiff_t>(tail.size()), slow.end()), tail);
}

// ---------------------------------------------------------------- patchrun

class MidiRun : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = std::filesystem::path(::testing::TempDir()) / ("midi-run-" + std::to_string(getpid()));
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::string path(const std::string& name) const { return (dir_ / name).string(); }
    // Runs patchrun with the arguments; its exit status, with stderr in `err_`.
    int run(const std::string& args) {
        const std::string cmd = std::string("'") + PATCHRUN + "' " + args + " >'" + path("out.txt") + "' 2>'" + path("err.txt") + "'";
        const int status = std::system(cmd.c_str());
        std::ifstream in(path("err.txt"));
        err_.assign(std::istreambuf_iterator<char>(in), {});
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::filesystem::path dir_;
    std::string err_;
};

// The second track of a file written by patchrun, decoded by hand: (tick, bytes) with running
// status resolved.
std::vector<std::pair<std::uint64_t, Bytes>> decode_second_track(const Bytes& f) {
    std::vector<std::pair<std::uint64_t, Bytes>> out;
    std::size_t pos = 14;
    pos += 8 + (std::size_t(f[pos + 4]) << 24 | std::size_t(f[pos + 5]) << 16 | std::size_t(f[pos + 6]) << 8 | f[pos + 7]);
    const std::size_t end = pos + 8 + (std::size_t(f[pos + 4]) << 24 | std::size_t(f[pos + 5]) << 16 | std::size_t(f[pos + 6]) << 8 | f[pos + 7]);
    pos += 8;
    std::uint64_t tick = 0;
    std::uint8_t running = 0;
    while (pos < end) {
        std::uint32_t d = 0;
        while (f[pos] & 0x80) d = (d << 7) | (f[pos++] & 0x7F);
        d = (d << 7) | f[pos++];
        tick += d;
        std::uint8_t s = f[pos] & 0x80 ? f[pos++] : running;
        if (s == 0xFF) break;
        if (s == 0xF0) {
            Bytes b{0xF0};
            const std::size_t n = f[pos++];
            b.insert(b.end(), f.begin() + static_cast<std::ptrdiff_t>(pos), f.begin() + static_cast<std::ptrdiff_t>(pos + n));
            pos += n;
            out.push_back({tick, b});
            continue;
        }
        running = s;
        Bytes b{s, f[pos++]};
        if ((s & 0xF0) != 0xC0 && (s & 0xF0) != 0xD0) b.push_back(f[pos++]);
        out.push_back({tick, b});
    }
    return out;
}

// A file's notes and a controller, played into kasbo from notein and ctlin and written as a track
// text file; a second run reads the text file into kasbo and plays it to noteout and ctlout, into a
// MIDI file: the same messages at the same ticks (a note-off comes back as a note-on with
// velocity 0, which is how noteout sends it).
TEST_F(MidiRun, FileToKasboToTextToFileKeepsEventsAndTimes) {
    // 480 ticks a beat at 120 BPM; running status and a note-off among the events.
    const Bytes track = {0x00, 0x90, 60, 100,  0x81, 0x70, 64, 90,   0x60, 0xB0, 7, 99,  0x81, 0x10, 0x80, 60, 64,
                         0x00, 0x90, 64, 0,    0x83, 0x61, 0x93, 67, 1, 0x0B, 0xB2, 1, 127, 0x8F, 0x00, 0x83, 67, 0,
                         0x00, 0xFF, 0x2F, 0x00};
    const Bytes file = cat({header(0, 1, 480), chunk("MTrk", track)});
    std::ofstream(path("in.mid"), std::ios::binary).write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
    std::ofstream(path("record.patch")) << "box n notein; box kn pack 0 0 0; box c ctlin; box kc pack 0 0 0; box r kasbo 2;\n"
                                           "connect n 2 kn 2; connect n 1 kn 1; connect n 0 kn 0; connect kn 0 r 1;\n"
                                           "connect c 2 kc 2; connect c 1 kc 1; connect c 0 kc 0; connect kc 0 r 2;\n"
                                           "at 0 r record; at 5000 r stop; at 5000 r write take.txt;\n";
    ASSERT_EQ(run("--midi-in '" + path("in.mid") + "' '" + path("record.patch") + "'"), 0) << err_;
    ASSERT_TRUE(std::filesystem::exists(path("take.txt"))) << err_;
    std::ofstream(path("play.patch")) << "box r kasbo 2; box o noteout; box c ctlout;\n"
                                         "connect r 1 o 0; connect r 2 c 0;\n"
                                         "at 0 r read take.txt; at 0 r play; at 6000 r stop;\n";
    ASSERT_EQ(run("--midi-out '" + path("out.mid") + "' '" + path("play.patch") + "'"), 0) << err_;
    std::ifstream in(path("out.mid"), std::ios::binary);
    const Bytes written((std::istreambuf_iterator<char>(in)), {});
    ASSERT_GT(written.size(), 22u);
    // Independently of the reader: the ticks of the input, 0x80 as 0x90 with velocity 0.
    const std::vector<std::pair<std::uint64_t, Bytes>> expected = {
        {0, {0x90, 60, 100}}, {240, {0x90, 64, 90}}, {336, {0xB0, 7, 99}}, {480, {0x90, 60, 0}},
        {480, {0x90, 64, 0}}, {961, {0x93, 67, 1}},  {972, {0xB2, 1, 127}}, {2892, {0x93, 67, 0}}};
    EXPECT_EQ(decode_second_track(written), expected);
}

// The tempo map of the input file sets the times at which the boxes hear its events.
TEST_F(MidiRun, MidiInFollowsTheTempoMap) {
    const Bytes track = {0x00, 0xFF, 0x51, 0x03, 0x09, 0x27, 0xC0,  // 100 BPM
                         0x00, 0x90, 60, 100, 0x83, 0x60, 0xFF, 0x51, 0x03, 0x03, 0xD0, 0x90,  // 240 BPM at beat 1
                         0x00, 0x90, 61, 100, 0x87, 0x40, 0x90, 62, 100, 0x00, 0xFF, 0x2F, 0x00};
    const Bytes file = cat({header(0, 1, 480), chunk("MTrk", track)});
    std::ofstream(path("tempo.mid"), std::ios::binary).write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
    std::ofstream(path("hear.patch")) << "box n notein; box p print note; connect n 0 p 0;\n";
    ASSERT_EQ(run("--midi-in '" + path("tempo.mid") + "' '" + path("hear.patch") + "'"), 0) << err_;
    std::ifstream in(path("out.txt"));
    const std::string out((std::istreambuf_iterator<char>(in)), {});
    // One beat at 100 BPM is 600 ms; two more at 240 BPM are 500 ms.
    EXPECT_EQ(out, "     0.000 ms  note: 60\n   600.000 ms  note: 61\n  1100.000 ms  note: 62\n");
}

// The looper example: the pedal held from 0 to 1000 ms records two notes and a wheel move, which
// then loop every 1000 ms on top of what was played through.
TEST_F(MidiRun, TheLooperExampleLoopsWhatThePedalHeld) {
    const Bytes track = {0x00, 0xB0, 64, 127,  0x0A, 0x90, 60, 100,  0x64, 0xB0, 1, 33,  0x82, 0x2C, 0x80, 60, 0,
                         0x81, 0x42, 0x90, 67, 90,  0x50, 0x90, 67, 0,  0x82, 0x14, 0xB0, 64, 0,  0x00, 0xFF, 0x2F, 0x00};
    // Ticks: pedal 0, note 10, wheel 110, off 410, note 604, off 684, pedal up 960.
    const Bytes file = cat({header(0, 1, 480), chunk("MTrk", track)});
    std::ofstream(path("riff.mid"), std::ios::binary).write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
    ASSERT_EQ(run("--midi-in '" + path("riff.mid") + "' --midi-out '" + path("loop.mid") + "' -d 3500 '" + SOURCE_DIR +
                  "/examples/live/midi_looper.patch'"),
              0) << err_;
    std::ifstream in(path("loop.mid"), std::ios::binary);
    const Bytes written((std::istreambuf_iterator<char>(in)), {});
    ASSERT_GT(written.size(), 22u);
    const std::vector<std::pair<std::uint64_t, Bytes>> take = {
        {10, {0x90, 60, 100}}, {110, {0xB0, 1, 33}}, {410, {0x90, 60, 0}}, {604, {0x90, 67, 90}}, {684, {0x90, 67, 0}}};
    std::vector<std::pair<std::uint64_t, Bytes>> expected;
    for (std::uint64_t pass = 0; pass < 4; ++pass)  // played through, then three passes before 3500 ms (3360 ticks)
        for (const auto& [tick, bytes] : take)
            if (tick + 960 * pass < 3360) expected.push_back({tick + 960 * pass, bytes});
    EXPECT_EQ(decode_second_track(written), expected);
}

// Files that cannot be read stop the run with the reason.
TEST_F(MidiRun, AnUnreadableFileStopsTheRun) {
    std::ofstream(path("cut.mid"), std::ios::binary) << std::string("MThd\0\0\0\6\0\0\0\1\1\xE0MTrk\0\0\0\x20\0\x90", 24);
    std::ofstream(path("hear.patch")) << "box n notein;\n";
    EXPECT_EQ(run("--midi-in '" + path("cut.mid") + "' '" + path("hear.patch") + "'"), 1);
    EXPECT_NE(err_.find("patchrun: --midi-in: " + path("cut.mid") + ": at byte 14: a chunk claims 32 bytes but the file holds only 2 more"),
              std::string::npos) << err_;
    EXPECT_EQ(run("--live --midi-in x.mid '" + path("hear.patch") + "'"), 2);
}

}  // namespace

// Named sample buffers: declaring by size and from audio files, reshaping, references and their
// notifications, the "samples~" box, the summary line, and reading while another thread changes the
// buffer (snapshots stay valid until unlocked).
#include <gtest/gtest.h>
#include <sndfile.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <thread>
#include <unistd.h>
#include <type_traits>
#include <vector>

#include "host/buffer.h"
#include "host/buffer_registry.h"
#include "host/dsp.h"
#include "host/dsp_control.h"
#include "host/host.h"
#include "host/patch.h"
#include "host/runtime.h"

namespace {

using namespace host;
namespace fs = std::filesystem;
using runtime::buffer_create;
using runtime::buffer_find;
using runtime::buffer_free;
using runtime::buffer_load_file;

Symbol* sym(const char* s) { return intern(s); }

AtomVector atoms_of(std::initializer_list<Atom> a) { return AtomVector(a); }
Atom S(const char* s) { return Atom::of_symbol(intern(s)); }
Atom I(std::int64_t i) { return Atom::of_int(i); }

// Every sample in the tests that is not silence: frame i, channel c. Exact in float32.
float code(std::int64_t i, std::int64_t c) { return static_cast<float>(i * 8 + c + 1); }

std::vector<float> coded(std::int64_t frames, std::int64_t channels, std::int64_t first = 0) {
    std::vector<float> v;
    for (std::int64_t i = first; i < first + frames; ++i)
        for (std::int64_t c = 0; c < channels; ++c) v.push_back(code(i, c));
    return v;
}

// All samples of a buffer as one lock sees them, with its shape.
struct Snapshot {
    bool yields = false;
    std::int64_t frames = 0, channels = 0;
    double samples_per_ms = 0;
    std::vector<float> samples;
};
Snapshot snapshot(SampleBuffer* b) {
    BufferLock l = buffer_lock(b);
    Snapshot s{static_cast<bool>(l), l.frames(), l.channels(), l.samples_per_ms(), {}};
    if (l) s.samples.assign(l.samples(), l.samples() + l.frames() * l.channels());
    return s;
}

// Lowers the buffer sample limit while it lives.
class SampleLimit {
public:
    explicit SampleLimit(std::int64_t samples) : previous_(runtime::set_buffer_sample_limit(samples)) {}
    ~SampleLimit() { runtime::set_buffer_sample_limit(previous_); }
    SampleLimit(const SampleLimit&) = delete;
    SampleLimit& operator=(const SampleLimit&) = delete;

private:
    std::int64_t previous_;
};

fs::path temp_dir() {
    fs::path d = fs::temp_directory_path() / ("buffer_test_" + std::to_string(::getpid()));
    fs::create_directories(d);
    return d;
}

// Writes an audio file with libsndfile: float frames, or 16-bit integer frames.
template <class Sample>
void write_file(const fs::path& p, int format, int channels, int rate, const std::vector<Sample>& frames) {
    SF_INFO info{};
    info.channels = channels;
    info.samplerate = rate;
    info.format = format;
    SNDFILE* f = sf_open(p.c_str(), SFM_WRITE, &info);
    ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
    const auto count = static_cast<sf_count_t>(frames.size()) / channels;
    if constexpr (std::is_same_v<Sample, float>) EXPECT_EQ(sf_writef_float(f, frames.data(), count), count);
    else EXPECT_EQ(sf_writef_short(f, frames.data(), count), count);
    sf_close(f);
}

// ---- a test owner: hands every notification to its reference and logs what it then sees ----

struct Watcher {
    Object head;
    BufferRef* ref;
};
struct Note {
    Symbol* message;
    Symbol* sender_name;
    void* data;
    SampleBuffer* seen;  // what the reference yields when the notification arrives
    std::int64_t frames_seen;
};
std::vector<Note>& notes() {
    static std::vector<Note> n;
    return n;
}
Class* s_watcher = nullptr;

Watcher* watcher_new(Symbol*, Atoms args) {
    auto* x = object_alloc<Watcher>(s_watcher);
    x->ref = buffer_ref_new(as_object(x), args.empty() ? nullptr : args[0].as_symbol());
    return x;
}
void watcher_free(Watcher* x) { buffer_ref_free(x->ref); }
void watcher_notify(Watcher* x, Symbol* sender_name, Symbol* message, Object* sender, void* data) {
    buffer_ref_notify(x->ref, sender_name, message, sender, data);
    SampleBuffer* seen = buffer_ref_get(x->ref);
    notes().push_back({message, sender_name, data, seen, buffer_frame_count(seen)});
}

// ---- a signal object that reads its buffer in its perform routine ----

struct Reader {
    SignalObject head;
    BufferRef* ref;
    std::int64_t vectors_read;  // vectors in which the lock yielded samples (audio thread only)
    std::int64_t bad;           // samples or shapes that no version of the buffer had
};
Class* s_reader = nullptr;

// True when the locked view is one that the changes of the tests can make: coded or silent
// samples, 1 to 4 channels, one of their rates.
bool plausible(const BufferLock& l) {
    double r = l.samples_per_ms();
    if (l.channels() < 1 || l.channels() > 4 || !(r == 44100 * 0.001 || r == 48000 * 0.001 || r == 96000 * 0.001))
        return false;
    const float* s = l.samples();
    for (std::int64_t i = 0; i < l.frames(); ++i)
        for (std::int64_t c = 0; c < l.channels(); ++c) {
            float v = s[i * l.channels() + c];
            if (v != 0.0f && v != code(i, c)) return false;
        }
    return true;
}

Reader* reader_new(Symbol*, Atoms args) {
    auto* x = object_alloc<Reader>(s_reader);
    signal_setup(as_object(x), 1);
    x->ref = buffer_ref_new(as_object(x), args.empty() ? nullptr : args[0].as_symbol());
    return x;
}
void reader_free(Reader* x) {
    signal_free(as_object(x));
    buffer_ref_free(x->ref);
}
void reader_perform64(Reader* x, double* const*, std::int64_t, double* const*, std::int64_t, std::int64_t) {
    BufferLock l = buffer_lock(buffer_ref_get(x->ref));
    if (!l) return;
    relaxed_store(x->vectors_read, x->vectors_read + 1);
    if (!plausible(l)) relaxed_store(x->bad, x->bad + 1);
}
void reader_dsp64(Reader* x, DspChain* chain, const std::int16_t*, double, std::int64_t, std::int64_t) {
    dsp_add<reader_perform64>(chain, x);
}

void register_test_classes() {
    if (s_watcher) return;
    s_watcher = class_new<watcher_new, watcher_free>("buffer_watcher");
    class_add_method<watcher_notify>(s_watcher, "notify");
    class_register(s_watcher, Namespace::nobox);
    s_reader = class_new<reader_new, reader_free>("buffer_reader~");
    class_add_method<reader_dsp64>(s_reader, "dsp64");
    class_set_signal(s_reader);
    class_register(s_reader, Namespace::nobox);
}

class buffer_test : public ::testing::Test {
protected:
    void SetUp() override {
        runtime::register_builtins();
        register_test_classes();
        runtime::reset_time();
        notes().clear();
    }
    static void TearDownTestSuite() { fs::remove_all(temp_dir()); }
    void TearDown() override {
        for (auto it = objects_.rbegin(); it != objects_.rend(); ++it) object_free(*it);
        for (SampleBuffer* b : declared_) buffer_free(b);
        runtime::reset_time();
    }
    SampleBuffer* declare(const char* name, std::int64_t frames, std::int64_t channels, double rate) {
        std::string why;
        SampleBuffer* b = buffer_create(sym(name), frames, channels, rate, &why);
        EXPECT_NE(b, nullptr) << why;
        if (b) declared_.push_back(b);
        return b;
    }
    void undeclare(SampleBuffer* b) {
        std::erase(declared_, b);
        buffer_free(b);
    }
    Object* make(Namespace ns, const char* cls, const AtomVector& args) {
        Object* o = object_new(ns, sym(cls), args);
        if (o) objects_.push_back(o);
        return o;
    }
    Watcher* watch(const char* name) {
        return detail::record_of<Watcher>(make(Namespace::nobox, "buffer_watcher", atoms_of({S(name)})));
    }
    void destroy(Object* o) {
        std::erase(objects_, o);
        object_free(o);
    }

    fs::path dir_ = temp_dir();

private:
    std::vector<SampleBuffer*> declared_;
    std::vector<Object*> objects_;
};

TEST_F(buffer_test, DeclaredBySizeHoldsSilenceOfThatShape) {
    struct Case {
        std::int64_t frames, channels;
        double rate, samples_per_ms;
    };
    const Case cases[] = {{1, 1, 44100, 44.1}, {1000, 2, 48000, 48.0}, {7, 5, 22050, 22.05}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.frames);
        SampleBuffer* b = declare("by_size", c.frames, c.channels, c.rate);
        ASSERT_EQ(buffer_find(sym("by_size")), b);
        Snapshot s = snapshot(b);
        EXPECT_TRUE(s.yields);
        EXPECT_EQ(s.frames, c.frames);
        EXPECT_EQ(s.channels, c.channels);
        EXPECT_DOUBLE_EQ(s.samples_per_ms, c.samples_per_ms);
        EXPECT_EQ(s.samples, std::vector<float>(static_cast<std::size_t>(c.frames * c.channels), 0.0f));
        EXPECT_EQ(buffer_channel_count(b), c.channels);
        undeclare(b);
        EXPECT_EQ(buffer_find(sym("by_size")), nullptr);
        EXPECT_FALSE(snapshot(b).yields);
        EXPECT_EQ(buffer_channel_count(b), 0);
    }
}

TEST_F(buffer_test, InvalidShapesAreRefused) {
    struct Case {
        std::int64_t frames, channels;
        double rate;
        const char* reason;
    };
    const Case cases[] = {{-1, 1, 44100, "frame count"},
                          {10, 0, 44100, "channel count"},
                          {10, 1, 0, "sample rate"},
                          {10, 1, NAN, "sample rate"},
                          {INT64_MAX / 2, 4, 44100, "too large"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        std::string why;
        EXPECT_EQ(buffer_create(sym("refused"), c.frames, c.channels, c.rate, &why), nullptr);
        EXPECT_NE(why.find(c.reason), std::string::npos) << why;
        EXPECT_EQ(buffer_find(sym("refused")), nullptr);
    }
    EXPECT_EQ(buffer_create(sym(""), 1, 1, 44100), nullptr);
}

// A buffer holds at most 2^28 samples (frames x channels); a larger shape is refused before
// anything is allocated, whether a box asks for it at creation or by a message.
TEST_F(buffer_test, ShapesBeyondTheSampleLimitAreRefused) {
    const std::string limit = "a buffer holds at most 268435456 samples (frames x channels)";
    struct Case {
        AtomVector args;
        const char* text;
    };
    const Case cases[] = {
        {atoms_of({S("huge"), S("@channels"), I(100000000), S("@size"), I(10)}),
         "samples~ huge: 10 frames of 100000000 channels is too large: "},
        {atoms_of({S("huge"), S("@size"), I((std::int64_t{1} << 28) + 1)}),
         "samples~ huge: 268435457 frames of 1 channel is too large: "},
        {atoms_of({S("huge"), S("@size"), I(std::int64_t{1} << 27), S("@channels"), I(3)}),
         "samples~ huge: 134217728 frames of 3 channels is too large: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(atoms_to_text(c.args));
        ConsoleCapture capture;
        EXPECT_EQ(make(Namespace::box, "samples~", c.args), nullptr);
        EXPECT_TRUE(capture.contains(ConsoleLevel::error, std::string(c.text) + limit));
        EXPECT_EQ(buffer_find(sym("huge")), nullptr);
    }

    // With the limit lowered to 1000 samples: 1000 are accepted (in one channel or in several), one
    // more is refused, by a message too, and the buffer stays as it was.
    SampleLimit lowered(1000);
    std::string why;
    SampleBuffer* a = buffer_create(sym("capped_a"), 1000, 1, 44100, &why);
    EXPECT_NE(a, nullptr) << why;
    buffer_free(a);
    EXPECT_EQ(buffer_create(sym("capped_a"), 1001, 1, 44100, &why), nullptr);
    EXPECT_EQ(why, "1001 frames of 1 channel is too large: a buffer holds at most 1000 samples (frames x channels)");
    Object* box = make(Namespace::box, "samples~", atoms_of({S("capped"), S("@size"), I(250), S("@channels"), I(4)}));
    ASSERT_NE(box, nullptr);
    SampleBuffer* b = buffer_find(sym("capped"));
    ConsoleCapture capture;
    object_send(box, sym("size"), atoms_of({I(251)}));
    object_send(box, sym("channels"), atoms_of({I(5)}));
    object_send(box, sym("channels"), atoms_of({I(100000000)}));
    EXPECT_TRUE(capture.contains(ConsoleLevel::error,
                                 "capped: size: 251 frames of 4 channels is too large: a buffer holds at most 1000 samples"));
    EXPECT_TRUE(capture.contains(ConsoleLevel::error, "capped: channels: 250 frames of 5 channels is too large: "));
    EXPECT_TRUE(capture.contains(ConsoleLevel::error, "capped: channels: 250 frames of 100000000 channels is too large: "));
    EXPECT_EQ(capture.count(ConsoleLevel::error), 3u);
    EXPECT_EQ(buffer_frame_count(b), 250);
    EXPECT_EQ(buffer_channel_count(b), 4);
    object_send(box, sym("channels"), atoms_of({I(2)}));
    object_send(box, sym("size"), atoms_of({I(500)}));
    EXPECT_EQ(buffer_frame_count(b), 500);
    EXPECT_EQ(buffer_channel_count(b), 2);
    EXPECT_EQ(capture.count(ConsoleLevel::error), 3u);
}

TEST_F(buffer_test, LoadsAudioFilesWithTheirShapeAndRate) {
    struct Case {
        const char* file;
        int format;
        int channels, rate, frames;
    };
    const Case cases[] = {
        {"a.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 2, 48000, 300},
        {"b.aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_16, 1, 22050, 257},
        {"c.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 3, 44100, 1000},
    };
    SampleBuffer* b = declare("loaded", 1, 1, 44100);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        fs::path p = dir_ / c.file;
        std::vector<float> expected;
        if ((c.format & SF_FORMAT_SUBMASK) == SF_FORMAT_FLOAT) {
            for (int k = 0; k < c.frames * c.channels; ++k) expected.push_back(std::sin(0.01f * static_cast<float>(k)));
            write_file(p, c.format, c.channels, c.rate, expected);
        } else {
            std::vector<short> pcm;
            for (int k = 0; k < c.frames * c.channels; ++k) {
                pcm.push_back(static_cast<short>((k * 977) % 65536 - 32768));
                expected.push_back(static_cast<float>(pcm.back()) / 32768.0f);  // 16-bit full scale
            }
            write_file(p, c.format, c.channels, c.rate, pcm);
        }
        std::string why;
        ASSERT_EQ(buffer_load_file(b, p, &why), 0) << why;
        Snapshot s = snapshot(b);
        EXPECT_EQ(s.frames, c.frames);
        EXPECT_EQ(s.channels, c.channels);
        EXPECT_DOUBLE_EQ(s.samples_per_ms, c.rate * 0.001);
        EXPECT_EQ(s.samples, expected);
    }
    // A file that cannot be read leaves the content as it was.
    Snapshot before = snapshot(b);
    std::string why;
    EXPECT_EQ(buffer_load_file(b, dir_ / "missing.wav", &why), -1);
    EXPECT_NE(why.find("missing.wav"), std::string::npos) << why;
    Snapshot after = snapshot(b);
    EXPECT_EQ(after.samples, before.samples);
    EXPECT_EQ(after.channels, before.channels);
}

std::string file_bytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}
void put_file_bytes(const fs::path& p, std::string_view bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// 16-bit frames of a file test: a pattern that uses the whole range, and its float values.
struct Pcm {
    std::vector<short> samples;
    std::vector<float> expected;
};
Pcm pcm_pattern(int frames, int channels) {
    Pcm p;
    for (int k = 0; k < frames * channels; ++k) {
        p.samples.push_back(static_cast<short>((k * 977) % 65536 - 32768));
        p.expected.push_back(static_cast<float>(p.samples.back()) / 32768.0f);  // 16-bit full scale
    }
    return p;
}

// A FLAC file starts with "fLaC" and its STREAMINFO block; after the block's 4-byte header come the
// minimum block size (16 bits) and, from bit 108 on, the total sample count per channel (36 bits).
constexpr std::size_t kStreamInfo = 8;
int flac_block_size(std::string_view bytes) {
    return static_cast<unsigned char>(bytes[kStreamInfo]) << 8 | static_cast<unsigned char>(bytes[kStreamInfo + 1]);
}
void set_flac_total_frames(std::string& bytes, std::uint64_t frames) {
    char* total = bytes.data() + kStreamInfo + 13;
    total[0] = static_cast<char>((total[0] & 0xF0) | ((frames >> 32) & 0x0F));
    for (int k = 1; k <= 4; ++k) total[k] = static_cast<char>(frames >> (8 * (4 - k)));
}

// Peak resident memory of the process in KiB (VmHWM).
std::int64_t peak_memory() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmHWM:", 0) == 0) return std::stoll(line.substr(6));
    return -1;
}
// Resets the peak to what is resident now; returns it.
std::int64_t reset_peak_memory() {
    std::ofstream("/proc/self/clear_refs") << "5";
    return peak_memory();
}

// A FLAC of 10000 frames whose header claims 200 million (1.6 GB of samples): the buffer holds the
// 10000 frames and costs about what they do.
TEST_F(buffer_test, FileIsReadForWhatItHoldsNotWhatItsHeaderClaims) {
    const Pcm pcm = pcm_pattern(10000, 2);
    fs::path file = dir_ / "claims.flac";
    write_file(file, SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 2, 44100, pcm.samples);
    std::string bytes = file_bytes(file);
    ASSERT_EQ(bytes.substr(0, 4), "fLaC");
    set_flac_total_frames(bytes, 200000000);
    put_file_bytes(file, bytes);
    SF_INFO info{};
    SNDFILE* f = sf_open(file.c_str(), SFM_READ, &info);
    ASSERT_NE(f, nullptr);
    sf_close(f);
    ASSERT_EQ(info.frames, 200000000);  // what the header claims

    std::int64_t before = reset_peak_memory();
    Object* box = make(Namespace::box, "samples~", atoms_of({S("claimed"), S(file.c_str())}));
    ASSERT_NE(box, nullptr);
    AtomVector size;
    ASSERT_EQ(object_attr_get(box, sym("size"), size), 0);
    EXPECT_EQ(atoms_to_text(size), "10000");
    EXPECT_LT(peak_memory() - before, 64 * 1024) << "KiB more at the peak";
    Snapshot s = snapshot(buffer_find(sym("claimed")));
    EXPECT_EQ(s.channels, 2);
    EXPECT_EQ(s.samples, pcm.expected);

    // The claim alone is more than a lowered limit allows; what the file holds is what counts.
    ConsoleCapture capture;
    object_send(box, sym("clear"), {});
    {
        SampleLimit lowered(20000);
        object_send(box, sym("read"), atoms_of({S(file.c_str())}));
        EXPECT_EQ(snapshot(buffer_find(sym("claimed"))).samples, pcm.expected);
    }
    object_send(box, sym("clear"), {});
    {
        SampleLimit lowered(19999);
        object_send(box, sym("read"), atoms_of({S(file.c_str())}));
        EXPECT_EQ(snapshot(buffer_find(sym("claimed"))).samples, std::vector<float>(20000, 0.0f));  // as it was
    }
    ASSERT_EQ(capture.count(ConsoleLevel::error), 1u);
    EXPECT_EQ(capture.lines()[0].text, "claimed: read: cannot read \"" + file.string() +
                                           "\": more than 9999 frames of 2 channels: a buffer holds at most 19999 "
                                           "samples (frames x channels)");
}

// A file cut short by one byte keeps the frames that decode: every whole frame of WAV and AIFF,
// every whole block of FLAC.
TEST_F(buffer_test, FileCutShortKeepsTheFramesThatDecode) {
    const Pcm pcm = pcm_pattern(10000, 2);
    struct Case {
        const char* file;
        int format;
    };
    const Case cases[] = {{"cut.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16},
                          {"cut.aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_16},
                          {"cut.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16}};
    SampleBuffer* b = declare("cut", 1, 1, 44100);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        fs::path file = dir_ / c.file;
        write_file(file, c.format, 2, 44100, pcm.samples);
        std::string bytes = file_bytes(file);
        put_file_bytes(file, std::string_view(bytes).substr(0, bytes.size() - 1));
        std::size_t frames = 9999;  // the last one lost a byte
        if ((c.format & SF_FORMAT_TYPEMASK) == SF_FORMAT_FLAC) frames = static_cast<std::size_t>(10000 / flac_block_size(bytes) * flac_block_size(bytes));
        std::string why;
        ASSERT_EQ(buffer_load_file(b, file, &why), 0) << why;
        Snapshot s = snapshot(b);
        EXPECT_EQ(s.channels, 2);
        EXPECT_EQ(s.samples, std::vector<float>(pcm.expected.begin(), pcm.expected.begin() + static_cast<std::ptrdiff_t>(frames * 2)));
    }
}

TEST_F(buffer_test, ReshapingKeepsTheSharedFramesAndChannels) {
    struct Case {
        const char* what;
        std::int64_t frames, channels;  // after the change
        double rate;
    };
    const Case cases[] = {{"fewer frames", 4, 3, 44100}, {"more frames", 9, 3, 44100}, {"no frames", 0, 3, 44100},
                          {"fewer channels", 6, 2, 44100}, {"more channels", 6, 4, 44100},
                          {"other rate", 6, 3, 96000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SampleBuffer* b = declare("reshaped", 6, 3, 44100);
        ASSERT_EQ(runtime::buffer_write_samples(b, 0, coded(6, 3)), 0);
        ASSERT_EQ(runtime::buffer_resize(b, c.frames), 0);
        ASSERT_EQ(runtime::buffer_set_channels(b, c.channels), 0);
        ASSERT_EQ(runtime::buffer_set_sample_rate(b, c.rate), 0);
        std::vector<float> expected;
        for (std::int64_t i = 0; i < c.frames; ++i)
            for (std::int64_t ch = 0; ch < c.channels; ++ch) expected.push_back(i < 6 && ch < 3 ? code(i, ch) : 0.0f);
        Snapshot s = snapshot(b);
        EXPECT_EQ(s.frames, c.frames);
        EXPECT_EQ(s.channels, c.channels);
        EXPECT_EQ(s.yields, c.frames > 0);
        EXPECT_DOUBLE_EQ(s.samples_per_ms, c.rate * 0.001);
        EXPECT_EQ(s.samples, expected);
        undeclare(b);
    }
}

TEST_F(buffer_test, WritingSamplesAndClearing) {
    SampleBuffer* b = declare("written", 5, 2, 44100);
    std::vector<float> part = coded(2, 2, 3);  // frames 3 and 4
    ASSERT_EQ(runtime::buffer_write_samples(b, 3, part), 0);
    std::vector<float> expected(6, 0.0f);
    expected.insert(expected.end(), part.begin(), part.end());
    EXPECT_EQ(snapshot(b).samples, expected);

    struct Bad {
        std::int64_t first;
        std::size_t count;
    };
    for (Bad bad : {Bad{4, 4}, Bad{-1, 2}, Bad{0, 3}}) {
        SCOPED_TRACE(bad.first);
        std::string why;
        EXPECT_EQ(runtime::buffer_write_samples(b, bad.first, std::vector<float>(bad.count, 1.0f), &why), -1);
        EXPECT_FALSE(why.empty());
        EXPECT_EQ(snapshot(b).samples, expected);
    }
    ASSERT_EQ(runtime::buffer_clear(b), 0);
    EXPECT_EQ(snapshot(b).samples, std::vector<float>(10, 0.0f));
}

TEST_F(buffer_test, ReferencesFollowTheirNameAndHandNotificationsOn) {
    Symbol* modified = sym("buffer_modified");
    Watcher* w = watch("later");
    EXPECT_EQ(buffer_ref_name(w->ref), sym("later"));
    EXPECT_EQ(buffer_ref_get(w->ref), nullptr);
    EXPECT_FALSE(buffer_lock(buffer_ref_get(w->ref)));

    // Declared after the reference: the owner is told, and by then its reference yields it.
    SampleBuffer* later = declare("later", 10, 1, 44100);
    ASSERT_EQ(notes().size(), 1u);
    EXPECT_EQ(notes()[0].message, modified);
    EXPECT_EQ(notes()[0].sender_name, sym("later"));
    EXPECT_EQ(notes()[0].data, later);
    EXPECT_EQ(notes()[0].seen, later);
    EXPECT_EQ(notes()[0].frames_seen, 10);

    // Each content change is one notification, sent after the change is visible; a change that
    // changes nothing sends none.
    ASSERT_EQ(runtime::buffer_resize(later, 20), 0);
    ASSERT_EQ(runtime::buffer_resize(later, 20), 0);
    ASSERT_EQ(notes().size(), 2u);
    EXPECT_EQ(notes()[1].frames_seen, 20);

    // Rebinding by name: changes of the old buffer no longer reach the owner.
    SampleBuffer* other = declare("other", 3, 2, 44100);
    buffer_ref_set(w->ref, sym("other"));
    EXPECT_EQ(buffer_ref_get(w->ref), other);
    notes().clear();
    ASSERT_EQ(runtime::buffer_clear(later), 0);
    EXPECT_TRUE(notes().empty());

    // The buffer going away is a change too; afterwards the reference yields nothing.
    undeclare(other);
    ASSERT_EQ(notes().size(), 1u);
    EXPECT_EQ(notes()[0].seen, nullptr);
    EXPECT_EQ(buffer_ref_get(w->ref), nullptr);

    // A freed owner hears nothing; unbound references yield nothing.
    destroy(as_object(w));
    notes().clear();
    ASSERT_EQ(runtime::buffer_clear(later), 0);
    EXPECT_TRUE(notes().empty());
    BufferRef* unbound = buffer_ref_new(nullptr, nullptr);
    EXPECT_EQ(buffer_ref_get(unbound), nullptr);
    EXPECT_EQ(buffer_ref_name(unbound), sym(""));
    buffer_ref_free(unbound);
}

TEST_F(buffer_test, SummaryLine) {
    struct Case {
        const char* name;
        std::int64_t frames, channels;
        double rate;
        std::vector<float> samples;
        const char* line;
    };
    const Case cases[] = {
        {"view_a", 3, 2, 48000, {0.25f, -0.75f, 0.5f, 0.0f, 0.125f, 0.5f}, "buffer view_a: 3 frames, 2 channels, 48000 Hz, peak 0.75"},
        {"view_b", 2, 1, 22050.5, {0.0f, 0.0f}, "buffer view_b: 2 frames, 1 channel, 22050.5 Hz, peak 0"},
        {"view_c", 0, 4, 44100, {}, "buffer view_c: 0 frames, 4 channels, 44100 Hz, peak 0"},
    };
    for (const auto& c : cases) {
        SampleBuffer* b = declare(c.name, c.frames, c.channels, c.rate);
        ASSERT_EQ(runtime::buffer_write_samples(b, 0, c.samples), 0);
        ConsoleCapture capture;
        buffer_view(b);
        ASSERT_EQ(capture.lines().size(), 1u);
        EXPECT_EQ(capture.lines()[0].text, c.line);
        EXPECT_EQ(capture.lines()[0].level, ConsoleLevel::post);
    }
}

TEST_F(buffer_test, BufferBoxDeclaresForItsLifetime) {
    fs::path file = dir_ / "box.wav";
    write_file(file, SF_FORMAT_WAV | SF_FORMAT_FLOAT, 2, 96000, coded(50, 2));

    struct Case {
        AtomVector args;
        std::int64_t frames, channels;
        double samples_per_ms;
        bool coded;
    };
    const Case cases[] = {
        {atoms_of({S("box_a")}), 0, 1, sample_rate() * 0.001, false},
        {atoms_of({S("box_a"), S("@size"), I(100), S("@channels"), I(2), S("@rate"), I(48000)}), 100, 2, 48.0, false},
        {atoms_of({S("box_a"), S(file.c_str())}), 50, 2, 96.0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(atoms_to_text(c.args));
        Object* box = make(Namespace::box, "samples~", c.args);
        ASSERT_NE(box, nullptr);
        Snapshot s = snapshot(buffer_find(sym("box_a")));
        EXPECT_EQ(s.frames, c.frames);
        EXPECT_EQ(s.channels, c.channels);
        EXPECT_DOUBLE_EQ(s.samples_per_ms, c.samples_per_ms);
        EXPECT_EQ(s.samples, c.coded ? coded(50, 2) : std::vector<float>(static_cast<std::size_t>(c.frames * c.channels)));
        AtomVector size;
        ASSERT_EQ(object_attr_get(box, sym("size"), size), 0);
        EXPECT_EQ(atoms_to_text(size), std::to_string(c.frames));
        destroy(box);
        EXPECT_EQ(buffer_find(sym("box_a")), nullptr);
    }

    // Two boxes share a name; the buffer stays until the last one goes.
    Object* first = make(Namespace::box, "samples~", atoms_of({S("box_b"), S("@size"), I(8)}));
    Object* second = make(Namespace::box, "samples~", atoms_of({S("box_b")}));
    ASSERT_TRUE(first && second);
    destroy(first);
    ASSERT_NE(buffer_find(sym("box_b")), nullptr);
    EXPECT_EQ(buffer_frame_count(buffer_find(sym("box_b"))), 8);
    destroy(second);
    EXPECT_EQ(buffer_find(sym("box_b")), nullptr);

    for (const AtomVector& bad : {AtomVector{}, atoms_of({I(3)}), atoms_of({S("box_c"), I(5)})}) {
        SCOPED_TRACE(atoms_to_text(bad));
        ConsoleCapture capture;
        EXPECT_EQ(make(Namespace::box, "samples~", bad), nullptr);
        EXPECT_TRUE(capture.contains(ConsoleLevel::error, "needs a buffer name"));
    }
}

TEST_F(buffer_test, BufferBoxMessages) {
    fs::path file = dir_ / "msg.wav";
    write_file(file, SF_FORMAT_WAV | SF_FORMAT_FLOAT, 3, 44100, coded(40, 3));
    Object* box = make(Namespace::box, "samples~", atoms_of({S("box_m"), S("@size"), I(10)}));
    ASSERT_NE(box, nullptr);
    SampleBuffer* b = buffer_find(sym("box_m"));

    struct Step {
        AtomVector message;
        std::int64_t frames, channels;
        double samples_per_ms;
        bool coded;  // frames/channels that the file had are coded, the rest silent
    };
    const Step steps[] = {
        {atoms_of({S("read"), S(file.c_str())}), 40, 3, 44.1, true},
        {atoms_of({S("size"), I(60)}), 60, 3, 44.1, true},
        {atoms_of({S("channels"), I(2)}), 60, 2, 44.1, true},
        {atoms_of({S("rate"), I(48000)}), 60, 2, 48.0, true},
        {atoms_of({S("clear")}), 60, 2, 48.0, false},
    };
    for (const auto& st : steps) {
        SCOPED_TRACE(atoms_to_text(st.message));
        Atoms args;
        Symbol* sel = message_selector(st.message, &args);
        ASSERT_EQ(object_send(box, sel, args), 0);
        Snapshot s = snapshot(b);
        EXPECT_EQ(s.frames, st.frames);
        EXPECT_EQ(s.channels, st.channels);
        EXPECT_DOUBLE_EQ(s.samples_per_ms, st.samples_per_ms);
        std::vector<float> expected;
        for (std::int64_t i = 0; i < st.frames; ++i)
            for (std::int64_t c = 0; c < st.channels; ++c) expected.push_back(st.coded && i < 40 ? code(i, c) : 0.0f);
        EXPECT_EQ(s.samples, expected);
    }

    ConsoleCapture capture;
    object_send(box, sym("read"), atoms_of({S((dir_ / "none.wav").c_str())}));
    object_send(box, sym("channels"), atoms_of({I(0)}));  // clipped to 1
    object_send(box, sym("rate"), atoms_of({I(-5)}));
    object_send(box, sym("size"), {});
    EXPECT_TRUE(capture.contains(ConsoleLevel::error, "none.wav"));
    EXPECT_TRUE(capture.contains(ConsoleLevel::error, "attribute \"rate\""));
    EXPECT_TRUE(capture.contains(ConsoleLevel::error, "attribute \"size\": needs a value"));
    EXPECT_EQ(buffer_frame_count(b), 60);
    EXPECT_EQ(buffer_channel_count(b), 1);
    EXPECT_EQ(buffer_sample_rate(b), 48000.0);

    capture.clear();
    auto dblclick = find_method<void()>(box, common_symbols().dblclick);
    ASSERT_TRUE(dblclick);
    dblclick();
    ASSERT_EQ(capture.lines().size(), 1u);
    EXPECT_EQ(capture.lines()[0].text, "buffer box_m: 60 frames, 1 channel, 48000 Hz, peak 0");
}

TEST_F(buffer_test, LockKeepsItsSnapshotUntilUnlocked) {
    fs::path file = dir_ / "snap.wav";
    write_file(file, SF_FORMAT_WAV | SF_FORMAT_FLOAT, 1, 48000, coded(30, 1));
    SampleBuffer* b = declare("snap", 4, 2, 44100);
    ASSERT_EQ(runtime::buffer_write_samples(b, 0, coded(4, 2)), 0);
    runtime::buffer_reclaim();
    ASSERT_EQ(runtime::buffer_retired_count(), 0u);

    BufferLock held = buffer_lock(b);
    BufferLock nested = buffer_lock(b);
    ASSERT_TRUE(held && nested);
    ASSERT_EQ(buffer_load_file(b, file), 0);
    ASSERT_EQ(runtime::buffer_set_channels(b, 3), 0);
    undeclare(b);
    EXPECT_GT(runtime::buffer_retired_count(), 0u);  // what the locks pin waits for them

    // The old view is intact: same shape, same samples (AddressSanitizer checks that it is not freed).
    EXPECT_EQ(held.frames(), 4);
    EXPECT_EQ(held.channels(), 2);
    EXPECT_DOUBLE_EQ(held.samples_per_ms(), 44.1);
    EXPECT_EQ(std::vector<float>(held.samples(), held.samples() + 8), coded(4, 2));
    EXPECT_FALSE(buffer_lock(b));  // a new lock sees that the buffer is gone

    held.unlock();
    runtime::buffer_reclaim();
    EXPECT_GT(runtime::buffer_retired_count(), 0u);  // `nested` still pins the first version
    EXPECT_EQ(nested.samples()[7], code(3, 1));
    BufferLock moved = std::move(nested);
    EXPECT_FALSE(nested);
    moved.unlock();
    runtime::buffer_reclaim();
    EXPECT_EQ(runtime::buffer_retired_count(), 0u);
}

// A reader that always holds some lock (each new one taken before the old one goes) does not keep
// replaced storage alive that only its earlier locks used.
TEST_F(buffer_test, OverlappingLocksDoNotHoldBackReplacedStorage) {
    SampleBuffer* b = declare("overlap", 4, 1, 44100);
    BufferLock older = buffer_lock(b);
    for (std::int64_t frames = 5; frames < 9; ++frames) {
        SCOPED_TRACE(frames);
        ASSERT_EQ(runtime::buffer_resize(b, frames), 0);  // replaces what `older` pins
        BufferLock newer = buffer_lock(b);
        EXPECT_EQ(newer.frames(), frames);
        older = std::move(newer);  // unlocks the older lock
        runtime::buffer_reclaim();
        EXPECT_EQ(runtime::buffer_retired_count(), 0u);
    }
}

// Threaded tests go in suites named *Threaded (CI runs them repeatedly on two cores).
class BufferThreaded : public buffer_test {};

// Waits up to 60 s (never reached normally) until `count` exceeds `than`.
bool wait_above(const std::atomic<std::int64_t>& count, std::int64_t than) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (count.load() <= than && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    return count.load() > than;
}

// A reader thread locks, checks the whole view and unlocks in a tight loop while the main thread
// reloads, resizes, changes channels and rate, writes, and frees and re-declares the buffer. The
// changes begin once the reader has seen a view, and the reader must see one after the last.
TEST_F(BufferThreaded, ReaderSeesConsistentViewsWhileTheBufferChanges) {
    fs::path file_a = dir_ / "stress_a.wav", file_b = dir_ / "stress_b.wav";
    write_file(file_a, SF_FORMAT_WAV | SF_FORMAT_FLOAT, 2, 44100, coded(2000, 2));
    write_file(file_b, SF_FORMAT_WAV | SF_FORMAT_FLOAT, 3, 48000, coded(700, 3));
    SampleBuffer* b = declare("stress", 100, 2, 48000);
    BufferRef* ref = buffer_ref_new(nullptr, sym("stress"));

    std::atomic<bool> stop{false};
    std::atomic<std::int64_t> views{0}, bad{0};
    std::thread reader([&] {
        while (!stop.load(std::memory_order_relaxed)) {
            SampleBuffer* seen = buffer_ref_get(ref);
            (void)buffer_channel_count(seen);
            BufferLock l = buffer_lock(seen);
            if (!l) continue;
            views.fetch_add(1, std::memory_order_relaxed);
            if (!plausible(l)) bad.fetch_add(1, std::memory_order_relaxed);
        }
    });
    // Stops and joins the reader however the test body ends.
    struct Joiner {
        std::atomic<bool>& stop;
        std::thread& thread;
        ~Joiner() {
            stop.store(true);
            if (thread.joinable()) thread.join();
        }
    } joiner{stop, reader};

    ASSERT_TRUE(wait_above(views, 0)) << "the reader never saw the buffer";
    for (int k = 0; k < 1500; ++k) {
        switch (k % 7) {
            case 0: ASSERT_EQ(buffer_load_file(b, file_a), 0); break;
            case 1: ASSERT_EQ(buffer_load_file(b, file_b), 0); break;
            case 2: ASSERT_EQ(runtime::buffer_resize(b, (k * 37) % 2500), 0); break;
            case 3: ASSERT_EQ(runtime::buffer_set_channels(b, 1 + k % 4), 0); break;
            case 4: {
                std::int64_t frames = buffer_frame_count(b), channels = buffer_channel_count(b);
                std::int64_t first = frames / 3, count = frames / 2;
                ASSERT_EQ(runtime::buffer_write_samples(b, first, coded(count, channels, first)), 0);
                break;
            }
            case 5: ASSERT_EQ(runtime::buffer_set_sample_rate(b, k % 2 ? 96000.0 : 44100.0), 0); break;
            case 6:
                undeclare(b);
                b = declare("stress", 50, 1 + k % 4, 48000);
                break;
        }
    }
    const std::int64_t views_during = views.load();
    EXPECT_TRUE(wait_above(views, views_during)) << "the reader stopped seeing the buffer";
    stop.store(true);
    reader.join();
    buffer_ref_free(ref);

    EXPECT_EQ(bad.load(), 0);
    runtime::buffer_reclaim();
    EXPECT_EQ(runtime::buffer_retired_count(), 0u);
}

// The same from a perform routine on the host's audio thread (allocation there aborts the test),
// with the changes sent to a samples~ box by timed messages on the scheduler thread.
TEST_F(BufferThreaded, PerformRoutineReadsWhileABoxChangesItsBuffer) {
    fs::path file = dir_ / "perform.wav";
    write_file(file, SF_FORMAT_WAV | SF_FORMAT_FLOAT, 2, 44100, coded(3000, 2));
    Object* box = make(Namespace::box, "samples~", atoms_of({S("perform"), S(file.c_str())}));
    ASSERT_NE(box, nullptr);
    auto* reader = detail::record_of<Reader>(make(Namespace::nobox, "buffer_reader~", atoms_of({S("perform")})));
    ASSERT_NE(reader, nullptr);

    const AtomVector changes[] = {atoms_of({S("size"), I(1200)}), atoms_of({S("channels"), I(4)}),
                                  atoms_of({S("read"), S(file.c_str())}), atoms_of({S("channels"), I(1)}),
                                  atoms_of({S("size"), I(5000)})};
    for (int k = 0; k < 100; ++k)
        runtime::schedule_at(2.5 * k, [box, m = changes[k % 5]] {
            Atoms args;
            Symbol* sel = message_selector(m, &args);
            object_send(box, sel, args);
        });
    runtime::ThreadedOptions options;
    options.realtime = true;  // paced, so that the main thread's changes fall between vectors
    options.duration_ms = 300;
    std::string why;
    ASSERT_EQ(runtime::run_threaded(options, &why), 0) << why;

    EXPECT_EQ(relaxed_load(reader->bad), 0);
    EXPECT_GT(relaxed_load(reader->vectors_read), 0);
    EXPECT_EQ(buffer_frame_count(buffer_find(sym("perform"))), 5000);  // the last change
}

}  // namespace

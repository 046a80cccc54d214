// tundal~ through the real loader: creation and host queries, the start arguments, segments played
// forwards, backwards and at other speeds, offsets inside a vector, pause, stop and start in one
// vector, loops with and without crossfades, the end bang, range-test silences, the channel mapping
// tables in both modes, and channel-count changes while the DSP runs. Expected samples come from
// the reader's formula (player_support.h) and the numbers of each case.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "host/buffer.h"
#include "host/buffer_registry.h"
#include "host/console.h"
#include "host/dsp.h"
#include "host/patcher.h"
#include "host/value.h"
#include "player_support.h"

namespace {

using namespace playertest;
using host::Object;

constexpr double kSr = 44100.0;
// Vector length in samples. The cases below count time in these vectors, so sample s lies in
// vector s / 64; sample 441, for example, is sample 57 of vector 6.
constexpr std::int64_t kN = 64;
// Largest difference accepted between a rendered sample and the value worked out from the formula.
// It leaves room for rounding but not for a position that is off by a sample.
constexpr double kTol = 1e-9;

// The test buffer: 2400 frames at 48 kHz (its last frame at 2399/48 ms).
constexpr std::int64_t kFrames = 2400;
constexpr double kRate = 48000.0;
const double kLast = static_cast<double>(kFrames - 1) / (kRate * 0.001);

// Adds to the shared player fixture a reference copy of the buffer and the helpers that turn a
// segment and a channel mapping into expected output. The tests compare that output with what
// `render` put into `captured`.
class Tundal : public PlayerTest {
protected:
    // Must hold the same contents as the declared buffer, because the expected values are read
    // from here. A test that fills the buffer in another way has to set this too.
    RefBuffer ref;
    // Makes the contents, keeps them in `ref` and declares them under the name "snd". The entry is
    // appended to `buffers`, so a test that loops over cases clears that vector before it declares
    // "snd" again.
    void declare_snd(std::int64_t channels, std::int64_t frames = kFrames, double rate = kRate) {
        ref = make_ref(frames, channels, rate);
        buffers.push_back(declare("snd", ref));
    }
    // The expected output of one channel for a segment played from frame `from` of the render with
    // mapping route `outlet`; `total` samples in all (zeros outside the segment).
    std::vector<double> expected_segment(const Segment& s, std::int64_t from, std::int64_t total, const Mapping& m,
                                         std::size_t outlet) const {
        // Starting from zeros covers the silence before the segment and after its end, so a player
        // that starts early or runs on too long fails the comparison as well.
        std::vector<double> want(static_cast<std::size_t>(total), 0.0);
        const auto pos = s.positions();
        // A segment longer than the render is cut at `total`, which lets tests render just the
        // beginning of a long segment.
        for (std::size_t k = 0; k < pos.size() && from + static_cast<std::int64_t>(k) < total; ++k)
            want[static_cast<std::size_t>(from) + k] = mapped(ref, m, outlet, pos[k]);
        return want;
    }
    // Rounds up to whole vectors and adds two, so the render also covers the vector in which the
    // end bang comes and some silence. For 441 samples this is (441 + 63) / 64 + 2 = 7 + 2 = 9
    // vectors, and the bang comes at the start of vector 7.
    std::int64_t vectors_for(std::int64_t samples) const { return (samples + kN - 1) / kN + 2; }
};

// ---------------------------------------------------------------- creation and queries

TEST_F(Tundal, CreationGivesTheOutletsAndAnswersTheHostQueries) {
    struct Case {
        const char* name;
        std::vector<host::Atom> args;
        std::vector<std::string> outlets;  // types, left to right
        std::int64_t mc_channels;          // multichanneloutputs for outlet 0
        const char* refpage;
        const char* helptab;
    };
    // A count that is left out and a count of 0 both give one channel. The multichannel form has a
    // single signal outlet however many channels it carries, so its count shows in `mc_channels`
    // and not in the number of outlets.
    const Case cases[] = {
        {"tundal~", {}, {"signal", "bang"}, 1, "tundal~", ""},
        {"tundal~", {sym("snd")}, {"signal", "bang"}, 1, "tundal~", ""},
        {"tundal~", {sym("snd"), i(0)}, {"signal", "bang"}, 1, "tundal~", ""},
        {"tundal~", {sym("snd"), i(3)}, {"signal", "signal", "signal", "bang"}, 1, "tundal~", ""},
        {"mcs.tundal~", {sym("snd"), i(8)}, {"multichannelsignal", "bang"}, 8, "mcs.tundal~", "mcs"},
        {"mcs.tundal~", {}, {"multichannelsignal", "bang"}, 1, "mcs.tundal~", "mcs"},
    };
    const auto& cs = host::common_symbols();
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + host::atoms_to_text(c.args));
        // The object is created directly and not as part of a patch, so the test owns it and frees
        // it at the end of the pass.
        Object* o = host::object_new(host::Namespace::box, host::intern(c.name), c.args);
        ASSERT_NE(o, nullptr);
        ASSERT_EQ(host::object_outlet_count(o), static_cast<int>(c.outlets.size()));
        for (std::size_t k = 0; k < c.outlets.size(); ++k)
            EXPECT_STREQ(host::outlet_type(host::object_outlet(o, static_cast<int>(k)))->name, c.outlets[k].c_str());
        EXPECT_EQ(host::object_inlet_count(o), 1);

        auto mc = host::find_method<host::MultichannelOutputsCall>(o, host::intern("multichanneloutputs"));
        ASSERT_TRUE(mc);
        EXPECT_EQ(mc(0), c.mc_channels);
        // Outlet 1 is the bang outlet in some cases and a further signal outlet in the
        // three-channel case; the answer is 1 for both.
        EXPECT_EQ(mc(1), 1);

        auto assist = host::find_method<host::AssistCall>(o, cs.assist);
        ASSERT_TRUE(assist);
        char text[host::kAssistTextSize];
        // Writes a known text first, so a query for an inlet that does not exist can be shown to
        // leave the caller's buffer alone.
        auto ask = [&](host::AssistKind kind, std::int64_t index) {
            std::strcpy(text, "untouched");
            assist(kind, index, text);
            return std::string(text);
        };
        EXPECT_EQ(ask(host::AssistKind::inlet, 0), "(signal) Sample Time to Play in ms");
        EXPECT_EQ(ask(host::AssistKind::inlet, 1), "untouched");
        // The bang outlet is the last one, so this is its index and also the number of signal
        // outlets before it.
        const auto last = static_cast<std::int64_t>(c.outlets.size()) - 1;
        for (std::int64_t k = 0; k < last; ++k) {
            // The single multichannel outlet has a fixed text, while separate signal outlets are
            // numbered from 1: index 0 reads "Channel 1".
            const std::string want = c.outlets[0] == "multichannelsignal"
                                         ? "(multi-channel signal) Output"
                                         : "(signal) Channel " + std::to_string(k + 1) + " Output";
            EXPECT_EQ(ask(host::AssistKind::outlet, k), want);
        }
        EXPECT_EQ(ask(host::AssistKind::outlet, last), "bang When Playback Reaches Destination");

        auto refpage = host::find_method<void(char*)>(o, host::intern("refpagename"));
        ASSERT_TRUE(refpage);
        refpage(text);
        EXPECT_STREQ(text, c.refpage);
        auto helptab = host::find_method<host::Symbol*()>(o, host::intern("helptabname"));
        ASSERT_TRUE(helptab);
        EXPECT_STREQ(helptab()->name, c.helptab);
        host::object_free(o);
    }
}

TEST_F(Tundal, ChannelCountsOutsideTheRangeAreRefusedWithAnError) {
    // The accepted range is 0 to 1024: these values lie just outside it, far outside it, or are
    // floats. 1e30 does not fit in a 64-bit integer, so it has to be refused without relying on a
    // plain conversion.
    for (const host::Atom& count : {i(-1), i(-2000), i(1025), f(1e30), f(-2.5)}) {
        SCOPED_TRACE(host::atom_to_text(count));
        // A new capture for each count, so an error printed for an earlier count cannot satisfy
        // the check for this one.
        host::ConsoleCapture console;
        const host::Atom args[] = {sym("snd"), count};
        EXPECT_EQ(host::object_new(host::Namespace::box, host::intern("tundal~"), args), nullptr);
        EXPECT_TRUE(console.contains(host::ConsoleLevel::error, "channel count"));
    }
    // The upper limit itself is accepted, which together with 1025 above fixes the boundary.
    const host::Atom ok[] = {sym("snd"), i(1024)};
    Object* o = host::object_new(host::Namespace::box, host::intern("mcs.tundal~"), ok);
    ASSERT_NE(o, nullptr);
    auto mc = host::find_method<host::MultichannelOutputsCall>(o, host::intern("multichanneloutputs"));
    EXPECT_EQ(mc(0), 1024);
    host::object_free(o);
}

TEST_F(Tundal, AttributesHaveTheirDefaultsMetadataAndClip) {
    ASSERT_TRUE(load("box p tundal~ snd 1 @loop 1;"));
    Object* o = box("p");
    host::AtomVector v;
    // Reads an attribute through the host as a float. An attribute that gives no atoms comes back
    // as -1, which matches none of the values expected below, so it fails the comparison and is
    // not read out of bounds.
    auto get = [&](const char* name) {
        EXPECT_EQ(host::object_attr_get(o, host::intern(name), v), 0);
        return v.empty() ? -1.0 : v[0].as_float();
    };
    EXPECT_EQ(get("loop"), 1.0);  // from the box text
    EXPECT_EQ(get("loopinterp"), 0.0);
    EXPECT_EQ(get("interptime"), 50.0);
    // A negative time is accepted by the setter, which still returns 0, but is stored as 0. The
    // clip therefore shows in the value read back and not in the return code.
    const host::Atom minus[] = {f(-5)};
    EXPECT_EQ(host::object_attr_set(o, host::intern("interptime"), minus), 0);
    EXPECT_EQ(get("interptime"), 0.0);

    host::Class* c = o->cls;
    struct Meta {
        const char* attr;
        const char* label;
        const char* style;
    };
    for (const Meta& m : {Meta{"loopinterp", "Enable loop interpolation", "onoff"}, Meta{"loop", "Turn on looping", "onoff"},
                          Meta{"interptime", "Loop interpolation time", nullptr}}) {
        host::Attribute* a = host::class_find_attribute(c, host::intern(m.attr));
        ASSERT_NE(a, nullptr) << m.attr;
        const host::AtomVector* label = host::attr_meta(a, "label");
        ASSERT_NE(label, nullptr);
        EXPECT_STREQ((*label)[0].as_symbol()->name, m.label);
        const host::AtomVector* style = host::attr_meta(a, "style");
        // A null style in the table means that the attribute must have no style entry at all,
        // which is a stricter check than skipping it.
        if (m.style) {
            ASSERT_NE(style, nullptr);
            EXPECT_STREQ((*style)[0].as_symbol()->name, m.style);
        } else {
            EXPECT_EQ(style, nullptr);
        }
    }
    EXPECT_EQ(host::attr_type(host::class_find_attribute(c, host::intern("loop"))), host::AttrType::char_);
    EXPECT_EQ(host::attr_type(host::class_find_attribute(c, host::intern("interptime"))), host::AttrType::float64);
}

TEST_F(Tundal, DoubleClickShowsTheBoundBuffer) {
    declare_snd(2);
    ASSERT_TRUE(load("box p tundal~ snd 2;"));
    host::ConsoleCapture console;
    auto dblclick = host::find_method<void()>(box("p"), host::common_symbols().dblclick);
    ASSERT_TRUE(dblclick);
    dblclick();
    // The counts come from the declared buffer, 2400 frames and 2 channels, so the line shows that
    // the object found the buffer by the name in its first argument.
    EXPECT_TRUE(console.contains("buffer snd: 2400 frames, 2 channels"));
}

// ---------------------------------------------------------------- segments

TEST_F(Tundal, StartArgumentsGiveTheSegmentItsSpeedAndDirection) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* what;
        std::vector<host::Atom> args;
        Segment seg;  // start, end, |duration|
    };
    // Speed is the span divided by the duration: 0 to 20 in 40 ms plays at half speed, and 60 to
    // -10 in 35 ms covers 70 ms backwards at double speed. The sign of the duration is dropped,
    // since direction comes from start and end alone. A duration that is not finite is replaced by
    // the length of the span, 20 ms in these two cases.
    const Case cases[] = {
        {"whole buffer", {}, {0, kLast, kLast, kSr}},
        {"from a time to the end", {f(10)}, {10, kLast, kLast - 10, kSr}},
        {"backwards", {f(40), f(10)}, {40, 10, 30, kSr}},
        {"half speed", {f(0), f(20), f(40)}, {0, 20, 40, kSr}},
        {"negative duration", {f(0), f(20), f(-40)}, {0, 20, 40, kSr}},
        {"infinite duration falls back", {f(0), f(20), f(inf)}, {0, 20, 20, kSr}},
        {"NaN duration falls back", {f(0), f(20), f(nan)}, {0, 20, 20, kSr}},
        {"backwards at double speed past both ends", {f(60), f(-10), f(35)}, {60, -10, 35, kSr}},
        {"integers read as floats, extra ignored", {i(5), i(25), i(10), i(99)}, {5, 25, 10, kSr}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        declare_snd(1);
        ASSERT_TRUE(load_player("snd 1", 1, false, false));
        ASSERT_TRUE(start(kSr, kN));
        host::object_send(box("p"), host::intern("start"), c.args);
        const std::int64_t samples = c.seg.samples();
        const std::int64_t total = vectors_for(samples) * kN;
        render(total / kN);
        expect_near_all(captured[0], expected_segment(c.seg, 0, total, {{0}}, 0), kTol, c.what);
        // One bang, from the scheduler, at the start of the vector after the one that ended it.
        const double bang = static_cast<double>((samples - 1) / kN + 1) * vector_ms();
        // For a 10 ms segment of 441 samples the last sample is 440, in vector 440 / 64 = 6, so
        // the bang is due at the start of vector 7. Exactly one is expected, so a repeated bang in
        // the silent vectors fails too.
        ASSERT_EQ(bang_times().size(), 1u);
        EXPECT_NEAR(bang_times()[0], bang, 1e-9);
        buffers.clear();
    }
}

TEST_F(Tundal, IntOneStartsTheWholeBufferIntZeroStopsOtherIntsDoNothing) {
    declare_snd(1);
    ASSERT_TRUE(load_player("snd", 1, false, false));
    ASSERT_TRUE(start(kSr, kN));
    // Played over nine vectors: int 2 leaves vectors 0 and 1 silent, int 1 plays in vectors 2 to
    // 5, and int 0 silences vectors 6 to 8.
    send(box("p"), "int", {i(2)});
    render(2);
    send(box("p"), "int", {i(1)});
    render(4);
    send(box("p"), "int", {i(0)});
    render(3);
    const Segment whole{0, kLast, kLast, kSr};
    std::vector<double> want = expected_segment(whole, 2 * kN, 9 * kN, {{0}}, 0);
    std::fill(want.begin() + 6 * kN, want.end(), 0.0);  // stopped at the start of vector 6
    expect_near_all(captured[0], want, kTol, "int 2, then int 1, then int 0");
    ASSERT_EQ(bang_times().size(), 1u);
    // The stop is handled in vector 6 and its bang follows at the start of vector 7. The whole
    // buffer lasts over 2200 samples and just 256 of them are played, so this bang cannot come
    // from the segment's natural end.
    EXPECT_NEAR(bang_times()[0], 7 * vector_ms(), 1e-9);
}

TEST_F(Tundal, StartsScheduledInsideAVectorBeginAtTheirSampleOffset) {
    struct Case {
        const char* player;
        int outlets;
        bool mc;
        bool keeps_offsets;
    };
    // Instances of 1, 2 or 4 channels record vector times; the general path does not, so its starts
    // begin at the vector in which they arrive.
    const Case cases[] = {{"snd 1", 1, false, true}, {"snd 2", 2, false, true}, {"snd 4", 4, true, true},
                          {"snd 3", 3, true, false}, {"snd 5", 5, false, false}};
    // 6 ms of buffer in 6 ms, about 265 samples, so the segment crosses several vectors whatever
    // its offset is.
    const Segment seg{3, 9, 6, kSr};
    for (const Case& c : cases) {
        // The first and last sample of a vector and two between them.
        for (std::int64_t e : {0, 1, 17, 63}) {
            SCOPED_TRACE(std::string(c.mc ? "mcs.tundal~ " : "tundal~ ") + c.player + ", offset " + std::to_string(e));
            declare_snd(c.outlets);
            ASSERT_TRUE(load_player(c.player, c.outlets, c.mc, false));
            ASSERT_TRUE(start(kSr, kN));
            // Late enough that self-driven vectors have already run and recorded their time; a
            // start in vector 0 would have offset 0, as the next test shows.
            const std::int64_t vector = 3;
            // The start is sent by the scheduler, and the check inside makes sure that this
            // happens on the audio thread, the situation in which an offset inside the vector
            // applies.
            at(time_inside(vector * kN + e), [this] {
                EXPECT_TRUE(host::is_audio_thread());
                send(box("p"), "start", {f(3), f(9), f(6)});
            });
            // With offset 17 the segment begins at sample 3 x 64 + 17 = 209 for 1, 2 or 4
            // channels, and at 192, the start of the vector, for 3 or 5.
            const std::int64_t begin = vector * kN + (c.keeps_offsets ? e : 0);
            const std::int64_t total = begin + seg.samples() + 2 * kN;
            render(total / kN + 1);
            // The buffer is declared with as many channels as the player has outlets, so outlet k
            // plays channel k alone.
            Mapping identity;
            for (int k = 0; k < c.outlets; ++k) identity.push_back({k});
            for (int k = 0; k < c.outlets; ++k)
                expect_near_all(captured[static_cast<std::size_t>(k)],
                                expected_segment(seg, begin, static_cast<std::int64_t>(captured[0].size()), identity,
                                                 static_cast<std::size_t>(k)),
                                kTol, "outlet " + std::to_string(k + 1));
            buffers.clear();
        }
    }
}

TEST_F(Tundal, StartsFromTheMainThreadOrBeforeTheFirstSelfDrivenVectorHaveOffsetZero) {
    declare_snd(1);
    ASSERT_TRUE(load_player("snd 1", 1, false, false));
    ASSERT_TRUE(start(kSr, kN));
    // Inside vector 0, before any self-driven vector has recorded its time.
    at(time_inside(30), [this] { send(box("p"), "start", {f(3), f(9), f(6)}); });
    render(2);
    const Segment seg{3, 9, 6, kSr};
    // The segment is longer than the two rendered vectors, so the expected output is cut at sample
    // 128. It begins at sample 0 although the message was timed for sample 30.
    std::vector<double> want = expected_segment(seg, 0, 2 * kN, {{0}}, 0);
    expect_near_all(captured[0], want, kTol, "scheduled in vector 0");
}

// A start scheduled at time t begins on the sample that t falls in: floor(t x rate / 1000), worked
// out here in whole numbers from t as a fraction num / den ms. A time on a sample (within rounding
// of the double that stands for it) begins on that sample. Starts in vector 1 follow the render's
// first vector, whose scheduler time is 0.
TEST_F(Tundal, StartsBeginOnTheSampleTheirTimeFallsIn) {
    struct Case {
        std::int64_t rate;  // Hz
        std::int64_t num, den;  // the time, num / den ms
    };
    // Times whose sample is a whole number but whose milliseconds often are not: 41/2 ms at 48000
    // Hz is sample 984, 10 ms at 44100 Hz is 441, and 1000/3 ms at 22050 Hz is 7350. A conversion
    // that truncates a product rounded slightly low would land one sample early.
    std::vector<Case> cases = {{48000, 41, 2}, {48000, 1, 1} /* vector 0 */, {44100, 10, 1}, {44100, 20, 1},
                               {96000, 41, 4}, {22050, 1000, 3}};
    // Times on samples, and a third of a sample after them, in vectors 1 and later.
    for (std::int64_t rate : {44100, 48000, 96000, 22050, 32000}) {
        // These include the edges of vectors: 64 and 127 are the first and last samples of vector
        // 1, and 128 is the first of vector 2.
        for (std::int64_t k : {64, 65, 81, 127, 128, 200, 983, 984, 1000, 1023, 4095}) {
            // k x 1000 / rate ms is exactly sample k. The next case is (k + 1/3) samples, which
            // must also give k, so neither rounding up nor stepping back passes.
            cases.push_back({rate, k * 1000, rate});
            cases.push_back({rate, (3 * k + 1) * 1000, 3 * rate});
        }
    }
    // A constant buffer that is not zero, so the first sample that differs from zero marks where
    // playback began, whatever position is read there.
    RefBuffer flat{48000, 1, 48000.0, std::vector<float>(48000, 0.5f)};
    ref = flat;
    buffers.push_back(declare("snd", ref));
    for (const Case& c : cases) {
        const double t = static_cast<double>(c.num) / static_cast<double>(c.den);
        // Multiplying before dividing keeps this exact, and integer division rounds down because
        // the values are not negative.
        const std::int64_t sample = c.num * c.rate / (c.den * 1000);
        const std::int64_t want = sample < kN ? 0 : sample;  // vector 0: no vector has run yet
        SCOPED_TRACE(std::to_string(c.num) + "/" + std::to_string(c.den) + " ms at " + std::to_string(c.rate) +
                     " Hz: sample " + std::to_string(want));
        ASSERT_TRUE(load_player("snd 1", 1, false, false));
        ASSERT_TRUE(start(static_cast<double>(c.rate), kN));
        at(t, [this] { send(box("p"), "start", {f(0), f(10), f(10)}); });
        // Enough vectors to include the one that holds the expected sample and one more, so a
        // start that is slightly late is still found.
        render(sample / kN + 2);
        const auto& out = captured[0];
        // If nothing was played, this gives the length of the render, which lies beyond the
        // expected sample, so silence fails the test.
        const auto first = std::find_if(out.begin(), out.end(), [](double v) { return v != 0.0; }) - out.begin();
        EXPECT_EQ(first, want);
    }
}

TEST_F(Tundal, PauseHoldsTheValueAndResumeContinuesFromTheSamePosition) {
    for (int outlets : {1, 2}) {
        SCOPED_TRACE(std::to_string(outlets) + " outlets, 1-channel buffer");
        declare_snd(1);
        ASSERT_TRUE(load_player("snd " + std::to_string(outlets), outlets, false, false));
        ASSERT_TRUE(start(kSr, kN));
        // The timeline is one paused vector, five that play (1 to 5), three on hold (6 to 8) and
        // two after the resume (9 and 10).
        send(box("p"), "pause");  // idle and paused: zeros
        render(1);
        send(box("p"), "start", {f(0), f(40), f(40)});  // clears the pause
        render(5);
        send(box("p"), "pause");
        render(3);
        send(box("p"), "resume");
        render(2);
        const Segment seg{0, 40, 40, kSr};
        const auto pos = seg.positions();
        std::vector<double> want(11 * kN, 0.0);
        for (std::int64_t k = 0; k < 5 * kN; ++k) want[static_cast<std::size_t>(kN + k)] = reader(ref, pos[k], 0);
        // The value held is that of the next sample to play, number 320, and not of the last one
        // heard. After the resume that same sample is played again as the first, so the position
        // has not moved during the pause.
        const double held = reader(ref, pos[5 * kN], 0);
        for (std::int64_t k = 6 * kN; k < 9 * kN; ++k) want[static_cast<std::size_t>(k)] = held;
        for (std::int64_t k = 0; k < 2 * kN; ++k) want[static_cast<std::size_t>(9 * kN + k)] = reader(ref, pos[5 * kN + k], 0);
        expect_near_all(captured[0], want, kTol, "pause and resume");
        // A tolerance of zero, because an outlet without a buffer channel must give exact zeros
        // during playback, hold and resume alike.
        if (outlets == 2) expect_near_all(captured[1], std::vector<double>(11 * kN, 0.0), 0.0, "silent outlet");
        EXPECT_TRUE(bang_times().empty());
        buffers.clear();
    }
}

TEST_F(Tundal, StopAndStartInOneVector) {
    const Segment a{0, 30, 30, kSr}, b{10, 20, 10, kSr};
    struct Case {
        const char* what;
        // The pair is sent after two vectors have been rendered, either with segment a still
        // running, as it lasts 30 ms, or with nothing started.
        bool playing;  // segment a plays when the pair arrives (at the start of vector 2)
        std::vector<const char*> messages;
    };
    const Case cases[] = {
        {"start then stop while playing", true, {"start", "stop"}},
        {"stop then start while playing", true, {"stop", "start"}},
        {"start then stop while idle", false, {"start", "stop"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        declare_snd(1);
        ASSERT_TRUE(load_player("snd 1", 1, false, false));
        ASSERT_TRUE(start(kSr, kN));
        if (c.playing) send(box("p"), "start", {f(0), f(30), f(30)});
        render(2);
        for (const char* m : c.messages) {
            if (std::string(m) == "start") send(box("p"), "start", {f(10), f(20), f(10)});
            else send(box("p"), "stop");
        }
        const std::int64_t total = 2 * kN + b.samples() + 3 * kN;
        // Two vectors have already been rendered, so they are taken off. With b at 441 samples,
        // `total` is 128 + 441 + 192 = 761, which gives 12 vectors in all and 10 here.
        render(total / kN + 1 - 2);
        const auto len = static_cast<std::int64_t>(captured[0].size());
        std::vector<double> want(static_cast<std::size_t>(len), 0.0);
        if (c.playing) {
            const auto pa = a.positions();
            for (std::int64_t k = 0; k < 2 * kN; ++k) want[static_cast<std::size_t>(k)] = reader(ref, pa[k], 0);
        }
        // The stop request is handled before the pending start: while a segment plays it ends it, the
        // pending start with it, and bangs; while idle it does nothing and the start plays.
        const bool b_plays = !c.playing;
        if (b_plays) want = expected_segment(b, 2 * kN, len, {{0}}, 0);
        expect_near_all(captured[0], want, kTol, c.what);
        // A stop while playing is handled in vector 2 and bangs at vector 3. When b plays instead,
        // its last sample is 128 + 441 - 1 = 568, in vector 8, so the bang is due at vector 9.
        const double bang = c.playing ? 3 * vector_ms() : static_cast<double>((2 * kN + b.samples() - 1) / kN + 1) * vector_ms();
        ASSERT_EQ(bang_times().size(), 1u);
        EXPECT_NEAR(bang_times()[0], bang, 1e-9);
        buffers.clear();
    }
}

TEST_F(Tundal, AStopRequestWaitsWhilePausedAndIsHandledAfterResume) {
    declare_snd(1);
    ASSERT_TRUE(load_player("snd 1", 1, false, false));
    ASSERT_TRUE(start(kSr, kN));
    send(box("p"), "start", {f(0), f(30), f(30)});
    render(2);
    // Both messages arrive before vector 2. The pause takes precedence, so the stop is kept and
    // must neither silence the output nor bang until playback resumes.
    send(box("p"), "stop");
    send(box("p"), "pause");
    render(3);
    EXPECT_TRUE(bang_times().empty());
    send(box("p"), "resume");
    render(2);
    const auto pa = Segment{0, 30, 30, kSr}.positions();
    std::vector<double> want(7 * kN, 0.0);
    for (std::int64_t k = 0; k < 2 * kN; ++k) want[static_cast<std::size_t>(k)] = reader(ref, pa[k], 0);
    // Vectors 2 to 4 hold the sample that would have come next, number 128. Vectors 5 and 6 stay
    // at zero, because the stop is handled in vector 5, the first after the resume, and the bang
    // follows at vector 6.
    for (std::int64_t k = 2 * kN; k < 5 * kN; ++k) want[static_cast<std::size_t>(k)] = reader(ref, pa[2 * kN], 0);
    expect_near_all(captured[0], want, kTol, "held while paused, then stopped");
    ASSERT_EQ(bang_times().size(), 1u);
    EXPECT_NEAR(bang_times()[0], 6 * vector_ms(), 1e-9);
}

// ---------------------------------------------------------------- loops

TEST_F(Tundal, LoopsRestartWithCrossfadesFromTheSecondRestartOn) {
    struct Case {
        const char* what;
        double start, end, duration;
        int loopinterp;
        double interptime;
    };
    const Case cases[] = {
        {"no loop interpolation", 5, 15, 10, 0, 2},
        {"crossfaded over 2 ms", 5, 15, 10, 1, 2},
        {"crossfaded backwards (tail below the segment)", 15, 5, 10, 1, 2},
        {"interptime 0: never crossfaded", 5, 15, 10, 1, 0},
        {"interptime longer than the segment: the whole segment", 5, 15, 10, 1, 100},
        {"half speed with a 3 ms crossfade", 5, 10, 10, 1, 3},
        {"1.01 ms is 44.541 samples: a crossfade of 45, rounded to the nearest", 5, 15, 10, 1, 1.01},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        declare_snd(2);
        ASSERT_TRUE(load_player("snd 2 @loop 1 @loopinterp " + std::to_string(c.loopinterp) + " @interptime " +
                                    std::to_string(c.interptime),
                                2, false, false));
        ASSERT_TRUE(start(kSr, kN));
        send(box("p"), "start", {f(c.start), f(c.end), f(c.duration)});
        const Segment seg{c.start, c.end, c.duration, kSr};
        const std::int64_t R = seg.samples();
        // Five passes cover the first pass, the first restart without a crossfade, and three
        // restarts that are crossfaded when interpolation is on.
        const std::int64_t iterations = 5;
        render(iterations * R / kN + 1);
        const auto pos = seg.positions();
        const double d = seg.d();
        const double h = c.interptime * 0.001 * kSr;
        // The crossfade cannot be longer than the segment. `xs` keeps the fraction for the
        // weights, and `X` is the number of faded samples: 2 ms gives 88.2 and 88, and 1.01 ms
        // gives 44.541 and 45.
        const double xs = std::min(d, h > 0 ? h : 0.0);
        const auto X = static_cast<std::int64_t>(std::floor(xs + 0.5));
        for (std::size_t ch = 0; ch < 2; ++ch) {
            std::vector<double> want;
            for (std::int64_t it = 0; it < iterations; ++it) {
                const bool faded = c.loopinterp && it >= 2;  // the first restart is never crossfaded
                for (std::int64_t k = 0; k < R; ++k) {
                    const double p = pos[static_cast<std::size_t>(k)];
                    const double main = reader(ref, p, static_cast<std::int64_t>(ch));
                    if (faded && k < X) {
                        // The tail is the old pass carried on beyond its end. For 5 to 15 ms it
                        // starts at 15 and goes up; for 15 to 5 ms the span is -10, so it starts
                        // at 5 and goes down. It therefore reads the buffer outside the segment.
                        const double tail = reader(ref, p + (c.end - c.start), static_cast<std::int64_t>(ch));
                        // The weight of the new pass starts at 1 / xs, not at 0, and is divided by
                        // the unrounded length. With 88.2 samples the last weight is 88 / 88.2,
                        // just below 1; with 44.541 it is 45 / 44.541, just above. Dividing by `X`
                        // would give different samples.
                        const double g = static_cast<double>(k + 1) / xs;
                        want.push_back(tail + (main - tail) * g);
                    } else {
                        want.push_back(main);
                    }
                }
            }
            // The render ends on a whole vector, so it runs into the sixth pass; with passes of
            // 441 samples that is 2240 rendered and 2205 compared.
            std::vector<double> got(captured[ch].begin(), captured[ch].begin() + static_cast<std::ptrdiff_t>(want.size()));
            expect_near_all(got, want, kTol, "channel " + std::to_string(ch + 1));
        }
        EXPECT_TRUE(bang_times().empty()) << "no bang for loop restarts";
        buffers.clear();
    }
}

TEST_F(Tundal, APendingStartAfterARestartInTheSameVectorBeginsAtTheRestart) {
    declare_snd(1);
    ASSERT_TRUE(load_player("snd 1 @loop 1", 1, false, false));
    ASSERT_TRUE(start(kSr, kN));
    const Segment a{5, 15, 10, kSr}, b{20, 30, 5, kSr};
    send(box("p"), "start", {f(5), f(15), f(10)});
    const std::int64_t restart = a.samples();  // 441: vector 6, sample 57
    ASSERT_EQ(restart / kN, 6);
    // Timed for sample 60 of vector 6, three samples after the loop restarts at sample 57. The
    // restart finds the start already pending and takes it up, so b begins at sample 441 and not
    // at 444.
    at(time_inside(6 * kN + 60), [this] { send(box("p"), "start", {f(20), f(30), f(5)}); });
    render(12);
    std::vector<double> want = expected_segment(a, 0, 12 * kN, {{0}}, 0);
    const auto pb = b.positions();
    for (std::int64_t k = restart; k < 12 * kN; ++k)  // b loops from the restart on
        want[static_cast<std::size_t>(k)] = reader(ref, pb[static_cast<std::size_t>((k - restart) % b.samples())], 0);
    expect_near_all(captured[0], want, kTol, "start taken up by the restart");
}

TEST_F(Tundal, AStopDuringACrossfadeEndsItAndTheSegmentWithOneBang) {
    declare_snd(1);
    ASSERT_TRUE(load_player("snd 1 @loop 1 @loopinterp 1 @interptime 5", 1, false, false));
    ASSERT_TRUE(start(kSr, kN));
    send(box("p"), "start", {f(5), f(15), f(10)});
    // Restart 2 (crossfaded over 221 samples) begins at sample 882, in vector 13.
    render(14);
    // The stop arrives after 896 samples, while the crossfade of samples 882 to 1102 is still
    // under way. From vector 14 on, both the new pass and the tail must be gone, which is why
    // exact zeros are expected.
    send(box("p"), "stop");
    render(3);
    for (std::int64_t k = 14 * kN; k < 17 * kN; ++k) ASSERT_EQ(captured[0][static_cast<std::size_t>(k)], 0.0);
    ASSERT_EQ(bang_times().size(), 1u);
    EXPECT_NEAR(bang_times()[0], 15 * vector_ms(), 1e-9);
}

// ---------------------------------------------------------------- buffer binding

TEST_F(Tundal, SetStopsPlaybackSilentlyAndStartsUseTheNewBuffer) {
    declare_snd(1);
    // Half the frame rate, half the frames and inverted samples, while the length in ms stays the
    // same. Playing with the old contents or the old rate would therefore give different output.
    RefBuffer other = make_ref(1200, 1, 24000.0);
    for (float& v : other.data) v = -v;
    buffers.push_back(declare("other", other));
    ASSERT_TRUE(load_player("snd 1", 1, false, false));
    ASSERT_TRUE(start(kSr, kN));
    send(box("p"), "start", {f(0), f(40), f(40)});
    render(2);
    // Vectors 2 and 3 are silent from here on, without an end bang. The new segment starts at
    // vector 4.
    send(box("p"), "set", {sym("other")});
    render(2);
    send(box("p"), "start", {f(1), f(11), f(10)});
    render(10);
    std::vector<double> want(14 * kN, 0.0);
    const auto pa = Segment{0, 40, 40, kSr}.positions();
    for (std::int64_t k = 0; k < 2 * kN; ++k) want[static_cast<std::size_t>(k)] = reader(ref, pa[k], 0);
    const auto pb = Segment{1, 11, 10, kSr}.positions();
    for (std::size_t k = 0; k < pb.size(); ++k) want[static_cast<std::size_t>(4 * kN) + k] = reader(other, pb[k], 0);
    expect_near_all(captured[0], want, kTol, "set, then start on the other buffer");
    ASSERT_EQ(bang_times().size(), 1u);  // only for the segment on "other"
}

TEST_F(Tundal, StartsAreIgnoredWithoutABufferAndRefusedOutOfRange) {
    // The player is loaded before a buffer of this name exists, and the first start is sent in
    // that state.
    ASSERT_TRUE(load_player("missing 1", 1, false, false));
    ASSERT_TRUE(start(kSr, kN));
    send(box("p"), "start", {f(0), f(10), f(10)});
    render(2);
    ref = make_ref(kFrames, 1, kRate);
    buffers.push_back(declare("missing", ref));  // appears later: still nothing pending
    render(2);
    // Covers the vectors after the buffer appeared as well: a start sent without a buffer is
    // dropped, not kept until one is declared.
    for (double v : captured[0]) ASSERT_EQ(v, 0.0);

    // A valid start, then refused ones before it is taken up: it still plays.
    const double inf = std::numeric_limits<double>::infinity();
    host::ConsoleCapture console;
    // Pending until the next render. The four refused starts that follow must leave it as it is,
    // so each of them has to be checked in full before it changes the pending segment.
    send(box("p"), "start", {f(2), f(8), f(6)});
    send(box("p"), "start", {f(1e30)});                 // duration beyond the sample range
    send(box("p"), "start", {f(-1e308), f(1e308), f(10)});  // span not finite
    // An infinite start is an error, unlike an infinite duration, which falls back to the length
    // of the span.
    send(box("p"), "start", {f(inf), f(10), f(10)});
    send(box("p"), "start", {f(0), f(1), f(1e18)});
    // One error for each refused start and none for the valid one.
    EXPECT_EQ(console.count(host::ConsoleLevel::error), 4u);
    render(6);
    const Segment seg{2, 8, 6, kSr};
    std::vector<double> want(captured[0].size(), 0.0);
    const auto pos = seg.positions();
    // Two renders of two vectors came before, so the valid start is taken up at vector 4.
    for (std::size_t k = 0; k < pos.size(); ++k) want[4 * kN + k] = reader(ref, pos[k], 0);
    expect_near_all(captured[0], want, kTol, "the valid start");
}

// ---------------------------------------------------------------- range test

TEST_F(Tundal, PositionDrivenVectorsAreSilencedByTheRangeTest) {
    declare_snd(1);
    ASSERT_TRUE(load_player("snd 1", 1, false, true));
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Per vector: the input at sample k, and whether the vector is silent.
    struct Vec {
        const char* what;
        std::function<double(std::int64_t)> in;
        bool silent;
    };
    // Runs from 3 to about 26.3 ms within a vector, well inside the buffer, so a silent vector in
    // the table comes from a changed sample or from the vector before it.
    auto ramp = [](std::int64_t k) { return 3.0 + 0.37 * static_cast<double>(k); };
    // The next-to-last sample, number 62, decides for the whole vector: it fails when it is
    // negative, NaN, or at or past the last frame's time. A failure silences that vector and also
    // the following one, even if that one is in range. Out-of-range values at other samples are
    // clamped and still play, so the order of the rows matters.
    const std::vector<Vec> vecs = {
        {"in range", ramp, false},
        {"next-to-last at the last frame time exactly", [&](std::int64_t k) { return k == kN - 2 ? kLast : ramp(k); }, true},
        {"in range after an out-of-range vector", ramp, true},
        {"past the end elsewhere: clamped", [&](std::int64_t k) { return k == 5 ? kLast + 5 : (k == 9 ? kLast : ramp(k)); }, false},
        {"negative elsewhere: frame position 0", [&](std::int64_t k) { return k == 10 ? -4.0 : ramp(k); }, false},
        {"negative at the next-to-last sample", [&](std::int64_t k) { return k == kN - 2 ? -0.001 : ramp(k); }, true},
        {"in range after it", ramp, true},
        {"in range again", ramp, false},
        {"NaN at the next-to-last sample", [&](std::int64_t k) { return k == kN - 2 ? nan : ramp(k); }, true},
        {"in range after NaN", ramp, true},
        {"last sample out of range is not tested", [&](std::int64_t k) { return k == kN - 1 ? 1e9 : ramp(k); }, false},
    };
    // Each table row supplies one vector: frame 130 is sample 2 of row 2. The table is captured by
    // reference and has to stay alive while rendering.
    input = [&](std::int64_t frame) { return vecs[static_cast<std::size_t>(frame / kN)].in(frame % kN); };
    ASSERT_TRUE(start(kSr, kN));
    render(static_cast<std::int64_t>(vecs.size()));
    for (std::size_t v = 0; v < vecs.size(); ++v) {
        std::vector<double> want, got;
        for (std::int64_t k = 0; k < kN; ++k) {
            want.push_back(vecs[v].silent ? 0.0 : reader(ref, vecs[v].in(k), 0));
            got.push_back(captured[0][v * kN + static_cast<std::size_t>(k)]);
        }
        expect_near_all(got, want, kTol, vecs[v].what);
    }
}

TEST_F(Tundal, OneSampleVectorsTestTheirOnlySample) {
    declare_snd(1);
    ASSERT_TRUE(load_player("snd 1", 1, false, true));
    const std::vector<double> in = {5.0, -1.0, 6.0, 7.0, kLast, 8.0, 9.0};
    // With one sample per vector there is no next-to-last sample, so the single one is tested.
    // Each failure again silences the following vector too: -1 silences itself and 6, and kLast
    // silences itself and 8.
    const std::vector<bool> silent = {false, true, true, false, true, true, false};
    input = [&](std::int64_t frame) { return in[static_cast<std::size_t>(frame)]; };
    ASSERT_TRUE(start(kSr, 1));
    render(static_cast<std::int64_t>(in.size()));
    std::vector<double> want;
    for (std::size_t k = 0; k < in.size(); ++k) want.push_back(silent[k] ? 0.0 : reader(ref, in[k], 0));
    expect_near_all(captured[0], want, kTol, "vectors of one sample");
}

TEST_F(Tundal, ABufferOfOneFrameSilencesAndAPendingStartWaits) {
    // The last frame of a one-frame buffer is at 0 ms, so the start position of 2 ms cannot be in
    // range.
    ref = make_ref(1, 1, kRate);
    buffers.push_back(declare("snd", ref));
    ASSERT_TRUE(load_player("snd 1", 1, false, false));
    ASSERT_TRUE(start(kSr, kN));
    send(box("p"), "start", {f(2), f(8), f(6)});
    render(3);
    for (double v : captured[0]) ASSERT_EQ(v, 0.0);
    ref = make_ref(kFrames, 1, kRate);
    // Resizes the buffer the player is already bound to and then fills it; `ref` is replaced
    // first, so the samples written and the expected ones agree.
    ASSERT_EQ(host::runtime::buffer_resize(buffers[0].b, kFrames), 0);
    ASSERT_EQ(host::runtime::buffer_write_samples(buffers[0].b, 0, ref.data), 0);
    render(5);
    // The segment begins in full at vector 3, from its start position. Had it been counting during
    // the silent vectors, it would be 192 samples further on.
    expect_near_all(captured[0], expected_segment(Segment{2, 8, 6, kSr}, 3 * kN, 8 * kN, {{0}}, 0), kTol,
                    "the start waits for a buffer that passes the range test");
}

// ---------------------------------------------------------------- channel mapping

struct MappingMode {
    // True when an input signal gives the position of each sample, false when a start message
    // makes the player run by itself.
    bool driven;
    bool mc;
};

class TundalMapping : public Tundal {
protected:
    // Plays one row of a mapping table in one mode and compares each outlet with the buffer
    // channels routed to it.
    void check_case(const MappingCase& mc, MappingMode mode) {
        SCOPED_TRACE(std::to_string(mc.outlets) + " outlets, " + std::to_string(mc.buffer_channels) + "-channel buffer (" +
                     mapping_text(mc.routes) + ")" + (mode.driven ? " position-driven" : " self-driven") +
                     (mode.mc ? ", multichannel" : ""));
        declare_snd(mc.buffer_channels);
        ASSERT_TRUE(load_player("snd " + std::to_string(mc.outlets), mc.outlets, mode.mc, mode.driven));
        // Positions stay between 2 and about 44.7 ms, so the range test never silences a vector.
        // The jumps to 31 ms and the wrap every 71 samples make neighbouring samples read distant
        // frames.
        input = [](std::int64_t k) { return k % 50 == 7 ? 31.0 : 2.0 + 0.61 * static_cast<double>(k % 71); };
        ASSERT_TRUE(start(kSr, kN));
        // 28 ms of buffer in 20 ms, a speed of 1.4, so positions fall between frames. It lasts 882
        // samples and the render 384, so the segment never ends here.
        const Segment seg{2, 30, 20, kSr};
        if (!mode.driven) send(box("p"), "start", {f(2), f(30), f(20)});
        render(6);
        for (int k = 0; k < mc.outlets; ++k) {
            std::vector<double> want;
            if (mode.driven) {
                for (std::int64_t s = 0; s < 6 * kN; ++s) want.push_back(mapped(ref, mc.routes, static_cast<std::size_t>(k), input(s)));
            } else {
                want = expected_segment(seg, 0, 6 * kN, mc.routes, static_cast<std::size_t>(k));
            }
            expect_near_all(captured[static_cast<std::size_t>(k)], want, kTol, "outlet " + std::to_string(k + 1));
        }
        buffers.clear();
    }
};

TEST_F(TundalMapping, FixedCountTableInBothModes) {
    // Position-driven and self-driven playback are both run with separate outlets, and self-driven
    // playback also with one multichannel outlet.
    for (const MappingCase& c : fixed_mapping_table())
        for (MappingMode mode : {MappingMode{true, false}, MappingMode{false, false}, MappingMode{false, true}})
            check_case(c, mode);
}

TEST_F(TundalMapping, GeneralTableInBothModes) {
    // Rows with more than 4 outlets use the multichannel object, the others use separate signal
    // outlets.
    for (const MappingCase& c : general_mapping_table())
        for (MappingMode mode : {MappingMode{true, c.outlets > 4}, MappingMode{false, c.outlets > 4}}) check_case(c, mode);
}

TEST_F(TundalMapping, EightChannelMultichannelPlayer) {
    check_case({8, 8, {{0}, {1}, {2}, {3}, {4}, {5}, {6}, {7}}}, {false, true});
    // Twice as many buffer channels as outlets: each outlet gets two neighbouring channels, so the
    // first gets 0 and 1 and the last 14 and 15.
    check_case({8, 16, {{0, 1}, {2, 3}, {4, 5}, {6, 7}, {8, 9}, {10, 11}, {12, 13}, {14, 15}}}, {true, true});
}

// While the DSP runs, a change of the buffer's channel count reaches the weights through the
// notification, carried out by the audio thread at the next general vector.
TEST_F(Tundal, ChannelCountChangesWhileTheDspRunsTakeEffectAtTheNextVector) {
    struct Case {
        const char* what;
        int outlets;
        std::int64_t before, after;
        Mapping routes_before, routes_after;
    };
    // The routes show how channels are shared out: 6 channels on 3 outlets give pairs, and 8 on 2
    // give groups of four. Cases run in both directions, because weights left over from the
    // earlier count would go wrong in different ways.
    const Case cases[] = {
        {"general object, 6 to 3 channels", 3, 6, 3, {{0, 1}, {2, 3}, {4, 5}}, {{0}, {1}, {2}}},
        {"general object, 3 to 6 channels", 3, 3, 6, {{0}, {1}, {2}}, {{0, 1}, {2, 3}, {4, 5}}},
        {"fixed object handing over, 2 to 8 channels", 2, 2, 8, {{0}, {1}}, {{0, 1, 2, 3}, {4, 5, 6, 7}}},
        {"fixed object coming back, 6 to 4 channels", 2, 6, 4, {{0}, {1}}, {{0, 1}, {2, 3}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        declare_snd(c.before);
        ASSERT_TRUE(load_player("snd " + std::to_string(c.outlets), c.outlets, false, true));
        // Between 1 and about 44.2 ms, always in range. Being driven by position, the expected
        // samples after the change do not depend on how far playback had got.
        input = [](std::int64_t k) { return 1.0 + 0.45 * static_cast<double>(k % 97); };
        ASSERT_TRUE(start(kSr, kN));
        render(2);
        // A new channel count and new contents: two changes, two notifications, two requests.
        RefBuffer after = make_ref(kFrames, c.after, kRate);
        // Inverted and halved, so a vector that still reads the old samples fails even where the
        // routes would agree.
        for (float& v : after.data) v *= -0.5f;
        ASSERT_EQ(host::runtime::buffer_set_channels(buffers[0].b, c.after), 0);
        ASSERT_EQ(host::runtime::buffer_write_samples(buffers[0].b, 0, after.data), 0);
        render(3);
        for (int k = 0; k < c.outlets; ++k) {
            std::vector<double> want;
            for (std::int64_t s = 0; s < 5 * kN; ++s) {
                // The change is made between vectors 1 and 2, so it has to be complete at sample
                // 128, without a vector of silence or of mixed weights.
                const bool changed = s >= 2 * kN;
                want.push_back(mapped(changed ? after : ref, changed ? c.routes_after : c.routes_before,
                                      static_cast<std::size_t>(k), input(s)));
            }
            expect_near_all(captured[static_cast<std::size_t>(k)], want, kTol, "outlet " + std::to_string(k + 1));
        }
        buffers.clear();
    }
}

// ---------------------------------------------------------------- muted voice

// In a muted voice of zanth~ the chain skips tundal~: the voice is silent and playback stands still
// (no bang), and unmuted it goes on from the same position.
TEST_F(Tundal, AMutedVoiceIsSilentAndPlaybackGoesOnWhenUnmuted) {
    declare_snd(1);
    // The process id keeps test processes running at the same time out of each other's
    // directories.
    const std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                      ("tundal_voice_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "main.patch") << "box v zanth~ 1 voice.patch;\n";
    // The player's signal goes to the voice's output, and its second outlet, the bang, to a print
    // object.
    std::ofstream(dir / "voice.patch") << "box p tundal~ snd;\nbox o out~ 1;\nbox e print end;\n"
                                          "connect p 0 o 0;\nconnect p 1 e 0;\n";
    std::string error;
    patch = host::Patch::load_file(dir / "main.patch", &error);
    // The files are needed just for loading. They are removed before the check below, so a failed
    // load leaves nothing behind.
    std::filesystem::remove_all(dir);
    ASSERT_TRUE(patch) << error;
    Object* v = box("v");
    auto sub = host::find_method<host::SubpatcherCall>(v, host::intern("subpatcher"));
    ASSERT_TRUE(sub);
    Object* p = nullptr;
    // The player sits inside the voice's own patcher, so it is looked up by its id there and not
    // among the boxes of the main patch.
    for (host::Box* b : host::patcher_boxes(host::patcher_from_object(sub(0))))
        if (std::string_view(host::box_id(b)) == "p") p = host::box_object(b);
    ASSERT_NE(p, nullptr);
    ASSERT_TRUE(start(kSr, kN));
    std::vector<double> got;
    // Runs the DSP one vector at a time and appends each vector to `got` before the next one is
    // processed.
    auto play = [&](int vectors) {
        for (int k = 0; k < vectors; ++k) {
            host::runtime::dsp_process_vector();
            const double* out = host::runtime::output_channel(0);
            got.insert(got.end(), out, out + kN);
        }
    };
    send(p, "start", {f(0), f(40), f(40)});
    play(2);
    send(v, "mute", {i(1)});
    play(3);
    send(v, "mute", {i(0)});
    play(2);
    const Segment seg{0, 40, 40, kSr};
    const auto pos = seg.positions();
    std::vector<double> want(7 * kN, 0.0);
    for (std::int64_t k = 0; k < 2 * kN; ++k) want[static_cast<std::size_t>(k)] = reader(ref, pos[k], 0);
    // After two vectors played and three muted, vector 5 goes on with sample 128 of the segment.
    // Had the position moved during the mute, it would be at sample 320.
    for (std::int64_t k = 0; k < 2 * kN; ++k) want[static_cast<std::size_t>(5 * kN + k)] = reader(ref, pos[2 * kN + k], 0);
    expect_near_all(got, want, kTol, "muted from vector 2 to 4");
    EXPECT_TRUE(bang_times().empty());
}

}  // namespace

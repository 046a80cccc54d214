// Muting the voices of zanth~: "mute" disables the signal objects of a voice (its subpatchers and the
// voices of inner zanth~ boxes too); the chain skips them and zeroes their outputs, except objects
// that run when disabled, which run and see the flag. Console errors for malformed messages.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "host/dsp.h"
#include "host/dsp_control.h"
#include "host/host.h"
#include "host/patch.h"
#include "host/patcher.h"
#include "host/runtime.h"

namespace {

using namespace host;
namespace fs = std::filesystem;

constexpr std::int64_t kVector = 8;

// "ramp~": outputs a running sample count (0, 1, 2 ... from each DSP start), so a skipped vector
// shows as a count that did not advance.
struct ramp_obj {
    SignalObject head;
    double next;
};
Class* s_ramp = nullptr;
ramp_obj* ramp_new(Symbol*, Atoms) {
    auto* x = object_alloc<ramp_obj>(s_ramp);
    signal_setup(as_object(x), 1);
    outlet_new(as_object(x), "signal");
    return x;
}
void ramp_free(ramp_obj* x) { signal_free(as_object(x)); }
void ramp_perform64(ramp_obj* x, double* const*, std::int64_t, double* const* outs, std::int64_t, std::int64_t n) {
    for (std::int64_t i = 0; i < n; ++i) outs[0][i] = x->next++;
}
void ramp_dsp64(ramp_obj* x, DspChain* chain, const std::int16_t*, double, std::int64_t, std::int64_t) {
    x->next = 0;
    dsp_add<ramp_perform64>(chain, x);
}

// "watch~": runs when disabled. Outputs its input plus 1000 while enabled, -1 while disabled, and
// keeps the flag and the input sum of its last vector.
struct watch_obj {
    SignalObject head;
    std::int64_t vectors;
    bool saw_disabled;
    double input_sum;
};
Class* s_watch = nullptr;
watch_obj* watch_new(Symbol*, Atoms) {
    auto* x = object_alloc<watch_obj>(s_watch);
    signal_setup(as_object(x), 1);
    signal_set_flags(as_object(x), signal_flag_run_when_disabled);
    outlet_new(as_object(x), "signal");
    return x;
}
void watch_free(watch_obj* x) { signal_free(as_object(x)); }
void watch_perform64(watch_obj* x, double* const* ins, std::int64_t, double* const* outs, std::int64_t,
                     std::int64_t n) {
    ++x->vectors;
    x->saw_disabled = signal_disabled(&x->head);
    x->input_sum = 0;
    for (std::int64_t i = 0; i < n; ++i) x->input_sum += ins[0][i];
    for (std::int64_t i = 0; i < n; ++i) outs[0][i] = x->saw_disabled ? -1.0 : ins[0][i] + 1000.0;
}
void watch_dsp64(watch_obj* x, DspChain* chain, const std::int16_t*, double, std::int64_t, std::int64_t) {
    dsp_add<watch_perform64>(chain, x);
}

class VoiceMute : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        runtime::register_builtins();
        if (s_ramp) return;
        s_ramp = class_new<ramp_new, ramp_free>("ramp~");
        class_set_signal(s_ramp);
        class_add_method<ramp_dsp64>(s_ramp, "dsp64");
        class_register(s_ramp, Namespace::box);
        s_watch = class_new<watch_new, watch_free>("watch~");
        class_set_signal(s_watch);
        class_add_method<watch_dsp64>(s_watch, "dsp64");
        class_register(s_watch, Namespace::box);
    }
    void SetUp() override {
        runtime::reset_time();
        std::string tmpl = (fs::temp_directory_path() / "voice-mute-XXXXXX").string();
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override {
        runtime::dsp_stop();
        patch_.reset();
        runtime::run_main_queue();
        runtime::reset_time();
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    // Writes the files beside each other and loads "main.patch".
    bool load(const std::vector<std::pair<std::string, std::string>>& files) {
        for (const auto& [name, text] : files) std::ofstream(dir_ / name) << text;
        std::string error;
        patch_ = Patch::load_file(dir_ / "main.patch", &error);
        EXPECT_TRUE(patch_) << error;
        return patch_ != nullptr;
    }
    bool start(bool inplace = false) {
        runtime::DspSettings s;
        s.sample_rate = 1000;
        s.vector_size = kVector;
        s.inplace = inplace;
        std::string error;
        EXPECT_EQ(runtime::dsp_start(s, &error), 0) << error;
        return runtime::dsp_is_running();
    }
    Object* box(const char* id) { return patch_->object(id); }
    // The object of box `id` in voice `voice` (1-based) of the zanth~ `v`.
    static Object* in_voice(Object* v, std::int64_t voice, const char* id) {
        auto sub = find_method<SubpatcherCall>(v, intern("subpatcher"));
        Patcher* p = sub ? patcher_from_object(sub(voice - 1)) : nullptr;
        if (p)
            for (Box* b : patcher_boxes(p))
                if (std::string(box_id(b)) == id) return box_object(b);
        ADD_FAILURE() << "no box " << id << " in voice " << voice;
        return nullptr;
    }
    static void mute(Object* v, std::initializer_list<Atom> args) {
        object_send(v, intern("mute"), Atoms(args.begin(), args.size()));
    }
    // The last vector of an output channel.
    static std::vector<double> channel(int c) {
        const double* out = runtime::output_channel(c);
        return out ? std::vector<double>(out, out + kVector) : std::vector<double>();
    }
    // One vector; the samples of output channel 1.
    static std::vector<double> run() {
        runtime::dsp_process_vector();
        return channel(0);
    }
    // The ramp of a voice that has run `done` vectors, or several voices summed.
    static std::vector<double> ramps(std::initializer_list<std::int64_t> done) {
        std::vector<double> v(kVector, 0.0);
        for (std::int64_t d : done)
            for (std::int64_t i = 0; i < kVector; ++i) v[static_cast<std::size_t>(i)] += static_cast<double>(d * kVector + i);
        return v;
    }

    fs::path dir_;
    std::unique_ptr<Patch> patch_;
};

const char* kRampVoice = "box r ramp~;\nbox o out~ 1;\nconnect r 0 o 0;\n";

// Two voices each add a ramp into channel 1. A muted voice adds nothing and its ramp stands still;
// unmuted it goes on from where it stopped.
TEST_F(VoiceMute, AMutedVoiceIsSilentAndItsObjectsStandStill) {
    ASSERT_TRUE(load({{"main.patch", "box v zanth~ 2 voice.patch;\n"}, {"voice.patch", kRampVoice}}));
    Object* v = box("v");
    ASSERT_TRUE(start());
    EXPECT_EQ(run(), ramps({0, 0}));
    mute(v, {Atom::of_int(2), Atom::of_int(1)});
    EXPECT_EQ(run(), ramps({1}));
    EXPECT_EQ(run(), ramps({2}));
    mute(v, {Atom::of_int(2), Atom::of_float(0.0)});
    EXPECT_EQ(run(), ramps({3, 1}));
    mute(v, {Atom::of_int(1)});  // every voice
    EXPECT_EQ(run(), ramps({}));
    mute(v, {Atom::of_int(1), Atom::of_int(0)});
    EXPECT_EQ(run(), ramps({4}));
    mute(v, {Atom::of_int(0), Atom::of_int(0)});  // voice 0: every voice
    EXPECT_EQ(run(), ramps({5, 2}));
    // A recompile keeps the flags.
    mute(v, {Atom::of_int(1), Atom::of_int(1)});
    std::string error;
    ASSERT_EQ(runtime::dsp_recompile(&error), 0) << error;
    EXPECT_EQ(run(), ramps({0}));
}

// The chain zeroes a skipped object's outputs, also when they are its input vectors (in place), so
// what follows reads silence, not the last vector. An object that runs when disabled runs and sees
// the flag.
TEST_F(VoiceMute, SkippedOutputsAreSilentAndRunWhenDisabledObjectsSeeTheFlag) {
    for (bool inplace : {false, true}) {
        SCOPED_TRACE(inplace ? "in place" : "fresh outputs");
        ASSERT_TRUE(load({{"main.patch", "box v zanth~ 1 voice.patch;\n"},
                          {"voice.patch", "box r ramp~;\nbox w watch~;\nbox o out~ 1;\n"
                                          "connect r 0 w 0;\nconnect w 0 o 0;\n"}}));
        Object* v = box("v");
        auto* w = detail::record_of<watch_obj>(in_voice(v, 1, "w"));
        ASSERT_TRUE(w);
        ASSERT_TRUE(start(inplace));
        std::vector<double> want = ramps({0});
        for (double& s : want) s += 1000.0;
        EXPECT_EQ(run(), want);
        EXPECT_FALSE(w->saw_disabled);
        mute(v, {Atom::of_int(1)});
        EXPECT_EQ(run(), std::vector<double>(kVector, 0.0));  // out~ is skipped
        EXPECT_EQ(w->vectors, 2);
        EXPECT_TRUE(w->saw_disabled);
        EXPECT_EQ(w->input_sum, 0.0);  // the skipped ramp's output
        mute(v, {Atom::of_int(0)});
        want = ramps({1});
        for (double& s : want) s += 1000.0;
        EXPECT_EQ(run(), want);
        EXPECT_FALSE(w->saw_disabled);
        runtime::dsp_stop();
    }
}

// Subpatchers of a voice follow it; an inner zanth~ voice muted on its own stays muted when the outer
// voice is unmuted, and cannot be unmuted while the outer voice is muted.
TEST_F(VoiceMute, SubpatchersAndInnerVoicesFollowTheirVoice) {
    ASSERT_TRUE(load({{"main.patch", "box v zanth~ 1 outer.patch;\n"},
                      {"outer.patch", "patcher sub;\n    box r ramp~;\n    box o out~ 1;\n    connect r 0 o 0;\nend;\n"
                                      "box inner zanth~ 1 inner.patch;\n"},
                      {"inner.patch", "box r ramp~;\nbox o out~ 2;\nconnect r 0 o 1;\n"}}));
    Object* v = box("v");
    Object* inner = in_voice(v, 1, "inner");
    ASSERT_TRUE(inner);
    ASSERT_TRUE(start());
    runtime::dsp_process_vector();
    EXPECT_EQ(channel(0), ramps({0}));
    EXPECT_EQ(channel(1), ramps({0}));
    mute(inner, {Atom::of_int(1)});
    runtime::dsp_process_vector();
    EXPECT_EQ(channel(0), ramps({1}));
    EXPECT_EQ(channel(1), ramps({}));
    mute(v, {Atom::of_int(1)});
    runtime::dsp_process_vector();
    EXPECT_EQ(channel(0), ramps({}));
    mute(inner, {Atom::of_int(0)});  // the outer voice is still muted
    runtime::dsp_process_vector();
    EXPECT_EQ(channel(1), ramps({}));
    mute(inner, {Atom::of_int(1)});
    mute(v, {Atom::of_int(0)});
    runtime::dsp_process_vector();
    EXPECT_EQ(channel(0), ramps({2}));
    EXPECT_EQ(channel(1), ramps({}));
    mute(inner, {Atom::of_int(0)});
    runtime::dsp_process_vector();
    EXPECT_EQ(channel(0), ramps({3}));
    EXPECT_EQ(channel(1), ramps({1}));
}

TEST_F(VoiceMute, MalformedMuteMessagesChangeNothing) {
    ASSERT_TRUE(load({{"main.patch", "box v zanth~ 2 voice.patch;\n"}, {"voice.patch", kRampVoice}}));
    Object* v = box("v");
    ASSERT_TRUE(start());
    struct Case {
        std::vector<Atom> args;
        const char* error;
    };
    const Case cases[] = {
        {{}, "zanth~: mute needs a flag, or a voice number and a flag"},
        {{Atom::of_symbol(intern("on"))}, "zanth~: mute needs a flag, or a voice number and a flag"},
        {{Atom::of_int(1), Atom::of_int(1), Atom::of_int(1)}, "zanth~: mute needs a flag, or a voice number and a flag"},
        {{Atom::of_int(3), Atom::of_int(1)}, "zanth~: mute: no voice 3 (1 .. 2, or 0 for all)"},
        {{Atom::of_int(-1), Atom::of_int(1)}, "zanth~: mute: no voice -1 (1 .. 2, or 0 for all)"},
    };
    std::int64_t done = 0;
    for (const Case& c : cases) {
        ConsoleCapture console;
        object_send(v, intern("mute"), Atoms(c.args.data(), c.args.size()));
        EXPECT_TRUE(console.contains(ConsoleLevel::error, c.error)) << c.error;
        EXPECT_EQ(run(), ramps({done, done}));
        ++done;
    }
}

// A spectral wrapper in a muted voice runs disabled: it outputs silence and runs its inner objects
// disabled (here skipped), then unmuted its inner objects run again and a constant 1 comes back
// through the pass-through inner patch once the frame has refilled (latency 16 samples). The wrapper
// zeroes the Nyquist bin, which holds a little of the windowed constant, so the sum of the 8 samples
// is 8 to within 1e-2.
TEST_F(VoiceMute, AWrapperInAMutedVoiceOutputsSilenceAndComesBack) {
    ASSERT_TRUE(load({{"main.patch", "box v zanth~ 1 voice.patch;\n"},
                      {"voice.patch", "box s sig~ 1;\nbox q quonda~ inner.patch 16 4;\nbox w watch~;\n"
                                      "connect s 0 q 0;\nconnect q 0 w 0;\n"},
                      {"inner.patch", "box i plinder~;\nbox o plout~;\nconnect i 0 o 0;\nconnect i 1 o 1;\n"}}));
    Object* v = box("v");
    auto* w = detail::record_of<watch_obj>(in_voice(v, 1, "w"));
    ASSERT_TRUE(w);
    ASSERT_TRUE(start());
    for (int k = 0; k < 4; ++k) runtime::dsp_process_vector();
    EXPECT_NEAR(w->input_sum, 8.0, 1e-2);
    mute(v, {Atom::of_int(1)});
    for (int k = 0; k < 4; ++k) {
        runtime::dsp_process_vector();
        EXPECT_TRUE(w->saw_disabled);
        EXPECT_EQ(w->input_sum, 0.0) << "muted vector " << k;
    }
    mute(v, {Atom::of_int(0)});
    for (int k = 0; k < 4; ++k) runtime::dsp_process_vector();
    EXPECT_FALSE(w->saw_disabled);
    EXPECT_NEAR(w->input_sum, 8.0, 1e-2);
}

// A timed "mute" reaches the scheduler inside the vector of its time and is carried out on the main
// thread after that vector: the voice is silent from the next vector on.
TEST_F(VoiceMute, ATimedMuteTakesEffectFromTheNextVector) {
    ASSERT_TRUE(load({{"main.patch", "box v zanth~ 1 voice.patch;\nat 20 v mute 1;\n"}, {"voice.patch", kRampVoice}}));
    patch_->schedule_timed_messages();
    ASSERT_TRUE(start());
    EXPECT_EQ(run(), ramps({0}));  // 0-7 ms
    EXPECT_EQ(run(), ramps({1}));  // 8-15 ms
    EXPECT_EQ(run(), ramps({2}));  // 16-23 ms: the message at 20 ms
    EXPECT_EQ(run(), ramps({}));
}

// Threaded tests go in suites named *Threaded (CI runs them repeatedly on two cores).
class VoiceMuteThreaded : public VoiceMute {};

// Voices muted and unmuted from the main thread while the threaded host plays two voices of a
// constant 1: every vector the audio thread renders is whole (0, 1 or 2 throughout), and each
// change is heard. The main thread waits for each expected level before the next change.
TEST_F(VoiceMuteThreaded, MutingWhileTheHostPlaysChangesWholeVectors) {
    ASSERT_TRUE(load({{"main.patch", "box v zanth~ 2 voice.patch;\n"},
                      {"voice.patch", "box s sig~ 1;\nbox o out~ 1;\nconnect s 0 o 0;\n"}}));
    Object* v = box("v");
    std::atomic<std::int64_t> seen[3] = {0, 0, 0};
    std::atomic<std::int64_t> broken{0};
    runtime::ThreadedOptions options;
    options.dsp.sample_rate = 44100;
    options.dsp.vector_size = 64;
    options.realtime = true;
    options.duration_ms = 60000;  // a bound that is never reached normally
    options.after_vector = [&] {
        const double* out = runtime::output_channel(0);
        bool whole = out != nullptr;
        for (std::int64_t k = 1; whole && k < 64; ++k) whole = out[k] == out[0];
        if (!whole || !(out[0] == 0.0 || out[0] == 1.0 || out[0] == 2.0)) {
            broken.fetch_add(1);
            return;
        }
        seen[static_cast<int>(out[0])].fetch_add(1);
    };
    // Each step: the level to wait for, then the message to send.
    struct Step {
        int level;
        std::vector<Atom> mute;
    };
    const std::vector<Step> steps = {
        {2, {Atom::of_int(2), Atom::of_int(1)}},
        {1, {Atom::of_int(1)}},
        {0, {Atom::of_int(0), Atom::of_int(0)}},
        {2, {Atom::of_int(1), Atom::of_int(1)}},
        {1, {}},
    };
    std::size_t step = 0;
    std::int64_t waiting_from = 0;  // the count of the level when its step began
    options.done = [&] {
        if (step == steps.size()) return true;
        const Step& st = steps[step];
        if (seen[st.level].load() <= waiting_from) return false;
        if (!st.mute.empty()) object_send(v, intern("mute"), Atoms(st.mute.data(), st.mute.size()));
        ++step;
        if (step < steps.size()) waiting_from = seen[steps[step].level].load();
        return step == steps.size();
    };
    std::string error;
    ASSERT_EQ(runtime::run_threaded(options, &error), 0) << error;
    EXPECT_EQ(step, steps.size()) << "the run ended before every change was heard";
    EXPECT_EQ(broken.load(), 0);
}

}  // namespace

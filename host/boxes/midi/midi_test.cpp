// The MIDI boxes through patches built from text, the way the runner meets them: incoming MIDI is a
// "midi <bytes>" message to the module's hub (registered as "midi-in"), and what the *out boxes send
// arrives at a sink the test registers as "midi-out", with its logical time.
#include <string>
#include <vector>

#include "host/clock.h"
#include "host/console.h"
#include "host/registry.h"
#include "signal_test.h"

namespace {

using namespace plugtest;
using Bytes = std::vector<int>;

struct Sent {
    double ms;
    Bytes bytes;
    bool operator==(const Sent&) const = default;
};
std::vector<Sent>* g_sent = nullptr;

struct test_sink {
    host::Object head;
};
host::Class* s_sink_class = nullptr;
test_sink* sink_new(host::Symbol*, host::Atoms) { return host::object_alloc<test_sink>(s_sink_class); }
void sink_free(test_sink*) {}
void sink_midi(test_sink*, host::Symbol*, host::Atoms args) {
    Sent s{host::logical_time(), {}};
    for (const host::Atom& a : args) s.bytes.push_back(static_cast<int>(a.as_int()));
    if (g_sent) g_sent->push_back(s);
}

class Midi : public PatchTest {
protected:
    void SetUp() override {
        PatchTest::SetUp();
        if (!s_sink_class) {
            s_sink_class = host::class_new<sink_new, sink_free>("midi-test-sink");
            host::class_add_method<sink_midi>(s_sink_class, "midi");
            host::class_register(s_sink_class, host::Namespace::nobox);
        }
        sink_ = host::object_new(host::Namespace::nobox, host::intern("midi-test-sink"), {});
        ASSERT_EQ(host::registry_add(host::Namespace::nobox, host::intern("midi-out"), sink_), 0);
        g_sent = &sent;
    }
    void TearDown() override {
        g_sent = nullptr;
        host::object_free(sink_);
        PatchTest::TearDown();
    }
    // Loads the patch (which must hold a MIDI box, so that the module is loaded), plays its timed
    // messages and the incoming messages at their times until `until_ms`.
    bool play(const std::string& text, const std::vector<std::pair<double, Bytes>>& incoming = {}, double until_ms = 100) {
        if (!load(text)) return false;
        host::runtime::reset_time();
        printed.clear();
        sent.clear();
        patch->schedule_timed_messages();
        for (const auto& message : incoming)
            host::runtime::schedule_at(message.first, [bytes = message.second] {
                host::AtomVector atoms;
                for (int b : bytes) atoms.push_back(host::Atom::of_int(b));
                host::object_send(host::registry_lookup(host::Namespace::nobox, host::intern("midi-in")),
                                  host::intern("midi"), atoms);
            });
        host::runtime::run_until(until_ms);
        return true;
    }
    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        for (const Printed& p : printed) out.push_back(p.name + ": " + p.text);
        return out;
    }

    std::vector<Sent> sent;
    host::Object* sink_ = nullptr;
};

using Lines = std::vector<std::string>;

// Each *in box, its outlets packed into one list printed as "in" (outlets sent right to left,
// so the pack's left inlet, fed last, sends).
TEST_F(Midi, InBoxesPutOutWhatTheyHear) {
    const std::vector<std::pair<double, Bytes>> stream = {
        {0, {0x90, 60, 100}},  {1, {0x91, 61, 90}},         {2, {0x80, 60, 33}},     {3, {0x90, 61, 0}},
        {4, {0xB0, 7, 99}},    {5, {0xB2, 1, 5}},           {6, {0xE0, 0x7F, 0x7F}}, {7, {0xE3, 0, 64}},
        {8, {0xC0, 5}},        {9, {0xCF, 127}},            {10, {0xF0, 1, 2, 0xF7}}, {11, {0xD0, 9}},
    };
    struct Case {
        const char* box;
        int outlets;
        Lines expected;
    };
    const Case cases[] = {
        {"notein", 3, {"in: 60 100 1", "in: 61 90 2", "in: 60 0 1", "in: 61 0 1"}},
        {"notein 2", 3, {"in: 61 90 2"}},
        {"notein 0", 3, {"in: 60 100 1", "in: 61 90 2", "in: 60 0 1", "in: 61 0 1"}},
        {"ctlin", 3, {"in: 99 7 1", "in: 5 1 3"}},
        {"ctlin 1", 3, {"in: 5 1 3"}},
        {"ctlin 7 3", 3, {}},
        {"ctlin -1 3", 3, {"in: 5 1 3"}},
        {"bendin", 2, {"in: 16383 1", "in: 8192 4"}},
        {"bendin 4", 2, {"in: 8192 4"}},
        {"pgmin", 2, {"in: 5 1", "in: 127 16"}},
        {"pgmin 16", 2, {"in: 127 16"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.box);
        std::string text = std::string("box x ") + c.box + "; box k pack" + (c.outlets == 3 ? " 0 0 0" : " 0 0") +
                           "; box p print in; connect k 0 p 0;";
        for (int o = 0; o < c.outlets; ++o) text += " connect x " + std::to_string(o) + " k " + std::to_string(o) + ";";
        ASSERT_TRUE(play(text, stream));
        EXPECT_EQ(lines(), c.expected);
    }
    // midiin: every byte, in order.
    ASSERT_TRUE(play("box m midiin; box p print b; connect m 0 p 0;", {{0, {0x90, 60, 100}}, {1, {0xF0, 1, 2, 0xF7}}}));
    EXPECT_EQ(lines(), (Lines{"b: 144", "b: 60", "b: 100", "b: 240", "b: 1", "b: 2", "b: 247"}));
}

// Each *out box: messages at its inlets, and the MIDI the sink got at which time.
TEST_F(Midi, OutBoxesSendWholeMessagesAtTheirTimes) {
    struct Case {
        const char* box;
        const char* messages;
        std::vector<Sent> expected;
    };
    const Case cases[] = {
        {"noteout", "at 5 x 60;", {{5, {0x90, 60, 64}}}},
        {"noteout 3", "at 0 x:1 100; at 1 x 60; at 2 x 60 0;", {{1, {0x92, 60, 100}}, {2, {0x92, 60, 0}}}},
        {"noteout", "at 0 x 61 90 16; at 1 x 62;", {{0, {0x9F, 61, 90}}, {1, {0x9F, 62, 90}}}},
        {"noteout", "at 0 x:2 2; at 0 x 60.7;", {{0, {0x91, 60, 64}}}},
        {"ctlout", "at 0 x 100;", {{0, {0xB0, 0, 100}}}},
        {"ctlout 7 2", "at 3 x 100; at 4 x 1 64 16;", {{3, {0xB1, 7, 100}}, {4, {0xBF, 64, 1}}}},
        {"ctlout", "at 0 x:1 10; at 0 x:2 5; at 1 x 0;", {{1, {0xB4, 10, 0}}}},
        {"bendout", "at 0 x 8192; at 1 x 0; at 2 x 16383;", {{0, {0xE0, 0, 64}}, {1, {0xE0, 0, 0}}, {2, {0xE0, 127, 127}}}},
        {"bendout 9", "at 0 x:1 10; at 1 x 1;", {{1, {0xE9, 1, 0}}}},
        {"pgmout", "at 0 x 5; at 1 x:1 3; at 2 x 127;", {{0, {0xC0, 5}}, {2, {0xC2, 127}}}},
        // midiout gathers bytes: running status, sysex with a real-time byte inside, system common.
        {"midiout", "at 0 x 144 60 100 62; at 1 x 0;", {{0, {0x90, 60, 100}}, {1, {0x90, 62, 0}}}},
        {"midiout", "at 0 x 240 1 248 2 247;", {{0, {0xF8}}, {0, {0xF0, 1, 2, 0xF7}}}},
        {"midiout", "at 0 x 192; at 1 x 7 8; at 2 x 243 4 250;", {{1, {0xC0, 7}}, {1, {0xC0, 8}}, {2, {0xF3, 4}}, {2, {0xFA}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.box) + " | " + c.messages);
        ASSERT_TRUE(play(std::string("box x ") + c.box + ";\n" + c.messages));
        EXPECT_EQ(sent, c.expected);
    }
}

// Values out of range are refused with an error naming the box, and nothing is sent; a refused
// stored value keeps the old one.
TEST_F(Midi, OutOfRangeInputIsRefusedNamingTheBox) {
    struct Case {
        const char* box;
        const char* messages;
        const char* error;
        std::vector<Sent> expected;
    };
    const Case cases[] = {
        {"noteout", "at 0 x 128;", "note 128 is out of range (0 to 127)", {}},
        {"noteout", "at 0 x -1;", "note -1 is out of range (0 to 127)", {}},
        {"noteout", "at 0 x 60 200;", "velocity 200 is out of range (0 to 127)", {}},
        {"noteout", "at 0 x 60 100 17;", "channel 17 is out of range (1 to 16)", {}},
        {"noteout", "at 0 x:2 0; at 1 x 60;", "channel 0 is out of range (1 to 16)", {{1, {0x90, 60, 64}}}},
        {"noteout", "at 0 x:1 1000; at 1 x 60;", "velocity 1000 is out of range", {{1, {0x90, 60, 64}}}},
        {"noteout", "at 0 x 60 loud;", "velocity must be a number from 0 to 127, not loud", {}},
        {"noteout 40", "at 1 x 60;", "channel 40 is out of range (1 to 16)", {{1, {0x90, 60, 64}}}},
        {"ctlout", "at 0 x 128;", "controller value 128 is out of range (0 to 127)", {}},
        {"ctlout 300", "", "controller 300 is out of range (0 to 127)", {}},
        {"bendout", "at 0 x 16384;", "bend 16384 is out of range (0 to 16383)", {}},
        {"pgmout", "at 0 x 128;", "program 128 is out of range (0 to 127)", {}},
        {"midiout", "at 0 x 256;", "byte 256 is out of range (0 to 255)", {}},
        {"midiout", "at 0 x 60;", "data byte 60 without a status byte", {}},
        {"midiout", "at 0 x 144 60; at 1 x 176 7 9;", "an unfinished message (status 144) was cut by status 176",
         {{1, {0xB0, 7, 9}}}},
        {"notein 17", "", "channel 17 is out of range (0 to 16); using 0", {}},
        {"ctlin 128", "", "controller 128 is out of range (-1 to 127); using -1", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.box) + " | " + c.messages);
        host::ConsoleCapture console;
        ASSERT_TRUE(play(std::string("box x ") + c.box + ";\n" + c.messages));
        EXPECT_EQ(sent, c.expected);
        bool named = false;
        for (const host::ConsoleLine& l : console.lines())
            if (l.level == host::ConsoleLevel::error && l.box == "x" && l.text.find(c.error) != std::string::npos) named = true;
        EXPECT_TRUE(named) << c.error;
    }
}

// A note recorded into kasbo from notein, played back into noteout: the same bytes, shifted by the
// time between the starts of recording and playing.
TEST_F(Midi, NotesRecordedIntoKasboPlayBackOut) {
    ASSERT_TRUE(play("box n notein; box k pack 0 0 0; box r kasbo 1; box o noteout;\n"
                     "connect n 2 k 2; connect n 1 k 1; connect n 0 k 0; connect k 0 r 1; connect r 1 o 0;\n"
                     "at 0 r record; at 1000 r play;",
                     {{10, {0x90, 60, 100}}, {250.5, {0x93, 64, 80}}, {400, {0x80, 60, 0}}}, 2000));
    EXPECT_EQ(sent, (std::vector<Sent>{{1010, {0x90, 60, 100}}, {1250.5, {0x93, 64, 80}}, {1400, {0x90, 60, 0}}}));
}

}  // namespace

// The midi module: boxes that take MIDI in (notein, ctlin, bendin, pgmin, midiin) and send it out
// (noteout, ctlout, bendout, pgmout, midiout). What carries the MIDI (the runner's JACK ports in
// --live, Standard MIDI Files offline) is outside the module; see midi.h.
#include <cmath>
#include <cstdio>

#include "midi.h"
#include "host/registry.h"

namespace {

// One row of help text for a box class. The name is the key used to find the class, and arguments
// must not be null, because document_classes reads its first character.
struct ClassText {
    const char* name;
    const char* description;
    const char* arguments;
    const char* example;
    const char* example_run;  // the runner options the example is run with
};

// The examples play a file with one message of each kind into the *in boxes; the *out boxes' examples
// print what they send and write it to a file.
constexpr const char* kInRun = "--midi-in examples/live/each_kind.mid";
constexpr const char* kOutRun = "--midi-out sent.mid";
// notein sends right to left, so the velocity from outlet 1 is already in pack's right inlet when
// the note number from outlet 0 arrives at the left one.
constexpr const char* kInExample =
    "box n notein;\nbox p print note;\nbox k pack 0 0;\nconnect n 1 k 1;\nconnect n 0 k 0;\nconnect k 0 p 0;\n";

// Each name must match a registered box class exactly; a row whose class is not found is skipped
// without an error. In the midiout example, 144 60 100 is 0x90 0x3C 0x64, a note-on on channel 1.
constexpr ClassText kTexts[] = {
    {"notein", "Puts out incoming notes: note number, velocity (0 for a note-off) and channel, right to left.",
     "[channel 1..16; 0 or none: every channel]", kInExample, kInRun},
    {"ctlin", "Puts out incoming controller changes: value, controller number and channel, right to left.",
     "[controller 0..127; -1 or none: every controller] [channel 1..16; 0 or none: every channel]",
     "box c ctlin 1;\nbox p print modwheel;\nconnect c 0 p 0;\n", kInRun},
    {"bendin", "Puts out incoming pitch bends (0 to 16383, 8192 in the middle) and their channel.",
     "[channel 1..16; 0 or none: every channel]", "box b bendin;\nbox p print bend;\nconnect b 0 p 0;\n", kInRun},
    {"pgmin", "Puts out incoming program changes (0 to 127) and their channel.",
     "[channel 1..16; 0 or none: every channel]", "box g pgmin;\nbox p print program;\nconnect g 0 p 0;\n", kInRun},
    {"midiin", "Puts out every incoming MIDI byte, in order (sysex included).", "",
     "box m midiin;\nbox p print byte;\nconnect m 0 p 0;\n", kInRun},
    {"noteout", "Sends a note: number at the left inlet (or a list: note velocity [channel]), velocity and channel at the others.",
     "[channel 1..16, default 1]",
     "box m msg $1 $2;\nbox n noteout 1;\nbox p print sent;\nconnect m 0 n 0;\nconnect m 0 p 0;\nat 0 m 60 100;\nat 500 m 60 0;\n",
     kOutRun},
    {"ctlout", "Sends a controller change: value at the left inlet (or a list: value controller [channel]).",
     "[controller 0..127, default 0] [channel 1..16, default 1]",
     "box m msg $1;\nbox c ctlout 7 1;\nbox p print volume;\nconnect m 0 c 0;\nconnect m 0 p 0;\nat 0 m 100;\n", kOutRun},
    {"bendout", "Sends a pitch bend, 0 to 16383 (8192: none), at the left inlet; channel at the right.",
     "[channel 1..16, default 1]",
     "box m msg $1;\nbox b bendout;\nbox p print bend;\nconnect m 0 b 0;\nconnect m 0 p 0;\nat 0 m 8192;\n", kOutRun},
    {"pgmout", "Sends a program change, 0 to 127, at the left inlet; channel at the right.",
     "[channel 1..16, default 1]",
     "box m msg $1;\nbox g pgmout;\nbox p print program;\nconnect m 0 g 0;\nconnect m 0 p 0;\nat 0 m 5;\n", kOutRun},
    {"midiout", "Sends raw MIDI bytes (ints or lists), gathered into whole messages (running status and sysex taken).", "",
     "box m msg $1 $2 $3;\nbox o midiout;\nbox p print bytes;\nconnect m 0 o 0;\nconnect m 0 p 0;\nat 0 m 144 60 100;\n",
     kOutRun},
};

// Looks each class up by name in the box namespace, so the classes must be registered before this
// runs.
void document_classes() {
    for (const ClassText& t : kTexts) {
        host::Class* c = host::class_find(host::Namespace::box, host::intern(t.name));
        if (!c) continue;
        host::class_set_doc(c, "description", t.description);
        if (*t.arguments) host::class_set_doc(c, "arguments", t.arguments);
        host::class_set_doc(c, "example", t.example);
        host::class_set_doc(c, "example_run", t.example_run);
    }
}

}  // namespace

namespace midi {

// Turns the bytes into integer atoms and sends them as one "midi" message to the object registered
// under kSinkName. The lookup is repeated on each call, and with no such object the bytes are
// dropped silently.
void send_to_sink(const std::uint8_t* bytes, std::size_t size) {
    host::Object* sink = host::registry_lookup(host::Namespace::nobox, host::intern(kSinkName));
    if (!sink || size == 0) return;
    host::Atom atoms[64];
    host::AtomVector long_message;
    host::Atoms view;
    // Up to 64 bytes fit in the stack array, so short messages need no heap allocation here;
    // longer ones, such as a long sysex, go through the vector. The view points into one of these
    // locals and is valid only until this function returns.
    if (size <= 64) {
        for (std::size_t k = 0; k < size; ++k) atoms[k] = host::Atom::of_int(bytes[k]);
        view = host::Atoms(atoms, size);
    } else {
        for (std::size_t k = 0; k < size; ++k) long_message.push_back(host::Atom::of_int(bytes[k]));
        view = host::Atoms(long_message.data(), long_message.size());
    }
    host::object_send(sink, host::intern("midi"), view);
}

// Truncates v toward zero into *out. The caller may use *out only when this returns true, since a
// refused value may already have been written there.
bool read_in_range(const host::Object* o, double v, const char* what, int lo, int hi, int* out) {
    // The range is tested before the cast because converting a double that does not fit in an int
    // is undefined. For 1..16 this lets through 0 < v < 17, so 16.9 becomes 16 and 17 is refused.
    // The negated form also catches NaN, which fails both comparisons.
    if (!(v > lo - 1.0 && v < hi + 1.0)) {
        if (std::isnan(v)) host::error(o, "%s must be a number from %d to %d; nothing sent", what, lo, hi);
        else host::error(o, "%s %g is out of range (%d to %d); nothing sent", what, v, lo, hi);
        return false;
    }
    *out = static_cast<int>(std::trunc(v));
    // With lo 1, 0.5 passes the first test but truncates to 0 and is refused here; with lo 0, -0.5
    // becomes 0 and is accepted.
    if (*out < lo || *out > hi) {  // -0.5 truncates to 0 but lo may be 1
        host::error(o, "%s %g is out of range (%d to %d); nothing sent", what, v, lo, hi);
        return false;
    }
    return true;
}

bool read_in_range(const host::Object* o, const host::Atom& a, const char* what, int lo, int hi, int* out) {
    if (!a.is_number()) {
        host::error(o, "%s must be a number from %d to %d, not %s; nothing sent", what, lo, hi,
                    host::atom_to_text(a).c_str());
        return false;
    }
    // Integers are compared at full width before narrowing, so 4294967297 is refused instead of
    // wrapping to 1.
    if (a.type == host::AtomType::integer) {
        if (a.v.i < lo || a.v.i > hi) {
            host::error(o, "%s %lld is out of range (%d to %d); nothing sent", what, static_cast<long long>(a.v.i), lo, hi);
            return false;
        }
        *out = static_cast<int>(a.v.i);
        return true;
    }
    return read_in_range(o, a.as_float(), what, lo, hi, out);
}

// Gives the number of data bytes that follow a status byte, or -1 for sysex, whose length is not
// fixed. A data byte also gives 0, as a status that stands alone does, so callers cannot tell the
// two apart by the result.
int data_bytes_after(std::uint8_t status) {
    if (status < 0x80) return 0;
    // Channel messages are told apart by the high nibble alone: 0x93 masks to 0x90 and gives 2.
    // The 0xF0 group has no channel, so it goes on to the switch on the whole byte.
    switch (status & 0xF0) {
        case 0xC0:
        case 0xD0: return 1;
        case 0xF0: break;
        default: return 2;
    }
    switch (status) {
        case 0xF0: return -1;
        case 0xF1:
        case 0xF3: return 1;
        case 0xF2: return 2;
        default: return 0;
    }
}

}  // namespace midi

// C linkage keeps the exported name unmangled. The texts come last because document_classes finds
// only classes that are already registered.
extern "C" HOST_EXPORT void ext_main(void*) {
    midi::inputs_setup();
    midi::outputs_setup();
    document_classes();
}

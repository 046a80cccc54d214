// The *out boxes: each builds whole MIDI messages and hands them to the carrier's sink (midi.h) at
// the logical time it sends; without a sink (no --live, no --midi-out) nothing goes anywhere.
//
//   noteout [channel]:              left: note (sends), or a list note velocity [channel];
//                                   then velocity, channel (stored)
//   ctlout  [controller] [channel]: left: value (sends), or a list value controller [channel];
//                                   then controller, channel
//   bendout [channel]:              left: 0..16383 (sends; 8192 is the centre); right: channel
//   pgmout  [channel]:              left: program 0..127 (sends); right: channel
//   midiout:                        bytes, as ints or lists, gathered into whole messages: a status
//                                   byte starts one, data bytes complete it (running status goes on
//                                   after a channel message), sysex runs from 0xF0 to 0xF7
//                                   (at most 4096 bytes), real-time bytes 0xF8..0xFF go out alone.
// Every value is range checked: a note, velocity, controller, controller value or program outside
// 0..127, a bend outside 0..16383, a channel outside 1..16 or a byte outside 0..255 is refused with
// an error naming the box, and nothing is sent (a stored value keeps its old one). Velocity 0 sends
// a note-on with velocity 0, which every receiver takes as a note-off.
#include <cstdio>
#include <vector>

#include "midi.h"

namespace {

using host::Atom;
using host::Atoms;
using host::Symbol;

using midi::Kind;
using midi::KindInfo;

constexpr KindInfo kKinds[] = {{"noteout", Kind::note, 3}, {"ctlout", Kind::ctl, 3}, {"bendout", Kind::bend, 2},
                               {"pgmout", Kind::pgm, 2},   {"midiout", Kind::raw, 1}};

constexpr std::size_t kMaxSysex = 4096;

struct out_box {
    host::Object head;
    Kind kind;
    int channel;     // 1..16
    int second;      // noteout: velocity; ctlout: controller
    // midiout: the message being gathered (status first), and the running status.
    std::vector<std::uint8_t>* pending;
    std::uint8_t running;
};
host::Class* s_classes[std::size(kKinds)] = {};

out_box* out_new(Symbol* name, Atoms args) {
    const std::size_t k = midi::kind_index(kKinds, name);
    auto* x = host::object_alloc<out_box>(s_classes[k]);
    if (!x) return nullptr;
    x->kind = kKinds[k].kind;
    x->channel = 1;
    x->second = x->kind == Kind::note ? 64 : 0;
    x->pending = new std::vector<std::uint8_t>;
    x->running = 0;
    args = args.first(static_cast<std::size_t>(host::attr_args_offset(args)));
    auto arg = [&](std::size_t at, const char* what, int lo, int hi, int* into) {
        int v = 0;
        if (at < args.size() && midi::read_in_range(host::as_object(x), args[at], what, lo, hi, &v)) *into = v;
    };
    if (x->kind == Kind::ctl) {
        arg(0, "controller", 0, 127, &x->second);
        arg(1, "channel", 1, 16, &x->channel);
    } else if (x->kind != Kind::raw) {
        arg(0, "channel", 1, 16, &x->channel);
    }
    for (int i = 1; i < kKinds[k].ports; ++i) host::inlet_new_proxy(host::as_object(x), i);
    return x;
}

void out_free(out_box* x) { delete x->pending; }

void out_assist(out_box* x, host::AssistKind kind, std::int64_t index, char* text) {
    const char* s = "MIDI goes out through the runner (--live ports, --midi-out)";
    if (kind == host::AssistKind::inlet) {
        switch (x->kind) {
            case Kind::note: s = index == 0 ? "Note Number (sends), or note velocity [channel]" : index == 1 ? "Velocity" : "Channel"; break;
            case Kind::ctl: s = index == 0 ? "Controller Value (sends), or value controller [channel]" : index == 1 ? "Controller Number" : "Channel"; break;
            case Kind::bend: s = index == 0 ? "Pitch Bend 0 to 16383 (sends)" : "Channel"; break;
            case Kind::pgm: s = index == 0 ? "Program 0 to 127 (sends)" : "Channel"; break;
            case Kind::raw: s = "MIDI Bytes"; break;
        }
    }
    std::snprintf(text, host::kAssistTextSize, "%s", s);
}

void emit(std::initializer_list<std::uint8_t> bytes) { midi::send_to_sink(bytes.begin(), bytes.size()); }

// The left inlet's value, with the stored ones; the message goes out once all are in range.
void out_send(out_box* x, const Atom& value) {
    const host::Object* o = host::as_object(x);
    const auto status = [x](int type) { return static_cast<std::uint8_t>(type | (x->channel - 1)); };
    int v = 0;
    switch (x->kind) {
        case Kind::note:
            if (midi::read_in_range(o, value, "note", 0, 127, &v))
                emit({status(0x90), static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(x->second)});
            return;
        case Kind::ctl:
            if (midi::read_in_range(o, value, "controller value", 0, 127, &v))
                emit({status(0xB0), static_cast<std::uint8_t>(x->second), static_cast<std::uint8_t>(v)});
            return;
        case Kind::bend:
            if (midi::read_in_range(o, value, "bend", 0, 16383, &v))
                emit({status(0xE0), static_cast<std::uint8_t>(v & 0x7F), static_cast<std::uint8_t>(v >> 7)});
            return;
        case Kind::pgm:
            if (midi::read_in_range(o, value, "program", 0, 127, &v)) emit({status(0xC0), static_cast<std::uint8_t>(v)});
            return;
        case Kind::raw: return;
    }
}

// midiout: one byte into the message being gathered.
void raw_byte(out_box* x, std::uint8_t b) {
    std::vector<std::uint8_t>& m = *x->pending;
    if (b >= 0xF8) {  // real-time: alone, even inside a sysex
        emit({b});
        return;
    }
    if (b >= 0x80) {
        if (!m.empty() && m[0] == 0xF0 && b == 0xF7) {
            m.push_back(b);
            midi::send_to_sink(m.data(), m.size());
            m.clear();
            return;
        }
        if (!m.empty()) host::error(host::as_object(x), "an unfinished message (status %d) was cut by status %d; dropped", m[0], b);
        m.assign(1, b);
        x->running = b < 0xF0 ? b : 0;  // system messages end running status
    } else if (m.empty()) {
        if (!x->running) {
            host::error(host::as_object(x), "data byte %d without a status byte; dropped", b);
            return;
        }
        m.assign(1, x->running);
        m.push_back(b);
    } else if (m[0] == 0xF0) {
        if (m.size() >= kMaxSysex) {
            host::error(host::as_object(x), "sysex longer than %zu bytes; dropped", kMaxSysex);
            m.clear();
            return;
        }
        m.push_back(b);
        return;
    } else {
        m.push_back(b);
    }
    const int needed = midi::data_bytes_after(m[0]);
    if (needed >= 0 && m.size() == static_cast<std::size_t>(needed) + 1) {
        midi::send_to_sink(m.data(), m.size());
        m.clear();
    }
}

void raw_atoms(out_box* x, Atoms args) {
    for (const Atom& a : args) {
        int v = 0;
        if (!midi::read_in_range(host::as_object(x), a, "byte", 0, 255, &v)) return;
        raw_byte(x, static_cast<std::uint8_t>(v));
    }
}

// A number at inlet k: the left one sends, the others store.
void out_number(out_box* x, const Atom& a) {
    if (x->kind == Kind::raw) {
        raw_atoms(x, Atoms(&a, 1));
        return;
    }
    const int inlet = host::current_inlet(host::as_object(x));
    if (inlet == 0) {
        out_send(x, a);
        return;
    }
    const host::Object* o = host::as_object(x);
    const bool channel_inlet = inlet == 2 || x->kind == Kind::bend || x->kind == Kind::pgm;
    int v = 0;
    if (channel_inlet) {
        if (midi::read_in_range(o, a, "channel", 1, 16, &v)) x->channel = v;
    } else if (midi::read_in_range(o, a, x->kind == Kind::note ? "velocity" : "controller", 0, 127, &v)) {
        x->second = v;
    }
}

void out_int(out_box* x, std::int64_t v) { out_number(x, Atom::of_int(v)); }
void out_float(out_box* x, double v) { out_number(x, Atom::of_float(v)); }

// A list at the left inlet sets the stored values from its later elements, then sends its first;
// nothing is stored or sent unless every element is in range.
void out_list(out_box* x, Symbol*, Atoms args) {
    if (args.empty()) return;
    if (x->kind == Kind::raw) {
        raw_atoms(x, args);
        return;
    }
    if (host::current_inlet(host::as_object(x)) != 0 || args.size() == 1) {
        out_number(x, args[0]);
        return;
    }
    const host::Object* o = host::as_object(x);
    int second = x->second, channel = x->channel, v = 0;
    const bool has_second = x->kind == Kind::note || x->kind == Kind::ctl;
    std::size_t k = 1;
    if (has_second) {
        if (!midi::read_in_range(o, args[k], x->kind == Kind::note ? "velocity" : "controller", 0, 127, &second)) return;
        ++k;
    }
    if (k < args.size() && !midi::read_in_range(o, args[k], "channel", 1, 16, &channel)) return;
    if (!midi::read_in_range(o, args[0], x->kind == Kind::note ? "note" : x->kind == Kind::ctl ? "controller value"
                                         : x->kind == Kind::bend ? "bend" : "program",
                             0, x->kind == Kind::bend ? 16383 : 127, &v))
        return;
    x->second = second;
    x->channel = channel;
    out_send(x, args[0]);
}

}  // namespace

namespace midi {
void outputs_setup() {
    for (std::size_t k = 0; k < std::size(kKinds); ++k) {
        host::Class* c = host::class_new<out_new, out_free>(kKinds[k].name);
        host::class_add_method<out_int>(c, "int");
        host::class_add_method<out_float>(c, "float");
        host::class_add_method<out_list>(c, "list");
        host::class_add_method<out_assist>(c, "assist");
        if (kKinds[k].kind == Kind::raw) {
            host::class_method_doc(c, "int", "one byte, 0 to 255, into the message being gathered");
            host::class_method_doc(c, "float", "one byte (truncated)");
            host::class_method_doc(c, "list", "bytes in order");
        } else {
            host::class_method_doc(c, "int", "left inlet: sends with the stored values; other inlets: stores the value");
            host::class_method_doc(c, "float", "as int (truncated toward zero)");
            host::class_method_doc(c, "list", kKinds[k].kind == Kind::note  ? "note velocity [channel]: stores, then sends"
                                              : kKinds[k].kind == Kind::ctl ? "value controller [channel]: stores, then sends"
                                                                            : "value [channel]: stores, then sends");
        }
        host::class_register(c, host::Namespace::box);
        s_classes[k] = c;
    }
}
}  // namespace midi

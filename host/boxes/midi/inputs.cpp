// The *in boxes and the hub that hands them incoming MIDI.
//
// The hub, registered as "midi-in" when the module loads, takes "midi <bytes>" (one whole message)
// on the main or the scheduler thread and delivers it to every *in box alive, in creation order.
// Boxes are made and freed on the main thread, so the list is locked; a delivery copies it, and
// before each box looks again (under the lock) that it is still there, then sends without the lock,
// so that what a box's outlets reach may make or free boxes, or take MIDI in again.
//
// What each box puts out, right to left (the leftmost outlet last):
//   notein  [channel]:             note, velocity (note-on with velocity 0 and note-off: 0), channel
//   ctlin   [controller] [channel]: value, controller, channel
//   bendin  [channel]:             value 0..16383 (8192: centre), channel
//   pgmin   [channel]:             program 0..127, channel
//   midiin:                        every byte of every message, in order
// A channel argument of 0 (or none) hears every channel, a controller of -1 (or none) every
// controller. Arguments out of range are reported and the default is used.
#include <algorithm>
#include <cstdio>
#include <mutex>
#include <vector>

#include "midi.h"
#include "host/registry.h"

namespace {

using host::Atoms;
using host::Symbol;

using midi::Kind;
using midi::KindInfo;

constexpr KindInfo kKinds[] = {{"notein", Kind::note, 3}, {"ctlin", Kind::ctl, 3}, {"bendin", Kind::bend, 2},
                               {"pgmin", Kind::pgm, 2},   {"midiin", Kind::raw, 1}};

struct in_box {
    host::Object head;
    Kind kind;
    int channel;     // 1..16, 0: every channel
    int controller;  // ctlin: 0..127, -1: every controller
    host::Outlet* outs[3];
};
host::Class* s_classes[std::size(kKinds)] = {};

struct InBoxes {
    std::mutex mutex;
    std::vector<in_box*> boxes;
    bool has(in_box* x) {
        std::lock_guard lock(mutex);
        return std::find(boxes.begin(), boxes.end(), x) != boxes.end();
    }
};
InBoxes& in_boxes() {
    static auto* b = new InBoxes;
    return *b;
}

// An argument in lo..hi, or the default with an error naming the box.
int argument(in_box* x, Atoms args, std::size_t k, const char* what, int lo, int hi, int fallback) {
    if (k >= args.size()) return fallback;
    if (!args[k].is_number() || args[k].as_float() < lo || args[k].as_float() > hi) {
        host::error(host::as_object(x), "%s %s is out of range (%d to %d); using %d", what,
                    host::atom_to_text(args[k]).c_str(), lo, hi, fallback);
        return fallback;
    }
    return static_cast<int>(args[k].as_int());
}

in_box* in_new(Symbol* name, Atoms args) {
    const std::size_t k = midi::kind_index(kKinds, name);
    auto* x = host::object_alloc<in_box>(s_classes[k]);
    if (!x) return nullptr;
    x->kind = kKinds[k].kind;
    x->channel = 0;
    x->controller = -1;
    args = args.first(static_cast<std::size_t>(host::attr_args_offset(args)));
    if (x->kind == Kind::ctl) {
        x->controller = argument(x, args, 0, "controller", -1, 127, -1);
        x->channel = argument(x, args, 1, "channel", 0, 16, 0);
    } else if (x->kind != Kind::raw) {
        x->channel = argument(x, args, 0, "channel", 0, 16, 0);
    }
    std::fill(std::begin(x->outs), std::end(x->outs), nullptr);
    // Each new outlet goes to the left of those made before it.
    for (int o = kKinds[k].ports - 1; o >= 0; --o) x->outs[o] = host::outlet_new(host::as_object(x), nullptr);
    auto& list = in_boxes();
    std::lock_guard lock(list.mutex);
    list.boxes.push_back(x);
    return x;
}

void in_free(in_box* x) {
    auto& list = in_boxes();
    std::lock_guard lock(list.mutex);
    list.boxes.erase(std::remove(list.boxes.begin(), list.boxes.end(), x), list.boxes.end());
}

void in_assist(in_box* x, host::AssistKind kind, std::int64_t index, char* text) {
    const char* s = "MIDI comes in through the runner (--live ports, --midi-in)";
    if (kind == host::AssistKind::outlet) {
        switch (x->kind) {
            case Kind::note: s = index == 0 ? "Note Number" : index == 1 ? "Velocity (0: Note Off)" : "Channel"; break;
            case Kind::ctl: s = index == 0 ? "Controller Value" : index == 1 ? "Controller Number" : "Channel"; break;
            case Kind::bend: s = index == 0 ? "Pitch Bend (0 to 16383)" : "Channel"; break;
            case Kind::pgm: s = index == 0 ? "Program (0 to 127)" : "Channel"; break;
            case Kind::raw: s = "MIDI Byte"; break;
        }
    }
    std::snprintf(text, host::kAssistTextSize, "%s", s);
}

// What one box makes of one message.
void in_deliver(in_box* x, const std::uint8_t* b, std::size_t size) {
    if (x->kind == Kind::raw) {
        for (std::size_t k = 0; k < size; ++k) host::send_int(x->outs[0], b[k]);
        return;
    }
    if (size < 2 || b[0] < 0x80 || b[0] >= 0xF0) return;
    const int type = b[0] & 0xF0;
    const int channel = (b[0] & 0x0F) + 1;
    if (x->channel != 0 && x->channel != channel) return;
    switch (x->kind) {
        case Kind::note:
            if ((type != 0x90 && type != 0x80) || size < 3) return;
            host::send_int(x->outs[2], channel);
            host::send_int(x->outs[1], type == 0x80 ? 0 : b[2]);
            host::send_int(x->outs[0], b[1]);
            return;
        case Kind::ctl:
            if (type != 0xB0 || size < 3 || (x->controller >= 0 && x->controller != b[1])) return;
            host::send_int(x->outs[2], channel);
            host::send_int(x->outs[1], b[1]);
            host::send_int(x->outs[0], b[2]);
            return;
        case Kind::bend:
            if (type != 0xE0 || size < 3) return;
            host::send_int(x->outs[1], channel);
            host::send_int(x->outs[0], b[1] | (b[2] << 7));
            return;
        case Kind::pgm:
            if (type != 0xC0) return;
            host::send_int(x->outs[1], channel);
            host::send_int(x->outs[0], b[1]);
            return;
        case Kind::raw: return;
    }
}

// ---------------------------------------------------------------- the hub

struct hub {
    host::Object head;
};
host::Class* s_hub_class = nullptr;

hub* hub_new(Symbol*, Atoms) { return host::object_alloc<hub>(s_hub_class); }
void hub_free(hub*) {}

// "midi <bytes>": bytes that are not 0..255 make the message refused (the carrier checks what it
// reads; this guards what a patch or a test sends by hand).
void hub_midi(hub* x, Symbol*, Atoms args) {
    std::vector<std::uint8_t> bytes;
    bytes.reserve(args.size());
    for (const host::Atom& a : args) {
        if (a.type != host::AtomType::integer || a.v.i < 0 || a.v.i > 255) {
            host::error(host::as_object(x), "midi: %s is not a byte; message dropped", host::atom_to_text(a).c_str());
            return;
        }
        bytes.push_back(static_cast<std::uint8_t>(a.v.i));
    }
    if (bytes.empty() || bytes[0] < 0x80) return;
    std::vector<in_box*> targets;
    {
        auto& list = in_boxes();
        std::lock_guard lock(list.mutex);
        targets = list.boxes;
    }
    for (in_box* target : targets)
        if (in_boxes().has(target)) in_deliver(target, bytes.data(), bytes.size());
}

}  // namespace

namespace midi {
void inputs_setup() {
    for (std::size_t k = 0; k < std::size(kKinds); ++k) {
        host::Class* c = host::class_new<in_new, in_free>(kKinds[k].name);
        host::class_add_method<in_assist>(c, "assist");
        host::class_register(c, host::Namespace::box);
        s_classes[k] = c;
    }
    s_hub_class = host::class_new<hub_new, hub_free>("midi-hub");
    host::class_add_method<hub_midi>(s_hub_class, "midi");
    host::class_register(s_hub_class, host::Namespace::nobox);
    host::Object* h = host::object_new(host::Namespace::nobox, host::intern("midi-hub"), {});
    if (h) host::registry_add(host::Namespace::nobox, host::intern(kHubName), h);
}
}  // namespace midi

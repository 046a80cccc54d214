// The runner's side of MIDI: the sink object the *out boxes send to, delivery to the midi module's
// hub, and the offline files (--midi-in, --midi-out).
#include "midi_io.h"

#include <ostream>

#include "host/clock.h"
#include "host/host.h"
#include "host/registry.h"
#include "host/runtime.h"

namespace {

constexpr const char* kHubName = "midi-in";
constexpr const char* kSinkName = "midi-out";

struct sink_obj {
    host::Object head;
    MidiSink* owner;
};
host::Class* s_sink_class = nullptr;

// The owner starts null and is filled in by the MidiSink constructor after the object exists;
// until then sink_midi drops what it receives.
sink_obj* sink_new(host::Symbol*, host::Atoms) {
    auto* x = host::object_alloc<sink_obj>(s_sink_class);
    if (x) x->owner = nullptr;
    return x;
}
void sink_free(sink_obj*) {}

void sink_midi(sink_obj* x, host::Symbol*, host::Atoms args) {
    std::vector<std::uint8_t> bytes;
    bytes.reserve(args.size());
    for (const host::Atom& a : args) {
        // One bad atom drops the whole message, so a partial one is not passed on: 144 60 256
        // delivers nothing, since 256 does not fit a byte.
        if (a.type != host::AtomType::integer || a.v.i < 0 || a.v.i > 255) return;
        bytes.push_back(static_cast<std::uint8_t>(a.v.i));
    }
    if (x->owner && !bytes.empty()) x->owner->on_message(host::logical_time(), bytes.data(), bytes.size());
}

}  // namespace

bool midi_hub_present() { return host::registry_lookup(host::Namespace::nobox, host::intern(kHubName)) != nullptr; }

bool midi_deliver(const std::uint8_t* bytes, std::size_t size) {
    host::Object* hub = host::registry_lookup(host::Namespace::nobox, host::intern(kHubName));
    if (!hub) return false;
    // Messages of up to 64 bytes are built on the stack; longer ones go to `more`. Both are
    // declared out here because `view` only points into them and they must last until object_send
    // returns.
    host::Atom atoms[64];
    host::AtomVector more;
    host::Atoms view;
    if (size <= 64) {
        for (std::size_t k = 0; k < size; ++k) atoms[k] = host::Atom::of_int(bytes[k]);
        view = host::Atoms(atoms, size);
    } else {
        for (std::size_t k = 0; k < size; ++k) more.push_back(host::Atom::of_int(bytes[k]));
        view = host::Atoms(more.data(), more.size());
    }
    host::object_send(hub, host::intern("midi"), view);
    return true;
}

MidiSink::MidiSink(Handler handler) : on_message(std::move(handler)) {
    // The class is made by the first sink and reused by later ones.
    if (!s_sink_class) {
        s_sink_class = host::class_new<sink_new, sink_free>("patchrun-midi-sink");
        host::class_add_method<sink_midi>(s_sink_class, "midi");
        host::class_register(s_sink_class, host::Namespace::nobox);
    }
    object_ = host::object_new(host::Namespace::nobox, host::intern("patchrun-midi-sink"), {});
    if (!object_) return;
    // The cast relies on `head` being the first member of sink_obj. The owner is set before the
    // name is registered, so whoever finds the sink by name finds it ready.
    reinterpret_cast<sink_obj*>(object_)->owner = this;
    host::registry_add(host::Namespace::nobox, host::intern(kSinkName), object_);
}

MidiSink::~MidiSink() {
    if (object_) host::object_free(object_);
}

int schedule_midi_file(const std::string& path, std::ostream& err, double* last_ms) {
    MidiFile file;
    std::string why;
    if (!midi_file_read(path, &file, &why)) {
        err << "patchrun: --midi-in: " << why << "\n";
        return 1;
    }
    if (!midi_hub_present())
        err << "patchrun: warning: --midi-in: the patch has no MIDI input boxes (notein, ctlin, bendin, pgmin, midiin)\n";
    *last_ms = 0;
    for (MidiFileEvent& e : file.events) {
        // An event without bytes is neither scheduled nor allowed to move `last_ms`.
        if (e.bytes.empty()) continue;
        *last_ms = std::max(*last_ms, e.ms);
        // The closure takes over the bytes because `file` is gone by the time it runs.
        host::runtime::schedule_at(e.ms, [bytes = std::move(e.bytes)] { midi_deliver(bytes.data(), bytes.size()); });
    }
    return 0;
}

MidiFileOut::MidiFileOut()
    : sink_([this](double ms, const std::uint8_t* bytes, std::size_t size) {
          // The bytes are copied because the pointer leads into a vector local to sink_midi.
          // `messages_` is declared before `sink_`, so it exists before the first message can
          // arrive and outlives the sink.
          messages_.push_back({ms, std::vector<std::uint8_t>(bytes, bytes + size)});
      }) {}

int MidiFileOut::write(const std::string& path, double bpm, std::ostream& err) const {
    std::string why;
    std::size_t skipped = 0;
    if (!midi_file_write(path, messages_, bpm, &why, &skipped)) {
        err << "patchrun: --midi-out: " << why << "\n";
        return 1;
    }
    // Skipped messages are only reported; the file was written and the result is still 0.
    if (skipped > 0)
        err << "patchrun: --midi-out: " << skipped << " system message" << (skipped == 1 ? "" : "s")
            << " left out (a MIDI file holds channel messages and sysex)\n";
    return 0;
}

// The runtime's "samples~" box: declares a named sample buffer for as long as the box lives.
//
//   samples~ <name> [file] [@size <frames>] [@channels <n>] [@rate <Hz>]
//
// Without a file the buffer starts silent with the shape the settings give (0 frames, 1 channel,
// the current sample rate by default); with one it holds the file's content, and settings given as
// well apply to it afterwards. Boxes declaring the same name share one buffer, which goes away with
// the last of them. Messages: "read <file>" replaces the content with a file's, "clear" silences
// it, "dblclick" posts its summary; "size", "channels" and "rate" are attributes, set by a message
// of that name or an "@" setting and read back from the buffer. Changes that arrive on another
// thread are carried out on the main thread. A buffer holds at most kBufferSampleLimit samples
// (frames x channels); errors about a box's buffer start with its name.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "host/buffer.h"
#include "host/buffer_registry.h"
#include "host/dsp.h"
#include "host/files.h"
#include "host/value.h"
#include "boxes/boxes.h"

namespace host {
namespace {

// A sound file a box names, found by the host's rule (beside the box's patch file, along the search
// path, in the working folder); when it is found nowhere, the name as given, and in `tried` the
// places looked in.
std::filesystem::path sound_file(const Object* box, const char* name, std::string* tried) {
    if (auto ref = locate_file_for(box, name, {}, tried)) {
        tried->clear();
        return path_file(ref->path, ref->name);
    }
    return name;
}

struct samples_box {
    Object head;
    SampleBuffer* buffer;  // one declaration, dropped by the destructor
};

Class* s_buffer_class = nullptr;
Symbol* ps_read = nullptr;
Symbol* ps_clear = nullptr;
Symbol* ps_size = nullptr;
Symbol* ps_channels = nullptr;
Symbol* ps_rate = nullptr;

// The value of the last creation setting "@<name> <number>", or `fallback`.
double creation_setting(Atoms args, const char* name, double fallback) {
    double v = fallback;
    for (auto k = static_cast<std::size_t>(attr_args_offset(args)); k + 1 < args.size(); ++k) {
        const Atom& a = args[k];
        if (a.is_symbol() && a.v.s->name[0] == '@' && std::strcmp(a.v.s->name + 1, name) == 0 && args[k + 1].is_number())
            v = args[k + 1].as_float();
    }
    return v;
}

samples_box* samples_box_new(Symbol*, Atoms args) {
    long n = attr_args_offset(args);
    if (n < 1 || n > 2 || !args[0].is_symbol() || !args[0].v.s->name[0] || (n == 2 && !args[1].is_symbol())) {
        error(nullptr, "samples~: needs a buffer name, then optionally a file name (got \"%s\")",
              atoms_to_text(args.first(static_cast<std::size_t>(n))).c_str());
        return nullptr;
    }
    // The shape the "@" settings ask for, so that the buffer is made once; the runtime applies the
    // settings afterwards, which then changes nothing.
    Symbol* name = args[0].v.s;
    std::int64_t frames = std::max<std::int64_t>(0, saturating_int(creation_setting(args, "size", 0)));
    std::int64_t channels = std::max<std::int64_t>(1, saturating_int(creation_setting(args, "channels", 1)));
    double rate = creation_setting(args, "rate", sample_rate());
    if (!(rate > 0.0) || !std::isfinite(rate)) rate = sample_rate();
    std::string why;
    SampleBuffer* b = runtime::buffer_create(name, frames, channels, rate, &why);
    if (!b) {
        error(nullptr, "samples~ %s: %s", name->name, why.c_str());
        return nullptr;
    }
    auto* x = object_alloc<samples_box>(s_buffer_class);
    x->buffer = b;
    std::string tried;
    if (n == 2 && runtime::buffer_load_file(b, sound_file(as_object(x), args[1].v.s->name, &tried), &why) != 0)
        error(as_object(x), "%s: %s%s%s", name->name, why.c_str(), tried.empty() ? "" : " (looked for ",
              tried.empty() ? "" : (tried + ")").c_str());
    return x;
}

void samples_box_free(samples_box* x) { runtime::buffer_free(x->buffer); }

// Carries out a change on the main thread.
void samples_box_change(samples_box* x, Symbol* s, Atoms args) {
    std::string why, tried;
    int result = 0;
    if (s == ps_read) result = runtime::buffer_load_file(x->buffer, sound_file(as_object(x), args[0].v.s->name, &tried), &why);
    else if (s == ps_clear) result = runtime::buffer_clear(x->buffer, &why);
    else if (s == ps_size) result = runtime::buffer_resize(x->buffer, args[0].as_int(), &why);
    else if (s == ps_channels) result = runtime::buffer_set_channels(x->buffer, args[0].as_int(), &why);
    else if (s == ps_rate) result = runtime::buffer_set_sample_rate(x->buffer, args[0].as_float(), &why);
    if (result != 0 && !tried.empty()) why += " (looked for " + tried + ")";
    if (result != 0) error(as_object(x), "%s: %s: %s", buffer_name(x->buffer)->name, s->name, why.c_str());
}

void samples_box_read(samples_box* x, Symbol* file) {
    if (!file->name[0]) {
        error(as_object(x), "read: needs a file name");
        return;
    }
    Atom a = Atom::of_symbol(file);
    defer<samples_box_change>(as_object(x), ps_read, Atoms(&a, 1));
}

void samples_box_clear(samples_box* x) { defer<samples_box_change>(as_object(x), ps_clear, {}); }

void samples_box_dblclick(samples_box* x) { buffer_view(x->buffer); }

void samples_box_assist(samples_box*, AssistKind kind, std::int64_t, char* text) {
    if (kind == AssistKind::inlet)
        std::snprintf(text, kAssistTextSize, "read, clear, size, channels, rate, dblclick");
}

void samples_box_get_size(samples_box* x, Attribute*, AtomVector& out) {
    out.push_back(Atom::of_int(buffer_frame_count(x->buffer)));
}
void samples_box_get_channels(samples_box* x, Attribute*, AtomVector& out) {
    out.push_back(Atom::of_int(buffer_channel_count(x->buffer)));
}
void samples_box_get_rate(samples_box* x, Attribute*, AtomVector& out) {
    out.push_back(Atom::of_float(buffer_sample_rate(x->buffer)));
}
// Setters get values already checked as numbers and clipped (possibly none); the change itself runs
// on the main thread.
int samples_box_set_size(samples_box* x, Attribute*, Atoms v) {
    if (v.empty()) return -1;
    defer<samples_box_change>(as_object(x), ps_size, v.first(1));
    return 0;
}
int samples_box_set_channels(samples_box* x, Attribute*, Atoms v) {
    if (v.empty()) return -1;
    defer<samples_box_change>(as_object(x), ps_channels, v.first(1));
    return 0;
}
int samples_box_set_rate(samples_box* x, Attribute*, Atoms v) {
    double rate = v.empty() ? 0.0 : v[0].as_float();
    if (!(rate > 0.0) || !std::isfinite(rate)) return -1;
    defer<samples_box_change>(as_object(x), ps_rate, v.first(1));
    return 0;
}

}  // namespace

void register_samples_box() {
    static std::once_flag once;
    std::call_once(once, [] {
        ps_read = intern("read");
        ps_clear = intern("clear");
        ps_size = intern("size");
        ps_channels = intern("channels");
        ps_rate = intern("rate");

        Class* c = class_new<samples_box_new, samples_box_free>("samples~");
        class_set_doc(c, "description", "Declares a named sample buffer, optionally read from a sound file.");
        class_set_doc(c, "arguments", "<name> [file] [@size <frames>] [@channels <n>] [@rate <Hz>]");
        class_set_doc(c, "instance", "buf");
        class_set_doc(c, "example", "box b samples~ snd examples/sounds/tones.wav;\nbox play tundal~ snd 2;\nbox o out~ 2;\nconnect play 0 o 0;\nconnect play 1 o 1;\nat 0 play start 0 500;\n");
        class_add_method<samples_box_read>(c, "read");
        class_add_method<samples_box_clear>(c, "clear");
        class_add_method<samples_box_dblclick>(c, "dblclick");
        class_add_method<samples_box_assist>(c, "assist");
        Attribute* a = class_add_accessor_attribute<samples_box_get_size, samples_box_set_size>(c, "size", AttrType::long_);
        attr_set_meta(a, "label", translate("Size in Frames")->name);
        attr_set_meta(a, "units", "frames");
        attr_set_clip(a, 0.0, std::nullopt);
        a = class_add_accessor_attribute<samples_box_get_channels, samples_box_set_channels>(c, "channels", AttrType::long_);
        attr_set_meta(a, "label", translate("Channels")->name);
        attr_set_clip(a, 1.0, std::nullopt);
        a = class_add_accessor_attribute<samples_box_get_rate, samples_box_set_rate>(c, "rate", AttrType::float64);
        attr_set_meta(a, "label", translate("Sample Rate")->name);
        attr_set_meta(a, "units", "Hz");
        class_method_doc(c, "read", "reads a sound file into the buffer");
        class_method_doc(c, "dblclick", "posts the buffer's frames, channels, rate and peak");
        class_method_doc(c, "clear", "sets every sample to 0");
        class_method_doc(c, "size", "sets the length in frames");
        class_method_doc(c, "channels", "sets the channel count");
        class_method_doc(c, "rate", "sets the sample rate");
        class_register(c, Namespace::box);
        s_buffer_class = c;
    });
}

}  // namespace host

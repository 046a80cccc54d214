// "zanth~": a voice-allocating box. Box text: zanth~ <voice count> <patch file>. Each voice is a
// patcher loaded from the file and owned by the object (its associated object); the object answers
// its parent patcher, the voice number of each voice patcher, its voices in order and its file's
// title. "mute <voice> <0|1>" (voice 0: all) or "mute <0|1>" (all) disables or enables every signal
// object inside the voice, in its subpatchers and in the voices of zanth~ boxes within it. The
// voices' timed messages are scheduled when they are loaded, relative to that time.
#include <cstdio>
#include <cstring>

#include "boxes/boxes.h"
#include "host/files.h"
#include "host/patcher.h"
#include "host/thread.h"
#include "host/value.h"
// Voices are patchers the box loads and owns, and muting sets the disabled flag in the signal header
// of every object inside them: both are the runtime's insides.
#include "audio/dsp_internal.h"
#include "core/services.h"

namespace host {
namespace {

constexpr std::int64_t kMaxVoices = 256;

struct zanth {
    Object head;
    std::int64_t count;
    Patcher** voices;     // `count` voice patchers, owned
    std::uint8_t* muted;  // per voice: 1 after "mute" (main thread)
    Symbol* title;        // the voice file's name
};

Class* s_zanth_class = nullptr;

void zanth_free(zanth* x) {
    for (std::int64_t k = x->count; k-- > 0;)
        if (x->voices[k]) object_free(patcher_as_object(x->voices[k]));
    mem_free(x->voices);
    mem_free(x->muted);
}

void apply_mute(zanth* x, std::int64_t voice, bool outer_muted);

// Sets the disabled flag of every signal object in `p` and below. A voice of an inner zanth~ stays
// disabled while it is muted itself, whatever the outer voice does.
void set_disabled_within(Patcher* p, bool disabled) {
    for (Box* b : patcher_boxes(p)) {
        Object* o = box_object(b);
        if (!o) continue;
        if (o->cls == s_zanth_class) {
            auto* inner = reinterpret_cast<zanth*>(o);
            for (std::int64_t k = 0; k < inner->count; ++k) apply_mute(inner, k, disabled);
            continue;
        }
        signal_set_disabled(o, disabled);
        for (Patcher* sub : object_subpatchers(o)) set_disabled_within(sub, disabled);
    }
}

void apply_mute(zanth* x, std::int64_t voice, bool outer_muted) {
    if (x->voices[voice]) set_disabled_within(x->voices[voice], outer_muted || x->muted[voice]);
}

// True while the voice-allocating box itself sits in a muted voice.
bool enclosing_voice_muted(zanth* x) {
    for (Patcher* p = object_patcher(&x->head); p; p = patcher_parent(p)) {
        Object* owner = patcher_assoc(p);
        if (!owner || owner->cls != s_zanth_class) continue;
        auto* outer = reinterpret_cast<zanth*>(owner);
        for (std::int64_t k = 0; k < outer->count; ++k)
            if (outer->voices[k] == p && outer->muted[k]) return true;
    }
    return false;
}

// "mute <flag>" for every voice, "mute <voice> <flag>" for one (voice 0: every voice). Carried out
// on the main thread, which owns the patchers.
void zanth_mute_apply(zanth* x, Symbol*, Atoms args) {
    auto number = [](const Atom& a) { return a.type == AtomType::integer || a.type == AtomType::real; };
    if (args.empty() || args.size() > 2 || !number(args[0]) || (args.size() == 2 && !number(args[1]))) {
        error(&x->head, "zanth~: mute needs a flag, or a voice number and a flag");
        return;
    }
    const std::int64_t voice = args.size() == 2 ? args[0].as_int() : 0;
    const bool on = args[args.size() - 1].as_float() != 0.0;
    if (voice < 0 || voice > x->count) {
        error(&x->head, "zanth~: mute: no voice %lld (1 .. %lld, or 0 for all)", static_cast<long long>(voice),
              static_cast<long long>(x->count));
        return;
    }
    const bool outer = enclosing_voice_muted(x);
    for (std::int64_t k = 0; k < x->count; ++k) {
        if (voice != 0 && k != voice - 1) continue;
        x->muted[k] = on ? 1 : 0;
        apply_mute(x, k, outer);
    }
}

void zanth_mute(zanth* x, Symbol* s, Atoms args) { defer<zanth_mute_apply>(&x->head, s, args); }

zanth* zanth_new(Symbol*, Atoms args) {
    long plain = attr_args_offset(args);
    if (plain < 2 || args[0].type != AtomType::integer || !args[1].is_symbol()) {
        error(nullptr, "zanth~ needs a voice count and a patch file");
        return nullptr;
    }
    std::int64_t n = args[0].v.i;
    if (n < 1 || n > kMaxVoices) {
        error(nullptr, "zanth~: voice count %lld is not within 1 .. %lld", static_cast<long long>(n),
              static_cast<long long>(kMaxVoices));
        return nullptr;
    }
    const char* name = args[1].v.s->name;
    std::string tried;
    auto found = locate_file_for(nullptr, name, {}, &tried);
    if (!found) {
        error(nullptr, "zanth~: cannot find the patch file \"%s\" (looked for %s)", name, tried.c_str());
        return nullptr;
    }
    auto* x = object_alloc<zanth>(s_zanth_class);
    x->voices = mem_alloc_array<Patcher*>(static_cast<std::size_t>(n));
    x->muted = mem_alloc_array<std::uint8_t>(static_cast<std::size_t>(n));
    x->title = intern(found->name);
    std::filesystem::path file = path_file(found->path, found->name);
    for (std::int64_t k = 0; k < n; ++k) {
        std::string why;
        x->voices[k] = load_owned_patcher(file, &x->head, &why);
        x->count = k + 1;
        if (!x->voices[k]) {
            error(nullptr, "zanth~: voice %lld: %s", static_cast<long long>(k + 1), why.c_str());
            object_free(&x->head);
            return nullptr;
        }
    }
    // The voices' timed messages run as a subpatcher's do, from the time the voices were loaded.
    for (std::int64_t k = 0; k < n; ++k) schedule_owned_patcher_messages(x->voices[k]);
    return x;
}

Object* zanth_parentpatcher(zanth* x) { return patcher_as_object(object_patcher(&x->head)); }

std::int64_t zanth_getindex(zanth* x, Object* patcher) {
    for (std::int64_t k = 0; k < x->count; ++k)
        if (patcher_as_object(x->voices[k]) == patcher) return k + 1;
    return 0;
}

Object* zanth_subpatcher(zanth* x, std::int64_t index) {
    return index >= 0 && index < x->count ? patcher_as_object(x->voices[index]) : nullptr;
}

void zanth_title_get(zanth* x, Attribute*, AtomVector& out) { out.push_back(Atom::of_symbol(x->title)); }
int zanth_title_set(zanth*, Attribute*, Atoms) { return -1; }  // follows the file

void zanth_assist(zanth*, AssistKind kind, std::int64_t, char* text) {
    if (kind == AssistKind::inlet) std::snprintf(text, kAssistTextSize, "Messages to the Voice Host");
}

}  // namespace

void register_voice_box() {
    Class* c = class_new<zanth_new, zanth_free>("zanth~");
    class_set_doc(c, "description", "Voices: loads a patch file once per voice (1 to 256) and mutes or unmutes them.");
    class_set_doc(c, "arguments", "<count> <file>");
    class_set_doc(c, "example", "box v zanth~ 2 examples/voice.patch;\nat 500 v mute 2 1;\n");
    class_set_doc(c, "instance", "2 describe-voice.patch");
    class_add_method<zanth_parentpatcher>(c, "parentpatcher");
    class_add_method<zanth_getindex>(c, "getindex");
    class_add_method<zanth_subpatcher>(c, "subpatcher");
    class_add_method<zanth_mute>(c, "mute");
    class_add_method<zanth_assist>(c, "assist");
    Attribute* title = class_add_accessor_attribute<zanth_title_get, zanth_title_set>(c, "title", AttrType::symbol);
    attr_set_meta(title, "label", "Title (the Voice File's Name)");
    class_method_doc(c, "mute", "mute <voice> <0|1> (voice 0: all), or mute <0|1> for every voice");
    class_register(c, Namespace::box);
    s_zanth_class = c;
}

}  // namespace host

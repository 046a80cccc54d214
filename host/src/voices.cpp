// "zanth~": a voice-allocating box. Box text: zanth~ <voice count> <patch file>. Each voice is a
// patcher loaded from the file and owned by the object (its associated object); the object answers
// its parent patcher, the voice number of each voice patcher, its voices in order and its file's
// title.
#include <cstdio>
#include <cstring>

#include "host/files.h"
#include "host/value.h"
#include "services.h"

namespace host {
namespace {

constexpr std::int64_t kMaxVoices = 256;

struct zanth {
    Object head;
    std::int64_t count;
    Patcher** voices;  // `count` voice patchers, owned
    Symbol* title;     // the voice file's name
};

Class* s_zanth_class = nullptr;

void zanth_free(zanth* x) {
    for (std::int64_t k = x->count; k-- > 0;)
        if (x->voices[k]) object_free(patcher_as_object(x->voices[k]));
    mem_free(x->voices);
}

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
    auto found = locate_file(name, {});
    if (!found) {
        error(nullptr, "zanth~: cannot find the patch file \"%s\"", name);
        return nullptr;
    }
    auto* x = object_alloc<zanth>(s_zanth_class);
    x->voices = mem_alloc_array<Patcher*>(static_cast<std::size_t>(n));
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

void register_voice_class() {
    Class* c = class_new<zanth_new, zanth_free>("zanth~");
    class_add_method<zanth_parentpatcher>(c, "parentpatcher");
    class_add_method<zanth_getindex>(c, "getindex");
    class_add_method<zanth_subpatcher>(c, "subpatcher");
    class_add_method<zanth_assist>(c, "assist");
    class_add_accessor_attribute<zanth_title_get, zanth_title_set>(c, "title", AttrType::symbol);
    class_register(c, Namespace::box);
    s_zanth_class = c;
}

}  // namespace host

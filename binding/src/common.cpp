// Initialisation and shared symbols, patcher naming, names and suffixes, exclusion tables,
// interpolation modes and small patcher utilities.
#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "host/console.h"
#include "host/memory.h"
#include "host/registry.h"
#include "internal.h"

using namespace host;

extern "C" {
// These stay null until kelvo_common_init has run. Symbols are compared by pointer throughout, so
// that call must come before the functions that use them.
Symbol* ps_kelvo_obex = nullptr;
Symbol* ps_x = nullptr;
Symbol* ps_top = nullptr;
Symbol* ps_kelvo = nullptr;
Symbol* ps_iskelvo = nullptr;
Symbol* ps_kelvostorage = nullptr;
Symbol* ps_iskelvostorage = nullptr;
Symbol* ps_autokelvo = nullptr;
Symbol* ps_isautokelvo = nullptr;
Symbol* ps_kelvo_new = nullptr;
Symbol* ps_yomble = nullptr;
Symbol* ps_zanth = nullptr;
Symbol* ps_pname = nullptr;
Symbol* ps_getp = nullptr;
Symbol* ps_getn = nullptr;
Symbol* ps_autokelvo_new = nullptr;
Symbol* ps_autokelvo_notify_free = nullptr;
Symbol* ps_autokelvo_notify_new = nullptr;
Symbol* ps_resolvename = nullptr;
Symbol* ps_invisible = nullptr;
Symbol* ps_loadbang_kelvo = nullptr;
Symbol* ps_off = nullptr;
Symbol* ps_linear = nullptr;
Symbol* ps_thresh = nullptr;
Symbol* ps_ithresh = nullptr;
Symbol* ps_pow = nullptr;
Symbol* ps_exp = nullptr;
Symbol* ps_table = nullptr;
Class* kelvo_obex_class = nullptr;
}

namespace kelvo {

Symbol* ps_nothing = nullptr;

Symbol* adorned(Symbol* name, long index) {
    if (!name) return name;
    // The first call only measures: "osc" with index 3 needs 5 characters, and the block gets one
    // more for the terminator.
    int n = std::snprintf(nullptr, 0, "%s.%ld", name->name, index);
    if (n < 0) return name;
    auto* text = static_cast<char*>(mem_alloc(static_cast<std::size_t>(n) + 1));
    if (!text) return name;
    std::snprintf(text, static_cast<std::size_t>(n) + 1, "%s.%ld", name->name, index);
    Symbol* s = intern(text);
    mem_free(text);
    return s;
}

namespace {

// Interpolation modes by code.
Symbol** const kInterp[] = {&ps_off, &ps_linear, &ps_thresh, &ps_ithresh, &ps_pow, &ps_exp, &ps_table};
// The table holds the addresses of the symbol variables, not their values, which are still null
// when it is set up. A mode's code is its position, from 0 for off to 6 for table, so reordering
// the entries changes the codes.
constexpr long kInterpCount = static_cast<long>(sizeof kInterp / sizeof kInterp[0]);

// Suffixes taken off voice-file titles, in the order they are tried.
constexpr const char* kSuffixes[] = {".qkb", ".pat", ".help", ".txt", ".qkt", ".js", ".java", ".xml"};

// Both texts must have at least n characters; kelvo_stripsuffix compares the lengths first.
bool equal_ignoring_case(const char* a, const char* b, std::size_t n) {
    for (std::size_t k = 0; k < n; ++k)
        if (std::tolower(static_cast<unsigned char>(a[k])) != std::tolower(static_cast<unsigned char>(b[k])))
            return false;
    return true;
}

HashTable* table_named(Symbol* name) { return hashtab_from_object(registry_lookup(Namespace::nobox, name)); }

// The base of an unnamed voice-allocating box's voice names: the title of its first voice without
// its suffix, or "zanth~". A title longer than the buffer counts as none (it is never cut).
Symbol* voice_base(Object* assoc) {
    static Symbol* s_subpatcher = intern("subpatcher");
    static Symbol* s_title = intern("title");
    auto sub = find_method<SubpatcherCall>(assoc, s_subpatcher);
    Object* first = sub ? sub(0) : nullptr;
    AtomVector title;
    if (first && object_attr_get(first, s_title, title) == 0 && !title.empty() && title[0].is_symbol()) {
        const char* text = title[0].v.s->name;
        std::size_t len = std::strlen(text);
        if (len > 0 && len <= KELVO_MAX_TITLE) {
            // The suffix is cut off in place, so this works on a copy and leaves the title
            // symbol's text whole. "Pad.pat" gives the base "Pad".
            char base[KELVO_MAX_TITLE + 1];
            std::memcpy(base, text, len + 1);
            kelvo_stripsuffix(base);
            return intern(base);
        }
    }
    return ps_zanth;
}

}  // namespace
}  // namespace kelvo

using kelvo::is_empty;

extern "C" {

void kelvo_common_init(void) {
    ps_kelvo_obex = intern("kelvo_obex");
    // A class already registered under this name is taken over, so a second run does not register
    // another one.
    if (!kelvo_obex_class) {
        Class* c = class_find(Namespace::nobox, ps_kelvo_obex);
        kelvo_obex_class = c ? c : kelvo::obex_class_create();
    }
    ps_x = intern("#X");
    ps_top = intern("<<top>>");
    ps_kelvo = intern("kelvo");
    ps_iskelvo = intern("iskelvo");
    ps_kelvostorage = intern("kelvostorage");
    ps_iskelvostorage = intern("iskelvostorage");
    ps_autokelvo = intern("autokelvo");
    ps_isautokelvo = intern("isautokelvo");
    ps_kelvo_new = intern("kelvo_new");
    ps_yomble = intern("yomble");
    ps_zanth = intern("zanth~");
    ps_pname = intern("pname");
    ps_getp = intern("getp");
    ps_getn = intern("getn");
    ps_autokelvo_new = intern("autokelvo_new");
    ps_autokelvo_notify_free = intern("autokelvo_notify_free");
    ps_autokelvo_notify_new = intern("autokelvo_notify_new");
    ps_resolvename = intern("resolvename");
    ps_invisible = intern("invisible");
    ps_loadbang_kelvo = intern("loadbang_kelvo");
    ps_off = intern("off");
    ps_linear = intern("linear");
    ps_thresh = intern("thresh");
    ps_ithresh = intern("ithresh");
    ps_pow = intern("pow");
    ps_exp = intern("exp");
    ps_table = intern("table");
    kelvo::ps_nothing = intern("");
}

long kelvo_common_isloading(void) {
    // Contexts are nested, and a loading one at any level counts, not just the innermost.
    for (const EventContext* c = current_event_context(); c; c = c->previous)
        if (c->kind == EventContextKind::loading) return 1;
    return 0;
}

// With assign 0 this only reads; otherwise a box without a scripting name is given the one worked
// out here and its patcher is marked modified. A scripting name the box already has comes first
// and is not replaced.
Symbol* kelvo_common_patchername(Object*, Patcher* p, std::int8_t assign) {
    if (!p) return nullptr;
    // A patcher in a subpatcher box.
    Box* holder = patcher_box(p);
    if (holder && box_patcher(holder)) {
        if (Symbol* named = kelvo_common_box_scriptingname(holder)) return named;
        Symbol* name = patcher_name(p);
        if (is_empty(name)) name = common_symbols().patcher;
        if (!assign) return name;
        box_set_scripting_name(holder, name);
        patcher_set_modified(box_patcher(holder), true);
        // The name is read back from the box, so the answer is what it really carries, or null if
        // it still has none.
        return kelvo_common_box_scriptingname(holder);
    }
    // A top-level patcher, or one owned by an object (a voice).
    static Symbol* s_getassoc = intern("getassoc");
    static Symbol* s_parentpatcher = intern("parentpatcher");
    static Symbol* s_getindex = intern("getindex");
    auto getassoc = find_method<GetAssocCall>(patcher_as_object(p), s_getassoc);
    Object* assoc = getassoc ? getassoc() : nullptr;
    // From here on, a missing owner, parent patcher or box in that parent makes the patcher count
    // as top-level.
    if (!assoc) return ps_top;
    auto parentpatcher = find_method<ParentPatcherCall>(assoc, s_parentpatcher);
    Patcher* parent = parentpatcher ? patcher_from_object(parentpatcher()) : nullptr;
    if (!parent) return ps_top;
    Box* box = nullptr;
    for (Box* b : patcher_boxes(parent))
        if (box_object(b) == assoc) {
            box = b;
            break;
        }
    if (!box) return ps_top;
    auto getindex = find_method<GetIndexCall>(assoc, s_getindex);
    long index = getindex ? static_cast<long>(getindex(patcher_as_object(p))) : 0;
    // The box's name is shared by its voices and the index tells them apart: for a box named
    // "poly", voice 2 is "poly.2", and index 0 gives plain "poly".
    if (Symbol* named = kelvo_common_box_scriptingname(box)) return index ? kelvo::adorned(named, index) : named;
    Symbol* base = kelvo::voice_base(assoc);
    if (assign) {
        // The box gets the base without an index, because the index belongs to one voice and the
        // name to the box that holds them.
        box_set_scripting_name(box, base);
        base = kelvo_common_box_scriptingname(box);
        patcher_set_modified(parent, true);
        if (!base) return nullptr;
    }
    return kelvo::adorned(base, index);
}

// Takes off one known suffix at most, in place and whatever its case: "Lead.PAT" becomes "Lead",
// "a.pat.txt" becomes "a.pat", and "lead.v2" stays as it is.
void kelvo_stripsuffix(char* text) {
    if (!text) return;
    char* dot = std::strrchr(text, '.');
    if (!dot) return;
    std::size_t len = std::strlen(dot);
    for (const char* suffix : kelvo::kSuffixes)
        if (std::strlen(suffix) == len && kelvo::equal_ignoring_case(dot, suffix, len)) {
            *dot = '\0';
            return;
        }
}

// The suffix is copied with its dot, "patch.txt" giving ".txt", and is not limited to the known
// ones. The caller's buffer must have room for it and the terminator.
long kelvo_suffix(const char* text, char* out) {
    if (!out) return 0;
    const char* dot = text ? std::strrchr(text, '.') : nullptr;
    if (!dot) {
        out[0] = '\0';
        return 0;
    }
    std::memcpy(out, dot, std::strlen(dot) + 1);
    return 1;
}

void kelvo_common_adorn_name(Symbol** name, long index) {
    if (name && *name) *name = kelvo::adorned(*name, index);
}

Symbol* kelvo_common_box_scriptingname(Box* b) {
    Symbol* s = b ? box_scripting_name(b) : nullptr;
    // An empty name is turned into null here, so callers need a single test for an unnamed box.
    return is_empty(s) ? nullptr : s;
}

kelvo_method kelvo_common_validate_method(Object* o, Symbol* selector) {
    // What comes back is the selector itself as a handle, not the address of a function.
    return o && selector && object_has_method(o, selector) ? static_cast<kelvo_method>(selector) : nullptr;
}

long kelvo_common_nameisunique(Symbol* name) {
    if (!name || name->name[0] != 'u') return 0;
    // The run of digits must be exactly nine long, but text may follow it: "u123456789" and
    // "u123456789[1]" pass, while "u1234567890" does not.
    std::size_t digits = std::strspn(name->name + 1, "0123456789");
    return digits == 9 ? 1 : 0;
}

long kelvo_common_uniquename_inuse(Patcher* p, Box* b, Symbol* name, std::int8_t* is_own) {
    if (!kelvo_common_nameisunique(name)) return 0;
    Box* found = patcher_find_box(p, name, nullptr);
    if (!found) return 0;
    if (found != b) return 1;
    // The flag is set but never cleared here, so the caller has to start it at 0.
    if (is_own) *is_own = 1;
    return 0;
}

long kelvo_common_derivative_name(Symbol* a, Symbol* b) {
    if (!a || !b) return 0;
    if (a == b) return 1;
    const char* x = a->name;
    const char* y = b->name;
    std::size_t k = 0;
    for (; x[k] && y[k]; ++k) {
        // What follows a "[" at the same place in both is not compared, so "osc[1]" and "osc[2]"
        // are related. "osc" and "osc[1]" are as well, by the last line, but "osc" and "oscil" are
        // not.
        if (x[k] == '[' && y[k] == '[') return 1;
        if (x[k] != y[k]) return 0;
    }
    // One is a prefix of the other: derivative when the longer one goes on with "[".
    return x[k] == '[' || y[k] == '[' ? 1 : 0;
}

// Returns the name the box should keep, or null when the caller has to set one. With the current
// name "osc[1]", the proposal "osc" keeps "osc[1]", while "lfo" gives null.
Symbol* kelvo_common_proposename(Patcher* p, Box* b, Symbol* proposed) {
    if (!p || !b) return nullptr;
    Symbol* current = kelvo_common_box_scriptingname(b);
    if (!current) return nullptr;
    std::int8_t own_unique = 0;
    // A generated name that leads to another box cannot be kept, whatever is proposed.
    if (kelvo_common_uniquename_inuse(p, b, current, &own_unique)) return nullptr;
    if (own_unique && kelvo_common_nameisunique(proposed)) return current;
    if (is_empty(proposed) || proposed == current) return current;
    return kelvo_common_derivative_name(proposed, current) ? current : nullptr;
}

Object* kelvo_common_isexcluded(Symbol* table, Symbol* key) {
    HashTable* t = kelvo::table_named(table);
    Object* value = nullptr;
    // A key stored with a null object gives the same answer as a key that is not in the table.
    if (!t || !key || hashtab_lookup(t, HashKey::of(key), &value) != 0) return nullptr;
    return value;
}

long kelvo_common_exclude(Symbol* table, Symbol* key, Object* o) {
    HashTable* t = kelvo::table_named(table);
    if (!t || !key) return -1;
    hashtab_store(t, HashKey::of(key), o);
    return 0;
}

long kelvo_common_include(Symbol* table, Symbol* key, Object* o) {
    HashTable* t = kelvo::table_named(table);
    Object* value = nullptr;
    if (!t || !key || hashtab_lookup(t, HashKey::of(key), &value) != 0) return -1;
    // An entry can be lifted only by the object stored with it, unless it holds none.
    if (value && value != o) return -1;
    return hashtab_remove(t, HashKey::of(key));
}

void kelvo_common_quittask(Namespace ns, Symbol* name) {
    Object* o = registry_lookup(ns, name);
    HashTable* t = hashtab_from_object(o);
    if (!t) return;
    // The table leaves the registry before it is freed, so no look-up by name can return a dead
    // one.
    registry_remove(ns, o);
    hashtab_free(t);  // the values are held by reference and stay
}

void kelvo_common_quittask_exclude(std::uint64_t id) {
    // The prefix has 10 characters and a 64-bit number at most 16 hex digits, so with the
    // terminator 27 of the 32 bytes are used. The id 255 gives "__exclude_FF".
    char name[32];
    std::snprintf(name, sizeof name, "__exclude_%llX", static_cast<unsigned long long>(id));
    kelvo_common_quittask(Namespace::nobox, intern(name));
}

long kelvo_common_symisvalid(Symbol* s) {
    if (!s) return 0;
    for (Symbol** mode : kelvo::kInterp)
        if (*mode == s) return 1;
    return 0;
}

long kelvo_common_sym2interp(Symbol* s) {
    for (long k = 0; s && k < kelvo::kInterpCount; ++k)
        if (*kelvo::kInterp[k] == s) return k;
    // An unknown or null symbol counts as linear, code 1; only kelvo_common_symisvalid tells it
    // from the real one.
    return 1;
}

Symbol* kelvo_common_interp2sym(long code) {
    // As an unsigned number a negative code becomes very large, so one comparison catches both
    // ends: -1 and 7 both give linear.
    auto k = static_cast<unsigned long>(code);
    return k < static_cast<unsigned long>(kelvo::kInterpCount) ? *kelvo::kInterp[k] : ps_linear;
}

void kelvo_common_disconnect_box(Patcher* p, Box* source, long outlet, Box* destination, long inlet) {
    if (!p) return;
    static Symbol* s_disconnect = intern("disconnect");
    Atom args[] = {Atom::of_object(box_as_object(source)), Atom::of_int(outlet), Atom::of_object(box_as_object(destination)),
                   Atom::of_int(inlet)};
    object_send(patcher_as_object(p), s_disconnect, args);
}

}  // extern "C"

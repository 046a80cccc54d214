// Binding records: path resolution (the host's look-up, then the subpatcher search), verification,
// attaching and detaching, the notification filter and value access.
#include <algorithm>
#include <cstring>
#include <string_view>
#include <vector>

#include "host/memory.h"
#include "host/registry.h"
#include "host/value.h"
#include "internal.h"

using namespace host;
using kelvo::is_empty;

namespace {

// Get and set read a record on the caller's thread (the scheduler, for the recorder) while the main
// thread binds and unbinds it, so its fields are written and read there with relaxed atomics.
template <class T>
void put(T*& field, T* value) {
    // Relaxed order keeps each field whole but sets no order between two fields.
    relaxed_store(field, value);
}

// The record's box and target go; with the attribute too after a failed resolve.
void unbind(kelvo_bindto* r, bool drop_attr) {
    put<Box>(r->box, nullptr);
    put<Object>(r->target, nullptr);
    if (drop_attr) put(r->attr, kelvo::ps_nothing);
}

// The text after the last ":" that has something after it; the whole path when there is none.
std::string_view last_segment(const Symbol* path) {
    std::string_view text = path->name;
    // The search starts at the last character, so a ":" at the very end makes no cut:
    // "synth::gain" gives "gain", while "a:b:" gives "b:".
    for (std::size_t k = text.size(); k-- > 1;)
        if (text[k - 1] == ':') return text.substr(k);
    return text;
}

// True when `b` is a box of p or of a patcher below it. Compares pointers only, so a box that has
// gone away meanwhile is never touched.
bool in_hierarchy(Patcher* p, const Box* b, int depth) {
    if (!p || depth > 10000) return false;
    for (Box* x : patcher_boxes(p)) {
        if (x == b) return true;
        for (Patcher* sub : object_subpatchers(box_object(x)))
            if (in_hierarchy(sub, b, depth + 1)) return true;
    }
    return false;
}

bool is_kelvo(Object* o) {
    auto iskelvo = find_method<kelvo_iskelvo_call>(o, ps_iskelvo);
    return iskelvo && iskelvo() != 0;
}

}  // namespace

extern "C" {

// Without full, the name and attribute stay, so a later resolve can bind the record again; with
// it, resolve turns the record down until it gets a new name.
void kelvo_common_bindto_clear(kelvo_bindto* r, std::int8_t full) {
    if (!r) return;
    put<Box>(r->box, nullptr);
    put<Object>(r->target, nullptr);
    if (full) {
        put(r->name, kelvo::ps_nothing);
        put(r->attr, kelvo::ps_nothing);
    }
}

long kelvo_common_bindto_attach(Object* caller, Patcher* p, kelvo_bindto* r) {
    if (kelvo_common_bindto_resolve(caller, p, r) != 0) return -1;
    // Without the attachment the box's notifications would not reach the caller, so box and target
    // are dropped again; name and attribute stay for another try.
    if (kelvo_common_attach_byptr(caller, r->box) != 0) {
        unbind(r, false);
        return -1;
    }
    return 0;
}

long kelvo_common_bindto_resolve(Object* caller, Patcher* p, kelvo_bindto* r) {
    if (!r || is_empty(r->name)) return -1;
    Symbol* attr = nullptr;
    // The look-up can also report an attribute. If it reports none, one already in the record
    // stays, and verify will look for it on the box.
    if (Box* b = patcher_find_box(p, r->name, &attr)) {
        // What the host's look-up finds is final.
        if (attr) put(r->attr, attr);
        put(r->box, b);
        if (kelvo_common_bindto_verify(nullptr, r) == 0) return 0;
        unbind(r, true);
        return -1;
    }
    long count = 0;
    Symbol** segments = nullptr;
    kelvo_common_parsename(r->name, &count, &segments);
    // The last segment names the box and those before it the patchers to enter, so "sub::osc"
    // gives count 2 and levels 1.
    Box* found = count > 0 ? kelvo_common_tunnel(caller, p, count - 1, segments) : nullptr;
    mem_free(segments);
    if (!found) {
        unbind(r, false);
        return -1;
    }
    put(r->box, found);
    // This search matches boxes only, so an attribute left from before has to go, or verify would
    // look for it on the new box.
    put(r->attr, kelvo::ps_nothing);
    if (kelvo_common_bindto_verify(nullptr, r) == 0) return 0;
    unbind(r, true);
    return -1;
}

// Decides which way get and set will go. With an attribute, target becomes the contained object
// or, failing that, the box that has it. Without one, target stays null and the object must have
// getvalue or setvalue. The first argument is not used.
long kelvo_common_bindto_verify(Object*, kelvo_bindto* r) {
    if (!r || !r->box) return -1;
    put<Object>(r->target, nullptr);
    Object* o = box_object(r->box);
    if (!is_empty(r->attr)) {
        if (o && class_find_attribute(o->cls, r->attr)) {
            put(r->target, o);
            return 0;
        }
        Object* box = box_as_object(r->box);
        if (class_find_attribute(box->cls, r->attr)) {
            put(r->target, box);
            return 0;
        }
        put<Box>(r->box, nullptr);
        return -1;
    }
    const auto& cs = common_symbols();
    return o && (object_has_method(o, cs.getvalue) || object_has_method(o, cs.setvalue)) ? 0 : -1;
}

void kelvo_common_bindto_detach(Object* caller, Patcher* p, kelvo_bindto* r) {
    kelvo_common_bindto_detach_ext(caller, p, r, 1);
}

void kelvo_common_bindto_detach_ext(Object* caller, Patcher* p, kelvo_bindto* r, std::int8_t clear) {
    if (!r) return;
    // The name is looked up anew, as it may by now lead to another box than the recorded one; the
    // caller is then detached from both.
    Box* named = is_empty(r->name) ? nullptr : patcher_find_box(p, r->name, nullptr);
    if (named && caller) object_detach(caller, box_as_object(named));
    // A box that only the subpatcher search found is not what the host's look-up gives back.
    if (r->box && r->box != named && caller && in_hierarchy(p, r->box, 0))
        object_detach(caller, box_as_object(r->box));
    kelvo_common_bindto_clear(r, clear);
}

// Only classifies the message and leaves the record as it is, so after kelvo_notify_free it is up
// to the caller to clear it.
long kelvo_common_bindto_notify(kelvo_bindto* r, Symbol*, Symbol* message, Object* sender, void* data) {
    if (!r || !r->box || !sender || sender != box_as_object(r->box)) return kelvo_notify_none;
    const auto& cs = common_symbols();
    if ((message == cs.modified || message == cs.setvalue) && is_empty(r->attr)) return kelvo_notify_value;
    if (message == cs.attr_modified) {
        Symbol* changed = data ? attr_name(static_cast<const Attribute*>(data)) : nullptr;
        if (!changed) return kelvo_notify_none;
        if (changed == r->attr) return kelvo_notify_attr;
        Object* o = sender;
        if (box_from_object(sender) && object_class_name(sender) == box_class()) o = box_object(box_from_object(sender));
        // A record without an attribute still follows a kelvo object when its path ends in the
        // changed attribute's name: with the name "osc::gain", a change of "gain" counts.
        if (o && is_kelvo(o) && is_empty(r->attr) && !is_empty(r->name) && last_segment(r->name) == changed->name)
            return kelvo_notify_attr;
        return kelvo_notify_none;
    }
    if (message == cs.free) return kelvo_notify_free;
    return kelvo_notify_none;
}

long kelvo_common_bindto_getvalueof(kelvo_bindto* r, long* count, Atom** atoms) {
    // Each field is loaded once into a local, so the null test and the later use see the same
    // pointer even if the record is unbound in between.
    Box* box = r ? relaxed_load(r->box) : nullptr;
    if (!box || !count || !atoms) return -1;
    *count = 0;
    *atoms = nullptr;
    Object* target = relaxed_load(r->target);
    Symbol* attr = relaxed_load(r->attr);
    AtomVector value;
    int result = target && !is_empty(attr) ? object_attr_get(target, attr, value) : object_value_get(box_object(box), value);
    if (!value.empty()) {
        // The caller receives this block through atoms. An empty value or a failed allocation
        // leaves atoms null and count 0, but only the failed allocation forces -1.
        auto* out = static_cast<Atom*>(mem_alloc(value.size() * sizeof(Atom)));
        if (!out) return -1;
        std::memcpy(static_cast<void*>(out), value.data(), value.size() * sizeof(Atom));
        *atoms = out;
        *count = static_cast<long>(value.size());
    }
    return result;
}

long kelvo_common_bindto_setvalueof(kelvo_bindto* r, long count, const Atom* atoms) {
    Box* box = r ? relaxed_load(r->box) : nullptr;
    // A null atoms is accepted with count 0, which sets an empty value.
    if (!box || count < 0 || (count > 0 && !atoms)) return -1;
    Object* target = relaxed_load(r->target);
    Symbol* attr = relaxed_load(r->attr);
    Atoms value(atoms, static_cast<std::size_t>(count));
    if (target && !is_empty(attr)) return object_attr_set(target, attr, value);
    return object_value_set(box_object(box), value);
}

long kelvo_common_bindto_namecheck(kelvo_bindto* r, Symbol* s) {
    if (!r || is_empty(r->name) || !s) return 0;
    return last_segment(r->name) == s->name ? 1 : 0;
}

void kelvo_common_parsename(Symbol* path, long* count, Symbol*** segments) {
    if (!count || !segments) return;
    *count = 0;
    *segments = nullptr;
    if (!path) return;
    // Segments lie between runs of ":"; a path that ends in a run has none after it.
    std::string_view text = path->name;
    std::size_t runs = 0;
    for (std::size_t k = 0; k < text.size(); ++k)
        if (text[k] == ':' && (k == 0 || text[k - 1] != ':')) ++runs;
    // The text before the first run is a segment too, hence the 1: "a::b" has one run and two
    // segments, "a::b::" two of each. "::a" also has two, the first of them empty.
    std::size_t n = runs + (!text.empty() && text.back() == ':' ? 0 : 1);
    std::size_t start = 0;
    // Lengths are checked in a pass of their own before anything is allocated or interned; one
    // segment over the limit rejects the whole path with count 0.
    for (std::size_t k = 0; k < n; ++k) {
        std::size_t end = std::min(text.find(':', start), text.size());
        if (end - start > KELVO_MAX_SEGMENT) return;
        start = std::min(text.find_first_not_of(':', end), text.size());
    }
    auto* out = static_cast<Symbol**>(mem_alloc(n * sizeof(Symbol*)));
    if (!out) return;
    start = 0;
    for (std::size_t k = 0; k < n; ++k) {
        std::size_t end = std::min(text.find(':', start), text.size());
        out[k] = intern(text.substr(start, end - start));
        start = std::min(text.find_first_not_of(':', end), text.size());
    }
    *segments = out;
    *count = static_cast<long>(n);
}

Box* kelvo_common_tunnel(Object* caller, Patcher* p, long levels, Symbol** segments) {
    // The array must hold levels + 1 names: one for each patcher to enter, then the box's.
    if (!p || !segments || levels < 0 || is_empty(segments[0])) return nullptr;  // "" never matches
    std::vector<Box*> boxes = patcher_boxes(p);
    if (levels == 0) {
        for (Box* b : boxes)
            if (kelvo_common_box_scriptingname(b) == segments[0]) return b;
        return nullptr;
    }
    // Depth first, in box order. Patchers may share a name, so a match that leads nowhere does not
    // end the search.
    for (Box* b : boxes) {
        Object* o = box_object(b);
        if (!o) continue;
        for (Patcher* sub : object_subpatchers(o)) {
            // The search reads names without assigning them, so patchers tried in vain stay
            // unmodified; those on the path to the found box get theirs stored below.
            if (kelvo_common_patchername(nullptr, sub, 0) != segments[0]) continue;
            if (Box* found = kelvo_common_tunnel(caller, sub, levels - 1, segments + 1)) {
                kelvo_common_patchername(nullptr, sub, 1);
                return found;
            }
        }
    }
    return nullptr;
}

long kelvo_common_attach_byptr(Object* caller, Box* b) {
    if (!caller || !b) return -1;
    // Attaching goes by registered name, so the box's object needs one in the box namespace first.
    Symbol* name = registry_add_unique(Namespace::box, box_as_object(b));
    if (!name) return -1;
    return object_attach_name(Namespace::box, name, caller) ? 0 : -1;
}

}  // extern "C"

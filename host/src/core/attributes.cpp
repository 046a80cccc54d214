// Attributes: registration, metadata, clip, setting and reading, creation-argument settings.
#include <algorithm>
#include <cmath>

#include "host/registry.h"
#include "core/internal.h"

namespace host {
namespace {

// Replaces the value when the key is present, so keys stay unique and keep the order in which they
// were first added.
void set_meta(std::vector<std::pair<Symbol*, AtomVector>>& meta, Symbol* key, Atoms value) {
    for (auto& [k, v] : meta)
        if (k == key) {
            v.assign(value.begin(), value.end());
            return;
        }
    meta.emplace_back(key, AtomVector(value.begin(), value.end()));
}

// A lone "@" is an ordinary argument, not a name.
bool is_attr_name(const Atom& a) { return a.is_symbol() && a.v.s->name[0] == '@' && a.v.s->name[1] != '\0'; }

}  // namespace

namespace detail {

// Adding a name again puts the new attribute in the old one's slot, so the listing order holds.
// The earlier Attribute is destroyed then, and pointers to it must not be kept.
Attribute* class_add_attribute(Class* c, std::string_view name, AttrType type, int size, ErasedGetter get,
                               ErasedSetter set) {
    if (!c) return nullptr;
    auto a = std::make_unique<Attribute>();
    a->name = intern(name);
    a->type = type;
    a->size = size;
    a->get = get;
    a->set = set;
    a->owner = c;
    // Taken before the moves below, which leave `a` null.
    Attribute* raw = a.get();
    auto it = c->attr_by_name.find(a->name);
    if (it != c->attr_by_name.end()) {
        for (auto& existing : c->attributes)
            if (existing.get() == it->second) existing = std::move(a);
    } else {
        c->attributes.push_back(std::move(a));
    }
    c->attr_by_name[raw->name] = raw;
    return raw;
}

// Either bound may be absent. The upper one is tested last, so it wins if the two cross.
double attribute_clip(const Attribute* a, double v) {
    if (a->clip_min && v < *a->clip_min) v = *a->clip_min;
    if (a->clip_max && v > *a->clip_max) v = *a->clip_max;
    return v;
}

Atom attribute_clip_atom(const Attribute* a, const Atom& v) {
    if (!v.is_number() || (!a->clip_min && !a->clip_max)) return v;
    double c = attribute_clip(a, v.as_float());
    // An integer the clip leaves alone is returned as it came, because a trip through double would
    // round values beyond 2^53. With a maximum of 10, integer 12 becomes integer 10, not 10.0.
    if (v.type == AtomType::integer) return c == static_cast<double>(v.v.i) ? v : Atom::of_int(saturating_int(c));
    return Atom::of_float(c);
}


}  // namespace detail

void attr_set_meta(Attribute* a, std::string_view key, Atoms value) {
    if (a) set_meta(a->meta, intern(key), value);
}

void attr_set_meta(Attribute* a, std::string_view key, std::string_view symbol_value) {
    Atom v = Atom::of_symbol(intern(symbol_value));
    attr_set_meta(a, key, Atoms(&v, 1));
}

void attr_set_meta(Attribute* a, std::string_view key, Symbol* value) {
    Atom v = Atom::of_symbol(value);
    attr_set_meta(a, key, Atoms(&v, 1));
}

// The result points into the attribute's own list, so adding another key may invalidate it.
const AtomVector* attr_meta(const Attribute* a, std::string_view key) {
    if (!a) return nullptr;
    Symbol* k = find_symbol(key);
    for (auto& [kk, v] : a->meta)
        if (kk == k) return &v;
    return nullptr;
}

// An absent bound removes the limit. Values already set are not clipped again; the limits act on
// the next object_attr_set.
void attr_set_clip(Attribute* a, std::optional<double> min, std::optional<double> max) {
    if (!a) return;
    a->clip_min = min;
    a->clip_max = max;
}

Symbol* attr_name(const Attribute* a) { return a->name; }
AttrType attr_type(const Attribute* a) { return a->type; }

Attribute* class_find_attribute(const Class* c, Symbol* name) {
    if (!c) return nullptr;
    auto it = c->attr_by_name.find(name);
    return it == c->attr_by_name.end() ? nullptr : it->second;
}

int object_attr_get(Object* o, Symbol* name, AtomVector& out) {
    out.clear();
    Attribute* a = o ? class_find_attribute(o->cls, name) : nullptr;
    if (!a) return -1;
    a->get(o, a, out);
    return 0;
}

// Checks every value before the setter sees one, so a bad atom anywhere in the list changes
// nothing. Returns 0 only when the setter accepted the values.
int object_attr_set(Object* o, Symbol* name, Atoms values) {
    Attribute* a = o ? class_find_attribute(o->cls, name) : nullptr;
    if (!a) {
        error(o, "no attribute \"%s\"%s", name->name, o ? did_you_mean_selector(o->cls, name->name, false, true).c_str() : "");
        return -1;
    }
    auto refuse = [&](const char* why) {
        error(o, "attribute \"%s\": %s; setting refused", a->name->name, why);
        return -1;
    };
    for (const Atom& v : values) {
        if (v.is_separator() || v.type == AtomType::none) return refuse("bad value");
        if (a->type == AttrType::symbol && !v.is_symbol()) return refuse("expects a symbol");
        if (a->type != AttrType::symbol && a->type != AttrType::atom && !v.is_number())
            return refuse("expects a number");
    }
    // Clipping works on a copy because `values` is only a view of the caller's atoms.
    AtomVector clipped(values.begin(), values.end());
    for (Atom& v : clipped) v = detail::attribute_clip_atom(a, v);
    // An empty list passes the loop above, so the setter decides whether it is acceptable.
    if (a->set(o, a, clipped) != 0) return refuse(values.empty() ? "needs a value" : "value not accepted");
    // Sent after the setter has succeeded, so a refused setting notifies nobody.
    object_notify(o, common_symbols().attr_modified, a);
    return 0;
}

// Without a name this is args.size(), so the atoms before the offset are the plain arguments in
// either case.
long attr_args_offset(Atoms args) {
    for (std::size_t k = 0; k < args.size(); ++k)
        if (is_attr_name(args[k])) return static_cast<long>(k);
    return static_cast<long>(args.size());
}

// Each name takes the atoms up to the next name. For 5 @a 1 2 @b the offset is 1, "a" gets 1 2,
// and "b" gets an empty list. An unknown name is reported and its values are skipped, but later
// settings still apply.
void attr_args_apply(Object* o, Atoms args) {
    if (!o) return;
    o->state->attr_args_applied = true;
    std::size_t k = static_cast<std::size_t>(attr_args_offset(args));
    while (k < args.size()) {
        Symbol* name = intern(args[k].v.s->name + 1);
        std::size_t end = k + 1;
        while (end < args.size() && !is_attr_name(args[end])) ++end;
        if (!class_find_attribute(o->cls, name))
            error(o, "no attribute \"%s\"%s", name->name, did_you_mean_selector(o->cls, name->name, false, true).c_str());
        else object_attr_set(o, name, args.subspan(k + 1, end - k - 1));
        k = end;
    }
}

}  // namespace host

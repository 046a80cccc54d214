#pragma once
// Attributes: named, typed settings of a class's instances, set by a message with the attribute's
// name, by "@name values" among creation arguments, and read back by the host.
#include <atomic>
#include <cstdint>
#include <optional>
#include <string_view>
#include <type_traits>

#include "host/atom.h"
#include "host/export.h"
#include "host/object.h"

namespace host {

class Attribute;  // runtime-owned, one per class attribute

enum class AttrType : std::uint8_t { char_, long_, float64, symbol, atom };

// Custom accessors. A setter returns 0 when it took the values, -1 when it refused them. A getter
// appends the current value to `out`.
template <class T>
using AttrSetter = int (*)(T*, Attribute*, Atoms values);
template <class T>
using AttrGetter = void (*)(T*, Attribute*, AtomVector& out);

namespace detail {

using ErasedSetter = int (*)(Object*, Attribute*, Atoms);
using ErasedGetter = void (*)(Object*, Attribute*, AtomVector&);

HOST_API Attribute* class_add_attribute(Class* c, std::string_view name, AttrType type, int size,
                                        ErasedGetter get, ErasedSetter set);
// Clip applied to numeric values before they reach the setter (the default one or a custom one).
HOST_API double attribute_clip(const Attribute* a, double v);
HOST_API Atom attribute_clip_atom(const Attribute* a, const Atom& v);

template <class F>
struct field_traits;
template <class T, class F>
struct field_traits<F T::*> {
    using record = T;
    using field = F;
};

template <class F>
constexpr AttrType attr_type_of() {
    if constexpr (std::is_same_v<F, Symbol*>) return AttrType::symbol;
    else if constexpr (std::is_same_v<F, Atom>) return AttrType::atom;
    else if constexpr (std::is_floating_point_v<F>) return AttrType::float64;
    else if constexpr (std::is_integral_v<F> && sizeof(F) == 1) return AttrType::char_;
    else if constexpr (std::is_integral_v<F>) return AttrType::long_;
    else static_assert(sizeof(F) == 0, "attribute fields are integers, floats, symbols or atoms");
}

template <class E>
struct element {
    using type = E;
    static constexpr int size = 1;
};
template <class E, std::size_t N>
struct element<E[N]> {
    using type = E;
    static constexpr int size = static_cast<int>(N);
};

// Stores one atom into a field of element type E (numbers are clipped to E's range).
template <class E>
bool store_atom(E& dst, const Atom& a, const Attribute* attr) {
    if constexpr (std::is_same_v<E, Symbol*>) {
        if (!a.is_symbol()) return false;
        dst = a.v.s;
    } else if constexpr (std::is_same_v<E, Atom>) {
        if (a.is_separator() || a.type == AtomType::none) return false;
        dst = attribute_clip_atom(attr, a);
    } else if constexpr (std::is_floating_point_v<E>) {
        if (!a.is_number()) return false;
        dst = static_cast<E>(attribute_clip(attr, a.as_float()));
    } else {
        if (!a.is_number()) return false;
        double v = attribute_clip(attr, a.as_float());
        std::int64_t i = a.type == AtomType::integer ? a.v.i : saturating_int(v);
        if (a.type == AtomType::integer && v != static_cast<double>(a.v.i)) i = saturating_int(v);
        constexpr auto lo = static_cast<std::int64_t>(std::numeric_limits<E>::min());
        constexpr auto hi = static_cast<std::int64_t>(std::numeric_limits<E>::max());
        dst = static_cast<E>(i < lo ? lo : (i > hi ? hi : i));
    }
    return true;
}

template <class E>
Atom load_atom(const E& src) {
    if constexpr (std::is_same_v<E, Symbol*>) return Atom::of_symbol(src);
    else if constexpr (std::is_same_v<E, Atom>) return src;
    else if constexpr (std::is_floating_point_v<E>) return Atom::of_float(static_cast<double>(src));
    else return Atom::of_int(static_cast<std::int64_t>(src));
}

// Attribute fields are read by perform routines on the audio thread while a message sets them, so
// scalar fields are stored and read with relaxed atomic accesses (an Atom field is written plainly).
template <class E>
void store_field(E& dst, const E& v) {
    if constexpr (std::is_scalar_v<E>) std::atomic_ref<E>(dst).store(v, std::memory_order_relaxed);
    else dst = v;
}
template <class E>
E load_field(E& src) {
    if constexpr (std::is_scalar_v<E>) return std::atomic_ref<E>(src).load(std::memory_order_relaxed);
    else return src;
}

template <auto Member>
struct field_access {
    using FT = field_traits<decltype(Member)>;
    using T = typename FT::record;
    using El = element<typename FT::field>;
    using E = typename El::type;

    static E* elems(Object* o) {
        auto& f = record_of<T>(o)->*Member;
        if constexpr (El::size == 1) return &f;
        else return &f[0];
    }
    // Default setter: needs as many values as the field holds (a list field takes a prefix and
    // keeps the rest); a value of the wrong kind refuses the whole setting.
    static int set(Object* o, Attribute* a, Atoms values) {
        (void)o;
        if (values.empty()) return -1;
        E tmp[El::size];
        E* dst = elems(o);
        for (int k = 0; k < El::size; ++k) tmp[k] = load_field(dst[k]);
        std::size_t n = values.size() < static_cast<std::size_t>(El::size) ? values.size() : El::size;
        for (std::size_t k = 0; k < n; ++k) {
            if (!store_atom(tmp[k], values[k], a)) return -1;
        }
        for (int k = 0; k < El::size; ++k) store_field(dst[k], tmp[k]);
        return 0;
    }
    static void get(Object* o, Attribute*, AtomVector& out) {
        E* src = elems(o);
        for (int k = 0; k < El::size; ++k) out.push_back(load_atom(load_field(src[k])));
    }
};

template <auto Member, auto Getter, auto Setter>
struct custom_access {
    using T = typename field_traits<decltype(Member)>::record;
    static int set(Object* o, Attribute* a, Atoms v) {
        if constexpr (Setter == nullptr) return field_access<Member>::set(o, a, v);
        else return Setter(record_of<T>(o), a, v);
    }
    static void get(Object* o, Attribute* a, AtomVector& out) {
        if constexpr (Getter == nullptr) field_access<Member>::get(o, a, out);
        else Getter(record_of<T>(o), a, out);
    }
};

}  // namespace detail

// An attribute backed by a field: add_attribute<&tundal::loop>(c, "loop"). The type follows from the
// field (1-byte integers are "char", other integers "long", floating point "float64", Symbol*
// "symbol", Atom "atom"; an array field is a fixed-size list). Optional custom accessors replace the
// default getter or setter. Main thread, during class set-up. The attribute is owned by the class.
template <auto Member, auto Getter = nullptr, auto Setter = nullptr>
Attribute* class_add_attribute(Class* c, std::string_view name) {
    using FT = detail::field_traits<decltype(Member)>;
    using T = typename FT::record;
    static_assert(ObjectRecord<T>);
    using El = detail::element<typename FT::field>;
    static_assert(std::is_same_v<decltype(Getter), std::nullptr_t> ||
                      std::is_same_v<decltype(Getter), AttrGetter<T>>,
                  "a getter is void(T*, Attribute*, AtomVector&)");
    static_assert(std::is_same_v<decltype(Setter), std::nullptr_t> ||
                      std::is_same_v<decltype(Setter), AttrSetter<T>>,
                  "a setter is int(T*, Attribute*, Atoms)");
    using Acc = detail::custom_access<Member, Getter, Setter>;
    return detail::class_add_attribute(c, name, detail::attr_type_of<typename El::type>(), El::size,
                                       &Acc::get, &Acc::set);
}

// An attribute with no field: only a getter and a setter.
template <auto Getter, auto Setter>
Attribute* class_add_accessor_attribute(Class* c, std::string_view name, AttrType type, int size = 1) {
    using T = typename detail::fn_traits<decltype(Getter)>::record;
    static_assert(std::is_same_v<decltype(Getter), AttrGetter<T>>);
    static_assert(std::is_same_v<decltype(Setter), AttrSetter<T>>);
    auto get = [](Object* o, Attribute* a, AtomVector& out) { Getter(detail::record_of<T>(o), a, out); };
    auto set = [](Object* o, Attribute* a, Atoms v) { return Setter(detail::record_of<T>(o), a, v); };
    return detail::class_add_attribute(c, name, type, size, get, set);
}

// Metadata by name: "label", "style", "category", "save", "basic", "invisible", "enumvals", or any
// other key. Values are atoms; labels and categories should come through `translate`. Main thread.
HOST_API void attr_set_meta(Attribute* a, std::string_view key, Atoms value);
HOST_API void attr_set_meta(Attribute* a, std::string_view key, std::string_view symbol_value);
HOST_API void attr_set_meta(Attribute* a, std::string_view key, Symbol* value);
// Metadata value, or null when the key is not set. The span is owned by the attribute.
HOST_API const AtomVector* attr_meta(const Attribute* a, std::string_view key);
// Numeric clip: values below `min` or above `max` are moved to the bound. Main thread, set-up.
HOST_API void attr_set_clip(Attribute* a, std::optional<double> min, std::optional<double> max);

HOST_API Symbol* attr_name(const Attribute* a);
HOST_API AttrType attr_type(const Attribute* a);
HOST_API Attribute* class_find_attribute(const Class* c, Symbol* name);

// Reads an attribute of an object into `out` (cleared first). 0, or -1 when there is none.
HOST_API int object_attr_get(Object* o, Symbol* name, AtomVector& out);
// Sets an attribute as a message would. 0 when set, -1 when absent or refused (reported).
HOST_API int object_attr_set(Object* o, Symbol* name, Atoms values);

// Creation arguments: the number of arguments before the first "@name".
HOST_API long attr_args_offset(Atoms args);
// Applies the "@name values" settings among `args` to the object. The runtime also does this
// after the constructor returns unless the constructor already did. Main thread.
HOST_API void attr_args_apply(Object* o, Atoms args);

}  // namespace host

#pragma once
// Atoms: the values that messages carry.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "host/export.h"
#include "host/symbol.h"

namespace host {

// `semicolon` and `comma` appear only in atom text (patch files, stored text); messages never
// carry them.
enum class AtomType : std::uint8_t { none, integer, real, symbol, object, semicolon, comma };

struct Atom {
    AtomType type;
    union {
        std::int64_t i;
        double f;
        Symbol* s;
        Object* o;
    } v;

    static Atom of_int(std::int64_t i) { Atom a{AtomType::integer, {}}; a.v.i = i; return a; }
    static Atom of_float(double f) { Atom a{AtomType::real, {}}; a.v.f = f; return a; }
    static Atom of_symbol(Symbol* s) { Atom a{AtomType::symbol, {}}; a.v.s = s; return a; }
    static Atom of_object(Object* o) { Atom a{AtomType::object, {}}; a.v.o = o; return a; }
    static Atom semicolon() { Atom a{AtomType::semicolon, {}}; a.v.i = 0; return a; }
    static Atom comma() { Atom a{AtomType::comma, {}}; a.v.i = 0; return a; }

    bool is_number() const { return type == AtomType::integer || type == AtomType::real; }
    bool is_symbol() const { return type == AtomType::symbol; }
    bool is_separator() const { return type == AtomType::semicolon || type == AtomType::comma; }

    // The host's usual conversions: a float read as an integer truncates toward zero (saturating
    // at the int64 range, NaN gives 0); an integer read as a float converts; anything that is not
    // a number reads as 0; anything that is not a symbol reads as the empty symbol.
    std::int64_t as_int() const;
    double as_float() const;
    HOST_API Symbol* as_symbol() const;
};

using Atoms = std::span<const Atom>;
using AtomVector = std::vector<Atom>;

// Text of one atom, as the atom-text writer would write it (symbols escaped where needed).
HOST_API std::string atom_to_text(const Atom& a);
// Atoms separated by spaces, separators written as ";" and ",".
HOST_API std::string atoms_to_text(Atoms atoms);

// Float-to-integer conversion used by Atom::as_int.
HOST_API std::int64_t saturating_int(double f);

inline std::int64_t Atom::as_int() const {
    if (type == AtomType::integer) return v.i;
    if (type == AtomType::real) return saturating_int(v.f);
    return 0;
}
inline double Atom::as_float() const {
    if (type == AtomType::real) return v.f;
    if (type == AtomType::integer) return static_cast<double>(v.i);
    return 0.0;
}

}  // namespace host

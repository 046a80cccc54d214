/*
 * Turns message atoms into plain values and into text: numbers are clamped to the 64-bit integer
 * range, and a list is written out atom by atom, each rendered according to its type.
 */
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

#include "host/atom.h"
#include "core/text_syntax.h"

namespace host {

std::int64_t saturating_int(double f) {
    // NaN fails both comparisons below and would reach the cast, which is undefined for it.
    if (std::isnan(f)) return 0;
    constexpr double lo = -9223372036854775808.0;  // -2^63
    if (f <= lo) return std::numeric_limits<std::int64_t>::min();
    // -lo is exactly 2^63, which a double can hold while the largest int64 can't.
    if (f >= -lo) return std::numeric_limits<std::int64_t>::max();
    return static_cast<std::int64_t>(f);
}

Symbol* Atom::as_symbol() const {
    if (type == AtomType::symbol && v.s) return v.s;
    return common_symbols().empty;
}

std::string atom_to_text(const Atom& a) {
    switch (a.type) {
        case AtomType::integer: return std::to_string(a.v.i);
        case AtomType::real: return format_float(a.v.f);
        case AtomType::symbol: return escape_symbol(a.v.s ? a.v.s->name : "");
        case AtomType::object: {
            char buf[32];
            std::snprintf(buf, sizeof buf, "<object %p>", static_cast<void*>(a.v.o));
            return buf;
        }
        case AtomType::semicolon: return ";";
        case AtomType::comma: return ",";
        case AtomType::none: break;
    }
    return "<none>";
}

std::string atoms_to_text(Atoms atoms) {
    std::string out;
    for (std::size_t k = 0; k < atoms.size(); ++k) {
        // Separators join the atom before them: 1, a comma and 2 give "1, 2".
        if (k > 0 && atoms[k].type != AtomType::semicolon && atoms[k].type != AtomType::comma) out += ' ';
        out += atom_to_text(atoms[k]);
    }
    return out;
}

}  // namespace host

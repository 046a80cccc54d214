#pragma once
// The atom-text syntax shared by patch files and stored text:
//   - atoms are separated by white space (NUL counts as white space); ";" and "," are separators
//     and stand alone even when they touch other text;
//   - a backslash makes the next character literal (space, ";", ",", "\" or any other); a token that
//     contains an escape is always a symbol, so a symbol that looks like a number round-trips;
//   - an unescaped token in integer form is an integer (one that overflows int64 is a float); in
//     float form (a "." or an exponent), or "inf", "-inf", "nan", it is a float;
//   - "" alone is the empty symbol.
#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "host/atom.h"

namespace host {

struct TextToken {
    Atom atom;
    int line;      // 1-based
    int column;    // 1-based
    bool escaped;  // the token held a backslash escape (so it is a symbol, whatever it reads as)
};

// Splits `text` into atoms. Never fails: every input gives some tokens (a trailing lone backslash
// is kept as a literal backslash).
std::vector<TextToken> tokenize(std::string_view text);
// The same atoms, without positions, appended to `out` (reserved once to their exact number): for
// stored text, which has no error to place. tokenize(text) gives the positions where one is needed.
void tokenize_atoms(std::string_view text, AtomVector& out);
// The same without counting first: for the pieces of a long text read into one reused vector.
void tokenize_atoms_unreserved(std::string_view text, AtomVector& out);
// Where a piece of a longer text may end without cutting an atom: just after its last separator
// (white space, ";" or ",") that no backslash escapes, looked for at `from` or later; 0 when there is
// none there.
std::size_t atom_text_cut(std::string_view text, std::size_t from = 0);

// Symbol text with the escapes that make it read back as the same symbol.
std::string escape_symbol(std::string_view name);
// Like escape_symbol, and also escapes a symbol that is exactly one of `specials` (so that a reader
// can tell it from the same text used as syntax, e.g. "[" in saved box data).
std::string escape_symbol_also(std::string_view name, std::initializer_list<std::string_view> specials);
// Shortest text that reads back as exactly the same double, always in float form.
std::string format_float(double f);

}  // namespace host

// Atom conversions and atom text.
#include <cmath>
#include <limits>

#include "support.h"

namespace test {
namespace {

using namespace host;

// Each row is read through all three conversions. A float becomes an int by truncation toward zero
// (-2.9 gives -2), saturates at the int64 limits (1e300 gives the maximum), and NaN gives 0. The
// symbol "12" still converts to 0, since its text is not parsed.
TEST(Atoms, ConversionsBetweenKinds) {
    struct Case {
        Atom atom;
        std::int64_t as_int;
        double as_float;
        const char* as_symbol;
    };
    const double inf = std::numeric_limits<double>::infinity();
    const Case cases[] = {
        {Atom::of_int(-7), -7, -7.0, ""},
        {Atom::of_float(2.9), 2, 2.9, ""},
        {Atom::of_float(-2.9), -2, -2.9, ""},
        {Atom::of_float(1e300), std::numeric_limits<std::int64_t>::max(), 1e300, ""},
        {Atom::of_float(-inf), std::numeric_limits<std::int64_t>::min(), -inf, ""},
        {Atom::of_float(std::nan("")), 0, std::nan(""), ""},
        {Atom::of_symbol(intern("12")), 0, 0.0, "12"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(atom_to_text(c.atom));
        EXPECT_EQ(c.atom.as_int(), c.as_int);
        // NaN compares unequal even to itself, so an equality check would fail on the right
        // result.
        if (std::isnan(c.as_float)) EXPECT_TRUE(std::isnan(c.atom.as_float()));
        else EXPECT_EQ(c.atom.as_float(), c.as_float);
        EXPECT_EQ(c.atom.as_symbol(), intern(c.as_symbol));
    }
}

// A symbol that would read as a number gets a backslash, and a whole float keeps its ".0" so that
// it stays a float. Semicolons and commas are escaped inside a symbol, but not when they are
// separator atoms.
TEST(Atoms, TextEscapesWhatWouldReadBackDifferently) {
    struct Case {
        AtomVector atoms;
        const char* text;
    };
    const std::vector<Case> cases = {
        {atoms({1, -2, 2.5, 3.0}), "1 -2 2.5 3.0"},
        {atoms({1e21, 0.1}), "1e+21 0.1"},
        {{Atom::of_float(std::numeric_limits<double>::infinity()), Atom::of_float(std::nan(""))}, "inf nan"},
        {atoms({"12", "-1.5", "inf", "a1"}), "\\12 \\-1.5 \\inf a1"},
        {atoms({"a b", "x;y", "c,d", "back\\slash"}), "a\\ b x\\;y c\\,d back\\\\slash"},
        {atoms({""}), "\"\""},
        {{Atom::of_symbol(intern("set")), Atom::of_int(1), Atom::semicolon(), Atom::of_symbol(intern("go")),
          Atom::comma(), Atom::of_int(2)},
         "set 1; go, 2"},
    };
    for (const auto& c : cases) EXPECT_EQ(atoms_to_text(c.atoms), c.text);
}

}  // namespace
}  // namespace test

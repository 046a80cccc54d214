// Atom text: text and binary files, escapes, walking, corrupt files.
#include <gtest/gtest.h>

#include <cstring>
#include <limits>

#include "host/atomtext.h"
#include "host/host.h"
#include "support.h"

using namespace host;
using services_test::TempDir;

namespace {

// Checks that atoms survive the trip through an atom text and its two file forms, text and binary.
// Most tests build the wanted atoms beside the input, let the text reader or binary reader work on
// it, and compare the result atom by atom with walk and same. The reading in pieces is held to the
// same atoms as a whole read, however the file is cut. Binary files are also assembled byte by
// byte here, so that a wrong header or payload can be made on purpose and its refusal observed. An
// atom text made by atomtext_new is released by the test that made it.
Atom S(const char* s) { return Atom::of_symbol(intern(s)); }

// Equality strict enough to notice a change of type, so the symbol "42" and the integer 42 differ.
// Symbols are compared by their interned value, which is why expected ones go through S.
// Separators carry nothing beyond their type, so the default case needs no further look.
bool same(const Atom& a, const Atom& b) {
    if (a.type != b.type) return false;
    switch (a.type) {
        case AtomType::integer: return a.v.i == b.v.i;
        // Bytes are compared because == would take 0.0 for -0.0, and the samples contain a
        // negative zero whose sign has to come back.
        case AtomType::real: return std::memcmp(&a.v.f, &b.v.f, sizeof(double)) == 0;
        case AtomType::symbol: return a.v.s == b.v.s;
        default: return true;
    }
}

// Lines covering escapes, numbers that are symbols, extreme floats and integers, separators.
std::vector<AtomVector> sample_lines() {
    // A line is listed without its closing semicolon, while commas inside it are atoms of the
    // line. Symbols that look like numbers, such as "42" and "1e5", are there to show that writing
    // must mark them, or they would return as numbers.
    return {
        {S("track"), Atom::of_int(1)},
        {Atom::of_int(0), Atom::of_int(64)},
        {Atom::of_int(250), S("note"), Atom::of_int(60), Atom::of_int(100)},
        {S("with space"), S(";"), S(","), S("back\\slash"), S("tab\there"), S("line\nbreak")},
        {S("42"), S("-1.5"), S("1e5"), S("inf"), S("nan"), S("\"\""), S(""), S("+3")},
        {Atom::of_float(0.1), Atom::of_float(1.0), Atom::of_float(-0.0), Atom::of_float(5e-324),
         Atom::of_float(1.7976931348623157e308), Atom::of_float(1e-300), Atom::of_float(-2.5e-7)},
        {Atom::of_float(std::numeric_limits<double>::infinity()), Atom::of_float(-std::numeric_limits<double>::infinity())},
        {Atom::of_int(std::numeric_limits<std::int64_t>::min()), Atom::of_int(std::numeric_limits<std::int64_t>::max())},
        {S("a"), Atom::comma(), S("b"), Atom::comma(), Atom::of_int(3)},
        {S("end")},
    };
}

// The caller owns the result and releases it with atomtext_free.
AtomText* sample_text() {
    AtomText* t = atomtext_new();
    for (const auto& line : sample_lines()) atomtext_append_line(t, line);
    return t;
}

// Collects every atom in order, separators included. The cursor starts at 0 and belongs to
// atomtext_next, which moves it on and returns false at the end.
AtomVector walk(const AtomText* t) {
    AtomVector out;
    std::size_t cursor = 0;
    Atom a;
    while (atomtext_next(t, &cursor, &a)) out.push_back(a);
    return out;
}

}  // namespace

TEST(AtomText, WritingThenReadingGivesTheSameAtoms) {
    TempDir dir;
    PathId path = path_of_folder(dir.path());
    AtomText* t = sample_text();
    AtomVector expected;
    for (const auto& line : sample_lines()) {
        // Appending a line also puts a semicolon after it, so the expected list gains one for each
        // line although sample_lines holds none.
        expected.insert(expected.end(), line.begin(), line.end());
        expected.push_back(Atom::semicolon());
    }
    struct Case {
        const char* name;
        AtomFileForm form;
    } cases[] = {{"take.txt", AtomFileForm::text}, {"take.atb", AtomFileForm::binary}};
    for (const auto& c : cases) {
        ASSERT_EQ(atomtext_write(nullptr, t, c.name, path, c.form), 0);
        // A fresh atom text for each form, so that nothing from the first reading can make up for
        // a loss in the second.
        AtomText* back = atomtext_new();
        ASSERT_EQ(atomtext_read(nullptr, back, c.name, path, c.form), 0);
        AtomVector got = walk(back);
        // Fatal on purpose: the loop below indexes expected with the positions of got.
        ASSERT_EQ(got.size(), expected.size()) << c.name;
        for (std::size_t k = 0; k < got.size(); ++k)
            EXPECT_TRUE(same(got[k], expected[k])) << c.name << " atom " << k << ": " << atom_to_text(got[k]);
        atomtext_free(back);
    }
    atomtext_free(t);
}

TEST(AtomText, TextFormFollowsTheUsualConventions) {
    TempDir dir;
    AtomText* t = atomtext_new();
    Atom line[] = {S("hello world"), Atom::of_int(3), Atom::of_float(0.5), S("42"), S(";"), Atom::comma(), S("x")};
    atomtext_append_line(t, line);
    Atom second[] = {S("end")};
    atomtext_append_line(t, second);
    ASSERT_EQ(atomtext_write(nullptr, t, "out.txt", path_of_folder(dir.path()), AtomFileForm::text), 0);
    // A space inside a symbol is written as backslash and space, and the symbol 42 gets a leading
    // backslash to keep it apart from a number. The symbol ";" is escaped too, while the comma
    // atom is written bare, directly after the word before it. Each line's semicolon is followed
    // by a newline.
    EXPECT_EQ(services_test::read_file(dir / "out.txt"), "hello\\ world 3 0.5 \\42 \\;, x;\nend;\n");
    atomtext_free(t);

    // Read side: separators touching text stand alone, an escaped number is a symbol.
    AtomText* r = atomtext_new();
    // The last word has no separator after it: the end of the text closes it, and no semicolon is
    // added. The escaped space in the last word keeps "- 2" one symbol instead of a dash and an
    // integer.
    atomtext_set_text(r, "a;b,c \\5 5 5. -\\ 2");
    AtomVector got = walk(r);
    AtomVector want = {S("a"), Atom::semicolon(), S("b"), Atom::comma(), S("c"), S("5"), Atom::of_int(5),
                       Atom::of_float(5.0), S("- 2")};
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t k = 0; k < got.size(); ++k) EXPECT_TRUE(same(got[k], want[k])) << k;
    atomtext_free(r);
}

// The read side's words at the edges of their forms: a table of text and the atoms it stands for.
TEST(AtomText, WordsAtTheEdgesOfTheirFormsReadAsTheyStandFor) {
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        // A std::string and not a C string, since one row holds a NUL that would otherwise cut its
        // text short.
        std::string text;
        AtomVector want;
    };
    // Integers outside 64 bits become floats: -9223372036854775809 is one below the smallest and
    // reads as -2^63. Floats too large turn into infinity, those too small into a zero that keeps
    // its sign. 2.4703282292062328e-324 lies just above half of the smallest double and so rounds
    // up to it. Words that only begin like a number, such as "1e" or "0x10", stay symbols.
    const Case cases[] = {
        {"1e400 -1e400 1e-400 -1e-400", {Atom::of_float(inf), Atom::of_float(-inf), Atom::of_float(0.0), Atom::of_float(-0.0)}},
        {"2.4703282292062328e-324 4.9e-324 2.2250738585072011e-308",
         {Atom::of_float(5e-324), Atom::of_float(5e-324), Atom::of_float(2.2250738585072009e-308)}},
        {"99999999999999999999 -9223372036854775809 9223372036854775807",
         {Atom::of_float(1e20), Atom::of_float(-9223372036854775808.0), Atom::of_int(std::numeric_limits<std::int64_t>::max())}},
        {"-0.0 +3 .5 5. 1E5 +2.5e+1 0.1", {Atom::of_float(-0.0), Atom::of_int(3), Atom::of_float(0.5), Atom::of_float(5.0),
                                           Atom::of_float(1e5), Atom::of_float(25.0), Atom::of_float(0.1)}},
        {"e5 1e 1.2.3 +- --1 0x10", {S("e5"), S("1e"), S("1.2.3"), S("+-"), S("--1"), S("0x10")}},
        {std::string("a\0b c", 5) + "\\", {S("a"), S("b"), S("c\\")}},  // NUL parts words; a lone backslash ends one
        {"\"\" x\\;y; \\\\", {S(""), S("x;y"), Atom::semicolon(), S("\\")}},
        {"", {}},
        {"  \t\n ;;", {Atom::semicolon(), Atom::semicolon()}},
    };
    for (const Case& c : cases) {
        AtomText* r = atomtext_new();
        atomtext_set_text(r, c.text);
        const AtomVector got = walk(r);
        ASSERT_EQ(got.size(), c.want.size()) << c.text;
        for (std::size_t k = 0; k < got.size(); ++k)
            EXPECT_TRUE(same(got[k], c.want[k])) << c.text << " atom " << k << ": " << atom_to_text(got[k]);
        atomtext_free(r);
    }
}

TEST(AtomText, ObjectReferencesAreRefused) {
    AtomText* t = atomtext_new();
    // The object is never used as one; the address of t merely fills the reference. A valid
    // integer stands before it to show that a refused line leaves none of its atoms behind.
    Atom ref[] = {Atom::of_int(1), Atom::of_object(reinterpret_cast<Object*>(t))};
    EXPECT_EQ(atomtext_append_line(t, ref), -1);
    EXPECT_EQ(atomtext_size(t), 0u);
    atomtext_free(t);
}

namespace {

// FNV-1a 64 over the payload, written out here from its definition.
std::uint64_t fnv(const std::string& s) {
    std::uint64_t h = 0xcbf29ce484222325ull;
    // The byte goes in before the multiplication, which is what sets FNV-1a apart from FNV-1. It
    // is read as unsigned because a negative char would be sign-extended and flip the upper bits
    // of h as well.
    for (unsigned char c : s) h = (h ^ c) * 0x100000001b3ull;
    return h;
}
// Overwrites eight bytes from `at`, lowest first, so img must already reach at + 8. The value 3
// becomes a byte 3 followed by seven zeros.
void put64(std::string& img, std::size_t at, std::uint64_t v) {
    for (int k = 0; k < 8; ++k) img[at + static_cast<std::size_t>(k)] = static_cast<char>((v >> (8 * k)) & 0xff);
}
// A binary image built by hand: header fields at 0 (magic), 4 (version), 8 (count), 16 (length),
// 24 (hash), then the payload.
std::string image(const std::string& payload, std::uint64_t count, std::uint32_t version = 1) {
    std::string img = "PHAB";
    for (int k = 0; k < 4; ++k) img += static_cast<char>((version >> (8 * k)) & 0xff);
    // Room for the three 64-bit fields that follow; with magic and version the header is 32 bytes,
    // and the payload starts at offset 32.
    img += std::string(24, '\0');
    // The count is what the caller claims, not what the payload holds. A test can thus give a
    // wrong count while length and hash still fit.
    put64(img, 8, count);
    put64(img, 16, payload.size());
    put64(img, 24, fnv(payload));
    return img + payload;
}

}  // namespace

TEST(AtomText, HandBuiltBinaryImageReadsAndCorruptOnesAreRefused) {
    // int 7, symbol "ab", ";"
    std::string payload = std::string("\x01\x07\0\0\0\0\0\0\0", 9) + std::string("\x03\x02\0\0\0ab", 7) + "\x04";
    // The payload has 17 bytes: tag 1 with an eight-byte integer, tag 3 with a four-byte length
    // and two characters, and tag 4 alone for the semicolon. The explicit sizes 9 and 7 keep the
    // zero bytes in the literals.
    std::string good = image(payload, 3);
    AtomText* t = atomtext_new();
    std::string why;
    ASSERT_EQ(atomtext_set_binary(t, good, &why), 0) << why;
    AtomVector got = walk(t);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_TRUE(same(got[0], Atom::of_int(7)));
    EXPECT_TRUE(same(got[1], S("ab")));
    EXPECT_EQ(got[2].type, AtomType::semicolon);

    std::string flipped = good;
    // Offset 33 is the lowest byte of the integer, turning 7 into 6. The payload stays well
    // formed, so only the hash can give the change away.
    flipped[33] ^= 0x01;  // a payload byte, hash left as it was
    // Announces 2147483647 characters and supplies two.
    std::string long_symbol = std::string("\x03\xff\xff\xff\x7f", 5) + "ab";
    // Cases made with image() have a matching length and hash, so their fault has to be found in
    // the version, the count or the atoms themselves. The last one puts six good atoms before the
    // bad symbol, which shows that a late fault still keeps back the early atoms.
    struct Case {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"truncated", good.substr(0, good.size() - 1)},
        {"extended", good + "x"},
        {"header only", good.substr(0, 20)},
        {"bad magic", "PHAX" + good.substr(4)},
        {"other version", image(payload, 3, 2)},
        {"hash mismatch", flipped},
        {"count too high", image(payload, 4)},
        {"count too low", image(payload, 2)},
        {"symbol past the end", image(long_symbol, 1)},
        {"unknown tag", image("\x09", 1)},
        {"truncated integer", image(std::string("\x01\x07\0", 3), 1)},
        {"symbol with NUL after good atoms", image(payload + payload + std::string("\x03\x02\0\0\0a\0", 7), 7)},
    };
    TempDir dir;
    PathId path = path_of_folder(dir.path());
    for (const auto& c : cases) {
        services_test::write_file(dir / "bad.atb", c.bytes);
        // Created anew for each case, so the count of errors below is that of one read.
        ConsoleCapture console;
        // t still holds the three atoms of the good image, which a refused read must leave in
        // place.
        EXPECT_EQ(atomtext_read(nullptr, t, "bad.atb", path, AtomFileForm::binary), -1) << c.what;
        EXPECT_EQ(console.count(ConsoleLevel::error), 1u) << c.what;
        EXPECT_EQ(atomtext_size(t), 3u) << c.what << ": the content before the read is kept";
        int pieces = 0;
        EXPECT_EQ(atomtext_read_pieces(nullptr, "bad.atb", path, AtomFileForm::binary, [&](Atoms) { return ++pieces > 0; }),
                  -1)
            << c.what;
        EXPECT_EQ(pieces, 0) << c.what << ": nothing is given from a refused file";
    }
    atomtext_free(t);
}

// A text of several megabytes read in pieces gives the atoms it was written from, whatever falls on a
// piece's edge: the pieces are read at multiples of 64 KiB of the file, and at each megabyte one of
// the hard cases ends (an escaped space or ";", a run of backslashes before a separator, a backslash just before the
// edge); a symbol longer than a piece and a lone backslash at the very end come too. The text is
// written here by hand, the atoms beside it.
TEST(AtomText, TextReadInPiecesGivesItsAtomsWhole) {
    TempDir dir;
    std::string text;
    AtomVector want;
    const std::size_t mib = std::size_t{1} << 20;
    // `before` is placed so that its last byte is the last one ahead of the edge, and `after`
    // begins the next piece. In the "z" row the backslash and the space it escapes are parted, yet
    // the symbol must come out as "z q".
    struct Edge {
        const char* before;  // ends at the edge
        const char* after;
        std::vector<Atom> atoms;
    } edges[] = {
        {"w\\ ", "q ", {S("w q")}},
        {"x\\\\ ", "q ", {S("x\\"), S("q")}},
        {"y\\\\\\;", "q;", {S("y\\;q"), Atom::semicolon()}},
        {"z\\", " q ", {S("z q")}},
        {"v;", "\\; ", {S("v"), Atom::semicolon(), S(";")}},
    };
    std::size_t edge = 1;
    for (const Edge& e : edges) {
        // Where `before` has to start. For the first row this is 1048576 - 3 = 1048573.
        const std::size_t end = edge++ * mib - std::strlen(e.before);
        while (text.size() + 2 <= end) {
            text += "1 ";
            want.push_back(Atom::of_int(1));
        }
        // The filler goes in two bytes at a time and may stop one short: in the first row at
        // 1048572. A single space fills the gap and adds no atom.
        if (text.size() < end) text += ' ';
        text += e.before;
        text += e.after;
        want.insert(want.end(), e.atoms.begin(), e.atoms.end());
    }
    const std::string huge(3u << 19, 'h');  // 1.5 MiB without a separator
    text += "0.5, " + huge + " ";
    for (const Atom& a : {Atom::of_float(0.5), Atom::comma(), S(huge.c_str())}) want.push_back(a);
    // With nothing left to escape, the final backslash stays part of the symbol.
    text += "tail\\";
    want.push_back(S("tail\\"));
    services_test::write_file(dir / "big.txt", text);

    AtomVector got;
    int pieces = 0;
    ASSERT_EQ(atomtext_read_pieces(nullptr, "big.txt", path_of_folder(dir.path()), AtomFileForm::text,
                                   [&](Atoms atoms) {
                                       ++pieces;
                                       got.insert(got.end(), atoms.begin(), atoms.end());
                                       return true;
                                   }),
              0);
    EXPECT_GT(pieces, 2);
    ASSERT_EQ(got.size(), want.size());
    // The text holds millions of atoms, and one lost early would shift all that follow; only the
    // first five differences are reported.
    std::size_t wrong = 0;
    for (std::size_t k = 0; k < got.size(); ++k)
        if (!same(got[k], want[k]) && wrong++ < 5) ADD_FAILURE() << "atom " << k << ": " << atom_to_text(got[k]);

    // Stopping: no piece after the one that said so.
    int calls = 0;
    // The callback agrees to go on after the first piece and declines after the second. Stopping
    // early is no failure, so the result is still 0.
    ASSERT_EQ(atomtext_read_pieces(nullptr, "big.txt", path_of_folder(dir.path()), AtomFileForm::text,
                                   [&](Atoms) { return ++calls < 2; }),
              0);
    EXPECT_EQ(calls, 2);
}

// Files that cannot be read give -1 and no pieces, in both forms; a binary file, checked whole
// first, comes in pieces that together hold its atoms.
TEST(AtomText, PiecesOfUnreadableFilesAndOfBinaryFiles) {
    TempDir dir;
    const PathId path = path_of_folder(dir.path());
    // Begins with the right magic but has 19 bytes, fewer than the header needs.
    services_test::write_file(dir / "bad.atb", "PHAB but not really");
    int calls = 0;
    auto count = [&](Atoms) { return ++calls > 0; };
    EXPECT_EQ(atomtext_read_pieces(nullptr, "missing.txt", path, AtomFileForm::text, count), -1);
    EXPECT_EQ(atomtext_read_pieces(nullptr, "bad.atb", path, AtomFileForm::binary, count), -1);
    EXPECT_EQ(calls, 0);
    AtomText* t = atomtext_new();
    AtomVector want;
    // Gives 60000 atoms, three for each line, enough for the reader to hand them out in more than
    // one piece.
    for (int k = 0; k < 20000; ++k) {
        const Atom line[2] = {Atom::of_int(k), S(k % 2 ? "odd" : "even")};
        atomtext_append_line(t, line);
        want.insert(want.end(), {line[0], line[1], Atom::semicolon()});
    }
    ASSERT_EQ(atomtext_write(nullptr, t, "take.atb", path, AtomFileForm::binary), 0);
    AtomVector got;
    int pieces = 0;
    ASSERT_EQ(atomtext_read_pieces(nullptr, "take.atb", path, AtomFileForm::binary, [&](Atoms atoms) {
                  ++pieces;
                  got.insert(got.end(), atoms.begin(), atoms.end());
                  return true;
              }),
              0);
    EXPECT_GT(pieces, 1);
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t k = 0; k < got.size(); ++k) ASSERT_TRUE(same(got[k], want[k])) << "atom " << k;
    atomtext_free(t);
}

// Dictionaries: entries by type, registry, deep copy, and the JSON form.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>

#include "host/dictionary.h"
#include "host/host.h"
#include "host/registry.h"
#include "support.h"

using namespace host;
using services_test::TempDir;

namespace {

// Tests dictionaries in memory first (typed reads, the registry, deep copies, ownership), then
// their JSON form in both directions. Ownership shapes the clean-up: a dictionary placed inside
// another belongs to it and is freed with it, so only outermost ones are freed, while a pointer
// from dictionary_find is given back with dictionary_release. The JSON tests check exact round
// trips, then that malformed, cut-off or too deeply nested text gives no dictionary, and that a
// refused write leaves the old file alone.
Symbol* S(const char* s) { return intern(s); }

// Tells -0.0 from 0.0, which == would not.
bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

}  // namespace

TEST(Dictionary, EntriesReadByTypeAndReportWhetherFound) {
    Dictionary* d = dictionary_new();
    dictionary_append_int(d, S("n"), 7);
    dictionary_append_float(d, S("x"), 2.5);
    dictionary_append_symbol(d, S("s"), S("hello"));
    dictionary_append_int(d, S("n"), 9);  // replaces, keeps its place
    // The numbers are the expected return codes: 0 when the entry exists and can be read as that
    // type, otherwise -1. Integers and floats can be read as each other, but a symbol cannot be
    // read as a number or a number as a symbol.
    struct Case {
        const char* key;
        int as_int, as_float, as_symbol;
    } cases[] = {{"n", 0, 0, -1}, {"x", 0, 0, -1}, {"s", -1, -1, 0}, {"missing", -1, -1, -1}};
    for (const auto& c : cases) {
        // No entry holds -100, so finding it afterwards shows that a failed read wrote nothing.
        std::int64_t i = -100;
        double f = -100;
        Symbol* sym = nullptr;
        EXPECT_EQ(dictionary_get_int(d, S(c.key), &i), c.as_int) << c.key;
        EXPECT_EQ(dictionary_get_float(d, S(c.key), &f), c.as_float) << c.key;
        EXPECT_EQ(dictionary_get_symbol(d, S(c.key), &sym), c.as_symbol) << c.key;
        if (c.as_int != 0) {
            EXPECT_EQ(i, -100) << "untouched when not found";
        }
    }
    std::int64_t n = 0;
    dictionary_get_int(d, S("n"), &n);
    EXPECT_EQ(n, 9);
    std::int64_t x = 0;
    dictionary_get_int(d, S("x"), &x);
    EXPECT_EQ(x, 2);  // a float read as an integer truncates
    // "n" was written again last but stays first, and it is listed once.
    EXPECT_EQ(dictionary_keys(d), (std::vector<Symbol*>{S("n"), S("x"), S("s")}));
    dictionary_free(d);
}

TEST(Dictionary, RegistryFindsAndHoldsUntilReleased) {
    Dictionary* d = dictionary_new();
    Symbol* name = nullptr;
    // With a null name the registry makes one up and stores it through the pointer: a "u" followed
    // by nine digits.
    ASSERT_EQ(dictionary_register(d, &name), d);
    ASSERT_NE(name, nullptr);
    EXPECT_EQ(std::strlen(name->name), 10u);
    EXPECT_EQ(name->name[0], 'u');
    for (int k = 1; k < 10; ++k) EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(name->name[k])));

    Dictionary* other = dictionary_new();
    // name now holds the generated name, so this asks for exactly the one d has. The refusal
    // leaves other unregistered but usable, and it registers further down.
    EXPECT_EQ(dictionary_register(other, &name), nullptr) << "the name is taken";

    // A find takes a hold on the dictionary, which the release further down gives back.
    Dictionary* held = dictionary_find(name);
    ASSERT_EQ(held, d);
    dictionary_append_int(d, S("k"), 1);
    dictionary_free(d);  // the owner lets go; the holder keeps a valid dictionary
    // The name goes as soon as the owner frees, even while a holder keeps the content alive.
    EXPECT_EQ(dictionary_find(name), nullptr);
    std::int64_t k = 0;
    EXPECT_EQ(dictionary_get_int(held, S("k"), &k), 0);
    EXPECT_EQ(k, 1);
    dictionary_release(held);

    EXPECT_EQ(dictionary_register(other, &name), other) << "the name is free again";
    // One character over the limit.
    std::string long_name(kMaxRegistryNameLength + 1, 'a');
    Symbol* too_long = intern(long_name);
    Dictionary* third = dictionary_new();
    {
        ConsoleCapture console;
        EXPECT_EQ(dictionary_register(third, &too_long), nullptr);
        EXPECT_TRUE(console.contains("refused"));
    }
    // A refused registration does not take the dictionary over, so the test still has to free it.
    dictionary_free(third);
    dictionary_free(other);
}

TEST(Dictionary, CopyIntoRegisteredKeepsNameAndCopiesDeeply) {
    Dictionary* target = dictionary_new();
    Symbol* name = S("copy-target");
    ASSERT_EQ(dictionary_register(target, &name), target);
    // This key must be gone after the copy: the source's entries replace the old ones and are not
    // merged with them.
    dictionary_append_int(target, S("old"), 1);

    Dictionary* src = dictionary_new();
    Dictionary* inner = dictionary_new();
    dictionary_append_float(inner, S("time"), 250.0);
    Atom items[] = {atom_of_dictionary(inner), Atom::of_int(3)};
    // Storing the atom makes src the owner of inner, which is why inner is never freed by itself.
    dictionary_append_atoms(src, S("events"), items);
    ASSERT_EQ(dictionary_copy_into(src, target), 0);
    dictionary_append_float(inner, S("time"), 1.0);  // the copy does not follow the source

    Dictionary* found = dictionary_find(name);
    // The same pointer comes back, so the copy refills the registered object and does not put a
    // new one under its name.
    ASSERT_EQ(found, target);
    EXPECT_FALSE(dictionary_has_key(found, S("old")));
    Atoms events;
    ASSERT_EQ(dictionary_get_atoms(found, S("events"), &events), 0);
    ASSERT_EQ(events.size(), 2u);
    Dictionary* copied = dictionary_from_atom(events[0]);
    ASSERT_NE(copied, nullptr);
    EXPECT_NE(copied, inner);
    double t = 0;
    dictionary_get_float(copied, S("time"), &t);
    // The source now says 1.0; a copy that shared inner would show that value here and not 250.0.
    EXPECT_EQ(t, 250.0);
    dictionary_release(found);
    dictionary_free(src);
    dictionary_free(target);
}

TEST(Dictionary, AdoptionRefusesCyclesAndSharing) {
    Dictionary* a = dictionary_new();
    Dictionary* b = dictionary_new();
    ASSERT_EQ(dictionary_append_dictionary(a, S("b"), b), 0);
    EXPECT_EQ(dictionary_append_dictionary(b, S("a"), a), -1) << "a dictionary cannot hold its container";
    Dictionary* c = dictionary_new();
    // There is no cycle in this one; it is refused because b would have two owners and be freed
    // twice.
    EXPECT_EQ(dictionary_append_dictionary(c, S("b"), b), -1) << "b belongs to a already";
    Atom sep = Atom::semicolon();
    // Separators are not values that an entry can hold.
    EXPECT_EQ(dictionary_append_atoms(c, S("sep"), Atoms(&sep, 1)), -1);
    // Both appends to c were refused, so freeing it must leave b alone.
    dictionary_free(c);
    dictionary_free(a);  // frees b with it (ASan would see a leak or a double free)
}

TEST(DictionaryJson, RoundTripThroughAFileKeepsEveryValueExactly) {
    TempDir dir;
    // These need exact digits on the way out: 0.1 and 1.0 / 3.0 have no exact binary form, 5e-324
    // is the smallest positive double, -0.0 must keep its sign and 1.0 must stay a float.
    const double floats[] = {0.1, 1.0, -0.0, 5e-324, 2.2250738585072014e-308, 1.7976931348623157e308, 1e-300,
                             123456789.125, -3.0e15, 1.0 / 3.0};
    const std::int64_t ints[] = {0, -1, 42, std::numeric_limits<std::int64_t>::min(),
                                 std::numeric_limits<std::int64_t>::max()};
    // "42" and "-1.5" have to come back as symbols although they read like numbers.
    const char* symbols[] = {"plain", "with space", "quote\"and\\backslash", "42", "-1.5", "", "ünïcødé ✓", "a;b,c"};

    Dictionary* d = dictionary_new();
    // Floats, then integers, then symbols, 23 atoms in all. The check after reading walks them in
    // this same order with one running index.
    AtomVector list;
    for (double f : floats) list.push_back(Atom::of_float(f));
    for (std::int64_t i : ints) list.push_back(Atom::of_int(i));
    for (const char* s : symbols) list.push_back(Atom::of_symbol(S(s)));
    dictionary_append_atoms(d, S("all"), list);
    Atom one = Atom::of_int(5);
    dictionary_append_atoms(d, S("one"), Atoms(&one, 1));  // an array of one stays an array
    dictionary_append_float(d, S("f"), 1.0);
    dictionary_append_symbol(d, S("s42"), S("42"));
    // Three levels: an array of dictionaries holding an array of dictionaries.
    Dictionary* track = dictionary_new();
    Dictionary* event = dictionary_new();
    dictionary_append_float(event, S("time"), 0.4);
    dictionary_append_symbol(event, S("message"), S("note"));
    Atom args[] = {Atom::of_int(60), Atom::of_int(100)};
    dictionary_append_atoms(event, S("args"), args);
    Atom ev = atom_of_dictionary(event);
    dictionary_append_atoms(track, S("events"), Atoms(&ev, 1));
    // The second track is an empty dictionary with no variable of its own; once appended it
    // belongs to d and is freed with it.
    Atom tracks[] = {atom_of_dictionary(track), atom_of_dictionary(dictionary_new())};
    dictionary_append_atoms(d, S("tracks"), tracks);

    PathId path = path_of_folder(dir.path());
    ASSERT_EQ(dictionary_write_json(nullptr, d, "take.json", path), 0);
    Dictionary* back = dictionary_read_json(nullptr, "take.json", path);
    ASSERT_NE(back, nullptr);
    EXPECT_TRUE(dictionary_equal(d, back));

    // Each value by itself, against the values written in this test.
    Atoms all;
    ASSERT_EQ(dictionary_get_atoms(back, S("all"), &all), 0);
    ASSERT_EQ(all.size(), std::size(floats) + std::size(ints) + std::size(symbols));
    std::size_t k = 0;
    for (double f : floats) {
        ASSERT_EQ(all[k].type, AtomType::real) << k;
        // The index advances inside the check, which evaluates its argument once.
        EXPECT_TRUE(same_bits(all[k++].v.f, f)) << f;
    }
    for (std::int64_t i : ints) {
        ASSERT_EQ(all[k].type, AtomType::integer);
        EXPECT_EQ(all[k++].v.i, i);
    }
    for (const char* s : symbols) {
        ASSERT_EQ(all[k].type, AtomType::symbol);
        EXPECT_STREQ(all[k++].v.s->name, s);
    }

    // The file is ordinary JSON, as another reader sees it.
    auto j = nlohmann::json::parse(services_test::read_file(dir / "take.json"));
    EXPECT_TRUE(j["one"].is_array());
    EXPECT_EQ(j["one"].size(), 1u);
    // The value 1.0 must be written so that it reads as a float; a bare 1 would come back as an
    // integer.
    EXPECT_TRUE(j["f"].is_number_float());
    EXPECT_TRUE(j["s42"].is_string());
    EXPECT_EQ(j["tracks"][0]["events"][0]["args"][1], 100);
    // An empty dictionary is written as an empty object, not as null.
    EXPECT_EQ(j["tracks"][1], nlohmann::json::object());
    dictionary_free(back);
    dictionary_free(d);
}

TEST(DictionaryJson, MalformedTextIsAnErrorAndNoDictionary) {
    // Some of these are broken JSON, such as the trailing comma, the leading zero or bytes that
    // are not UTF-8. Others are well formed but still refused: a top level that is not an object,
    // a null, an array inside an array, and a string with a NUL in it.
    const char* bad[] = {"",
                         "   ",
                         "[1, 2]",
                         "42",
                         "{\"a\": 1,}",
                         "{\"a\" 1}",
                         "{\"a\": 1} trailing",
                         "{\"a\": 1}{\"b\": 2}",
                         "{\"a\": null}",
                         "{\"a\": [[1, 2]]}",
                         "{\"a\": \"nul\\u0000inside\"}",
                         "{\"a\": 01}",
                         "{\"a\": \"\\x\"}",
                         "{\"a\": \"\xff\xfe\"}"};
    for (const char* text : bad) {
        // A new string for each text, so a reason left by an earlier one cannot pass the check.
        std::string why;
        Dictionary* d = dictionary_from_json(text, &why);
        EXPECT_EQ(d, nullptr) << text;
        EXPECT_FALSE(why.empty()) << text;
        // Reached only when the expectation above has failed; it keeps a wrongly accepted
        // dictionary from leaking.
        if (d) dictionary_free(d);
    }
}

TEST(DictionaryJson, EveryTruncationOfAValidFileIsRefused) {
    const std::string good =
        R"({"tracks": [{"events": [{"time": 0.5, "int": 64}, {"time": 250.0, "message": "note", "args": [60, 100]}],)"
        R"( "length": 0.0, "loop": 1}, {}]})";
    std::string why;
    Dictionary* whole = dictionary_from_json(good, &why);
    // The whole text must parse first, or refusing its prefixes would prove nothing.
    ASSERT_NE(whole, nullptr) << why;
    dictionary_free(whole);
    // The text ends with the brace that closes the top object, so even the longest prefix, one
    // byte short, is incomplete.
    for (std::size_t n = 0; n < good.size(); ++n) {
        Dictionary* d = dictionary_from_json(std::string_view(good).substr(0, n), &why);
        EXPECT_EQ(d, nullptr) << "prefix of " << n << " bytes";
        if (d) dictionary_free(d);
    }
}

TEST(DictionaryJson, NestingPastTheLimitIsRefused) {
    // nested(2) gives {"a": {"a": 1}}, so depth counts the objects and not the number inside.
    auto nested = [](int depth) {
        std::string s;
        for (int k = 0; k < depth; ++k) s += "{\"a\": ";
        s += "1";
        for (int k = 0; k < depth; ++k) s += "}";
        return s;
    };
    // The limit itself is accepted and one more is refused. The depth of 200000 has to come back
    // as an ordinary error too, without exhausting the stack.
    struct Case {
        int depth;
        bool ok;
    } cases[] = {{1, true}, {kJsonMaxDepth, true}, {kJsonMaxDepth + 1, false}, {200000, false}};
    for (const auto& c : cases) {
        std::string why;
        Dictionary* d = dictionary_from_json(nested(c.depth), &why);
        EXPECT_EQ(d != nullptr, c.ok) << c.depth << " " << why;
        if (d) dictionary_free(d);
    }
}

TEST(DictionaryJson, ValuesWithoutJsonFormAreRefusedOnWrite) {
    TempDir dir;
    PathId path = path_of_folder(dir.path());
    services_test::write_file(dir / "keep.json", "{\"old\": 1}\n");
    // JSON has no number for infinity or NaN. The dictionary may hold them in memory; the refusal
    // comes when writing.
    const double bad[] = {std::numeric_limits<double>::infinity(), std::nan("")};
    for (double f : bad) {
        Dictionary* d = dictionary_new();
        dictionary_append_float(d, S("x"), f);
        ConsoleCapture console;
        EXPECT_EQ(dictionary_write_json(nullptr, d, "keep.json", path), -1);
        EXPECT_TRUE(console.contains("no JSON form"));
        dictionary_free(d);
    }
    // Both failed writes aimed at this file, so its old content shows that nothing was truncated
    // or partly written.
    EXPECT_EQ(services_test::read_file(dir / "keep.json"), "{\"old\": 1}\n");
}

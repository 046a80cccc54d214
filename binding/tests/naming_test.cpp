// Patcher naming and the name utilities: names of subpatchers, voices and top-level patchers, the
// name rules, the loading test, exclusion tables, interpolation modes and disconnecting boxes.
#include <cstring>

#include "host/registry.h"
#include "host/runtime.h"
#include "support.h"

using namespace host;
using namespace kelvo_test;

namespace {

// Each subpatcher draws its name from a different source: f has a scripting name, m an argument,
// anon neither, and fx a file. Of the two voice boxes v is named and w is not. The kelvostorage
// boxes record the loading state as they are built.
constexpr const char* kMain = R"(box own number;
patcher f;
    box st kelvostorage inner;
end;
name f filter;
patcher m mix;
end;
patcher anon;
end;
patcher fx file fx.patch;
box v zanth~ 3 voice.txt;
name v voices;
box w zanth~ 3 synth.qkt;
box st kelvostorage top;
)";
// Both voice files use this text, so each voice brings one kelvostorage of its own.
constexpr const char* kVoice = "box amp number;\nname amp amp;\nbox st kelvostorage voice;\n";

// The assign flag defaults to 0, which asks for the name without giving it to the box. Tests pass
// 1 when the box is meant to be changed.
std::string name_of(Patcher* p, std::int8_t assign = 0) { return text(KELVO(kelvo_common_patchername)(nullptr, p, assign)); }

}  // namespace

TEST_F(KelvoTest, NameRules) {
    auto unique = KELVO(kelvo_common_nameisunique);
    // A unique name is "u" and exactly nine digits, after which anything but another digit may
    // follow: "u123456789abc" passes, while eight or ten digits fail.
    for (auto [name, expected] : {std::pair{"u123456789", 1L}, {"u123456789abc", 1L}, {"u12345678", 0L},
                                  {"u1234567890", 0L}, {"x123456789", 0L}, {"u", 0L}, {"", 0L}})
        EXPECT_EQ(unique(sym(name)), expected) << name;

    auto derivative = KELVO(kelvo_common_derivative_name);
    struct {
        const char *a, *b;
        long expected;
    } pairs[] = {{"lfo", "lfo[3]", 1}, {"lfo[1]", "lfo[3]", 1}, {"lfo", "lfo2", 0}, {"gain", "gain", 1},
                 {"gain[2]", "gain", 1}, {"gain", "gainer", 0}, {"gain[1]", "gainx[1]", 0}};
    // Two names are related when they are equal once a bracketed number at the end is dropped:
    // "lfo[1]" and "lfo[3]" both leave "lfo". "gain[1]" and "gainx[1]" leave different stems, so
    // the equal numbers do not help.
    for (const auto& c : pairs) EXPECT_EQ(derivative(sym(c.a), sym(c.b)), c.expected) << c.a << " " << c.b;

    struct {
        const char *text, *stripped, *suffix;
    } files[] = {{"voice.qkt", "voice", ".qkt"},     {"Voice.QKT", "Voice", ".QKT"},
                 {"voice.js", "voice", ".js"},       {"voice.java", "voice", ".java"},
                 {"archive.tar", "archive.tar", ".tar"}, {"voice", "voice", ""},
                 {"score.help.txt", "score.help", ".txt"}, {"score.txt.bak", "score.txt.bak", ".bak"}};
    for (const auto& c : files) {
        char buffer[64];
        // The suffix is cut off in place, so the literal has to be copied into writable memory.
        std::strcpy(buffer, c.text);
        // Only a known file suffix at the very end goes, in either case and once: "score.help.txt"
        // keeps ".help", and "score.txt.bak" stays whole because ".bak" is not known. The suffix
        // query below reports the last extension whether it is known or not.
        KELVO(kelvo_stripsuffix)(buffer);
        EXPECT_STREQ(buffer, c.stripped) << c.text;
        // The junk shows that the buffer is overwritten with an empty string when there is no
        // suffix, not just left alone.
        char suffix[64] = "junk";
        EXPECT_EQ(KELVO(kelvo_suffix)(c.text, suffix), *c.suffix ? 1 : 0) << c.text;
        EXPECT_STREQ(suffix, c.suffix) << c.text;
    }

    Symbol* name = sym("gain");
    // The symbol is replaced through its address, since symbols themselves are shared. A null
    // symbol stays null and does not become a bare ".3".
    KELVO(kelvo_common_adorn_name)(&name, 3);
    EXPECT_EQ(name, sym("gain.3"));
    Symbol* none = nullptr;
    KELVO(kelvo_common_adorn_name)(&none, 3);
    EXPECT_EQ(none, nullptr);
}

TEST_F(KelvoTest, InterpolationModes) {
    const char* modes[] = {"off", "linear", "thresh", "ithresh", "pow", "exp", "table"};
    // The position in the array is the mode's code, so the order of the texts matters.
    for (long code = 0; code < 7; ++code) {
        EXPECT_EQ(KELVO(kelvo_common_sym2interp)(sym(modes[code])), code);
        EXPECT_EQ(KELVO(kelvo_common_interp2sym)(code), sym(modes[code]));
        EXPECT_EQ(KELVO(kelvo_common_symisvalid)(sym(modes[code])), 1);
    }
    // An unknown mode gives 1, the same answer as "linear". Only the validity check can tell the
    // two apart.
    EXPECT_EQ(KELVO(kelvo_common_sym2interp)(sym("cubic")), 1);
    EXPECT_EQ(KELVO(kelvo_common_symisvalid)(sym("cubic")), 0);
    // Codes just past either end fall back to linear too, so the lookup must check both bounds.
    EXPECT_EQ(KELVO(kelvo_common_interp2sym)(7), sym("linear"));
    EXPECT_EQ(KELVO(kelvo_common_interp2sym)(-1), sym("linear"));
}

TEST_F(KelvoTest, PatcherNamesOfSubpatchersVoicesAndTheTop) {
    auto patch = load({{"main.patch", kMain}, {"fx.patch", "box wet number;\n"}, {"voice.txt", kVoice},
                       {"synth.qkt", kVoice}});
    ASSERT_TRUE(patch);
    Patcher* top = patch->patcher();
    EXPECT_EQ(name_of(top), "<<top>>");
    EXPECT_EQ(name_of(sub(top, "f")), "filter");
    EXPECT_EQ(name_of(sub(top, "m")), "mix");
    // With no scripting name, argument or file to go by, the class name is what remains.
    EXPECT_EQ(name_of(sub(top, "anon")), "patcher");
    EXPECT_EQ(name_of(sub(top, "fx")), "fx");
    auto named = voices(top, "v");
    auto unnamed = voices(top, "w");
    ASSERT_EQ(named.size(), 3u);
    ASSERT_EQ(unnamed.size(), 3u);
    for (std::size_t k = 0; k < 3; ++k) {
        // Voices count from one, so index 0 is "voices.1". The unnamed box below takes its base
        // from the file synth.qkt without the suffix.
        EXPECT_EQ(name_of(named[k]), "voices." + std::to_string(k + 1));
        EXPECT_EQ(name_of(unnamed[k]), "synth." + std::to_string(k + 1));
    }
    // Nothing was named so far.
    EXPECT_EQ(KELVO(kelvo_common_box_scriptingname)(box_with_id(top, "anon")), nullptr);
    EXPECT_EQ(KELVO(kelvo_common_box_scriptingname)(box_with_id(top, "w")), nullptr);
    EXPECT_FALSE(patcher_modified(top));

    // With the assign flag unnamed boxes take the name they are known by.
    EXPECT_EQ(name_of(sub(top, "anon"), 1), "patcher");
    EXPECT_EQ(KELVO(kelvo_common_box_scriptingname)(box_with_id(top, "anon")), sym("patcher"));
    EXPECT_TRUE(patcher_modified(top));
    // The flag was set by naming anon. It is cleared so that the later check speaks for the voice
    // box alone.
    patcher_set_modified(top, false);
    // The voice number belongs to the answer and not to the box: the call returns "synth.3" while
    // the box is named just "synth", so the other voices keep their own numbers.
    EXPECT_EQ(name_of(unnamed[2], 1), "synth.3");
    EXPECT_EQ(KELVO(kelvo_common_box_scriptingname)(box_with_id(top, "w")), sym("synth"));
    EXPECT_TRUE(patcher_modified(top));
    EXPECT_EQ(name_of(unnamed[0]), "synth.1") << "a named voice box gives '<name>.<voice>'";
    EXPECT_EQ(name_of(sub(top, "f"), 1), "filter");
}

TEST_F(KelvoTest, VoiceNamesComeFromTheFirstVoiceTitle) {
    auto patch = load({{"main.patch", "box w zanth~ 2 voice.txt;\n"}, {"voice.txt", "box a number;\n"}});
    ASSERT_TRUE(patch);
    auto list = voices(patch->patcher(), "w");
    ASSERT_EQ(list.size(), 2u);
    // Four characters are left for ".qkt", so this title has exactly KELVO_MAX_TITLE characters,
    // the longest that is accepted.
    std::string longest = std::string(KELVO_MAX_TITLE - 4, 'a') + ".qkt";
    struct {
        std::string title, name;
    } cases[] = {
        {"voice.txt", "voice.2"},
        {"Lead.QKT", "Lead.2"},
        {"archive.tar", "archive.tar.2"},
        {"", "zanth~.2"},
        {longest, std::string(KELVO_MAX_TITLE - 4, 'a') + ".2"},
        {longest + "x", "zanth~.2"},  // over the limit: refused, never cut
    };
    for (const auto& c : cases) {
        Atom title = Atom::of_symbol(sym(c.title.c_str()));
        // The title is set on the first voice and the name is asked of the second. "Lead.QKT" thus
        // gives "Lead.2": base from voice one, number from voice two. An empty or overlong title
        // falls back to the class name.
        ASSERT_EQ(object_attr_set(patcher_as_object(list[0]), sym("title"), Atoms(&title, 1)), 0);
        EXPECT_EQ(name_of(list[1]), c.name) << c.title.size();
    }
    // A base the host refuses as a scripting name (over 511 characters) gives none with assign.
    Atom title = Atom::of_symbol(sym(longest.c_str()));
    object_attr_set(patcher_as_object(list[0]), sym("title"), Atoms(&title, 1));
    ConsoleCapture console;
    // The same title gave a name when only asked for. With the assign flag the box must take it
    // first, and when that is refused the call returns null and leaves the box unnamed.
    EXPECT_EQ(KELVO(kelvo_common_patchername)(nullptr, list[1], 1), nullptr);
    EXPECT_EQ(KELVO(kelvo_common_box_scriptingname)(box_with_id(patch->patcher(), "w")), nullptr);
}

TEST_F(KelvoTest, LoadingTestSeesThePatcherLoadingContext) {
    auto patch = load({{"main.patch", kMain}, {"fx.patch", ""}, {"voice.txt", kVoice}, {"synth.qkt", kVoice}});
    ASSERT_TRUE(patch);
    // The storages are the one at the top and the one inside f; v and w add three voices each,
    // which makes eight.
    EXPECT_EQ(loading_seen(), std::vector<long>(8, 1)) << "two storages and six voices, all built while loading";
    EXPECT_EQ(KELVO(kelvo_common_isloading)(), 0);
}

TEST_F(KelvoTest, NameProposalsAndUniqueNames) {
    auto patch = load({{"main.patch", R"(box a number;
name a gain[1];
box u number;
name u u123456789;
box plain number;
patcher s;
    box inner number;
    name inner u123456789;
end;
)"}});
    ASSERT_TRUE(patch);
    Patcher* top = patch->patcher();
    Box* a = box_with_id(top, "a");
    Box* u = box_with_id(top, "u");
    // Has the same unique name as u but sits in another patcher. Looked up from the top, the name
    // leads to u.
    Box* inner = box_with_id(sub(top, "s"), "inner");
    struct {
        Patcher* p;
        Box* b;
        const char* proposed;
        const char* kept;
    } cases[] = {
        {top, a, "gain", "gain[1]"},           {top, a, "level", "<none>"},
        {top, a, "", "gain[1]"},               {top, a, "gain[1]", "gain[1]"},
        {top, a, "gain[7]", "gain[1]"},        {top, u, "u987654321", "u123456789"},
        {top, u, "level", "<none>"},           {top, box_with_id(top, "plain"), "x", "<none>"},
        {top, inner, "u987654321", "<none>"},  // its unique name resolves to another box
        {nullptr, a, "gain", "<none>"},
    };
    // The current name is kept when the proposal is empty, is related to it as "gain[7]" is to
    // "gain[1]", or when both are unique names. An unrelated proposal, an unnamed box or a missing
    // patcher gives none.
    for (const auto& c : cases)
        EXPECT_EQ(text(KELVO(kelvo_common_proposename)(c.p, c.b, sym(c.proposed))), c.kept) << box_id(c.b) << " "
                                                                                            << c.proposed;

    auto inuse = KELVO(kelvo_common_uniquename_inuse);
    std::int8_t own = 0;
    // A result of 1 means that the name leads to a different box. When it leads to the box itself
    // the result is 0 and the flag is set, which tells this apart from a name that is not unique
    // at all.
    EXPECT_EQ(inuse(top, u, sym("u123456789"), &own), 0);
    EXPECT_EQ(own, 1);
    // Reset because the earlier call set it; otherwise the last check could not show that an
    // ordinary name leaves it alone.
    own = 0;
    EXPECT_EQ(inuse(top, inner, sym("u123456789"), &own), 1);
    EXPECT_EQ(inuse(top, a, sym("gain[1]"), &own), 0);
    EXPECT_EQ(own, 0);

    EXPECT_NE(KELVO(kelvo_common_validate_method)(box_object(a), sym("getvalue")), nullptr);
    EXPECT_EQ(KELVO(kelvo_common_validate_method)(box_object(a), sym("frobnicate")), nullptr);
}

TEST_F(KelvoTest, ExclusionTables) {
    auto patch = load({{"main.patch", "box a number;\nbox b number;\n"}});
    ASSERT_TRUE(patch);
    Object* a = object_with_id(patch->patcher(), "a");
    Object* b = object_with_id(patch->patcher(), "b");
    Symbol* name = sym("__exclude_1F2E");
    Symbol* key = sym("gain");
    HashTable* table = hashtab_new();
    // The exclusion calls are given only the table's name, so it has to be registered before they
    // can find it.
    ASSERT_EQ(registry_add(Namespace::nobox, name, hashtab_object(table)), 0);

    EXPECT_EQ(KELVO(kelvo_common_exclude)(sym("__exclude_none"), key, a), -1);
    EXPECT_EQ(KELVO(kelvo_common_exclude)(name, key, a), 0);
    EXPECT_EQ(KELVO(kelvo_common_isexcluded)(name, key), a);
    EXPECT_EQ(KELVO(kelvo_common_include)(name, key, b), -1) << "the key belongs to another object";
    EXPECT_EQ(KELVO(kelvo_common_isexcluded)(name, key), a);
    EXPECT_EQ(KELVO(kelvo_common_include)(name, key, a), 0);
    EXPECT_EQ(KELVO(kelvo_common_isexcluded)(name, key), nullptr);
    EXPECT_EQ(KELVO(kelvo_common_include)(name, key, a), -1) << "no such key";
    EXPECT_EQ(KELVO(kelvo_common_exclude)(name, key, nullptr), 0);
    EXPECT_EQ(KELVO(kelvo_common_include)(name, key, b), 0) << "a key stored with none goes for anyone";
    EXPECT_EQ(KELVO(kelvo_common_isexcluded)(sym("__exclude_none"), key), nullptr);

    // Quitting frees the table, never its values; an object of another kind is left alone.
    EXPECT_EQ(KELVO(kelvo_common_exclude)(name, key, a), 0);
    // 7982 is 1F2E in hexadecimal, the ending of the table's name, so the number alone is enough
    // to find it.
    KELVO(kelvo_common_quittask_exclude)(7982);
    EXPECT_EQ(registry_lookup(Namespace::nobox, name), nullptr);
    // The number still answers with its class, so the table did not free the object it held.
    EXPECT_EQ(object_class_name(a), sym("number"));
    ASSERT_EQ(registry_add(Namespace::box, sym("kelvo-not-a-table"), a), 0);
    KELVO(kelvo_common_quittask)(Namespace::box, sym("kelvo-not-a-table"));
    EXPECT_EQ(registry_lookup(Namespace::box, sym("kelvo-not-a-table")), a);
}

TEST_F(KelvoTest, DisconnectBoxSendsDisconnectToThePatcher) {
    auto patch = load({{"main.patch", "box m msg hello;\nbox p print out;\nconnect m 0 p 0;\n"}});
    ASSERT_TRUE(patch);
    std::vector<std::string> printed;
    // The sink captures a local vector by reference, so the previous one must be put back before
    // the test returns.
    auto previous = runtime::set_print_sink([&](double, std::string_view, std::string_view t) { printed.emplace_back(t); });
    Patcher* top = patch->patcher();
    object_send(object_with_id(top, "m"), common_symbols().bang, {});
    KELVO(kelvo_common_disconnect_box)(top, box_with_id(top, "m"), 0, box_with_id(top, "p"), 0);
    // The same bang is sent again over the removed connection. A single "hello" in the list proves
    // that the first arrived and the second did not.
    object_send(object_with_id(top, "m"), common_symbols().bang, {});
    runtime::set_print_sink(previous);
    EXPECT_EQ(printed, std::vector<std::string>{"hello"});
    EXPECT_TRUE(patcher_modified(top));
}

// Data saved with the patcher: "appendtodictionary" on save, "#D" when the box is made again,
// saved attributes in the box text, and the whole hierarchy through a file.
#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>

#include "host/dictionary.h"
#include "host/host.h"
#include "host/patch.h"
#include "host/patcher.h"
#include "host/runtime.h"
#include "support.h"

using namespace host;
using services_test::read_file;
using services_test::TempDir;
using services_test::write_file;

namespace {

// "keeper": holds a dictionary; saves it with the patcher when "embed" is on; restores it from "#D".
struct keeper {
    // Must stay the first member, because as_keeper casts between a pointer to this header and a
    // pointer to the whole record.
    Object head;
    // Owned by the keeper: made in keeper_new, freed in keeper_free, and filled only by copying.
    Dictionary* content;
    std::int64_t embed;  // saved with the patch
    std::int64_t other;  // not saved
    // Set only when the constructor found saved data. Tests expect it false otherwise, so they
    // count on object_alloc handing out zeroed fields.
    char restored;
};

// Filled in by register_keeper, which has to run before the first keeper is made because
// keeper_new allocates through it.
Class* s_keeper = nullptr;

keeper* keeper_new(Symbol*, Atoms) {
    auto* x = object_alloc<keeper>(s_keeper);
    x->content = dictionary_new();
    // Null when the box has no saved data, and the keeper then starts empty. Otherwise the entries
    // are copied, so the keeper's content stays its own dictionary.
    if (Dictionary* saved = saved_data()) {
        dictionary_copy_into(saved, x->content);
        x->restored = 1;
    }
    return x;
}
void keeper_free(keeper* x) { dictionary_free(x->content); }
// d is the dictionary being written for this box. With embed at 0 nothing is added, and after
// reopening such a box reports restored as false.
void keeper_append(keeper* x, Dictionary* d) {
    if (x->embed) dictionary_copy_into(x->content, d);
}

void register_keeper() {
    // Several tests and the Files fixture call this in one process, so the class is built and
    // registered a single time.
    static std::once_flag once;
    std::call_once(once, [] {
        Class* c = class_new<keeper_new, keeper_free>("keeper");
        class_set_flags(c, class_flag_saved_data);
        class_add_method<keeper_append>(c, "appendtodictionary");
        // The "save" mark puts the current value of embed into the saved box text. other lacks the
        // mark, so only what was typed in the box survives: @other 5 stays 5 even after 9 is set
        // at run time.
        attr_set_meta(class_add_attribute<&keeper::embed>(c, "embed"), "save", "1");
        class_add_attribute<&keeper::other>(c, "other");
        class_register(c, Namespace::box);
        s_keeper = c;
    });
}

// An unchecked cast: the caller must know that the object is a keeper. Null passes through as
// null, which lets a test assert on a failed lookup.
keeper* as_keeper(Object* o) { return reinterpret_cast<keeper*>(o); }

// The recorder-like content, built here value by value.
Dictionary* sample_content() {
    Dictionary* d = dictionary_new();
    Dictionary* track = dictionary_new();
    Dictionary* e1 = dictionary_new();
    dictionary_append_float(e1, intern("time"), 0.4);
    dictionary_append_int(e1, intern("int"), 64);
    Dictionary* e2 = dictionary_new();
    dictionary_append_float(e2, intern("time"), 250.5);
    dictionary_append_symbol(e2, intern("message"), intern("note on"));
    // Values that are easy to damage as text: a very small float, a symbol that looks like a
    // bracket, and a symbol that looks like an integer. Each must come back with its type intact.
    Atom args[] = {Atom::of_int(60), Atom::of_float(1e-9), Atom::of_symbol(intern("[")), Atom::of_symbol(intern("42"))};
    dictionary_append_atoms(e2, intern("args"), args);
    // The nested dictionaries go in as atoms and belong to their parent from then on. Callers free
    // only the outermost one.
    Atom events[] = {atom_of_dictionary(e1), atom_of_dictionary(e2)};
    dictionary_append_atoms(track, intern("events"), events);
    // A whole-number float, which must not return as an integer.
    dictionary_append_float(track, intern("length"), 0.0);
    dictionary_append_int(track, intern("loop"), 1);
    // The second track is an empty dictionary, so the empty case is saved and read too.
    Atom tracks[] = {atom_of_dictionary(track), atom_of_dictionary(dictionary_new())};
    dictionary_append_atoms(d, intern("tracks"), tracks);
    // Both key and value are the braces that box data uses for nesting, so the writer has to keep
    // them apart from real nesting.
    dictionary_append_symbol(d, intern("{"), intern("}"));
    return d;
}

// Covers what a save has to reproduce: scripting names, a nested subpatcher, one loaded from a
// file, two voices, connections at both levels, a timed message and a comment. The boxes of synth
// are amp, p and k2 at indexes 0, 1 and 2, and the test relies on that order.
constexpr const char* kMain = R"(comment saved and opened again;
box n number;
name n gain;
box k keeper @other 5;
name k rec;
patcher synth mix;
    box amp number float;
    box p print inner;
    connect amp 0 p 0;
    box k2 keeper;
end;
patcher fx file effect.patch;
box v zanth~ 2 voice.patch;
connect n 0 k 0;
at 100 n 42;
)";

// Registers the classes before any patch is loaded and puts the three patches in one folder, where
// main.patch refers to the other two by bare file name. The folder goes when this object does.
struct Files {
    TempDir dir;
    Files() {
        services_test::register_test_classes();
        register_keeper();
        write_file(dir / "main.patch", kMain);
        write_file(dir / "effect.patch", "box wet number;\n");
        write_file(dir / "voice.patch", "box amp number;\nname amp amp;\n");
    }
};

// Gives -1 when the attribute returns no value, which none of the expected values here equals.
std::int64_t attr_int(Object* o, const char* name) {
    AtomVector v;
    object_attr_get(o, intern(name), v);
    return v.empty() ? -1 : v[0].as_int();
}

}  // namespace

TEST(SavedData, BoxDataAndSavedAttributesComeBackAfterSaveAndReopen) {
    Files f;
    std::string error;
    auto patch = Patch::load_file(f.dir / "main.patch", &error);
    ASSERT_TRUE(patch) << error;
    keeper* k = as_keeper(patch->object("k"));
    EXPECT_FALSE(k->restored);
    Dictionary* content = sample_content();
    // The keeper gets a copy, so content outlives the first patch and serves as the reference for
    // the reopened one.
    dictionary_copy_into(content, k->content);
    Atom on = Atom::of_int(1);
    object_send(&k->head, intern("embed"), Atoms(&on, 1));  // saved attribute, set while running
    Atom nine = Atom::of_int(9);
    object_send(&k->head, intern("other"), Atoms(&nine, 1));  // not saved: the box text keeps 5
    // k2 has no scripting name, so it is reached by its position in the subpatcher.
    Patcher* synth = patcher_from_object(patch->object("synth"));
    keeper* k2 = as_keeper(box_object(patcher_boxes(synth)[2]));
    // k2 holds the same data as k and differs only in embed. Its coming back empty shows that the
    // attribute decides what is saved.
    dictionary_copy_into(content, k2->content);  // embed off: not saved
    // Renamed while running: the saved file must carry the new name, and after reopening both
    // "effects" and the box id "fx" must find the same object.
    box_set_scripting_name(object_box(patch->object("fx")), intern("effects"));

    Atom name = Atom::of_symbol(intern("saved.patch"));
    // The message goes to the subpatcher but saves from the top level, and the bare file name ends
    // up in the folder of main.patch.
    object_send(patcher_as_object(synth), intern("save"), Atoms(&name, 1));  // saves the whole patch
    ASSERT_TRUE(std::filesystem::exists(f.dir / "saved.patch"));
    const std::string saved = read_file(f.dir / "saved.patch");
    // The first patch is gone before the file is opened, so whatever the second one holds came
    // from the file.
    patch.reset();

    auto again = Patch::load_file(f.dir / "saved.patch", &error);
    ASSERT_TRUE(again) << error << "\n" << saved;
    keeper* back = as_keeper(again->object("rec"));
    ASSERT_NE(back, nullptr);
    EXPECT_TRUE(back->restored);
    EXPECT_TRUE(dictionary_equal(back->content, content)) << saved;
    EXPECT_EQ(attr_int(&back->head, "embed"), 1);
    // The 9 set while running is lost and the typed 5 returns, while embed above kept its running
    // value of 1.
    EXPECT_EQ(attr_int(&back->head, "other"), 5);
    Patcher* synth2 = patcher_from_object(again->object("synth"));
    ASSERT_NE(synth2, nullptr);
    EXPECT_STREQ(patcher_name(synth2)->name, "mix");
    keeper* k2back = as_keeper(box_object(patcher_boxes(synth2)[2]));
    EXPECT_FALSE(k2back->restored);
    EXPECT_EQ(dictionary_size(k2back->content), 0u);
    EXPECT_EQ(again->object("effects"), again->object("fx"));
    // One subpatcher for each of the 2 voices asked for in the box text.
    EXPECT_EQ(object_subpatchers(again->object("v")).size(), 2u);
    EXPECT_STREQ(patcher_title(patcher_from_object(again->object("fx")))->name, "effect.patch");
    ASSERT_EQ(again->timed_messages().size(), 1u);
    EXPECT_EQ(again->timed_messages()[0].args[0].v.i, 42);
    ASSERT_EQ(again->comments().size(), 1u);
    EXPECT_EQ(again->comments()[0], "saved and opened again");

    // Connections were rebuilt: inside the subpatcher and at the top.
    std::vector<std::string> printed;
    // The sink writes into a local vector by reference, so the previous sink must be put back
    // before this function ends.
    auto previous = runtime::set_print_sink([&](double, std::string_view, std::string_view t) { printed.emplace_back(t); });
    Atom x = Atom::of_float(0.25);
    // The float enters amp, passes along the connection inside synth and is printed by p. A lost
    // connection would print nothing, and a doubled one would print twice.
    object_send(box_object(patcher_boxes(synth2)[0]), common_symbols().float_, Atoms(&x, 1));
    runtime::set_print_sink(previous);
    EXPECT_EQ(printed, std::vector<std::string>{"0.25"});
    EXPECT_NE(saved.find("connect n 0 k 0;"), std::string::npos) << saved;

    // Saving the reopened patch gives the same file.
    ASSERT_EQ(again->save(f.dir / "twice.patch", &error), 0) << error;
    // Saving must be stable: a second save and the first match byte for byte, so nothing is lost,
    // added or reordered on the way through.
    EXPECT_EQ(read_file(f.dir / "twice.patch"), saved);
    dictionary_free(content);
}

// Runs the command-line program as a separate process, so this checks its options, output and exit
// status as well as the file it writes.
TEST(SavedData, RunnerSavesAPatchThatOpensAgain) {
    TempDir dir;
    write_file(dir / "main.patch",
               "box n number;\nname n gain;\npatcher sub;\n    box inner number;\nend;\nbox v zanth~ 2 voice.patch;\n"
               "box p print out;\nconnect n 0 p 0;\nat 10 n 3;\n");
    write_file(dir / "voice.patch", "box amp number;\n");
    // Error output goes into the same file as normal output, so the exact comparison below also
    // fails on a stray warning.
    std::string cmd = std::string(PATCHRUN_PATH) + " --save " + (dir / "out.patch").string() + " " +
                      (dir / "main.patch").string() + " >" + (dir / "stdout.txt").string() + " 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << read_file(dir / "stdout.txt");
    // The message at 10 ms sends 3 through n into p, so saving does not stop the patch from being
    // played.
    EXPECT_EQ(read_file(dir / "stdout.txt"), "    10.000 ms  out: 3\n");
    std::string error;
    auto patch = Patch::load_file(dir / "out.patch", &error);
    ASSERT_TRUE(patch) << error;
    EXPECT_EQ(patch->object("gain"), patch->object("n"));
    EXPECT_EQ(object_subpatchers(patch->object("v")).size(), 2u);
    EXPECT_NE(patcher_from_object(patch->object("sub")), nullptr);
    EXPECT_EQ(patch->last_message_time(), 10.0);

    // The folder "missing" is never created, so the output file cannot be opened.
    std::string bad = std::string(PATCHRUN_PATH) + " --save " + (dir / "missing" / "out.patch").string() + " " +
                      (dir / "main.patch").string() + " >/dev/null 2>&1";
    EXPECT_NE(std::system(bad.c_str()), 0) << "a failed save is reported in the exit status";
}

// Box data and JSON hold the same dictionaries: both nest at most 64 levels (the box's data and
// the JSON top-level object are level 1, each dictionary or array inside adds one), and both say
// so with the same words, when reading and when writing.
TEST(SavedData, BoxDataAndJsonNestTheSameDepthWithOneMessage) {
    register_keeper();
    constexpr int kLevels = 64;
    const std::string refused = "nested more than 64 levels deep";
    // A dictionary of `levels` levels; with arrays, every other level is an array of one dictionary.
    auto nested = [](int levels, bool arrays) {
        Dictionary* top = dictionary_new();
        Dictionary* d = top;
        // Starts at 2 because top is level 1, and each pass adds one level or, with arrays, two.
        for (int level = 2; level <= levels; ++level) {
            // An array and its dictionary use up two levels, so they are added only if both fit.
            // With 64 levels the last pass, at level 64, adds a plain dictionary; with 65 it adds
            // an array at 64 and a dictionary at 65.
            if (arrays && level % 2 == 0 && level < levels) {
                Dictionary* inner = dictionary_new();
                Atom one[] = {atom_of_dictionary(inner)};
                dictionary_append_atoms(d, intern("list"), one);
                d = inner;
                ++level;  // the array and the dictionary in it
            } else {
                Dictionary* inner = dictionary_new();
                dictionary_append_dictionary(d, intern("k"), inner);
                d = inner;
            }
        }
        dictionary_append_int(d, intern("leaf"), 1);
        return top;
    };
    // The same nesting as text: JSON braces and brackets, and box data, whose first level has none.
    auto json_text = [](int levels) {
        std::string s;
        // Only the first brace has no key before it. Two levels give {"k": {"leaf": 1}}.
        for (int k = 0; k < levels; ++k) s += k ? "\"k\": {" : "{";
        s += "\"leaf\": 1";
        return s + std::string(static_cast<std::size_t>(levels), '}');
    };
    auto data_text = [](int levels) {
        std::string s = "box b keeper @embed 1;\ndata b";
        // Counts from 1 because the data itself is the first level: two levels give k { leaf 1 }
        // with a single pair of braces.
        for (int k = 1; k < levels; ++k) s += " k {";
        s += " leaf 1";
        for (int k = 1; k < levels; ++k) s += " }";
        return s + ";\n";
    };
    for (bool arrays : {false, true}) {
        // The deepest nesting allowed and one level more, so a limit that is off by one in either
        // direction fails.
        for (int levels : {kLevels, kLevels + 1}) {
            SCOPED_TRACE(std::to_string(levels) + (arrays ? " levels with arrays" : " levels"));
            const bool ok = levels <= kLevels;
            Dictionary* d = nested(levels, arrays);
            // Writing.
            std::string json, why;
            EXPECT_EQ(dictionary_to_json(d, &json, &why), ok ? 0 : -1);
            if (!ok) {
                EXPECT_EQ(why, refused);
            }
            TempDir dir;
            std::string error;
            // embed is on, so the save below does reach the keeper's content.
            auto patch = Patch::load_text("box b keeper @embed 1;\n", (dir / "t.patch").string(), &error);
            ASSERT_TRUE(patch) << error;
            // Copying entry by entry makes the keeper's content level 1 in place of d, so the
            // depth stays the same for both formats.
            dictionary_copy_into(d, as_keeper(patch->object("b"))->content);
            EXPECT_EQ(patch->save(dir / "saved.patch", &error), ok ? 0 : -1);
            if (!ok) {
                // A save puts its own text before the reason, so only the ending is compared here,
                // while the JSON writer gives the bare words.
                EXPECT_NE(error.find(": " + refused), std::string::npos) << error;
            }
            // Reading what was written.
            if (ok) {
                Dictionary* back = dictionary_from_json(json, &why);
                EXPECT_NE(back, nullptr) << why;
                dictionary_free(back);
                auto again = Patch::load_file(dir / "saved.patch", &error);
                EXPECT_TRUE(again) << error;
            }
            dictionary_free(d);
        }
    }
    // Reading text nested past the limit.
    std::string why;
    EXPECT_EQ(dictionary_from_json(json_text(kLevels), &why) != nullptr, true) << why;
    EXPECT_EQ(dictionary_from_json(json_text(kLevels + 1), &why), nullptr);
    EXPECT_EQ(why, refused);
    std::string error;
    EXPECT_TRUE(Patch::load_text(data_text(kLevels), "t.patch", &error)) << error;
    EXPECT_FALSE(Patch::load_text(data_text(kLevels + 1), "t.patch", &error));
    // The 2 is the line of the data statement, which data_text puts right after the box line.
    EXPECT_EQ(error, "t.patch:2: data: " + refused);
}

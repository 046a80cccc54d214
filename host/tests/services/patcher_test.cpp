// Patcher hierarchy: subpatchers inline and from files, voices, scripting names, loading context,
// loadbang, inlets and outlets that change while their object lives, and loader failures.
#include <gtest/gtest.h>

#include <unistd.h>

#include <set>

#include "host/host.h"
#include "host/patch.h"
#include "host/patcher.h"
#include "host/runtime.h"
#include "support.h"

using namespace host;
using services_test::probe_logs;
using services_test::TempDir;
using services_test::write_file;

namespace {

// The tests lean on details of this text. `n1` is named gain, so later renames to gain collide
// with it. `v` stands before `probe`, so the voices' probes log before the top-level one. The
// boxes `fx` and `v` name files without a folder, so those files must lie beside main.patch.
constexpr const char* kMain = R"(comment the whole hierarchy;
box n1 number;
name n1 gain;
patcher synth mix;
    box amp number float;
    name amp amp;
    box p print inner;
    connect amp 0 p 0;
end;
patcher fx file effect.patch;
box v zanth~ 3 voice.patch;
name v voices;
box probe probe;
name probe probe;
)";
constexpr const char* kEffect = "box wet number;\nname wet wet;\n";
// Each voice holds one probe, so the three voices of kMain add three entries to the probe log and
// the top-level probe makes four.
constexpr const char* kVoice = "box amp number;\nname amp amp;\nbox probe probe;\n";

// Members are destroyed in reverse order: the patch is freed first, then the folder its files came
// from. Keep `dir` declared before `patch`, which also lets the constructor write into it.
struct Hierarchy {
    TempDir dir;
    std::unique_ptr<Patch> patch;
    Hierarchy() {
        services_test::register_test_classes();
        // The log is shared by all tests in the process and filled by the probes' constructors, so
        // it must be emptied before the load, not after.
        probe_logs().clear();
        write_file(dir / "main.patch", kMain);
        write_file(dir / "effect.patch", kEffect);
        write_file(dir / "voice.patch", kVoice);
        std::string error;
        patch = Patch::load_file(dir / "main.patch", &error);
        // A fatal ASSERT cannot be used in a constructor, so a failed load is only recorded here
        // and each test using this fixture asserts `h.patch` before touching it.
        EXPECT_TRUE(patch) << error;
    }
    // Searches the top patcher only, by the id in the patch text and not by scripting name: "n1"
    // is found, while "gain" and the nested "amp" give null.
    Box* box(const char* id) {
        for (Box* b : patcher_boxes(patch->patcher()))
            if (std::string_view(box_id(b)) == id) return b;
        return nullptr;
    }
};

// Keeps the order of patcher_boxes, which the tests expect to be the order of the lines in the
// patch text.
std::vector<std::string> class_names(const Patcher* p) {
    std::vector<std::string> out;
    for (Box* b : patcher_boxes(p)) out.push_back(box_class_name(b)->name);
    return out;
}

}  // namespace

TEST(Patcher, SubpatchersAndVoicesFormOneHierarchy) {
    Hierarchy h;
    ASSERT_TRUE(h.patch);
    Patcher* top = h.patch->patcher();
    // An inline subpatcher and one from a file both have the class "patcher"; the voices do not
    // appear here, only the one zanth~ box that holds them.
    EXPECT_EQ(class_names(top), (std::vector<std::string>{"number", "patcher", "patcher", "zanth~", "probe"}));
    EXPECT_EQ(patcher_parent(top), nullptr);
    EXPECT_STREQ(patcher_title(top)->name, "main.patch");

    // The object inside a patcher box converts to the patcher itself, and patcher_box leads back
    // to that box.
    Patcher* synth = patcher_from_object(box_object(h.box("synth")));
    ASSERT_NE(synth, nullptr);
    EXPECT_EQ(patcher_parent(synth), top);
    EXPECT_EQ(patcher_box(synth), h.box("synth"));
    EXPECT_STREQ(patcher_name(synth)->name, "mix");
    EXPECT_EQ(class_names(synth), (std::vector<std::string>{"number", "print"}));
    EXPECT_EQ(object_patcher(box_object(patcher_find_box(synth, intern("amp"), nullptr))), synth);

    Patcher* fx = patcher_from_object(box_object(h.box("fx")));
    ASSERT_NE(fx, nullptr);
    EXPECT_STREQ(patcher_title(fx)->name, "effect.patch");
    // For a subpatcher from a file the title keeps the extension and the name drops it:
    // effect.patch gives "effect". The inline one takes its name from the word after its id,
    // "mix".
    EXPECT_STREQ(patcher_name(fx)->name, "effect");
    EXPECT_NE(patcher_find_box(fx, intern("wet"), nullptr), nullptr);

    Object* v = box_object(h.box("v"));
    auto voices = object_subpatchers(v);
    ASSERT_EQ(voices.size(), 3u);
    // These methods are looked up by selector at run time and may be absent, so all three are
    // tested before the first call.
    auto getindex = find_method<GetIndexCall>(v, intern("getindex"));
    auto parent = find_method<ParentPatcherCall>(v, intern("parentpatcher"));
    auto sub = find_method<SubpatcherCall>(v, intern("subpatcher"));
    ASSERT_TRUE(getindex && parent && sub);
    EXPECT_EQ(parent(), patcher_as_object(top));
    for (std::size_t k = 0; k < voices.size(); ++k) {
        EXPECT_EQ(patcher_assoc(voices[k]), v);
        EXPECT_EQ(find_method<GetAssocCall>(patcher_as_object(voices[k]), intern("getassoc"))(), v);
        // Voice indices count from 1, so voices[0] answers 1 and voices[2] answers 3. That leaves
        // 0 to mean "not one of my voices", as the top patcher gets below.
        EXPECT_EQ(getindex(patcher_as_object(voices[k])), static_cast<std::int64_t>(k + 1));
        // A voice has no box of its own. It is tied to the zanth~ object through patcher_assoc,
        // yet its parent is still the patcher around that object.
        EXPECT_EQ(patcher_box(voices[k]), nullptr);
        EXPECT_EQ(patcher_parent(voices[k]), top);
        EXPECT_NE(patcher_find_box(voices[k], intern("amp"), nullptr), nullptr);
    }
    // Unlike getindex, this lookup counts from zero, so with three voices 3 is one past the end
    // and gives null.
    EXPECT_EQ(sub(3), nullptr);
    EXPECT_EQ(getindex(patcher_as_object(top)), 0);
    AtomVector title;
    ASSERT_EQ(object_attr_get(v, intern("title"), title), 0);
    EXPECT_STREQ(title[0].as_symbol()->name, "voice.patch");
    EXPECT_EQ(object_subpatchers(box_object(h.box("synth"))), std::vector<Patcher*>{synth});
}

TEST(Patcher, ObjectsAreBuiltInALoadingContextAndGetOneLoadbangAfterward) {
    Hierarchy h;
    ASSERT_TRUE(h.patch);
    // A reference, not a copy: the deferred tasks fill in `box_from_task` later, and the loop
    // after run_main_queue has to see it.
    auto& logs = probe_logs();
    ASSERT_EQ(logs.size(), 4u);  // three voices, then the top-level probe
    for (auto& log : logs) {
        EXPECT_TRUE(log.loading_in_ctor);
        EXPECT_EQ(log.box_in_ctor, nullptr) << "the box is made after the constructor";
        EXPECT_EQ(log.building, object_patcher(log.object)) << "\"#P\" names the patcher being built";
        EXPECT_EQ(log.loadbangs_seen_at_ctor, 0) << "loadbang waits until the whole load is done";
        EXPECT_EQ(log.loadbangs, 1);
    }
    EXPECT_FALSE(patcher_loading());
    EXPECT_EQ(patcher_being_built(), nullptr);
    // The probes' deferred tasks run only here. By now each object has its box, which was still
    // null in the constructor.
    runtime::run_main_queue();
    for (auto& log : logs) EXPECT_EQ(log.box_from_task, object_box(log.object));
    // The comparison above would also hold if both sides were null, so one voice's probe is
    // checked for a real box.
    EXPECT_NE(logs[0].box_from_task, nullptr);
}

// Timed messages in a voice file run in every voice, as a subpatcher's do, relative to the time
// the voices were loaded; also for voices inside a voice. None runs once the voices are gone.
TEST(Patcher, TimedMessagesInVoicesRunFromTheTimeTheVoicesWereLoaded) {
    TempDir dir;
    // Loaded at 40 ms, the first bang falls at 52.5, before the stop at 60. The second falls at 70
    // and is still pending when the patch is freed.
    write_file(dir / "voice.patch", "box m msg hello;\nbox p print voice;\nconnect m 0 p 0;\nat 12.5 m bang;\nat 30 m bang;\n");
    write_file(dir / "outer.patch", "box inner zanth~ 2 voice.patch;\nbox m msg outer;\nbox p print outer;\nconnect m 0 p 0;\nat 5 m bang;\n");
    runtime::reset_time();
    runtime::run_until(40);  // the voices are loaded at 40 ms
    std::vector<std::pair<double, std::string>> printed;
    auto previous = runtime::set_print_sink([&](double t, std::string_view name, std::string_view text) {
        printed.emplace_back(t, std::string(name) + ": " + std::string(text));
    });
    std::string err;
    // top.patch is never written. Its path only supplies the folder in which outer.patch, and
    // through it voice.patch, is found.
    auto patch = Patch::load_text("box v zanth~ 2 outer.patch;\n", (dir / "top.patch").string(), &err);
    ASSERT_TRUE(patch) << err;
    runtime::run_until(60);
    // Two outer voices, each with two inner voices.
    std::vector<std::pair<double, std::string>> expected;
    // 40 + 5 = 45 ms, once per outer voice; the four inner voices follow at 40 + 12.5 = 52.5 ms.
    for (int k = 0; k < 2; ++k) expected.emplace_back(45.0, "outer: outer");
    for (int k = 0; k < 4; ++k) expected.emplace_back(52.5, "voice: hello");
    EXPECT_EQ(printed, expected);
    patch.reset();
    printed.clear();
    // Runs well past 70 ms, where the second bang of each inner voice would have printed had it
    // outlived the patch.
    runtime::run_until(200);
    EXPECT_TRUE(printed.empty()) << "messages of freed voices went out";
    // The sink's lambda refers to the local `printed`, so it must be replaced before this function
    // returns.
    runtime::set_print_sink(previous);
    runtime::reset_time();
}

TEST(Patcher, ScriptingNamesStayUniqueAndResolve) {
    Hierarchy h;
    ASSERT_TRUE(h.patch);
    Patcher* top = h.patch->patcher();
    EXPECT_EQ(patcher_find_box(top, intern("gain"), nullptr), h.box("n1"));
    struct Case {
        const char* box;
        const char* proposed;
        const char* result;
    } cases[] = {
        {"synth", "gain", "gain[1]"},
        {"fx", "gain", "gain[2]"},
        {"v", "gain[1]", "gain[3]"},
        {"n1", "gain", "gain"},  // a box keeps a name it already has
        {"synth", "mixer", "mixer"},
    };
    // The cases run in order on one patch, each building on the names left before it. When "v"
    // proposes gain[1], gain to gain[2] are taken, so the number is raised to gain[3] rather than
    // a second suffix being added.
    for (const auto& c : cases) {
        ASSERT_EQ(box_set_scripting_name(h.box(c.box), intern(c.proposed)), 0);
        EXPECT_STREQ(box_scripting_name(h.box(c.box))->name, c.result) << c.box << " " << c.proposed;
    }
    EXPECT_EQ(patcher_find_box(top, intern("gain[3]"), nullptr), h.box("v"));

    // Starts as a non-null symbol, so the null seen after the failed lookup proves that the call
    // wrote it.
    Symbol* attr = intern("stale");
    // A dotted name is split into box name and attribute. If the box exists but lacks the
    // attribute, the whole lookup fails and no box is returned.
    EXPECT_EQ(patcher_find_box(top, intern("probe.level"), &attr), h.box("probe"));
    EXPECT_STREQ(attr->name, "level");
    EXPECT_EQ(patcher_find_box(top, intern("probe.nothing"), &attr), nullptr);
    EXPECT_EQ(attr, nullptr);
    EXPECT_EQ(patcher_find_box(top, intern("gain.level"), nullptr), nullptr) << "number has no such attribute";

    // One character over the limit: the name is refused with -1, not shortened, and the box keeps
    // its old one.
    std::string long_name(kMaxScriptingNameLength + 1, 'g');
    ConsoleCapture console;
    EXPECT_EQ(box_set_scripting_name(h.box("n1"), intern(long_name)), -1);
    EXPECT_STREQ(box_scripting_name(h.box("n1"))->name, "gain");

    std::set<Symbol*> seen;
    for (int k = 0; k < 100; ++k) {
        Symbol* u = unique_symbol();
        std::string_view text = u->name;
        EXPECT_EQ(text.size(), 10u) << text;
        EXPECT_EQ(text[0], 'u');
        EXPECT_EQ(text.find_first_not_of("0123456789", 1), std::string_view::npos) << text;
        // Symbols are compared by pointer; insert reports false if one came up before.
        EXPECT_TRUE(seen.insert(u).second);
    }
}

TEST(Patcher, InletsAndOutletsChangeWhileConnectionsStay) {
    services_test::register_test_classes();
    probe_logs().clear();
    std::vector<std::string> printed;
    auto previous = runtime::set_print_sink(
        [&](double, std::string_view, std::string_view text) { printed.emplace_back(text); });
    std::string error;
    auto patch = Patch::load_text(
        "box a msg ping;\nbox b probe;\nbox m msg hello;\nbox c print c;\nconnect a 0 b 1;\nconnect m 0 c 0;\n", "dyn.patch",
        &error);
    ASSERT_TRUE(patch) << error;
    Object* a = patch->object("a");
    Object* b = patch->object("b");
    Object* m = patch->object("m");
    Object* c = patch->object("c");
    ASSERT_EQ(connect(b, 1, c, 0), 0);  // b's right outlet feeds the printer
    Box* bbox = object_box(b);
    Patcher* top = patch->patcher();
    // Clears the flag after the load and the extra connection, so that what is seen later comes
    // from the edit below alone.
    patcher_set_modified(top, false);

    // Inlet and outlet changes are bracketed by dynlet_begin and dynlet_end; the patcher counts as
    // modified only once the bracket closes.
    object_send(box_as_object(bbox), intern("dynlet_begin"), {});
    Inlet* added = inlet_insert_proxy(b, 1);
    // Inserting at 0 shifts both old outlets up, so the outlet 1 connected above becomes 2. The
    // inlet inserted at 1 moves only the old inlet 1.
    Outlet* out0 = outlet_insert(b, 0, nullptr);
    ASSERT_NE(added, nullptr);
    ASSERT_NE(out0, nullptr);
    EXPECT_FALSE(patcher_modified(top));
    object_send(box_as_object(bbox), intern("dynlet_end"), {});
    EXPECT_TRUE(patcher_modified(top));
    EXPECT_EQ(object_inlet_count(b), 3);
    EXPECT_EQ(object_outlet_count(b), 3);

    object_send(a, common_symbols().bang, {});
    EXPECT_EQ(probe_logs()[0].last_inlet, 2) << "the old inlet 1 moved to 2 and kept its connection";
    // The process id in the name keeps test runs going on at the same time from sharing the file.
    std::string saved_as = (std::filesystem::temp_directory_path() / ("dyn-" + std::to_string(getpid()) + ".patch")).string();
    ASSERT_EQ(patch->save(saved_as, &error), 0) << error;
    std::string text = services_test::read_file(saved_as);
    std::filesystem::remove(saved_as);
    EXPECT_NE(text.find("connect a 0 b 2;"), std::string::npos) << text;
    EXPECT_NE(text.find("connect b 2 c 0;"), std::string::npos) << "the old outlet 1 moved to 2\n" << text;

    // "disconnect" to the patcher, with the boxes as atoms.
    Atom args[] = {Atom::of_object(box_as_object(object_box(a))), Atom::of_int(0),
                   Atom::of_object(box_as_object(bbox)), Atom::of_int(2)};
    // The arguments are source box, outlet, destination box, inlet. The inlet is given by its
    // present number, 2, not the 1 it had in the patch text.
    object_send(patcher_as_object(top), intern("disconnect"), args);
    // Reset to the "no ping yet" value; otherwise the 2 from the earlier ping would hide whether
    // the next one arrived.
    probe_logs()[0].last_inlet = -1;
    object_send(a, common_symbols().bang, {});
    EXPECT_EQ(probe_logs()[0].last_inlet, -1);

    inlet_delete(added);
    EXPECT_EQ(object_inlet_count(b), 2);
    object_send(m, common_symbols().bang, {});
    // Holds everything printed since the sink was set, so it also shows that the pings to `b`
    // printed nothing.
    EXPECT_EQ(printed, std::vector<std::string>{"hello"});
    runtime::set_print_sink(previous);
}

TEST(Patcher, LoaderFailuresNameFileAndLineAndBuildNothing) {
    services_test::register_test_classes();
    TempDir dir;
    // The probe comes before the failing line, so there is already an object to free when the load
    // stops.
    write_file(dir / "self.patch", "box a probe;\npatcher me file self.patch;\n");
    write_file(dir / "broken.patch", "box x probe;\nconnect x 0 nowhere 0;\n");
    write_file(dir / "badvoice.patch", "box q probe;\nfrobnicate;\n");
    struct Case {
        const char* text;
        std::string error;  // expected start, after the folder
    } cases[] = {
        {"box a probe;\npatcher sub;\nbox b probe;\n", "main.patch:2: patcher \"sub\" not ended by \"end;\""},
        {"end;\n", "main.patch:1: end without patcher"},
        {"box a probe;\npatcher s file absent.patch;\n", "main.patch:2: "},
        {"patcher s file self.patch;\n", "self.patch:2: patch file \"self.patch\" includes itself"},
        {"box a probe;\npatcher s file broken.patch;\n", "broken.patch:2: no box \"nowhere\""},
        {"box a probe;\nbox v zanth~ 2 badvoice.patch;\n", "main.patch:2: cannot create box \"v\" (zanth~)"},
        {"box a probe;\nbox v zanth~ 0 broken.patch;\n", "main.patch:2: cannot create box \"v\" (zanth~)"},
        {"box a probe;\ndata a key [ 1 2;\n", "main.patch:2: data: \"[\" not closed by \"]\""},
        {"box a probe;\ndata a { x 1 };\n", "main.patch:2: data: a key is a symbol"},
        {"box a probe;\nname a x;\nbox b probe;\nname b x;\n", "main.patch:4: scripting name \"x\" is in use"},
        {"patcher p;\nend;\npatcher p;\nend;\n", "main.patch:3: box id \"p\" is used twice"},
    };
    // Each case rewrites main.patch in the same folder. An error inside a file subpatcher names
    // that inner file and its line, while a voice file that fails is reported at the line of the
    // zanth~ box in main.patch.
    for (const auto& c : cases) {
        probe_logs().clear();
        write_file(dir / "main.patch", c.text);
        std::string error;
        ConsoleCapture quiet;
        auto patch = Patch::load_file(dir / "main.patch", &error);
        EXPECT_FALSE(patch) << c.text;
        // Searched for rather than compared whole, because the message may begin with the
        // temporary folder's path.
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
        EXPECT_EQ(services_test::live_probes(), 0) << c.text << ": everything built was freed";
        EXPECT_EQ(services_test::total_loadbangs(), 0) << "no loadbang for a failed load";
    }
}

namespace {

TEST(Patcher, DeletedBoxLeavesItsPatcherAndTakesItsConnections) {
    std::string error;
    auto patch = Patch::load_text("box a number;\nname a gain;\nbox b number;\nconnect a 0 b 0;\n", "t.patch", &error);
    ASSERT_TRUE(patch) << error;
    Box* a = object_box(patch->object("a"));
    ASSERT_NE(a, nullptr);
    // After this `a` dangles. The box must be gone from all three ways to reach it: its id, the
    // patcher's box list and its scripting name.
    box_delete(a);
    EXPECT_EQ(patch->object("a"), nullptr);
    EXPECT_EQ(patcher_boxes(patch->patcher()).size(), 1u);
    Symbol* attr = nullptr;
    EXPECT_EQ(patcher_find_box(patch->patcher(), intern("gain"), &attr), nullptr);
    EXPECT_NE(patch->object("b"), nullptr);  // freed with the patch, once
}

}  // namespace

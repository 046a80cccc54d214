// The binding proxy: deferred naming of the owner's box, the "name" attribute, retries and their
// error, the re-check after the box's "free", and the announcement walk to "kelvostorage" objects.
#include <regex>

#include "host/memory.h"
#include "host/registry.h"
#include "host/runtime.h"
#include "support.h"

using namespace host;
using namespace kelvo_test;

namespace {

// The tests load patch text through the fixture, except for one that creates an owner with no box,
// and then read the name from both sides: the box and the owner's "name" attribute. Naming is
// deferred, so runtime::run_main_queue() has to run before a new name or its announcement shows.
// Storages append to the shared announcements() log, so expected sizes and indexes add up over a
// test until it clears the log. Tests that loop over cases clear it at the start of each pass.
constexpr const char* kOwnerInSynth = R"(patcher synth;
    box o kelvotest gain;
    box s1 kelvostorage inner;
end;
name synth synth;
box s2 kelvostorage top;
)";

// Gives null when the read fails or yields no atoms, so a result equal to sym("") means the
// attribute answered and is still empty.
Symbol* name_attr(Object* owner) {
    AtomVector v;
    if (object_attr_get(owner, sym("name"), v) != 0 || v.empty()) return nullptr;
    return v[0].as_symbol();
}

// This goes through the owner's attribute. box_set_scripting_name changes only the box's side, and
// the owner then keeps its old name until a re-check runs.
void set_name(Object* owner, const char* name) {
    Atom a = Atom::of_symbol(sym(name));
    object_attr_set(owner, sym("name"), Atoms(&a, 1));
}

// An announcement cut down to label and mode, so that the walk tests can compare a whole sequence,
// order included, with one ==.
struct Told {
    std::string storage;
    long mode;
    bool operator==(const Told&) const = default;
};
std::vector<Told> told() {
    std::vector<Told> out;
    for (const auto& a : announcements()) out.push_back({a.storage, a.mode});
    return out;
}

// regex_match has to cover the whole name: u123456789 passes, u123456789[1] does not, and null
// gives false.
bool is_unique_form(const Symbol* s) { return s && std::regex_match(s->name, std::regex("u[0-9]{9}")); }

}  // namespace

TEST_F(KelvoTest, ProxyNamesTheBoxLaterAndAnnouncesTheOwnerUpward) {
    auto patch = load({{"main.patch", kOwnerInSynth}});
    ASSERT_TRUE(patch);
    Patcher* top = patch->patcher();
    Patcher* synth = sub(top, "synth");
    Box* box = box_with_id(synth, "o");
    Object* owner = box_object(box);
    EXPECT_EQ(name_attr(owner), sym("")) << "unnamed until the deferred naming runs";
    // The two sides report "no name" differently: null from the box, the empty symbol from the
    // attribute.
    EXPECT_EQ(KELVO(kelvo_common_box_scriptingname)(box), nullptr);

    runtime::run_main_queue();
    EXPECT_EQ(KELVO(kelvo_common_box_scriptingname)(box), sym("gain"));
    EXPECT_EQ(name_attr(owner), sym("gain"));
    EXPECT_EQ(find_method<kelvo_getb_call>(owner, sym("getb"))(), box);
    EXPECT_EQ(find_method<kelvo_getp_call>(owner, sym("getp"))(), synth);
    EXPECT_EQ(find_method<kelvo_getn_call>(owner, sym("getn"))(), sym("gain"));
    EXPECT_EQ(find_method<kelvo_iskelvo_call>(owner, sym("iskelvo"))(), 1);
    auto clients = object_clients(box_as_object(box));
    EXPECT_NE(std::find(clients.begin(), clients.end(), owner), clients.end()) << "the owner hears its box";

    // Each storage hears of the owner once, with the names from the owner up to its own patcher.
    ASSERT_EQ(announcements().size(), 2u);
    // These references point into the log's vector and may dangle once another announcement makes
    // it grow, so they are used only before the renames below.
    const Announcement& inner = announcements()[0];
    const Announcement& outer = announcements()[1];
    EXPECT_EQ(inner.storage, "inner");
    EXPECT_EQ(inner.selector, "kelvo_new");
    EXPECT_EQ(inner.depth, 2);
    EXPECT_EQ(inner.mode, 0);
    EXPECT_EQ(inner.names, (std::vector<std::string>{"gain", "synth"}));
    // Entry k pairs a name with the patcher that holds it: "gain" lies in synth, and "synth" lies
    // in top.
    EXPECT_EQ(inner.patchers, (std::vector<void*>{synth, top}));
    EXPECT_EQ(outer.storage, "top");
    EXPECT_EQ(outer.depth, 3);
    EXPECT_EQ(outer.mode, 1);
    EXPECT_EQ(outer.names, (std::vector<std::string>{"gain", "synth", "<<top>>"}));
    // The last entry has no enclosing patcher to point to, so it pairs "<<top>>" with the symbol
    // ps_top. Code that reads the array must not take that entry for a patcher.
    EXPECT_EQ(outer.patchers, (std::vector<void*>{synth, top, KELVO_VAR(ps_top)}));

    // The same name changes nothing; another renames the box and announces again.
    set_name(owner, "gain");
    EXPECT_EQ(announcements().size(), 2u);
    set_name(owner, "level");
    EXPECT_EQ(KELVO(kelvo_common_box_scriptingname)(box), sym("level"));
    // Both storages hear each announcement, so one rename takes the log from 2 to 4. Index 2 is
    // "inner" and index 3 is "top".
    ASSERT_EQ(announcements().size(), 4u);
    EXPECT_EQ(announcements()[3].names[0], "level");
    // Setting up again applies the new name through the task.
    KELVO(kelvo_obex_setup)(owner, sym("drive"));
    EXPECT_EQ(name_attr(owner), sym("level"));
    runtime::run_main_queue();
    EXPECT_EQ(name_attr(owner), sym("drive"));
    EXPECT_EQ(announcements().size(), 6u);

    // "bubble_now" announces again, with "kelvo_new" when no selector is given.
    auto bubble = find_method<kelvo_bubble_call>(owner, sym("bubble_now"));
    ASSERT_TRUE(bubble);
    bubble(nullptr);
    bubble(sym("kelvo_gone"));
    // Two calls to two storages add four entries to the six before: 6 and 7 from the first call, 8
    // and 9 from the second.
    ASSERT_EQ(announcements().size(), 10u);
    EXPECT_EQ(announcements()[6].selector, "kelvo_new");
    EXPECT_EQ(announcements()[8].selector, "kelvo_gone");
    EXPECT_EQ(announcements()[8].names, (std::vector<std::string>{"drive", "synth"}));

    // The reader allocates when handed no array.
    long n = 0;
    Atom* atoms = nullptr;
    EXPECT_EQ(KELVO(kelvo_obex_name_get)(owner, nullptr, &n, &atoms), 0);
    ASSERT_EQ(n, 1);
    EXPECT_EQ(atoms[0].as_symbol(), sym("drive"));
    // The allocated array belongs to the caller, who releases it with mem_free.
    mem_free(atoms);
}

TEST_F(KelvoTest, NamesAnOwnerStartsWith) {
    // A name already held by another box gets an index: with box a named gain, an owner asking for
    // gain ends as gain[1]. A name of the generated form is treated the same way, so u123456789
    // becomes u123456789[1] and not a fresh unique name.
    struct {
        const char* boxes;  // the owner is box "o"
        const char* name;   // expected, "<unique>" for a fresh unique name
    } cases[] = {
        {"box o kelvotest \"\";\n", "<unique>"},
        {"box o kelvotest;\n", "<unique>"},                    // no name: a fresh one
        {"box o kelvotest;\nname o gain;\n", "gain"},           // no name: the box's own
        {"box o kelvotest @name level;\n", "level"},            // set before the box exists
        {"box a number;\nname a gain;\nbox o kelvotest gain;\n", "gain[1]"},
        {"box a number;\nname a gain;\nbox o kelvotest;\nname o gain[1];\n", "gain[1]"},
        {"box a number;\nname a u123456789;\nbox o kelvotest u123456789;\n", "u123456789[1]"},
    };
    for (const auto& c : cases) {
        announcements().clear();
        ConsoleCapture console;
        // The added storage shares the owner's patcher and is the only one, so each case must give
        // exactly one announcement.
        auto patch = load({{"main.patch", std::string(c.boxes) + "box s kelvostorage top;\n"}});
        ASSERT_TRUE(patch) << c.boxes;
        runtime::run_main_queue();
        Box* box = box_with_id(patch->patcher(), "o");
        Symbol* name = KELVO(kelvo_common_box_scriptingname)(box);
        if (std::string_view(c.name) == "<unique>") {
            EXPECT_TRUE(is_unique_form(name)) << text(name);
        } else {
            EXPECT_EQ(text(name), c.name) << c.boxes;
        }
        // Symbols are interned, so comparing pointers is enough to show that the box and the owner
        // hold the same name.
        EXPECT_EQ(name_attr(box_object(box)), name) << c.boxes;
        ASSERT_EQ(announcements().size(), 1u) << c.boxes;
        EXPECT_EQ(announcements()[0].names[0], text(name));
        EXPECT_EQ(console.count(ConsoleLevel::error), 0u) << c.boxes;

        // A derivative of the applied name keeps it, and nothing is announced.
        if (std::string_view(c.name) == "gain[1]") {
            set_name(box_object(box), "gain");
            EXPECT_EQ(name_attr(box_object(box)), sym("gain[1]"));
            EXPECT_EQ(announcements().size(), 1u);
        }
    }
}

TEST_F(KelvoTest, OwnerWithoutABoxGivesUpAfterTheEleventhAttempt) {
    ConsoleCapture console;
    Object* owner = object_new(Namespace::box, sym("kelvotest"), {});
    ASSERT_NE(owner, nullptr);
    // The proxy hangs on the owner as an extension under ps_kelvo_obex. The cast opens its fields,
    // so the retry counter can be read and set directly.
    auto* proxy = reinterpret_cast<kelvo_obex*>(object_extension_get(owner, KELVO_VAR(ps_kelvo_obex)));
    ASSERT_NE(proxy, nullptr);
    EXPECT_EQ(proxy->owner, owner);
    EXPECT_EQ(proxy->patcher, nullptr) << "no patcher was being built";
    const char* message = "error resolving object to box. unable to link object to kelvo system";
    // This single run has to carry through all the attempts, including those that a failed attempt
    // queues again.
    runtime::run_main_queue();
    EXPECT_EQ(proxy->retries, 11) << "looked for 11 times";
    // Counts over everything captured so far, so the second round expects 2 and not 1. Level, text
    // and source must all match for a line to count.
    auto errors = [&] {
        std::size_t n = 0;
        for (const auto& line : console.lines())
            n += line.level == ConsoleLevel::error && line.text == message && line.source == "kelvotest";
        return n;
    };
    EXPECT_EQ(errors(), 1u);
    EXPECT_EQ(name_attr(owner), sym(""));
    EXPECT_EQ(find_method<kelvo_getb_call>(owner, sym("getb"))(), nullptr);

    // The re-check retries the same way.
    proxy->retries = 0;
    // The first round left the counter at 11; from 0 the re-check gets its full run of attempts.
    KELVO(kelvo_obex_cfn)(proxy);
    runtime::run_main_queue();
    EXPECT_EQ(proxy->retries, 11);
    EXPECT_EQ(errors(), 2u);
    // No patch owns this object, so the test has to free it.
    object_free(owner);
}

TEST_F(KelvoTest, BoxFreeNotificationRechecksTheScriptingName) {
    auto patch = load({{"main.patch", kOwnerInSynth}});
    ASSERT_TRUE(patch);
    runtime::run_main_queue();
    Box* box = box_with_id(sub(patch->patcher(), "synth"), "o");
    Object* owner = box_object(box);
    ASSERT_EQ(name_attr(owner), sym("gain"));
    announcements().clear();

    // Renamed from outside, then the box's "free" reaches the owner: it follows the box's name.
    box_set_scripting_name(box, sym("drive"));
    // The box stays alive and only the message is sent, so the deferred re-check still finds the
    // box and reads "drive" from it.
    object_notify(box_as_object(box), common_symbols().free, nullptr);
    EXPECT_EQ(name_attr(owner), sym("gain")) << "the re-check is deferred";
    runtime::run_main_queue();
    EXPECT_EQ(name_attr(owner), sym("drive"));
    EXPECT_EQ(announcements().size(), 2u);
    // A "free" from elsewhere is ignored.
    box_set_scripting_name(box, sym("other"));
    object_notify(box_as_object(box_with_id(patch->patcher(), "s2")), common_symbols().free, nullptr);
    // The call above goes through the clients of s2. This one hands s2 to the notify function
    // directly, so the sender is tested whether or not the owner is attached to s2.
    KELVO(kelvo_obex_notify)(owner, nullptr, common_symbols().free, box_as_object(box_with_id(patch->patcher(), "s2")),
                             nullptr);
    runtime::run_main_queue();
    // The box is called "other" by now, so an owner still named "drive" shows that no re-check
    // took place.
    EXPECT_EQ(name_attr(owner), sym("drive"));
    // Freeing the patch frees the box for real; the queued re-check goes with the owner.
    patch.reset();
    runtime::run_main_queue();
}

TEST_F(KelvoTest, AnnouncementWalkStopsWhereTheFirstStorageAnswersZero) {
    // Only the first storage reached decides. If s1 answers 0, neither s2 nor s3 is told; if s1
    // answers 1, both are, and the 0 from s2 stops nothing. Any nonzero answer counts as yes, as
    // the 7 shows. The first storage gets mode 0 and later ones get mode 1, whatever was answered.
    struct {
        const char* inner;  // storages beside the owner
        const char* outer;  // storages in the top-level patcher
        std::vector<Told> told;
    } cases[] = {
        {"box s1 kelvostorage s1 0;\nbox s2 kelvostorage s2 1;\n", "box s3 kelvostorage s3 1;\n", {{"s1", 0}}},
        {"box s1 kelvostorage s1 1;\nbox s2 kelvostorage s2 0;\n", "box s3 kelvostorage s3 0;\n",
         {{"s1", 0}, {"s2", 1}, {"s3", 1}}},
        {"", "box s3 kelvostorage s3 0;\nbox s4 kelvostorage s4 1;\n", {{"s3", 0}}},
        {"", "box s3 kelvostorage s3 7;\nbox s4 kelvostorage s4 0;\n", {{"s3", 0}, {"s4", 1}}},
    };
    for (const auto& c : cases) {
        announcements().clear();
        auto patch = load({{"main.patch", std::string("patcher synth;\nbox o kelvotest gain;\n") + c.inner +
                                              "end;\nname synth synth;\n" + c.outer}});
        ASSERT_TRUE(patch);
        runtime::run_main_queue();
        EXPECT_EQ(told(), c.told) << c.inner << c.outer;
    }
}

TEST_F(KelvoTest, AnnouncementWalkEndsWhenTheArraysAreFull) {
    auto patch = load({{"main.patch", kOwnerInSynth}});
    ASSERT_TRUE(patch);
    runtime::run_main_queue();
    Patcher* synth = sub(patch->patcher(), "synth");
    Object* owner = object_with_id(synth, "o");
    // The walk writes its next entry at index depth and reports depth + 1. From 254, "inner" takes
    // entry 254 and "top" takes 255; from 255, only "inner" fits. At 256 there is no room, and a
    // negative depth is refused, so nobody is told.
    struct {
        long depth;
        std::vector<Told> told;
    } cases[] = {
        {1, {{"inner", 0}, {"top", 1}}},
        {254, {{"inner", 0}, {"top", 1}}},  // fills entries 254 and 255
        {255, {{"inner", 0}}},              // entry 255 is the last one
        {256, {}},
        {-1, {}},
    };
    for (const auto& c : cases) {
        announcements().clear();
        void* patchers[KELVO_ANNOUNCE_SIZE] = {};
        Symbol* names[KELVO_ANNOUNCE_SIZE] = {};
        // Calling the walk directly lets it start near the end of the arrays, which a patch could
        // reach only with hundreds of nested subpatchers.
        KELVO(kelvo_common_bubbleup_impl)(owner, synth, patchers, names, c.depth, sym("kelvo_new"), 0);
        EXPECT_EQ(told(), c.told) << c.depth;
        if (!c.told.empty()) {
            EXPECT_EQ(announcements()[0].depth, c.depth + 1);
        }
    }
}

TEST_F(KelvoTest, OwnersInVoicesNameTheirVoiceBoxOnTheWayUp) {
    auto patch = load({{"main.patch", "box w zanth~ 2 lead.qkt;\nbox s kelvostorage top;\n"},
                       {"lead.qkt", "box o kelvotest gain;\n"}});
    ASSERT_TRUE(patch);
    Patcher* top = patch->patcher();
    runtime::run_main_queue();
    auto list = voices(top, "w");
    ASSERT_EQ(list.size(), 2u);
    ASSERT_EQ(announcements().size(), 2u);
    for (std::size_t k = 0; k < 2; ++k) {
        const Announcement& a = announcements()[k];
        // Voices count from 1 in names but from 0 in the list: list[0] appears as "lead.1" and
        // list[1] as "lead.2".
        EXPECT_EQ(a.names, (std::vector<std::string>{"gain", "lead." + std::to_string(k + 1), "<<top>>"}));
        EXPECT_EQ(a.patchers, (std::vector<void*>{list[k], top, KELVO_VAR(ps_top)}));
    }
    // The patch text gives w no name, yet after the announcements it is called "lead" and its
    // patcher counts as modified.
    EXPECT_EQ(KELVO(kelvo_common_box_scriptingname)(box_with_id(top, "w")), sym("lead"));
    EXPECT_TRUE(patcher_modified(top));
}

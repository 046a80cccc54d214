// Binding records: paths through subpatchers inline and from files and through voices, the naming of
// unnamed boxes on the way, verification, notifications, value access and detaching.
#include <algorithm>

#include "host/memory.h"
#include "host/registry.h"
#include "host/runtime.h"
#include "support.h"

using namespace host;
using namespace kelvo_test;

namespace {

// Sits exactly at the segment limit, so it can name a box and be found by a path. One more
// character appended to it makes the shortest segment that is refused.
const std::string kLongName(KELVO_MAX_SEGMENT, 'x');

// The scripting name "amp" is repeated in the top patcher, in synth, in fxbox and in both files,
// so a path that stops at the wrong level still finds a box, and only comparing box pointers shows
// the mistake. "level" likewise names a plain number inside synth and a proxy owner at the top.
// The boxes fxbox and file get no name line, because tests reach them through a fallback name.
std::string main_patch() {
    return R"(box amp number;
name amp amp;
patcher synth;
    box amp number float;
    name amp amp;
    box level number;
    name level level;
    box long number;
    name long )" + kLongName + R"(;
end;
name synth synth;
patcher fxbox fx;
    box amp number;
    name amp amp;
end;
patcher file file effect.patch;
box voices zanth~ 3 voice.patch;
name voices voices;
box own kelvotest;
name own own;
box lv kelvotest;
name lv level;
box silent print;
name silent silent;
)";
}

// The patch is the owning member and the raw pointers are taken from it, so they are good only
// while the Hierarchy that holds the patch is alive.
struct Hierarchy {
    std::unique_ptr<Patch> patch;
    Patcher* top = nullptr;
    Patcher* synth = nullptr;
    Patcher* fx = nullptr;
};

// Yields the attribute pointer found on the object's class. Notification tests pass it as the data
// argument, where it tells which attribute changed.
Attribute* attribute(Object* o, const char* name) { return class_find_attribute(o->cls, sym(name)); }

// The record hands back an allocated array that the caller releases, so the atoms are copied into
// the vector before mem_free. If no array comes back, the range has length zero whatever n holds.
// The starting -7 is therefore never used as a count.
std::vector<Atom> value_of(kelvo_bindto* r, long* result) {
    long n = -7;
    Atom* atoms = nullptr;
    *result = KELVO(kelvo_common_bindto_getvalueof)(r, &n, &atoms);
    std::vector<Atom> out(atoms, atoms + (atoms ? n : 0));
    mem_free(atoms);
    return out;
}

}  // namespace

class Binding : public KelvoTest {
protected:
    // Returns a value, so it cannot use the ASSERT macros, which need a void function. A failed
    // load comes back as a Hierarchy with an empty patch, and each test has to assert on that
    // before it uses the other pointers.
    Hierarchy load_hierarchy() {
        Hierarchy h;
        h.patch = load({{"main.patch", main_patch()},
                        {"effect.patch", "box amp number;\nname amp amp;\n"},
                        {"voice.patch", "box amp number;\nname amp amp;\n"}});
        if (!h.patch) return h;
        h.top = h.patch->patcher();
        h.synth = sub(h.top, "synth");
        h.fx = sub(h.top, "fxbox");
        runtime::run_main_queue();  // the owners take their names
        return h;
    }
};

TEST_F(Binding, PathsResolveThroughSubpatchersAndVoices) {
    Hierarchy h = load_hierarchy();
    ASSERT_TRUE(h.patch);
    Object* own = object_with_id(h.top, "own");
    // The vector counts from zero and the path from one, so index 1 is the box that
    // "voices.2::amp" must reach.
    Box* voice2_amp = box_named(voices(h.top, "voices")[1], "amp");
    struct {
        const char* path;
        Box* box;           // none: the attach fails
        const char* attr;
        Object* target;
    } cases[] = {
        {"amp", box_named(h.top, "amp"), "", nullptr},
        {"synth::amp", box_named(h.synth, "amp"), "", nullptr},
        {"synth:amp", box_named(h.synth, "amp"), "", nullptr},
        {"synth:::amp", box_named(h.synth, "amp"), "", nullptr},
        {"effect::amp", box_named(sub(h.top, "file"), "amp"), "", nullptr},
        {"voices.2::amp", voice2_amp, "", nullptr},
        {"own.level", box_named(h.top, "own"), "level", own},
        {"synth.title", box_named(h.top, "synth"), "title", patcher_as_object(h.synth)},
        {"synth::amp:", box_named(h.synth, "amp"), "", nullptr},
        {"::amp", nullptr, "", nullptr},
        {"synth::nothing", nullptr, "", nullptr},
        {"voices.4::amp", nullptr, "", nullptr},
        {"own.nothing", nullptr, "", nullptr},
        {"silent", nullptr, "", nullptr},  // neither value method
        {"", nullptr, "", nullptr},
    };
    // Each path gets a fresh Binder, so nothing left in a record by one case can make the next one
    // pass.
    for (const auto& c : cases) {
        Binder* b = binder(h.top, c.path);
        long result = KELVO(kelvo_common_bindto_attach)(binder_object(b), h.top, &b->record);
        EXPECT_EQ(result, c.box ? 0 : -1) << c.path;
        // On failure the expected box is null, so this also checks that a refused path leaves no
        // half-made binding behind.
        EXPECT_EQ(b->record.box, c.box) << c.path;
        EXPECT_EQ(text(b->record.attr), c.attr) << c.path;
        // Only an attribute path has a target. For "own.level" it is the object in the box, but
        // for "synth.title" it is the subpatcher itself, while the record's box is still the one
        // that contains it.
        EXPECT_EQ(b->record.target, c.target) << c.path;
        if (c.box) {
            // Notifications reach the binder only if attach made it a client of the box. Looking
            // at the client list catches a record that is filled in but would never hear of a
            // change.
            auto clients = object_clients(box_as_object(c.box));
            EXPECT_NE(std::find(clients.begin(), clients.end(), binder_object(b)), clients.end()) << c.path;
        }
    }
}

TEST_F(Binding, UnnamedSubpatcherOnThePathIsNamedAndLongSegmentsAreRefused) {
    Hierarchy h = load_hierarchy();
    ASSERT_TRUE(h.patch);
    Box* fxbox = box_with_id(h.top, "fxbox");
    // Clearing the flag here lets the later check prove that attach itself dirtied the patcher by
    // naming the box.
    patcher_set_modified(h.top, false);
    ASSERT_EQ(KELVO(kelvo_common_box_scriptingname)(fxbox), nullptr);
    // "fx" is the argument in the box text, not a scripting name. Attach has to find the box by it
    // and then make it the scripting name.
    Binder* b = binder(h.top, "fx::amp");
    ASSERT_EQ(KELVO(kelvo_common_bindto_attach)(binder_object(b), h.top, &b->record), 0);
    EXPECT_EQ(b->record.box, box_named(h.fx, "amp"));
    EXPECT_EQ(KELVO(kelvo_common_box_scriptingname)(fxbox), sym("fx"));
    EXPECT_TRUE(patcher_modified(h.top));

    // 511 characters is the longest segment; a longer one resolves nothing.
    std::string path = "synth::" + kLongName;
    // The limit holds for each segment and not for the path: "synth::" adds 7 characters to the
    // 511, so the whole path has 518 and still resolves.
    Binder* longest = binder(h.top, path.c_str());
    EXPECT_EQ(KELVO(kelvo_common_bindto_attach)(binder_object(longest), h.top, &longest->record), 0);
    EXPECT_EQ(longest->record.box, box_named(h.synth, kLongName.c_str()));
    path += "x";
    Binder* over = binder(h.top, path.c_str());
    EXPECT_EQ(KELVO(kelvo_common_bindto_attach)(binder_object(over), h.top, &over->record), -1);
    EXPECT_EQ(over->record.box, nullptr);
}

// A run of colons of any length seen here is one separator. A leading run gives an empty first
// segment, a trailing run gives none, and ":::" alone is one empty segment. One segment over the
// limit discards the whole result, even when the segments before it are fine, as in "a::" followed
// by the long name.
TEST_F(Binding, PathsSplitIntoSegments) {
    std::string over(KELVO_MAX_SEGMENT + 1, 'y');
    struct {
        std::string path;
        std::vector<std::string> segments;
    } cases[] = {
        {"synth::amp", {"synth", "amp"}}, {"synth:::amp", {"synth", "amp"}}, {"synth:amp", {"synth", "amp"}},
        {"::amp", {"", "amp"}},           {"a:b:c", {"a", "b", "c"}},        {"amp::", {"amp"}},
        {":::", {""}},                    {"amp", {"amp"}},                  {"a::" + kLongName, {"a", kLongName}},
        {"a::" + over, {}},               {over, {}},
    };
    for (const auto& c : cases) {
        long n = -1;
        Symbol** segments = nullptr;
        KELVO(kelvo_common_parsename)(sym(c.path.c_str()), &n, &segments);
        std::vector<std::string> got;
        // The names are copied out first, because the array is freed next. Only the array is
        // released; the symbols it points to are not.
        for (long k = 0; k < n; ++k) got.push_back(segments[k]->name);
        mem_free(segments);
        EXPECT_EQ(got, c.segments) << c.path.substr(0, 20);
        EXPECT_EQ(segments == nullptr, c.segments.empty());
    }
    struct {
        const char* name;
        const char* segment;
        long expected;
    } checks[] = {{"synth::amp", "amp", 1}, {"amp", "amp", 1}, {"", "amp", 0}, {"synth::amp", "synth", 0},
                  {"amp:", "amp:", 1},       {"voices.2::amp", "amp", 1}};
    for (const auto& c : checks) {
        // Only the name is filled in, so the check must work on an unbound record. It compares the
        // last segment: "synth::amp" matches "amp" but not "synth". A lone colon at the end counts
        // as part of the name here, so "amp:" matches "amp:".
        kelvo_bindto r{sym(c.name), nullptr, nullptr, sym("")};
        EXPECT_EQ(KELVO(kelvo_common_bindto_namecheck)(&r, sym(c.segment)), c.expected) << c.name << " " << c.segment;
    }
}

// The codes are 1 for a changed value, 2 for a changed attribute, 3 for a freed box and 0 for a
// message that does not concern the record.
TEST_F(Binding, NotificationFilterCodes) {
    Hierarchy h = load_hierarchy();
    ASSERT_TRUE(h.patch);
    Object* own = object_with_id(h.top, "own");
    Object* amp = box_as_object(box_named(h.top, "amp"));
    Attribute* level = attribute(own, "level");
    Attribute* name = attribute(own, "name");
    const auto& cs = common_symbols();
    Binder* value = binder(h.top, "amp");            // a number's value
    Binder* attr = binder(h.top, "own.level");       // an attribute
    // The single segment resolves to the box lv at the top, whose object is a kelvotest, and not
    // to the number of the same name inside synth.
    Binder* kelvo = binder(h.top, "level");          // the value of a proxy owner named level
    Binder* plain = binder(h.top, "synth::level");   // a number named level
    for (Binder* b : {value, attr, kelvo, plain})
        ASSERT_EQ(KELVO(kelvo_common_bindto_attach)(binder_object(b), h.top, &b->record), 0) << text(b->record.name);
    struct {
        Binder* b;
        Symbol* message;
        Object* sender;  // null: the bound box
        void* data;
        long code;
    } cases[] = {
        {value, cs.modified, nullptr, nullptr, 1},
        {value, cs.setvalue, nullptr, nullptr, 1},
        {value, cs.modified, box_as_object(box_named(h.synth, "amp")), nullptr, 0},
        {value, cs.free, nullptr, nullptr, 3},
        {value, cs.free, own, nullptr, 0},
        {value, cs.bang, nullptr, nullptr, 0},
        {attr, cs.attr_modified, nullptr, level, 2},
        {attr, cs.attr_modified, nullptr, name, 0},
        {attr, cs.modified, nullptr, nullptr, 0},  // an attribute binding ignores value changes
        {attr, cs.free, nullptr, nullptr, 3},
        {kelvo, cs.attr_modified, nullptr, level, 2},  // the attribute named like the path's last segment
        {kelvo, cs.attr_modified, nullptr, name, 0},
        {plain, cs.attr_modified, nullptr, level, 0},  // only for objects that answer "iskelvo"
    };
    for (const auto& c : cases) {
        // The messages are handed straight to the filter and no box is really freed, so one
        // binding can serve several cases.
        Object* sender = c.sender ? c.sender : box_as_object(c.b->record.box);
        EXPECT_EQ(KELVO(kelvo_common_bindto_notify)(&c.b->record, cs.empty, c.message, sender, c.data), c.code)
            << text(c.b->record.name) << " " << c.message->name;
    }
    // A cleared record has no box, so a null sender would equal it in a bare pointer comparison.
    // Notify must still answer 0, both for that and for a real object.
    kelvo_bindto cleared;
    KELVO(kelvo_common_bindto_clear)(&cleared, 1);
    EXPECT_EQ(KELVO(kelvo_common_bindto_notify)(&cleared, cs.empty, cs.free, nullptr, nullptr), 0);
    EXPECT_EQ(KELVO(kelvo_common_bindto_notify)(&cleared, cs.empty, cs.free, amp, nullptr), 0);
}

TEST_F(Binding, RealNotificationsValuesAndTheFreedBox) {
    Hierarchy h = load_hierarchy();
    ASSERT_TRUE(h.patch);
    Binder* amp = binder(h.top, "synth::amp");
    Binder* attr = binder(h.top, "own.level");
    ASSERT_EQ(KELVO(kelvo_common_bindto_attach)(binder_object(amp), h.top, &amp->record), 0);
    ASSERT_EQ(KELVO(kelvo_common_bindto_attach)(binder_object(attr), h.top, &attr->record), 0);

    object_send(box_object(amp->record.box), common_symbols().float_, std::vector<Atom>{Atom::of_float(0.25)});
    // The whole list is compared, so one change must produce exactly one notification. The floats
    // used here, 0.25 and 0.5, are exact in binary and can be compared for equality.
    EXPECT_EQ(*amp->codes, std::vector<long>{1});
    long result = -7;
    auto v = value_of(&amp->record, &result);
    EXPECT_EQ(result, 0);
    ASSERT_EQ(v.size(), 1u);
    EXPECT_EQ(v[0].as_float(), 0.25);
    Atom half = Atom::of_float(0.5);
    EXPECT_EQ(KELVO(kelvo_common_bindto_setvalueof)(&amp->record, 1, &half), 0);
    EXPECT_EQ(value_of(&amp->record, &result)[0].as_float(), 0.5);

    Atom five = Atom::of_int(5);
    // The attribute is set on the object directly, not through the record, so code 2 can only come
    // from the host's own notification.
    ASSERT_EQ(object_attr_set(attr->record.target, sym("level"), Atoms(&five, 1)), 0);
    EXPECT_EQ(*attr->codes, std::vector<long>{2});
    EXPECT_EQ(value_of(&attr->record, &result)[0].as_int(), 5);
    Atom seven = Atom::of_int(7);
    EXPECT_EQ(KELVO(kelvo_common_bindto_setvalueof)(&attr->record, 1, &seven), 0);
    // Reading from the object instead of through the record keeps an error shared by the record's
    // getter and setter from hiding itself.
    AtomVector level;
    object_attr_get(attr->record.target, sym("level"), level);
    EXPECT_EQ(level[0].as_int(), 7);

    // A box that goes away sends code 3 once; the caller detaches and forgets the name.
    auto other = load({{"main.patch", "box amp number;\nname amp amp;\n"}});
    ASSERT_TRUE(other);
    Binder* gone = binder(other->patcher(), "amp");
    ASSERT_EQ(KELVO(kelvo_common_bindto_attach)(binder_object(gone), other->patcher(), &gone->record), 0);
    // Destroying this second patch frees its box while the main hierarchy stays loaded. The Binder
    // is read afterwards, so it must not belong to the patch.
    other.reset();
    EXPECT_EQ(*gone->codes, std::vector<long>{3});
    EXPECT_EQ(gone->record.box, nullptr);
    EXPECT_EQ(text(gone->record.name), "");
}

TEST_F(Binding, DetachEndsNotificationsAndClearedRecordsRefuseValues) {
    Hierarchy h = load_hierarchy();
    ASSERT_TRUE(h.patch);
    for (const char* path : {"amp", "synth::amp", "voices.2::amp"}) {
        Binder* b = binder(h.top, path);
        ASSERT_EQ(KELVO(kelvo_common_bindto_attach)(binder_object(b), h.top, &b->record), 0) << path;
        // Detach clears the record's box, so the pointer is saved first for the checks on the box
        // that follow.
        Box* box = b->record.box;
        KELVO(kelvo_common_bindto_detach)(binder_object(b), h.top, &b->record);
        EXPECT_EQ(b->record.box, nullptr);
        EXPECT_EQ(text(b->record.name), "");
        auto clients = object_clients(box_as_object(box));
        EXPECT_EQ(std::find(clients.begin(), clients.end(), binder_object(b)), clients.end()) << path;
        // The box is given a new value after the detach. A client link left behind would show up
        // as a code in the list.
        object_send(box_object(box), common_symbols().int_, std::vector<Atom>{Atom::of_int(9)});
        EXPECT_TRUE(b->codes->empty()) << path;
    }

    Binder* kept = binder(h.top, "own.level");
    ASSERT_EQ(KELVO(kelvo_common_bindto_attach)(binder_object(kept), h.top, &kept->record), 0);
    // With a last argument of 0 the links to the box and the target go, but name and attribute
    // stay, so the record still knows what it was bound to.
    KELVO(kelvo_common_bindto_detach_ext)(binder_object(kept), h.top, &kept->record, 0);
    EXPECT_EQ(kept->record.box, nullptr);
    EXPECT_EQ(kept->record.target, nullptr);
    EXPECT_EQ(text(kept->record.name), "own.level");
    EXPECT_EQ(text(kept->record.attr), "level");

    // Unbound records neither read nor write.
    long result = 0;
    EXPECT_TRUE(value_of(&kept->record, &result).empty());
    EXPECT_EQ(result, -1);
    Atom one = Atom::of_int(1);
    EXPECT_EQ(KELVO(kelvo_common_bindto_setvalueof)(&kept->record, 1, &one), -1);
    kelvo_bindto cleared;
    KELVO(kelvo_common_bindto_clear)(&cleared, 1);
    // The atoms are of no interest here; the call is made for the result code it writes.
    value_of(&cleared, &result);
    EXPECT_EQ(result, -1);
    EXPECT_EQ(KELVO(kelvo_common_bindto_setvalueof)(&cleared, 1, &one), -1);
    EXPECT_EQ(KELVO(kelvo_common_bindto_verify)(nullptr, &cleared), -1);
}

// Object registry, notifications, extension storage, values and hash tables.
#include <gtest/gtest.h>

#include "host/host.h"
#include "host/patch.h"
#include "host/patcher.h"
#include "host/registry.h"
#include "host/value.h"
#include "support.h"

using namespace host;
using namespace services_test;

namespace {

// Copies the names out as strings, so the result is a snapshot that does not grow when the
// listener logs more. Tests take a new one after each stage.
std::vector<std::string> messages(Listener* l) {
    std::vector<std::string> out;
    for (auto& n : listener_log(l)) out.emplace_back(n.message->name);
    return out;
}

}  // namespace

// A name belongs to one object per namespace. The refused add leaves the first owner in place, and
// the same name stays free in the other namespace.
TEST(Registry, RegisterFindAndForgetOnFree) {
    Listener* a = listener_new();
    Listener* b = listener_new();
    Symbol* name = intern("__exclude_1F2E");
    EXPECT_EQ(registry_add(Namespace::nobox, name, listener_object(a)), 0);
    EXPECT_EQ(registry_add(Namespace::nobox, name, listener_object(b)), -1) << "taken by another object";
    EXPECT_EQ(registry_lookup(Namespace::nobox, name), listener_object(a));
    EXPECT_EQ(registry_lookup(Namespace::box, name), nullptr) << "namespaces are apart";
    EXPECT_EQ(registry_name_of(Namespace::nobox, listener_object(a)), name);
    // The earlier refusal concerned only the nobox name, so b can still register under a generated
    // one. Asking again for the same object returns that symbol instead of making a second
    // registration.
    Symbol* unique = registry_add_unique(Namespace::box, listener_object(b));
    ASSERT_NE(unique, nullptr);
    EXPECT_EQ(registry_add_unique(Namespace::box, listener_object(b)), unique) << "registered once";
    EXPECT_EQ(registry_remove(Namespace::nobox, listener_object(a)), 0);
    EXPECT_EQ(registry_lookup(Namespace::nobox, name), nullptr);
    // a was unregistered by hand, while b is freed still registered. The lookup must then miss,
    // and attaching by the stale name must yield null, not a pointer to freed memory.
    listener_free(b);
    EXPECT_EQ(registry_lookup(Namespace::box, unique), nullptr) << "freeing ends the registration";
    EXPECT_EQ(object_attach_name(Namespace::box, unique, listener_object(a)), nullptr);
    listener_free(a);
}

TEST(Registry, HostNotifiesValueAttributeAndFreeing) {
    register_test_classes();
    std::string error;
    auto patch = Patch::load_text("box n number;\nname n level;\nbox p probe;\n", "notify.patch", &error);
    ASSERT_TRUE(patch) << error;
    Object* n = patch->object("n");
    Object* p = patch->object("p");
    Box* nbox = object_box(n);
    Box* pbox = object_box(p);
    Listener* on_box = listener_new();
    Listener* on_object = listener_new();
    // Only the number's box gets a registered name. Its notifications carry "lvl" as sender name,
    // which the checks on log[0] read back.
    ASSERT_EQ(registry_add(Namespace::box, intern("lvl"), box_as_object(nbox)), 0);
    ASSERT_EQ(object_attach(listener_object(on_box), box_as_object(nbox)), 0);
    ASSERT_EQ(object_attach(listener_object(on_box), box_as_object(nbox)), 0) << "attaching twice is once";
    ASSERT_EQ(object_attach(listener_object(on_box), box_as_object(pbox)), 0);
    // This listener attaches to the object inside the box, not to the box. A change of value is
    // reported through both, each time with the thing attached to as sender.
    ASSERT_EQ(object_attach(listener_object(on_object), n), 0);

    // Sending 5 changes the value and notifies, the second 5 changes nothing, and setting 7
    // notifies again. That gives the two "modified" entries ahead of "attr_modified".
    Atom five = Atom::of_int(5);
    object_send(n, common_symbols().int_, Atoms(&five, 1));
    object_send(n, common_symbols().int_, Atoms(&five, 1));  // unchanged: no notification
    Atom seven = Atom::of_int(7);
    EXPECT_EQ(object_value_set(n, Atoms(&seven, 1)), 0);
    AtomVector value;
    ASSERT_EQ(object_value_get(n, value), 0);
    ASSERT_EQ(value.size(), 1u);
    EXPECT_EQ(value[0].v.i, 7);

    Atom level = Atom::of_int(3);
    // The attribute is set on the object p, yet on_box, attached only to its box, hears of it.
    ASSERT_EQ(object_attr_set(p, intern("level"), Atoms(&level, 1)), 0);

    // A reference to the live log, so indexes 0 to 2 are the entries from before the patch is
    // freed.
    const auto& log = listener_log(on_box);
    ASSERT_EQ(messages(on_box), (std::vector<std::string>{"modified", "modified", "attr_modified"}));
    EXPECT_EQ(log[0].sender, box_as_object(nbox));
    EXPECT_STREQ(log[0].sender_name->name, "lvl");
    EXPECT_EQ(log[2].sender, box_as_object(pbox));
    EXPECT_STREQ(log[2].sender_name->name, "");
    // For "attr_modified" the data pointer is the attribute that changed, which tells a listener
    // what to read again.
    ASSERT_NE(log[2].data, nullptr);
    EXPECT_STREQ(attr_name(static_cast<Attribute*>(log[2].data))->name, "level");
    EXPECT_EQ(messages(on_object), (std::vector<std::string>{"modified", "modified"}));
    EXPECT_EQ(listener_log(on_object)[0].sender, n);

    // Freeing the patch appends one "free" per box at indexes 3 and 4. p was made after n, so its
    // box comes first. The sender pointers are compared only as addresses from here on, since the
    // boxes are gone.
    patch.reset();
    auto after = messages(on_box);
    ASSERT_EQ(after.size(), 5u);
    EXPECT_EQ(after[3], "free");
    EXPECT_EQ(after[4], "free");
    EXPECT_EQ(listener_log(on_box)[3].sender, box_as_object(pbox)) << "boxes go last made first";
    EXPECT_EQ(messages(on_object).back(), "free");
    EXPECT_TRUE(object_clients(listener_object(on_box)).empty());
    listener_free(on_box);
    listener_free(on_object);
}

// The reverse of the usual order: the client dies before its sender. The sender must drop it from
// its list, or the next notification would go to freed memory.
TEST(Registry, ClientFreedFirstIsForgotten) {
    Listener* sender = listener_new();
    Listener* client = listener_new();
    object_attach(listener_object(client), listener_object(sender));
    listener_free(client);
    EXPECT_TRUE(object_clients(listener_object(sender)).empty());
    object_notify(listener_object(sender), intern("ping"), nullptr);  // nobody left to reach (ASan checks)
    listener_free(sender);
}

TEST(Registry, ExtensionsLiveAsLongAsTheirOwner) {
    register_test_classes();
    // The log list is shared by the whole process. Clearing it makes indexes 0, 1 and 2 stand for
    // owner, first and second, in the order they are made.
    probe_logs().clear();
    Object* owner = object_new(Namespace::box, intern("probe"), {});
    Object* first = object_new(Namespace::box, intern("probe"), {});
    Object* second = object_new(Namespace::box, intern("probe"), {});
    Symbol* key = intern("helper");
    object_extension_set(owner, key, first);
    EXPECT_EQ(object_extension_get(owner, key), first);
    object_extension_set(owner, key, second);  // replaces and frees the first
    EXPECT_TRUE(probe_logs()[1].freed);
    EXPECT_FALSE(probe_logs()[2].freed);
    EXPECT_EQ(object_extension_get(owner, intern("other")), nullptr);
    // The owner takes the remaining extension with it, so the test must not free second itself;
    // first already went when it was replaced.
    object_free(owner);
    EXPECT_TRUE(probe_logs()[0].freed);
    EXPECT_TRUE(probe_logs()[2].freed) << "extensions go with their owner";
}

TEST(Registry, HashTablesHoldValuesByReference) {
    Listener* value = listener_new();
    Listener* other = listener_new();
    HashTable* t = hashtab_new();
    Symbol* key = intern("amp");
    // One entry is keyed by a symbol and the other by an object's address; both kinds of key share
    // one table.
    hashtab_store(t, HashKey::of(key), listener_object(value));
    hashtab_store(t, HashKey::of(listener_object(other)), listener_object(other));
    Object* found = nullptr;
    EXPECT_EQ(hashtab_lookup(t, HashKey::of(key), &found), 0);
    EXPECT_EQ(found, listener_object(value));
    EXPECT_EQ(hashtab_lookup(t, HashKey::of(intern("absent")), &found), -1);
    EXPECT_EQ(hashtab_size(t), 2u);

    Symbol* name = intern("__exclude_ABC");
    ASSERT_EQ(registry_add(Namespace::nobox, name, hashtab_object(t)), 0);
    // The registry hands back a plain object pointer. The conversion checks the class: the table
    // comes back as itself, while a listener gives null.
    HashTable* registered = hashtab_from_object(registry_lookup(Namespace::nobox, name));
    EXPECT_EQ(registered, t);
    EXPECT_EQ(hashtab_from_object(listener_object(value)), nullptr);

    EXPECT_EQ(hashtab_remove(t, HashKey::of(key)), 0);
    EXPECT_EQ(hashtab_remove(t, HashKey::of(key)), -1);
    // The table still holds other when it is freed. That ends the table's registration but must
    // leave the stored object alive, since the test goes on to use and free it.
    hashtab_free(t);
    EXPECT_EQ(registry_lookup(Namespace::nobox, name), nullptr);
    // The values are untouched: they still take notifications.
    object_attach(listener_object(value), listener_object(other));
    object_notify(listener_object(other), intern("still"), nullptr);
    // Exactly one entry: the "still" just sent. Being stored in the table and removed from it left
    // nothing in this log.
    EXPECT_EQ(listener_log(value).size(), 1u);
    listener_free(other);
    listener_free(value);
}

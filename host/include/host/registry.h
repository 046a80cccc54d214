#pragma once
// The object registry, notifications, per-object extension storage and hash tables.
//
// Registry: an object can be registered under a name in the namespace of boxes or in the namespace of
// objects that never live in a box; one object per name and namespace. Notifications: a client
// attached to an object receives every notification that object sends, through the client's
// host-internal method "notify" (NotifyCall), until it detaches or either side is freed.
//
// The host itself notifies: "modified" when an object's value changes (objects with a value send it
// with object_notify), "attr_modified" when an attribute is set (the data is the Attribute*), and
// "free" when an object is being freed (before its destructor runs). A notification sent by an object
// that sits in a box is also sent by its box to the box's clients, with the box as the sender.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "host/atom.h"
#include "host/export.h"
#include "host/object.h"

namespace host {

// Registry names are at most this long; longer ones are refused.
inline constexpr std::size_t kMaxRegistryNameLength = 2047;

// Registers `o` under `name` in `ns`. 0, or -1 when another object holds the name (an object may
// hold several names). Main thread.
HOST_API int registry_add(Namespace ns, Symbol* name, Object* o);
// Registers `o` under a fresh unique name unless it is already registered in `ns`; returns its name
// there (null for a null object). Main thread.
HOST_API Symbol* registry_add_unique(Namespace ns, Object* o);
// Removes every name of `o` in `ns`; 0, or -1 when it had none. Registration also ends when the
// object is freed. Main thread.
HOST_API int registry_remove(Namespace ns, Object* o);
// The object registered under `name`, or null. Main or scheduler thread.
HOST_API Object* registry_lookup(Namespace ns, Symbol* name);
// The first name `o` is registered under in `ns` (in registration order), or null.
HOST_API Symbol* registry_name_of(Namespace ns, const Object* o);

// "notify" method of a client: the sender's registered name (the empty symbol when it has none),
// the message, the sender and the data (an Attribute* for "attr_modified", else what the sender
// passed). Register it with class_add_method<f>(c, "notify") where
//   void f(T* x, Symbol* sender_name, Symbol* message, Object* sender, void* data).
using NotifyCall = void(Symbol* sender_name, Symbol* message, Object* sender, void* data);

// Attaches `client` to `sender`: 0, or -1 when either is null. Attaching twice is one attachment.
// Main thread.
HOST_API int object_attach(Object* client, Object* sender);
HOST_API int object_detach(Object* client, Object* sender);
// Attaches to (detaches from) the object registered under `name`: returns that object, or null
// when none is registered (nothing attached).
HOST_API Object* object_attach_name(Namespace ns, Symbol* name, Object* client);
HOST_API int object_detach_name(Namespace ns, Symbol* name, Object* client);
// The clients attached to `sender`, in attachment order.
HOST_API std::vector<Object*> object_clients(const Object* sender);

// Sends `message` with `data` to every client of `sender` (and of its box, see above). A client that
// detaches or is freed meanwhile receives nothing more. Main or scheduler thread.
HOST_API void object_notify(Object* sender, Symbol* message, void* data);

// Extension storage: objects kept with an owner under a symbol key. The owner owns them: setting a
// key again frees the object stored before, and the owner's extensions are freed right after its
// destructor has run. `value` null removes (and frees) the entry. Main thread.
HOST_API void object_extension_set(Object* owner, Symbol* key, Object* value);
HOST_API Object* object_extension_get(const Object* owner, Symbol* key);

// Hash tables: symbol or object keys, object values stored by reference (never freed by the table).
// A table is an object (class "hashtab" of the no-box namespace), so it can be registered. The
// creator owns it. Main thread, or any one thread at a time.
struct HashTable;
HOST_API HashTable* hashtab_new();
HOST_API void hashtab_free(HashTable* t);  // frees the table, not its values
HOST_API Object* hashtab_object(HashTable* t);
HOST_API HashTable* hashtab_from_object(Object* o);  // null when `o` is no hash table
// Keys are symbols or objects; store replaces the value of an existing key.
struct HashKey {
    const void* p;
    static HashKey of(const Symbol* s) { return {s}; }
    static HashKey of(const Object* o) { return {o}; }
};
HOST_API void hashtab_store(HashTable* t, HashKey key, Object* value);
// 0 with the value in `out` (which may be null), or -1 when the key is absent.
HOST_API int hashtab_lookup(const HashTable* t, HashKey key, Object** out);
// Removes the entry; the value is not freed. 0, or -1 when absent.
HOST_API int hashtab_remove(HashTable* t, HashKey key);
HOST_API std::size_t hashtab_size(const HashTable* t);

}  // namespace host

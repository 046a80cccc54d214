// The object registry, notifications, extension storage and hash tables.
#include <algorithm>
#include <map>
#include <mutex>
#include <unordered_map>

#include "core/services.h"

namespace host {
namespace {

// Maps (namespace, symbol) pairs to objects and keeps each object's names, clients, attachments
// and extensions in a services record created on first use. A name lives both in the shared map
// and in its object's own list, so adding, removing and freeing update the two together under one
// mutex. Notifications copy the sender's client list, then check each client against the live list
// before calling it. Freeing takes two steps: services_object_freeing announces it while the links
// still stand, and services_object_freed then tears them down. Hash tables are ordinary objects
// wrapped around a pointer-keyed map.
struct ObjectRegistry {
    std::recursive_mutex mutex;
    std::map<std::pair<Namespace, Symbol*>, Object*> by_name;
};

ObjectRegistry& objects() {
    // Never deleted, so calls made during static destruction still find the registry.
    static ObjectRegistry* r = new ObjectRegistry;
    return *r;
}

ObjectServices& services_of(Object* o) {
    if (!o->state->services) o->state->services = new ObjectServices;
    return *o->state->services;
}

template <class V, class T>
void erase_value(V& v, const T& x) {
    v.erase(std::remove(v.begin(), v.end(), x), v.end());
}

void deliver_to(const std::vector<Object*>& clients, Object* sender, Symbol* sender_name, Symbol* message, void* data) {
    for (Object* client : clients) {
        // A client that detached, or was freed, by an earlier delivery receives nothing more.
        {
            // The lock covers only the membership check and is released before the handler runs.
            // With clients A and B, if A's handler detaches B, B is still in the copied list but
            // no longer in the live one, so it is skipped.
            std::lock_guard lock(objects().mutex);
            auto* s = sender->state->services;
            if (!s || std::find(s->clients.begin(), s->clients.end(), client) == s->clients.end()) continue;
        }
        if (auto notify = find_method<NotifyCall>(client, common_symbols().notify))
            notify(sender_name, message, sender, data);
    }
}

void notify_one(Object* sender, Symbol* message, void* data) {
    // A copy, because a handler may attach or detach and so invalidate iterators into the live
    // list. A client attached during delivery does not get this message.
    std::vector<Object*> clients;
    {
        std::lock_guard lock(objects().mutex);
        if (sender->state->services) clients = sender->state->services->clients;
    }
    if (clients.empty()) return;
    Symbol* name = registry_name_of(Namespace::box, sender);
    if (!name) name = registry_name_of(Namespace::nobox, sender);
    deliver_to(clients, sender, name ? name : common_symbols().empty, message, data);
}

}  // namespace

// ---- registry ----

int registry_add(Namespace ns, Symbol* name, Object* o) {
    if (!o || !name || name == common_symbols().empty) return -1;
    // The limit is inclusive: a name of exactly kMaxRegistryNameLength characters passes.
    if (std::char_traits<char>::length(name->name) > kMaxRegistryNameLength) {
        error(o, "registry name of %zu characters refused (at most %zu)", std::char_traits<char>::length(name->name),
              kMaxRegistryNameLength);
        return -1;
    }
    auto& r = objects();
    std::lock_guard lock(r.mutex);
    auto [it, inserted] = r.by_name.emplace(std::make_pair(ns, name), o);
    // emplace leaves an existing entry alone, so the first object keeps the name. Adding the same
    // object again succeeds without a second entry in its own list.
    if (!inserted) return it->second == o ? 0 : -1;
    services_of(o).names.emplace_back(ns, name);
    return 0;
}

Symbol* registry_add_unique(Namespace ns, Object* o) {
    if (!o) return nullptr;
    // An object already named in this namespace keeps that name, so repeated calls return the same
    // symbol.
    if (Symbol* s = registry_name_of(ns, o)) return s;
    Symbol* name = unique_symbol();
    return registry_add(ns, name, o) == 0 ? name : nullptr;
}

int registry_remove(Namespace ns, Object* o) {
    if (!o) return -1;
    auto& r = objects();
    std::lock_guard lock(r.mutex);
    auto* s = o->state->services;
    if (!s) return -1;
    int removed = 0;
    for (auto it = s->names.begin(); it != s->names.end();) {
        if (it->first == ns) {
            // The map entry goes first, because the key is read through the iterator that the next
            // line invalidates.
            r.by_name.erase(*it);
            it = s->names.erase(it);
            ++removed;
        } else {
            ++it;
        }
    }
    return removed ? 0 : -1;
}

Object* registry_lookup(Namespace ns, Symbol* name) {
    if (!name) return nullptr;
    auto& r = objects();
    std::lock_guard lock(r.mutex);
    auto it = r.by_name.find({ns, name});
    return it == r.by_name.end() ? nullptr : it->second;
}

Symbol* registry_name_of(Namespace ns, const Object* o) {
    if (!o) return nullptr;
    std::lock_guard lock(objects().mutex);
    if (auto* s = o->state->services)
        for (auto& [n, name] : s->names)
            if (n == ns) return name;
    return nullptr;
}

// ---- attachments and notifications ----

int object_attach(Object* client, Object* sender) {
    if (!client || !sender) return -1;
    std::lock_guard lock(objects().mutex);
    auto& s = services_of(sender);
    // Attaching twice succeeds but adds nothing, so a message arrives once and one detach is
    // enough.
    if (std::find(s.clients.begin(), s.clients.end(), client) != s.clients.end()) return 0;
    s.clients.push_back(client);
    // The link is recorded on both sides so that freeing either object can find and unhook the
    // other.
    services_of(client).attached_to.push_back(sender);
    return 0;
}

int object_detach(Object* client, Object* sender) {
    if (!client || !sender) return -1;
    std::lock_guard lock(objects().mutex);
    auto* s = sender->state->services;
    if (!s || std::find(s->clients.begin(), s->clients.end(), client) == s->clients.end()) return -1;
    erase_value(s->clients, client);
    if (auto* c = client->state->services) erase_value(c->attached_to, sender);
    return 0;
}

Object* object_attach_name(Namespace ns, Symbol* name, Object* client) {
    Object* o = registry_lookup(ns, name);
    if (!o || object_attach(client, o) != 0) return nullptr;
    return o;
}

int object_detach_name(Namespace ns, Symbol* name, Object* client) {
    // An unknown name looks up as null, which object_detach answers with -1.
    return object_detach(client, registry_lookup(ns, name));
}

std::vector<Object*> object_clients(const Object* sender) {
    if (!sender) return {};
    std::lock_guard lock(objects().mutex);
    return sender->state->services ? sender->state->services->clients : std::vector<Object*>{};
}

void object_notify(Object* sender, Symbol* message, void* data) {
    if (!sender || !message) return;
    notify_one(sender, message, data);
    // Clients attached to the object's box hear the same message, with the box as sender and under
    // the box's own name.
    if (Box* b = sender->state->box) notify_one(&b->head, message, data);
}

void services_object_freeing(Object* o) { object_notify(o, common_symbols().free, nullptr); }

void services_object_freed(Object* o) {
    ObjectServices* s = o->state->services;
    if (!s) return;
    // Extensions first: their destructors may still detach from or look up their owner.
    auto extensions = std::move(s->extensions);
    s->extensions.clear();
    // Newest first, so an extension is freed before those added ahead of it.
    for (auto it = extensions.rbegin(); it != extensions.rend(); ++it) object_free(it->second);
    {
        std::lock_guard lock(objects().mutex);
        for (auto& key : s->names) objects().by_name.erase(key);
        for (Object* sender : s->attached_to)
            if (auto* ss = sender->state->services) erase_value(ss->clients, o);
        for (Object* client : s->clients)
            if (auto* cs = client->state->services) erase_value(cs->attached_to, o);
        // Cleared under the lock, before the delete, so code that takes the lock next finds null
        // and not a dying record.
        o->state->services = nullptr;
    }
    delete s;
}

// ---- extension storage ----

void object_extension_set(Object* owner, Symbol* key, Object* value) {
    if (!owner || !key) return;
    auto& ext = services_of(owner).extensions;
    for (auto it = ext.begin(); it != ext.end(); ++it) {
        if (it->first != key) continue;
        Object* old = it->second;
        if (old == value) return;
        // The list is updated before the old value is freed, so a lookup from its destructor
        // cannot return it.
        if (value) it->second = value;
        else ext.erase(it);
        object_free(old);
        return;
    }
    if (value) ext.emplace_back(key, value);
}

Object* object_extension_get(const Object* owner, Symbol* key) {
    if (!owner || !owner->state->services) return nullptr;
    for (auto& [k, v] : owner->state->services->extensions)
        if (k == key) return v;
    return nullptr;
}

// ---- hash tables ----

struct HashTable {
    Object head;
    std::unordered_map<const void*, Object*>* map;
};

namespace {
Class* s_hashtab_class = nullptr;

HashTable* hashtab_ctor(Symbol*, Atoms) {
    auto* t = object_alloc<HashTable>(s_hashtab_class);
    t->map = new std::unordered_map<const void*, Object*>;
    return t;
}
// Only the map goes; the objects stored in it are not freed.
void hashtab_dtor(HashTable* t) { delete t->map; }
}  // namespace

void register_hashtab_class() {
    Class* c = class_new<hashtab_ctor, hashtab_dtor>("hashtab");
    class_set_flags(c, class_flag_no_inlets);
    class_register(c, Namespace::nobox);
    s_hashtab_class = c;
}

HashTable* hashtab_new() {
    // The constructor allocates with s_hashtab_class, which is null until register_hashtab_class
    // has run.
    register_service_classes();
    return hashtab_ctor(nullptr, {});
}
void hashtab_free(HashTable* t) {
    if (t) object_free(&t->head);
}
Object* hashtab_object(HashTable* t) { return t ? &t->head : nullptr; }
HashTable* hashtab_from_object(Object* o) {
    return o && s_hashtab_class && o->cls == s_hashtab_class ? reinterpret_cast<HashTable*>(o) : nullptr;
}
void hashtab_store(HashTable* t, HashKey key, Object* value) {
    // Null keys are ignored, so looking one up misses. Storing under an existing key replaces the
    // pointer without freeing the old object.
    if (t && key.p) (*t->map)[key.p] = value;
}
int hashtab_lookup(const HashTable* t, HashKey key, Object** out) {
    if (!t) return -1;
    auto it = t->map->find(key.p);
    if (it == t->map->end()) return -1;
    // A miss leaves `out` untouched; passing null for it just tests whether the key is present.
    if (out) *out = it->second;
    return 0;
}
int hashtab_remove(HashTable* t, HashKey key) { return t && t->map->erase(key.p) ? 0 : -1; }
std::size_t hashtab_size(const HashTable* t) { return t ? t->map->size() : 0; }

}  // namespace host

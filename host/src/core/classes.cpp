// Class registration and look-up.
#include <cstring>
#include <mutex>

#include "host/runtime.h"
#include "core/internal.h"
#include "core/loader.h"

namespace host {
namespace {

// The mutex guards all the members. The name maps also hold aliases; the order lists hold classes
// in the sequence they were registered.
struct Registry {
    std::mutex mutex;
    // This list owns the classes, including those not registered yet; the maps and order lists
    // below hold bare pointers into it.
    std::vector<std::unique_ptr<Class>> classes;  // every class ever created
    std::unordered_map<Symbol*, Class*> box, nobox;
    std::vector<Class*> box_order, nobox_order;

    std::unordered_map<Symbol*, Class*>& names(Namespace ns) { return ns == Namespace::box ? box : nobox; }
    std::vector<Class*>& order(Namespace ns) { return ns == Namespace::box ? box_order : nobox_order; }
};

// Built on the first call, so static initialisers may create classes in any order.
Registry& registry() {
    static Registry* r = new Registry;  // classes live for the whole process
    return *r;
}

// Fills the shortcuts that dispatch reads without a table look-up: deliver_int, for example, goes
// straight to m_int.
void cache_fast_methods(Class* c, Method* m) {
    const auto& cs = common_symbols();
    if (m->form == MethodForm::internal) return;
    if (m->selector == cs.bang) c->m_bang = m;
    else if (m->selector == cs.int_) c->m_int = m;
    else if (m->selector == cs.float_) c->m_float = m;
    else if (m->selector == cs.list) c->m_list = m;
    else if (m->selector == cs.anything) c->m_anything = m;
}

}  // namespace

namespace detail {

// Returns null on a version mismatch. The registration functions here accept a null class and do
// nothing, so a caller may run through its set-up regardless. A created class can't be found by
// name until class_register.
Class* class_create(std::string_view name, Constructor ctor, Destructor dtor, std::size_t size, int api_version) {
    if (api_version != kApiVersion) {
        error(nullptr, "class \"%.*s\" was built against object API version %d, this host provides version %d",
              static_cast<int>(name.size()), name.data(), api_version, kApiVersion);
        return nullptr;
    }
    auto c = std::make_unique<Class>();
    c->name = intern(name);
    c->ctor = ctor;
    c->dtor = dtor;
    c->size = size;
    c->module_path = loader_current_module();
    std::lock_guard lock(registry().mutex);
    registry().classes.push_back(std::move(c));
    // The vector holds pointers, so this address stays valid when the vector grows.
    return registry().classes.back().get();
}

void class_add_handler(Class* c, std::string_view selector, MethodForm form, AnyThunk thunk,
                       const std::type_info& signature) {
    if (!c) return;
    Symbol* sel = intern(selector);
    auto m = std::make_unique<Method>();
    m->selector = sel;
    m->form = form;
    m->thunk = thunk;
    // type_info objects last as long as the program, so keeping the address is enough.
    m->signature = &signature;
    Method* raw = m.get();
    auto it = c->by_selector.find(sel);
    if (it != c->by_selector.end()) {
        // A second registration replaces the first one.
        for (auto& existing : c->methods)
            if (existing.get() == it->second) existing = std::move(m);
    } else {
        c->methods.push_back(std::move(m));
    }
    c->by_selector[sel] = raw;
    // Replacing a message handler destroys the old Method, so its shortcut has to move to the new
    // one.
    cache_fast_methods(c, raw);
}

// Thunks are stored with their type erased, and calling one through the wrong function type is
// undefined. A signature mismatch is therefore reported and gives null; a selector the class lacks
// gives null silently.
AnyThunk find_internal(const Object* o, Symbol* selector, const std::type_info& signature) {
    if (!o || !o->cls) return nullptr;
    const Method* m = o->cls->find(selector);
    if (!m) return nullptr;
    if (*m->signature != signature) {
        error(o, "method \"%s\" has another signature than the caller expects", selector->name);
        return nullptr;
    }
    return m->thunk;
}

}  // namespace detail

// Takes a handler that was already added out of message dispatch: the shortcuts to it are cleared,
// and dispatch answers its selector with "doesn't understand". find_internal can still fetch it.
// An unknown selector is ignored.
void class_method_internal(Class* c, std::string_view selector) {
    if (!c) return;
    auto it = c->by_selector.find(intern(selector));
    if (it == c->by_selector.end()) return;
    Method* m = it->second;
    if (c->m_bang == m) c->m_bang = nullptr;
    if (c->m_int == m) c->m_int = nullptr;
    if (c->m_float == m) c->m_float = nullptr;
    if (c->m_list == m) c->m_list = nullptr;
    if (c->m_anything == m) c->m_anything = nullptr;
    m->form = MethodForm::internal;
}

// Appends without looking for the key, so using a key twice keeps both entries in call order. The
// entries belong to the Method and are lost if the selector is registered again.
void class_method_meta(Class* c, std::string_view selector, std::string_view key, Atoms value) {
    if (!c) return;
    auto it = c->by_selector.find(intern(selector));
    if (it == c->by_selector.end()) return;
    it->second->meta.emplace_back(intern(key), AtomVector(value.begin(), value.end()));
}

// Unlike method metadata, a repeated key overwrites the earlier text.
void class_set_doc(Class* c, std::string_view key, std::string_view text) {
    if (!c) return;
    for (auto& [k, v] : c->doc)
        if (k == key) {
            v = text;
            return;
        }
    c->doc.emplace_back(key, text);
}

void class_method_doc(Class* c, std::string_view selector, std::string_view text) {
    Atom a = Atom::of_symbol(intern(text));
    class_method_meta(c, selector, "description", Atoms(&a, 1));
}

namespace runtime {
// A null class and an unknown key both give an empty string.
std::string class_doc(const Class* c, std::string_view key) {
    if (c)
        for (const auto& [k, v] : c->doc)
            if (k == key) return v;
    return "";
}
std::string class_module_path(const Class* c) { return c ? c->module_path : ""; }
std::vector<Symbol*> class_aliases(const Class* c) { return c ? c->aliases : std::vector<Symbol*>{}; }
}  // namespace runtime

// Also true for internal handlers, since the form is not looked at; a true result doesn't mean the
// object accepts the selector as a message.
bool object_has_method(const Object* o, Symbol* selector) { return o && o->cls && o->cls->find(selector); }

// Fails without changing anything when another class holds the name. The same class may pass this
// test again.
int class_register(Class* c, Namespace ns) {
    if (!c) return -1;
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    auto& names = r.names(ns);
    auto it = names.find(c->name);
    if (it != names.end() && it->second != c) {
        error(nullptr, "class \"%s\" is already registered", c->name->name);
        return -1;
    }
    names[c->name] = c;
    // emplace leaves an existing entry alone, so an alias that is already taken stays with its
    // present holder and no error is raised.
    for (Symbol* a : c->aliases) names.emplace(a, c);
    // From here on class_alias enters new aliases into the name map itself.
    c->ns = ns;
    r.order(ns).push_back(c);
    return 0;
}

// Before registration the alias is only stored, and class_register enters it later. Afterwards it
// goes into the name map at once, and -1 means another class holds it.
int class_alias(Class* c, std::string_view alias) {
    if (!c) return -1;
    Symbol* a = intern(alias);
    c->aliases.push_back(a);
    if (c->ns) {
        auto& r = registry();
        std::lock_guard lock(r.mutex);
        auto& names = r.names(*c->ns);
        if (names.count(a) && names[a] != c) return -1;
        names[a] = c;
    }
    return 0;
}

// Replaces the whole set; flags set earlier are not kept unless passed again.
void class_set_flags(Class* c, std::uint32_t flags) {
    if (c) c->flags = flags;
}
std::uint32_t class_flags(const Class* c) { return c ? c->flags : 0; }
Symbol* class_name(const Class* c) { return c ? c->name : common_symbols().empty; }

Class* class_find(Namespace ns, Symbol* name) { return registry_find(ns, name); }

// Finds a class by its name or by an alias, within one namespace only.
Class* registry_find(Namespace ns, Symbol* name) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    auto& names = r.names(ns);
    auto it = names.find(name);
    return it == names.end() ? nullptr : it->second;
}

namespace runtime {
// The copy is made under the lock, so callers can walk it while other threads register classes.
std::vector<Class*> registered_classes(Namespace ns) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    return r.order(ns);
}

std::vector<MethodInfo> class_method_list(const Class* c) {
    std::vector<MethodInfo> out;
    if (c)
        for (const auto& m : c->methods) out.push_back({m->selector, m->form, m->meta});
    return out;
}

// The pointers still belong to the class; adding an attribute of the same name again ends the old
// one's life.
std::vector<Attribute*> class_attribute_list(const Class* c) {
    std::vector<Attribute*> out;
    if (c)
        for (const auto& a : c->attributes) out.push_back(a.get());
    return out;
}

std::vector<std::pair<Symbol*, AtomVector>> attr_meta_list(const Attribute* a) {
    return a ? a->meta : std::vector<std::pair<Symbol*, AtomVector>>{};
}
std::optional<double> attr_clip_min(const Attribute* a) { return a ? a->clip_min : std::nullopt; }
std::optional<double> attr_clip_max(const Attribute* a) { return a ? a->clip_max : std::nullopt; }

}  // namespace runtime

}  // namespace host

// Patchers and boxes as runtime objects: hierarchy, scripting names, event contexts, loadbang,
// and inlets and outlets that change while their object lives.
#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <mutex>
#include <typeinfo>

#include "host/runtime.h"
#include "core/scheduler.h"
#include "core/services.h"

namespace host {
namespace {

// Keeps patchers and the boxes inside them as runtime objects, from class registration and
// creation to teardown. A patcher owns its list of boxes, a box owns the object it holds, and
// links back from object to box and from subpatcher to box let code climb from an inner object to
// the outermost patcher. Those back links are set in box_create and cleared in box_dtor under one
// mutex, which the console location functions also take. The class pointers must be filled by
// registration before anything is allocated, which patcher_create ensures. The rest builds on
// these links: scripting names, a per-thread chain of event contexts, loadbang delivery, and the
// renumbering of inlets and outlets on a live object.
Class* s_patcher_class = nullptr;
Class* s_box_class = nullptr;

// Innermost event context of this thread. The contexts live inside EventContextScope objects and
// chain outwards through previous, so this pointer is valid only while those scopes are alive.
thread_local const EventContext* t_context = nullptr;

// The links that name a box in a console line (an object's box, a patcher's holding box) are made
// and cleared on the main thread while lines from any thread follow them: both happen under this
// lock, so a line never reads a link half made or a box being freed.
std::mutex& box_links_mutex() {
    static std::mutex m;
    return m;
}
class BoxLinksLock {
public:
    // The mutex is not recursive, so a thread that holds this lock must not call box_location or
    // box_attribution, which take it themselves.
    BoxLinksLock() : lock_(box_links_mutex()) {}

private:
    std::lock_guard<std::mutex> lock_;
};

Patcher* patcher_ctor(Symbol*, Atoms) {
    auto* p = object_alloc<Patcher>(s_patcher_class);
    p->d = new PatcherData;
    p->d->name = common_symbols().empty;
    p->d->title = common_symbols().empty;
    return p;
}

void patcher_dtor(Patcher* p) {
    // Boxes go last made first, so that later boxes never see earlier ones half gone.
    while (!p->d->boxes.empty()) {
        // The box leaves the list before it is freed, so code that walks the list during the free
        // does not meet it. Reading back() afresh on each pass also copes with a list that changes
        // meanwhile.
        Box* b = p->d->boxes.back();
        p->d->boxes.pop_back();
        object_free(&b->head);
    }
    delete p->d;
}

Box* box_ctor(Symbol*, Atoms) {
    auto* b = object_alloc<Box>(s_box_class);
    b->d = new BoxData;
    return b;
}

void box_dtor(Box* b) {
    if (Object* o = b->d->object) {
        {
            BoxLinksLock links;
            o->state->box = nullptr;  // the box's own "free" went out already; no second one through it
            // A held patcher has its own pointer to the box besides the one in its object state.
            // Both are cleared, or patcher_parent would follow a freed box.
            if (Patcher* sub = patcher_from_object(o)) sub->d->box = nullptr;
        }
        // Freed only after the lock is released: a free handler that asks for its box location
        // would otherwise lock the same mutex twice on one thread.
        object_free(o);
    }
    delete b->d;
}

Object* patcher_getassoc(Patcher* p) { return p->d->owner; }

void patcher_disconnect_msg(Patcher* p, Symbol*, Atoms args) {
    if (args.size() != 4 || args[0].type != AtomType::object || args[1].type != AtomType::integer ||
        args[2].type != AtomType::object || args[3].type != AtomType::integer) {
        error(&p->head, "disconnect needs a box, an outlet number, a box and an inlet number");
        return;
    }
    // Any object that is not a box comes back as null here, so the next test covers wrong object
    // kinds as well as boxes of another patcher.
    Box* from = box_from_object(args[0].v.o);
    Box* to = box_from_object(args[2].v.o);
    if (!from || !to || from->d->patcher != p || to->d->patcher != p) {
        error(&p->head, "disconnect: both boxes must belong to this patcher");
        return;
    }
    // The range is checked while the numbers are still 64 bits wide, because the casts to int
    // could turn a huge value into a valid-looking port. On a bad number or a nonzero result from
    // disconnect, the patcher is not marked as modified.
    if (args[1].v.i < 0 || args[1].v.i > 100000 || args[3].v.i < 0 || args[3].v.i > 100000 ||
        disconnect(from->d->object, static_cast<int>(args[1].v.i), to->d->object, static_cast<int>(args[3].v.i)) != 0)
        return;
    p->d->modified = true;
}

void patcher_title_get(Patcher* p, Attribute*, AtomVector& out) { out.push_back(Atom::of_symbol(p->d->title)); }
int patcher_title_set(Patcher* p, Attribute*, Atoms v) {
    if (v.empty() || !v[0].is_symbol()) return -1;
    p->d->title = v[0].v.s;
    return 0;
}

void box_dynlet_begin(Box* b) { ++b->d->dynlet_depth; }
// Begin and end pairs may nest: only the end that brings the depth back to 0 marks the patcher as
// modified. An end without a begin is ignored, so the depth never goes negative.
void box_dynlet_end(Box* b) {
    if (b->d->dynlet_depth > 0 && --b->d->dynlet_depth == 0 && b->d->patcher) b->d->patcher->d->modified = true;
}

// "name[N]" -> "name"
std::string_view strip_index(std::string_view s) {
    if (s.size() < 3 || s.back() != ']') return s;
    std::size_t open = s.rfind('[');
    // At least one character must precede the bracket and at least one must stand inside it. For
    // "osc[12]" open is 3 and the size 7, so 5 > 6 fails and the digits are checked, giving "osc";
    // for "osc[]" 5 > 4 holds and the name is returned whole.
    if (open == std::string_view::npos || open == 0 || open + 2 > s.size() - 1) return s;
    for (std::size_t k = open + 1; k + 1 < s.size(); ++k)
        if (s[k] < '0' || s[k] > '9') return s;
    return s.substr(0, open);
}

// Compares symbol pointers, not text, which relies on equal names being interned to the same
// symbol. The excepted box lets a box be given its own present name again without a new suffix.
bool name_taken(const Patcher* p, const Box* except, Symbol* name) {
    for (Box* other : p->d->boxes)
        if (other != except && other->d->scripting_name == name) return true;
    return false;
}

// Renumbers a number inlet after a move: its selector follows its position.
void set_position(Inlet* in, int position) {
    in->position = position;
    if (in->kind == InletKind::integer || in->kind == InletKind::real) {
        in->selector = intern((in->kind == InletKind::integer ? "in" : "ft") + std::to_string(position));
        // The method is looked up again because it was found under the old selector. An integer
        // inlet moved from position 2 to 3 now answers to "in3"; inlets of other kinds keep their
        // selector and method.
        in->method = in->owner->cls->find(in->selector);
    }
}

}  // namespace

void register_patcher_classes() {
    Class* c = class_new<patcher_ctor, patcher_dtor>("patcher");
    class_add_method<patcher_getassoc>(c, "getassoc");
    class_add_method<patcher_disconnect_msg>(c, "disconnect");
    class_add_method<patcher_save_msg>(c, "save");
    class_add_accessor_attribute<patcher_title_get, patcher_title_set>(c, "title", AttrType::symbol);
    class_register(c, Namespace::nobox);
    s_patcher_class = c;

    c = class_new<box_ctor, box_dtor>("box");
    class_add_method<box_dynlet_begin>(c, "dynlet_begin");
    class_add_method<box_dynlet_end>(c, "dynlet_end");
    class_register(c, Namespace::nobox);
    s_box_class = c;
}

void register_service_classes() {
    static std::once_flag once;
    // The first caller registers the classes, and any thread arriving at the same time waits until
    // that is done, so no one goes on with a null class pointer.
    std::call_once(once, [] {
        common_symbols();
        register_dictionary_class();
        register_hashtab_class();
        register_patcher_classes();
    });
}

Patcher* patcher_create(PatcherSource source) {
    register_service_classes();
    Patcher* p = patcher_ctor(nullptr, {});
    p->d->source = source;
    return p;
}

Box* box_create(Patcher* p, Object* object, std::string id, Symbol* class_name, AtomVector args, int line) {
    Box* b = box_ctor(nullptr, {});
    b->d->id = std::move(id);
    b->d->class_name = class_name;
    b->d->args = std::move(args);
    b->d->object = object;
    b->d->patcher = p;
    b->d->line = line;
    {
        // The links are made only after id, patcher and line are filled in, since another thread
        // may follow them to this box as soon as the lock is released.
        BoxLinksLock links;
        object->state->box = b;
        if (Patcher* sub = patcher_from_object(object)) sub->d->box = b;
    }
    p->d->boxes.push_back(b);
    return b;
}

// ---- handles ----

Object* patcher_as_object(Patcher* p) { return p ? &p->head : nullptr; }
Patcher* patcher_from_object(Object* o) {
    // The cast back from Object relies on the head being the first member. Before registration the
    // class pointer is null and the answer is null for every object.
    return o && s_patcher_class && o->cls == s_patcher_class ? reinterpret_cast<Patcher*>(o) : nullptr;
}
Object* box_as_object(Box* b) { return b ? &b->head : nullptr; }
Box* box_from_object(Object* o) {
    return o && s_box_class && o->cls == s_box_class ? reinterpret_cast<Box*>(o) : nullptr;
}

Box* object_box(const Object* o) { return o && o->state ? o->state->box : nullptr; }

void object_set_box_arguments(Object* o, Atoms args) {
    Box* b = object_box(o);
    if (!b) return;
    AtomVector& text = b->d->args;
    // Only the plain arguments in front are replaced; whatever follows them in the box text is
    // kept. With 2 plain atoms and 2 further ones, setting 1 new argument leaves 3 atoms.
    const auto plain = static_cast<std::ptrdiff_t>(attr_args_offset(text));
    // Built in a separate vector, so args may be a view into the very text that is being replaced.
    AtomVector out(args.begin(), args.end());
    out.insert(out.end(), text.begin() + plain, text.end());
    text = std::move(out);
}
Patcher* object_patcher(const Object* o) {
    Box* b = object_box(o);
    return b ? b->d->patcher : nullptr;
}

std::string box_location(const Object* o) {
    BoxLinksLock links;
    const Box* b = object_box(o);
    if (!b) return "";
    std::string where = "box \"" + b->d->id + "\" at ";
    const Patcher* p = b->d->patcher;
    for (int guard = 0; p && p->d->file.empty() && p->d->source == PatcherSource::inline_box && guard < 10000; ++guard)
        p = patcher_parent(p);
    std::string file = p ? p->d->file.string() : "";
    return where + (file.empty() ? "line " : file + ":") + std::to_string(b->d->line);
}

bool box_attribution(const Object* o, std::string* id, std::string* where) {
    BoxLinksLock links;
    const Box* b = object_box(o);
    if (!b) return false;
    *id = b->d->id;
    const Patcher* p = b->d->patcher;
    // Only the patcher that directly holds the box is asked for a file name. If it has none, the
    // caller's string is left as it was, even though the function returns true.
    if (p && !p->d->file_name.empty()) *where = p->d->file_name + ":" + std::to_string(b->d->line);
    // The boxes that hold this patcher: subpatcher boxes, and the box of an object that owns it.
    for (int depth = 0; p && depth < 64; ++depth) {
        // Each holder's id is put in front, so a box "obj-2" inside a subpatcher box "obj-5"
        // becomes "obj-5/obj-2". A patcher without a box of its own, such as a voice loaded by
        // zanth~, is reached through the box of its owner.
        const Box* holder = p->d->box ? p->d->box : object_box(p->d->owner);
        if (!holder) break;
        *id = holder->d->id + "/" + *id;
        p = holder->d->patcher;
    }
    return true;
}

Object* box_object(const Box* b) { return b ? b->d->object : nullptr; }
Patcher* box_patcher(const Box* b) { return b ? b->d->patcher : nullptr; }
const char* box_id(const Box* b) { return b ? b->d->id.c_str() : ""; }
Symbol* box_scripting_name(const Box* b) {
    return b && b->d->scripting_name ? b->d->scripting_name : common_symbols().empty;
}

// Returns 0 when a name is set or cleared and -1 when it is refused. A null or empty name clears
// it, and a name already used in the patcher is changed rather than refused, so callers should
// read back the name actually given.
int box_set_scripting_name(Box* b, Symbol* name) {
    if (!b) return -1;
    if (!name || name == common_symbols().empty) {
        b->d->scripting_name = nullptr;
        return 0;
    }
    std::size_t len = std::strlen(name->name);
    if (len > kMaxScriptingNameLength) {
        error(&b->head, "scripting name of %zu characters refused (at most %zu)", len, kMaxScriptingNameLength);
        return -1;
    }
    Patcher* p = b->d->patcher;
    if (p && name_taken(p, b, name)) {
        // An existing index is dropped first, so suffixes do not pile up. If "osc" and "osc[1]"
        // are taken, asking for either gives "osc[2]"; the search starts at 1 each time and so
        // fills gaps.
        std::string base(strip_index(name->name));
        for (long k = 1;; ++k) {
            Symbol* candidate = intern(base + "[" + std::to_string(k) + "]");
            if (!name_taken(p, b, candidate)) {
                name = candidate;
                break;
            }
        }
    }
    b->d->scripting_name = name;
    return 0;
}

void box_delete(Box* b) {
    if (!b) return;
    // Removed from the patcher's list first, because the list owns its boxes and patcher_dtor
    // would otherwise free this one a second time.
    if (Patcher* p = b->d->patcher) std::erase(p->d->boxes, b);
    object_free(&b->head);
}

Symbol* box_class_name(const Box* b) { return b && b->d->object ? object_class_name(b->d->object) : common_symbols().empty; }
Symbol* box_class() {
    static Symbol* s = intern("box");
    return s;
}

Symbol* patcher_name(const Patcher* p) { return p ? p->d->name : common_symbols().empty; }
Symbol* patcher_title(const Patcher* p) { return p ? p->d->title : common_symbols().empty; }
Box* patcher_box(const Patcher* p) { return p ? p->d->box : nullptr; }
Patcher* patcher_parent(const Patcher* p) {
    if (!p) return nullptr;
    // The patcher's own box takes precedence; the owner is asked only for patchers that sit in no
    // box.
    if (p->d->box) return p->d->box->d->patcher;
    if (p->d->owner) return object_patcher(p->d->owner);
    return nullptr;
}
Patcher* patcher_toplevel(Patcher* p) {
    for (int guard = 0; p && guard < 10000; ++guard) {
        Patcher* up = patcher_parent(p);
        if (!up) return p;
        p = up;
    }
    return p;
}
Object* patcher_assoc(const Patcher* p) { return p ? p->d->owner : nullptr; }
// Returns a copy of the list, so the caller can add or delete boxes while walking it. The pointers
// remain owned by the patcher.
std::vector<Box*> patcher_boxes(const Patcher* p) { return p ? p->d->boxes : std::vector<Box*>{}; }
bool patcher_modified(const Patcher* p) { return p && p->d->modified; }
void patcher_set_modified(Patcher* p, bool modified) {
    if (p) p->d->modified = modified;
}
std::int16_t patcher_path(const Patcher* p) {
    for (int guard = 0; p && guard < 10000; ++guard) {
        // The nearest patcher with a file decides the folder, so an inline subpatcher uses that of
        // its parent. The result is 0 when no patcher up the chain has a file.
        if (!p->d->file.empty()) return path_of_folder(p->d->file.parent_path());
        p = patcher_parent(p);
    }
    return 0;
}

Box* patcher_find_box(const Patcher* p, Symbol* name, Symbol** attribute) {
    if (attribute) *attribute = nullptr;
    if (!p || !name || name == common_symbols().empty) return nullptr;
    // The whole name is tried first, so a scripting name that itself contains a dot wins over the
    // reading as box and attribute.
    for (Box* b : p->d->boxes)
        if (b->d->scripting_name == name) return b;
    std::string_view text = name->name;
    // Split at the last dot: "a.b.gain" means attribute "gain" of box "a.b". A dot at either end
    // is no split, and the attribute must exist on the held object's class or on the box class.
    std::size_t dot = text.rfind('.');
    if (dot == std::string_view::npos || dot == 0 || dot + 1 == text.size()) return nullptr;
    Symbol* box_name = find_symbol(text.substr(0, dot));
    Symbol* attr = find_symbol(text.substr(dot + 1));
    if (!box_name || !attr) return nullptr;
    for (Box* b : p->d->boxes) {
        if (b->d->scripting_name != box_name) continue;
        if (class_find_attribute(b->d->object->cls, attr) || class_find_attribute(b->head.cls, attr)) {
            if (attribute) *attribute = attr;
            return b;
        }
        return nullptr;
    }
    return nullptr;
}

std::vector<Patcher*> object_subpatchers(Object* o) {
    std::vector<Patcher*> out;
    if (!o) return out;
    if (Patcher* p = patcher_from_object(o)) {
        out.push_back(p);
        return out;
    }
    static Symbol* s_subpatcher = intern("subpatcher");
    if (!object_has_method(o, s_subpatcher)) return out;
    auto sub = find_method<SubpatcherCall>(o, s_subpatcher);
    // The object is asked for index 0, 1, 2 and so on until it answers with something that is not
    // a patcher. The upper bound stops an object that never does.
    for (std::int64_t k = 0; sub && k < 100000; ++k) {
        Patcher* p = patcher_from_object(sub(k));
        if (!p) break;
        out.push_back(p);
    }
    return out;
}

Symbol* current_patcher_symbol() {
    static Symbol* s = intern("#P");
    return s;
}
Patcher* patcher_being_built() { return patcher_from_object(symbol_thing(current_patcher_symbol())); }
Symbol* saved_data_symbol() {
    static Symbol* s = intern("#D");
    return s;
}
Dictionary* saved_data() { return dictionary_from_object(symbol_thing(saved_data_symbol())); }

// ---- event contexts and loadbang ----

EventContextScope::EventContextScope(EventContextKind kind, Patcher* p) : context_{kind, p, t_context} {
    t_context = &context_;
}
// Restores the enclosing context, so scopes must end in reverse order of their creation and on the
// thread that made them.
EventContextScope::~EventContextScope() { t_context = context_.previous; }

const EventContext* current_event_context() { return t_context; }

bool patcher_loading() {
    // The whole chain is searched, not just the innermost context, so an event of another kind
    // raised during a load still counts as loading.
    for (const EventContext* c = t_context; c; c = c->previous)
        if (c->kind == EventContextKind::loading) return true;
    return false;
}

bool call_plain_method(Object* o, Symbol* selector) {
    if (!o || !o->cls) return false;
    const Method* m = o->cls->find(selector);
    if (!m) return false;
    // Only handlers that take nothing but the object pass, either in the plain form or as an
    // internal void(). The thunk is cast below to that one call type, so a handler expecting
    // arguments must not get there.
    if (m->form != MethodForm::none && !(m->form == MethodForm::internal && *m->signature == typeid(void())))
        return false;
    DispatchScope scope(o, 0);
    reinterpret_cast<detail::NoneThunk>(m->thunk)(o);
    return true;
}

// The patch an object loaded for itself outside any box (the spectral wrapper's inner patch).
Patcher* inner_patcher(Object* o) {
    static Symbol* s_inner = intern("innerpatcher");
    if (!o || !object_has_method(o, s_inner)) return nullptr;
    auto inner = find_method<InnerPatcherCall>(o, s_inner);
    return inner ? patcher_from_object(inner()) : nullptr;
}

void send_loadbang(Patcher* p) {
    if (!p) return;
    std::vector<Box*> boxes = p->d->boxes;  // a loadbang handler may change the patcher
    // Nested patchers are served completely before any object of this patcher, so inner loadbangs
    // have run by the time the outer ones fire.
    for (Box* b : boxes) {
        for (Patcher* sub : object_subpatchers(b->d->object)) send_loadbang(sub);
        send_loadbang(inner_patcher(b->d->object));
    }
    for (Box* b : boxes)
        if (!patcher_from_object(b->d->object)) call_plain_method(b->d->object, common_symbols().loadbang);
}

// ---- inlets and outlets while the object lives ----

Inlet* inlet_insert_proxy(Object* o, int position) {
    // Position 0 is refused, so a new inlet can never push the first one aside.
    if (!o || position < 1 || position > object_inlet_count(o)) {
        error(o, "cannot insert an inlet at position %d", position);
        return nullptr;
    }
    PortChange change;
    auto& inlets = o->state->inlets;
    // Later inlets move up before the new one goes in, which leaves its position free. Inserting
    // at 2 turns a float inlet "ft2" into "ft3".
    for (auto& in : inlets)
        if (in->position >= position) set_position(in.get(), in->position + 1);
    auto in = std::make_unique<Inlet>();
    in->owner = o;
    in->kind = InletKind::proxy;
    in->position = position;
    // The list is kept sorted by position, which this binary search depends on.
    auto at = std::lower_bound(inlets.begin(), inlets.end(), position,
                               [](const std::unique_ptr<Inlet>& x, int p) { return x->position < p; });
    Inlet* raw = in.get();
    inlets.insert(at, std::move(in));
    return raw;
}

void inlet_delete(Inlet* in) {
    if (!in || in->kind == InletKind::main) return;
    PortChange change;
    Object* o = in->owner;
    // Owner and position are read before inlet_free, as the inlet must not be touched afterwards.
    // The inlets behind it then close the gap: after deleting position 2, the one at 3 becomes 2.
    int position = in->position;
    inlet_free(in);
    for (auto& x : o->state->inlets)
        if (x->position > position) set_position(x.get(), x->position - 1);
}

Outlet* outlet_insert(Object* o, int index, const char* type) {
    if (!o || index < 0 || index > object_outlet_count(o)) {
        error(o, "cannot insert an outlet at index %d", index);
        return nullptr;
    }
    PortChange change;
    auto out = std::make_unique<Outlet>();
    out->owner = o;
    out->type = type ? intern(type) : nullptr;
    Outlet* raw = out.get();
    // An index equal to the count appends. Nothing is renumbered here, as the order in the vector
    // is what places an outlet, and the returned pointer stays valid when the vector grows because
    // each outlet is allocated on its own.
    o->state->outlets.insert(o->state->outlets.begin() + index, std::move(out));
    return raw;
}

}  // namespace host

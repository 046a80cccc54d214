// The binding proxy "kelvo_obex": an owner's "name" attribute that follows its box's scripting name,
// the deferred naming and its re-check, and the announcements to "kelvostorage" objects.
#include <limits>

#include "host/console.h"
#include "host/memory.h"
#include "host/registry.h"
#include "internal.h"

using namespace host;
using kelvo::is_empty;

namespace {

constexpr const char* kBoxNotFound = "error resolving object to box. unable to link object to kelvo system";
// Failed look-ups of the box before the last one, which reports the error instead of retrying.
constexpr std::int8_t kRetries = 10;

Symbol* s_name() {
    static Symbol* s = intern("name");
    return s;
}

// Atoms of kelvo_obex_new, through the host's constructor: owner, patcher, box, name.
Atom object_atom(Object* o) { return Atom::of_object(o); }
Object* atom_object(const Atom& a) { return a.type == AtomType::object ? a.v.o : nullptr; }

kelvo_obex* obex_ctor(Symbol*, Atoms args) {
    // The owner is required, while patcher, box and name may be none; kelvo_obex_new passes a
    // missing name as a null object atom to keep the count at four.
    if (args.size() != 4 || !atom_object(args[0])) return nullptr;
    auto* x = object_alloc<kelvo_obex>(kelvo_obex_class);
    x->owner = atom_object(args[0]);
    x->patcher = patcher_from_object(atom_object(args[1]));
    x->box = box_from_object(atom_object(args[2]));
    x->name = args[3].is_symbol() ? args[3].v.s : nullptr;
    x->task = task_new<kelvo_obex_qfn>(&x->head);
    x->pending = kelvo::ps_nothing;
    x->retries = 0;
    return x;
}

// Counts a failed look-up of the box; true while another attempt is due.
bool retry_after_failure(kelvo_obex* x) {
    // Failures with the count at 0 to 9 ask for another attempt, and the eleventh in a row reports
    // the error. The count then stops at 127 instead of overflowing, and finding the box sets it
    // back to 0.
    bool again = x->retries < kRetries;
    if (x->retries < std::numeric_limits<std::int8_t>::max()) ++x->retries;
    return again;
}

void cfn_deferred(kelvo_obex* x, Symbol*, Atoms) { kelvo_obex_cfn(x); }

// Host-side forms of the calls and the attribute that kelvo_obex_init adds to an owner class.
struct owner_record {
    // Only the head is used, so these wrappers fit any owner class whose instances begin with
    // their Object.
    Object head;
};
long owner_iskelvo(owner_record*) { return 1; }
Box* owner_getb(owner_record* x) { return kelvo_obex_getb(&x->head); }
Patcher* owner_getp(owner_record* x) { return kelvo_obex_getp(&x->head); }
Symbol* owner_getn(owner_record* x) { return kelvo_obex_getn(&x->head); }
void owner_bubble(owner_record* x, Symbol* selector) { kelvo_common_bubble(&x->head, selector); }
void owner_name_get(owner_record* x, Attribute* a, AtomVector& out) {
    Atom value = Atom::of_symbol(kelvo::ps_nothing);
    // Passing one ready atom makes kelvo_obex_name_get write into it instead of allocating a block
    // that would have to be freed here.
    Atom* p = &value;
    long n = 1;
    kelvo_obex_name_get(&x->head, a, &n, &p);
    out.push_back(value);
}
int owner_name_set(owner_record* x, Attribute* a, Atoms values) {
    return kelvo_obex_name(&x->head, a, static_cast<long>(values.size()), values.data()) == 0 ? 0 : -1;
}

}  // namespace

namespace kelvo {

Class* obex_class_create() {
    Class* c = class_new<obex_ctor, kelvo_obex_free>("kelvo_obex");
    class_set_flags(c, class_flag_no_inlets);
    class_register(c, Namespace::nobox);
    return c;
}

kelvo_obex* proxy_of(Object* owner) {
    Object* o = owner ? object_extension_get(owner, ps_kelvo_obex) : nullptr;
    // The class is compared before the cast, as the extension comes back as a plain Object. The
    // cast relies on head being the first member.
    return o && kelvo_obex_class && o->cls == kelvo_obex_class ? reinterpret_cast<kelvo_obex*>(o) : nullptr;
}

}  // namespace kelvo

extern "C" {

kelvo_obex* kelvo_obex_new(Object* owner, Patcher* p, Box* b, Symbol* name) {
    if (!owner || !kelvo_obex_class) return nullptr;
    Atom args[] = {object_atom(owner), object_atom(patcher_as_object(p)), object_atom(box_as_object(b)),
                   name ? Atom::of_symbol(name) : object_atom(nullptr)};
    Object* o = object_new(Namespace::nobox, ps_kelvo_obex, args);
    return o && o->cls == kelvo_obex_class ? reinterpret_cast<kelvo_obex*>(o) : nullptr;
}

void kelvo_obex_free(kelvo_obex* x) {
    if (x->box && x->owner) object_detach(x->owner, box_as_object(x->box));
    // The task was made with this proxy as its argument, so it must not outlive it.
    task_free(x->task);
    x->task = nullptr;
}

void kelvo_obex_init(Class* c) {
    if (!c) return;
    class_add_accessor_attribute<owner_name_get, owner_name_set>(c, "name", AttrType::symbol);
    class_add_method<owner_iskelvo>(c, "iskelvo");
    // These names are a contract: kelvo_common_bubble finds the patcher and name through "getp"
    // and "getn", and the notification filter asks for "iskelvo".
    class_add_method<owner_getb>(c, "getb");
    class_add_method<owner_getp>(c, "getp");
    class_add_method<owner_getn>(c, "getn");
    class_add_method<owner_bubble>(c, "bubble_now");
    class_method_internal(c, "bubble_now");
}

void kelvo_obex_setup(Object* owner, Symbol* name) {
    if (!owner) return;
    if (kelvo_obex* x = kelvo::proxy_of(owner)) {
        // A repeated set-up reuses the proxy; without a name it leaves the pending one in place
        // and just runs the naming again.
        if (name) x->pending = name;
        task_set(x->task);
        return;
    }
    Patcher* building = patcher_from_object(symbol_thing(current_patcher_symbol()));
    kelvo_obex* x = kelvo_obex_new(owner, building, nullptr, name);
    if (!x) return;
    object_extension_set(owner, ps_kelvo_obex, &x->head);
    x->pending = name;
    // The recorded name is emptied although the constructor took it over, so that the first naming
    // sees a difference and goes on to attach and announce.
    x->name = kelvo::ps_nothing;
    task_set(x->task);
}

void kelvo_obex_notify(Object* owner, Symbol*, Symbol* message, Object* sender, void*) {
    kelvo_obex* x = kelvo::proxy_of(owner);
    if (x && x->box && message == common_symbols().free && sender == box_as_object(x->box))
        defer_low<cfn_deferred>(&x->head, kelvo::ps_nothing, {});
}

Box* kelvo_obex_getb(Object* owner) {
    kelvo_obex* x = kelvo::proxy_of(owner);
    return x ? x->box : nullptr;
}

Patcher* kelvo_obex_getp(Object* owner) {
    kelvo_obex* x = kelvo::proxy_of(owner);
    return x ? x->patcher : nullptr;
}

Symbol* kelvo_obex_getn(Object* owner) {
    kelvo_obex* x = kelvo::proxy_of(owner);
    return x ? x->name : nullptr;
}

void kelvo_obex_setn(Object* owner, Symbol* name) {
    // Changes the record only: the box keeps its scripting name and nothing is announced.
    if (kelvo_obex* x = kelvo::proxy_of(owner)) x->name = name;
}

long kelvo_obex_name_get(Object* owner, Attribute*, long* count, Atom** atoms) {
    if (!count || !atoms) return 0;
    Symbol* name = kelvo_obex_getn(owner);
    // With a count of 0 or no array the caller gets a new block; otherwise the first atom of its
    // own array is overwritten.
    if (*count == 0 || !*atoms) {
        auto* a = static_cast<Atom*>(mem_alloc(sizeof(Atom)));
        if (!a) return -1;
        *atoms = a;
    }
    (*atoms)[0] = Atom::of_symbol(name ? name : kelvo::ps_nothing);
    *count = 1;
    return 0;
}

long kelvo_obex_name(Object* owner, Attribute*, long count, const Atom* atoms) {
    if (count < 1 || !atoms) return -1;
    kelvo_obex* x = kelvo::proxy_of(owner);
    if (!x) return -1;
    Symbol* proposed = atoms[0].as_symbol();
    if (!x->box) {
        // Too early ("@name" among the box arguments is applied before the box exists): the deferred
        // naming applies it once the box is there.
        x->pending = proposed;
        task_set(x->task);
        return 0;
    }
    Symbol* current = x->name;
    // A name that comes back is one the box already has, so the box is left alone. If the box is
    // "osc[1]" and "osc" is proposed, the proxy takes "osc[1]".
    Symbol* keep = kelvo_common_proposename(x->patcher, x->box, proposed);
    if (!keep) {
        if (is_empty(proposed)) proposed = unique_symbol();
        if (box_set_scripting_name(x->box, proposed) != 0) {
            error(owner, "kelvo: could not change name");
            return -1;
        }
        // The name is read back because the box's own is what counts, not the one asked for.
        keep = kelvo_common_box_scriptingname(x->box);
    }
    // Nothing is attached or announced again when the recorded name already fits.
    if (keep == current) return 0;
    object_attach(owner, box_as_object(x->box));
    // The name must be recorded before the announcement, which reads it back from the owner
    // through "getn".
    x->name = keep;
    kelvo_common_bubble(owner, ps_kelvo_new);
    return 0;
}

void kelvo_obex_qfn(kelvo_obex* x) {
    if (!x) return;
    if (!x->box) x->box = object_box(x->owner);
    if (!x->box) {
        if (retry_after_failure(x)) task_set(x->task);
        else error(x->owner, "%s", kBoxNotFound);
        return;
    }
    x->retries = 0;
    // A pending none is applied as the empty symbol: the box keeps the name it has, or gets a
    // fresh unique one.
    Atom name = Atom::of_symbol(x->pending ? x->pending : kelvo::ps_nothing);
    // This leads to kelvo_obex_name through the owner's attribute. The box has to be known by now,
    // or the name would only be made pending again and the task set once more.
    object_attr_set(x->owner, s_name(), Atoms(&name, 1));
    x->pending = kelvo::ps_nothing;
}

void kelvo_obex_cfn(kelvo_obex* x) {
    if (!x) return;
    if (!x->box) x->box = object_box(x->owner);
    if (!x->box) {
        if (retry_after_failure(x)) defer_low<cfn_deferred>(&x->head, kelvo::ps_nothing, {});
        else error(x->owner, "%s", kBoxNotFound);
        return;
    }
    x->retries = 0;
    Symbol* name = kelvo_common_box_scriptingname(x->box);
    // A box that has lost its name gives null, which differs from the empty symbol too, so it goes
    // on and gets a fresh one.
    if (name == x->name) return;
    // The box's own name is proposed back to it, so the box does not change while the proxy
    // records the name, attaches and announces.
    x->pending = name;
    kelvo_obex_qfn(x);
}

void kelvo_common_bubble(Object* owner, Symbol* selector) {
    void* patchers[KELVO_ANNOUNCE_SIZE] = {};
    Symbol* names[KELVO_ANNOUNCE_SIZE] = {};
    auto getp = find_method<kelvo_getp_call>(owner, ps_getp);
    auto getn = find_method<kelvo_getn_call>(owner, ps_getn);
    Patcher* p = getp ? getp() : nullptr;
    patchers[0] = p;
    names[0] = getn ? getn() : nullptr;
    kelvo_common_bubbleup_impl(owner, p, patchers, names, 1, selector ? selector : ps_kelvo_new, 0);
}

void kelvo_common_bubbleup(Object* owner, Patcher* p, void** patchers, Symbol** names, long depth, Symbol* selector) {
    kelvo_common_bubbleup_impl(owner, p, patchers, names, depth, selector, 0);
}

// Walks from p to the top and tells the storage objects in each patcher. For "osc" in "sub" in a
// top-level patcher, names grows from "osc" to "osc", "sub", "<<top>>", and the outermost storages
// get depth 3.
void kelvo_common_bubbleup_impl(Object* owner, Patcher* p, void** patchers, Symbol** names, long depth,
                                Symbol* selector, long mode) {
    if (!patchers || !names) return;
    if (!selector) selector = ps_kelvo_new;
    // Each step fills one entry, so the walk ends at the top or when the arrays are full.
    while (p && depth >= 0 && depth < KELVO_ANNOUNCE_SIZE) {
        Patcher* parent = patcher_parent(p);
        // The last entry is a symbol and not a patcher, so a receiver must compare with ps_top
        // before using an entry as one.
        patchers[depth] = parent ? static_cast<void*>(parent) : static_cast<void*>(ps_top);
        names[depth] = kelvo_common_patchername(nullptr, p, 1);
        ++depth;
        for (Box* b : patcher_boxes(p)) {
            Object* o = box_object(b);
            if (!o || o == owner || box_class_name(b) != ps_kelvostorage) continue;
            auto announce = find_method<kelvo_announce_call>(o, selector);
            if (!announce) continue;
            long answer = announce(patchers, names, depth, mode);
            if (mode == 1) continue;
            // In mode 0 an answer of 0 ends the whole walk. Any other answer switches to mode 1
            // for the rest of it, outer patchers included, where answers no longer matter.
            if (answer == 0) return;
            mode = 1;
        }
        p = parent;
    }
}

}  // extern "C"

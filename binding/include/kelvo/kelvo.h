#pragma once
// The named-object binding library: patcher naming, binding records that tie a caller to a named
// object's value, and the binding proxy that gives an owner object a "name" attribute following its
// box's scripting name and announces it to the "kelvostorage" objects above it.
//
// Every function and symbol variable here has C linkage and is exported, under its own name, from
// the deliverable that compiles the library in. All of it runs on the main thread, except
// kelvo_common_bindto_getvalueof / _setvalueof, which run on the caller's thread (the caller guards
// a record it shares between threads). kelvo_common_init must have run before anything else.
//
// Conventions: 0 is success and -1 failure; "none" is a null pointer. Symbols are compared by
// identity. Nothing prints unless its comment says so. docs/binding.md describes the whole library.
#include <cstdint>

#include "host/atom.h"
#include "host/attribute.h"
#include "host/object.h"
#include "host/patcher.h"
#include "host/symbol.h"
#include "host/thread.h"

#define KELVO_API __attribute__((visibility("default")))

// Entries of the announcement arrays (depths 0 .. 255).
#define KELVO_ANNOUNCE_SIZE 256
// Longest voice-file title used for a voice name, and longest segment of a binding path.
#define KELVO_MAX_TITLE 1023
#define KELVO_MAX_SEGMENT 511

// Signatures of the host-internal calls (host::find_method) that kelvo_obex_init adds to an owner
// class, and of the call through which a "kelvostorage" object hears an announcement ("kelvo_new"
// ...): the patchers (entry k a host::Patcher*, or ps_top where there is none) and the names of
// depths 0 .. depth - 1, and the mode; it answers 0 or anything else.
using kelvo_iskelvo_call = long();                       // "iskelvo": 1
using kelvo_getb_call = host::Box*();                    // "getb"
using kelvo_getp_call = host::Patcher*();                // "getp"
using kelvo_getn_call = host::Symbol*();                 // "getn"
using kelvo_bubble_call = void(host::Symbol* selector);  // "bubble_now"
using kelvo_announce_call = long(void** patchers, host::Symbol** names, long depth, long mode);

extern "C" {

// ---------------------------------------------------------------- shared symbols

// Set by kelvo_common_init, in this order; they stay for the life of the process.
KELVO_API extern host::Symbol* ps_kelvo_obex;             // "kelvo_obex"
KELVO_API extern host::Symbol* ps_x;                      // "#X"
KELVO_API extern host::Symbol* ps_top;                    // "<<top>>"
KELVO_API extern host::Symbol* ps_kelvo;                  // "kelvo"
KELVO_API extern host::Symbol* ps_iskelvo;                // "iskelvo"
KELVO_API extern host::Symbol* ps_kelvostorage;           // "kelvostorage"
KELVO_API extern host::Symbol* ps_iskelvostorage;         // "iskelvostorage"
KELVO_API extern host::Symbol* ps_autokelvo;              // "autokelvo"
KELVO_API extern host::Symbol* ps_isautokelvo;            // "isautokelvo"
KELVO_API extern host::Symbol* ps_kelvo_new;              // "kelvo_new"
KELVO_API extern host::Symbol* ps_yomble;                 // "yomble"
KELVO_API extern host::Symbol* ps_zanth;                  // "zanth~"
KELVO_API extern host::Symbol* ps_pname;                  // "pname"
KELVO_API extern host::Symbol* ps_getp;                   // "getp"
KELVO_API extern host::Symbol* ps_getn;                   // "getn"
KELVO_API extern host::Symbol* ps_autokelvo_new;          // "autokelvo_new"
KELVO_API extern host::Symbol* ps_autokelvo_notify_free;  // "autokelvo_notify_free"
KELVO_API extern host::Symbol* ps_autokelvo_notify_new;   // "autokelvo_notify_new"
KELVO_API extern host::Symbol* ps_resolvename;            // "resolvename"
KELVO_API extern host::Symbol* ps_invisible;              // "invisible"
KELVO_API extern host::Symbol* ps_loadbang_kelvo;         // "loadbang_kelvo"
KELVO_API extern host::Symbol* ps_off;                    // interpolation modes, codes 0 .. 6
KELVO_API extern host::Symbol* ps_linear;
KELVO_API extern host::Symbol* ps_thresh;
KELVO_API extern host::Symbol* ps_ithresh;
KELVO_API extern host::Symbol* ps_pow;
KELVO_API extern host::Symbol* ps_exp;
KELVO_API extern host::Symbol* ps_table;

// The proxy class "kelvo_obex" (no-box namespace).
KELVO_API extern host::Class* kelvo_obex_class;

// ---------------------------------------------------------------- patcher naming

// Takes the class "kelvo_obex" when the host already has one, else creates and registers it, then
// interns the shared symbols. Safe to call more than once.
KELVO_API void kelvo_common_init(void);

// 1 while the calling thread's event-context chain holds a patcher-loading context, else 0.
KELVO_API long kelvo_common_isloading(void);

// The name by which a patcher is known in binding paths and announcements:
//   - in a subpatcher box: the box's scripting name, else the patcher's own name, else "patcher";
//     with `assign` the box is given that name (its patcher is marked modified) and the name it
//     reads afterwards is returned (none when the host refused it);
//   - a voice of a voice-allocating box: '<box name>.<voice>' (the bare box name for voice 0), or
//     for an unnamed box '<base>.<voice>', base being the voice file's title without its suffix
//     (titles over KELVO_MAX_TITLE characters count as none) or "zanth~"; with `assign` the box is
//     given the base as its scripting name;
//   - anything else (a top-level patcher): "<<top>>".
KELVO_API host::Symbol* kelvo_common_patchername(host::Object* ignored, host::Patcher* p, std::int8_t assign);

// Ends `text` at its last "." when what follows is one of the known suffixes (".qkb", ".pat",
// ".help", ".txt", ".qkt", ".js", ".java", ".xml", any case); otherwise leaves it.
KELVO_API void kelvo_stripsuffix(char* text);
// Copies `text` from its last "." on into `out` (which must have room) and returns 1; with no "."
// makes `out` empty and returns 0.
KELVO_API long kelvo_suffix(const char* text, char* out);
// Replaces *name (when present) by '<name>.<index>'; unchanged when the text cannot be allocated.
KELVO_API void kelvo_common_adorn_name(host::Symbol** name, long index);
// The box's scripting name, or none when it has none.
KELVO_API host::Symbol* kelvo_common_box_scriptingname(host::Box* b);

// Non-null when `o` answers `selector`. The host has no untyped method handle, so the result is a
// token, not something to call: it is the selector itself. Call methods through host::find_method.
typedef const void* kelvo_method;
KELVO_API kelvo_method kelvo_common_validate_method(host::Object* o, host::Symbol* selector);

// 1 when the name is 'u' followed by exactly nine digits (anything may follow the ninth digit when
// it is not a digit).
KELVO_API long kelvo_common_nameisunique(host::Symbol* name);
// 1 when `name` has the unique form and the patcher resolves it to a box other than `b`; when it
// resolves to `b` itself, sets *is_own to 1 and returns 0. Otherwise 0, *is_own untouched.
KELVO_API long kelvo_common_uniquename_inuse(host::Patcher* p, host::Box* b, host::Symbol* name, std::int8_t* is_own);
// 1 when the names are the same, or agree up to a "[" that both have at the same place, or one is
// the other followed by "[..."; so 'gain', 'gain[1]' and 'gain[2]' are derivatives, 'gainer' is not.
KELVO_API long kelvo_common_derivative_name(host::Symbol* a, host::Symbol* b);
// The name the box keeps when `proposed` is asked for (its present name already satisfies it), or
// none when the caller should apply `proposed`.
KELVO_API host::Symbol* kelvo_common_proposename(host::Patcher* p, host::Box* b, host::Symbol* proposed);

// Exclusion tables: hash tables (host::HashTable) registered in the no-box namespace, symbol keys to
// objects held by reference. The conventional name is "__exclude_<id in upper-case hex>".
KELVO_API host::Object* kelvo_common_isexcluded(host::Symbol* table, host::Symbol* key);
KELVO_API long kelvo_common_exclude(host::Symbol* table, host::Symbol* key, host::Object* o);
// Removes the key when its value is none or `o`; -1 when there is no table or key, or the key
// belongs to another object.
KELVO_API long kelvo_common_include(host::Symbol* table, host::Symbol* key, host::Object* o);
// Unregisters and frees the hash table registered under `name` (never its values). An object of
// another kind registered there is left alone.
KELVO_API void kelvo_common_quittask(host::Namespace ns, host::Symbol* name);
KELVO_API void kelvo_common_quittask_exclude(std::uint64_t id);

// Interpolation modes: "off" 0, "linear" 1, "thresh" 2, "ithresh" 3, "pow" 4, "exp" 5, "table" 6.
KELVO_API long kelvo_common_symisvalid(host::Symbol* s);
KELVO_API long kelvo_common_sym2interp(host::Symbol* s);  // 1 for anything else
KELVO_API host::Symbol* kelvo_common_interp2sym(long code);  // "linear" for anything else

// Sends the patcher "disconnect" <source box> <outlet> <destination box> <inlet>.
KELVO_API void kelvo_common_disconnect_box(host::Patcher* p, host::Box* source, long outlet, host::Box* destination,
                                           long inlet);

// ---------------------------------------------------------------- binding records

// A binding of a caller to a named object. Owned by the caller; it never owns what it points to.
// Bound exactly when `box` is set.
struct kelvo_bindto {
    host::Symbol* name;     // the path as written; the empty symbol when none
    host::Box* box;         // the resolved box; none while unbound
    host::Object* target;   // the object whose attribute is bound (the box's object or the box)
    host::Symbol* attr;     // the bound attribute; the empty symbol when the value is bound
};

// Unbinds (box, target = none); with `full` also name, attr = the empty symbol (initialisation).
KELVO_API void kelvo_common_bindto_clear(kelvo_bindto* r, std::int8_t full);
// Resolves `r->name` from patcher `p` and attaches the caller to the box (registering the box in the
// box namespace when it has no name there). -1 leaves the record unbound.
KELVO_API long kelvo_common_bindto_attach(host::Object* caller, host::Patcher* p, kelvo_bindto* r);
// Fills box, target and attr from the name, without attaching: the host's own look-up first
// ('amp', 'amp.level'), else the subpatcher search along the path ('synth::amp').
KELVO_API long kelvo_common_bindto_resolve(host::Object* caller, host::Patcher* p, kelvo_bindto* r);
// Checks that the box can be bound: its object (or the box) has the attribute `attr`, or with no
// attribute its object answers "getvalue" or "setvalue". Sets target.
KELVO_API long kelvo_common_bindto_verify(host::Object* ignored, kelvo_bindto* r);
// Releases the caller's attachment to the bound box and clears the record; _ext clears name and
// attr only with `clear`. The box found by the host's look-up of the name is released, and so is
// the record's box when it still belongs to p's hierarchy (paths that only the subpatcher search
// resolves), so nothing more arrives from it.
KELVO_API void kelvo_common_bindto_detach(host::Object* caller, host::Patcher* p, kelvo_bindto* r);
KELVO_API void kelvo_common_bindto_detach_ext(host::Object* caller, host::Patcher* p, kelvo_bindto* r,
                                              std::int8_t clear);

// Codes of kelvo_common_bindto_notify.
enum : long {
    kelvo_notify_none = 0,     // not for this binding
    kelvo_notify_value = 1,    // the bound object's value changed
    kelvo_notify_attr = 2,     // the bound attribute changed
    kelvo_notify_free = 3,     // the bound box is going away: detach now
};
// Classifies a notification the caller received (the arguments of its "notify").
KELVO_API long kelvo_common_bindto_notify(kelvo_bindto* r, host::Symbol* sender_name, host::Symbol* message,
                                          host::Object* sender, void* data);
// Reads the bound value (the attribute of target, else the box's object's value) into a new array
// of host memory (*atoms, *count; free it with host::mem_free). The host's result, or -1 unbound.
KELVO_API long kelvo_common_bindto_getvalueof(kelvo_bindto* r, long* count, host::Atom** atoms);
// Writes the bound value the same way. The host's result, or -1 unbound.
KELVO_API long kelvo_common_bindto_setvalueof(kelvo_bindto* r, long count, const host::Atom* atoms);
// 1 when the last segment of r->name reads as `s`; 0 otherwise and for an empty name.
KELVO_API long kelvo_common_bindto_namecheck(kelvo_bindto* r, host::Symbol* s);

// Splits a path at its runs of ":" into *count segments, in a new array of host memory (free it
// with host::mem_free). A path with a segment over KELVO_MAX_SEGMENT characters gives no segments
// (count 0, no array).
KELVO_API void kelvo_common_parsename(host::Symbol* path, long* count, host::Symbol*** segments);
// The subpatcher search: segments[0 .. levels - 1] name subpatchers from p downwards, segments[levels]
// the box. Depth-first in box order; the subpatchers on the winning path are named (assign).
KELVO_API host::Box* kelvo_common_tunnel(host::Object* caller, host::Patcher* p, long levels, host::Symbol** segments);
// Attaches the caller to the box as kelvo_common_bindto_attach does. 0 or -1.
KELVO_API long kelvo_common_attach_byptr(host::Object* caller, host::Box* b);

// ---------------------------------------------------------------- binding proxy

// The proxy (class "kelvo_obex"), stored with its owner under ps_kelvo_obex.
struct kelvo_obex {
    host::Object head;
    host::Object* owner;
    host::Symbol* name;       // the name applied to the owner (what its "name" reports)
    host::Patcher* patcher;   // the patcher being built when the proxy was set up
    host::Box* box;           // the owner's box, once found
    host::Task* task;         // runs kelvo_obex_qfn
    host::Symbol* pending;    // a name waiting to be applied; the empty symbol when none
    std::int8_t retries;      // failed look-ups of the box since the last success
};

// Constructor and destructor of the class (code only). kelvo_obex_new makes the proxy through the
// host, in the no-box namespace.
KELVO_API kelvo_obex* kelvo_obex_new(host::Object* owner, host::Patcher* p, host::Box* b, host::Symbol* name);
KELVO_API void kelvo_obex_free(kelvo_obex* x);

// Adds to an owner class: the attribute "name" (symbol) and the calls "iskelvo", "getb", "getp",
// "getn" and "bubble_now" (all host-internal). At class set-up.
KELVO_API void kelvo_obex_init(host::Class* c);
// Makes the owner's proxy (or re-arms it) with a name to apply (none: keep the box's name, or
// take a fresh unique one); the naming happens in a deferred task once the box exists.
KELVO_API void kelvo_obex_setup(host::Object* owner, host::Symbol* name);
// To be called from the owner's "notify": the box's "free" triggers a re-check of its name.
KELVO_API void kelvo_obex_notify(host::Object* owner, host::Symbol* ignored, host::Symbol* message,
                                 host::Object* sender, void* data);
KELVO_API host::Box* kelvo_obex_getb(host::Object* owner);
KELVO_API host::Patcher* kelvo_obex_getp(host::Object* owner);
KELVO_API host::Symbol* kelvo_obex_getn(host::Object* owner);
// Sets the applied name directly: no renaming, no announcement.
KELVO_API void kelvo_obex_setn(host::Object* owner, host::Symbol* name);
// The "name" reader: one symbol atom into *atoms (a one-atom array of host memory is allocated when
// *count is 0 or *atoms is null); *count becomes 1. Nothing when either pointer is null.
KELVO_API long kelvo_obex_name_get(host::Object* owner, host::Attribute* a, long* count, host::Atom** atoms);
// The "name" writer. Prints "kelvo: could not change name" when the host refuses the name.
KELVO_API long kelvo_obex_name(host::Object* owner, host::Attribute* a, long count, const host::Atom* atoms);
// The deferred steps: naming (the task) and the re-check after the box's "free". After the
// eleventh failure to find the box they print "error resolving object to box. unable to link
// object to kelvo system".
KELVO_API void kelvo_obex_qfn(kelvo_obex* x);
KELVO_API void kelvo_obex_cfn(kelvo_obex* x);

// Announcements to the "kelvostorage" boxes in the owner's patcher and each one above it.
// "bubble_now": announces the owner (its "getp" and "getn") with `selector` ("kelvo_new" if none).
KELVO_API void kelvo_common_bubble(host::Object* owner, host::Symbol* selector);
KELVO_API void kelvo_common_bubbleup(host::Object* owner, host::Patcher* p, void** patchers, host::Symbol** names,
                                     long depth, host::Symbol* selector);
// The walk from patcher p, filling entry `depth` and up. Mode 0: the first storage's answer decides
// (0 ends the walk, anything else switches to mode 1); mode 1: answers are ignored. The walk ends
// when the arrays are full (depth KELVO_ANNOUNCE_SIZE).
KELVO_API void kelvo_common_bubbleup_impl(host::Object* owner, host::Patcher* p, void** patchers, host::Symbol** names,
                                          long depth, host::Symbol* selector, long mode);

}  // extern "C"

#pragma once
// Patchers and boxes.
//
// A patcher holds boxes in order; each box holds one object and may carry a scripting name, unique
// within its patcher. A patcher is top-level, sits in a subpatcher box of another patcher (its
// contents written inline in the patch file or loaded from another file), or is owned by an object
// (the voices of a voice-allocating box); the owner is the patcher's associated object. Patchers and
// boxes are runtime objects (classes "patcher" and "box" of the no-box namespace), so they send
// notifications and receive messages:
//   patcher: "getassoc" (GetAssocCall), "disconnect" <box> <outlet> <box> <inlet>, "save" [name],
//            attribute "title";
//   box:     "dynlet_begin", "dynlet_end" (the object's inlets or outlets change in between).
// Objects that host patchers answer, as host-internal calls: "parentpatcher" (ParentPatcherCall),
// "subpatcher" (SubpatcherCall) and, for voices, "getindex" (GetIndexCall); an object with a patch
// of its own outside any box, "innerpatcher" (InnerPatcherCall).
//
// Everything here runs on the main thread. Returned patchers and boxes are owned by the runtime and
// live until their patcher is freed; hold them no longer than the object that gave them.
#include <cstdint>
#include <vector>

#include "host/atom.h"
#include "host/export.h"
#include "host/object.h"
#include "host/ports.h"

namespace host {

struct Patcher;
struct Box;
struct Dictionary;

// Scripting names are at most this long (binding paths handle 511-character segments).
inline constexpr std::size_t kMaxScriptingNameLength = 511;

using GetAssocCall = Object*();
using ParentPatcherCall = Object*();
using SubpatcherCall = Object*(std::int64_t index);  // null past the last one
using GetIndexCall = std::int64_t(Object* patcher);  // 1-based voice number, 0 when not a voice
// "innerpatcher": an object that loads a patch for itself outside any box (the spectral wrapper's
// inner patch) gives its top-level patcher, so that the patch gets its "loadbang" with the patch
// the object stands in, in the order of subpatchers.
using InnerPatcherCall = Object*();
// "appendtodictionary": called when the patch is saved; the box adds the data it wants back (the
// dictionary is the runtime's). Data comes back through "#D" when the box is made again.
using AppendToDictionaryCall = void(Dictionary* d);
// "saveboxargs": called when the patch is saved; an object whose state lives in its box text (a
// message box's content after "set") fills `args` with the arguments (before any @settings) that
// make it again as it is now. Without this call the box text is written as it was typed.
using SaveBoxArgsCall = void(AtomVector* args);

// Handles as objects and back (null when the object is not of that kind).
HOST_API Object* patcher_as_object(Patcher* p);
HOST_API Patcher* patcher_from_object(Object* o);
HOST_API Object* box_as_object(Box* b);
HOST_API Box* box_from_object(Object* o);

// The box that holds `o`, and that box's patcher. Null for objects outside boxes, and while the
// object's constructor runs: the box is made after the constructor returns, so an object that needs
// it looks for it later (a deferred task).
HOST_API Box* object_box(const Object* o);
HOST_API Patcher* object_patcher(const Object* o);

HOST_API Object* box_object(const Box* b);
HOST_API Patcher* box_patcher(const Box* b);
// An object whose arguments no longer describe it (a recorder grown from 4 to 8 tracks) gives the
// arguments that do: they replace those the box was typed with (the ones before its "@name"
// settings, which stay), so that saving writes them. Nothing happens for an object outside a box.
HOST_API void object_set_box_arguments(Object* o, Atoms args);
// The id the box has in its patch file ("" for boxes made otherwise).
HOST_API const char* box_id(const Box* b);
// The scripting name, or the empty symbol when there is none.
HOST_API Symbol* box_scripting_name(const Box* b);
// Gives the box a scripting name; the empty symbol removes it. A name another box of the patcher
// holds is made distinct: 'gain' becomes 'gain[1]' (or the first free 'gain[N]'); read the result
// back with box_scripting_name. -1 (nothing changed, console error) when the name is longer than
// kMaxScriptingNameLength.
HOST_API int box_set_scripting_name(Box* b, Symbol* name);
// The class name of the box's object ("patcher" for a subpatcher box).
HOST_API Symbol* box_class_name(const Box* b);
// Deletes a box from its patcher: the box and its object are freed ("free" goes to the object's
// clients first) and its connections go with it. Main thread.
HOST_API void box_delete(Box* b);
// The class name of ordinary boxes: "box".
HOST_API Symbol* box_class();

// The patcher's own name (the empty symbol when none) and title (its file name, or its name).
HOST_API Symbol* patcher_name(const Patcher* p);
HOST_API Symbol* patcher_title(const Patcher* p);
// The box holding the patcher (null for top-level and object-owned patchers).
HOST_API Box* patcher_box(const Patcher* p);
// The enclosing patcher: that of the holding box, or for an object-owned patcher that of the owner's
// box; null for a top-level patcher.
HOST_API Patcher* patcher_parent(const Patcher* p);
// The top of the hierarchy (the patcher itself when it has no parent).
HOST_API Patcher* patcher_toplevel(Patcher* p);
// The object owning the patcher (the voice-allocating object of a voice), else null.
HOST_API Object* patcher_assoc(const Patcher* p);
HOST_API std::vector<Box*> patcher_boxes(const Patcher* p);
HOST_API bool patcher_modified(const Patcher* p);
HOST_API void patcher_set_modified(Patcher* p, bool modified);
// The folder of the patcher's file (or of its top-level patcher's file); 0 when none.
HOST_API std::int16_t patcher_path(const Patcher* p);

// Resolves a scripting name in a patcher: the box of that name. When no box has the whole name but
// it reads '<box name>.<attribute>' and the box's object (or the box) has that attribute, the box is
// found and `*attribute` (when given) is set to the attribute's name; otherwise it is set to null.
HOST_API Box* patcher_find_box(const Patcher* p, Symbol* name, Symbol** attribute);

// The patchers an object hosts, in order: a subpatcher box's object is its patcher; an object with
// a "subpatcher" call gives them by index.
HOST_API std::vector<Patcher*> object_subpatchers(Object* o);

// A fresh symbol 'u' followed by nine digits, never used before in this process.
HOST_API Symbol* unique_symbol();

// While a patcher is built, the symbol "#P" is bound to it (symbol_thing); constructors find the
// patcher they are created in here. While a box with saved data is built, "#D" is bound to that
// dictionary (only for classes with class_flag_saved_data; the runtime owns it).
HOST_API Symbol* current_patcher_symbol();
HOST_API Patcher* patcher_being_built();
HOST_API Symbol* saved_data_symbol();
HOST_API Dictionary* saved_data();

// The chain of event contexts of the calling thread, innermost first: a loading context while a
// patcher is being loaded (from its file, or a voice patcher). When the outermost load ends, every
// object of the loaded hierarchy that has a "loadbang" method receives it (inner patchers first,
// boxes in order).
enum class EventContextKind : std::uint8_t { loading, other };
struct EventContext {
    EventContextKind kind;
    Patcher* patcher;
    const EventContext* previous;
};
HOST_API const EventContext* current_event_context();
// True when the chain holds a loading context.
HOST_API bool patcher_loading();

// Inlets and outlets changed while the object lives (between "dynlet_begin" and "dynlet_end" sent
// to its box). Connections of the other inlets and outlets are kept; the later ones move up by one
// (insert) or down by one (delete). Positions are counted from the left; inlet 0 stays.
// Inserting a proxy inlet at `position` (1 .. inlet count); null when out of range.
HOST_API Inlet* inlet_insert_proxy(Object* o, int position);
// Deleting an inlet with its connections; the inlets right of it move left.
HOST_API void inlet_delete(Inlet* in);
// Inserting an outlet at `index` (0 .. outlet count); null when out of range. Deleting one is
// outlet_free (ports.h), which moves the later ones left.
HOST_API Outlet* outlet_insert(Object* o, int index, const char* type);

}  // namespace host

#pragma once
// Dictionaries: keyed entries in insertion order. An entry holds an integer, a float, a symbol or an
// array of atoms; an atom of an array may hold a dictionary. Dictionaries can be registered under a
// name, found by that name and held until released, and read from and written to JSON files.
//
// Ownership: the creator of a dictionary owns it and frees it with `dictionary_free`. A dictionary
// that is stored in another one (as an entry or inside an array) is adopted: the outer dictionary
// frees it. Entry values read out of a dictionary are owned by it and valid until the entry changes.
#include <cstdint>
#include <string>
#include <vector>

#include "host/atom.h"
#include "host/export.h"
#include "host/files.h"
#include "host/object.h"

namespace host {

struct Dictionary;  // a runtime object (class "dictionary" of the no-box namespace)

// Main or scheduler thread (never perform routines). The caller owns the result.
HOST_API Dictionary* dictionary_new();
// Frees a dictionary and the dictionaries it holds. A registered dictionary leaves the registry at
// once; if others still hold it (dictionary_find), its memory goes with the last release.
HOST_API void dictionary_free(Dictionary* d);

// The dictionary as an object (for atoms and notifications), and back: null when `o` is no dictionary.
HOST_API Object* dictionary_object(Dictionary* d);
HOST_API Dictionary* dictionary_from_object(Object* o);
// The dictionary an atom holds (an object atom of class "dictionary"), or null.
HOST_API Dictionary* dictionary_from_atom(const Atom& a);
inline Atom atom_of_dictionary(Dictionary* d) { return Atom::of_object(dictionary_object(d)); }

// Appending replaces an entry with the same key in place (it keeps its position). An appended
// atom array may hold dictionaries, which the dictionary adopts. Separators (";" ",") and object
// atoms other than dictionaries are refused (-1). Returns 0 or -1.
HOST_API int dictionary_append_int(Dictionary* d, Symbol* key, std::int64_t v);
HOST_API int dictionary_append_float(Dictionary* d, Symbol* key, double v);
HOST_API int dictionary_append_symbol(Dictionary* d, Symbol* key, Symbol* v);
HOST_API int dictionary_append_atoms(Dictionary* d, Symbol* key, Atoms v);
HOST_API int dictionary_append_dictionary(Dictionary* d, Symbol* key, Dictionary* v);

// Reading by type: 0 when the entry exists and is of a fitting kind, else -1 and `out` untouched.
// An integer or float entry reads as either number; a symbol only as a symbol; `get_atoms` reads
// any entry (a single value as one atom). The span is owned by the dictionary.
HOST_API int dictionary_get_int(const Dictionary* d, Symbol* key, std::int64_t* out);
HOST_API int dictionary_get_float(const Dictionary* d, Symbol* key, double* out);
HOST_API int dictionary_get_symbol(const Dictionary* d, Symbol* key, Symbol** out);
HOST_API int dictionary_get_atoms(const Dictionary* d, Symbol* key, Atoms* out);
HOST_API int dictionary_get_dictionary(const Dictionary* d, Symbol* key, Dictionary** out);
HOST_API bool dictionary_has_key(const Dictionary* d, Symbol* key);
// Whether the entry was appended as an array (also when it holds a single atom).
HOST_API bool dictionary_entry_is_array(const Dictionary* d, Symbol* key);
HOST_API int dictionary_delete_entry(Dictionary* d, Symbol* key);
HOST_API void dictionary_clear(Dictionary* d);
// Keys in insertion order.
HOST_API std::vector<Symbol*> dictionary_keys(const Dictionary* d);
HOST_API std::size_t dictionary_size(const Dictionary* d);

// Replaces the whole content of `dst` by a deep copy of `src` (nested dictionaries are copied).
// `dst` keeps its registration. 0, or -1 when either is null or they are the same.
// Holds the content locks of both dictionaries while it runs (any thread but perform routines): a
// registered dictionary that one thread rewrites only with dictionary_copy_into can be read on
// another thread through a copy made with it (copy it into a dictionary of your own, then read that).
HOST_API int dictionary_copy_into(const Dictionary* src, Dictionary* dst);
// Deep equality of content, order included (tests and change detection).
HOST_API bool dictionary_equal(const Dictionary* a, const Dictionary* b);

// Registers `d` under `*name`; when `*name` is null or empty a fresh unique name ('u' and nine
// digits) is made and stored in `*name`. Returns the registered dictionary (the same handle), or null
// when the name is taken by another dictionary or is too long. Main thread.
HOST_API Dictionary* dictionary_register(Dictionary* d, Symbol** name);
HOST_API int dictionary_unregister(Dictionary* d);
// The name a dictionary is registered under, or null.
HOST_API Symbol* dictionary_name(const Dictionary* d);
// Finds a registered dictionary and holds it (it stays valid, even if its owner frees it, until
// `dictionary_release`). Null when no dictionary has that name. Main or scheduler thread.
HOST_API Dictionary* dictionary_find(Symbol* name);
HOST_API void dictionary_release(Dictionary* d);

// JSON. The top level is an object; members become entries in order; arrays become atom arrays
// (objects inside them dictionaries); integers in the 64-bit range are integers, other numbers
// floats; strings symbols; true and false the integers 1 and 0. null, arrays inside arrays,
// strings holding NUL and nesting deeper than kJsonMaxDepth are refused. A malformed or truncated
// text is an error: the result is null and `error` (when given) says why; no partial dictionary.
inline constexpr int kJsonMaxDepth = 64;
HOST_API Dictionary* dictionary_from_json(std::string_view text, std::string* error);
// Writes floats so that they read back exactly (1.0 stays a float). Non-finite floats and object
// atoms other than dictionaries cannot be written: -1 with the reason in `error`.
HOST_API int dictionary_to_json(const Dictionary* d, std::string* out, std::string* error, bool pretty = true);

// Files: the name is a file name in the folder of `path` (see files.h). The read result is owned by
// the caller. A write goes to a temporary file that replaces the old one only when complete.
// Main thread. Failures are reported on the console, attributed to `reporter` (may be null).
HOST_API Dictionary* dictionary_read_json(const Object* reporter, const char* name, PathId path);
HOST_API int dictionary_write_json(const Object* reporter, const Dictionary* d, const char* name, PathId path);

}  // namespace host

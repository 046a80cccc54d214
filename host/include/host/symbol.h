#pragma once
// Symbols: interned texts. One symbol per text, at a stable address for the life of the process.
#include <atomic>
#include <string_view>

#include "host/export.h"

namespace host {

struct Object;

// A symbol never moves and is never freed. `name` is NUL-terminated.
// `thing` is the one object bound to the symbol (or null); read and set it with the functions below.
struct Symbol {
    const char* name;
    std::atomic<Object*> thing;
};

// Interns `text`. Any thread except inside a perform routine (it may allocate on first use).
// The result is owned by the runtime and lives for the whole process.
HOST_API Symbol* intern(std::string_view text);

// Looks `text` up without interning it; null when no symbol with that text exists yet. Any thread.
HOST_API Symbol* find_symbol(std::string_view text);

// Translation lookup for user-facing labels. Every label passes through it; this host has no
// translations, so it returns the symbol of `label` itself. Any thread but perform routines.
HOST_API Symbol* translate(std::string_view label);

// The object bound to a symbol (relaxed atomic access; any thread).
inline Object* symbol_thing(const Symbol* s) { return s->thing.load(std::memory_order_relaxed); }
inline void symbol_set_thing(Symbol* s, Object* o) { s->thing.store(o, std::memory_order_relaxed); }

// The host's table of common symbols, interned once at start-up. Any thread.
struct CommonSymbols {
    Symbol* empty;        // ""
    Symbol* bang;
    Symbol* int_;         // "int"
    Symbol* float_;       // "float"
    Symbol* list;
    Symbol* anything;
    Symbol* symbol;
    Symbol* set;
    Symbol* signal;
    Symbol* multichannelsignal;
    Symbol* dsp64;
    Symbol* assist;
    Symbol* notify;
    Symbol* loadbang;
    Symbol* dblclick;
    Symbol* attr_modified;    // "attr_modified": an attribute changed (data: the attribute)
    Symbol* modified;         // "modified": an object's value changed
    Symbol* free;             // "free": the sender is being freed
    Symbol* getvalue;         // value-reading method of objects that have a value
    Symbol* setvalue;         // value-writing method of objects that have a value
    Symbol* box;              // box namespace
    Symbol* nobox;            // namespace of objects that never live in a box
    Symbol* patcher;
    Symbol* char_;            // attribute type names
    Symbol* long_;
    Symbol* float64;
    Symbol* atom;
};
HOST_API const CommonSymbols& common_symbols();

}  // namespace host

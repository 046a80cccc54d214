#pragma once
// Library-private helpers shared by the library's sources.
#include "kelvo/kelvo.h"

namespace kelvo {

// The empty symbol (set by kelvo_common_init with the shared symbols; never exported).
extern host::Symbol* ps_nothing;

// True for none and for the empty symbol.
inline bool is_empty(const host::Symbol* s) { return !s || s->name[0] == '\0'; }

// '<name>.<index>' ("%s.%ld"), or `name` itself when the text cannot be allocated.
host::Symbol* adorned(host::Symbol* name, long index);

// The proxy stored with an owner, or none.
kelvo_obex* proxy_of(host::Object* owner);

// Registers the "kelvo_obex" class (kelvo_common_init).
host::Class* obex_class_create();

}  // namespace kelvo

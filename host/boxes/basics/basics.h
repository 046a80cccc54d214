#pragma once
// The classes of the basics module, registered by ext_main (main thread, once).
#include <cstdint>
#include <string>

#include "host/atom.h"

namespace basics {
void numbers_setup();
void signals_setup();
void timing_setup();
void flow_setup();

// Creation arguments. A box given a wrong one is not made: these post why (the loader names the box
// and the file line) and return false. Only the leading arguments count, those before any
// @attribute setting.
namespace args {
// At most `most` leading arguments; `form` shows what the box takes ("[interval in ms]").
bool at_most(host::Atoms args, long most, const char* form);
// Leading argument k, when there is one, as a finite number (`what` names it: "the interval").
bool number(host::Atoms args, std::size_t k, const char* what, double* out);
// Leading argument k, when there is one, as a whole number.
bool whole(host::Atoms args, std::size_t k, const char* what, std::int64_t* out);
// Leading argument k, when there is one, as a symbol.
bool symbol(host::Atoms args, std::size_t k, const char* what, host::Symbol** out);
// An atom as a message shows it: a symbol in quotes, a number as written.
std::string shown(const host::Atom& a);
}  // namespace args
}  // namespace basics

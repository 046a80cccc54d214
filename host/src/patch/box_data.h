#pragma once
// The atom-text form of box data in patch files (see box_data.cpp).
#include <span>
#include <string>

#include "host/dictionary.h"

namespace host {

struct DataToken {
    Atom atom;
    bool escaped;
};

// The key-value text of a dictionary (without "data <id>" and ";"). -1 with `why` when something in
// it cannot be saved.
int box_data_to_text(const Dictionary* d, std::string* out, std::string* why);
// A new dictionary from the atoms after "data <id>"; null with `why` when they are not well formed.
Dictionary* box_data_from_tokens(std::span<const DataToken> tokens, std::string* why);

}  // namespace host

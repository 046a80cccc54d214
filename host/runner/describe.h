#pragma once
#include <iosfwd>
#include <string>

// Prints a class's inlets and outlets with their descriptions, its messages and its attributes.
// Returns 0, or 1 when the class cannot be found or created (the reason goes to `err`).
int describe_class(const std::string& name, std::ostream& out, std::ostream& err);

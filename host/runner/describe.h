#pragma once
// What the runner tells about classes: --list, --describe and the reference pages, all from the
// classes' own registration (descriptions, messages, attributes, assist texts). Main thread.
#include <filesystem>
#include <iosfwd>
#include <string>

// Loads every module on the module path, then prints each box class with its one-line description.
int list_classes(std::ostream& out, std::ostream& err);

// Prints a class's description, creation arguments, inlets and outlets with their labels, every
// message and its attributes with their units, ranges and defaults. Returns 0, or 1 when the class
// cannot be found (the reason goes to `err`).
int describe_class(const std::string& name, std::ostream& out, std::ostream& err);

// Writes docs/reference/<class>.md for every box class (and index.md listing them) into `dir`.
int write_reference(const std::filesystem::path& dir, std::ostream& err);

#pragma once
// Atom text: a sequence of atoms, with ";" ending lines and "," separating messages, that can be
// written to and read from files as text or in the host's binary atom-file form.
//
// Text form (the syntax of patch files): atoms separated by white space; ";" and "," stand alone;
// a backslash escapes a space, ";", ",", or a backslash inside a symbol; a symbol that would read as
// a number is written with a leading backslash; floats are written in the shortest form that reads
// back exactly. Writing then reading gives the same atoms. Each ";" is followed by a line break.
//
// Binary form (little-endian throughout):
//   bytes 0-3    magic "PHAB"
//   bytes 4-7    format version, uint32 (1)
//   bytes 8-15   atom count, uint64
//   bytes 16-23  payload length in bytes, uint64 (the rest of the file, exactly)
//   bytes 24-31  FNV-1a 64-bit hash of the payload
//   payload      per atom: a tag byte, then for 1 (integer) an int64, 2 (float) an IEEE-754 double,
//                3 (symbol) a uint32 byte length and that many bytes (no NUL, at most 1 MiB);
//                4 is ";" and 5 is "," with nothing after.
// A file whose magic, version, lengths, hash, tags or counts do not match is refused whole.
#include <cstddef>
#include <functional>
#include <string>

#include "host/atom.h"
#include "host/export.h"
#include "host/files.h"
#include "host/object.h"

namespace host {

struct AtomText;  // owned by its creator

enum class AtomFileForm : std::uint8_t { text, binary };

// Main or scheduler thread (not perform routines). The caller owns the result; free it with
// atomtext_free.
HOST_API AtomText* atomtext_new();
HOST_API void atomtext_free(AtomText* t);

// Appends the atoms, then ";" (a line). Object atoms are refused (-1: text holds no references).
HOST_API int atomtext_append_line(AtomText* t, Atoms atoms);
// Appends atoms as they are (separators included).
HOST_API int atomtext_append(AtomText* t, Atoms atoms);
HOST_API void atomtext_clear(AtomText* t);

// Walking: the atoms in order, separators included. The span is owned by the text and valid until
// it changes. `atomtext_next` gives atom `*cursor` and advances it; false at the end.
HOST_API Atoms atomtext_atoms(const AtomText* t);
HOST_API std::size_t atomtext_size(const AtomText* t);
HOST_API bool atomtext_next(const AtomText* t, std::size_t* cursor, Atom* out);

// Conversion without files.
HOST_API std::string atomtext_to_text(const AtomText* t);
HOST_API void atomtext_set_text(AtomText* t, std::string_view text);
HOST_API std::string atomtext_to_binary(const AtomText* t);
// Replaces the content by a binary image; -1 (content unchanged) when the image is not valid, with
// the reason in `error`.
HOST_API int atomtext_set_binary(AtomText* t, std::string_view bytes, std::string* error);

// Files (see files.h for names and paths). Reading replaces the content only when the whole file was
// read; writing replaces the old file only when the new one is complete. 0 or -1; failures are
// reported on the console, attributed to `reporter` (may be null). Main thread.
HOST_API int atomtext_write(const Object* reporter, const AtomText* t, const char* name, PathId path,
                            AtomFileForm form);
HOST_API int atomtext_read(const Object* reporter, AtomText* t, const char* name, PathId path, AtomFileForm form);
// Reads a file without holding all of its atoms: `each` gets them piece by piece, in order and
// separators included (a piece ends between two atoms, anywhere in a line), and returns false to stop
// reading. A text file goes through a buffer of 64 KiB, read at its multiples; a binary file is
// read and checked whole first (nothing is given from a file that atomtext_read would refuse), then
// given in pieces. 0, or -1 when the file cannot be read
// (reported as atomtext_read reports it); a text file that fails part way has had its first pieces
// passed. Main thread.
HOST_API int atomtext_read_pieces(const Object* reporter, const char* name, PathId path, AtomFileForm form,
                                  const std::function<bool(Atoms)>& each);

}  // namespace host

#pragma once
// Files: folders known by path identifiers, the search path, four-character file types, locating a
// file by name, safe writes, and the open and save dialogs.
//
// A file is named by a file name and a path identifier (the folder). A file name is one component:
// it may not contain "/" or NUL, may not be "." or "..", and is at most kMaxFileNameLength bytes;
// anything else is refused, so that a name can never reach outside the folder it is given with.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "host/export.h"
#include "host/object.h"

namespace host {

// Identifies a folder; 0 is no folder. Identifiers stay valid for the life of the process.
using PathId = std::int16_t;

// Names are handled in buffers of 2048 bytes: at most 2047 characters.
inline constexpr std::size_t kMaxFileNameLength = 2047;

// A four-character type code, first character in the most significant byte.
using FileType = std::uint32_t;
constexpr FileType file_type(const char (&code)[5]) {
    return (static_cast<FileType>(static_cast<unsigned char>(code[0])) << 24) |
           (static_cast<FileType>(static_cast<unsigned char>(code[1])) << 16) |
           (static_cast<FileType>(static_cast<unsigned char>(code[2])) << 8) |
           static_cast<FileType>(static_cast<unsigned char>(code[3]));
}
// The host's file types, each with the extensions that give it (the first is the one added by a
// save dialog with automatic extension):
inline constexpr FileType kFileTypeText = file_type("TEXT");         // plain text: .txt
inline constexpr FileType kFileTypeGenericText = file_type("ATXT");  // host atom text: .atxt .text
inline constexpr FileType kFileTypeAtomBinary = file_type("ATBN");   // binary atom file: .atb
inline constexpr FileType kFileTypeJson = file_type("JSON");         // JSON: .json
inline constexpr FileType kFileTypeTrackJson = file_type("TRKJ");    // recorder tracks as JSON: .tjson
inline constexpr FileType kFileTypePatch = file_type("PTCH");        // patch files: .patch
// Text of a code ("TEXT"). Any thread.
HOST_API std::string file_type_text(FileType t);
// The type given by a file name's extension (case-insensitive), or 0 when none is known.
HOST_API FileType file_type_of_extension(std::string_view name);
// The type of an existing file: from its extension, else from its content (the binary atom-file
// header gives kFileTypeAtomBinary, a leading "{" kFileTypeJson, anything else kFileTypeText).
HOST_API FileType file_type_of_file(const std::filesystem::path& file);
// The extension a save dialog adds for a type (".txt"), or "" when the type has none.
HOST_API std::string file_type_extension(FileType t);

// Whether `name` is a valid file name (see above). Any thread.
HOST_API bool file_name_valid(std::string_view name);

// Folders. `path_of_folder` registers a folder (made absolute) and returns its identifier, the same
// one for the same folder; 0 when the folder name is empty. Main thread.
HOST_API PathId path_of_folder(const std::filesystem::path& folder);
// The folder of an identifier; empty for 0 or an unknown one. Any thread.
HOST_API std::filesystem::path path_folder(PathId id);
// The full file name of `name` in `path`; empty when the name is invalid or the path unknown.
HOST_API std::filesystem::path path_file(PathId path, std::string_view name);
// The default path: where files named without a folder are written. Set by the runner to the folder
// of the patch it runs; the working folder until then. Main thread.
HOST_API PathId path_default();

// A file found by name, or chosen in a dialog.
struct FileRef {
    std::string name;  // file name (one component)
    PathId path = 0;
    FileType type = 0;
};

// Looks for a file a box names, by one rule for every box: an absolute name is taken as given; a
// relative one ("take.txt", "sounds/drums.wav") is looked for beside the patch file that holds the
// box first (the nearest file above it, for boxes in inline subpatchers and voices), then in each
// folder of the search path (the runner's --path folders) in turn, then in the working folder. When
// no box is known (a call outside any message or load), the default path stands in for the patch's
// folder. The file's type must be one of `types` (all types when empty). nullopt when nothing fits;
// `tried`, when given, then lists the files looked for ("/a/sounds/drums.wav, /cwd/sounds/drums.wav").
// Main thread.
//
// locate_file_for names the box by its object `o` (or, while `o` is being made, the patch being
// loaded); locate_file by the object handling the current message.
HOST_API std::optional<FileRef> locate_file_for(const Object* o, std::string_view name, std::span<const FileType> types,
                                                std::string* tried = nullptr);
HOST_API std::optional<FileRef> locate_file(std::string_view name, std::span<const FileType> types);

// Reads a whole regular file (at most `max_bytes`). -1 with the reason in `error`. Main thread.
HOST_API int file_read(PathId path, std::string_view name, std::string* out, std::string* error,
                       std::size_t max_bytes = std::size_t{1} << 28);
HOST_API int file_read_path(const std::filesystem::path& file, std::string* out, std::string* error,
                            std::size_t max_bytes = std::size_t{1} << 28);
// Reads a regular file (at most `max_bytes`) in pieces of at most `piece` bytes, in order: each(bytes)
// gets every piece and returns false to stop early (still 0). The pieces go through one buffer, so a
// large file is never held whole. -1 with the reason in `error` (pieces before a failure to read have
// been passed). Main thread.
HOST_API int file_read_pieces(PathId path, std::string_view name, std::size_t piece,
                              const std::function<bool(std::string_view)>& each, std::string* error,
                              std::size_t max_bytes = std::size_t{1} << 28);
// Writes a whole file safely: the bytes go to a temporary file in the same folder, which is flushed
// to disk and then renamed over the old file. On any failure (permission, full disk, missing
// folder) the old file is untouched, the temporary file is removed, and -1 is returned with the
// reason in `error`. A symbolic link is followed: its target is replaced and the link stays. A
// character device (a null device, say) is written in place and stays a device, its own failure
// reported ("No space left on device"); a folder, FIFO, socket or block device is refused
// ("<file>: cannot write: it is a FIFO, not a regular file"). Main thread.
HOST_API int file_write(PathId path, std::string_view name, std::string_view bytes, std::string* error);
HOST_API int file_write_path(const std::filesystem::path& file, std::string_view bytes, std::string* error);

// Dialogs. In this headless host a dialog is answered by the responder set with
// runtime::set_dialog_responder (tests), else asked on the terminal when stdin is one, else it
// counts as cancelled with a console note. Main thread.
//
// Open: offers files of the given types; nullopt when cancelled.
HOST_API std::optional<FileRef> open_dialog(std::span<const FileType> types);
// Save: proposes `default_name`, offers `types` (the first is the default choice). With
// `auto_extension` the chosen type's extension is added to a name that lacks it. The answer's type
// is the offered type that its extension names, else the first offered one. nullopt when cancelled.
HOST_API std::optional<FileRef> save_dialog(std::string_view default_name, std::span<const FileType> types,
                                            bool auto_extension);

}  // namespace host

#pragma once
// Control of the file services, for the runner and tests (objects never include this).
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "host/export.h"
#include "host/files.h"

namespace host::runtime {

// Folders given to the runner (--path), searched after the folder of the patch that holds the box
// and before the working folder. Main thread.
HOST_API void add_search_path(const std::filesystem::path& dir);
HOST_API void set_search_paths(std::vector<std::filesystem::path> dirs);
// The folders locate_file looks for a relative name in now, in order (see files.h).
HOST_API std::vector<std::filesystem::path> search_paths();
// Sets the default path (where names without a folder are written). Main thread.
HOST_API void set_default_path(const std::filesystem::path& dir);

// A dialog as the responder sees it. For an open dialog `default_name` is empty.
struct DialogRequest {
    enum class Kind { open, save } kind;
    std::string default_name;
    std::vector<FileType> types;
};
// The answer: a file name (with a folder, or a plain name taken in the default path), or nullopt
// to cancel.
using DialogResponder = std::function<std::optional<std::string>(const DialogRequest&)>;
// Sets the responder (an empty one restores the terminal or the cancel). Returns the previous one.
HOST_API DialogResponder set_dialog_responder(DialogResponder responder);

}  // namespace host::runtime

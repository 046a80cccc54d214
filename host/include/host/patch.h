#pragma once
// Patches: a top-level patcher with its boxes, connections, comments and timed messages, read from
// and saved to a patch file.
//
// A patch file is atom text: statements of atoms, each ended by ";".
//   box <id> <class> [arguments ...];          an object; <id> names the box inside its patcher
//   name <id> <scripting name>;                 gives a box its scripting name
//   connect <id> <outlet> <id> <inlet>;         outlet index to inlet index, both from 0
//   comment [text ...];                         a comment, kept with the patch
//   at <ms> <id>[:<inlet>] <message ...>;       a message to a box at a time from the start
//   patcher <id> [<name>]; ... end;             a subpatcher box whose contents follow inline
//   patcher <id> file <file> [<name>];          a subpatcher box whose contents are another patch file
//   data <id> <key> <value> ...;                data saved with a box, handed to it through "#D"
// A message that starts with a number is "int", "float" or "list" as usual. docs/patch-files.md has
// the details.
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "host/atom.h"
#include "host/export.h"
#include "host/object.h"
#include "host/patcher.h"

namespace host {

class HOST_API Patch {
public:
    struct Box {
        std::string id;
        Symbol* class_name = nullptr;
        AtomVector args;
        Symbol* scripting_name = nullptr;  // null when none
        Object* object = nullptr;
        int line = 0;
        host::Box* box = nullptr;  // the runtime's box (patcher.h)
    };
    struct TimedMessage {
        double time_ms = 0;
        std::size_t box = 0;  // index into boxes()
        int inlet = 0;
        Symbol* selector = nullptr;
        AtomVector args;
        int line = 0;
    };

    // Reads and builds a patch. On any error nothing stays built: the result is null and `error`
    // says "<file>:<line>: <what is wrong>". Main thread.
    static std::unique_ptr<Patch> load_file(const std::filesystem::path& file, std::string* error);
    static std::unique_ptr<Patch> load_text(std::string_view text, std::string_view file_name, std::string* error);

    // Frees the boxes, last made first. Main thread.
    ~Patch();
    Patch(const Patch&) = delete;
    Patch& operator=(const Patch&) = delete;

    const std::string& file_name() const { return file_name_; }
    // The top-level patcher (owned by the patch).
    Patcher* patcher() const { return patcher_; }
    const std::vector<Box>& boxes() const { return boxes_; }
    const std::vector<std::string>& comments() const { return comments_; }
    const std::vector<TimedMessage>& timed_messages() const { return timed_; }
    // The object of the box with that id (or that scripting name); null when there is none.
    Object* object(std::string_view id_or_name) const;

    // Puts the timed messages on the scheduler, relative to the current logical time. Main thread.
    void schedule_timed_messages();
    // Time of the last timed message (0 when there is none).
    double last_message_time() const;

    // Writes the patch, as it is now, to `file` (safely: the old file is replaced only when the new
    // one is complete). Boxes add their data through "appendtodictionary", and attributes with the
    // metadata "save" are written into the box text. 0, or -1 with the reason in `error`. Main thread.
    int save(const std::filesystem::path& file, std::string* error) const;

private:
    Patch() = default;
    Patcher* patcher_ = nullptr;
    std::string file_name_;
    std::vector<Box> boxes_;
    std::vector<std::string> comments_;
    std::vector<TimedMessage> timed_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);  // scheduled messages check it
};

// Splits a message of atoms into selector and arguments: a leading symbol is the selector; a single
// integer is "int", a single float "float", several atoms starting with a number "list".
HOST_API Symbol* message_selector(Atoms message, Atoms* args);

}  // namespace host

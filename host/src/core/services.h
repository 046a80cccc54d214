#pragma once
// Runtime-private parts of the object services: notifications, registry, patchers and boxes.
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "host/dictionary.h"
#include "host/files.h"
#include "host/patcher.h"
#include "host/registry.h"
#include "core/internal.h"

namespace host {

struct ObjectServices {
    std::vector<Object*> clients;      // attached to this object, in attachment order
    std::vector<Object*> attached_to;  // objects this one is a client of
    std::vector<std::pair<Namespace, Symbol*>> names;  // registry names
    std::vector<std::pair<Symbol*, Object*>> extensions;
};

// object_free calls these: before the destructor (sends "free" to the clients) and after it
// (frees extensions, leaves the registry, drops attachments both ways).
void services_object_freeing(Object* o);
void services_object_freed(Object* o);

// A timed message of a patch file, kept with its patcher.
struct TimedMessage {
    double time_ms = 0;
    std::size_t box = 0;  // index into the patcher's boxes
    int inlet = 0;
    Symbol* selector = nullptr;
    AtomVector args;
    int line = 0;
};

struct BoxData {
    std::string id;
    Symbol* class_name = nullptr;  // as typed in the box
    AtomVector args;               // the box text after the class name
    Symbol* scripting_name = nullptr;
    Object* object = nullptr;      // owned
    Patcher* patcher = nullptr;
    int line = 0;
    int dynlet_depth = 0;
};

struct Box {
    Object head;
    BoxData* d;
};

enum class PatcherSource : std::uint8_t { toplevel, inline_box, file_box, owned };

struct PatcherData {
    Symbol* name = nullptr;   // own name, empty symbol when none
    Symbol* title = nullptr;
    PatcherSource source = PatcherSource::toplevel;
    std::filesystem::path file;  // the file it was read from (top-level, file boxes, voices)
    std::string file_ref;        // the file as the patch file names it (file boxes)
    std::string file_name;       // the file as messages name it (inline patchers: their file's)
    Box* box = nullptr;          // holding box
    Object* owner = nullptr;     // associated object of an owned patcher
    std::vector<Box*> boxes;     // owned, in order
    std::vector<std::string> comments;
    std::vector<TimedMessage> timed;
    bool modified = false;
};

struct Patcher {
    Object head;
    PatcherData* d;
};

// Makes an empty patcher (class "patcher"). The caller owns it; free with object_free.
Patcher* patcher_create(PatcherSource source);
// Makes a box in `p` around `object` (which the box then owns), at the end of the box list.
Box* box_create(Patcher* p, Object* object, std::string id, Symbol* class_name, AtomVector args, int line);

// Event contexts of this thread.
class EventContextScope {
public:
    EventContextScope(EventContextKind kind, Patcher* p);
    ~EventContextScope();
    EventContextScope(const EventContextScope&) = delete;
    EventContextScope& operator=(const EventContextScope&) = delete;

private:
    EventContext context_;
};

// The one refusal for dictionaries nested more than kJsonMaxDepth levels, read or written as JSON
// or as box data: "nested more than 64 levels deep".
const std::string& dictionary_nesting_refused();

// Where an object's box stands, for console messages: `box "osc" at /x/main.patch:12`; the line is
// in the nearest file above (inline subpatchers are in their parent's file). "" without a box.
std::string box_location(const Object* o);

// Sends "loadbang" to every object of the hierarchy below `p` that answers it.
void send_loadbang(Patcher* p);

// Calls a host method without arguments (a "loadbang" registered either way). False when absent.
bool call_plain_method(Object* o, Symbol* selector);

// The rule of locate_file_for (files.h) with the holding patch's folder given (empty: none known);
// the patch loader's file subpatchers use it while the patch is parsed.
std::optional<FileRef> locate_file_beside(const std::filesystem::path& folder, std::string_view name,
                                          std::span<const FileType> types, std::string* tried);

// Loads a patch file into a new patcher owned by `owner` (voices). Null with `error` set on failure.
Patcher* load_owned_patcher(const std::filesystem::path& file, Object* owner, std::string* error);
// Puts the timed messages of an owned patcher (and of its subpatchers) on the scheduler, relative
// to the current logical time, as a patch's own are when it is scheduled. Main thread.
void schedule_owned_patcher_messages(Patcher* p);

// Saving: writes the hierarchy of `p` to a patch file (patch.cpp); the "save" message of patchers.
int patcher_save_file(Patcher* p, const std::filesystem::path& file, std::string* error);
void patcher_save_msg(Patcher* p, Symbol* selector, Atoms args);

// Registers the runtime's service classes (patcher, box, dictionary, hashtab). Idempotent;
// the loader and the service functions call it before first use.
void register_service_classes();
void register_hashtab_class();
void register_dictionary_class();
void register_patcher_classes();

}  // namespace host

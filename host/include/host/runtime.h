#pragma once
// Control of the runtime, for the runner and tests (objects never include this).
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <utility>
#include <string>
#include <vector>

#include "host/export.h"
#include "host/attribute.h"
#include "host/object.h"

namespace host::runtime {

// Module search path, searched in order. Main thread.
HOST_API void add_module_path(const std::filesystem::path& dir);
HOST_API void set_module_paths(std::vector<std::filesystem::path> dirs);
HOST_API std::vector<std::filesystem::path> module_paths();

// Finds a class by the name typed in a box: a registered class or alias, else the class of a module
// found on the search path (loaded once; its ext_main runs once). A "mcs.<name>" name resolves to the
// class <name>. Null with a message in `error` when nothing is found. Main thread.
HOST_API Class* resolve_class(Namespace ns, Symbol* name, std::string* error);
// Path of the module file that the loader would open for `class_name` in `dir`.
HOST_API std::filesystem::path module_file_name(const std::filesystem::path& dir, std::string_view class_name);

// Scheduler and main-thread queue of the offline run mode.
// Runs every scheduler event up to and including `until_ms`, each followed by the main-thread
// queue, then leaves the logical time at `until_ms`. Main thread.
HOST_API void run_until(double until_ms);
// Runs the work waiting on the main-thread queue. Main thread.
HOST_API void run_main_queue();
// A one-off event at an absolute logical time (ms). Main thread.
HOST_API void schedule_at(double time_ms, std::function<void()> fn);
// Time of the next scheduler event, or a negative value when none is waiting.
HOST_API double next_event_time();
// The objects in boxes that have a clock armed now, by the time it is due: the owner of the clock,
// or the boxed object that made it (a recorder for the clocks of its tracks and time values).
// Main thread, with no other thread running the scheduler.
HOST_API std::vector<Object*> boxes_with_armed_clocks();
// Resets logical time to 0, drops waiting events and queued work, and resets the transport
// (tests). Main thread.
HOST_API void reset_time();

// The classes registered in a namespace, in registration order.
HOST_API std::vector<Class*> registered_classes(Namespace ns);

// Class introspection (the runner's --describe).
struct MethodInfo {
    Symbol* selector;
    MethodForm form;
    std::vector<std::pair<Symbol*, AtomVector>> meta;
};
HOST_API std::vector<MethodInfo> class_method_list(const Class* c);
// What class_set_doc set for `key` ("" when nothing); the module file a class came from ("" for
// built-ins).
HOST_API std::string class_doc(const Class* c, std::string_view key);
HOST_API std::string class_module_path(const Class* c);
// The second names a class was registered under (class_alias), in the order given.
HOST_API std::vector<Symbol*> class_aliases(const Class* c);
HOST_API std::vector<Attribute*> class_attribute_list(const Class* c);
HOST_API std::vector<std::pair<Symbol*, AtomVector>> attr_meta_list(const Attribute* a);
HOST_API std::optional<double> attr_clip_min(const Attribute* a);
HOST_API std::optional<double> attr_clip_max(const Attribute* a);

// Where `print` objects write: the logical time (ms), the print object's name and the message text.
// The default writes "<time> ms  <name>: <text>" to stdout. Returns the previous sink. Main thread.
using PrintSink = std::function<void(double time_ms, std::string_view name, std::string_view text)>;
HOST_API PrintSink set_print_sink(PrintSink sink);
HOST_API void print_line(double time_ms, std::string_view name, std::string_view text);

// Whether objects write their diagnostic traces to stderr (console_verbose; the runner's
// --verbose). Off by default. Any thread.
HOST_API void set_console_verbose(bool on);

// Registers the runtime's own classes ("print", "msg", "number" ...). Idempotent; the loader calls
// it before the first look-up. Main thread.
HOST_API void register_builtins();

}  // namespace host::runtime

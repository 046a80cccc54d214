#pragma once
// The console: lines, warnings and errors, attributed to an object or to the host.
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "host/export.h"

namespace host {

struct Object;

enum class ConsoleLevel { post, warning, error };

struct ConsoleLine {
    ConsoleLevel level = ConsoleLevel::post;
    std::string source;  // class name of the object, or "host"
    std::string text;
    // For an object in a patch: its box id (with the ids of the boxes holding its patcher, outermost
    // first: "sub/osc"), where the box was made ("loop.patch:12"), and the logical time of the line.
    std::string box;
    std::string where;
    double time_ms = 0;
    // Where the timed message stands whose delivery caused the line ("loop.patch:20"), or "".
    std::string cause;
    // The object the line is about (null for the host's own lines): a sink may use it to find what
    // stands for the object in another host (the Pd library does), never to call into it.
    const Object* object = nullptr;
};

// printf-style; the text is exactly what the format yields. Any thread except perform routines.
HOST_API void post(const Object* o, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
HOST_API void warn(const Object* o, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
HOST_API void error(const Object* o, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
HOST_API void console_write(ConsoleLevel level, const Object* o, std::string_view text);
// Whether the user asked for diagnostic traces (the runner's --verbose): an object writes one to
// stderr only then. Any thread.
HOST_API bool console_verbose();

// Where console lines go. The default writes the line as format_console_line gives it to stderr. Returns the previous sink. Main thread; sinks are called under a lock.
using ConsoleSink = std::function<void(const ConsoleLine&)>;
HOST_API ConsoleSink set_console_sink(ConsoleSink sink);
// "source: text", with "warning: " or "error: " before the text; for an object in a patch
// "file:line: box \"id\" (source) at T ms: text", e.g.
// `loop.patch:12: box "p" (tundal~) at 100.000 ms: error: doesn't understand "strat"`.
HOST_API std::string format_console_line(const ConsoleLine& line);
// Writes a line as it is (attribution included) to the sink. Any thread except perform routines.
HOST_API void console_write_line(ConsoleLine line);

// Collects console lines while it lives (tests). Not copyable.
class HOST_API ConsoleCapture {
public:
    ConsoleCapture();
    ~ConsoleCapture();
    ConsoleCapture(const ConsoleCapture&) = delete;
    ConsoleCapture& operator=(const ConsoleCapture&) = delete;

    std::vector<ConsoleLine> lines() const;
    // True when some line's text contains `needle` (at the given level, or any level).
    bool contains(std::string_view needle) const;
    bool contains(ConsoleLevel level, std::string_view needle) const;
    std::size_t count(ConsoleLevel level) const;
    void clear();

private:
    mutable std::mutex mutex_;
    std::vector<ConsoleLine> lines_;
    ConsoleSink previous_;
};

}  // namespace host

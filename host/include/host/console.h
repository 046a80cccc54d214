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
    ConsoleLevel level;
    std::string source;  // class name of the object, or "host"
    std::string text;
};

// printf-style; the text is exactly what the format yields. Any thread except perform routines.
HOST_API void post(const Object* o, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
HOST_API void warn(const Object* o, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
HOST_API void error(const Object* o, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
HOST_API void console_write(ConsoleLevel level, const Object* o, std::string_view text);

// Where console lines go. The default writes "source: text" (with "warning: " or "error: " before the
// text) to stderr. Returns the previous sink. Main thread; sinks are called under a lock.
using ConsoleSink = std::function<void(const ConsoleLine&)>;
HOST_API ConsoleSink set_console_sink(ConsoleSink sink);
HOST_API std::string format_console_line(const ConsoleLine& line);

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

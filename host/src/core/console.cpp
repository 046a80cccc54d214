/*
 * Carries diagnostics and print-box output to stderr and stdout, or to sinks that tools install.
 * post, warn and error format their text and meet in console_write, which adds the source and,
 * where known, the box, time and cause; console_write_line then passes the record to the sink or
 * prints it. Print boxes have a channel of their own with a separate lock. A sink runs while its
 * channel's lock is held, and that lock is not recursive, so a sink must not write to its own
 * channel or replace itself.
 */
#include "host/console.h"

#include <cstdarg>
#include <cstdio>
#include <iostream>
#include <mutex>

#include "host/clock.h"
#include "host/runtime.h"
#include "core/internal.h"

namespace host {
namespace {

// Where lines go instead of the default output, once a tool installs a sink: each line is written
// under the sink's own lock, so that lines from several threads never interleave and a sink is never
// replaced while it runs.
template <class Fn>
class GuardedSink {
public:
    // Waits for a write in progress, then hands back the old sink so the caller can restore it
    // later.
    Fn replace(Fn next) {
        std::lock_guard lock(mutex_);
        Fn previous = std::move(fn_);
        fn_ = std::move(next);
        return previous;
    }
    // Calls the sink with `args`, or `fallback` when none is installed.
    template <class Fallback, class... Args>
    void write(Fallback&& fallback, const Args&... args) {
        std::lock_guard lock(mutex_);
        if (fn_)
            fn_(args...);
        else
            fallback();
    }

private:
    std::mutex mutex_;
    Fn fn_;
};

GuardedSink<ConsoleSink>& console_sink() {
    static GuardedSink<ConsoleSink> s;
    return s;
}

// Formats twice: once to measure, once to fill. The first pass uses up the argument list it is
// given, hence the copy. If the format can't be processed, the raw format string is returned.
std::string vformat(const char* fmt, va_list ap) {
    va_list copy;
    va_copy(copy, ap);
    int n = std::vsnprintf(nullptr, 0, fmt, copy);
    va_end(copy);
    if (n < 0) return fmt;
    std::string out(static_cast<std::size_t>(n), '\0');
    // The extra byte is the terminator, which lands on the string's own.
    std::vsnprintf(out.data(), out.size() + 1, fmt, ap);
    return out;
}

}  // namespace

// Without a box, source "dac~", level error and text "dac~: no device" give "dac~: error: no
// device". The time is shown only for lines that have a box.
std::string format_console_line(const ConsoleLine& line) {
    std::string out;
    if (!line.box.empty()) {
        char time[48];
        std::snprintf(time, sizeof time, "%.3f", line.time_ms);
        if (!line.where.empty()) out = line.where + ": ";
        out += "box \"" + line.box + "\" (" + line.source + ") at " + time + " ms: ";
    } else {
        out = line.source + ": ";
    }
    if (line.level == ConsoleLevel::warning) out += "warning: ";
    if (line.level == ConsoleLevel::error) out += "error: ";
    // A text that starts with its own source ("quonda~: ...", "host: ...") says it once.
    std::string_view text = line.text;
    // The source is tried first and "host" second, so a text starting with both loses both. A text
    // that is nothing but the prefix is kept.
    for (std::string_view prefix : {std::string_view(line.source), std::string_view("host")})
        if (!prefix.empty() && text.size() > prefix.size() + 2 && text.substr(0, prefix.size()) == prefix &&
            text.substr(prefix.size(), 2) == ": ")
            text.remove_prefix(prefix.size() + 2);
    out.append(text);
    if (!line.cause.empty()) out += " (sent by the message at " + line.cause + ")";
    return out;
}

namespace {
// Per thread, so a cause set on one thread never marks lines written by another.
thread_local const std::string* t_console_cause = nullptr;
}

// Keeps the address, not a copy: the string must outlive this object. Scopes nest, each restoring
// the cause it found.
ConsoleCause::ConsoleCause(const std::string& where) : previous_(t_console_cause) { t_console_cause = &where; }
ConsoleCause::~ConsoleCause() { t_console_cause = previous_; }

void console_write(ConsoleLevel level, const Object* o, std::string_view text) {
    ConsoleLine line;
    line.level = level;
    line.source = o ? object_display_name(o) : "host";
    line.text = std::string(text);
    // Only the address is stored, and a captured line can outlive the object.
    line.object = o;
    if (o && box_attribution(o, &line.box, &line.where)) line.time_ms = logical_time();
    if (t_console_cause) line.cause = *t_console_cause;
    console_write_line(std::move(line));
}

void console_write_line(ConsoleLine line) {
    console_sink().write(
        [&] {
            // Newline included, the line is built first and written with a single call.
            std::string s = format_console_line(line);
            s += '\n';
            std::fwrite(s.data(), 1, s.size(), stderr);
        },
        line);
}

static void vwrite(ConsoleLevel level, const Object* o, const char* fmt, va_list ap) {
    console_write(level, o, vformat(fmt, ap));
}

void post(const Object* o, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vwrite(ConsoleLevel::post, o, fmt, ap);
    va_end(ap);
}
void warn(const Object* o, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vwrite(ConsoleLevel::warning, o, fmt, ap);
    va_end(ap);
}
void error(const Object* o, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vwrite(ConsoleLevel::error, o, fmt, ap);
    va_end(ap);
}

// An empty sink brings back the default output.
ConsoleSink set_console_sink(ConsoleSink s) {
    return console_sink().replace(std::move(s));
}

// The sink holds `this`, so the capture must stay at its address. Captures may nest if they are
// destroyed in reverse order, as each puts back the sink it found; meanwhile the outer one
// receives nothing.
ConsoleCapture::ConsoleCapture() {
    previous_ = set_console_sink([this](const ConsoleLine& line) {
        // The sink's lock only covers writers; this one also keeps out threads reading the lines.
        std::lock_guard lock(mutex_);
        lines_.push_back(line);
    });
}

// The replacement waits for a running call of the sink, so none is still using this object when
// its members go.
ConsoleCapture::~ConsoleCapture() { set_console_sink(std::move(previous_)); }

std::vector<ConsoleLine> ConsoleCapture::lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
}

// Searches the message text only, not the source, box or cause.
bool ConsoleCapture::contains(std::string_view needle) const {
    std::lock_guard lock(mutex_);
    for (const auto& l : lines_)
        if (l.text.find(needle) != std::string::npos) return true;
    return false;
}

bool ConsoleCapture::contains(ConsoleLevel level, std::string_view needle) const {
    std::lock_guard lock(mutex_);
    for (const auto& l : lines_)
        if (l.level == level && l.text.find(needle) != std::string::npos) return true;
    return false;
}

std::size_t ConsoleCapture::count(ConsoleLevel level) const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& l : lines_) n += l.level == level;
    return n;
}

void ConsoleCapture::clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
}

// ---------------------------------------------------------------- diagnostic traces

namespace {
bool g_verbose = false;
}  // namespace

bool console_verbose() { return relaxed_load(g_verbose); }
void runtime::set_console_verbose(bool on) { relaxed_store(g_verbose, on); }

// ---------------------------------------------------------------- print boxes

// What print boxes print goes to stdout, or to the sink a tool installs.
namespace runtime {

namespace {
// A separate instance, so replacing the console sink leaves print boxes alone.
GuardedSink<PrintSink>& print_sink() {
    static GuardedSink<PrintSink> s;
    return s;
}
}  // namespace

PrintSink set_print_sink(PrintSink sink) { return print_sink().replace(std::move(sink)); }

void print_line(double time_ms, std::string_view name, std::string_view text) {
    print_sink().write(
        [&] {
            // Views need not end in a null character, so lengths are passed. A time of 12.5 prints
            // as "12.500", padded to ten columns.
            std::printf("%10.3f ms  %.*s: %.*s\n", time_ms, static_cast<int>(name.size()), name.data(),
                        static_cast<int>(text.size()), text.data());
            // stdout is usually fully buffered when it is not a terminal; without the flush, lines
            // would show up late there.
            std::fflush(stdout);
        },
        time_ms, name, text);
}

}  // namespace runtime

}  // namespace host

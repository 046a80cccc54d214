// patchrun --validate. Every check runs in a forked child that reports to the parent over a pipe,
// one line per event:
//   c <case>   a case begins              a <step>         the step now running (named on a crash)
//   f <why>    the current case failed    n <text>         a note, not a failure
//   e <count>  console errors caused on purpose           i <key> <value>  a fact about the class
//   d          the child finished
// The parent turns a signal, a hang (the child's alarm) or a missing "d" into a failure of the case
// that was running, and goes on with the next check.
#include "validate.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <functional>
#include <iostream>
#include <limits>
#include <map>
#include <numbers>
#include <string>
#include <string_view>
#include <vector>

#include "host/clock.h"
#include "host/dsp.h"
#include "host/dsp_control.h"
#include "host/host.h"
#include "host/runtime.h"
#include "host/value.h"

namespace {

using host::Atom;
using host::AtomVector;
using host::Object;
using host::Symbol;
namespace rt = host::runtime;

// The alarm is set afresh in each child, so the limit covers one check and not a whole class. The
// parent waits five seconds longer, 15 in all, before it kills a child that has outlived its
// alarm.
constexpr unsigned kCaseSeconds = 10;   // a child that runs longer is reported as hung
// Hangs that the alarm ends cost about 10 seconds each, so a class that keeps hanging takes
// roughly 30 seconds before its remaining checks are skipped.
constexpr int kMaxHangs = 3;            // after that many hangs a class's remaining checks are skipped
constexpr std::size_t kMaxListed = 30;  // failure groups listed per class
// The four rates and five vector sizes are crossed, giving 20 settings for each connection
// pattern. Each setting runs in a child of its own, so adding one value here multiplies the number
// of forks.
constexpr double kSampleRates[] = {22050, 44100, 48000, 96000};
constexpr std::int64_t kVectorSizes[] = {1, 2, 64, 256, 4096};

// ---------------------------------------------------------------- the test sink

// Connected to every outlet of the object under test: its perform routine inspects (and while there
// is room copies) the signal, its message handler checks the numbers that arrive.
struct sink_obj {
    // The header stays first because build_rig casts an Object pointer straight to sink_obj.
    host::SignalObject head;
    double* capture;  // owned by the Rig
    // Counts in frames. The perform routine moves written up to capacity, while frames keeps
    // growing after the capture is full, so first_bad can name a position that was never recorded.
    std::int64_t capacity, written;
    std::int64_t frames, nonfinite, first_bad;
    std::int64_t bad_messages;
};
// Set once by register_sink_class in the parent before the first fork, so the children inherit a
// class that is already registered.
host::Class* s_sink_class = nullptr;
Symbol* s_sink_name = nullptr;

sink_obj* sink_new(Symbol*, host::Atoms) {
    auto* x = host::object_alloc<sink_obj>(s_sink_class);
    host::signal_setup(host::as_object(x), 1);
    return x;
}
void sink_free(sink_obj* x) { host::signal_free(host::as_object(x)); }

// Runs inside the DSP chain, where the allocation guard is counting, so it only compares and
// copies into memory that DspRun::start has already sized. Building an error text here would be
// charged to the object under test; check_sinks does that later.
void sink_perform(sink_obj* x, double* const* ins, std::int64_t, double* const*, std::int64_t, std::int64_t n) {
    const double* in = ins[0];
    // The position is taken only when the count goes from 0 to 1. With vectors of 64 and a first
    // bad sample at index 5 of the third vector, frames is 128 and first_bad becomes 133.
    for (std::int64_t i = 0; i < n; ++i)
        if (!std::isfinite(in[i]) && x->nonfinite++ == 0) x->first_bad = x->frames + i;
    // A vector is copied whole or not at all. With a capacity of 256 frames and vectors of 64, the
    // fifth vector would end at 320 and is left out, which keeps the extra vector that
    // DspRun::finish runs out of the recording.
    if (x->capture && x->written + n <= x->capacity) {
        std::memcpy(x->capture + x->written, in, static_cast<std::size_t>(n) * sizeof(double));
        x->written += n;
    }
    x->frames += n;
}
void sink_dsp64(sink_obj* x, host::DspChain* chain, const std::int16_t*, double, std::int64_t, std::int64_t) {
    host::dsp_add<sink_perform>(chain, x);
}
// Counts numbers rather than messages, so a list holding two NaN values adds 2. Atoms of other
// types are passed over, since an integer or a symbol cannot be non-finite.
void sink_anything(sink_obj* x, Symbol*, host::Atoms args) {
    for (const Atom& a : args)
        if (a.type == host::AtomType::real && !std::isfinite(a.v.f)) ++x->bad_messages;
}

// A second call returns at once, so the class is registered a single time per process. The name is
// interned here too, because build_rig creates a sink for each outlet and needs it each time.
void register_sink_class() {
    if (s_sink_class) return;
    host::Class* c = host::class_new<sink_new, sink_free>("validate.sink~");
    host::class_set_signal(c);
    host::class_add_method<sink_dsp64>(c, "dsp64");
    host::class_add_method<sink_anything>(c, "anything");
    host::class_register(c, host::Namespace::nobox);  // never typed into a box
    s_sink_class = c;
    s_sink_name = host::intern("validate.sink~");
}

// ---------------------------------------------------------------- helpers

Atom num(std::int64_t v) { return Atom::of_int(v); }
Atom real(double v) { return Atom::of_float(v); }
Atom sym(std::string_view s) { return Atom::of_symbol(host::intern(s)); }

std::string text_of(host::Atoms args) { return args.empty() ? "(no arguments)" : host::atoms_to_text(args); }

// Seventeen significant digits are enough to tell any two doubles apart, so a reported difference
// is never hidden by rounding. A whole value still prints short: 44100 gives "44100".
std::string number_text(double v) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%.17g", v);
    return buf;
}

bool is_signal_type(const Symbol* t) {
    const auto& cs = host::common_symbols();
    return t && (t == cs.signal || t == cs.multichannelsignal);
}

// Allocations reported by the guard while perform routines ran (child process only).
struct AllocationRecord {
    // Holds plain numbers and a pointer to a name because it is filled while perform routines run.
    // The sentence for the report is put together later by Child::check_allocations.
    std::size_t count = 0, bytes = 0;
    const char* culprit = nullptr;
};
AllocationRecord g_allocations;

// ---------------------------------------------------------------- the child's side

class Child {
public:
    // The console capture is a member, so it collects from the moment the Child exists until the
    // check ends. The descriptor is borrowed and is not closed here.
    explicit Child(int fd) : fd_(fd) {}
    void begin(std::string_view name) { send('c', name); }
    void at(std::string_view step) { send('a', step); }
    void fail(std::string_view why) { send('f', why); }
    void note(std::string_view text) { send('n', text); }
    void info(std::string_view key, long long value) { send('i', std::string(key) + " " + std::to_string(value)); }
    void finish() { send('d', ""); }

    std::size_t error_count() const { return console_.count(host::ConsoleLevel::error); }
    std::string first_error() const { return error_line(false); }
    std::string last_error() const { return error_line(true); }
    // Console errors since the last check: failures (naming `during`), or counted as expected.
    void check_console(bool errors_fail, std::string_view during) {
        // The first three errors are reported in full and the rest as one line: five errors give
        // three failures and then "2 more errors". When errors are expected, only their number is
        // sent. The capture is emptied either way, so the next call sees only newer lines.
        std::size_t n = 0;
        for (const auto& line : console_.lines()) {
            if (line.level != host::ConsoleLevel::error) continue;
            if (errors_fail && n < 3) fail("console error " + std::string(during) + ": " + host::format_console_line(line));
            ++n;
        }
        if (errors_fail && n > 3) fail("console: " + std::to_string(n - 3) + " more errors " + std::string(during));
        if (!errors_fail && n) send('e', std::to_string(n));
        console_.clear();
    }
    void discard_console() { console_.clear(); }
    void check_allocations() {
        if (!g_allocations.count) return;
        // The handler stores a culprit with the first allocation it counts, so the pointer is set
        // whenever the count is not zero. Clearing the record afterwards keeps a second run in the
        // same child from reporting the same allocations again.
        fail("allocated " + std::to_string(g_allocations.bytes) + " bytes on the audio thread (" +
             std::to_string(g_allocations.count) + " allocations, the first in a perform routine of " +
             g_allocations.culprit + ")");
        g_allocations = {};
    }

private:
    // Works on its own copy of the captured lines, so reversing them to find the latest error
    // leaves the capture in its original order.
    std::string error_line(bool last) const {
        auto lines = console_.lines();
        if (last) std::reverse(lines.begin(), lines.end());
        for (const auto& line : lines)
            if (line.level == host::ConsoleLevel::error) return host::format_console_line(line);
        return "";
    }
    // Writes straight to the pipe with no buffer in this process. The last step sent is therefore
    // already with the parent when the next call crashes, and that is how a crash gets its
    // "during" text.
    void send(char tag, std::string_view text) {
        // Braces make a two-character string; parentheses would choose the constructor that
        // repeats a character. The space stays even when the text is empty, because the parent
        // skips lines shorter than two characters and "d" alone would be lost.
        std::string line{tag, ' '};
        // A newline ends a record, so one inside the text becomes a space. Otherwise the rest of a
        // console error could be read as a separate event.
        for (char c : text) line += c == '\n' ? ' ' : c;
        line += '\n';
        for (std::size_t done = 0; done < line.size();) {
            // A write to a pipe may take only part of the line, so the loop carries on from where
            // it stopped.
            ssize_t w = ::write(fd_, line.data() + done, line.size() - done);
            if (w <= 0) return;
            done += static_cast<std::size_t>(w);
        }
    }
    int fd_;
    host::ConsoleCapture console_;
};

// What the parent knows about the class under test (copied into every child by fork).
struct Subject {
    // Filled in stages by validate_class: name and arguments from the command text, the class and
    // its lists after loading, and the remaining facts from what the probing child reports. A
    // change made inside a child stays in that child.
    Symbol* name = nullptr;
    AtomVector base;  // creation arguments typed after the class name
    host::Class* cls = nullptr;
    bool created = false, is_signal = false;
    int inlets = 1, signal_inlets = 0;
    std::vector<host::runtime::MethodInfo> messages;  // the documented ones
    std::vector<host::Attribute*> attributes;
};

std::string creation_text(const Subject& s, host::Atoms args) {
    return std::string(s.name->name) + (args.empty() ? "" : " " + host::atoms_to_text(args));
}

// The object under test with sources on its signal inlets and a sink on every outlet.
struct Rig {
    // Null once the target has been freed, which lets free_rig be called after DspRun::finish has
    // already disposed of it.
    Object* target = nullptr;
    std::vector<Object*> sources;
    std::vector<sink_obj*> sinks;  // one per outlet
    // Memory behind the sinks' capture pointers, one buffer per outlet. It outlives the sinks:
    // free_rig leaves it alone because DspRun::recording reads it after everything else has been
    // freed.
    std::vector<std::vector<double>> captures;
};

// Source j of inlet k: a ramp (line~ from -1 to 1 in 10 ms) or a constant (sig~ 0.5), alternating.
Object* make_source(bool ramp) {
    const auto box = host::Namespace::box;
    if (ramp) {
        Atom start = real(-1.0);
        Object* o = host::object_new(box, host::intern("line~"), host::Atoms(&start, 1));
        Atom ramp_to[] = {real(1.0), real(10.0)};
        if (o) host::object_send(o, host::common_symbols().list, ramp_to);
        return o;
    }
    Atom value = real(0.5);
    return host::object_new(box, host::intern("sig~"), host::Atoms(&value, 1));
}

// `feed[k]` sources (0 to 2) go into inlet k. False when the target cannot be created.
bool build_rig(const Subject& s, host::Atoms args, const std::vector<int>& feed, Rig& rig) {
    // The target comes first, so when it refuses its arguments there are no sources or sinks yet.
    // Callers still pass the rig to free_rig on failure, which copes with an empty one.
    rig.target = host::object_new(host::Namespace::box, s.name, args);
    if (!rig.target) return false;
    for (std::size_t k = 0; k < feed.size(); ++k)
        for (int j = 0; j < feed[k]; ++j) {
            // The kind depends on the sum of inlet and source number. Inlet 0 gets a ramp and
            // inlet 1 a constant; a second source into inlet 0 is a constant, so that inlet then
            // receives the ramp plus 0.5.
            Object* src = make_source((k + static_cast<std::size_t>(j)) % 2 == 0);
            if (!src) continue;
            rig.sources.push_back(src);
            host::connect(src, 0, rig.target, static_cast<int>(k));
        }
    for (int j = 0; j < host::object_outlet_count(rig.target); ++j) {
        Object* o = host::object_new(host::Namespace::nobox, s_sink_name, {});
        rig.sinks.push_back(reinterpret_cast<sink_obj*>(o));
        host::connect(rig.target, j, o, 0);
    }
    return true;
}

// The target goes before its neighbours, so its free routine runs while it is still connected to
// live objects. The main queue runs last to let work deferred by those frees happen within the
// current step. On a rig already emptied, only the queue is run.
void free_rig(Rig& rig) {
    if (rig.target) host::object_free(rig.target);
    rig.target = nullptr;
    for (Object* o : rig.sources) host::object_free(o);
    for (sink_obj* x : rig.sinks) host::object_free(x);
    rig.sources.clear();
    rig.sinks.clear();
    rt::run_main_queue();
}

// Reads the counters gathered in the sinks, so it has to run before free_rig. Callers that ran no
// DSP pass 0 as the vector size; only the message counter matters to them.
void check_sinks(Child& ch, const Rig& rig, std::int64_t vector_size) {
    for (std::size_t j = 0; j < rig.sinks.size(); ++j) {
        const sink_obj* x = rig.sinks[j];
        if (x->nonfinite)
            ch.fail("non-finite output at outlet " + std::to_string(j) + " (" + std::to_string(x->nonfinite) +
                    " samples, the first at frame " + std::to_string(x->first_bad) + " with vectors of " +
                    std::to_string(vector_size) + ")");
        if (x->bad_messages)
            ch.fail("outlet " + std::to_string(j) + " sent " + std::to_string(x->bad_messages) + " non-finite numbers");
    }
}

struct Stream {
    std::string label;
    std::vector<double> samples;
};
using Recording = std::vector<Stream>;

// One DSP run over a rig in the offline mode: inputs filled with a tone, outputs checked for
// non-finite samples, the first `record_vectors` vectors of every output kept for comparison.
class DspRun {
public:
    // Keeps references to the child and the rig, so both must outlive the run. The settings are
    // merely stored here, and nothing starts before start().
    DspRun(Child& ch, Rig& rig, double sr, std::int64_t n, bool inplace) : ch_(ch), rig_(rig) {
        settings_.sample_rate = sr;
        settings_.vector_size = n;
        settings_.inplace = inplace;
    }
    bool start(std::int64_t record_vectors) {
        const auto frames = static_cast<std::size_t>(record_vectors * settings_.vector_size);
        // All recording space is made before the chain starts, so the sinks have no need to
        // allocate while it runs. With nothing to record the buffers are empty and the capture
        // pointers are null, which turns copying off.
        rig_.captures.assign(rig_.sinks.size(), std::vector<double>(frames));
        for (std::size_t j = 0; j < rig_.sinks.size(); ++j) {
            sink_obj* x = rig_.sinks[j];
            x->capture = frames ? rig_.captures[j].data() : nullptr;
            x->capacity = static_cast<std::int64_t>(frames);
            // The counters restart with each run, so the frame numbers in a failure count from the
            // start of that run.
            x->written = x->frames = x->nonfinite = x->bad_messages = 0;
        }
        ch_.at("starting DSP");
        rt::set_input_channels(2);  // before the start, as the renderer does
        std::string why;
        if (rt::dsp_start(settings_, &why) != 0) {
            ch_.fail("the DSP chain did not start: " + why);
            return false;
        }
        // The number of output channels is read only after the chain has started. Each channel has
        // a flag of its own, so a stream of bad samples gives one failure per channel and not one
        // per sample.
        bus_.assign(static_cast<std::size_t>(std::max(0, rt::output_channel_count())), {});
        bus_bad_.assign(bus_.size(), false);
        record_left_ = record_vectors;
        return true;
    }
    void vector() {
        const std::int64_t n = settings_.vector_size;
        // Phase step per frame of a 440 Hz tone. The angle is computed from the running frame
        // number, so the tone continues without a jump from one vector to the next.
        const double w = 2.0 * std::numbers::pi * 440.0 / settings_.sample_rate;
        for (int c = 0; c < 2; ++c)
            if (double* in = rt::input_channel(c))
                for (std::int64_t i = 0; i < n; ++i)
                    in[i] = 0.5 * std::sin(w * static_cast<double>(frame_ + i) + c * std::numbers::pi / 2);
        // The inputs are written before this call and the outputs read after it. The scan of a
        // channel stops at its first bad sample, and copying to the recording happens out here
        // rather than in a perform routine.
        rt::dsp_process_vector();
        for (std::size_t c = 0; c < bus_.size(); ++c) {
            const double* out = rt::output_channel(static_cast<int>(c));
            if (!out) continue;
            for (std::int64_t i = 0; i < n && !bus_bad_[c]; ++i)
                if (!std::isfinite(out[i])) {
                    bus_bad_[c] = true;
                    ch_.fail("non-finite sample on output channel " + std::to_string(c + 1) + " at frame " +
                             std::to_string(frame_ + i) + " with vectors of " + std::to_string(n));
                }
            if (record_left_ > 0) bus_[c].insert(bus_[c].end(), out, out + n);
        }
        if (record_left_ > 0) --record_left_;
        frame_ += n;
    }
    // Frees the object under test while the chain runs and runs one more vector, checks the sinks,
    // then frees the rest and stops.
    void finish() {
        // An object may still be named in the running chain when it is freed, so one more vector
        // is processed to show up any use of it. The sinks are checked after that vector to
        // include what it produced.
        ch_.at("freeing the object while DSP runs");
        host::object_free(rig_.target);
        rig_.target = nullptr;
        vector();
        check_sinks(ch_, rig_, settings_.vector_size);
        ch_.at("freeing the sources and sinks");
        free_rig(rig_);
        rt::dsp_stop();
        rt::run_main_queue();
        // Logical time goes back to its start so that a later run in the same child, such as the
        // in-place half of a comparison, begins from the same moment.
        rt::reset_time();
    }
    // May be called after finish(), since both the bus copies and the rig's captures survive it.
    // Output channels come first and outlets after them, an order first_difference relies on when
    // it pairs streams by position.
    Recording recording() const {
        Recording r;
        for (std::size_t c = 0; c < bus_.size(); ++c) r.push_back({"output channel " + std::to_string(c + 1), bus_[c]});
        for (std::size_t j = 0; j < rig_.captures.size(); ++j)
            r.push_back({"outlet " + std::to_string(j), rig_.captures[j]});
        return r;
    }

private:
    Child& ch_;
    Rig& rig_;
    rt::DspSettings settings_;
    std::vector<std::vector<double>> bus_;
    std::vector<bool> bus_bad_;
    std::int64_t record_left_ = 0, frame_ = 0;
};

// Two NaN values count as equal, because they compare unequal in C++ and are reported elsewhere as
// non-finite. For finite samples the slack is 1e-9 up to magnitude 1 and grows with the value
// beyond that: around 1000 it is 1e-6.
bool same_sample(double a, double b) {
    if (std::isnan(a) && std::isnan(b)) return true;
    return a == b || std::fabs(a - b) <= 1e-9 * std::max({1.0, std::fabs(a), std::fabs(b)});
}

// "" when the recordings agree, else where they first differ.
std::string first_difference(const Recording& a, const Recording& b) {
    if (a.size() != b.size()) return "a different number of outputs";
    for (std::size_t k = 0; k < a.size(); ++k) {
        const auto& x = a[k].samples;
        const auto& y = b[k].samples;
        // Only frames present in both streams are compared, and the search ends at the first
        // mismatch. The first argument's value is printed before "instead of", so the recording
        // under suspicion should be passed first.
        for (std::size_t i = 0; i < std::min(x.size(), y.size()); ++i)
            if (!same_sample(x[i], y[i]))
                return a[k].label + ", frame " + std::to_string(i) + ": " + number_text(x[i]) + " instead of " +
                       number_text(y[i]);
    }
    return "";
}

// ---- assist and attribute read-back

void check_assist(Child& ch, Object* o) {
    auto assist = host::find_method<host::AssistCall>(o, host::common_symbols().assist);
    if (!assist) return;
    // Room behind the permitted size that catches a text running too far. A text of exactly
    // kAssistTextSize characters puts its terminator on the first guard byte, which changes the
    // fill value and is reported as an overrun.
    constexpr std::size_t kGuard = 64;
    char text[host::kAssistTextSize + kGuard];
    for (int kind = 1; kind <= 2; ++kind) {
        int count = kind == 1 ? host::object_inlet_count(o) : host::object_outlet_count(o);
        const char* what = kind == 1 ? "inlet " : "outlet ";
        for (int k = 0; k < count; ++k) {
            std::memset(text, 0x5a, sizeof text);
            // An assist method that writes nothing thereby leaves a valid empty text and passes.
            // The fill behind it holds no zero byte, so a missing terminator cannot be masked by
            // what was in the buffer before.
            text[0] = '\0';
            ch.at(std::string("assist for ") + what + std::to_string(k));
            assist(static_cast<host::AssistKind>(kind), k, text);
            bool overrun = false;
            for (std::size_t i = host::kAssistTextSize; i < sizeof text; ++i) overrun |= text[i] != 0x5a;
            if (overrun) ch.fail(std::string("assist for ") + what + std::to_string(k) + " wrote past " +
                                 std::to_string(host::kAssistTextSize) + " bytes");
            else if (!std::memchr(text, '\0', host::kAssistTextSize))
                ch.fail(std::string("assist for ") + what + std::to_string(k) + " left its text unterminated");
        }
    }
}

// An attribute may hold several values, and each number among them is checked while symbols are
// skipped. Either clip bound may be absent, in which case that side is not tested.
void check_readback(Child& ch, Object* o, host::Attribute* a, std::string_view after) {
    AtomVector v;
    host::object_attr_get(o, host::attr_name(a), v);
    auto lo = rt::attr_clip_min(a);
    auto hi = rt::attr_clip_max(a);
    for (const Atom& x : v) {
        if (!x.is_number()) continue;
        double d = x.as_float();
        std::string where = std::string("attribute \"") + host::attr_name(a)->name + "\" reads back ";
        // Comes before the range test because NaN compares false with both bounds and would
        // otherwise pass as lying inside the clip.
        if (!std::isfinite(d)) {
            ch.fail(where + "a non-finite value " + std::string(after));
        } else if ((lo && d < *lo - 1e-9 * std::max(1.0, std::fabs(*lo))) ||
                   (hi && d > *hi + 1e-9 * std::max(1.0, std::fabs(*hi)))) {
            ch.fail(where + number_text(d) + ", outside its clip " + (lo ? number_text(*lo) : "-") + " .. " +
                    (hi ? number_text(*hi) : "-") + ", " + std::string(after));
        }
    }
}

// ---- the cases

// Creation with arguments that should work (none, or the ones typed after the class name): console
// errors are failures. Also checks assist, the attribute defaults and a second instance.
void plain_creation_case(Child& ch, const Subject& s, const AtomVector& args, bool refusal_allowed) {
    ch.at("creating " + creation_text(s, args));
    Object* o = host::object_new(host::Namespace::box, s.name, args);
    if (!o) {
        // When the user typed arguments after the class name, the class may need them, so refusing
        // to be made without any is accepted and its console errors are counted as expected.
        if (refusal_allowed) {
            ch.check_console(false, "");
            return;
        }
        ch.fail("cannot be created " + (args.empty() ? std::string("without arguments") : "as \"" + creation_text(s, args) + "\"") +
                (ch.error_count() ? ": " + ch.first_error() : ""));
        // The first error is already quoted in the failure, so the rest is dropped instead of
        // being reported again.
        ch.discard_console();
        return;
    }
    ch.check_console(true, "while creating");
    check_assist(ch, o);
    for (host::Attribute* a : s.attributes) check_readback(ch, o, a, "after creation");
    // Both instances exist at once and the older one is freed first, so state shared between
    // instances has to survive the loss of the object that may have set it up.
    ch.at("creating a second instance");
    Object* second = host::object_new(host::Namespace::box, s.name, args);
    if (!second) ch.fail("a second instance cannot be created");
    ch.check_console(true, "while creating a second instance");
    ch.at("freeing both, first made first");
    host::object_free(o);
    if (second) host::object_free(second);
    rt::run_main_queue();
    // Moves time on after the frees so that clocks or deferred calls left behind by either object
    // fire here, where a crash is charged to this step.
    rt::run_until(host::logical_time() + 100);
    ch.check_console(true, "while freeing");
}

// Creation with deliberately odd arguments: errors are expected; signal objects then run a few
// vectors in place with every signal inlet fed.
void odd_creation_case(Child& ch, const Subject& s, const AtomVector& args) {
    Rig rig;
    ch.at("creating " + creation_text(s, args));
    // At least one inlet is fed for a signal class, even when the probe found no signal inlet.
    // Other classes get an empty list and so no sources.
    std::vector<int> feed(s.is_signal ? static_cast<std::size_t>(std::max(1, s.signal_inlets)) : 0, 1);
    // Refusing odd arguments is a proper answer, so a failed creation is not reported. Only a
    // crash, a hang, bad output or an allocation during processing counts against the class here.
    if (build_rig(s, args, feed, rig)) {
        if (s.is_signal) {
            DspRun run(ch, rig, 44100, 64, true);
            if (run.start(0)) {
                ch.at("processing vectors");
                for (int v = 0; v < 8; ++v) run.vector();
                run.finish();
            }
        } else {
            ch.at("running the scheduler");
            rt::run_until(host::logical_time() + 100);
            check_sinks(ch, rig, 0);
        }
    }
    ch.at("freeing");
    free_rig(rig);
    rt::dsp_stop();
    ch.check_allocations();
    ch.check_console(false, "");
}

struct Pattern {
    std::string name;
    std::vector<int> feed;
};

// A class with two signal inlets gives five patterns: none, inlet 0 alone, inlet 1 alone, both,
// and two sources into inlet 0. With one inlet, "alone" and "all" would be the same, which leaves
// three.
std::vector<Pattern> connection_patterns(int signal_inlets) {
    auto n = static_cast<std::size_t>(std::max(1, signal_inlets));
    std::vector<Pattern> out;
    out.push_back({"no inlet connected", std::vector<int>(n, 0)});
    for (std::size_t k = 0; k < n; ++k) {
        Pattern p{n == 1 ? "inlet 0 connected" : "inlet " + std::to_string(k) + " alone", std::vector<int>(n, 0)};
        p.feed[k] = 1;
        out.push_back(p);
    }
    if (n > 1) out.push_back({"all inlets connected", std::vector<int>(n, 1)});
    Pattern fan{"two sources into inlet 0", std::vector<int>(n, 0)};
    fan.feed[0] = 2;
    out.push_back(fan);
    return out;
}

// One DSP setting: out of place, then in place (a second case), whose output must match.
void dsp_case(Child& ch, const Subject& s, const Pattern& p, double sr, std::int64_t n, const std::string& label) {
    // Covers at least 25 ms of sound, longer than the 10 ms ramp of the sources, and never fewer
    // than four vectors. At 44100 Hz that is 1102.5 frames: vectors of 64 need 18, while for
    // vectors of 4096 the minimum of four applies.
    const std::int64_t vectors =
        std::max<std::int64_t>(4, static_cast<std::int64_t>(std::ceil(0.025 * sr / static_cast<double>(n))));
    // Builds a new rig for each run, so no state passes from one to the next and a difference can
    // be put down to buffer sharing or to the object itself.
    auto run_once = [&](bool inplace, Recording& rec) {
        Rig rig;
        ch.at("creating " + creation_text(s, s.base));
        if (!build_rig(s, s.base, p.feed, rig)) {
            ch.fail("cannot be created as \"" + creation_text(s, s.base) + "\"");
            free_rig(rig);
            return false;
        }
        ch.discard_console();  // what creation posts is reported by the creation cases
        DspRun run(ch, rig, sr, n, inplace);
        if (!run.start(vectors)) {
            free_rig(rig);
            return false;
        }
        ch.at("processing vectors");
        for (std::int64_t v = 0; v < vectors; ++v) run.vector();
        run.finish();
        // Taken after finish() on purpose: the extra vector run there lies beyond the recorded
        // length, so the two recordings still cover the same frames.
        rec = run.recording();
        ch.check_allocations();
        ch.check_console(true, "during DSP");
        return true;
    };
    Recording apart, shared, again;
    bool ok = run_once(false, apart);
    // Starts a second case inside the same child, so later failures carry this name. The in-place
    // run goes ahead even if the first one failed, but then nothing is compared.
    ch.begin(label + ", in place");
    if (!run_once(true, shared) || !ok) return;
    std::string diff = first_difference(shared, apart);
    if (diff.empty()) return;
    // A difference alone proves little, since an object using random numbers differs on each run.
    // A third run, out of place again, settles it: if it matches the first, buffer sharing is to
    // blame; if not, only a note is made.
    ch.at("repeating the out-of-place run");
    if (!run_once(false, again)) return;
    if (first_difference(again, apart).empty())
        ch.fail("in place the output differs from the out-of-place run (" + diff + ")");
    else
        ch.note("the output differs between identical runs, so in-place runs were not compared");
}

// A step of a barrage: a message or setting sent to the object under test.
struct Step {
    // The text is sent to the parent before the action runs, so a crash names the exact message or
    // setting behind it.
    std::string what;
    std::function<void(Object*)> act;
};

// Sends every step to a fresh instance, before DSP (then runs the scheduler and a few vectors) or
// while DSP runs (a vector after each step). Console errors are expected.
void barrage_case(Child& ch, const Subject& s, const std::vector<Step>& steps, bool during_dsp) {
    // One instance takes the whole list, so what one step changes is still in force for the next,
    // and the order of the steps can matter when a failure is traced.
    Rig rig;
    std::vector<int> feed(s.is_signal ? static_cast<std::size_t>(std::max(1, s.signal_inlets)) : 0, 1);
    ch.at("creating " + creation_text(s, s.base));
    if (!build_rig(s, s.base, feed, rig)) {
        ch.fail("cannot be created as \"" + creation_text(s, s.base) + "\"");
        free_rig(rig);
        return;
    }
    ch.discard_console();  // what creation posts is reported by the creation cases
    if (during_dsp) {
        DspRun run(ch, rig, 44100, 64, true);
        if (run.start(0)) {
            run.vector();
            for (const Step& step : steps) {
                ch.at(step.what);
                step.act(rig.target);
                // A vector follows each step, so a bad state is met by the perform routine while
                // the step that caused it is still the one named in the report.
                run.vector();
            }
            run.finish();
        }
    } else {
        for (const Step& step : steps) {
            ch.at(step.what);
            step.act(rig.target);
            // Runs work the step may have deferred before the next step is announced, so that a
            // crash in it is charged to the right message.
            rt::run_main_queue();
        }
        ch.at("running the scheduler after the messages");
        rt::run_until(host::logical_time() + 100);
        if (s.is_signal) {
            DspRun run(ch, rig, 44100, 64, false);
            if (run.start(0)) {
                ch.at("processing vectors after the messages");
                for (int v = 0; v < 16; ++v) run.vector();
                run.finish();
            }
        } else {
            check_sinks(ch, rig, 0);
        }
    }
    // After a completed DspRun the rig is already empty and this finds nothing to free; it is
    // needed when the start failed or no DSP was run.
    free_rig(rig);
    rt::dsp_stop();
    ch.check_allocations();
    ch.check_console(false, "");
}

// Argument lists of the wrong kind or count for any message.
std::vector<AtomVector> wrong_arguments() {
    constexpr auto big = std::numeric_limits<std::int64_t>::max();
    constexpr auto small = std::numeric_limits<std::int64_t>::min();
    // Cycles through six kinds of atom, four times over: 0, -2.5, a symbol, 1e30, -4, an empty
    // symbol, then 6, -17.5 and so on. It tests both the count and a wrong type at most positions.
    AtomVector many;
    for (int k = 0; k < 24; ++k) {
        switch (k % 6) {
            case 0: many.push_back(num(k)); break;
            case 1: many.push_back(real(-2.5 * k)); break;
            case 2: many.push_back(sym("validate")); break;
            case 3: many.push_back(real(1e30)); break;
            case 4: many.push_back(num(-k)); break;
            default: many.push_back(sym("")); break;
        }
    }
    // The long list must stay last, because stray_message_steps and attribute_steps fetch it with
    // back(). The empty list comes first, and odd_creation_arguments filters it out by testing for
    // emptiness.
    return {{},
            {sym("validate")},
            {sym("")},
            {num(0)},
            {num(-1)},
            {real(2.5)},
            {real(-1e30)},
            {real(1e30)},
            {real(1e-300)},
            {num(big)},
            {num(small)},
            {sym("validate"), num(1)},
            {num(1), sym("validate")},
            {num(0), num(0)},
            {num(-1), num(-1)},
            {real(1e30), real(1e30)},
            many};
}

// "<selector> <arguments>" to inlet N (built by appending: GCC 12 misreports "literal" + string).
std::string message_text(const char* selector, host::Atoms args, int inlet) {
    std::string t = "\"";
    t += selector;
    t += ' ';
    t += text_of(args);
    t += "\" to inlet ";
    t += std::to_string(inlet);
    return t;
}

// Each inlet gets all 17 argument lists, so a class with two inlets has 34 steps for one selector.
// They share one instance and one time limit.
std::vector<Step> message_steps(const Subject& s, Symbol* selector) {
    std::vector<Step> steps;
    // "anything" stands for any selector the class has no handler for.
    Symbol* sent = std::string_view(selector->name) == "anything" ? host::intern("validate_unknown") : selector;
    for (int inlet = 0; inlet < s.inlets; ++inlet)
        for (const AtomVector& args : wrong_arguments())
            steps.push_back({message_text(sent->name, args, inlet), [=](Object* o) { host::object_send_to_inlet(o, inlet, sent, args); }});
    return steps;
}

// Messages the class may well not handle, to every inlet.
std::vector<Step> stray_message_steps(const Subject& s) {
    const AtomVector many = wrong_arguments().back();
    const std::vector<std::pair<const char*, AtomVector>> messages = {
        {"bang", {}},           {"int", {num(0)}},       {"int", {num(-1)}},
        {"float", {real(1e30)}}, {"float", {real(-2.5)}}, {"list", {}},
        {"list", {num(1), sym("validate"), real(2.5)}},  {"list", many},
        {"symbol", {sym("validate")}},                   {"set", {}},
        {"validate_unknown", {num(1)}}};
    std::vector<Step> steps;
    // Selector and arguments are copied into each action, since the local table is gone by the
    // time barrage_case runs the steps.
    for (int inlet = 0; inlet < s.inlets; ++inlet)
        for (const auto& message : messages) {  // no structured binding: clang 14 can't capture one
            const char* sel = message.first;
            const AtomVector& args = message.second;
            Symbol* selector = host::intern(sel);
            steps.push_back({message_text(sel, args, inlet), [=](Object* o) { host::object_send_to_inlet(o, inlet, selector, args); }});
        }
    return steps;
}

// Settings of the wrong kind and count, the clip bounds and beyond them. After each, the value
// read back must be finite and within the clip; a setting exactly at a bound must be taken quietly.
std::vector<Step> attribute_steps(Child& ch, host::Attribute* a) {
    // An attribute of type atom is neither numeric nor a symbol and can hold both, so it receives
    // the settings of both groups below.
    const host::AttrType type = host::attr_type(a);
    const bool numeric = type != host::AttrType::symbol && type != host::AttrType::atom;
    const bool integral = type == host::AttrType::long_ || type == host::AttrType::char_;
    // Sends a whole number as an integer to integer attributes and as a float otherwise. The 9e18
    // limit keeps the conversion inside the 64-bit range, where going beyond would be undefined.
    auto value = [&](double v) { return integral && v == std::floor(v) && std::fabs(v) < 9e18 ? num(static_cast<std::int64_t>(v)) : real(v); };
    std::vector<std::pair<AtomVector, bool>> settings;  // values, true when exactly at a bound
    settings.push_back({{}, false});
    if (numeric || type == host::AttrType::atom) {
        settings.push_back({{sym("validate")}, false});
        settings.push_back({{sym("")}, false});
    }
    if (!numeric || type == host::AttrType::atom) {
        settings.push_back({{num(1)}, false});
        settings.push_back({{real(2.5)}, false});
    }
    settings.push_back({{num(1), sym("validate")}, false});
    settings.push_back({{sym("validate"), num(1)}, false});
    settings.push_back({wrong_arguments().back(), false});
    if (numeric) {
        auto lo = rt::attr_clip_min(a);
        auto hi = rt::attr_clip_max(a);
        // A clip of 0 to 127 gives 0, -1 and -1e9 at the low end and 127, 128 and 1000000127 at
        // the high end. Only 0 and 127 are marked as bounds, so refusing one of the others with an
        // error is accepted.
        if (lo) {
            settings.push_back({{value(*lo)}, true});
            settings.push_back({{value(*lo - 1)}, false});
            settings.push_back({{value(*lo - 1e9)}, false});
        } else {
            settings.push_back({{num(0)}, false});
            settings.push_back({{num(-1)}, false});
        }
        settings.push_back({{real(1e-300)}, false});
        if (hi) {
            settings.push_back({{value(*hi)}, true});
            settings.push_back({{value(*hi + 1)}, false});
            settings.push_back({{value(*hi + 1e9)}, false});
        }
    }
    std::vector<Step> steps;
    Symbol* name = host::attr_name(a);
    for (const auto& setting : settings) {
        const AtomVector& values = setting.first;
        const bool at_bound = setting.second;
        std::string what = std::string("attribute \"") + name->name + "\" set to " + text_of(values);
        // The action runs after this function has returned, so the values are copied. The child is
        // held by reference, which holds because the steps are built and used inside the same
        // check.
        steps.push_back({what, [&ch, a, name, values, at_bound, what](Object* o) {
                             // The capture is not emptied between steps, so a refusal shows as
                             // growth of the count and not as a count above zero.
                             std::size_t before = ch.error_count();
                             host::object_attr_set(o, name, values);
                             if (at_bound && ch.error_count() > before)
                                 ch.fail(what + " (a clip bound) was refused: " + ch.last_error());
                             // Cuts the attribute's name off the description, so that "set to 128"
                             // follows "after it was" and the name is not given twice.
                             check_readback(ch, o, a, "after it was " + what.substr(what.find(" set to ") + 1));
                         }});
    }
    return steps;
}

// Odd creation arguments: numbers and symbols of every kind, too many, "@" settings of the wrong
// kind, with no values, and of attributes that do not exist.
std::vector<AtomVector> odd_creation_arguments(const Subject& s) {
    std::vector<AtomVector> out;
    for (const AtomVector& args : wrong_arguments())
        if (!args.empty()) out.push_back(args);
    out.push_back({sym("@validate_nonexistent"), num(1)});
    out.push_back({num(1), sym("@validate_nonexistent")});
    for (host::Attribute* a : s.attributes) {
        Atom at = sym(std::string("@") + host::attr_name(a)->name);
        // Picks a value of the wrong type: a number for a symbol attribute, a symbol for the
        // others. The bare "@name" pushed afterwards tests a setting with no value at all.
        bool wants_symbol = host::attr_type(a) == host::AttrType::symbol;
        out.push_back({at, wants_symbol ? num(1) : sym("validate")});
        out.push_back({at});
    }
    // Puts the surplus behind arguments known to be wanted, so a class that rejects odd first
    // arguments still has the tail of its argument parsing tested.
    if (!s.base.empty()) {
        AtomVector more = s.base;
        more.push_back(sym("validate"));
        more.push_back(real(-2.5));
        out.push_back(more);
        more = s.base;
        more.push_back(sym("@validate_nonexistent"));
        more.push_back(num(1));
        out.push_back(more);
    }
    return out;
}

// Creates the object and reports its shape; for signal classes counts the signal inlets: two
// sources into a signal inlet make the chain add a summing routine, into any other inlet nothing.
void probe_case(Child& ch, const Subject& s) {
    std::size_t before = rt::signal_object_count();
    ch.at("creating " + creation_text(s, s.base));
    Object* o = host::object_new(host::Namespace::box, s.name, s.base);
    ch.info("created", o ? 1 : 0);
    if (!o) {
        ch.discard_console();
        return;
    }
    const int inlets = host::object_inlet_count(o);
    ch.info("inlets", inlets);
    // Any one of three signs is enough: the count of signal objects grew, the class has a dsp64
    // method, or an outlet carries a signal.
    bool is_signal = rt::signal_object_count() > before || host::object_has_method(o, host::common_symbols().dsp64);
    for (int j = 0; j < host::object_outlet_count(o); ++j)
        is_signal |= is_signal_type(host::outlet_type(host::object_outlet(o, j)));
    ch.info("signal", is_signal ? 1 : 0);
    if (is_signal) {
        // Both sources exist before the first count, so their own routines are part of the
        // baseline and only the added summing routine can change the figure.
        Object* a = make_source(false);
        Object* b = make_source(false);
        std::string why;
        auto routines = [&]() -> long long {
            ch.at("compiling the DSP chain");
            if (rt::dsp_start({}, &why) != 0) return -1;
            auto r = static_cast<long long>(rt::dsp_routine_count());
            rt::dsp_stop();
            return r;
        };
        const long long alone = routines();
        if (alone < 0) ch.fail("the DSP chain did not start: " + why);
        int signal_inlets = 0;
        for (int k = 0; k < inlets && alone >= 0; ++k) {
            host::connect(a, 0, o, k);
            host::connect(b, 0, o, k);
            const long long fed = routines();
            host::disconnect(a, 0, o, k);
            host::disconnect(b, 0, o, k);
            // The count ends at the first inlet where nothing was added. If the baseline is 5
            // routines and inlets 0 to 2 give 6, 6 and 5, the result is 2. A failed compile
            // returns -1 and ends it as well.
            if (fed != alone + 1) break;
            signal_inlets = k + 1;
        }
        ch.info("signal_inlets", signal_inlets);
        host::object_free(a);
        host::object_free(b);
    }
    ch.at("freeing");
    host::object_free(o);
    rt::run_main_queue();
    ch.discard_console();  // the creation cases report what creation posts
}

// ---------------------------------------------------------------- the parent's side

struct ClassReport {
    std::string name;
    int cases = 0, skipped = 0, hangs = 0;
    long long expected_errors = 0;
    std::vector<std::pair<std::string, std::string>> failures;  // case, reason
    std::vector<std::string> notes;
    std::map<std::string, long long> info;

    // The fallback stands in for facts a child never sent, for example because it crashed before
    // reaching them.
    long long get(const std::string& key, long long fallback) const {
        auto it = info.find(key);
        return it == info.end() ? fallback : it->second;
    }
};

std::string signal_name(int sig) {
    const char* d = strsignal(sig);
    return "signal " + std::to_string(sig) + (d ? " (" + std::string(d) + ")" : "");
}

// Runs `body` in a child process and folds its report into `rep`.
void run_child(ClassReport& rep, const std::string& first_case, const std::function<void(Child&)>& body) {
    if (rep.hangs >= kMaxHangs) {
        ++rep.skipped;
        return;
    }
    // Text still waiting in a buffer would be copied by the fork and could then be printed twice,
    // once by each process.
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    int fds[2];
    if (::pipe(fds) != 0) {
        rep.failures.push_back({first_case, "could not make a pipe for the check"});
        return;
    }
    pid_t pid = ::fork();
    if (pid < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        rep.failures.push_back({first_case, "could not fork for the check"});
        return;
    }
    if (pid == 0) {
        ::close(fds[0]);
        // Sends what the tested code prints to nowhere, so that it does not land in the middle of
        // the report. The events are not affected, as they have a pipe of their own.
        int null_fd = ::open("/dev/null", O_WRONLY);
        if (null_fd >= 0) {
            ::dup2(null_fd, STDOUT_FILENO);
            ::close(null_fd);
        }
        ::alarm(kCaseSeconds);
        {
            Child ch(fds[1]);
            rt::set_print_sink([](double, std::string_view, std::string_view) {});
            // Called while perform routines run, so it just adds to counters and keeps the first
            // culprit's name. A null culprit means the allocation was not made on behalf of a
            // particular object.
            rt::set_audio_allocation_handler([](std::size_t bytes, Object* culprit) {
                ++g_allocations.count;
                g_allocations.bytes += bytes;
                if (!g_allocations.culprit)
                    g_allocations.culprit = culprit ? host::object_class_name(culprit)->name : "the chain itself";
            });
            ch.begin(first_case);
            try {
                body(ch);
            } catch (const std::exception& e) {
                ch.fail(std::string("an exception escaped: ") + e.what());
            } catch (...) {
                ch.fail("an exception escaped");
            }
            // Sent after a caught exception too. That failure is already recorded, and without
            // this event the parent would add a second one for ending without finishing.
            ch.finish();
        }
        ::_exit(0);
    }
    ::close(fds[1]);

    // The pipe is drained before waiting for the child. A pipe holds a limited amount, so a child
    // with much to report would block in its write while the parent waited for it to exit.
    std::string data;
    bool killed = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kCaseSeconds + 5);
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p{fds[0], POLLIN, 0};
        // The time left is held at zero or above because poll takes a negative timeout to mean
        // waiting without limit.
        int r = ::poll(&p, 1, static_cast<int>(std::max<long long>(0, left.count())));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) {  // the child ignored its alarm
            ::kill(pid, SIGKILL);
            killed = true;
            break;
        }
        char buf[4096];
        ssize_t got = ::read(fds[0], buf, sizeof buf);
        if (got < 0 && errno == EINTR) continue;
        // A result of zero means that no process holds the writing end open any longer, which
        // normally happens when the child has ended, whether or not it finished its work.
        if (got <= 0) break;
        data.append(buf, static_cast<std::size_t>(got));
    }
    ::close(fds[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }

    // Starts with the first case's name so that a child dying before its first event is still
    // listed under the check that launched it.
    std::string current = first_case, step;
    bool done = false, began = false;
    std::size_t pos = 0;
    while (pos < data.size()) {
        std::size_t end = data.find('\n', pos);
        // A child killed in mid-write can leave a last line without its newline; what did arrive
        // is still read as an event.
        if (end == std::string::npos) end = data.size();
        std::string_view line(data.data() + pos, end - pos);
        pos = end + 1;
        if (line.size() < 2) continue;
        std::string text(line.substr(2));
        switch (line[0]) {
            // The step is cleared along with the change of case, so a crash early in the new case
            // does not name a step from the previous one.
            case 'c': current = text; step.clear(); ++rep.cases; began = true; break;
            case 'a': step = text; break;
            case 'f': rep.failures.push_back({current, text}); break;
            case 'n':
                // Many settings of one class can produce the same note, so it is kept once.
                if (std::find(rep.notes.begin(), rep.notes.end(), text) == rep.notes.end()) rep.notes.push_back(text);
                break;
            case 'e': rep.expected_errors += std::atoll(text.c_str()); break;
            case 'i': {
                auto space = text.find(' ');
                if (space != std::string::npos) rep.info[text.substr(0, space)] = std::atoll(text.c_str() + space + 1);
                break;
            }
            case 'd': done = true; break;
            default: break;
        }
    }
    if (!began) ++rep.cases;
    std::string during = step.empty() ? "" : " during: " + step;
    // Hangs are tested before other signals, since both the alarm and the parent's kill end the
    // child by a signal and would otherwise be called crashes.
    if (killed || (WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM)) {
        ++rep.hangs;
        rep.failures.push_back({current, "hung (no result within " + std::to_string(kCaseSeconds) + " s)" + during});
    } else if (WIFSIGNALED(status)) {
        rep.failures.push_back({current, "crashed with " + signal_name(WTERMSIG(status)) + during});
    } else if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
        rep.failures.push_back({current, "exited with status " + std::to_string(WEXITSTATUS(status)) + during});
    } else if (!done) {
        rep.failures.push_back({current, "ended without finishing" + during});
    }
}

// Tries integer, then float, then symbol, and accepts a number only if the whole word was used up.
// "12" is an integer, "1e3" stops the integer parse at the letter and becomes 1000.0, and "12a"
// stays a symbol.
Atom parse_token(const std::string& t) {
    char* end = nullptr;
    // The conversions set errno on overflow but do not clear it, so it is reset before each. An
    // integer too large for 64 bits falls through and is taken as a float.
    errno = 0;
    long long i = std::strtoll(t.c_str(), &end, 10);
    if (!t.empty() && *end == '\0' && errno == 0) return num(i);
    errno = 0;
    double d = std::strtod(t.c_str(), &end);
    if (!t.empty() && *end == '\0' && errno == 0) return real(d);
    return sym(t);
}

// The key alone is not enough: its first value must be there and not be zero.
bool is_undocumented(const rt::MethodInfo& m) {
    for (const auto& [key, value] : m.meta)
        if (std::string_view(key->name) == "undocumented" && !value.empty() && value[0].as_int() != 0) return true;
    return false;
}

ClassReport validate_class(const std::string& spec) {
    ClassReport rep;
    rep.name = spec;
    Subject s;
    {
        // Words are split on white space with no quoting, so "cycle~ 440" gives the class name and
        // one argument, and an argument cannot contain a space.
        std::vector<std::string> words;
        std::size_t p = 0;
        while (p < spec.size()) {
            while (p < spec.size() && std::isspace(static_cast<unsigned char>(spec[p]))) ++p;
            std::size_t q = p;
            while (q < spec.size() && !std::isspace(static_cast<unsigned char>(spec[q]))) ++q;
            if (q > p) words.push_back(spec.substr(p, q - p));
            p = q;
        }
        if (words.empty()) {
            rep.failures.push_back({"load", "no class name given"});
            return rep;
        }
        s.name = host::intern(words[0]);
        for (std::size_t k = 1; k < words.size(); ++k) s.base.push_back(parse_token(words[k]));
    }

    // Loading runs the module's entry point: first in a child, then here once it is known to work.
    run_child(rep, "load", [&](Child& ch) {
        std::string why;
        if (!rt::resolve_class(host::Namespace::box, s.name, &why)) ch.fail("cannot be found: " + why);
        ch.check_console(true, "while loading");
    });
    // Stops before the module is loaded into this process, because a crash here would end the
    // whole run along with the classes still waiting.
    if (!rep.failures.empty()) return rep;
    {
        host::ConsoleCapture quiet;  // the child has reported what loading posts
        std::string why;
        s.cls = rt::resolve_class(host::Namespace::box, s.name, &why);
        if (!s.cls) {
            rep.failures.push_back({"load", "cannot be found: " + why});
            return rep;
        }
    }
    // Done in the parent after loading, so the pointers in these lists are valid in each child
    // forked from here on.
    for (const auto& m : rt::class_method_list(s.cls))
        if (m.form != host::MethodForm::internal && !is_undocumented(m)) s.messages.push_back(m);
    s.attributes = rt::class_attribute_list(s.cls);

    run_child(rep, "set-up: creation and a first DSP compile", [&](Child& ch) { probe_case(ch, s); });
    // A child that crashed while creating the object sent no "created" fact, which reads as 0 here
    // and leads to the early return below.
    s.created = rep.get("created", 0) != 0;
    s.is_signal = rep.get("signal", 0) != 0;
    s.inlets = static_cast<int>(std::max(1LL, rep.get("inlets", 1)));
    // A signal class whose probe died before counting is treated as having one signal inlet, so
    // its DSP checks still run.
    s.signal_inlets = static_cast<int>(rep.get("signal_inlets", s.is_signal ? 1 : 0));

    run_child(rep, "new (no arguments)", [&](Child& ch) { plain_creation_case(ch, s, {}, !s.base.empty()); });
    if (!s.base.empty())
        run_child(rep, "new " + host::atoms_to_text(s.base), [&](Child& ch) { plain_creation_case(ch, s, s.base, false); });
    // Each argument list gets its own child, so a crash on one does not hide the result of the
    // others.
    for (const AtomVector& args : odd_creation_arguments(s))
        run_child(rep, "new " + host::atoms_to_text(args), [&](Child& ch) { odd_creation_case(ch, s, args); });
    if (!s.created) {
        std::string note = "cannot be created as \"" + creation_text(s, s.base) +
                           "\", so DSP, message and attribute checks were skipped";
        if (s.base.empty())
            note += "; give the creation arguments it needs with the class name, in one argument: \"" +
                    std::string(s.name->name) + " ARGS\"";
        rep.notes.push_back(note);
        return rep;
    }

    // A class with one signal inlet has three patterns, which makes 60 children and, with the
    // in-place half of each, up to 120 cases.
    if (s.is_signal)
        for (const Pattern& p : connection_patterns(s.signal_inlets))
            for (double sr : kSampleRates)
                for (std::int64_t n : kVectorSizes) {
                    std::string label = "dsp [" + p.name + "] " + number_text(sr) + " Hz, vector " + std::to_string(n);
                    run_child(rep, label + ", out of place", [&](Child& ch) { dsp_case(ch, s, p, sr, n, label); });
                }

    // The steps are built inside the child because those for attributes keep a reference to its
    // Child object. Signal classes go through the same list twice, with a new instance and a new
    // process for the second pass.
    auto barrage = [&](const std::string& name, const std::function<std::vector<Step>(Child&)>& make) {
        run_child(rep, name, [&](Child& ch) { barrage_case(ch, s, make(ch), false); });
        if (s.is_signal)
            run_child(rep, name + ", while DSP runs", [&](Child& ch) { barrage_case(ch, s, make(ch), true); });
    };
    for (const auto& m : s.messages) {
        Symbol* sel = m.selector;
        barrage("message \"" + std::string(sel->name) + "\" with wrong arguments",
                [&, sel](Child&) { return message_steps(s, sel); });
    }
    barrage("stray messages to every inlet", [&](Child&) { return stray_message_steps(s); });
    for (host::Attribute* a : s.attributes)
        barrage(std::string("attribute \"") + host::attr_name(a)->name + "\" with wrong and extreme values",
                [a](Child& ch) { return attribute_steps(ch, a); });
    return rep;
}

void print_report(const ClassReport& rep, std::ostream& out) {
    out << rep.name << ": " << rep.cases << " cases, ";
    if (rep.failures.empty()) out << "no failures";
    else out << rep.failures.size() << (rep.failures.size() == 1 ? " failure" : " failures");
    if (rep.expected_errors)
        out << " (" << rep.expected_errors << " console errors from deliberately wrong input, as expected)";
    out << "\n";
    // Failures whose reasons differ only in numbers are listed once, with the number of other cases.
    auto shape = [](const std::string& why) {
        std::string k;
        for (char c : why)
            if (!std::isdigit(static_cast<unsigned char>(c))) k += c;
            else if (k.empty() || k.back() != '#') k += '#';
        return k;
    };
    struct Group {
        std::string key, why;
        std::vector<std::string> cases;
    };
    // A list searched in order rather than a map, so that groups are printed in the order in which
    // their first failure occurred.
    std::vector<Group> groups;
    for (const auto& [c, why] : rep.failures) {
        std::string key = shape(why);
        auto it = std::find_if(groups.begin(), groups.end(), [&](const Group& g) { return g.key == key; });
        if (it == groups.end()) groups.push_back({key, why, {c}});
        else it->cases.push_back(c);
    }
    for (std::size_t k = 0; k < groups.size() && k < kMaxListed; ++k) {
        const auto& why = groups[k].why;
        const auto& cases = groups[k].cases;
        out << "  FAIL  " << cases[0] << ": " << why << "\n";
        if (cases.size() > 1) {
            // One case can fail several times for the same reason, so the example has to be a case
            // with another name; if there is none, only the count is printed.
            auto other = std::find_if(cases.begin(), cases.end(), [&](const std::string& c) { return c != cases[0]; });
            out << "        (also in " << cases.size() - 1 << " more case" << (cases.size() > 2 ? "s" : "");
            if (other != cases.end()) out << ", e.g. " << *other;
            out << ")\n";
        }
    }
    if (groups.size() > kMaxListed) out << "  ... and " << groups.size() - kMaxListed << " more kinds of failure\n";
    if (rep.skipped) out << "  " << rep.skipped << " checks skipped after " << rep.hangs << " hangs\n";
    for (const auto& n : rep.notes) out << "  note: " << n << "\n";
}

}  // namespace

int validate_classes(const std::vector<std::string>& specs, std::ostream& out) {
    // The registrations are made before any check forks, so the children inherit the built-in
    // classes and the sink and need not register them again.
    rt::register_builtins();
    register_sink_class();
    int failed = 0;
    for (const std::string& spec : specs) {
        ClassReport rep = validate_class(spec);
        print_report(rep, out);
        out.flush();
        // Counts classes and not single failures, so a class with 20 failures adds 1. Skipped
        // checks and notes do not affect the return value by themselves.
        if (!rep.failures.empty()) ++failed;
    }
    out << "validated " << specs.size() << (specs.size() == 1 ? " class" : " classes") << ": ";
    if (failed) out << failed << " with failures\n";
    else out << "no failures\n";
    return failed ? 1 : 0;
}

// Live control: readers on their own threads check each message against the patch and queue it;
// a clock of a small runtime object drains the queue on the scheduler thread.
#include "control.h"

#include <lo/lo.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "host/atomtext.h"
#include "host/clock.h"
#include "host/host.h"
#include "host/patch.h"

namespace {

// A message already checked and waiting for the scheduler thread. `args` holds its own copy of the
// atoms, since the reader's buffers are reused or gone by the time drain() sends it.
struct Pending {
    host::Object* box;
    int inlet;
    host::Symbol* selector;
    host::AtomVector args;
};

struct control_obj {
    host::Object head;
    LiveControl::State* state;
    host::Clock* clock;
};
host::Class* s_control_class = nullptr;

// Sets `clock` to null so that control_free can tell an object without one; the LiveControl
// constructor fills in both `state` and `clock` afterwards.
control_obj* control_new(host::Symbol*, host::Atoms) {
    auto* x = host::object_alloc<control_obj>(s_control_class);
    if (x) x->clock = nullptr;
    return x;
}
void control_free(control_obj* x) {
    if (x->clock) host::clock_free(x->clock);
}
void control_tick(control_obj* x);

}  // namespace

struct LiveControl::State {
    const host::Patch& patch;
    control_obj* object = nullptr;
    // Guards `queue` alone, which reader threads fill and the scheduler thread empties.
    std::mutex mutex;
    std::deque<Pending> queue;
    // Set by stop() and polled by the stdin reader; it is not cleared again. The OSC thread ends
    // through its own server calls instead.
    std::atomic<bool> stopping{false};
    std::thread stdin_reader;
    lo_server_thread osc = nullptr;
    host::AtomText* text = nullptr;  // used by the stdin reader only

    // Called on the reader threads. With 1005 ms played and logical time at 1000, queue_message
    // sets the clock 5 ms ahead; when logical time is already later, the delay is 0.
    std::function<double()> audio_ms;

    State(const host::Patch& p, std::function<double()> clock) : patch(p), audio_ms(std::move(clock)) {}

    void report(const std::string& what) { host::error(nullptr, "live input: %s", what.c_str()); }

    // Checks a target ("id" or "id:inlet" / "id" and an inlet) and queues the message. False, with
    // a report, when it is refused.
    bool queue_message(std::string_view id, int inlet, host::Atoms message) {
        host::Object* box = patch.object(id);
        if (!box) {
            report("no box \"" + std::string(id) + "\"");
            return false;
        }
        // With two inlets, 0 and 1 pass and 2 is refused.
        if (inlet < 0 || inlet >= host::object_inlet_count(box)) {
            report("box \"" + std::string(id) + "\" has no inlet " + std::to_string(inlet));
            return false;
        }
        Pending p{box, inlet, nullptr, {}};
        if (message.empty()) {
            p.selector = host::intern("bang");
        } else {
            // `args` is only a view that message_selector sets, so its atoms are copied into the
            // pending message before it is queued.
            host::Atoms args;
            p.selector = host::message_selector(message, &args);
            p.args.assign(args.begin(), args.end());
        }
        {
            // The message goes in before the clock is set, so the tick that follows finds it. The
            // lock ends with this block and is not held while the clock is set.
            std::lock_guard lock(mutex);
            queue.push_back(std::move(p));
        }
        // The scheduler's time is that of its last event; the message belongs to the audio clock's now.
        host::clock_delay(object->clock, std::max(0.0, audio_ms() - host::logical_time()));
        return true;
    }

    // Splits at semicolons and queues each piece by itself: a refused message makes the result
    // false, but the ones after it are still tried.
    bool submit_atoms(host::Atoms atoms) {
        bool ok = true;
        std::size_t start = 0;
        // Runs one past the end so that the last message needs no semicolon. For the atoms `a 1 ;
        // b 5`, k = 2 cuts out atoms 0 to 1 and k = 5 cuts out atoms 3 to 4.
        for (std::size_t k = 0; k <= atoms.size(); ++k) {
            if (k < atoms.size() && atoms[k].type != host::AtomType::semicolon) continue;
            host::Atoms msg = atoms.subspan(start, k - start);
            start = k + 1;
            // A blank line, a doubled semicolon or a trailing one leaves an empty piece, which is
            // not an error.
            if (msg.empty()) continue;
            if (!msg[0].is_symbol()) {
                report("a message starts with a box id, not " + host::atom_to_text(msg[0]));
                ok = false;
                continue;
            }
            std::string_view target = msg[0].v.s->name;
            int inlet = 0;
            // Splits at the first colon: "b:2" is box "b", inlet 2, while "b:1:2" is refused
            // because "1:2" is not wholly a number.
            if (auto colon = target.find(':'); colon != std::string_view::npos) {
                const std::string number(target.substr(colon + 1));
                char* end = nullptr;
                const long v = std::strtol(number.c_str(), &end, 10);
                // An empty string would otherwise read as 0, and `*end` catches trailing text. The
                // upper bound keeps the cast to int in range; the box's real inlet count is
                // checked in queue_message.
                if (number.empty() || *end || v < 0 || v > 100000) {
                    report("\"" + number + "\" is not an inlet number");
                    ok = false;
                    continue;
                }
                inlet = static_cast<int>(v);
                target = target.substr(0, colon);
            }
            // The call stands left of `&&` so that it runs even after an earlier message failed.
            ok = queue_message(target, inlet, msg.subspan(1)) && ok;
        }
        return ok;
    }

    // Takes the whole queue in one swap and sends outside the lock, so readers are not held up
    // while boxes handle messages. One tick can deliver several messages, in the order they were
    // queued.
    void drain() {
        std::deque<Pending> now;
        {
            std::lock_guard lock(mutex);
            now.swap(queue);
        }
        for (const Pending& p : now) host::object_send_to_inlet(p.box, p.inlet, p.selector, p.args);
    }

    void read_stdin() {
        std::string pending;
        char buf[4096];
        while (!stopping.load()) {
            pollfd fd{STDIN_FILENO, POLLIN, 0};
            // Waits at most 100 ms, so the loop sees `stopping` even when no input comes and
            // stop() can join the thread.
            const int r = poll(&fd, 1, 100);
            if (r <= 0) continue;
            const ssize_t got = read(STDIN_FILENO, buf, sizeof buf);
            if (got <= 0) return;  // end of input: the patch plays on
            // A read can end in the middle of a line; the rest stays in `pending` until its
            // newline arrives. "a 1\nb" submits "a 1" and keeps "b".
            pending.append(buf, static_cast<std::size_t>(got));
            for (std::size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
                submit_text(std::string_view(pending).substr(0, nl));
                pending.erase(0, nl + 1);
            }
        }
    }

    // Each line overwrites the one `text` object, so its atoms serve only until the next call;
    // queue_message has copied what it needs by then.
    bool submit_text(std::string_view line) {
        host::atomtext_set_text(text, line);
        return submit_atoms(host::atomtext_atoms(text));
    }

    // One OSC message: the path names the box and inlet, the arguments are the message.
    void osc_message(const char* path, const char* types, lo_arg** argv, int argc) {
        std::string_view p = path ? path : "";
        if (p.empty() || p[0] != '/' || p.size() < 2) {
            report("OSC address \"" + std::string(p) + "\" is not /<box-id>[/<inlet>]");
            return;
        }
        p.remove_prefix(1);
        int inlet = 0;
        std::string_view id = p;
        // "/b/2" gives box "b" and inlet 2; "/b" alone means inlet 0. In "/b/1/2" the number would
        // be "1/2", which is refused.
        if (auto slash = p.find('/'); slash != std::string_view::npos) {
            id = p.substr(0, slash);
            const std::string number(p.substr(slash + 1));
            char* end = nullptr;
            const long v = std::strtol(number.c_str(), &end, 10);
            if (number.empty() || *end || v < 0 || v > 100000) {
                report("OSC address \"" + std::string(path) + "\": \"" + number + "\" is not an inlet number");
                return;
            }
            inlet = static_cast<int>(v);
        }
        host::AtomVector atoms;
        // The message is queued only after all arguments convert, so one unsupported type drops it
        // whole. True and false, which carry no data, become 1 and 0.
        for (int k = 0; k < argc; ++k) {
            switch (types[k]) {
                case LO_INT32: atoms.push_back(host::Atom::of_int(argv[k]->i)); break;
                case LO_INT64: atoms.push_back(host::Atom::of_int(argv[k]->h)); break;
                case LO_FLOAT: atoms.push_back(host::Atom::of_float(argv[k]->f)); break;
                case LO_DOUBLE: atoms.push_back(host::Atom::of_float(argv[k]->d)); break;
                case LO_STRING:
                // liblo lays the characters out in place starting at `s`, so the address of that
                // member is the C string.
                case LO_SYMBOL: atoms.push_back(host::Atom::of_symbol(host::intern(&argv[k]->s))); break;
                case LO_TRUE: atoms.push_back(host::Atom::of_int(1)); break;
                case LO_FALSE: atoms.push_back(host::Atom::of_int(0)); break;
                default:
                    report(std::string("OSC message to ") + path + ": argument type '" + types[k] + "' is not supported");
                    return;
            }
        }
        queue_message(id, inlet, atoms);
    }
};

namespace {

// Defined down here because it needs the complete State.
void control_tick(control_obj* x) { x->state->drain(); }

// Returning 0 tells liblo that the message has been handled.
int osc_handler(const char* path, const char* types, lo_arg** argv, int argc, lo_message, void* data) {
    static_cast<LiveControl::State*>(data)->osc_message(path, types, argv, argc);
    return 0;
}
void osc_error(int num, const char* msg, const char* where) {
    host::error(nullptr, "live input: OSC error %d: %s%s%s", num, msg ? msg : "", where ? " at " : "", where ? where : "");
}

}  // namespace

LiveControl::LiveControl(const host::Patch& patch, std::function<double()> audio_ms)
    : s_(std::make_unique<State>(patch, std::move(audio_ms))) {
    // The class is registered once and shared by later LiveControl instances.
    if (!s_control_class) {
        s_control_class = host::class_new<control_new, control_free>("patchrun-live-control");
        host::class_register(s_control_class, host::Namespace::nobox);
    }
    s_->object = reinterpret_cast<control_obj*>(host::object_new(host::Namespace::nobox, host::intern("patchrun-live-control"), {}));
    // `state` must be in place before the clock can fire, since control_tick follows it without a
    // check.
    s_->object->state = s_.get();
    s_->object->clock = host::clock_new<control_tick>(host::as_object(s_->object));
    s_->text = host::atomtext_new();
}

// The readers must have ended before anything is freed: they use `text` and the object's clock.
// Freeing the object also frees that clock, through control_free.
LiveControl::~LiveControl() {
    stop();
    host::atomtext_free(s_->text);
    host::object_free(host::as_object(s_->object));
}

// OSC is set up first, so a port that cannot be opened returns before the stdin thread exists.
int LiveControl::start(bool read_stdin, int osc_port, std::string* error) {
    if (osc_port > 0) {
        s_->osc = lo_server_thread_new(std::to_string(osc_port).c_str(), osc_error);
        if (!s_->osc) {
            if (error) *error = "cannot listen for OSC on UDP port " + std::to_string(osc_port);
            return -1;
        }
        // A null path and null type string match every message, leaving osc_message to parse the
        // address. The handler is added before the server thread starts.
        lo_server_thread_add_method(s_->osc, nullptr, nullptr, osc_handler, s_.get());
        lo_server_thread_start(s_->osc);
    }
    if (read_stdin) s_->stdin_reader = std::thread([this] { s_->read_stdin(); });
    return 0;
}

// Can run again, as it does from the destructor: the thread is then no longer joinable and `osc`
// is null.
void LiveControl::stop() {
    s_->stopping.store(true);
    if (s_->stdin_reader.joinable()) s_->stdin_reader.join();
    if (s_->osc) {
        lo_server_thread_stop(s_->osc);
        lo_server_thread_free(s_->osc);
        s_->osc = nullptr;
    }
    // Comes last because a reader still running could set the clock again through queue_message.
    host::clock_unset(s_->object->clock);
}

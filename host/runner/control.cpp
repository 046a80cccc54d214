// Live control: readers on their own threads check each message against the patch and queue it;
// a clock of a small runtime object drains the queue on the scheduler thread.
#include "control.h"

#include <arpa/inet.h>
#include <lo/lo.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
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

// One checked message on its way from a reader thread to the scheduler thread. By the time it is
// queued, the box was found and the inlet was in range, so the drain delivers without checking
// again.
struct Pending {
    host::Object* box;
    int inlet;
    host::Symbol* selector;
    host::AtomVector args;
};

// The runtime object that owns the clock. `head` has to stay the first member: the constructor
// casts the result of object_new straight to this type.
struct control_obj {
    host::Object head;
    LiveControl::State* state;
    host::Clock* clock;
};
host::Class* s_control_class = nullptr;

// Takes no arguments; LiveControl's constructor fills in `state` and `clock` afterwards. The clock
// is nulled here so that control_free can tell whether there is one to free.
control_obj* control_new(host::Symbol*, host::Atoms) {
    auto* x = host::object_alloc<control_obj>(s_control_class);
    if (x) x->clock = nullptr;
    return x;
}
void control_free(control_obj* x) {
    if (x->clock) host::clock_free(x->clock);
}
// Declared ahead because its body needs the complete LiveControl::State, which is defined below.
void control_tick(control_obj* x);

}  // namespace

struct LiveControl::State {
    const host::Patch& patch;
    control_obj* object = nullptr;
    // Guards `queue` only, which both readers fill and the scheduler thread empties.
    std::mutex mutex;
    std::deque<Pending> queue;
    std::atomic<bool> stopping{false};
    std::thread stdin_reader;
    int osc_socket = -1;  // the bound UDP socket, or -1
    std::thread osc_reader;
    host::AtomText* text = nullptr;  // used by the stdin reader only

    std::function<void()> quit;  // what "quit" on stdin does (set before start)

    explicit State(const host::Patch& p) : patch(p) {}

    void report(const std::string& what) { host::error(nullptr, "live input: %s", what.c_str()); }

    // A name as a report shows it: past 200 characters it is cut (at a character boundary) and its
    // length given, so that a 60,000-character OSC address does not fill the console.
    static std::string shown(std::string_view name) {
        constexpr std::size_t kLongest = 200;
        if (name.size() <= kLongest) return std::string(name);
        // Here name[200] exists, as the size is above 200. The loop steps back over UTF-8
        // continuation bytes: when a two-byte character fills bytes 199 and 200, the cut moves to
        // 199 and the whole character is left out.
        std::size_t cut = kLongest;
        while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
        return std::string(name.substr(0, cut)) + "... (" + std::to_string(name.size()) + " characters)";
    }

    // Checks a target ("id" or "id:inlet" / "id" and an inlet) and queues the message. False, with
    // a report, when it is refused.
    bool queue_message(std::string_view id, int inlet, host::Atoms message) {
        host::Object* box = patch.object(id);
        if (!box) {
            report("no box \"" + shown(id) + "\"");
            return false;
        }
        if (inlet < 0 || inlet >= host::object_inlet_count(box)) {
            report("box \"" + shown(id) + "\" has no inlet " + std::to_string(inlet));
            return false;
        }
        // The atoms are copied into the entry because the caller's span does not outlast the call:
        // the stdin reader reuses its text for the next line, and the OSC reader's vector is a
        // local.
        Pending p{box, inlet, nullptr, {}};
        if (message.empty()) {
            p.selector = host::intern("bang");
        } else {
            host::Atoms args;
            p.selector = host::message_selector(message, &args);
            p.args.assign(args.begin(), args.end());
        }
        {
            // The message is in the queue before the clock is armed, so the tick that follows
            // finds it. The lock is dropped first and is not held during the call into the clock.
            // If several messages arrive before one tick, that tick delivers them together.
            std::lock_guard lock(mutex);
            queue.push_back(std::move(p));
        }
        // At once: a clock armed off the scheduler thread starts from the audio clock's time.
        host::clock_delay(object->clock, 0.0);
        return true;
    }

    // Splits the atoms at semicolons and queues each part as its own message. A bad part is
    // reported and skipped while the others still go out; the result is false when at least one
    // was refused.
    bool submit_atoms(host::Atoms atoms) {
        bool ok = true;
        std::size_t start = 0;
        // Runs one step past the last atom so that a final message without a semicolon is handled
        // too. For "tone 440; show hi" the semicolon is atom 2: k = 2 yields atoms 0 to 1, then k
        // = 5 yields atoms 3 to 4.
        for (std::size_t k = 0; k <= atoms.size(); ++k) {
            if (k < atoms.size() && atoms[k].type != host::AtomType::semicolon) continue;
            host::Atoms msg = atoms.subspan(start, k - start);
            start = k + 1;
            // Doubled or trailing semicolons and blank lines give empty parts, which are passed
            // over without a report.
            if (msg.empty()) continue;
            if (!msg[0].is_symbol()) {
                report("a message starts with a box id, not " + shown(host::atom_to_text(msg[0])));
                ok = false;
                continue;
            }
            // The view may be kept and cut down freely, since a symbol's text lives for the whole
            // process.
            std::string_view target = msg[0].v.s->name;
            int inlet = 0;
            if (auto colon = target.find(':'); colon != std::string_view::npos) {
                const std::string number(target.substr(colon + 1));
                char* end = nullptr;
                const long v = std::strtol(number.c_str(), &end, 10);
                // An empty number needs its own test, because strtol then leaves `end` at the
                // terminator and *end looks like a full match. "gain:1" gives inlet 1; "gain:" and
                // "gain:1x" are refused. The upper limit keeps the cast to int lossless; the box's
                // real inlet count is checked in queue_message.
                if (number.empty() || *end || v < 0 || v > 100000) {
                    report("\"" + shown(number) + "\" is not an inlet number");
                    ok = false;
                    continue;
                }
                inlet = static_cast<int>(v);
                target = target.substr(0, colon);
            }
            // The call stands before `&& ok` so that it still runs after an earlier part has
            // failed.
            ok = queue_message(target, inlet, msg.subspan(1)) && ok;
        }
        return ok;
    }

    // Runs on the scheduler thread from control_tick. The queue is swapped out under the lock and
    // delivered without it, in order of arrival, so readers are not held up while boxes react.
    // Whatever is queued meanwhile arms the clock again and goes out with a later tick; an empty
    // queue does nothing.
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
            // The 100 ms limit lets the loop look at `stopping` again when no input comes, which
            // bounds how long stop() waits in join.
            const int r = poll(&fd, 1, 100);
            if (r <= 0) continue;
            const ssize_t got = read(STDIN_FILENO, buf, sizeof buf);
            if (got <= 0) {
                // End of input: the patch plays on. At a terminal (Ctrl-D) that is worth saying.
                if (isatty(STDIN_FILENO))
                    host::post(nullptr, "live input: end of input; the patch plays on (Ctrl-C or SIGTERM stops it)");
                return;
            }
            pending.append(buf, static_cast<std::size_t>(got));
            // One read may hold several lines or part of one. After "a 1\nb" the line "a 1" is
            // submitted and "b" stays in `pending` until its newline arrives. The line is erased
            // only after submit_text returns, because the view points into `pending`.
            for (std::size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
                submit_text(std::string_view(pending).substr(0, nl));
                pending.erase(0, nl + 1);
            }
        }
    }

    // Runs on the stdin reader's thread, the only user of `text`. OSC messages build their atoms
    // directly and do not pass through here.
    bool submit_text(std::string_view line) {
        host::atomtext_set_text(text, line);
        host::Atoms atoms = host::atomtext_atoms(text);
        // "help" or "quit" alone on a line is a command (a box of that name still takes "help bang").
        if (atoms.size() == 1 && atoms[0].is_symbol()) {
            const std::string_view word = atoms[0].v.s->name;
            if (word == "help") return print_help(), true;
            if (word == "quit") {
                host::post(nullptr, "live input: quit");
                // Called on the stdin reader's own thread, so the callback must not call stop()
                // itself: that would make the thread join itself. It should signal another thread
                // to do so.
                if (quit) quit();
                return true;
            }
        }
        return submit_atoms(atoms);
    }

    // What "help" prints: the forms a line takes and the boxes of the patch, with their classes and
    // inlet counts.
    void print_help() {
        std::string boxes;
        for (const auto& b : patch.boxes()) {
            if (!boxes.empty()) boxes += ", ";
            // A box without an object counts as having no inlets. The range is printed only from
            // two inlets up, so two inlets read "inlets 0 to 1".
            const int inlets = b.object ? host::object_inlet_count(b.object) : 0;
            boxes += b.id + " (" + b.class_name->name + (inlets > 1 ? ", inlets 0 to " + std::to_string(inlets - 1) : "") + ")";
        }
        host::post(nullptr,
                   "live input: a line holds messages separated by \";\", each \"<box-id>[:<inlet>] <message ...>\" "
                   "(\"gain:1 0.3\", \"tone 440; show hi\"; a box id alone sends bang); \"help\" shows this, "
                   "\"quit\" stops the run");
        host::post(nullptr, "live input: boxes: %s", boxes.empty() ? "none" : boxes.c_str());
    }

    // One OSC message: the path names the box and inlet, the arguments are the message.
    void osc_message(const char* path, const char* types, lo_arg** argv, int argc) {
        std::string_view p = path ? path : "";
        if (p.empty() || p[0] != '/' || p.size() < 2) {
            report("OSC address \"" + shown(p) + "\" is not /<box-id>[/<inlet>]");
            return;
        }
        p.remove_prefix(1);
        int inlet = 0;
        std::string_view id = p;
        // "/gain/1" gives box "gain" and inlet 1; "/gain" means inlet 0. Everything after the
        // second slash must be the number, so "/gain/1/2" is refused.
        if (auto slash = p.find('/'); slash != std::string_view::npos) {
            id = p.substr(0, slash);
            const std::string number(p.substr(slash + 1));
            char* end = nullptr;
            const long v = std::strtol(number.c_str(), &end, 10);
            if (number.empty() || *end || v < 0 || v > 100000) {
                report("OSC address \"" + shown(path) + "\": \"" + shown(number) + "\" is not an inlet number");
                return;
            }
            inlet = static_cast<int>(v);
        }
        host::AtomVector atoms;
        for (int k = 0; k < argc; ++k) {
            switch (types[k]) {
                case LO_INT32: atoms.push_back(host::Atom::of_int(argv[k]->i)); break;
                case LO_INT64: atoms.push_back(host::Atom::of_int(argv[k]->h)); break;
                case LO_FLOAT: atoms.push_back(host::Atom::of_float(argv[k]->f)); break;
                case LO_DOUBLE: atoms.push_back(host::Atom::of_float(argv[k]->d)); break;
                case LO_STRING:
                // In lo_arg the string's characters lie in place, so the address of `s` is the
                // text itself. Interning gives it a life beyond the lo_message, which osc_packet
                // frees right after this call.
                case LO_SYMBOL: atoms.push_back(host::Atom::of_symbol(host::intern(&argv[k]->s))); break;
                case LO_TRUE: atoms.push_back(host::Atom::of_int(1)); break;
                case LO_FALSE: atoms.push_back(host::Atom::of_int(0)); break;
                default:
                    // One unsupported argument drops the whole message, as nothing is queued until
                    // all arguments are converted.
                    report("OSC message to " + shown(path) + ": argument type '" + types[k] + "' is not supported");
                    return;
            }
        }
        queue_message(id, inlet, atoms);
    }

    // One UDP packet: a message, or a bundle of elements (messages or bundles, at most 8 deep),
    // whose time tag is not looked at: everything is sent at once.
    void osc_packet(char* data, std::size_t size, int depth) {
        // Comparing 8 bytes includes the literal's closing NUL. The header is 16 bytes: this tag
        // and the 8-byte time tag.
        if (size >= 16 && std::memcmp(data, "#bundle", 8) == 0) {
            if (depth >= 8) return report("OSC bundle nested more than 8 deep");
            // Each element is a 4-byte big-endian length and its data. In a 32-byte bundle with
            // one 12-byte element, the length is read at 16, the data starts at 20, and `at` ends
            // at 32. Since at + 4 <= size held, `size - at` below cannot wrap. Elements before an
            // overlong one have already been sent.
            for (std::size_t at = 16; at + 4 <= size;) {
                const auto* b = reinterpret_cast<const unsigned char*>(data + at);
                const std::size_t n = static_cast<std::size_t>(b[0]) << 24 | b[1] << 16 | b[2] << 8 | b[3];
                at += 4;
                if (n > size - at) return report("OSC bundle element longer than its bundle");
                osc_packet(data + at, n, depth + 1);
                at += n;
            }
            return;
        }
        int result = 0;
        const char* path = lo_get_path(data, static_cast<ssize_t>(size));
        lo_message m = path ? lo_message_deserialise(data, size, &result) : nullptr;
        if (!m) return report("malformed OSC message ignored");
        osc_message(path, lo_message_get_types(m), lo_message_get_argv(m), lo_message_get_argc(m));
        lo_message_free(m);
    }

    void read_osc() {
        // Larger than a UDP datagram can be, so recv does not truncate one.
        std::vector<char> packet(65536);
        while (!stopping.load()) {
            pollfd fd{osc_socket, POLLIN, 0};
            if (poll(&fd, 1, 100) <= 0) continue;
            const ssize_t got = recv(osc_socket, packet.data(), packet.size(), 0);
            // Unlike on stdin, a result of 0 is just an empty datagram, and the loop goes on.
            if (got > 0) osc_packet(packet.data(), static_cast<std::size_t>(got), 0);
        }
    }
};

namespace {

void control_tick(control_obj* x) { x->state->drain(); }

}  // namespace

LiveControl::LiveControl(const host::Patch& patch) : s_(std::make_unique<State>(patch)) {
    // The class is registered once per process; later LiveControl instances reuse it.
    if (!s_control_class) {
        s_control_class = host::class_new<control_new, control_free>("patchrun-live-control");
        host::class_register(s_control_class, host::Namespace::nobox);
    }
    s_->object = reinterpret_cast<control_obj*>(host::object_new(host::Namespace::nobox, host::intern("patchrun-live-control"), {}));
    // State is held by unique_ptr, so this address stays the same for the object's whole life.
    // Clock and text must exist before start() launches the readers that use them.
    s_->object->state = s_.get();
    s_->object->clock = host::clock_new<control_tick>(host::as_object(s_->object));
    s_->text = host::atomtext_new();
}

// The readers are joined before the text and the clock they use go away. Freeing the object also
// frees its clock, through control_free.
LiveControl::~LiveControl() {
    stop();
    host::atomtext_free(s_->text);
    host::object_free(host::as_object(s_->object));
}

namespace {

// The address of a bound socket as "host:port" ("[host]:port" for IPv6).
std::string socket_address(int fd, bool* loopback) {
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    *loopback = false;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return "?";
    char host[INET6_ADDRSTRLEN] = "?";
    if (a.ss_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(&a);
        inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
        *loopback = (ntohl(in->sin_addr.s_addr) >> 24) == 127;
        return std::string(host) + ":" + std::to_string(ntohs(in->sin_port));
    }
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&a);
    inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
    *loopback = IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr);
    // The brackets keep the address's own colons apart from the one before the port, as in
    // "[::1]:9000".
    std::string out(1, '[');
    out.append(host).append("]:").append(std::to_string(ntohs(in6->sin6_port)));
    return out;
}

// A UDP socket bound to `host` and `port`, or -1 with the reason.
int bind_udp(const std::string& host, int port, std::string* why) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    if (int r = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found); r != 0) {
        *why = gai_strerror(r);
        return -1;
    }
    // Only the first address found is tried. SOCK_CLOEXEC keeps the socket from being inherited by
    // programs the process executes.
    int fd = socket(found->ai_family, found->ai_socktype | SOCK_CLOEXEC, found->ai_protocol);
    if (fd < 0 || bind(fd, found->ai_addr, found->ai_addrlen) != 0) {
        *why = std::strerror(errno);
        // Closed only after errno has been turned into text, since close may overwrite it.
        if (fd >= 0) close(fd);
        fd = -1;
    }
    freeaddrinfo(found);
    return fd;
}

}  // namespace

void LiveControl::on_quit(std::function<void()> quit) { s_->quit = std::move(quit); }

// A port of 0 or less means no OSC. The socket is bound before either thread starts, so a return
// of -1 leaves no reader running.
int LiveControl::start(bool read_stdin, const std::string& osc_host, int osc_port, std::string* error) {
    if (osc_port > 0) {
        std::string why;
        s_->osc_socket = bind_udp(osc_host, osc_port, &why);
        if (s_->osc_socket < 0) {
            if (error) *error = "cannot listen for OSC on " + osc_host + ":" + std::to_string(osc_port) + ": " + why;
            return -1;
        }
        s_->osc_reader = std::thread([this] { s_->read_osc(); });
    }
    if (read_stdin) s_->stdin_reader = std::thread([this] { s_->read_stdin(); });
    return 0;
}

std::string LiveControl::osc_address(bool* loopback) const {
    // Without an OSC socket the address is empty and `loopback` comes out true.
    bool local = true;
    std::string where = s_->osc_socket >= 0 ? socket_address(s_->osc_socket, &local) : "";
    if (loopback) *loopback = local;
    return where;
}

// The order matters: the flag goes up before the joins, the socket closes once its reader has
// ended, and the clock is unset last because a live reader could arm it again. A second call, as
// from the destructor, finds nothing left to join or close. The flag is not lowered again, so
// readers started afterwards would end at once.
void LiveControl::stop() {
    s_->stopping.store(true);
    if (s_->stdin_reader.joinable()) s_->stdin_reader.join();
    if (s_->osc_reader.joinable()) s_->osc_reader.join();
    if (s_->osc_socket >= 0) {
        close(s_->osc_socket);
        s_->osc_socket = -1;
    }
    host::clock_unset(s_->object->clock);
}

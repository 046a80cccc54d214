// Patch files: parsed completely and checked first, then built; a failure frees what was built.
#include "host/patch.h"

#include <array>
#include <fstream>
#include <map>
#include <sstream>

#include "engine.h"
#include "host/runtime.h"
#include "internal.h"
#include "text_syntax.h"

namespace host {
namespace {

// Turns patch text into connected objects and schedules the timed messages written in it.
// load_file reads the bytes and load_text does the rest: tokens are split into statements, Builder
// checks them and fills box, connection and message records, then the objects are created in box
// order and connected. Connections and timed messages refer to boxes by index, so the order of the
// boxes must hold from parsing on. schedule_timed_messages hands the messages to the scheduler
// under the guard of alive_, which the destructor drops before it frees the objects.
struct Statement {
    std::vector<Atom> atoms;
    int line = 0;
};

// Cuts the token stream at semicolons. Empty statements, as in ";;", are dropped, so every
// statement returned has at least one atom and parse can read a[0] without a check. Tokens left
// after the last ";" are not returned; they set the trailing error, which starts with a line
// number because load_text puts the file name and a colon before it.
std::vector<Statement> split_statements(const std::vector<TextToken>& tokens, std::string* trailing_error) {
    std::vector<Statement> out;
    Statement cur;
    for (const auto& t : tokens) {
        if (t.atom.type == AtomType::semicolon) {
            if (!cur.atoms.empty()) out.push_back(std::move(cur));
            cur = Statement{};
            continue;
        }
        if (cur.atoms.empty()) cur.line = t.line;
        cur.atoms.push_back(t.atom);
    }
    if (!cur.atoms.empty()) *trailing_error = std::to_string(cur.line) + ": statement not ended by \";\"";
    return out;
}

bool is_whole_number(const Atom& a) { return a.type == AtomType::integer; }

// Parses and checks statements without creating an object; load_text does that afterwards from the
// records. The id map lives as long as the Builder, so one instance serves one patch text.
class Builder {
public:
    Builder(std::string file_name) : file_(std::move(file_name)) {}

    // Keeps the first error and ignores later ones. It returns false so that a check can report
    // and leave parse in one statement.
    bool fail(int line, const std::string& what) {
        if (error_.empty()) error_ = file_ + ":" + std::to_string(line) + ": " + what;
        return false;
    }

    // Works in a single pass, so a box must be declared before a name, connect or at statement
    // refers to it. The results go into the caller's vectors; connection_lines runs parallel to
    // connections, entry for entry, to give errors found while connecting their line. On failure
    // the vectors keep what was read so far.
    bool parse(const std::vector<Statement>& statements, std::vector<Patch::Box>& boxes,
               std::vector<std::string>& comments, std::vector<Patch::TimedMessage>& timed,
               std::vector<std::array<std::size_t, 4>>& connections, std::vector<int>& connection_lines) {
        for (const auto& st : statements) {
            const auto& a = st.atoms;
            if (!a[0].is_symbol()) return fail(st.line, "a statement starts with a keyword, not " + atom_to_text(a[0]));
            std::string_view kw = a[0].v.s->name;
            if (kw == "box") {
                if (a.size() < 3 || !a[1].is_symbol() || !a[2].is_symbol())
                    return fail(st.line, "box needs an id and a class name");
                std::string id = a[1].v.s->name;
                // The colon is reserved because "at" uses it to separate a box id from an inlet
                // number.
                if (id.find(':') != std::string::npos) return fail(st.line, "box id \"" + id + "\" may not contain \":\"");
                if (ids_.count(id)) return fail(st.line, "box id \"" + id + "\" is used twice");
                // The index is taken before the push_back below, so it equals the position the new
                // box gets.
                ids_[id] = boxes.size();
                Patch::Box b;
                b.id = id;
                b.class_name = a[2].v.s;
                b.args.assign(a.begin() + 3, a.end());
                b.line = st.line;
                boxes.push_back(std::move(b));
            } else if (kw == "name") {
                if (a.size() != 3 || !a[1].is_symbol() || !a[2].is_symbol())
                    return fail(st.line, "name needs a box id and one scripting name");
                auto it = ids_.find(a[1].v.s->name);
                if (it == ids_.end()) return fail(st.line, std::string("no box \"") + a[1].v.s->name + "\"");
                // Names are compared as symbol pointers. The box being named is searched too, so
                // giving a box the same name twice is refused, while a different second name
                // replaces the first.
                for (const auto& b : boxes)
                    if (b.scripting_name == a[2].v.s)
                        return fail(st.line, std::string("scripting name \"") + a[2].v.s->name + "\" is in use");
                boxes[it->second].scripting_name = a[2].v.s;
            } else if (kw == "connect") {
                if (a.size() != 5 || !a[1].is_symbol() || !is_whole_number(a[2]) || !a[3].is_symbol() ||
                    !is_whole_number(a[4]))
                    return fail(st.line, "connect needs <id> <outlet> <id> <inlet>");
                auto from = ids_.find(a[1].v.s->name);
                auto to = ids_.find(a[3].v.s->name);
                if (from == ids_.end()) return fail(st.line, std::string("no box \"") + a[1].v.s->name + "\"");
                if (to == ids_.end()) return fail(st.line, std::string("no box \"") + a[3].v.s->name + "\"");
                // Negative indices must go before the casts below, where -1 would become a huge
                // unsigned number. The upper bound depends on the object and is checked in
                // load_text once it exists.
                if (a[2].v.i < 0 || a[4].v.i < 0) return fail(st.line, "outlet and inlet indices start at 0");
                connections.push_back({from->second, static_cast<std::size_t>(a[2].v.i), to->second,
                                       static_cast<std::size_t>(a[4].v.i)});
                connection_lines.push_back(st.line);
            } else if (kw == "comment") {
                comments.push_back(atoms_to_text(Atoms(a).subspan(1)));
            } else if (kw == "at") {
                if (a.size() < 3 || !a[1].is_number() || !a[2].is_symbol())
                    return fail(st.line, "at needs a time in ms, a box id and a message");
                double t = a[1].as_float();
                // Written as a negation so that NaN, which fails each comparison, is refused too;
                // the second test stops infinity.
                if (!(t >= 0.0) || t > 1e15) return fail(st.line, "the time of a message is a finite number of ms >= 0");
                std::string target = a[2].v.s->name;
                int inlet = 0;
                // "osc:2" is split into the box id "osc" and inlet 2; without a colon the message
                // goes to inlet 0.
                if (auto colon = target.find(':'); colon != std::string::npos) {
                    std::string n = target.substr(colon + 1);
                    target.resize(colon);
                    char* end = nullptr;
                    long v = std::strtol(n.c_str(), &end, 10);
                    // An empty number ("osc:") and trailing characters ("osc:2x") are refused, and
                    // the upper limit keeps the cast to int exact.
                    if (n.empty() || *end != '\0' || v < 0 || v > 100000)
                        return fail(st.line, "\"" + n + "\" is not an inlet number");
                    inlet = static_cast<int>(v);
                }
                auto it = ids_.find(target);
                if (it == ids_.end()) return fail(st.line, "no box \"" + target + "\"");
                Atoms msg = Atoms(a).subspan(3);
                if (msg.empty()) return fail(st.line, "at needs a message after the box id");
                for (const Atom& m : msg)
                    if (m.is_separator()) return fail(st.line, "a timed message is one message (no \",\")");
                Patch::TimedMessage tm;
                tm.time_ms = t;
                tm.box = it->second;
                tm.inlet = inlet;
                Atoms args;
                // args is a view into the statement's atoms, which do not outlive the load, so the
                // next line copies them into the record.
                tm.selector = message_selector(msg, &args);
                tm.args.assign(args.begin(), args.end());
                tm.line = st.line;
                timed.push_back(std::move(tm));
            } else {
                return fail(st.line, "unknown statement \"" + std::string(kw) +
                                         "\" (expected box, name, connect, comment or at)");
            }
        }
        return true;
    }

    const std::string& error() const { return error_; }

private:
    std::string file_;
    std::string error_;
    std::map<std::string, std::size_t> ids_;
};

// Frees in reverse order of creation and clears each pointer. Clearing matters because a failed
// load_text calls this and the Patch destructor then calls it again on the same boxes.
void free_boxes(std::vector<Patch::Box>& boxes) {
    for (auto it = boxes.rbegin(); it != boxes.rend(); ++it) {
        if (it->object) object_free(it->object);
        it->object = nullptr;
    }
}

}  // namespace

// Splits a message into its selector and arguments. "set 3" gives the selector set with the
// argument 3; "5" gives int with 5 kept as the argument; "1 2" gives list with both numbers; an
// empty message gives bang. args views the caller's atoms.
Symbol* message_selector(Atoms message, Atoms* args) {
    const auto& cs = common_symbols();
    if (message.empty()) {
        *args = {};
        return cs.bang;
    }
    if (message[0].is_symbol()) {
        *args = message.subspan(1);
        return message[0].v.s;
    }
    *args = message;
    if (message.size() == 1 && message[0].type == AtomType::integer) return cs.int_;
    if (message.size() == 1 && message[0].type == AtomType::real) return cs.float_;
    return cs.list;
}

std::unique_ptr<Patch> Patch::load_file(const std::filesystem::path& file, std::string* error) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        if (error) *error = file.string() + ": cannot open the patch file";
        return nullptr;
    }
    std::ostringstream text;
    text << in.rdbuf();
    return load_text(text.str(), file.string(), error);
}

// Nothing is created until the whole text has passed parsing. Each failure path after that frees
// the objects made so far and returns null, with the reason in error when the caller passed one.
std::unique_ptr<Patch> Patch::load_text(std::string_view text, std::string_view file_name, std::string* error) {
    runtime::register_builtins();
    std::string trailing;
    auto statements = split_statements(tokenize(text), &trailing);
    std::unique_ptr<Patch> p(new Patch);
    p->file_name_ = std::string(file_name);
    auto report = [&](const std::string& e) {
        if (error) *error = e;
        return nullptr;
    };
    if (!trailing.empty()) return report(p->file_name_ + ":" + trailing);

    Builder b(p->file_name_);
    std::vector<std::array<std::size_t, 4>> connections;
    std::vector<int> connection_lines;
    if (!b.parse(statements, p->boxes_, p->comments_, p->timed_, connections, connection_lines))
        return report(b.error());

    // Build the boxes; console lines of a failed creation become part of the error.
    for (auto& box : p->boxes_) {
        std::string why;
        if (!runtime::resolve_class(Namespace::box, box.class_name, &why)) {
            free_boxes(p->boxes_);
            return report(p->file_name_ + ":" + std::to_string(box.line) + ": box \"" + box.id + "\": " + why);
        }
        std::vector<ConsoleLine> lines;
        Object* o = nullptr;
        {
            // The inner block ends the capture before the lines are written to the console below,
            // so they are not captured again.
            ConsoleCapture capture;
            o = object_new(Namespace::box, box.class_name, box.args);
            lines = capture.lines();
        }
        for (const auto& l : lines) console_write(l.level, nullptr, l.source + ": " + l.text);
        if (!o) {
            // The last captured line is taken as the reason, as the one closest to the failure.
            std::string reason = lines.empty() ? "the object refused its arguments" : lines.back().text;
            free_boxes(p->boxes_);
            return report(p->file_name_ + ":" + std::to_string(box.line) + ": cannot create box \"" + box.id +
                          "\" (" + box.class_name->name + "): " + reason);
        }
        box.object = o;
    }
    // Connecting waits until all the boxes exist, since a connection may run from a later box to
    // an earlier one.
    for (std::size_t k = 0; k < connections.size(); ++k) {
        auto [from, outlet, to, inlet] = connections[k];
        Object* fo = p->boxes_[from].object;
        Object* to_obj = p->boxes_[to].object;
        std::string what;
        if (static_cast<int>(outlet) >= object_outlet_count(fo))
            what = "box \"" + p->boxes_[from].id + "\" has no outlet " + std::to_string(outlet);
        else if (static_cast<int>(inlet) >= 0 && !object_inlet_at(to_obj, static_cast<int>(inlet)))
            what = "box \"" + p->boxes_[to].id + "\" has no inlet " + std::to_string(inlet);
        else if (connect(fo, static_cast<int>(outlet), to_obj, static_cast<int>(inlet)) != 0)
            what = "cannot connect (is the connection made twice?)";
        if (!what.empty()) {
            free_boxes(p->boxes_);
            return report(p->file_name_ + ":" + std::to_string(connection_lines[k]) + ": " + what);
        }
    }
    return p;
}

// alive_ goes first, so a timed message still waiting in the scheduler finds its weak pointer
// expired and does not touch the freed objects.
Patch::~Patch() {
    alive_.reset();
    free_boxes(boxes_);
}

// Ids are searched through completely before scripting names, so an id wins over another box's
// equal scripting name. Returns null when neither matches.
Object* Patch::object(std::string_view id_or_name) const {
    for (const auto& b : boxes_)
        if (b.id == id_or_name) return b.object;
    for (const auto& b : boxes_)
        if (b.scripting_name && id_or_name == b.scripting_name->name) return b.object;
    return nullptr;
}

// The time is read once, so the messages keep their spacing: at 1000 ms, a message written for 250
// is scheduled at 1250. The callbacks hold pointers into timed_, which must therefore not change
// after this call.
void Patch::schedule_timed_messages() {
    double start = scheduler().now();
    for (const auto& tm : timed_) {
        Object* o = boxes_[tm.box].object;
        const TimedMessage* m = &tm;
        std::weak_ptr<bool> alive = alive_;
        runtime::schedule_at(start + tm.time_ms, [o, m, alive] {
            if (alive.lock()) object_send_to_inlet(o, m->inlet, m->selector, m->args);
        });
    }
}

// The result is relative to the start of the patch, not to the scheduler's clock, and is 0 when
// there are no timed messages.
double Patch::last_message_time() const {
    double t = 0;
    for (const auto& tm : timed_) t = std::max(t, tm.time_ms);
    return t;
}

}  // namespace host

// Patch files: parsed completely and checked first (subpatcher files included), then built into a
// patcher hierarchy; a failure frees what was built. Saving writes the hierarchy back.
#include "host/patch.h"

#include <algorithm>
#include <array>
#include <map>
#include <memory>

#include "patch/box_data.h"
#include "core/scheduler.h"
#include "host/clock.h"
#include "host/files.h"
#include "host/runtime.h"
#include "core/internal.h"
#include "core/services.h"
#include "core/text_syntax.h"

namespace host {
namespace fs = std::filesystem;

namespace {

// Limits that keep a hostile or broken patch from exhausting the stack or memory. A load counts
// everything it makes, the loads that objects make while they are built included (voices, spectral
// inner patches): the depth of the patcher being built, the patchers and the boxes.
constexpr int kMaxPatcherDepth = 32;         // the top-level patcher is at depth 0
constexpr std::size_t kMaxPatchers = 10000;  // patchers in one load
// Inline and file subpatchers count as boxes too, through count_box, besides counting as patchers.
constexpr std::size_t kMaxBoxes = 250000;    // boxes in one load, subpatcher boxes included
constexpr std::size_t kMaxPatchFileBytes = std::size_t{256} << 20;  // room for the data a box saves (a full recorder)

// The outermost load in progress on this thread and the loads nested in it.
struct LoadBudget {
    int loads = 0;           // loads in progress
    int building_depth = 0;  // depth of the patcher being built
    std::size_t patchers = 0;
    std::size_t boxes = 0;
};
// Kept per thread rather than passed along, because a nested load starts inside an object's
// constructor, which has no parameter to carry the budget through. Loads on different threads
// count separately.
thread_local LoadBudget t_budget;

// One load: the outermost starts a new budget; a nested one sits one level below the patcher being
// built, whose object is loading it.
class LoadScope {
public:
    LoadScope() {
        // This is the one place where the counts go back to zero. A nested load finds loads above
        // 0 and adds to the totals of the outer one, so objects that load patches cannot get round
        // the limits by starting afresh.
        if (t_budget.loads == 0) t_budget = LoadBudget{};
        // An object in a patcher at depth 3 that loads a voice gives that voice depth 4.
        depth_ = t_budget.loads == 0 ? 0 : t_budget.building_depth + 1;
        ++t_budget.loads;
    }
    ~LoadScope() { --t_budget.loads; }
    LoadScope(const LoadScope&) = delete;
    LoadScope& operator=(const LoadScope&) = delete;
    int depth() const { return depth_; }

private:
    int depth_ = 0;
};

// Sets the depth of the patcher being built for the time of a scope.
class BuildingDepth {
public:
    // The previous depth is restored on leaving, so after a subpatcher is built its parent's
    // remaining boxes again count from the parent's own depth.
    explicit BuildingDepth(int depth) : previous_(t_budget.building_depth) { t_budget.building_depth = depth; }
    ~BuildingDepth() { t_budget.building_depth = previous_; }
    BuildingDepth(const BuildingDepth&) = delete;
    BuildingDepth& operator=(const BuildingDepth&) = delete;

private:
    int previous_;
};

// make_boxes recognises an exceeded limit by the words " in one load" and " deep" in these
// messages, and in the one of count_box. Rewording them without changing that test would make it
// go on trying boxes after a limit is reached.
std::string too_many_patchers() { return "more than " + std::to_string(kMaxPatchers) + " patchers in one load"; }
std::string nested_too_deeply() { return "patchers nested more than " + std::to_string(kMaxPatcherDepth) + " deep"; }

// Reads a patch file. On failure `error` is "<file>: cannot open the patch file: <reason>".
bool read_patch_file(const fs::path& file, std::string* text, std::string* error) {
    std::string why;
    if (file_read_path(file, text, &why, kMaxPatchFileBytes) == 0) return true;
    std::error_code ec;
    // The size is looked up only after the read has failed, to tell a file that is too large from
    // one that cannot be opened. For anything but a regular file it stays 0 and the reader's own
    // reason is used.
    std::uintmax_t size = fs::is_regular_file(file, ec) ? fs::file_size(file, ec) : 0;
    std::string reason;
    if (!ec && size > kMaxPatchFileBytes) {
        reason = "it holds " + std::to_string(size) + " bytes, more than " + std::to_string(kMaxPatchFileBytes >> 20) + " MiB";
    } else {
        reason = why;
        // The prefixes are stripped in this order because the file name comes before the other:
        // "a.txt: cannot open: no such file" first loses "a.txt: " and then "cannot open: ",
        // leaving "no such file" for the message built below.
        for (const std::string& prefix : {file.string() + ": ", std::string("cannot open: ")})
            if (reason.rfind(prefix, 0) == 0) reason.erase(0, prefix.size());
    }
    *error = file.string() + ": cannot open the patch file: " + reason;
    return false;
}

// atoms, escaped and lines run parallel: index k describes the same token in all three, and a
// change to one must be made to the others.
struct Statement {
    std::vector<Atom> atoms;
    std::vector<bool> escaped;
    std::vector<int> lines;  // of each atom
    int line = 0;            // where the statement begins
    int end_line = 0;        // of the ";" that ends it
};

// Statements without atoms are dropped, so those returned have a first atom. unended_line is 0
// when the text ends properly; otherwise it is the line where the unfinished statement began, and
// that statement is left out of the result.
std::vector<Statement> split_statements(const std::vector<TextToken>& tokens, int* unended_line) {
    std::vector<Statement> out;
    Statement cur;
    for (const auto& t : tokens) {
        if (t.atom.type == AtomType::semicolon) {
            // Recorded before the statement is moved into the result; after_comment compares it
            // with the line on which the next statement starts.
            cur.end_line = t.line;
            if (!cur.atoms.empty()) out.push_back(std::move(cur));
            cur = Statement{};
            continue;
        }
        if (cur.atoms.empty()) cur.line = t.line;
        cur.atoms.push_back(t.atom);
        cur.escaped.push_back(t.escaped);
        cur.lines.push_back(t.line);
    }
    *unended_line = cur.atoms.empty() ? 0 : cur.line;
    return out;
}

struct DictionaryDeleter {
    void operator()(Dictionary* d) const { dictionary_free(d); }
};
using DictionaryPtr = std::unique_ptr<Dictionary, DictionaryDeleter>;

// Declared ahead because a box can own a patcher, which in turn owns boxes.
struct PatcherSpec;

// What the parser learned about one box. An object uses class_name, args and data; an inline
// patcher uses sub; a file patcher uses sub together with file_ref, which keeps the name as
// written so that saving can write it back unchanged.
struct BoxSpec {
    enum class Kind { object, inline_patcher, file_patcher } kind = Kind::object;
    std::string id;
    Symbol* class_name = nullptr;
    AtomVector args;
    Symbol* scripting_name = nullptr;
    DictionaryPtr data;
    int line = 0;
    std::unique_ptr<PatcherSpec> sub;  // subpatcher boxes
    std::string file_ref;              // file subpatchers, as written
};

// from and to are positions in PatcherSpec::boxes. build_into uses the same numbers on the built
// patcher, so its boxes must be created in the same order and without gaps.
struct ConnectionSpec {
    std::size_t from, outlet, to, inlet;
    int line;
};

// One parsed patcher, with its subpatchers owned through its boxes. ids maps a box id to its
// position in boxes and is separate for each patcher, so an id may be used again in a subpatcher.
struct PatcherSpec {
    int depth = 0;          // 0 for the top-level patcher
    std::string file_name;  // for messages
    fs::path file;          // the file it comes from (empty for inline patchers)
    Symbol* name = nullptr;
    std::vector<BoxSpec> boxes;
    std::map<std::string, std::size_t> ids;
    std::vector<ConnectionSpec> connections;
    std::vector<std::string> comments;
    std::vector<TimedMessage> timed;
};

// Files being read on this thread (subpatcher files, voice files), to refuse a file including itself.
thread_local std::vector<fs::path> t_loading_files;

// Expects a path from canonical_or_absolute, the form file_in_progress compares with. The
// destructor removes the last entry, so guards have to end in the reverse order of their creation,
// as scopes do.
struct FileGuard {
    bool pushed = false;
    explicit FileGuard(const fs::path& f) {
        t_loading_files.push_back(f);
        pushed = true;
    }
    ~FileGuard() {
        if (pushed) t_loading_files.pop_back();
    }
    FileGuard(const FileGuard&) = delete;
    FileGuard& operator=(const FileGuard&) = delete;
};

// Brings different spellings of a path, such as "a/../b.txt" and "b.txt", to one form, so that an
// inclusion loop is recognised by comparing paths. The weak form does not need the file to exist;
// when it fails the absolute path is used.
fs::path canonical_or_absolute(const fs::path& f) {
    std::error_code ec;
    fs::path c = fs::weakly_canonical(f, ec);
    return ec ? fs::absolute(f, ec) : c;
}

bool file_in_progress(const fs::path& f) {
    fs::path c = canonical_or_absolute(f);
    return std::find(t_loading_files.begin(), t_loading_files.end(), c) != t_loading_files.end();
}

// Reads the text of one file into a tree of PatcherSpec without creating objects. stack_ holds the
// patchers open at the current statement, and a statement applies to the innermost one. A
// subpatcher file gets a Parser of its own, while the load's counts are shared through t_budget.
class Parser {
public:

    const std::string& error() const { return error_; }

    // Parses the text of one file into `spec`; `depth` counts the patchers above.
    bool parse_text(std::string_view text, PatcherSpec& spec, int depth) {
        int unended = 0;
        // previous_ will point into this vector, which is complete before the loop starts and so
        // does not move its elements.
        auto statements = split_statements(tokenize(text), &unended);
        file_ = spec.file_name;
        folder_ = spec.file.empty() ? fs::path{} : spec.file.parent_path();
        spec.depth = depth;
        stack_.clear();
        // The bottom level is the file's own patcher. It stays until the end, so more than one
        // level left after the last statement means a "patcher" without its "end".
        stack_.push_back({&spec, depth, 0, ""});
        for (const auto& st : statements)
            if (!statement(st)) return false;
        if (unended) return fail(unended, "statement not ended by \";\"");
        if (stack_.size() > 1)
            return fail(stack_.back().line, "patcher \"" + stack_.back().id + "\" not ended by \"end;\"");
        return true;
    }

private:
    struct Level {
        PatcherSpec* spec;
        int depth;
        int line;        // of the "patcher" statement that opened it
        std::string id;  // of its box
    };
    using Handler = bool (Parser::*)(const Statement&, PatcherSpec&);
    struct Keyword {
        std::string_view word;
        Handler handler;
    };
    static const std::array<Keyword, 8> kKeywords;

    // The first error wins, with the file and line put before it. The false returned lets a
    // handler report and leave in one statement.
    bool fail(int line, const std::string& what) {
        if (error_.empty()) error_ = file_ + ":" + std::to_string(line) + ": " + what;
        return false;
    }

    static bool is_keyword(const Atom& a) {
        if (!a.is_symbol()) return false;
        for (const auto& k : kKeywords)
            if (k.word == a.v.s->name) return true;
        return false;
    }

    // A statement whose atoms run on to a line that starts with a keyword most likely lost its ";"
    // at the end of the line before: it is refused there, where it began, rather than where the
    // statement it swallowed would have been needed.
    // Comments are prose, whose lines may start with any word.
    bool missing_semicolon(const Statement& st) {
        if (std::string_view(st.atoms[0].v.s->name) == "comment") return true;
        for (std::size_t k = 1; k < st.atoms.size(); ++k) {
            if (st.lines[k] == st.lines[k - 1] || st.escaped[k] || !is_keyword(st.atoms[k])) continue;
            std::string kw = st.atoms[k].v.s->name;
            std::string what = std::string(st.atoms[0].v.s->name) + " statement";
            if (st.atoms.size() >= 2 && st.atoms[1].is_symbol())
                what = std::string(st.atoms[0].v.s->name) + " \"" + st.atoms[1].v.s->name + "\"";
            return fail(st.line, what + " runs on to line " + std::to_string(st.lines[k]) + ", which starts with \"" + kw +
                                     "\": a \";\" may be missing at the end of line " + std::to_string(st.lines[k - 1]));
        }
        return true;
    }

    bool statement(const Statement& st) {
        const auto& a = st.atoms;
        if (!a[0].is_symbol() || st.escaped[0])
            return fail(st.line, "a statement starts with a keyword, not " + atom_to_text(a[0]) + after_comment(st));
        std::string_view kw = a[0].v.s->name;
        if (!missing_semicolon(st)) return false;
        // previous_ has to move on before the handler returns from here, but the error for an
        // unknown keyword still needs the statement before this one, so it is kept and put back
        // when no handler matches.
        const Statement* before = previous_;
        previous_ = &st;
        for (const auto& k : kKeywords)
            if (k.word == kw) return (this->*k.handler)(st, *stack_.back().spec);
        previous_ = before;
        return fail(st.line, "unknown statement \"" + std::string(kw) +
                                 "\" (expected box, name, connect, comment, at, patcher, end or data)" + after_comment(st));
    }

    // A statement that starts on the line where a comment ended: the comment held a ";".
    std::string after_comment(const Statement& st) const {
        // In "comment one; two;" the first semicolon ends the comment and "two" starts a statement
        // on the same line, which then fails as unknown. Matching the comment's end line with this
        // statement's line is what recognises the case and adds the hint.
        if (!previous_ || previous_->atoms.empty() || !previous_->atoms[0].is_symbol() ||
            std::string_view(previous_->atoms[0].v.s->name) != "comment" || previous_->end_line != st.line)
            return "";
        return "; the \";\" before it ended the comment: write \"\\;\" for a semicolon inside a comment";
    }

    // A box id: a symbol without ":", unused in the patcher.
    bool new_id(const Statement& st, PatcherSpec& p, std::string* id) {
        *id = st.atoms[1].v.s->name;
        // An id with a colon could not be told from the "id:inlet" form that "at" statements use.
        if (id->empty() || id->find(':') != std::string::npos)
            return fail(st.line, "box id \"" + *id + "\" may not be empty or contain \":\"");
        if (p.ids.count(*id)) return fail(st.line, "box id \"" + *id + "\" is used twice");
        return true;
    }

    // Ids are names; "nan", "inf" and numerals read as numbers.
    bool number_id(const Statement& st, const Atom& a) {
        return fail(st.line, "box id " + atom_to_text(a) + " reads as a number; give the box a name that is not a "
                             "number (such as n1)");
    }

    // Looks among the boxes declared so far in this patcher, so a statement has to follow the box
    // it refers to, and boxes of outer patchers or subpatchers cannot be reached.
    bool find_box(const Statement& st, PatcherSpec& p, const Atom& a, std::size_t* index) {
        if (a.is_number()) return number_id(st, a);
        auto it = a.is_symbol() ? p.ids.find(a.v.s->name) : p.ids.end();
        if (it == p.ids.end()) return fail(st.line, "no box \"" + atom_to_text(a) + "\"");
        *index = it->second;
        return true;
    }

    bool count_box(const Statement& st) {
        // The count is raised before the test, so box number 250000 is accepted and the next one
        // refused. It runs over the whole load, nested loads included.
        if (++t_budget.boxes > kMaxBoxes)
            return fail(st.line, "more than " + std::to_string(kMaxBoxes) + " boxes in one load");
        return true;
    }

    bool st_box(const Statement& st, PatcherSpec& p) {
        const auto& a = st.atoms;
        if (a.size() >= 2 && a[1].is_number()) return number_id(st, a[1]);
        if (a.size() < 3 || !a[1].is_symbol() || !a[2].is_symbol()) return fail(st.line, "box needs an id and a class name");
        std::string id;
        if (!new_id(st, p, &id) || !count_box(st)) return false;
        if (std::string_view(a[2].v.s->name) == "patcher")
            return fail(st.line, "a subpatcher is made with the \"patcher\" statement");
        // Taken before the push_back, so it is the index the box is about to get.
        p.ids[id] = p.boxes.size();
        BoxSpec b;
        b.id = id;
        b.class_name = a[2].v.s;
        b.args.assign(a.begin() + 3, a.end());
        b.line = st.line;
        p.boxes.push_back(std::move(b));
        return true;
    }

    bool st_name(const Statement& st, PatcherSpec& p) {
        const auto& a = st.atoms;
        if (a.size() != 3 || !a[1].is_symbol() || !a[2].is_symbol())
            return fail(st.line, "name needs a box id and one scripting name");
        std::size_t k;
        if (!find_box(st, p, a[1], &k)) return false;
        if (a[2].v.s == common_symbols().empty) return fail(st.line, "a scripting name is not empty");
        if (std::char_traits<char>::length(a[2].v.s->name) > kMaxScriptingNameLength)
            return fail(st.line, "scripting name longer than " + std::to_string(kMaxScriptingNameLength) + " characters");
        // Uniqueness holds within one patcher. The named box is included in the search, so
        // repeating the same name statement is refused, whereas a new name replaces the old one.
        for (const auto& b : p.boxes)
            if (b.scripting_name == a[2].v.s)
                return fail(st.line, std::string("scripting name \"") + a[2].v.s->name + "\" is in use");
        p.boxes[k].scripting_name = a[2].v.s;
        return true;
    }

    bool st_connect(const Statement& st, PatcherSpec& p) {
        const auto& a = st.atoms;
        // Checked before the general form so that an id such as 5 or "nan" gets the message about
        // numeric ids rather than the one about the syntax of connect.
        if (a.size() == 5 && (a[1].is_number() || a[3].is_number())) return number_id(st, a[1].is_number() ? a[1] : a[3]);
        if (a.size() != 5 || !a[1].is_symbol() || a[2].type != AtomType::integer || !a[3].is_symbol() ||
            a[4].type != AtomType::integer)
            return fail(st.line, "connect needs <id> <outlet> <id> <inlet>");
        std::size_t from, to;
        if (!find_box(st, p, a[1], &from) || !find_box(st, p, a[3], &to)) return false;
        // The upper limit keeps the later casts to int exact. Whether the outlet and inlet exist
        // is checked in build_into, when the objects are there to ask.
        if (a[2].v.i < 0 || a[4].v.i < 0 || a[2].v.i > 100000 || a[4].v.i > 100000)
            return fail(st.line, "outlet and inlet indices start at 0");
        p.connections.push_back({from, static_cast<std::size_t>(a[2].v.i), to, static_cast<std::size_t>(a[4].v.i), st.line});
        return true;
    }

    bool st_comment(const Statement& st, PatcherSpec& p) {
        p.comments.push_back(atoms_to_text(Atoms(st.atoms).subspan(1)));
        return true;
    }

    bool st_at(const Statement& st, PatcherSpec& p) {
        const auto& a = st.atoms;
        if (a.size() >= 3 && a[1].is_number() && a[2].is_number()) return number_id(st, a[2]);
        if (a.size() < 3 || !a[1].is_number() || !a[2].is_symbol())
            return fail(st.line, "at needs a time in ms, a box id and a message");
        double t = a[1].as_float();
        // The negated comparison also catches NaN, and the upper bound catches infinity.
        if (!(t >= 0.0) || t > 1e15) return fail(st.line, "the time of a message is a finite number of ms >= 0");
        std::string target = a[2].v.s->name;
        int inlet = 0;
        // Ids contain no colon, so the first one ends the id: "osc:2" becomes the target "osc" and
        // inlet 2. With no colon the inlet stays 0. An empty number or one followed by other
        // characters is refused below.
        if (auto colon = target.find(':'); colon != std::string::npos) {
            std::string n = target.substr(colon + 1);
            target.resize(colon);
            char* end = nullptr;
            long v = std::strtol(n.c_str(), &end, 10);
            if (n.empty() || *end != '\0' || v < 0 || v > 100000) return fail(st.line, "\"" + n + "\" is not an inlet number");
            inlet = static_cast<int>(v);
        }
        auto it = p.ids.find(target);
        if (it == p.ids.end()) return fail(st.line, "no box \"" + target + "\"");
        Atoms msg = Atoms(st.atoms).subspan(3);
        if (msg.empty()) return fail(st.line, "at needs a message after the box id");
        for (const Atom& m : msg)
            if (m.is_separator()) return fail(st.line, "a timed message is one message (no \",\")");
        TimedMessage tm;
        tm.time_ms = t;
        tm.box = it->second;
        tm.inlet = inlet;
        Atoms args;
        // args views atoms of the statement, which is gone after parsing; the copy on the next
        // line is what the message keeps.
        tm.selector = message_selector(msg, &args);
        tm.args.assign(args.begin(), args.end());
        tm.line = st.line;
        p.timed.push_back(std::move(tm));
        return true;
    }

    bool st_patcher(const Statement& st, PatcherSpec& p) {
        const auto& a = st.atoms;
        if (a.size() >= 2 && a[1].is_number()) return number_id(st, a[1]);
        if (a.size() < 2 || !a[1].is_symbol()) return fail(st.line, "patcher needs a box id");
        std::string id;
        if (!new_id(st, p, &id) || !count_box(st)) return false;
        // One level below the patcher this statement stands in. The depth and the patcher count
        // are checked before a subpatcher file is opened, so a long chain of files stops without
        // reading the next one.
        int depth = stack_.back().depth + 1;
        if (depth > kMaxPatcherDepth) return fail(st.line, nested_too_deeply());
        if (++t_budget.patchers > kMaxPatchers) return fail(st.line, too_many_patchers());
        // An unescaped "file" after the id selects the file form; a subpatcher that is itself
        // called file is written with a backslash. name_at is where the optional name stands:
        // index 4 in "patcher p file v.txt lead", index 2 in "patcher p lead". Anything after the
        // name is refused.
        bool from_file = a.size() >= 3 && a[2].is_symbol() && !st.escaped[2] && std::string_view(a[2].v.s->name) == "file";
        std::size_t name_at = from_file ? 4 : 2;
        if ((from_file && (a.size() < 4 || !a[3].is_symbol())) || a.size() > name_at + 1 ||
            (a.size() == name_at + 1 && !a[name_at].is_symbol()))
            return fail(st.line, from_file ? "patcher <id> file <file> [<name>]" : "patcher <id> [<name>]");
        BoxSpec b;
        b.id = id;
        b.class_name = common_symbols().patcher;
        b.line = st.line;
        b.sub = std::make_unique<PatcherSpec>();
        b.sub->depth = depth;
        b.sub->name = a.size() == name_at + 1 ? a[name_at].v.s : nullptr;
        if (from_file) {
            b.kind = BoxSpec::Kind::file_patcher;
            b.file_ref = a[3].v.s->name;
            // The whole file is parsed before the box is added to the patcher, so an error in an
            // included file ends the parse here. Its messages name that file and its own lines.
            if (!read_subpatcher_file(st, b, depth)) return false;
        } else {
            b.kind = BoxSpec::Kind::inline_patcher;
            // An inline patcher's lines belong to the enclosing file, so it takes that name for
            // messages. Its file path stays empty, which marks it as having no file of its own.
            b.sub->file_name = p.file_name;
        }
        p.ids[id] = p.boxes.size();
        p.boxes.push_back(std::move(b));
        // The statements that follow now go to the new patcher until its "end". The pointer stays
        // valid when boxes grows, because the spec is held by a unique_ptr and does not move with
        // the box.
        if (!from_file) stack_.push_back({p.boxes.back().sub.get(), depth, st.line, id});
        return true;
    }

    // The file is found by the host's rule: beside the file being read (also inside inline
    // subpatchers), then along the search path, then in the working folder.
    bool read_subpatcher_file(const Statement& st, BoxSpec& b, int depth) {
        fs::path ref{b.file_ref};
        // The fallback used when the search finds nothing: the reference beside the current file,
        // or as written if it is absolute or the text has no folder. Opening it then produces the
        // error message.
        fs::path file = ref.is_absolute() || folder_.empty() ? ref : folder_ / ref;
        std::string tried;
        if (auto found = locate_file_beside(folder_, b.file_ref, {}, &tried)) {
            file = path_file(found->path, found->name);
            // Cleared on success so that the list of searched places appears in the error only
            // when the search failed, not when a file was found but could not be read.
            tried.clear();
        }
        file = canonical_or_absolute(file);
        if (file_in_progress(file)) return fail(st.line, "patch file \"" + b.file_ref + "\" includes itself");
        std::string text, why;
        if (!read_patch_file(file, &text, &why))
            return fail(st.line, tried.empty() ? why : why + " (looked for " + tried + ")");
        b.sub->file = file;
        b.sub->file_name = file.string();
        // Covers the parse of the included file, so a file it names in turn is compared with this
        // one too. With a.txt including b.txt and b.txt including a.txt, the second mention of
        // a.txt is refused instead of recursing.
        FileGuard guard(file);
        Parser inner;
        if (!inner.parse_text(text, *b.sub, depth)) {
            // Copied as it is rather than passed through fail, since it already carries the inner
            // file's name and line.
            error_ = inner.error();
            return false;
        }
        return true;
    }

    bool st_end(const Statement& st, PatcherSpec&) {
        if (st.atoms.size() != 1) return fail(st.line, "end takes nothing more");
        // The bottom level is never popped, so an "end" in an included file cannot close a patcher
        // of the including one and stack_.back() always has an element.
        if (stack_.size() < 2) return fail(st.line, "end without patcher");
        stack_.pop_back();
        return true;
    }

    bool st_data(const Statement& st, PatcherSpec& p) {
        const auto& a = st.atoms;
        if (a.size() < 2) return fail(st.line, "data needs a box id");
        std::size_t k;
        if (!find_box(st, p, a[1], &k)) return false;
        if (p.boxes[k].data) return fail(st.line, "data for box \"" + p.boxes[k].id + "\" is given twice");
        std::vector<DataToken> tokens;
        // The escape flags go along with the atoms, because the reader needs them to tell a
        // bracket that opens an array from a symbol that looks like one.
        for (std::size_t j = 2; j < a.size(); ++j) tokens.push_back({a[j], st.escaped[j]});
        std::string why;
        Dictionary* d = box_data_from_tokens(tokens, &why);
        if (!d) return fail(st.line, "data: " + why);
        // The box takes ownership of the dictionary and keeps it until the spec is destroyed,
        // which is after the object has been built.
        p.boxes[k].data.reset(d);
        return true;
    }

    std::string file_;
    const Statement* previous_ = nullptr;  // the statement before the one being read
    fs::path folder_;  // of the file being read, empty for text without a file
    std::string error_;
    std::vector<Level> stack_;
};

// The statements, each with its handler.
const std::array<Parser::Keyword, 8> Parser::kKeywords{{
    {"box", &Parser::st_box},
    {"name", &Parser::st_name},
    {"connect", &Parser::st_connect},
    {"comment", &Parser::st_comment},
    {"at", &Parser::st_at},
    {"patcher", &Parser::st_patcher},
    {"end", &Parser::st_end},
    {"data", &Parser::st_data},
}};

std::string error_at(const PatcherSpec& spec, int line, const std::string& what) {
    return spec.file_name + ":" + std::to_string(line) + ": " + what;
}

// Binds a symbol's object for the time of a scope.
class SymbolBinding {
public:
    // The old binding is read in the initialiser list, before the body replaces it. Restoring it
    // in the destructor makes nesting work: when a constructor loads another patcher, the outer
    // patcher is bound again once the inner load ends.
    SymbolBinding(Symbol* s, Object* o) : s_(s), previous_(symbol_thing(s)) { symbol_set_thing(s, o); }
    ~SymbolBinding() { symbol_set_thing(s_, previous_); }
    SymbolBinding(const SymbolBinding&) = delete;
    SymbolBinding& operator=(const SymbolBinding&) = delete;

private:
    Symbol* s_;
    Object* previous_;
};

// Creates one object and turns what it posted meanwhile into either the error or console lines.
// Returns null on failure with the error set, file and line included.
Object* make_object(BoxSpec& b, const PatcherSpec& spec, std::string* error) {
    std::string why;
    Class* c = runtime::resolve_class(Namespace::box, b.class_name, &why);
    if (!c) {
        *error = error_at(spec, b.line, "box \"" + b.id + "\": " + why);
        return nullptr;
    }
    std::vector<ConsoleLine> lines;
    Object* o = nullptr;
    {
        // Saved data goes only to classes that declare they take it. For others the symbol is
        // bound to null rather than left alone, so that an object built inside another's
        // constructor does not pick up the outer box's data.
        bool hand_data = b.data && (class_flags(c) & class_flag_saved_data);
        SymbolBinding data(saved_data_symbol(), hand_data ? dictionary_object(b.data.get()) : nullptr);
        ConsoleCapture capture;
        o = object_new(Namespace::box, b.class_name, b.args);
        lines = capture.lines();
    }
    // A failed creation's reason is the object's own last word, rather than the host's "could not
    // create" that follows it; both become the error, and are not printed on their own too.
    std::size_t shown = lines.size();
    // shown counts the captured lines still to be printed. With "osc: bad rate" followed by the
    // generic line, it drops from 2 to 1 for the generic line and to 0 for the reason, whose "osc:
    // " prefix is then removed because the error names the class already. Earlier lines are still
    // printed.
    if (!o) {
        std::string generic = "could not create \"";
        generic.append(b.class_name->name).push_back('"');
        if (shown > 0 && lines[shown - 1].text == generic) --shown;
        std::string reason = shown == 0 ? "the object refused its arguments" : lines[shown - 1].text;
        if (shown > 0) --shown;
        // "tundal~: ..." says again what the error says already.
        const std::string own = std::string(b.class_name->name) + ": ";
        if (reason.rfind(own, 0) == 0) reason.erase(0, own.size());
        *error = error_at(spec, b.line, "cannot create box \"" + b.id + "\" (" + b.class_name->name + "): " + reason);
    }
    // What the constructor posted is attributed to the box it was made for.
    for (std::size_t k = 0; k < shown; ++k) {
        ConsoleLine l = lines[k];
        // A line that already names a box, such as one posted while a nested patcher was built,
        // keeps its origin; only lines without one are attributed to this box.
        if (l.box.empty()) {
            if (l.source == "host") l.source = b.class_name->name;
            l.box = b.id;
            l.where = spec.file_name + ":" + std::to_string(b.line);
            l.time_ms = logical_time();
        }
        console_write_line(std::move(l));
    }
    return o;
}

// Declared ahead because make_boxes builds subpatchers through it, and it reaches make_boxes again
// through build_into.
Patcher* build(PatcherSpec& spec, PatcherSource source, Object* owner, std::string* error);

// The inlets or outlets a box has, as numbered in patch files: "inlets 0 to 2", "only inlet 0",
// "no outlets".
std::string port_range(const char* kind, int count) {
    if (count <= 0) return std::string("no ") + kind + "s";
    if (count == 1) return std::string("only ") + kind + " 0";
    return std::string(kind) + "s 0 to " + std::to_string(count - 1);
}

// A load that fails reports up to this many boxes that could not be made, one line each.
constexpr int kMaxBoxErrors = 20;

// Makes every box of the patcher. A box that cannot be made fails the load, but the others are
// still tried, so that one load reports them all (up to kMaxBoxErrors, one line each in `error`).
bool make_boxes(Patcher* p, PatcherSpec& spec, std::string* error) {
    int failed = 0;
    for (auto& b : spec.boxes) {
        Object* o = nullptr;
        std::string why;
        if (b.kind == BoxSpec::Kind::object) {
            // Bound while the object is constructed, so that its constructor can find the patcher
            // it is being made in.
            SymbolBinding building(current_patcher_symbol(), patcher_as_object(p));
            o = make_object(b, spec, &why);
        } else {
            auto source = b.kind == BoxSpec::Kind::inline_patcher ? PatcherSource::inline_box : PatcherSource::file_box;
            Patcher* sub = build(*b.sub, source, nullptr, &why);
            // Kept as written in the patch, since write_patcher puts this text, not the resolved
            // path, into the saved file.
            if (sub) sub->d->file_ref = b.file_ref;
            o = patcher_as_object(sub);
        }
        if (!o) {
            // Past a limit of the load nothing more is tried: each further box would say the same.
            const bool limit = why.find(" in one load") != std::string::npos || why.find(" deep") != std::string::npos;
            // Failures 1 to 20 add their message on a new line, failure 21 adds the closing note,
            // and later ones add nothing. A subpatcher counts as one failure here, though its
            // message may hold several lines.
            if (failed < kMaxBoxErrors) *error += (failed ? "\n" : "") + why;
            else if (failed == kMaxBoxErrors) *error += "\n(more boxes could not be made)";
            ++failed;
            if (limit) break;
            continue;
        }
        // After a failure the patcher will be discarded, so further objects are made just to find
        // their errors and freed at once. Adding them would also shift the box positions that
        // connections rely on.
        if (failed) {
            object_free(o);
            continue;
        }
        Box* box = box_create(p, o, b.id, b.class_name, b.args, b.line);
        if (b.scripting_name) box_set_scripting_name(box, b.scripting_name);
        // Patchers are in place once their box exists: a subpatcher's parent is now known.
    }
    return failed == 0;
}

// Fills an empty patcher in a fixed order: boxes first, then connections, then the check of timed
// messages, as the later steps look up objects by box index. On false the patcher is partly
// filled, and build frees it.
bool build_into(Patcher* p, PatcherSpec& spec, std::string* error) {
    EventContextScope loading(EventContextKind::loading, p);
    // Objects that load patches in their constructors read this depth through LoadScope.
    BuildingDepth depth(spec.depth);
    if (!make_boxes(p, spec, error)) return false;
    for (const auto& c : spec.connections) {
        Object* from = p->d->boxes[c.from]->d->object;
        Object* to = p->d->boxes[c.to]->d->object;
        std::string what;
        if (static_cast<int>(c.outlet) >= object_outlet_count(from))
            what = "box \"" + spec.boxes[c.from].id + "\" has no outlet " + std::to_string(c.outlet) + " (" +
                   port_range("outlet", object_outlet_count(from)) + ")";
        else if (!object_inlet_at(to, static_cast<int>(c.inlet)))
            what = "box \"" + spec.boxes[c.to].id + "\" has no inlet " + std::to_string(c.inlet) + " (" +
                   port_range("inlet", object_inlet_count(to)) + ")";
        else if (connect(from, static_cast<int>(c.outlet), to, static_cast<int>(c.inlet)) != 0)
            what = "cannot connect (is the connection made twice?)";
        if (!what.empty()) {
            *error = error_at(spec, c.line, what);
            return false;
        }
    }
    // A timed message to an inlet the box does not have is refused now, not when its time comes.
    for (const auto& tm : spec.timed) {
        Object* o = p->d->boxes[tm.box]->d->object;
        // Inlet 0, the default when the target has no number, is not checked here.
        if (tm.inlet > 0 && !object_inlet_at(o, tm.inlet)) {
            *error = error_at(spec, tm.line, "box \"" + spec.boxes[tm.box].id + "\" has no inlet " + std::to_string(tm.inlet) +
                                                 " (" + port_range("inlet", object_inlet_count(o)) + ")");
            return false;
        }
    }
    p->d->comments = spec.comments;
    p->d->timed = spec.timed;
    return true;
}

// Creates the patcher and sets its owner, file and names before any box is made, so they are
// already in place when the constructors run. On failure the patcher is freed and null returned.
Patcher* build(PatcherSpec& spec, PatcherSource source, Object* owner, std::string* error) {
    Patcher* p = patcher_create(source);
    p->d->owner = owner;
    p->d->file = spec.file;
    p->d->file_name = spec.file_name;
    std::string stem = spec.file.empty() ? "" : spec.file.stem().string();
    // A name given in the patch comes first, otherwise the file name without its extension:
    // "lead.txt" gives the name lead and the title "lead.txt".
    p->d->name = spec.name ? spec.name : intern(stem);
    p->d->title = spec.file.empty() ? p->d->name : intern(spec.file.filename().string());
    if (!build_into(p, spec, error)) {
        object_free(&p->head);
        return nullptr;
    }
    return p;
}

Patcher* parse_and_build(std::string_view text, const std::string& file_name, const fs::path& file,
                         PatcherSource source, Object* owner, int depth, std::string* error);

// Loads a whole hierarchy from text; sends loadbang when this is the outermost load. `file` is
// empty or already made canonical (canonical_or_absolute), as the guards against a file including
// itself compare it.
Patcher* load_hierarchy(std::string_view text, const std::string& file_name, const fs::path& file,
                        PatcherSource source, Object* owner, std::string* error) {
    register_service_classes();
    runtime::register_builtins();
    Patcher* p = nullptr;
    {
        // The block ends the load before loadbang is sent, so a patch that an object loads in
        // answer to loadbang starts with a budget of its own. A nested load sends nothing, because
        // the outermost one sends loadbang to the whole hierarchy when it is complete.
        LoadScope load;
        p = parse_and_build(text, file_name, file, source, owner, load.depth(), error);
    }
    if (p && !patcher_loading()) send_loadbang(p);
    return p;
}

Patcher* parse_and_build(std::string_view text, const std::string& file_name, const fs::path& file,
                         PatcherSource source, Object* owner, int depth, std::string* error) {
    if (depth > kMaxPatcherDepth) {
        *error = file_name + ": " + nested_too_deeply();
        return nullptr;
    }
    // Counts the patcher at the root of this text; its subpatchers are counted in st_patcher as
    // they are parsed.
    if (++t_budget.patchers > kMaxPatchers) {
        *error = file_name + ": " + too_many_patchers();
        return nullptr;
    }
    // Lives until build returns, so the saved data that constructors look at stays valid while
    // they run. Afterwards it is released along with everything the parser collected.
    PatcherSpec spec;
    spec.file_name = file_name;
    spec.file = file;
    Parser parser;
    {
        // This guard covers parsing, where the file could name itself in a "patcher ... file"
        // statement.
        std::unique_ptr<FileGuard> guard;
        if (!file.empty()) guard = std::make_unique<FileGuard>(file);
        if (!parser.parse_text(text, spec, depth)) {
            *error = parser.error();
            return nullptr;
        }
    }
    // Guards the file a second time for building, when an object's constructor may load a patch
    // through load_owned_patcher. Without it a voice patch containing an object that loads the
    // same file would recurse until the depth limit.
    std::unique_ptr<FileGuard> guard;
    if (!file.empty()) guard = std::make_unique<FileGuard>(file);
    return build(spec, source, owner, error);
}

// ---- writing ----

constexpr const char* kIndent = "    ";

std::string id_text(const std::string& id) { return escape_symbol(id); }

// The box text as the box is now: its own arguments ("saveboxargs") or the typed ones, and the
// current values of the attributes marked "save".
AtomVector box_text_for_save(const Box* b) {
    Object* o = b->d->object;
    const AtomVector& args = b->d->args;
    // Splits the typed text where the @settings begin. For "440 @gain 1" it is 1, so out starts as
    // just "440".
    std::size_t first_attr = static_cast<std::size_t>(attr_args_offset(args));
    AtomVector out(args.begin(), args.begin() + static_cast<std::ptrdiff_t>(first_attr));
    static Symbol* s_saveboxargs = intern("saveboxargs");
    if (object_has_method(o, s_saveboxargs))
        if (auto own = find_method<SaveBoxArgsCall>(o, s_saveboxargs)) {
            AtomVector now;
            own(&now);
            // Arguments that would read as @settings cannot stand before them.
            if (attr_args_offset(now) == static_cast<long>(now.size())) out = std::move(now);
        }
    std::vector<Attribute*> saved;
    for (Attribute* a : runtime::class_attribute_list(o->cls)) {
        // "save" is on when given as a non-zero number or as a symbol other than "0".
        const AtomVector* m = attr_meta(a, "save");
        if (!m || m->empty()) continue;
        const Atom& on = m->front();
        if (on.is_symbol() ? std::string_view(on.v.s->name) != "0" && on.v.s != common_symbols().empty : on.as_int() != 0)
            saved.push_back(a);
    }
    // An attribute counts as having a current value only if reading it succeeds and gives at least
    // one atom; otherwise the typed text is kept, or nothing is added.
    auto current = [&](Attribute* a, AtomVector& v) { return object_attr_get(o, attr_name(a), v) == 0 && !v.empty(); };
    std::vector<Attribute*> written;
    // Each round handles one @setting with its values, k at the name and end at the next setting.
    // With "@gain 1 2 @mode x", gain marked for saving and now 3, the result is "@gain 3 @mode x":
    // gain takes its current value, and mode, not marked, stays as typed.
    for (std::size_t k = first_attr; k < args.size();) {
        std::size_t end = k + 1;
        while (end < args.size() && static_cast<std::size_t>(attr_args_offset(Atoms(args).subspan(end))) != 0) ++end;
        Symbol* name = find_symbol(args[k].v.s->name + 1);
        auto it = std::find_if(saved.begin(), saved.end(), [&](Attribute* a) { return attr_name(a) == name; });
        AtomVector v;
        out.push_back(args[k]);
        if (it != saved.end() && current(*it, v)) {
            out.insert(out.end(), v.begin(), v.end());
            written.push_back(*it);
        } else {
            out.insert(out.end(), args.begin() + static_cast<std::ptrdiff_t>(k + 1), args.begin() + static_cast<std::ptrdiff_t>(end));
        }
        k = end;
    }
    // Attributes marked for saving that were not typed in the box are appended with their current
    // values, so a value changed while running is kept as well.
    for (Attribute* a : saved) {
        if (std::find(written.begin(), written.end(), a) != written.end()) continue;
        AtomVector v;
        if (!current(a, v)) continue;
        out.push_back(Atom::of_symbol(intern(std::string("@") + attr_name(a)->name)));
        out.insert(out.end(), v.begin(), v.end());
    }
    return out;
}

// Writes the statements in an order the parser can read back in one pass: a box comes before its
// name and data, and the connections and timed messages follow all the boxes, because find_box
// knows only ids already declared. Inline subpatchers are written recursively, indented one step
// further.
bool write_patcher(const Patcher* p, int depth, std::string& out, std::string* error) {
    std::string pad;
    for (int k = 0; k < depth; ++k) pad += kIndent;
    auto line = [&](const std::string& s) { out += pad + s + ";\n"; };
    for (const auto& c : p->d->comments) line(c.empty() ? "comment" : "comment " + c);
    static Symbol* s_append = intern("appendtodictionary");
    for (const Box* b : p->d->boxes) {
        Object* o = b->d->object;
        const std::string id = id_text(b->d->id);
        if (const Patcher* sub = patcher_from_object(o)) {
            std::string name = sub->d->name && sub->d->name != common_symbols().empty && sub->d->source == PatcherSource::inline_box
                                   ? " " + escape_symbol(sub->d->name->name)
                                   : "";
            if (sub->d->source == PatcherSource::file_box) {
                // The name is written only when it differs from the file's stem, which is what
                // build would choose by itself on loading.
                std::string own = sub->d->name && sub->d->name->name != sub->d->file.stem().string()
                                      ? " " + escape_symbol(sub->d->name->name)
                                      : "";
                // A file subpatcher is saved as a reference; its contents are not written, so
                // changes inside it do not reach this text.
                line("patcher " + id + " file " + escape_symbol(sub->d->file_ref) + own);
            } else {
                line("patcher " + id + name);
                if (!write_patcher(sub, depth + 1, out, error)) return false;
                line("end");
            }
        } else {
            AtomVector text = box_text_for_save(b);
            std::string args = atoms_to_text(text);
            line("box " + id + " " + escape_symbol(b->d->class_name->name) + (args.empty() ? "" : " " + args));
        }
        if (b->d->scripting_name) line("name " + id + " " + escape_symbol(b->d->scripting_name->name));
        auto append = object_has_method(o, s_append) ? find_method<AppendToDictionaryCall>(o, s_append)
                                                     : MethodRef<AppendToDictionaryCall>();
        if (append) {
            // A temporary that the object fills with its state. It is freed before the result is
            // examined, so the error path does not leak it. If the object adds nothing, data stays
            // empty and no data statement is written.
            Dictionary* d = dictionary_new();
            append(d);
            std::string data, why;
            int rc = dictionary_size(d) ? box_data_to_text(d, &data, &why) : 0;
            dictionary_free(d);
            if (rc != 0) {
                *error = "box \"" + b->d->id + "\": " + why;
                return false;
            }
            if (!data.empty()) line("data " + id + " " + data);
        }
    }
    for (const Box* b : p->d->boxes) {
        Object* o = b->d->object;
        for (int k = 0; k < object_outlet_count(o); ++k)
            for (const Connection& c : object_outlet(o, k)->connections) {
                Box* to = c.to->state->box;
                // Connections to an object without a box, or to one in another patcher, have no id
                // that this patcher's text could use, so they are left out.
                if (!to || to->d->patcher != p) continue;
                line("connect " + id_text(b->d->id) + " " + std::to_string(k) + " " + id_text(to->d->id) + " " +
                     std::to_string(c.inlet->position));
            }
    }
    for (const TimedMessage& tm : p->d->timed) {
        if (tm.box >= p->d->boxes.size()) continue;
        std::string target = id_text(p->d->boxes[tm.box]->d->id);
        if (tm.inlet) target += ":" + std::to_string(tm.inlet);
        const auto& cs = common_symbols();
        AtomVector msg;
        // The reverse of message_selector: an int, float or list that starts with a number is
        // written without its selector, as "5" or "1 2". A list that starts with a symbol needs
        // the word, because "list a 1" written as "a 1" would be read back with a as the selector.
        bool implicit = (tm.selector == cs.int_ || tm.selector == cs.float_ || tm.selector == cs.list) &&
                        !tm.args.empty() && tm.args[0].is_number();
        if (!implicit) msg.push_back(Atom::of_symbol(tm.selector));
        msg.insert(msg.end(), tm.args.begin(), tm.args.end());
        line("at " + format_float(tm.time_ms) + " " + target + " " + atoms_to_text(msg));
    }
    return true;
}

// Collects depth first: a patcher's own messages, then those of its subpatchers in box order. The
// result points into the patchers' timed vectors and holds only while these are unchanged.
void collect_timed(Patcher* p, std::vector<std::pair<Patcher*, const TimedMessage*>>& out) {
    for (const TimedMessage& tm : p->d->timed) out.emplace_back(p, &tm);
    for (Box* b : p->d->boxes)
        if (Patcher* sub = patcher_from_object(b->d->object)) collect_timed(sub, out);
}

}  // namespace

// A leading symbol becomes the selector and the rest its arguments: "set 3" gives set with 3. A
// lone number gives int or float and several atoms give list, with the numbers kept as arguments.
// args refers to the caller's atoms, so a caller that keeps them has to copy.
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

Patcher* load_owned_patcher(const fs::path& file, Object* owner, std::string* error) {
    // The canonical form is needed for the comparison with the files in progress and is passed on,
    // so the guards in parse_and_build store the same form.
    fs::path f = canonical_or_absolute(file);
    if (file_in_progress(f)) {
        *error = file.string() + ": the patch file includes itself";
        return nullptr;
    }
    std::string text;
    if (!read_patch_file(f, &text, error)) return nullptr;
    return load_hierarchy(text, f.string(), f, PatcherSource::owned, owner, error);
}

int patcher_save_file(Patcher* p, const fs::path& file, std::string* error) {
    std::string text, why;
    // The text is produced in full before the file is written, so a box that cannot be saved
    // leaves an existing file untouched.
    if (!p || !write_patcher(p, 0, text, &why)) {
        if (error) *error = file.string() + ": cannot save: " + why;
        return -1;
    }
    if (file_write_path(file, text, error) != 0) return -1;
    // Cleared only after a successful write, so a failed save leaves the patcher marked as
    // modified.
    p->d->modified = false;
    return 0;
}

void patcher_save_msg(Patcher* p, Symbol*, Atoms args) {
    // The whole top-level patcher is saved, even when the message was sent to a subpatcher; errors
    // are posted for the patcher that received it.
    Patcher* top = patcher_toplevel(p);
    fs::path file;
    if (!args.empty() && args[0].is_symbol() && args[0].v.s != common_symbols().empty) {
        std::string name = args[0].v.s->name;
        if (name.size() > kMaxFileNameLength) {
            error(&p->head, "save: file name longer than %zu characters", kMaxFileNameLength);
            return;
        }
        PathId folder = patcher_path(top);
        // A name containing "/" is used as a path as it stands. A bare name goes into the folder
        // of the top-level patcher, or into the default folder when it has none. Without a name
        // the patcher's own file is overwritten.
        if (name.find('/') != std::string::npos) file = name;
        else file = path_file(folder ? folder : path_default(), name);
    } else {
        file = top->d->file;
    }
    if (file.empty()) {
        error(&p->head, "save: no file name (the patcher has no file)");
        return;
    }
    std::string why;
    if (patcher_save_file(top, file, &why) != 0) error(&p->head, "%s", why.c_str());
}

std::unique_ptr<Patch> Patch::load_file(const fs::path& file, std::string* error) {
    std::string text, why;
    if (!read_patch_file(file, &text, &why)) {
        if (error) *error = why;
        return nullptr;
    }
    return load_text(text, file.string(), error);
}

std::unique_ptr<Patch> Patch::load_text(std::string_view text, std::string_view file_name, std::string* error) {
    std::unique_ptr<Patch> patch(new Patch);
    patch->file_name_ = std::string(file_name);
    // The canonical path serves the inclusion checks and the search beside the file, while
    // messages keep the name the caller gave. An empty name means text without a file.
    fs::path file = file_name.empty() ? fs::path{} : canonical_or_absolute(fs::path{std::string(file_name)});
    std::string why;
    Patcher* p = load_hierarchy(text, patch->file_name_, file, PatcherSource::toplevel, nullptr, &why);
    if (!p) {
        if (error) *error = why;
        return nullptr;
    }
    // From here the Patch owns the patcher. The records filled in below are copies describing the
    // top-level boxes as loaded; boxes of subpatchers are not listed in them.
    patch->patcher_ = p;
    for (host::Box* b : p->d->boxes)
        patch->boxes_.push_back({b->d->id, b->d->class_name, b->d->args, b->d->scripting_name, b->d->object, b->d->line, b});
    patch->comments_ = p->d->comments;
    for (const auto& tm : p->d->timed) patch->timed_.push_back({tm.time_ms, tm.box, tm.inlet, tm.selector, tm.args, tm.line});
    return patch;
}

// alive_ is released first, so callbacks still waiting in the scheduler return before they touch
// the objects freed on the next line. patcher_ is null when the load failed.
Patch::~Patch() {
    alive_.reset();
    if (patcher_) object_free(&patcher_->head);
}

// Searches the top-level patcher's present boxes, not the copies made at load time, and does not
// enter subpatchers. Ids are tried before scripting names, so an id wins when both match.
Object* Patch::object(std::string_view id_or_name) const {
    for (const host::Box* b : patcher_->d->boxes)
        if (b->d->id == id_or_name) return b->d->object;
    for (const host::Box* b : patcher_->d->boxes)
        if (b->d->scripting_name && id_or_name == b->d->scripting_name->name) return b->d->object;
    return nullptr;
}

void Patch::schedule_timed_messages() {
    // Read once so that messages of the whole hierarchy share one starting point: at 500 ms,
    // messages written for 0 and 20 are due at 500 and 520.
    double start = scheduler().now();
    std::vector<std::pair<Patcher*, const host::TimedMessage*>> all;
    collect_timed(patcher_, all);
    for (const auto& entry : all) {
        const host::TimedMessage* tm = entry.second;
        Object* o = entry.first->d->boxes[tm->box]->d->object;
        std::weak_ptr<bool> alive = alive_;
        // Built now and moved into the callback, so that console lines the message causes can name
        // the file and line of its "at" statement.
        std::string where = entry.first->d->file_name + ":" + std::to_string(tm->line);
        runtime::schedule_at(start + tm->time_ms, [o, tm, alive, where = std::move(where)] {
            if (!alive.lock()) return;
            ConsoleCause cause(where);
            object_send_to_inlet(o, tm->inlet, tm->selector, tm->args);
        });
    }
}

// Unlike Patch::schedule_timed_messages, this has no alive token to test, so the callback copies
// the inlet, selector and arguments and keeps no pointer into the patcher, which may be freed
// before the message is due.
void schedule_owned_patcher_messages(Patcher* p) {
    const double start = scheduler().now();
    std::vector<std::pair<Patcher*, const host::TimedMessage*>> all;
    collect_timed(p, all);
    for (const auto& [patcher, tm] : all) {
        // Each message names its box's object by serial number: it goes nowhere once the voice is gone.
        const std::uint64_t serial = patcher->d->boxes[tm->box]->d->object->state->serial;
        runtime::schedule_at(start + tm->time_ms, [serial, inlet = tm->inlet, selector = tm->selector, args = tm->args] {
            if (Object* o = live_object(serial)) object_send_to_inlet(o, inlet, selector, args);
        });
    }
}

// Takes the messages of subpatchers into account as well. The time counts from the start of the
// patch, and is 0 when there are no messages.
double Patch::last_message_time() const {
    std::vector<std::pair<Patcher*, const host::TimedMessage*>> all;
    collect_timed(patcher_, all);
    double t = 0;
    for (const auto& entry : all) t = std::max(t, entry.second->time_ms);
    return t;
}

int Patch::save(const fs::path& file, std::string* error) const { return patcher_save_file(patcher_, file, error); }

}  // namespace host

// The atom-text form of the data saved with a box in a patch file:
//   data <id> <key> <value> <key> <value> ...;
// A value is an integer, a float, a symbol, "[" atoms "]" for an array, or "{" key-value pairs "}"
// for a dictionary; an array holds numbers, symbols and "{ ... }" dictionaries. A symbol that is
// exactly "[", "]", "{" or "}" is written with a backslash, so it never reads as structure.
#include "patch/box_data.h"

#include "core/services.h"
#include "core/text_syntax.h"

namespace host {
namespace {

// The data statement's own dictionary is level 1, like the top-level object of JSON, so that box
// data and JSON hold the same dictionaries.
constexpr int kMaxDataDepth = kJsonMaxDepth;

// True for a bracket or brace that acts as structure. An escaped one is an ordinary symbol, which
// is how a value that is exactly "[" survives saving and loading.
bool is_syntax(const DataToken& t, const char* s) {
    return !t.escaped && t.atom.is_symbol() && std::string_view(t.atom.v.s->name) == s;
}

// Declared ahead because write_pairs and write_atom call each other for nested dictionaries.
bool write_atom(const Atom& a, std::string& out, int depth, std::string* why);

// Writes "key value" pairs separated by single spaces. On failure out may hold partial text, which
// box_data_to_text discards.
bool write_pairs(const Dictionary* d, std::string& out, int depth, std::string* why) {
    if (depth > kMaxDataDepth) {
        *why = dictionary_nesting_refused();
        return false;
    }
    bool first = true;
    for (Symbol* key : dictionary_keys(d)) {
        Atoms v;
        dictionary_get_atoms(d, key, &v);
        if (!first) out += ' ';
        first = false;
        out += escape_symbol_also(key->name, {"[", "]", "{", "}"});
        out += ' ';
        // The array flag is asked for rather than the atom count, so an array of one stays an
        // array: it is written "[ 5 ]", while a plain value is written "5".
        if (dictionary_entry_is_array(d, key)) {
            out += '[';
            for (const Atom& a : v) {
                out += ' ';
                if (!write_atom(a, out, depth + 1, why)) return false;
            }
            out += " ]";
        } else if (v.empty() || !write_atom(v[0], out, depth, why)) {
            // write_atom sets its own reason, so an unset one means the entry held no atoms.
            if (why->empty()) *why = "empty entry";
            return false;
        }
    }
    return true;
}

bool write_atom(const Atom& a, std::string& out, int depth, std::string* why) {
    switch (a.type) {
        case AtomType::integer:
        case AtomType::real: out += atom_to_text(a); return true;
        case AtomType::symbol: out += escape_symbol_also(a.v.s->name, {"[", "]", "{", "}"}); return true;
        case AtomType::object:
            // A dictionary inside a dictionary goes one level deeper; one inside an array is two
            // levels deeper, since the array counts as a level. DataReader counts the same way, so
            // the limit falls at the same place in both directions.
            if (Dictionary* sub = dictionary_from_atom(a)) {
                out += "{ ";
                if (!write_pairs(sub, out, depth + 1, why)) return false;
                out += " }";
                return true;
            }
            *why = "an object reference cannot be saved";
            return false;
        default: *why = "a separator cannot be saved"; return false;
    }
}

// A recursive descent reader over the tokens, with k_ as the shared position. A method that
// succeeds leaves k_ after what it consumed, except pairs, which stops on the closing "}" and
// leaves it to braced_dict. The first error is kept in why_.
class DataReader {
public:
    DataReader(std::span<const DataToken> tokens) : t_(tokens) {}

    Dictionary* read(std::string* why) {
        // The new dictionary belongs to the caller on success and is freed here on failure,
        // together with the subdictionaries already appended to it.
        Dictionary* d = dictionary_new();
        if (!pairs(d, 1, false) || k_ != t_.size()) {
            if (why_.empty()) why_ = "malformed data";
            dictionary_free(d);
            *why = why_;
            return nullptr;
        }
        return d;
    }

private:
    bool fail(const std::string& s) {
        if (why_.empty()) why_ = s;
        return false;
    }

    // Key-value pairs up to the end, or up to "}" when `braced`.
    bool pairs(Dictionary* d, int depth, bool braced) {
        if (depth > kMaxDataDepth) return fail(dictionary_nesting_refused());
        while (k_ < t_.size()) {
            if (braced && is_syntax(t_[k_], "}")) return true;
            const DataToken& key = t_[k_];
            // An unescaped bracket or brace cannot be a key; without this check a stray "]" would
            // be read as one.
            if (!key.atom.is_symbol() || (!key.escaped && (is_syntax(key, "[") || is_syntax(key, "{") || is_syntax(key, "}") || is_syntax(key, "]"))))
                return fail("a key is a symbol, not " + atom_to_text(key.atom));
            if (++k_ >= t_.size()) return fail(std::string("no value for key \"") + key.atom.v.s->name + "\"");
            const DataToken& v = t_[k_];
            if (is_syntax(v, "[")) {
                ++k_;
                AtomVector items;
                bool ok = array(items, depth + 1);
                if (ok) ok = dictionary_append_atoms(d, key.atom.v.s, items) == 0;
                if (!ok) {
                    // Until the append succeeds, the dictionaries read into the array belong to
                    // items, so they are freed here.
                    for (Atom& a : items)
                        if (Dictionary* sub = dictionary_from_atom(a)) dictionary_free(sub);
                    return fail("bad array");
                }
            } else if (is_syntax(v, "{")) {
                ++k_;
                Dictionary* sub = braced_dict(depth + 1);
                if (!sub) return false;
                dictionary_append_dictionary(d, key.atom.v.s, sub);
            } else if (is_syntax(v, "]") || is_syntax(v, "}")) {
                return fail("unexpected \"" + atom_to_text(v.atom) + "\"");
            } else {
                const Atom& a = v.atom;
                Symbol* k = key.atom.v.s;
                if (a.type == AtomType::integer) dictionary_append_int(d, k, a.v.i);
                else if (a.type == AtomType::real) dictionary_append_float(d, k, a.v.f);
                else if (a.type == AtomType::symbol) dictionary_append_symbol(d, k, a.v.s);
                else return fail("unexpected separator");
                ++k_;
            }
        }
        // Running out of tokens is the normal end for the outer level but an error inside braces.
        return braced ? fail("\"{\" not closed by \"}\"") : true;
    }

    Dictionary* braced_dict(int depth) {
        Dictionary* sub = dictionary_new();
        if (!pairs(sub, depth, true)) {
            dictionary_free(sub);
            return nullptr;
        }
        ++k_;  // "}"
        return sub;
    }

    // Starts after the "[" and consumes the "]". Arrays do not nest directly: a "[" in an array is
    // refused, while "{" starts a dictionary whose atom joins the items.
    bool array(AtomVector& items, int depth) {
        if (depth > kMaxDataDepth) return fail(dictionary_nesting_refused());
        while (k_ < t_.size()) {
            const DataToken& v = t_[k_];
            if (is_syntax(v, "]")) {
                ++k_;
                return true;
            }
            if (is_syntax(v, "{")) {
                ++k_;
                Dictionary* sub = braced_dict(depth + 1);
                if (!sub) return false;
                items.push_back(atom_of_dictionary(sub));
                continue;
            }
            if (is_syntax(v, "[") || is_syntax(v, "}") || v.atom.is_separator())
                return fail("unexpected \"" + atom_to_text(v.atom) + "\" in an array");
            items.push_back(v.atom);
            ++k_;
        }
        return fail("\"[\" not closed by \"]\"");
    }

    std::span<const DataToken> t_;
    std::size_t k_ = 0;
    std::string why_;
};

}  // namespace

// out is assigned only after the whole dictionary has been written, so a failure leaves the
// caller's string as it was.
int box_data_to_text(const Dictionary* d, std::string* out, std::string* why) {
    std::string text;
    if (!d || !write_pairs(d, text, 1, why)) return -1;
    *out = std::move(text);
    return 0;
}

Dictionary* box_data_from_tokens(std::span<const DataToken> tokens, std::string* why) {
    return DataReader(tokens).read(why);
}

}  // namespace host

// Atom text: the atom sequence, its text form (text_syntax) and its binary file form.
#include "host/atomtext.h"

#include "host/console.h"

#include <cstring>

#include "core/text_syntax.h"

namespace host {

struct AtomText {
    AtomVector atoms;
};

namespace {

constexpr char kMagic[4] = {'P', 'H', 'A', 'B'};
constexpr std::uint32_t kBinaryVersion = 1;
constexpr std::size_t kHeaderSize = 32;
constexpr std::uint32_t kMaxBinarySymbol = 1u << 20;

enum : std::uint8_t { tag_int = 1, tag_float = 2, tag_symbol = 3, tag_semicolon = 4, tag_comma = 5 };

std::uint64_t fnv1a(std::string_view bytes) {
    std::uint64_t h = 14695981039346656037ull;
    for (unsigned char c : bytes) {
        h ^= c;
        h *= 1099511628211ull;
    }
    return h;
}

template <class T>
void put_le(std::string& out, T v) {
    for (std::size_t k = 0; k < sizeof(T); ++k) out += static_cast<char>((static_cast<std::uint64_t>(v) >> (8 * k)) & 0xff);
}

template <class T>
bool get_le(std::string_view in, std::size_t& at, T* v) {
    if (at > in.size() || in.size() - at < sizeof(T)) return false;
    std::uint64_t x = 0;
    for (std::size_t k = 0; k < sizeof(T); ++k) x |= static_cast<std::uint64_t>(static_cast<unsigned char>(in[at + k])) << (8 * k);
    at += sizeof(T);
    *v = static_cast<T>(x);
    return true;
}

// The atoms a binary payload holds, walked by their tags and lengths only; kMalformed when it is cut
// short or has an unknown tag (the reader then finds and names the fault as it makes the atoms).
constexpr std::uint64_t kMalformed = ~std::uint64_t{0};
std::uint64_t count_binary_atoms(std::string_view payload) {
    std::uint64_t count = 0;
    std::size_t at = 0;
    while (at < payload.size()) {
        const auto tag = static_cast<std::uint8_t>(payload[at++]);
        std::size_t skip = 0;
        if (tag == tag_int || tag == tag_float) {
            skip = 8;
        } else if (tag == tag_symbol) {
            std::uint32_t n = 0;
            if (!get_le(payload, at, &n)) return kMalformed;
            skip = n;
        } else if (tag != tag_semicolon && tag != tag_comma) {
            return kMalformed;
        }
        if (skip > payload.size() - at) return kMalformed;
        at += skip;
        ++count;
    }
    return count;
}

bool storable(Atoms atoms) {
    for (const Atom& a : atoms)
        if (a.type == AtomType::object || a.type == AtomType::none) return false;
    return true;
}

}  // namespace

AtomText* atomtext_new() { return new AtomText; }
void atomtext_free(AtomText* t) { delete t; }

int atomtext_append(AtomText* t, Atoms atoms) {
    if (!t || !storable(atoms)) return -1;
    t->atoms.insert(t->atoms.end(), atoms.begin(), atoms.end());
    return 0;
}

int atomtext_append_line(AtomText* t, Atoms atoms) {
    if (atomtext_append(t, atoms) != 0) return -1;
    t->atoms.push_back(Atom::semicolon());
    return 0;
}

void atomtext_clear(AtomText* t) {
    if (t) t->atoms.clear();
}

Atoms atomtext_atoms(const AtomText* t) { return t ? Atoms(t->atoms) : Atoms{}; }
std::size_t atomtext_size(const AtomText* t) { return t ? t->atoms.size() : 0; }

bool atomtext_next(const AtomText* t, std::size_t* cursor, Atom* out) {
    if (!t || !cursor || *cursor >= t->atoms.size()) return false;
    *out = t->atoms[(*cursor)++];
    return true;
}

std::string atomtext_to_text(const AtomText* t) {
    std::string out;
    if (!t) return out;
    bool line_start = true;
    for (const Atom& a : t->atoms) {
        if (a.type == AtomType::semicolon) {
            out += ";\n";
            line_start = true;
            continue;
        }
        if (!line_start && a.type != AtomType::comma) out += ' ';
        out += atom_to_text(a);
        line_start = false;
    }
    if (!line_start) out += '\n';
    return out;
}

void atomtext_set_text(AtomText* t, std::string_view text) {
    if (!t) return;
    t->atoms.clear();
    t->atoms.shrink_to_fit();  // reserved anew to the exact count
    tokenize_atoms(text, t->atoms);
}

std::string atomtext_to_binary(const AtomText* t) {
    std::string payload;
    if (t)
        for (const Atom& a : t->atoms) {
            switch (a.type) {
                case AtomType::integer:
                    payload += static_cast<char>(tag_int);
                    put_le(payload, static_cast<std::uint64_t>(a.v.i));
                    break;
                case AtomType::real: {
                    payload += static_cast<char>(tag_float);
                    std::uint64_t bits;
                    std::memcpy(&bits, &a.v.f, sizeof bits);
                    put_le(payload, bits);
                    break;
                }
                case AtomType::symbol: {
                    std::string_view s = a.v.s->name;
                    payload += static_cast<char>(tag_symbol);
                    put_le(payload, static_cast<std::uint32_t>(s.size()));
                    payload += s;
                    break;
                }
                case AtomType::semicolon: payload += static_cast<char>(tag_semicolon); break;
                case AtomType::comma: payload += static_cast<char>(tag_comma); break;
                default: break;  // not storable; refused when appended
            }
        }
    std::string out(kMagic, sizeof kMagic);
    put_le(out, kBinaryVersion);
    put_le(out, static_cast<std::uint64_t>(t ? t->atoms.size() : 0));
    put_le(out, static_cast<std::uint64_t>(payload.size()));
    put_le(out, fnv1a(payload));
    return out + payload;
}

namespace {

// A binary image's header checked against its payload: the payload and the atom count, or why the
// image is refused (null when it is not).
const char* binary_payload(std::string_view bytes, std::string_view* payload, std::uint64_t* count) {
    if (bytes.size() < kHeaderSize) return "too short for a binary atom file";
    if (std::memcmp(bytes.data(), kMagic, sizeof kMagic) != 0) return "not a binary atom file";
    std::size_t at = 4;
    std::uint32_t version = 0;
    std::uint64_t length = 0, hash = 0;
    get_le(bytes, at, &version);
    get_le(bytes, at, count);
    get_le(bytes, at, &length);
    get_le(bytes, at, &hash);
    if (version != kBinaryVersion) return "unsupported binary atom file version";
    *payload = bytes.substr(kHeaderSize);
    if (length != payload->size()) return "length does not match the file (truncated or extended)";
    if (fnv1a(*payload) != hash) return "content does not match its hash (corrupt)";
    if (*count > payload->size()) return "atom count exceeds the content";
    const std::uint64_t held = count_binary_atoms(*payload);
    if (held != kMalformed && held != *count) return "atom count does not match the content";
    return nullptr;  // a malformed payload is named by walk_binary
}

// Walks the atoms of a payload: with `make`, emit(atom) for each (false from it stops the walk);
// without, only checks them. Null, or why the payload is refused.
template <class Emit>
const char* walk_binary(std::string_view payload, bool make, Emit&& emit) {
    std::size_t at = 0;
    while (at < payload.size()) {
        auto tag = static_cast<std::uint8_t>(payload[at++]);
        Atom a;
        switch (tag) {
            case tag_int: {
                std::uint64_t v;
                if (!get_le(payload, at, &v)) return "truncated integer";
                a = Atom::of_int(static_cast<std::int64_t>(v));
                break;
            }
            case tag_float: {
                std::uint64_t bits;
                if (!get_le(payload, at, &bits)) return "truncated float";
                double f;
                std::memcpy(&f, &bits, sizeof f);
                a = Atom::of_float(f);
                break;
            }
            case tag_symbol: {
                std::uint32_t n;
                if (!get_le(payload, at, &n)) return "truncated symbol length";
                if (n > kMaxBinarySymbol || n > payload.size() - at) return "symbol length out of range";
                std::string_view sym = payload.substr(at, n);
                if (sym.find('\0') != std::string_view::npos) return "symbol holds NUL";
                at += n;
                if (make) a = Atom::of_symbol(intern(sym));
                break;
            }
            case tag_semicolon: a = Atom::semicolon(); break;
            case tag_comma: a = Atom::comma(); break;
            default: return "unknown atom tag";
        }
        if (make && !emit(a)) return nullptr;
    }
    return nullptr;
}

}  // namespace

int atomtext_set_binary(AtomText* t, std::string_view bytes, std::string* error) {
    auto fail = [&](const char* why) {
        if (error) *error = why;
        return -1;
    };
    if (!t) return fail("no atom text");
    std::string_view payload;
    std::uint64_t count = 0;
    if (const char* why = binary_payload(bytes, &payload, &count)) return fail(why);
    // The header's count is only reserved once the content is known to hold that many atoms, so that
    // a corrupt count never makes room for more than the file can fill.
    AtomVector atoms;
    if (count_binary_atoms(payload) == count) atoms.reserve(static_cast<std::size_t>(count));
    if (const char* why = walk_binary(payload, true, [&](const Atom& a) {
            atoms.push_back(a);
            return true;
        }))
        return fail(why);
    if (atoms.size() != count) return fail("atom count does not match the content");
    t->atoms = std::move(atoms);
    return 0;
}

int atomtext_write(const Object* reporter, const AtomText* t, const char* name, PathId path, AtomFileForm form) {
    if (!t) return -1;
    std::string bytes = form == AtomFileForm::binary ? atomtext_to_binary(t) : atomtext_to_text(t);
    std::string why;
    if (file_write(path, name ? name : "", bytes, &why) != 0) {
        error(reporter, "%s", why.c_str());
        return -1;
    }
    return 0;
}

int atomtext_read(const Object* reporter, AtomText* t, const char* name, PathId path, AtomFileForm form) {
    if (!t) return -1;
    std::string bytes, why;
    if (file_read(path, name ? name : "", &bytes, &why) != 0) {
        error(reporter, "%s", why.c_str());
        return -1;
    }
    if (form == AtomFileForm::binary) {
        if (atomtext_set_binary(t, bytes, &why) != 0) {
            error(reporter, "%s: %s", path_file(path, name).c_str(), why.c_str());
            return -1;
        }
        return 0;
    }
    atomtext_set_text(t, bytes);
    return 0;
}

namespace {

// A binary file is checked whole (nothing is given from a file that is refused), then its atoms go
// out in pieces of kBinaryPiece through one reused vector.
int read_binary_pieces(const Object* reporter, const char* name, PathId path, const std::function<bool(Atoms)>& each) {
    constexpr std::size_t kBinaryPiece = 4096;
    std::string bytes, why;
    if (file_read(path, name ? name : "", &bytes, &why) != 0) {
        error(reporter, "%s", why.c_str());
        return -1;
    }
    std::string_view payload;
    std::uint64_t count = 0;
    const char* refused = binary_payload(bytes, &payload, &count);
    if (!refused) refused = walk_binary(payload, false, [](const Atom&) { return true; });
    if (refused) {
        error(reporter, "%s: %s", path_file(path, name).c_str(), refused);
        return -1;
    }
    AtomVector piece;
    piece.reserve(kBinaryPiece);
    bool go = true;
    walk_binary(payload, true, [&](const Atom& a) {
        piece.push_back(a);
        if (piece.size() < kBinaryPiece) return true;
        go = each(piece);
        piece.clear();
        return go;
    });
    if (go && !piece.empty()) each(piece);
    return 0;
}

}  // namespace

int atomtext_read_pieces(const Object* reporter, const char* name, PathId path, AtomFileForm form,
                         const std::function<bool(Atoms)>& each) {
    if (form == AtomFileForm::binary) return read_binary_pieces(reporter, name, path, each);
    // The bytes after the last cut wait in `carry` for the next piece; the atoms of each piece go
    // through one reused vector.
    constexpr std::size_t kPiece = std::size_t{1} << 16;
    std::string carry;
    AtomVector atoms;
    bool go = true;
    auto piece = [&](std::string_view bytes) {
        const std::size_t searched = carry.size();
        if (searched != 0) carry.append(bytes);
        const std::string_view text = searched != 0 ? std::string_view(carry) : bytes;
        const std::size_t cut = atom_text_cut(text, searched);
        if (cut == 0) {  // no atom ends in it yet
            if (searched == 0) carry.assign(bytes);
            return true;
        }
        atoms.clear();
        tokenize_atoms_unreserved(text.substr(0, cut), atoms);
        if (searched != 0) carry.erase(0, cut);
        else carry.assign(bytes.substr(cut));
        go = each(atoms);
        return go;
    };
    std::string why;
    if (file_read_pieces(path, name ? name : "", kPiece, piece, &why) != 0) {
        error(reporter, "%s", why.c_str());
        return -1;
    }
    if (go && !carry.empty()) {
        atoms.clear();
        tokenize_atoms_unreserved(carry, atoms);
        each(atoms);
    }
    return 0;
}

}  // namespace host

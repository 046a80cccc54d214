#include "core/text_syntax.h"

#include <charconv>
#include <cmath>
#include <limits>

namespace host {
namespace {

// NUL counts as white space: a symbol's text ends at its first NUL, so one inside a word could never
// be written back.
bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v' || c == '\0';
}

bool all_digits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

bool is_integer_form(std::string_view s) {
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
    return all_digits(s);
}

bool is_float_form(std::string_view s) {
    if (s == "inf" || s == "-inf" || s == "+inf" || s == "nan" || s == "-nan" || s == "+nan") return true;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
    std::size_t e = s.find_first_of("eE");
    std::string_view mant = s.substr(0, e);
    std::size_t dot = mant.find('.');
    std::string_view ip = mant.substr(0, dot);
    std::string_view fp = dot == std::string_view::npos ? std::string_view{} : mant.substr(dot + 1);
    if (ip.empty() && fp.empty()) return false;
    if (!ip.empty() && !all_digits(ip)) return false;
    if (!fp.empty() && !all_digits(fp)) return false;
    if (e == std::string_view::npos) return dot != std::string_view::npos;
    std::string_view ex = s.substr(e + 1);
    if (!ex.empty() && (ex[0] == '+' || ex[0] == '-')) ex.remove_prefix(1);
    return all_digits(ex);
}

// The double a decimal in float or integer form stands for, correctly rounded (as strtod: overflow
// gives infinity, underflow zero or a subnormal).
double decimal_value(std::string_view s) {
    const bool negative = !s.empty() && s[0] == '-';
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
    double v = 0.0;
    const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec == std::errc::result_out_of_range) {
        // from_chars leaves v alone here: an exponent too large or too small for a double.
        const std::size_t e = s.find_first_of("eE");
        const bool tiny = e != std::string_view::npos && e + 1 < s.size() && s[e + 1] == '-';
        v = tiny ? 0.0 : std::numeric_limits<double>::infinity();
        if (tiny) v = std::strtod(std::string(s).c_str(), nullptr);  // zero or a subnormal, as strtod rounds
    }
    (void)p;
    return negative ? -v : v;
}

Atom number_or_symbol(std::string_view s) {
    if (is_integer_form(s)) {
        std::string_view digits = (s[0] == '+') ? s.substr(1) : s;
        std::int64_t i = 0;
        auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), i);
        if (ec == std::errc() && p == digits.data() + digits.size()) return Atom::of_int(i);
        return Atom::of_float(decimal_value(s));  // out of int64 range
    }
    if (is_float_form(s)) {
        if (s.find("nan") != std::string_view::npos) return Atom::of_float(std::numeric_limits<double>::quiet_NaN());
        if (s.find("inf") != std::string_view::npos)
            return Atom::of_float(s[0] == '-' ? -std::numeric_limits<double>::infinity()
                                              : std::numeric_limits<double>::infinity());
        return Atom::of_float(decimal_value(s));
    }
    return Atom::of_symbol(intern(s));
}

// Walks the atoms of `text`: emit(atom, offset of its first character, escaped) for each.
template <class Emit>
void scan_atoms(std::string_view text, std::string& word, Emit&& emit) {
    std::size_t k = 0;
    const std::size_t n = text.size();
    while (k < n) {
        char c = text[k];
        if (is_space(c)) {
            ++k;
            continue;
        }
        if (c == ';' || c == ',') {
            emit(c == ';' ? Atom::semicolon() : Atom::comma(), k, false);
            ++k;
            continue;
        }
        const std::size_t start = k;
        // Most words hold no escape: they are read in place.
        while (k < n) {
            c = text[k];
            if (c == '\\' || is_space(c) || c == ';' || c == ',') break;
            ++k;
        }
        if (k >= n || text[k] != '\\') {
            const std::string_view w = text.substr(start, k - start);
            emit(w == "\"\"" ? Atom::of_symbol(common_symbols().empty) : number_or_symbol(w), start, false);
            continue;
        }
        word.assign(text.substr(start, k - start));
        while (k < n) {
            c = text[k];
            if (c == '\\') {
                if (k + 1 < n && text[k + 1] != '\0') {
                    word += text[k + 1];
                    k += 2;
                } else {
                    word += '\\';
                    k += 1;
                }
                continue;
            }
            if (is_space(c) || c == ';' || c == ',') break;
            word += c;
            ++k;
        }
        emit(Atom::of_symbol(intern(word)), start, true);
    }
}

// The number of atoms scan_atoms finds, counted without making them.
std::size_t count_atoms(std::string_view text) {
    std::size_t count = 0, k = 0;
    const std::size_t n = text.size();
    while (k < n) {
        const char c = text[k];
        if (is_space(c)) {
            ++k;
            continue;
        }
        ++count;
        if (c == ';' || c == ',') {
            ++k;
            continue;
        }
        while (k < n) {
            const char d = text[k];
            if (d == '\\') {
                k += (k + 1 < n && text[k + 1] != '\0') ? 2 : 1;
                continue;
            }
            if (is_space(d) || d == ';' || d == ',') break;
            ++k;
        }
    }
    return count;
}

}  // namespace

std::vector<TextToken> tokenize(std::string_view text) {
    std::vector<TextToken> out;
    out.reserve(count_atoms(text));
    // Positions: line and column of each token's first character, counted on from the last one.
    std::size_t at = 0;
    int line = 1, column = 1;
    std::string word;
    scan_atoms(text, word, [&](const Atom& a, std::size_t offset, bool escaped) {
        for (; at < offset; ++at) {
            if (text[at] == '\n') {
                ++line;
                column = 1;
            } else {
                ++column;
            }
        }
        out.push_back({a, line, column, escaped});
    });
    return out;
}

void tokenize_atoms(std::string_view text, AtomVector& out) {
    out.reserve(out.size() + count_atoms(text));
    std::string word;
    scan_atoms(text, word, [&](const Atom& a, std::size_t, bool) { out.push_back(a); });
}

void tokenize_atoms_unreserved(std::string_view text, AtomVector& out) {
    std::string word;
    scan_atoms(text, word, [&](const Atom& a, std::size_t, bool) { out.push_back(a); });
}

std::size_t atom_text_cut(std::string_view text, std::size_t from) {
    for (std::size_t k = text.size(); k-- > from;) {
        const char c = text[k];
        if (!is_space(c) && c != ';' && c != ',') continue;
        // Escaped when an odd run of backslashes stands before it (a run always starts unescaped:
        // the character before it is no backslash, so pairs are read from its first one).
        std::size_t run = 0;
        while (run < k && text[k - 1 - run] == '\\') ++run;
        if (run % 2 == 0) return k + 1;
    }
    return 0;
}

std::string escape_symbol(std::string_view name) {
    if (name.empty()) return "\"\"";
    std::string out;
    out.reserve(name.size() + 2);
    bool numeric = is_integer_form(name) || is_float_form(name) || name == "\"\"";
    for (std::size_t k = 0; k < name.size(); ++k) {
        char c = name[k];
        if (is_space(c) || c == ';' || c == ',' || c == '\\' || (k == 0 && numeric)) out += '\\';
        out += c;
    }
    return out;
}

std::string escape_symbol_also(std::string_view name, std::initializer_list<std::string_view> specials) {
    for (std::string_view sp : specials)
        if (name == sp) return std::string(1, '\\').append(name);
    return escape_symbol(name);
}

std::string format_float(double f) {
    if (std::isnan(f)) return "nan";
    if (std::isinf(f)) return f < 0 ? "-inf" : "inf";
    char buf[64];
    auto [p, ec] = std::to_chars(buf, buf + sizeof buf, f);
    std::string s(buf, p);
    if (s.find_first_of(".eE") == std::string::npos) s += ".0";
    return s;
}

}  // namespace host

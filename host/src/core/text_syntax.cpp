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

Atom number_or_symbol(const std::string& text) {
    std::string_view s = text;
    if (is_integer_form(s)) {
        std::string_view digits = (s[0] == '+') ? s.substr(1) : s;
        std::int64_t i = 0;
        auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), i);
        if (ec == std::errc() && p == digits.data() + digits.size()) return Atom::of_int(i);
        return Atom::of_float(std::strtod(text.c_str(), nullptr));  // out of int64 range
    }
    if (is_float_form(s)) {
        if (s.find("nan") != std::string_view::npos) return Atom::of_float(std::numeric_limits<double>::quiet_NaN());
        if (s.find("inf") != std::string_view::npos)
            return Atom::of_float(s[0] == '-' ? -std::numeric_limits<double>::infinity()
                                              : std::numeric_limits<double>::infinity());
        // strtod handles overflow to infinity and underflow to zero or subnormals.
        return Atom::of_float(std::strtod(text.c_str(), nullptr));
    }
    return Atom::of_symbol(intern(text));
}

}  // namespace

std::vector<TextToken> tokenize(std::string_view text) {
    std::vector<TextToken> out;
    std::size_t k = 0;
    int line = 1, column = 1;
    auto advance = [&](std::size_t n) {
        for (std::size_t j = 0; j < n && k < text.size(); ++j, ++k) {
            if (text[k] == '\n') {
                ++line;
                column = 1;
            } else {
                ++column;
            }
        }
    };
    while (k < text.size()) {
        char c = text[k];
        if (is_space(c)) {
            advance(1);
            continue;
        }
        if (c == ';' || c == ',') {
            out.push_back({c == ';' ? Atom::semicolon() : Atom::comma(), line, column, false});
            advance(1);
            continue;
        }
        int tline = line, tcol = column;
        std::string word;
        bool escaped = false;
        while (k < text.size()) {
            c = text[k];
            if (c == '\\') {
                escaped = true;
                if (k + 1 < text.size() && text[k + 1] != '\0') {
                    word += text[k + 1];
                    advance(2);
                } else {
                    word += '\\';
                    advance(1);
                }
                continue;
            }
            if (is_space(c) || c == ';' || c == ',') break;
            word += c;
            advance(1);
        }
        Atom a;
        if (escaped) a = Atom::of_symbol(intern(word));
        else if (word == "\"\"") a = Atom::of_symbol(common_symbols().empty);
        else a = number_or_symbol(word);
        out.push_back({a, tline, tcol, escaped});
    }
    return out;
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

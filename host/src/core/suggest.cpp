// "Did you mean ...?" for unknown class, message and attribute names.
#include <algorithm>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "host/runtime.h"
#include "core/internal.h"

namespace host {
namespace {

// Edits (insert, delete, substitute, swap two neighbours) between a and b.
std::size_t edit_distance(std::string_view a, std::string_view b) {
    const std::size_t n = a.size(), m = b.size();
    // Cell d[i][j] is the distance between the first i bytes of a and the first j of b, so row 0
    // and column 0 are plain insertions or deletions.
    std::vector<std::vector<std::size_t>> d(n + 1, std::vector<std::size_t>(m + 1));
    for (std::size_t i = 0; i <= n; ++i) d[i][0] = i;
    for (std::size_t j = 0; j <= m; ++j) d[0][j] = j;
    for (std::size_t i = 1; i <= n; ++i)
        for (std::size_t j = 1; j <= m; ++j) {
            std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
            // Two swapped neighbours cost one edit instead of two substitutions: "metor" against
            // "metro" gives 1.
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    return d[n][m];
}

}  // namespace

// Returns text to append to an error message, or an empty string when no candidate is near enough.
std::string did_you_mean(std::string_view word, const std::vector<std::string>& candidates) {
    if (word.empty() || word.size() > 256) return "";
    // Words of up to 4 bytes allow one edit, longer ones two. Starting best at limit + 1 makes the
    // strict comparison below reject anything farther, and lets the earliest of equally near
    // candidates win.
    const std::size_t limit = word.size() <= 4 ? 1 : 2;
    std::size_t best = limit + 1;
    std::string found;
    for (const auto& c : candidates) {
        // A length difference above the limit already needs too many edits, so the table is not
        // built. The limit is added rather than subtracted because the sizes are unsigned and
        // would wrap.
        if (c == word || c.size() > word.size() + limit || c.size() + limit < word.size()) continue;
        std::size_t d = edit_distance(word, c);
        if (d < best) {
            best = d;
            found = c;
        }
    }
    return found.empty() ? "" : "; did you mean \"" + found + "\"?";
}

std::string did_you_mean_class(std::string_view word, const std::vector<std::filesystem::path>& module_dirs) {
    std::vector<std::string> names;
    for (Class* c : runtime::registered_classes(Namespace::box)) names.emplace_back(c->name->name);
    for (const auto& dir : module_dirs) {
        std::error_code ec;
        // With ec passed, a folder that cannot be opened gives an empty range instead of an
        // exception.
        for (const auto& e : std::filesystem::directory_iterator(dir, ec))
            if (e.path().extension() == ".so") names.push_back(e.path().stem().string());
    }
    return did_you_mean(word, names);
}

std::string did_you_mean_selector(const Class* c, std::string_view word, bool messages, bool attributes) {
    std::vector<std::string> names;
    if (messages)
        for (const auto& m : runtime::class_method_list(c))
            if (m.form != MethodForm::internal) names.emplace_back(m.selector->name);
    if (attributes)
        for (Attribute* a : runtime::class_attribute_list(c)) names.emplace_back(attr_name(a)->name);
    return did_you_mean(word, names);
}

std::string selector_suggestion(const Object* o, Symbol* selector) {
    // A null object or selector gives no suggestion.
    if (!o || !selector) return "";
    return did_you_mean_selector(o->cls, selector->name, true, true);
}

}  // namespace host

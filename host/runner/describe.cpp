#include "describe.h"

#include <cstdio>
#include <ostream>

#include "host/host.h"
#include "host/runtime.h"
#include "host/value.h"

namespace {

const char* form_name(host::MethodForm f) {
    switch (f) {
        case host::MethodForm::none: return "";
        case host::MethodForm::integer: return "int";
        case host::MethodForm::real: return "float";
        case host::MethodForm::symbol: return "symbol";
        case host::MethodForm::atoms: return "atoms...";
        case host::MethodForm::internal: return "(host-internal)";
    }
    return "";
}

const char* type_name(host::AttrType t) {
    switch (t) {
        case host::AttrType::char_: return "char";
        case host::AttrType::long_: return "long";
        case host::AttrType::float64: return "float64";
        case host::AttrType::symbol: return "symbol";
        case host::AttrType::atom: return "atom";
    }
    return "";
}

std::string assist_text(host::Object* o, host::AssistKind kind, int index) {
    auto assist = host::find_method<host::AssistCall>(o, host::common_symbols().assist);
    if (!assist) return "";
    char text[host::kAssistTextSize] = {};
    assist(kind, index, text);
    text[host::kAssistTextSize - 1] = '\0';
    return text;
}

// Atoms as a reader sees them: symbols without escapes.
std::string display(host::Atoms atoms) {
    std::string out;
    for (const auto& a : atoms) {
        if (!out.empty()) out += ' ';
        out += a.is_symbol() ? std::string(a.v.s->name) : host::atom_to_text(a);
    }
    return out;
}

std::string number(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g", v);
    return buf;
}

bool is_undocumented(const host::runtime::MethodInfo& m) {
    for (const auto& [key, value] : m.meta)
        if (std::string_view(key->name) == "undocumented" && !value.empty() && value[0].as_int() != 0) return true;
    return false;
}

}  // namespace

int describe_class(const std::string& name, std::ostream& out, std::ostream& err) {
    host::Symbol* s = host::intern(name);
    std::string why;
    host::Class* c = host::runtime::resolve_class(host::Namespace::box, s, &why);
    if (!c) {
        err << "patchrun: " << why << "\n";
        return 1;
    }
    host::Object* o = nullptr;
    {
        host::ConsoleCapture quiet;  // creation chatter is not part of the description
        o = host::object_new(host::Namespace::box, s, {});
    }
    if (!o) {
        err << "patchrun: cannot create \"" << name << "\" without arguments\n";
        return 1;
    }
    out << name << "\n";
    out << "inlets:\n";
    for (int k = 0; k < host::object_inlet_count(o); ++k)
        out << "  " << k << "  " << assist_text(o, host::AssistKind::inlet, k) << "\n";
    out << "outlets:\n";
    for (int k = 0; k < host::object_outlet_count(o); ++k) {
        host::Symbol* t = host::outlet_type(host::object_outlet(o, k));
        out << "  " << k << "  [" << (t ? t->name : "any") << "]  " << assist_text(o, host::AssistKind::outlet, k)
            << "\n";
    }
    out << "messages:\n";
    for (const auto& m : host::runtime::class_method_list(c)) {
        if (m.form == host::MethodForm::internal || is_undocumented(m)) continue;
        out << "  " << m.selector->name;
        if (*form_name(m.form)) out << " " << form_name(m.form);
        out << "\n";
    }
    out << "attributes:\n";
    for (host::Attribute* a : host::runtime::class_attribute_list(c)) {
        host::AtomVector value;
        host::object_attr_get(o, host::attr_name(a), value);
        out << "  " << host::attr_name(a)->name << "  " << type_name(host::attr_type(a)) << "  default "
            << display(value) << "\n";
        for (const auto& [key, v] : host::runtime::attr_meta_list(a))
            out << "      " << key->name << ": " << display(v) << "\n";
        auto lo = host::runtime::attr_clip_min(a);
        auto hi = host::runtime::attr_clip_max(a);
        if (lo || hi)
            out << "      clip: " << (lo ? number(*lo) : "-") << " .. " << (hi ? number(*hi) : "-")
                << "\n";
    }
    {
        host::ConsoleCapture quiet;
        host::object_free(o);
    }
    return 0;
}

#include "describe.h"

#include <cctype>
#include <algorithm>
#include <cstdlib>
#include <cstdio>
#include <fstream>
#include <map>
#include <ostream>
#include <sstream>
#include <vector>

#include <unistd.h>

#include "host/host.h"
#include "host/runtime_services.h"
#include "host/runtime.h"
#include "host/value.h"

namespace fs = std::filesystem;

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

std::string meta_text(const std::vector<std::pair<host::Symbol*, host::AtomVector>>& meta, std::string_view key) {
    for (const auto& [k, v] : meta)
        if (std::string_view(k->name) == key) return display(v);
    return "";
}

struct Port {
    std::string type, label;
};
struct MessageInfo {
    std::string selector, form, description;
    bool undocumented = false;
};
struct AttrInfo {
    std::string name, type, default_value, label, units, range;
    std::vector<std::pair<std::string, std::string>> other;  // further metadata
};
struct ClassInfo {
    std::string name, description, arguments, example, example_run, module, note, notes;
    std::string alias_of;  // the class this name is a second name of, "" for the class's own name
    bool instance = false;
    std::vector<Port> inlets, outlets;
    std::vector<MessageInfo> messages;
    std::vector<AttrInfo> attributes;
};

// The folder (made once, on the file search path) holding "describe.patch", which passes a spectral
// frame through, and "describe-voice.patch", an empty voice.
void describe_patch_folder() {
    static bool made = false;
    if (made) return;
    made = true;
    std::error_code ec;
    fs::path dir = fs::temp_directory_path() / ("patchrun-describe-" + std::to_string(getpid()));
    fs::create_directories(dir, ec);
    std::ofstream(dir / "describe.patch") << "box in plinder~ 1;\nbox out plout~ 1;\nconnect in 0 out 0;\nconnect in 1 out 1;\n";
    std::ofstream(dir / "describe-voice.patch") << "comment an empty voice;\n";
    host::runtime::add_search_path(dir);
    std::atexit([] {
        std::error_code e;
        fs::remove_all(fs::temp_directory_path() / ("patchrun-describe-" + std::to_string(getpid())), e);
    });
}

// Words as atoms: integers and floats where they read as such, else symbols.
host::AtomVector simple_atoms(const std::string& text) {
    host::AtomVector out;
    std::istringstream words(text);
    for (std::string w; words >> w;) {
        char* end = nullptr;
        long long i = std::strtoll(w.c_str(), &end, 10);
        if (!*end) {
            out.push_back(host::Atom::of_int(i));
            continue;
        }
        double v = std::strtod(w.c_str(), &end);
        out.push_back(*end ? host::Atom::of_symbol(host::intern(w)) : host::Atom::of_float(v));
    }
    return out;
}

// A name a class is created under: its own, a second name (class_alias), or the host's multichannel
// name "mcs.<class>" of a class that answers "multichanneloutputs".
struct ClassName {
    std::string name;
    host::Class* cls;
    bool alias;
};

bool multichannel_class(const host::Class* c) {
    for (const auto& m : host::runtime::class_method_list(c))
        if (std::string_view(m.selector->name) == "multichanneloutputs") return true;
    return false;
}

// Everything known about a class under one of its names, from the class and (when it can be made)
// from an instance made under that name, with `given` as its creation arguments when there are any.
ClassInfo class_info(host::Class* c, const std::string& as_name, const host::AtomVector& given) {
    ClassInfo info;
    info.name = as_name;
    if (as_name != host::class_name(c)->name) info.alias_of = host::class_name(c)->name;
    info.description = host::runtime::class_doc(c, "description");
    info.arguments = host::runtime::class_doc(c, "arguments");
    info.example = host::runtime::class_doc(c, "example");
    // Runner options the example needs (a MIDI file to play into it), shown as the command to run it.
    info.example_run = host::runtime::class_doc(c, "example_run");
    info.notes = host::runtime::class_doc(c, "notes");
    info.module = host::runtime::class_module_path(c);
    host::Object* o = nullptr;
    std::string instance_args_used, refused;
    {
        host::ConsoleCapture quiet;  // creation chatter is not part of the description
        host::Symbol* s = host::intern(as_name);
        o = host::object_new(host::Namespace::box, s, given);
        if (!given.empty()) {
            if (o) instance_args_used = host::atoms_to_text(given);
            else if (!quiet.lines().empty()) refused = quiet.lines().front().text;
        }
        std::string instance_args = host::runtime::class_doc(c, "instance");
        if (!o && given.empty() && !instance_args.empty()) {
            // A class that needs a patch file names "describe.patch" (a pass-through inner patch) or
            // "describe-voice.patch", written to a folder of its own on the file search path.
            if (instance_args.find("describe") != std::string::npos) describe_patch_folder();
            o = host::object_new(host::Namespace::box, s, simple_atoms(instance_args));
            if (o) instance_args_used = instance_args;
            else if (!quiet.lines().empty()) refused = quiet.lines().back().text;
        }
    }
    info.instance = o != nullptr;
    if (!o && !given.empty())
        info.note = "Cannot be made with \"" + info.name + " " + host::atoms_to_text(given) + "\"" +
                    (refused.empty() ? std::string(".") : ": " + refused + ".");
    else if (!o)
        info.note = "Its inlets, outlets and attribute values depend on its creation arguments; they are shown for an "
                    "instance only" + (refused.empty() ? std::string(".") : " (" + refused + ").");
    else if (!instance_args_used.empty())
        info.note = "Inlets, outlets and attribute values as made with \"" + info.name + " " + instance_args_used + "\".";
    for (int k = 0; o && k < host::object_inlet_count(o); ++k)
        info.inlets.push_back({"", assist_text(o, host::AssistKind::inlet, k)});
    for (int k = 0; o && k < host::object_outlet_count(o); ++k) {
        host::Symbol* t = host::outlet_type(host::object_outlet(o, k));
        info.outlets.push_back({t ? t->name : "any", assist_text(o, host::AssistKind::outlet, k)});
    }
    for (const auto& m : host::runtime::class_method_list(c)) {
        if (m.form == host::MethodForm::internal) continue;
        MessageInfo mi{m.selector->name, form_name(m.form), meta_text(m.meta, "description"), false};
        mi.undocumented = meta_text(m.meta, "undocumented") == "1";
        info.messages.push_back(mi);
    }
    for (host::Attribute* a : host::runtime::class_attribute_list(c)) {
        AttrInfo ai;
        ai.name = host::attr_name(a)->name;
        ai.type = type_name(host::attr_type(a));
        auto meta = host::runtime::attr_meta_list(a);
        ai.default_value = meta_text(meta, "default");
        if (ai.default_value.empty() && o) {
            host::AtomVector value;
            host::object_attr_get(o, host::attr_name(a), value);
            ai.default_value = display(value);
        }
        ai.label = meta_text(meta, "label");
        ai.units = meta_text(meta, "units");
        auto lo = host::runtime::attr_clip_min(a);
        auto hi = host::runtime::attr_clip_max(a);
        if (lo || hi) ai.range = (lo ? number(*lo) : "") + " .. " + (hi ? number(*hi) : "");
        for (const auto& [key, v] : meta) {
            std::string_view k = key->name;
            if (k != "default" && k != "label" && k != "units") ai.other.emplace_back(key->name, display(v));
        }
        info.attributes.push_back(ai);
    }
    if (o) {
        host::ConsoleCapture quiet;
        host::object_free(o);
    }
    return info;
}

// What a second name is: "Alias of `trigger`." (markdown) or "alias of trigger".
std::string alias_line(const ClassInfo& c, bool markdown) {
    if (c.alias_of.empty()) return "";
    const std::string cls = markdown ? "`" + c.alias_of + "`" : c.alias_of;
    std::string line = (markdown ? "Alias of " : "alias of ") + cls;
    if (c.name.rfind("mcs.", 0) == 0) line += markdown ? ", with one multichannel outlet for all its channels" : " (one multichannel outlet)";
    return line + (markdown ? "." : "");
}

void print_text(const ClassInfo& c, std::ostream& out) {
    out << c.name;
    if (!c.arguments.empty()) out << " " << c.arguments;
    out << "\n";
    if (!c.alias_of.empty()) out << "  " << alias_line(c, false) << "\n";
    if (!c.description.empty()) out << "  " << c.description << "\n";
    if (!c.note.empty()) out << "  " << c.note << "\n";
    out << "inlets:\n";
    for (std::size_t k = 0; k < c.inlets.size(); ++k) out << "  " << k << "  " << c.inlets[k].label << "\n";
    out << "outlets:\n";
    for (std::size_t k = 0; k < c.outlets.size(); ++k)
        out << "  " << k << "  [" << c.outlets[k].type << "]  " << c.outlets[k].label << "\n";
    out << "messages:\n";
    for (const auto& m : c.messages) {
        out << "  " << m.selector;
        if (!m.form.empty()) out << " " << m.form;
        if (m.undocumented) out << "  (undocumented)";
        if (!m.description.empty()) out << "  " << m.description;
        out << "\n";
    }
    out << "attributes:\n";
    for (const auto& a : c.attributes) {
        out << "  " << a.name << "  " << a.type;
        if (!a.default_value.empty()) out << "  default " << a.default_value;
        if (!a.units.empty()) out << "  " << a.units;
        out << "\n";
        if (!a.label.empty()) out << "      label: " << a.label << "\n";
        if (!a.range.empty()) out << "      clip: " << a.range << "\n";
        for (const auto& [k, v] : a.other) out << "      " << k << ": " << v << "\n";
    }
}

// A table cell; one with nothing to say says `blank` ("none", "-"). A description cell has no
// blank: every message, inlet, outlet and attribute is described (the reference check fails on an
// empty cell).
std::string cell(std::string s, const char* blank = "") {
    for (std::size_t p = 0; (p = s.find('|', p)) != std::string::npos; p += 2) s.replace(p, 1, "\\|");
    return s.empty() ? (*blank ? blank : " ") : s;
}

// The markdown page: generated, so nothing in it may depend on the machine (no module paths).
void print_markdown(const ClassInfo& c, std::ostream& out) {
    out << "<!-- generated by patchrun --reference; do not edit (cmake --build build --target reference) -->\n";
    out << "# `" << c.name << "`\n\n";
    if (!c.alias_of.empty()) out << alias_line(c, true) << "\n\n";
    if (!c.description.empty()) out << c.description << "\n\n";
    out << "```\n" << c.name << (c.arguments.empty() ? "" : " " + c.arguments) << "\n```\n\n";
    if (!c.note.empty()) out << c.note << "\n\n";
    if (c.instance) {
        out << "## Inlets\n\n| # | what |\n|---|---|\n";
        for (std::size_t k = 0; k < c.inlets.size(); ++k) out << "| " << k << " | " << cell(c.inlets[k].label) << " |\n";
        out << "\n## Outlets\n\n| # | type | what |\n|---|---|---|\n";
        for (std::size_t k = 0; k < c.outlets.size(); ++k)
            out << "| " << k << " | " << c.outlets[k].type << " | " << cell(c.outlets[k].label) << " |\n";
        out << "\n";
    }
    out << "## Messages\n\n";
    if (c.messages.empty()) out << "None.\n\n";
    else {
        out << "| message | arguments | what |\n|---|---|---|\n";
        for (const auto& m : c.messages)
            out << "| `" << m.selector << "` | " << cell(m.form, "none") << " | "
                << cell(m.description + (m.undocumented ? std::string(m.description.empty() ? "" : " ") + "(undocumented)" : ""))
                << " |\n";
        out << "\n";
    }
    out << "## Attributes\n\n";
    if (c.attributes.empty()) out << "None.\n\n";
    else {
        out << "| attribute | type | default | units | range | what |\n|---|---|---|---|---|---|\n";
        for (const auto& a : c.attributes)
            out << "| `" << a.name << "` | " << a.type << " | " << cell(a.default_value, "-") << " | " << cell(a.units, "-")
                << " | " << cell(a.range, "-") << " | " << cell(a.label) << " |\n";
        out << "\n";
    }
    if (!c.notes.empty()) out << "## Notes\n\n" << c.notes << (c.notes.back() == '\n' ? "" : "\n") << "\n";
    out << "## Example\n\n";
    if (c.example.empty()) out << "None yet.\n";
    else out << "```patch\n" << c.example << (c.example.back() == '\n' ? "" : "\n") << "```\n";
    if (!c.example.empty() && !c.example_run.empty())
        out << "\nRun it with `patchrun " << c.example_run << " example.patch`.\n";
}

// Loads each module file on the module path (aliases too, so that their classes are there).
void load_all_modules() {
    host::ConsoleCapture quiet;
    for (const auto& dir : host::runtime::module_paths()) {
        std::error_code ec;
        std::vector<fs::path> files;
        for (const auto& e : fs::directory_iterator(dir, ec))
            if (e.path().extension() == ".so") files.push_back(e.path());
        std::sort(files.begin(), files.end());
        for (const auto& f : files) {
            std::string why;
            host::runtime::resolve_class(host::Namespace::box, host::intern(f.stem().string()), &why);
        }
    }
}

// Every name a box can be made under, sorted: the classes, their second names and the multichannel
// names of multichannel classes.
std::vector<ClassName> box_class_names() {
    load_all_modules();
    std::vector<ClassName> names;
    for (host::Class* c : host::runtime::registered_classes(host::Namespace::box)) {
        names.push_back({host::class_name(c)->name, c, false});
        for (host::Symbol* a : host::runtime::class_aliases(c)) names.push_back({a->name, c, true});
        if (multichannel_class(c)) names.push_back({std::string("mcs.") + host::class_name(c)->name, c, true});
    }
    std::sort(names.begin(), names.end(), [](const ClassName& a, const ClassName& b) { return a.name < b.name; });
    names.erase(std::unique(names.begin(), names.end(), [](const ClassName& a, const ClassName& b) { return a.name == b.name; }),
                names.end());
    return names;
}

}  // namespace

int list_classes(std::ostream& out, std::ostream&) {
    for (const ClassName& n : box_class_names()) {
        std::string d = host::runtime::class_doc(n.cls, "description");
        if (n.alias) {
            ClassInfo alias;
            alias.name = n.name;
            alias.alias_of = host::class_name(n.cls)->name;
            d = alias_line(alias, false);
        }
        out << n.name << std::string(n.name.size() < 14 ? 14 - n.name.size() : 1, ' ') << (d.empty() ? "(no description)" : d)
            << "\n";
    }
    return 0;
}

// `text` is a class name, optionally followed by creation arguments ("tundal~ snd 8").
int describe_class(const std::string& text, std::ostream& out, std::ostream& err) {
    std::string name = text.substr(0, text.find(' '));
    const host::AtomVector given = name.size() < text.size() ? simple_atoms(text.substr(name.size())) : host::AtomVector{};
    std::string why;
    host::Class* c = host::runtime::resolve_class(host::Namespace::box, host::intern(name), &why);
    if (!c) {
        err << "patchrun: " << why << "\n";
        return 1;
    }
    print_text(class_info(c, name, given), out);
    return 0;
}

// The page's file name: the class name with every character other than letters, digits, '.', '_',
// '~' and '-' written as '_' and two hex digits ("/" -> "_2f", "==~" -> "_3d_3d~"), so that no
// class name (an operator such as "/" or "*") can name another folder or need quoting in a shell.
std::string page_name(const std::string& cls) {
    std::string out;
    for (unsigned char ch : cls) {
        if (std::isalnum(ch) || ch == '.' || ch == '_' || ch == '~' || ch == '-') {
            out += static_cast<char>(ch);
        } else {
            static const char* hex = "0123456789abcdef";
            out += '_';
            out += hex[ch >> 4];
            out += hex[ch & 15];
        }
    }
    return out + ".md";
}

int write_reference(const fs::path& dir, std::ostream& err) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    std::ostringstream index;
    index << "<!-- generated by patchrun --reference; do not edit (cmake --build build --target reference) -->\n"
          << "# Class reference\n\n| class | what |\n|---|---|\n";
    for (const ClassName& n : box_class_names()) {
        ClassInfo info = class_info(n.cls, n.name, {});
        const std::string file = page_name(info.name);
        std::ofstream page(dir / file);
        print_markdown(info, page);
        if (!page) {
            err << "patchrun: cannot write " << (dir / file).string() << "\n";
            return 1;
        }
        const std::string what = info.alias_of.empty() ? info.description
                                                        : alias_line(info, true) + " " + info.description;
        index << "| [`" << info.name << "`](" << file << ") | " << cell(what) << " |\n";
    }
    std::ofstream out(dir / "index.md");
    out << index.str();
    return out ? 0 : 1;
}

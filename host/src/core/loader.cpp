// Module loading. A class named N is looked for as the file "N.so" in each folder of the module
// search path in turn (the name is used as it is, so "tundal~" is "tundal~.so" and "==~" is
// "==~.so"; an alias is installed as a link to its module). "mcs.N" resolves to the class N.
// A module file is opened once (by its canonical path) and its ext_main runs once. A class found in
// no file of its own is looked for in the bundle modules ("basics.so": many small classes, some of
// whose names, like "/", cannot be file names), each loaded from the first folder that has it.
#include <dlfcn.h>

#include <filesystem>
#include <map>
#include <mutex>

#include "host/runtime.h"
#include "core/internal.h"
#include "core/loader.h"

namespace host {
namespace fs = std::filesystem;
namespace {

struct Loader {
    std::recursive_mutex mutex;
    std::vector<fs::path> paths;
    std::map<std::string, void*> loaded;  // canonical path -> handle (never closed)
    std::string current;                  // module whose ext_main is running
};

Loader& loader() {
    static Loader* l = new Loader;
    return *l;
}

std::string join_paths(const std::vector<fs::path>& paths) {
    std::string s;
    for (const auto& p : paths) {
        if (!s.empty()) s += ":";
        s += p.string();
    }
    return s.empty() ? "(empty)" : s;
}

// Opens a module file and runs its entry point. Returns "" or the reason it failed.
std::string open_module(const fs::path& file) {
    auto& l = loader();
    std::error_code ec;
    fs::path canonical = fs::canonical(file, ec);
    std::string key = ec ? file.string() : canonical.string();
    if (l.loaded.count(key)) return "";
    void* handle = dlopen(key.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) return std::string("cannot open module ") + key + ": " + dlerror();
    using Entry = void (*)(void*);
    auto entry = reinterpret_cast<Entry>(dlsym(handle, "ext_main"));
    l.loaded[key] = handle;
    if (!entry) return "module " + key + " has no ext_main";
    std::string saved = l.current;
    l.current = key;
    entry(nullptr);
    l.current = saved;
    return "";
}

// Modules holding many classes, opened when a name has no module file of its own.
constexpr const char* kBundleModules[] = {"basics"};

// Loads the bundle modules not loaded yet and looks the name up again. Null when no bundle has it.
Class* resolve_in_bundles(Namespace ns, Symbol* name) {
    auto& l = loader();
    for (const char* bundle : kBundleModules)
        for (const auto& dir : l.paths) {
            fs::path file = runtime::module_file_name(dir, bundle);
            std::error_code ec;
            if (!fs::is_regular_file(file, ec)) continue;
            if (!open_module(file).empty()) break;
            if (Class* c = registry_find(ns, name)) return c;
            break;
        }
    return nullptr;
}

}  // namespace

std::string loader_current_module() {
    std::lock_guard lock(loader().mutex);
    return loader().current;
}

namespace runtime {

void add_module_path(const fs::path& dir) {
    std::lock_guard lock(loader().mutex);
    loader().paths.push_back(dir);
}

void set_module_paths(std::vector<fs::path> dirs) {
    std::lock_guard lock(loader().mutex);
    loader().paths = std::move(dirs);
}

std::vector<fs::path> module_paths() {
    std::lock_guard lock(loader().mutex);
    return loader().paths;
}

fs::path module_file_name(const fs::path& dir, std::string_view class_name) {
    return dir / (std::string(class_name) + ".so");
}

Class* resolve_class(Namespace ns, Symbol* name, std::string* error) {
    register_builtins();
    if (Class* c = registry_find(ns, name)) return c;
    std::string_view text = name->name;
    if (text.substr(0, 4) == "mcs." && text.size() > 4) {
        if (Class* c = resolve_class(ns, intern(text.substr(4)), error)) return c;
        return nullptr;
    }
    if (ns != Namespace::box || text.empty()) {
        if (error) *error = "no class \"" + std::string(text) + "\"";
        return nullptr;
    }
    auto& l = loader();
    std::lock_guard lock(l.mutex);
    if (text.find('/') != std::string_view::npos || text == "." || text == "..") {
        if (Class* c = resolve_in_bundles(ns, name)) return c;
        if (error) *error = "no class \"" + std::string(text) + "\"";
        return nullptr;
    }
    for (const auto& dir : l.paths) {
        fs::path file = module_file_name(dir, text);
        std::error_code ec;
        if (!fs::is_regular_file(file, ec)) continue;
        std::string why = open_module(file);
        if (!why.empty()) {
            if (error) *error = why;
            return nullptr;
        }
        if (Class* c = registry_find(ns, name)) return c;
        if (error) *error = "module " + file.string() + " does not define the class \"" + std::string(text) + "\"";
        return nullptr;
    }
    if (Class* c = resolve_in_bundles(ns, name)) return c;
    if (error)
        *error = "no class \"" + std::string(text) + "\": no module " + std::string(text) + ".so on the module path " +
                 join_paths(l.paths) + did_you_mean_class(text, l.paths);
    return nullptr;
}

}  // namespace runtime
}  // namespace host

// Dictionaries, their registry and their JSON form.
#include "host/dictionary.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <algorithm>
#include <mutex>
#include <nlohmann/json.hpp>
#include <unordered_map>

#include "core/services.h"

namespace host {

namespace {

struct Entry {
    Symbol* key;
    bool array;
    AtomVector atoms;
};

struct DictData {
    std::vector<Entry> entries;
    Dictionary* container = nullptr;  // the dictionary that adopted this one
    Symbol* name = nullptr;           // registered name
    int holds = 0;                    // dictionary_find holds not yet released
    bool freed = false;               // the owner has freed it; memory waits for the last release
    std::recursive_mutex content;     // held by dictionary_copy_into on both sides
};

}  // namespace

struct Dictionary {
    Object head;
    DictData* d;
};

namespace {

Class* s_dictionary_class = nullptr;

struct DictionaryRegistry {
    std::recursive_mutex mutex;
    std::unordered_map<Symbol*, Dictionary*> by_name;
};
DictionaryRegistry& named() {
    static DictionaryRegistry* r = new DictionaryRegistry;
    return *r;
}

void release_atoms(AtomVector& atoms);

Dictionary* dictionary_ctor(Symbol*, Atoms) {
    auto* x = object_alloc<Dictionary>(s_dictionary_class);
    x->d = new DictData;
    return x;
}
void dictionary_dtor(Dictionary* x) {
    for (auto& e : x->d->entries) release_atoms(e.atoms);
    delete x->d;
}

void destroy(Dictionary* x) { object_free(&x->head); }

// Frees the dictionaries held by atoms that leave a dictionary.
void release_atoms(AtomVector& atoms) {
    for (Atom& a : atoms)
        if (Dictionary* sub = dictionary_from_atom(a)) {
            sub->d->container = nullptr;
            dictionary_free(sub);
        }
    atoms.clear();
}

bool is_ancestor_or_self(const Dictionary* candidate, const Dictionary* d) {
    for (; d; d = d->d->container)
        if (d == candidate) return true;
    return false;
}

// Checks that `atoms` can go into `d`: no separators, no foreign objects, dictionaries free to adopt.
bool acceptable(const Dictionary* d, Atoms atoms) {
    std::vector<const Object*> objects;  // each dictionary at most once: sorted, then neighbours compared
    for (const Atom& a : atoms) {
        if (a.is_separator() || a.type == AtomType::none) return false;
        if (a.type != AtomType::object) continue;
        Dictionary* sub = dictionary_from_atom(a);
        if (!sub || sub->d->container || is_ancestor_or_self(sub, d)) return false;
        objects.push_back(a.v.o);
    }
    std::sort(objects.begin(), objects.end());
    return std::adjacent_find(objects.begin(), objects.end()) == objects.end();
}

Entry* find_entry(const Dictionary* d, Symbol* key) {
    if (!d || !key) return nullptr;
    for (auto& e : d->d->entries)
        if (e.key == key) return &e;
    return nullptr;
}

int put(Dictionary* d, Symbol* key, Atoms atoms, bool array) {
    if (!d || !key || !acceptable(d, atoms)) return -1;
    AtomVector v(atoms.begin(), atoms.end());
    for (Atom& a : v)
        if (Dictionary* sub = dictionary_from_atom(a)) sub->d->container = d;
    if (Entry* e = find_entry(d, key)) {
        release_atoms(e->atoms);
        e->atoms = std::move(v);
        e->array = array;
    } else {
        d->d->entries.push_back({key, array, std::move(v)});
    }
    return 0;
}

AtomVector deep_copy(Atoms atoms);

Dictionary* deep_copy(const Dictionary* src) {
    Dictionary* out = dictionary_new();
    for (const auto& e : src->d->entries) out->d->entries.push_back({e.key, e.array, deep_copy(e.atoms)});
    for (auto& e : out->d->entries)
        for (Atom& a : e.atoms)
            if (Dictionary* sub = dictionary_from_atom(a)) sub->d->container = out;
    return out;
}

AtomVector deep_copy(Atoms atoms) {
    AtomVector v(atoms.begin(), atoms.end());
    for (Atom& a : v)
        if (Dictionary* sub = dictionary_from_atom(a)) a = atom_of_dictionary(deep_copy(sub));
    return v;
}

bool atoms_equal(Atoms a, Atoms b) {
    if (a.size() != b.size()) return false;
    for (std::size_t k = 0; k < a.size(); ++k) {
        if (a[k].type != b[k].type) return false;
        switch (a[k].type) {
            case AtomType::integer:
                if (a[k].v.i != b[k].v.i) return false;
                break;
            case AtomType::real:
                if (std::memcmp(&a[k].v.f, &b[k].v.f, sizeof(double)) != 0) return false;
                break;
            case AtomType::symbol:
                if (a[k].v.s != b[k].v.s) return false;
                break;
            case AtomType::object: {
                Dictionary* x = dictionary_from_atom(a[k]);
                Dictionary* y = dictionary_from_atom(b[k]);
                if (x && y ? !dictionary_equal(x, y) : a[k].v.o != b[k].v.o) return false;
                break;
            }
            default: break;
        }
    }
    return true;
}

}  // namespace

void register_dictionary_class() {
    Class* c = class_new<dictionary_ctor, dictionary_dtor>("dictionary");
    class_set_flags(c, class_flag_no_inlets);
    class_register(c, Namespace::nobox);
    s_dictionary_class = c;
}

Dictionary* dictionary_new() {
    register_service_classes();
    return dictionary_ctor(nullptr, {});
}

void dictionary_free(Dictionary* d) {
    if (!d || d->d->freed) return;
    if (d->d->container) return;  // owned by the dictionary holding it
    dictionary_unregister(d);
    d->d->freed = true;
    if (d->d->holds == 0) destroy(d);
}

Object* dictionary_object(Dictionary* d) { return d ? &d->head : nullptr; }
Dictionary* dictionary_from_object(Object* o) {
    return o && s_dictionary_class && o->cls == s_dictionary_class ? reinterpret_cast<Dictionary*>(o) : nullptr;
}
Dictionary* dictionary_from_atom(const Atom& a) {
    return a.type == AtomType::object ? dictionary_from_object(a.v.o) : nullptr;
}

int dictionary_append_int(Dictionary* d, Symbol* key, std::int64_t v) {
    Atom a = Atom::of_int(v);
    return put(d, key, Atoms(&a, 1), false);
}
int dictionary_append_float(Dictionary* d, Symbol* key, double v) {
    Atom a = Atom::of_float(v);
    return put(d, key, Atoms(&a, 1), false);
}
int dictionary_append_symbol(Dictionary* d, Symbol* key, Symbol* v) {
    if (!v) return -1;
    Atom a = Atom::of_symbol(v);
    return put(d, key, Atoms(&a, 1), false);
}
int dictionary_append_atoms(Dictionary* d, Symbol* key, Atoms v) { return put(d, key, v, true); }
int dictionary_append_dictionary(Dictionary* d, Symbol* key, Dictionary* v) {
    if (!v) return -1;
    Atom a = atom_of_dictionary(v);
    return put(d, key, Atoms(&a, 1), false);
}

int dictionary_get_int(const Dictionary* d, Symbol* key, std::int64_t* out) {
    Entry* e = find_entry(d, key);
    if (!e || e->atoms.empty() || !e->atoms[0].is_number()) return -1;
    *out = e->atoms[0].as_int();
    return 0;
}
int dictionary_get_float(const Dictionary* d, Symbol* key, double* out) {
    Entry* e = find_entry(d, key);
    if (!e || e->atoms.empty() || !e->atoms[0].is_number()) return -1;
    *out = e->atoms[0].as_float();
    return 0;
}
int dictionary_get_symbol(const Dictionary* d, Symbol* key, Symbol** out) {
    Entry* e = find_entry(d, key);
    if (!e || e->atoms.empty() || !e->atoms[0].is_symbol()) return -1;
    *out = e->atoms[0].v.s;
    return 0;
}
int dictionary_get_atoms(const Dictionary* d, Symbol* key, Atoms* out) {
    Entry* e = find_entry(d, key);
    if (!e) return -1;
    *out = e->atoms;
    return 0;
}
int dictionary_get_dictionary(const Dictionary* d, Symbol* key, Dictionary** out) {
    Entry* e = find_entry(d, key);
    if (!e || e->atoms.empty()) return -1;
    Dictionary* sub = dictionary_from_atom(e->atoms[0]);
    if (!sub) return -1;
    *out = sub;
    return 0;
}
bool dictionary_has_key(const Dictionary* d, Symbol* key) { return find_entry(d, key) != nullptr; }
bool dictionary_entry_is_array(const Dictionary* d, Symbol* key) {
    Entry* e = find_entry(d, key);
    return e && e->array;
}
int dictionary_delete_entry(Dictionary* d, Symbol* key) {
    if (!d) return -1;
    auto& es = d->d->entries;
    for (auto it = es.begin(); it != es.end(); ++it)
        if (it->key == key) {
            release_atoms(it->atoms);
            es.erase(it);
            return 0;
        }
    return -1;
}
void dictionary_clear(Dictionary* d) {
    if (!d) return;
    for (auto& e : d->d->entries) release_atoms(e.atoms);
    d->d->entries.clear();
}
std::vector<Symbol*> dictionary_keys(const Dictionary* d) {
    std::vector<Symbol*> keys;
    if (d)
        for (auto& e : d->d->entries) keys.push_back(e.key);
    return keys;
}
std::size_t dictionary_size(const Dictionary* d) { return d ? d->d->entries.size() : 0; }

int dictionary_copy_into(const Dictionary* src, Dictionary* dst) {
    if (!src || !dst || src == dst) return -1;
    std::scoped_lock lock(src->d->content, dst->d->content);
    Dictionary* copy = deep_copy(src);
    dictionary_clear(dst);
    dst->d->entries = std::move(copy->d->entries);
    copy->d->entries.clear();
    for (auto& e : dst->d->entries)
        for (Atom& a : e.atoms)
            if (Dictionary* sub = dictionary_from_atom(a)) sub->d->container = dst;
    dictionary_free(copy);
    return 0;
}

bool dictionary_equal(const Dictionary* a, const Dictionary* b) {
    if (!a || !b) return a == b;
    if (a->d->entries.size() != b->d->entries.size()) return false;
    for (std::size_t k = 0; k < a->d->entries.size(); ++k) {
        const Entry& x = a->d->entries[k];
        const Entry& y = b->d->entries[k];
        if (x.key != y.key || x.array != y.array || !atoms_equal(x.atoms, y.atoms)) return false;
    }
    return true;
}

// ---- registry ----

Dictionary* dictionary_register(Dictionary* d, Symbol** name) {
    if (!d || !name || d->d->freed) return nullptr;
    if (*name && std::strlen((*name)->name) > kMaxRegistryNameLength) {
        error(nullptr, "dictionary name of %zu characters refused (at most %zu)", std::strlen((*name)->name),
              kMaxRegistryNameLength);
        return nullptr;
    }
    auto& r = named();
    std::lock_guard lock(r.mutex);
    if (!*name || *name == common_symbols().empty) {
        do *name = unique_symbol();
        while (r.by_name.count(*name));
    }
    auto it = r.by_name.find(*name);
    if (it != r.by_name.end()) return it->second == d ? d : nullptr;
    if (d->d->name) r.by_name.erase(d->d->name);
    r.by_name[*name] = d;
    d->d->name = *name;
    return d;
}

int dictionary_unregister(Dictionary* d) {
    if (!d || !d->d->name) return -1;
    auto& r = named();
    std::lock_guard lock(r.mutex);
    r.by_name.erase(d->d->name);
    d->d->name = nullptr;
    return 0;
}

Symbol* dictionary_name(const Dictionary* d) { return d ? d->d->name : nullptr; }

Dictionary* dictionary_find(Symbol* name) {
    auto& r = named();
    std::lock_guard lock(r.mutex);
    auto it = r.by_name.find(name);
    if (it == r.by_name.end()) return nullptr;
    ++it->second->d->holds;
    return it->second;
}

void dictionary_release(Dictionary* d) {
    if (!d) return;
    std::unique_lock lock(named().mutex);
    if (d->d->holds > 0) --d->d->holds;
    bool gone = d->d->freed && d->d->holds == 0;
    lock.unlock();
    if (gone) destroy(d);
}

// ---- JSON ----

const std::string& dictionary_nesting_refused() {
    static const std::string text = "nested more than " + std::to_string(kJsonMaxDepth) + " levels deep";
    return text;
}

namespace {

using json = nlohmann::ordered_json;

// Builds a dictionary from SAX events. Every dictionary under construction belongs to a frame until
// it is complete and handed to its parent, so that a failure can free everything.
class JsonBuilder : public nlohmann::json_sax<json> {
public:
    ~JsonBuilder() override { discard(); }

    Dictionary* take() {
        Dictionary* d = result_;
        result_ = nullptr;
        return d;
    }
    const std::string& why() const { return why_; }

    bool null() override { return fail("null values are not supported"); }
    bool boolean(bool v) override { return value(Atom::of_int(v ? 1 : 0)); }
    bool number_integer(number_integer_t v) override { return value(Atom::of_int(v)); }
    bool number_unsigned(number_unsigned_t v) override {
        if (v <= static_cast<number_unsigned_t>(std::numeric_limits<std::int64_t>::max()))
            return value(Atom::of_int(static_cast<std::int64_t>(v)));
        return value(Atom::of_float(static_cast<double>(v)));
    }
    bool number_float(number_float_t v, const string_t&) override { return value(Atom::of_float(v)); }
    bool string(string_t& s) override {
        if (s.find('\0') != std::string::npos) return fail("strings holding NUL are not supported");
        return value(Atom::of_symbol(intern(s)));
    }
    bool binary(binary_t&) override { return fail("binary values are not supported"); }
    bool start_object(std::size_t) override {
        if (frames_.empty() && result_) return fail("more than one top-level value");
        if (!frames_.empty() && frames_.back().is_object && !frames_.back().key) return fail("value without a key");
        if (frames_.size() >= static_cast<std::size_t>(kJsonMaxDepth)) return fail(dictionary_nesting_refused());
        frames_.push_back({true, dictionary_new(), nullptr, {}});
        return true;
    }
    bool key(string_t& k) override {
        if (k.find('\0') != std::string::npos) return fail("keys holding NUL are not supported");
        frames_.back().key = intern(k);
        return true;
    }
    bool end_object() override {
        Dictionary* d = frames_.back().dict;
        frames_.pop_back();
        if (frames_.empty()) {
            result_ = d;
            return true;
        }
        return value(atom_of_dictionary(d));
    }
    bool start_array(std::size_t) override {
        if (frames_.empty()) return fail("the top level must be an object");
        if (!frames_.back().is_object) return fail("arrays inside arrays are not supported");
        if (frames_.size() >= static_cast<std::size_t>(kJsonMaxDepth)) return fail(dictionary_nesting_refused());
        frames_.push_back({false, nullptr, nullptr, {}});
        return true;
    }
    bool end_array() override {
        AtomVector atoms = std::move(frames_.back().atoms);
        frames_.pop_back();
        Frame& f = frames_.back();
        Symbol* k = f.key;
        f.key = nullptr;
        if (put(f.dict, k, atoms, true) != 0) {
            release_atoms(atoms);
            return fail("value without a key");
        }
        return true;
    }
    bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& e) override {
        std::string what = e.what();
        // nlohmann's message carries a "[json.exception.parse_error.101] " prefix; keep the rest.
        if (auto p = what.find("] "); p != std::string::npos) what = what.substr(p + 2);
        return fail(what + " (at byte " + std::to_string(position) + ")");
    }

private:
    struct Frame {
        bool is_object;
        Dictionary* dict;  // object frames
        Symbol* key;       // key of the value that comes next (object frames)
        AtomVector atoms;  // array frames
    };

    bool value(Atom a) {
        if (frames_.empty()) {
            if (Dictionary* d = dictionary_from_atom(a)) dictionary_free(d);
            return fail("the top level must be an object");
        }
        Frame& f = frames_.back();
        if (!f.is_object) {
            f.atoms.push_back(a);
            return true;
        }
        Symbol* k = f.key;
        f.key = nullptr;
        if (!k || put(f.dict, k, Atoms(&a, 1), false) != 0) {
            if (Dictionary* d = dictionary_from_atom(a)) dictionary_free(d);
            return fail("value without a key");
        }
        return true;
    }

    bool fail(const std::string& why) {
        if (why_.empty()) why_ = why;
        return false;
    }

    void discard() {
        for (auto& f : frames_) {
            release_atoms(f.atoms);
            if (f.dict) dictionary_free(f.dict);
        }
        frames_.clear();
        if (result_) dictionary_free(result_);
        result_ = nullptr;
    }

    std::vector<Frame> frames_;
    Dictionary* result_ = nullptr;
    std::string why_;
};

bool to_json_value(const Atom& a, json& out, int depth, std::string* why);

bool to_json_object(const Dictionary* d, json& out, int depth, std::string* why) {
    if (depth > kJsonMaxDepth) {
        *why = dictionary_nesting_refused();
        return false;
    }
    out = json::object();
    for (const auto& e : d->d->entries) {
        json v;
        if (e.array) {
            v = json::array();
            for (const Atom& a : e.atoms) {
                json item;
                if (!to_json_value(a, item, depth + 1, why)) return false;
                v.push_back(std::move(item));
            }
        } else if (e.atoms.empty() || !to_json_value(e.atoms[0], v, depth, why)) {
            if (why->empty()) *why = "empty entry";
            return false;
        }
        out[e.key->name] = std::move(v);
    }
    return true;
}

bool to_json_value(const Atom& a, json& out, int depth, std::string* why) {
    switch (a.type) {
        case AtomType::integer: out = a.v.i; return true;
        case AtomType::real:
            if (!std::isfinite(a.v.f)) {
                *why = "the float " + atom_to_text(a) + " has no JSON form";
                return false;
            }
            out = a.v.f;
            return true;
        case AtomType::symbol: out = a.v.s->name; return true;
        case AtomType::object:
            if (Dictionary* sub = dictionary_from_atom(a)) return to_json_object(sub, out, depth + 1, why);
            *why = "an object reference has no JSON form";
            return false;
        default: *why = "a separator has no JSON form"; return false;
    }
}

}  // namespace

Dictionary* dictionary_from_json(std::string_view text, std::string* error) {
    JsonBuilder b;
    bool ok = json::sax_parse(text.begin(), text.end(), &b, json::input_format_t::json, true);
    Dictionary* d = ok ? b.take() : nullptr;
    if (!d) {
        if (error) *error = b.why().empty() ? "the top level must be an object" : b.why();
        return nullptr;
    }
    return d;
}

int dictionary_to_json(const Dictionary* d, std::string* out, std::string* error, bool pretty) {
    std::string why;
    json j;
    if (!d) why = "no dictionary";
    else if (to_json_object(d, j, 1, &why)) {
        try {
            *out = j.dump(pretty ? 2 : -1);
            if (pretty) *out += '\n';
            return 0;
        } catch (const json::exception&) {
            why = "a symbol is not valid UTF-8";
        }
    }
    if (error) *error = why;
    return -1;
}

Dictionary* dictionary_read_json(const Object* reporter, const char* name, PathId path) {
    std::string text, why;
    if (file_read(path, name ? name : "", &text, &why) != 0) {
        error(reporter, "%s", why.c_str());
        return nullptr;
    }
    Dictionary* d = dictionary_from_json(text, &why);
    if (!d) error(reporter, "%s: not a valid JSON dictionary: %s", path_file(path, name).c_str(), why.c_str());
    return d;
}

int dictionary_write_json(const Object* reporter, const Dictionary* d, const char* name, PathId path) {
    std::string text, why;
    if (dictionary_to_json(d, &text, &why) != 0) {
        error(reporter, "%s: cannot write as JSON: %s", name ? name : "", why.c_str());
        return -1;
    }
    if (file_write(path, name ? name : "", text, &why) != 0) {
        error(reporter, "%s", why.c_str());
        return -1;
    }
    return 0;
}

}  // namespace host

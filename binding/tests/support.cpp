/*
 * Connects the tests to one loaded copy of the test module and supplies classes that record what
 * the library tells them. SetUp loads the module before it registers the classes, then drains the
 * main queue and clears the shared logs. Storages write to those logs, while each binder keeps its
 * own list of codes. Binders made through the fixture are freed in TearDown, after the test body's
 * own patches have gone.
 */
#include "support.h"

#include <dlfcn.h>
#include <stdlib.h>

#include <fstream>
#include <mutex>

#include "host/registry.h"
#include "host/runtime.h"

namespace kelvo_test {

// The lambda runs once per process, so a null handle from a failed load is kept for later tests
// too. The runtime loads the module first, and dlopen then only finds it.
void* module_handle() {
    static void* handle = [] {
        host::runtime::set_module_paths({TEST_MODULE_DIR});
        std::string why;
        if (!host::runtime::resolve_class(host::Namespace::box, host::intern("kelvotest"), &why))
            ADD_FAILURE() << "cannot load the test module: " << why;
        fs::path file = fs::canonical(host::runtime::module_file_name(TEST_MODULE_DIR, "kelvotest"));
        // RTLD_NOLOAD loads nothing. It gives a handle only to a module already in the process, so
        // lookups reach the same variables that the host's objects use.
        void* h = dlopen(file.c_str(), RTLD_NOW | RTLD_NOLOAD);
        if (!h) ADD_FAILURE() << "the test module is not loaded: " << dlerror();
        return h;
    }();
    return handle;
}

void* lookup(const char* name) {
    void* p = dlsym(module_handle(), name);
    if (!p) ADD_FAILURE() << "the module does not export " << name;
    return p;
}

std::vector<Announcement>& announcements() {
    static std::vector<Announcement> log;
    return log;
}

std::vector<long>& loading_seen() {
    static std::vector<long> log;
    return log;
}

namespace {

struct storage {
    host::Object head;
    host::Symbol* label;
    long answer;
};

host::Class* s_storage = nullptr;
host::Class* s_binder = nullptr;

// "kelvostorage s1 0" gives label s1 and answer 0, and "kelvostorage top" gives answer 1. Without
// a leading symbol the label is "?".
storage* storage_new(host::Symbol*, host::Atoms args) {
    auto* x = host::object_alloc<storage>(s_storage);
    x->label = !args.empty() && args[0].is_symbol() ? args[0].v.s : host::intern("?");
    x->answer = args.size() > 1 ? static_cast<long>(args[1].as_int()) : 1;
    loading_seen().push_back(KELVO(kelvo_common_isloading)());
    return x;
}
void storage_free(storage*) {}

// Copies the entries, so the log does not depend on the walk's arrays afterwards. Patcher pointers
// are kept for comparison only. The returned answer is what the walk acts on.
long storage_told(storage* x, const char* selector, void** patchers, host::Symbol** names, long depth, long mode) {
    Announcement a{x->label->name, selector, depth, mode, {}, {}};
    for (long k = 0; k < depth; ++k) {
        a.names.push_back(text(names[k]));
        a.patchers.push_back(patchers[k]);
    }
    announcements().push_back(a);
    return x->answer;
}
// The handler is not passed its selector, so each message needs a function of its own to log the
// right one.
long storage_new_one(storage* x, void** patchers, host::Symbol** names, long depth, long mode) {
    return storage_told(x, "kelvo_new", patchers, names, depth, mode);
}
long storage_gone(storage* x, void** patchers, host::Symbol** names, long depth, long mode) {
    return storage_told(x, "kelvo_gone", patchers, names, depth, mode);
}

Binder* binder_ctor(host::Symbol*, host::Atoms) {
    auto* b = host::object_alloc<Binder>(s_binder);
    b->codes = new std::vector<long>;
    return b;
}
// Its attachments end with it (the patch it was bound in may be gone by then).
void binder_dtor(Binder* b) { delete b->codes; }
// The code is logged before the detach, so a test sees the free notification as well.
void binder_notify(Binder* b, host::Symbol* sender_name, host::Symbol* message, host::Object* sender, void* data) {
    long code = KELVO(kelvo_common_bindto_notify)(&b->record, sender_name, message, sender, data);
    b->codes->push_back(code);
    if (code == kelvo_notify_free) KELVO(kelvo_common_bindto_detach)(&b->head, b->patcher, &b->record);
}

void register_test_classes() {
    static std::once_flag once;
    // SetUp runs for each test, but the classes may be registered only once per process.
    std::call_once(once, [] {
        host::Class* c = host::class_new<storage_new, storage_free>("kelvostorage");
        host::class_add_method<storage_new_one>(c, "kelvo_new");
        host::class_add_method<storage_gone>(c, "kelvo_gone");
        host::class_register(c, host::Namespace::box);
        s_storage = c;

        c = host::class_new<binder_ctor, binder_dtor>("binder");
        host::class_add_method<binder_notify>(c, "notify");
        host::class_register(c, host::Namespace::nobox);
        s_binder = c;
    });
}

}  // namespace

Binder* binder_new(host::Patcher* p, const char* path) {
    // The cast relies on head being the first member of Binder. Nothing is attached here, so the
    // test has to bind the record itself.
    auto* b = reinterpret_cast<Binder*>(host::object_new(host::Namespace::nobox, host::intern("binder"), {}));
    b->patcher = p;
    KELVO(kelvo_common_bindto_clear)(&b->record, 1);
    b->record.name = host::intern(path);
    return b;
}

void binder_free(Binder* b) { host::object_free(&b->head); }

TempDir::TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "kelvo-XXXXXX").string();
    // mkdtemp overwrites the six X's in place, so it needs a writable string that ends with them.
    path_ = mkdtemp(tmpl.data());
}
TempDir::~TempDir() {
    std::error_code ec;
    // The error_code form reports failure without throwing, which matters in a destructor.
    fs::remove_all(path_, ec);
}

void write_file(const fs::path& file, const std::string& text) {
    std::ofstream out(file, std::ios::binary);
    out << text;
}

void KelvoTest::SetUp() {
    ASSERT_NE(module_handle(), nullptr);
    register_test_classes();
    // Tasks left by an earlier test run before the logs are cleared, so their announcements cannot
    // count in this one.
    host::runtime::run_main_queue();
    announcements().clear();
    loading_seen().clear();
}

void KelvoTest::TearDown() {
    for (Binder* b : binders_) binder_free(b);
    binders_.clear();
    host::runtime::reset_time();
}

std::unique_ptr<host::Patch> KelvoTest::load(const std::vector<std::pair<std::string, std::string>>& files) {
    for (const auto& [name, contents] : files) write_file(dir_ / name, contents);
    std::string error;
    auto patch = host::Patch::load_file(dir_ / "main.patch", &error);
    // ASSERT_TRUE cannot be used in a function that returns a value, so callers check the patch
    // for null themselves.
    EXPECT_TRUE(patch) << error;
    return patch;
}

Binder* KelvoTest::binder(host::Patcher* p, const char* path) {
    Binder* b = binder_new(p, path);
    // TearDown frees this binder, so a test must not pass it to binder_free as well.
    binders_.push_back(b);
    return b;
}

// Searches by the id from the patch text, while box_named goes by scripting name: after "name o
// gain", id "o" and name "gain" are the same box.
host::Box* box_with_id(const host::Patcher* p, const char* id) {
    for (host::Box* b : host::patcher_boxes(p))
        if (std::string_view(host::box_id(b)) == id) return b;
    ADD_FAILURE() << "no box " << id;
    return nullptr;
}

host::Box* box_named(const host::Patcher* p, const char* name) { return host::patcher_find_box(p, host::intern(name), nullptr); }

host::Patcher* sub(const host::Patcher* p, const char* id) { return host::patcher_from_object(host::box_object(box_with_id(p, id))); }

std::vector<host::Patcher*> voices(const host::Patcher* p, const char* id) {
    return host::object_subpatchers(host::box_object(box_with_id(p, id)));
}

host::Object* object_with_id(const host::Patcher* p, const char* id) { return host::box_object(box_with_id(p, id)); }

}  // namespace kelvo_test

// "kelvotest": a module that carries the binding library, and an owner class that uses its proxy.
// Box text: kelvotest [name]. The object takes its "name" from the proxy, holds a value (getvalue /
// setvalue) and an attribute "level", and hands its notifications to the proxy.
#include "host/host.h"
#include "host/registry.h"
#include "host/value.h"
#include "kelvo/kelvo.h"

namespace {

struct kelvotest {
    host::Object head;
    double value;
    std::int64_t level;
};

host::Class* s_class = nullptr;

kelvotest* kelvotest_new(host::Symbol*, host::Atoms args) {
    auto* x = host::object_alloc<kelvotest>(s_class);
    long plain = host::attr_args_offset(args);
    kelvo_obex_setup(&x->head, plain > 0 && args[0].is_symbol() ? args[0].v.s : nullptr);
    return x;
}

void kelvotest_free(kelvotest*) {}

void kelvotest_notify(kelvotest* x, host::Symbol* sender_name, host::Symbol* message, host::Object* sender, void* data) {
    kelvo_obex_notify(&x->head, sender_name, message, sender, data);
}

int kelvotest_getvalue(kelvotest* x, host::AtomVector& out) {
    out.push_back(host::Atom::of_float(x->value));
    return 0;
}

int kelvotest_setvalue(kelvotest* x, host::Atoms values) {
    if (values.empty() || !values[0].is_number()) return -1;
    x->value = values[0].as_float();
    host::object_notify(&x->head, host::common_symbols().modified, nullptr);
    return 0;
}

}  // namespace

extern "C" HOST_EXPORT void ext_main(void*) {
    kelvo_common_init();
    host::Class* c = host::class_new<kelvotest_new, kelvotest_free>("kelvotest");
    kelvo_obex_init(c);
    host::class_add_method<kelvotest_notify>(c, "notify");
    host::class_add_method<kelvotest_getvalue>(c, "getvalue");
    host::class_add_method<kelvotest_setvalue>(c, "setvalue");
    host::class_add_attribute<&kelvotest::level>(c, "level");
    host::class_register(c, host::Namespace::box);
    s_class = c;
}

// tiltest~: a module whose name has a "~". Its only handler takes a float, so other numbers reach
// it converted and any other message is not understood. Reports "got float <inlet> <value>" out
// of its outlet.
#include "host/host.h"

namespace {

using namespace host;

struct tiltest {
    Object head;
    Outlet* out;
};

Class* s_class = nullptr;

void tiltest_float(tiltest* x, double v) {
    Atom a[3] = {Atom::of_symbol(intern("float")), Atom::of_int(current_inlet(as_object(x))), Atom::of_float(v)};
    send_message(x->out, intern("got"), a);
}

tiltest* tiltest_new(Symbol*, Atoms) {
    auto* x = object_alloc<tiltest>(s_class);
    x->out = outlet_new(as_object(x), nullptr);
    return x;
}

void tiltest_free(tiltest*) {}

}  // namespace

extern "C" HOST_EXPORT void ext_main(void*) {
    Class* c = class_new<tiltest_new, tiltest_free>("tiltest~");
    class_add_method<tiltest_float>(c, "float");
    class_register(c, Namespace::box);
    s_class = c;
}

// testobj: one handler of each form, number and proxy inlets, two outlets, attributes of every type
// and host-internal calls. Each message handler reports what it received out of the left outlet as
//     got <handler> <current inlet> <values...>
// (for the atoms form the values are the selector and its arguments), so tests observe dispatch
// through an ordinary connection.
#include <cstdint>
#include <string_view>

#include "host/host.h"

namespace {

using namespace host;

struct testobj {
    Object head;
    Outlet* report;  // left outlet (made last)
    Outlet* emit;    // right outlet (made first), driven by the "emit" message
    Symbol* created_as;
    std::int64_t index;  // first plain creation argument, 0 when there is none
    std::int64_t plain;  // number of plain creation arguments
    std::uint8_t flag;   // "char" attribute
    std::int64_t count;  // "long" attribute, clipped to 0..10
    double gain;
    Symbol* mode;
    Atom any;
    double range[2];
    double positive;  // custom setter: refuses negative values
};

Class* s_class = nullptr;
std::int64_t s_loads = 0;  // ext_main calls

void report(testobj* x, const char* handler, Atoms values) {
    AtomVector out;
    out.reserve(values.size() + 2);
    out.push_back(Atom::of_symbol(intern(handler)));
    out.push_back(Atom::of_int(current_inlet(as_object(x))));
    out.insert(out.end(), values.begin(), values.end());
    send_message(x->report, intern("got"), out);
}

void report_atoms(testobj* x, const char* handler, Symbol* sel, Atoms args) {
    AtomVector values{Atom::of_symbol(sel)};
    values.insert(values.end(), args.begin(), args.end());
    report(x, handler, values);
}

void testobj_bang(testobj* x) { report(x, "bang", {}); }
void testobj_int(testobj* x, std::int64_t v) {
    Atom a = Atom::of_int(v);
    report(x, "int", Atoms(&a, 1));
}
void testobj_float(testobj* x, double v) {
    Atom a = Atom::of_float(v);
    report(x, "float", Atoms(&a, 1));
}
void testobj_set(testobj* x, Symbol* s) {
    Atom a = Atom::of_symbol(s);
    report(x, "set", Atoms(&a, 1));
}
void testobj_list(testobj* x, Symbol* s, Atoms args) { report_atoms(x, "list", s, args); }
void testobj_anything(testobj* x, Symbol* s, Atoms args) { report_atoms(x, "anything", s, args); }
void testobj_in1(testobj* x, std::int64_t v) {
    Atom a = Atom::of_int(v);
    report(x, "in1", Atoms(&a, 1));
}
void testobj_ft2(testobj* x, double v) {
    Atom a = Atom::of_float(v);
    report(x, "ft2", Atoms(&a, 1));
}

// "emit <kind> values...": sends out of the right outlet with the send function for <kind>
// (bang, int, float, list), or as a message with <kind> as the selector.
void testobj_emit(testobj* x, Symbol*, Atoms args) {
    if (args.empty() || !args[0].is_symbol()) return;
    std::string_view kind = args[0].v.s->name;
    Atoms rest = args.subspan(1);
    Atom first = rest.empty() ? Atom::of_int(0) : rest[0];
    if (kind == "bang") send_bang(x->emit);
    else if (kind == "int") send_int(x->emit, first.as_int());
    else if (kind == "float") send_float(x->emit, first.as_float());
    else if (kind == "list") send_list(x->emit, rest);
    else send_message(x->emit, args[0].v.s, rest);
}

// A void(T*) handler turned host-internal with class_method_internal.
void testobj_reset(testobj* x) { report(x, "reset", {}); }

std::int64_t testobj_getindex(testobj* x) { return x->index; }
std::int64_t testobj_plaincount(testobj* x) { return x->plain; }
Symbol* testobj_getname(testobj* x) { return x->created_as; }
std::int64_t testobj_loadcount(testobj*) { return s_loads; }
double testobj_scale(testobj* x, double v) { return v * x->gain; }

int testobj_set_positive(testobj* x, Attribute*, Atoms values) {
    if (values.empty() || !values[0].is_number() || values[0].as_float() < 0.0) return -1;
    x->positive = values[0].as_float();
    return 0;
}

testobj* testobj_new(Symbol* name, Atoms args) {
    auto* x = object_alloc<testobj>(s_class);
    Object* o = as_object(x);
    x->created_as = name;
    x->plain = attr_args_offset(args);
    x->index = x->plain > 0 ? args[0].as_int() : 0;
    x->count = 1;
    x->gain = 1.0;
    x->mode = intern("none");
    x->any = Atom::of_int(0);
    x->range[0] = 0.0;
    x->range[1] = 1.0;
    inlet_new_int(o, 1);
    inlet_new_float(o, 2);
    inlet_new_proxy(o, 3);
    x->emit = outlet_new(o, nullptr);
    x->report = outlet_new(o, "anything");
    return x;
}

void testobj_free(testobj*) {}

}  // namespace

extern "C" HOST_EXPORT void ext_main(void*) {
    ++s_loads;
    Class* c = class_new<testobj_new, testobj_free>("testobj");
    class_add_method<testobj_bang>(c, "bang");
    class_add_method<testobj_int>(c, "int");
    class_add_method<testobj_float>(c, "float");
    class_add_method<testobj_set>(c, "set");
    class_add_method<testobj_list>(c, "list");
    class_add_method<testobj_anything>(c, "anything");
    class_add_method<testobj_in1>(c, "in1");
    class_add_method<testobj_ft2>(c, "ft2");
    class_add_method<testobj_emit>(c, "emit");
    class_add_method<testobj_reset>(c, "reset");
    class_method_internal(c, "reset");
    class_add_method<testobj_getindex>(c, "getindex");
    class_add_method<testobj_plaincount>(c, "plaincount");
    class_add_method<testobj_getname>(c, "getname");
    class_add_method<testobj_loadcount>(c, "loadcount");
    class_add_method<testobj_scale>(c, "scale");

    class_add_attribute<&testobj::flag>(c, "flag");
    attr_set_clip(class_add_attribute<&testobj::count>(c, "count"), 0.0, 10.0);
    class_add_attribute<&testobj::gain>(c, "gain");
    class_add_attribute<&testobj::mode>(c, "mode");
    class_add_attribute<&testobj::any>(c, "any");
    class_add_attribute<&testobj::range>(c, "range");
    class_add_attribute<&testobj::positive, nullptr, &testobj_set_positive>(c, "positive");

    // "==test~" also has a module file (a link installed by the build); "testobj.alt" has none.
    class_alias(c, "==test~");
    class_alias(c, "testobj.alt");
    class_register(c, Namespace::box);
    s_class = c;
}

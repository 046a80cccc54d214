// The box class "transport": controls the host transport from a patch and reports its state.
#include <cstdio>

#include "host/transport_control.h"
#include "host/value.h"
#include "boxes/boxes.h"

namespace host {
namespace {

// One box instance: an object header and one outlet, with no copy of the tempo, meter or position.
// The handlers below pass their arguments straight to the runtime's transport functions and turn a
// non-zero result into an error on the box, while "bang" reads the state back, so changes made
// elsewhere show up too.
struct transport_obj {
    Object head;
    Outlet* out;
};

// Set by register_transport_box; transport_new allocates from it, so registration has to come
// before the first box.
Class* s_transport_class = nullptr;

transport_obj* transport_new(Symbol*, Atoms) {
    auto* x = object_alloc<transport_obj>(s_transport_class);
    x->out = outlet_new(&x->head, nullptr);
    return x;
}
void transport_free(transport_obj*) {}

void transport_tempo(transport_obj* x, double bpm) {
    if (runtime::transport_set_tempo(bpm) != 0) error(&x->head, "tempo: needs beats per minute above 0");
}

void transport_timesig(transport_obj* x, Symbol*, Atoms args) {
    // The order of these tests matters: the count is checked before either argument is indexed,
    // and the runtime is called only once both are numbers. Its non-zero result then shares the
    // message with a malformed list.
    if (args.size() != 2 || !args[0].is_number() || !args[1].is_number() ||
        runtime::transport_set_time_signature(static_cast<int>(args[0].as_int()), static_cast<int>(args[1].as_int())) !=
            0)
        error(&x->head, "timesig: needs beats per bar (1 to 64) and a note value (1, 2, 4 ... 64)");
}

void transport_start(transport_obj*) { runtime::transport_start(); }
void transport_stop(transport_obj*) { runtime::transport_stop(); }

// "locate <ticks>", "locate 5.1.0" or "locate 5 1 0".
void transport_locate(transport_obj* x, Symbol*, Atoms args) {
    // Starts as a failure, so arguments that fit none of the forms, such as "locate 5 1", end in
    // the same error as a position the runtime refuses.
    int result = -1;
    if (args.size() == 1 && args[0].is_number()) {
        result = runtime::transport_locate(args[0].as_float());
    } else if (args.size() == 1 && args[0].is_symbol()) {
        // Text that does not parse leaves the result at -1, and the transport is not asked to
        // move.
        if (auto p = runtime::parse_bars_beats_units(args[0].v.s->name)) result = runtime::transport_locate(*p);
    } else if (args.size() == 3 && args[0].is_number() && args[1].is_number() && args[2].is_number()) {
        // "locate 5 1 0" becomes bars 5, beats 1, units 0.0; units alone are read as a float, so
        // they can carry a fraction.
        result = runtime::transport_locate(
            runtime::BarsBeatsUnits{args[0].as_int(), args[1].as_int(), args[2].as_float()});
    }
    if (result != 0) error(&x->head, "locate: needs ticks (0 or more) or bars.beats.units (from 1.1.0)");
}

// The state as one list: ticks, bars, beats, units, tempo.
void transport_bang(transport_obj* x) {
    // All five values come from this single reading rather than from separate queries.
    runtime::TransportState s = runtime::transport_state();
    Atom list[] = {Atom::of_float(s.ticks), Atom::of_int(s.position.bars), Atom::of_int(s.position.beats),
                   Atom::of_float(s.position.units), Atom::of_float(s.tempo)};
    // Patches pick these values out by place, so the order has to stay in step with the outlet's
    // assist text and the "bang" doc.
    send_list(x->out, list);
}

void transport_assist(transport_obj*, AssistKind kind, std::int64_t, char* text) {
    std::snprintf(text, kAssistTextSize, "%s",
                  kind == AssistKind::inlet ? "tempo, timesig, start, stop, locate; bang Reports the State"
                                            : "ticks bars beats units tempo");
}

}  // namespace

void register_transport_box() {
    Class* c = class_new<transport_new, transport_free>("transport");
    class_set_doc(c, "description", "Controls the host transport: tempo, time signature, start, stop, locate; bang reports the state.");
    class_set_doc(c, "example", "box t transport;\nbox p print;\nconnect t 0 p 0;\nat 0 t tempo 90;\nat 0 t start;\nat 500 t bang;\n");
    // The handler's parameters set the message form: tempo takes one double, while timesig and
    // locate take the raw atoms and check them themselves.
    class_add_method<transport_tempo>(c, "tempo");
    class_add_method<transport_timesig>(c, "timesig");
    class_add_method<transport_start>(c, "start");
    class_add_method<transport_stop>(c, "stop");
    class_add_method<transport_locate>(c, "locate");
    class_add_method<transport_bang>(c, "bang");
    class_add_method<transport_assist>(c, "assist");
    class_method_doc(c, "bang", "sends ticks, bar, beat, units and tempo as one list");
    class_method_doc(c, "tempo", "sets the tempo in BPM");
    class_method_doc(c, "timesig", "sets the time signature");
    class_method_doc(c, "start", "starts the transport");
    class_method_doc(c, "stop", "stops it");
    class_method_doc(c, "locate", "moves to a position in ticks or bars.beats.units");
    class_register(c, Namespace::box);
    s_transport_class = c;
}

}  // namespace host

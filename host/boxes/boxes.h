#pragma once
// The runtime's own box classes, linked into the runtime library. boxes.cpp holds the one list of
// them (runtime::register_builtins); each family registers its classes from its own file. Boxes are
// written against the object API like any plug-in; the few that need the runtime's insides include
// that one private header and say why.
#include "host/dsp.h"
#include "host/host.h"

namespace host {

// Marks a new class as a signal class, lets `setup` add its handlers and registers it for boxes.
template <class Setup>
Class* make_signal_class(Class* c, Setup&& setup) {
    class_set_signal(c);
    setup(c);
    class_register(c, Namespace::box);
    return c;
}

// The families, each registering its classes for boxes. Main thread, once (from the list).
void register_message_boxes();   // print, vetra, msg, number (messages.cpp)
void register_signal_boxes();    // sig~, line~, snapshot~, out~, in~ (signals.cpp)
void register_samples_box();     // samples~ (samples.cpp)
void register_transport_box();   // transport (transport.cpp)
void register_voice_box();       // zanth~ (zanth.cpp)
void register_spectral_boxes();  // quonda~, plinder~, plout~ (quonda.cpp)

}  // namespace host

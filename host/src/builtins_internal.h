#pragma once
// Registration of the runtime's built-in box classes, by family (called from register_builtins).
#include "host/dsp.h"
#include "host/object.h"

namespace host {

// Marks a new class as a signal class, lets `setup` add its handlers and registers it for boxes.
template <class Setup>
Class* make_signal_class(Class* c, Setup&& setup) {
    class_set_signal(c);
    setup(c);
    class_register(c, Namespace::box);
    return c;
}

void register_signal_builtins();
void register_spectral_builtins();
}  // namespace host

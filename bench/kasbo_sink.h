#pragma once
// What the kasbo benchmarks share: the "bench_sink" box that counts (and sums) the ints the
// recorder plays, the one-time set-up that loads modules from the build and registers it, and a
// send to an inlet.
#include <cstdint>
#include <initializer_list>

#include "host/host.h"
#include "host/runtime.h"

namespace bench {

struct Sink {
    host::Object head;
    std::int64_t count;
    std::int64_t sum;
};
inline host::Class* s_sink = nullptr;
inline void sink_int(Sink* x, std::int64_t v) {
    ++x->count;
    x->sum += v;
}
inline void sink_anything(Sink*, host::Symbol*, host::Atoms) {}
inline Sink* sink_new(host::Symbol*, host::Atoms) { return host::object_alloc<Sink>(s_sink); }
inline void sink_free(Sink*) {}

inline void setup_once() {
    static bool done = false;
    if (done) return;
    done = true;
    host::runtime::set_module_paths({BENCH_MODULE_DIR});
    host::runtime::register_builtins();
    s_sink = host::class_new<sink_new, sink_free>("bench_sink");
    host::class_add_method<sink_int>(s_sink, "int");
    host::class_add_method<sink_anything>(s_sink, "anything");
    host::class_register(s_sink, host::Namespace::box);
}

inline int send(host::Object* o, const char* sel, std::initializer_list<host::Atom> a = {}, int inlet = 0) {
    return host::object_send_to_inlet(o, inlet, host::intern(sel), host::Atoms(a.begin(), a.size()));
}

}  // namespace bench

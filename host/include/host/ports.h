#pragma once
// Inlets and outlets.
//
// Inlet 0 (the leftmost) always exists and delivers messages to the object's handlers. Further
// inlets are placed at the position given when they are made:
//   - a proxy inlet delivers any message to the object's handlers; `current_inlet` tells where it came in;
//   - an integer inlet N delivers numbers as "inN" (an integer), a float inlet N as "ftN" (a float).
// Outlets are created right to left: the first one created is the rightmost.
#include <cstdint>

#include "host/atom.h"
#include "host/export.h"
#include "host/object.h"

namespace host {

struct Inlet;
struct Outlet;

// Main thread, normally in the constructor. Inlets are owned by the object and freed with it.
// `position` is counted from the left, 1 and up; a position already taken is an error (null).
HOST_API Inlet* inlet_new_proxy(Object* o, int position);
HOST_API Inlet* inlet_new_int(Object* o, int position);
HOST_API Inlet* inlet_new_float(Object* o, int position);
// Removes an inlet and its connections; later inlets keep their positions. Main thread.
HOST_API void inlet_free(Inlet* in);
// Number of inlets (leftmost included).
HOST_API int object_inlet_count(const Object* o);

// The inlet at which the message now being handled by `o` arrived on this thread (0 outside any
// message). Any thread; only meaningful inside a handler.
HOST_API int current_inlet(const Object* o);

// Types: null (untyped), "bang", "int", "float", "list", "anything", "signal", "multichannelsignal".
// Main thread. The outlet is owned by the object and freed with it.
HOST_API Outlet* outlet_new(Object* o, const char* type);
HOST_API void outlet_free(Outlet* out);
HOST_API int object_outlet_count(const Object* o);
HOST_API Outlet* object_outlet(const Object* o, int index);
HOST_API Symbol* outlet_type(const Outlet* out);
// Index of the outlet counted from the left.
HOST_API int outlet_index(const Outlet* out);

// Sending: main or scheduler thread (never from a perform routine). Connected inlets receive the
// message in the order the connections were made. These functions do not allocate.
HOST_API void send_bang(Outlet* out);
HOST_API void send_int(Outlet* out, std::int64_t v);
HOST_API void send_float(Outlet* out, double v);
HOST_API void send_list(Outlet* out, Atoms atoms);
HOST_API void send_message(Outlet* out, Symbol* selector, Atoms atoms);

// Connections: outlet `from_outlet` of `from` to inlet `to_inlet` of `to`. Main thread.
// 0, or -1 when an index is out of range or the connection exists (reported on the console).
HOST_API int connect(Object* from, int from_outlet, Object* to, int to_inlet);
HOST_API int disconnect(Object* from, int from_outlet, Object* to, int to_inlet);

}  // namespace host

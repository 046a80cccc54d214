#pragma once
// Objects that hold a value (number boxes and the like) answer two host-internal calls, through which
// other objects read and write that value as atoms.
#include "host/atom.h"
#include "host/export.h"
#include "host/object.h"

namespace host {

// Registered under "getvalue": appends the value to `out`; returns 0, or -1 when there is none.
using GetValueCall = int(AtomVector& out);
// Registered under "setvalue": takes a new value without sending it on; 0, or -1 when refused.
using SetValueCall = int(Atoms values);

// Reads or writes an object's value through those calls. -1 when the object has no such call.
// Any thread: objects that hold a value keep it free of data races (the number box in atomics), so
// a value written on one thread while another reads or writes it is never seen torn. The object must
// live meanwhile: a caller on another thread than the main one, where objects are freed, hands the
// call to the main thread (host::defer) unless it is inside a callback the object's freeing waits for.
HOST_API int object_value_get(Object* o, AtomVector& out);
HOST_API int object_value_set(Object* o, Atoms values);

// The description an object gives of an inlet or outlet ("assist", a host-internal call
// void(AssistKind kind, std::int64_t index, char* text), writing at most kAssistTextSize bytes).
enum class AssistKind : std::int64_t { inlet = 1, outlet = 2 };
inline constexpr std::size_t kAssistTextSize = 512;
using AssistCall = void(AssistKind kind, std::int64_t index, char* text);

}  // namespace host

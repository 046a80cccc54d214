#pragma once
// Notifications: "notify" is a host-internal call that objects answer to learn of changes in other
// objects (buffers, tempo sources, registered objects they are attached to).
#include "host/export.h"
#include "host/object.h"

namespace host {

// Registered under "notify": the sender's registered name (or the empty symbol), the message
// ("buffer_modified", "attr_modified", "free" ...), the sender and message-specific data.
using NotifyCall = void(Symbol* sender_name, Symbol* message, Object* sender, void* data);

// Calls the client's "notify" if it has one. Main or scheduler thread.
HOST_API void object_notify(Object* client, Symbol* sender_name, Symbol* message, Object* sender, void* data);

}  // namespace host

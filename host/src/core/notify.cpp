/*
 * Forwards a notification to the client's own notify method; a client without one is silently
 * skipped.
 */
#include "host/notify.h"

#include "core/internal.h"

namespace host {

void object_notify(Object* client, Symbol* sender_name, Symbol* message, Object* sender, void* data) {
    auto notify = find_method<NotifyCall>(client, common_symbols().notify);
    if (notify) notify(sender_name, message, sender, data);
}

}  // namespace host

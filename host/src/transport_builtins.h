#pragma once
// Runtime-private entry points of the transport.

namespace host {

// Registers the box class "transport". Called by runtime::register_builtins.
void register_transport_builtins();

// Back to the initial transport (stopped at tick 0, 120 BPM, 4/4) with no time value scheduled.
// Called by runtime::reset_time after the scheduler has dropped its events.
void transport_reset();

}  // namespace host

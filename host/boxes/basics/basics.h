#pragma once
// The classes of the basics module, registered by ext_main (main thread, once).
namespace basics {
void numbers_setup();
void signals_setup();
void timing_setup();
void flow_setup();
}  // namespace basics

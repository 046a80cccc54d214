// The basics module: small boxes for building patches by hand.
#include "basics.h"
#include "host/host.h"

extern "C" HOST_EXPORT void ext_main(void*) {
    basics::numbers_setup();
    basics::signals_setup();
    basics::timing_setup();
    basics::flow_setup();
}

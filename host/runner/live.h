#pragma once
// Live mode of the runner: the patch runs in real time in the threaded mode with its audio going to
// (and in~ coming from) a JACK server. Main thread.
#include <cstdint>
#include <iosfwd>
#include <string>

namespace host {
class Patch;
}

struct LiveOptions {
    std::string client_name;     // JACK client name (the patch's name)
    bool connect = true;         // connect the ports to the server's system ports
    std::int64_t vector_size = 0;  // 0: the server's period
    double duration_ms = -1;     // < 0: until Ctrl-C
    int input_channels = 0;      // ports for in~
    const host::Patch* patch = nullptr;  // the patch that stdin and OSC messages go to
    bool read_stdin = true;      // messages from standard input
    int osc_port = 0;            // > 0: OSC messages on this UDP port
    std::string osc_host = "127.0.0.1";  // ... of this address
};

// The number of in~ channels the top-level patch reads.
int live_input_channels(const host::Patch& patch);

// Plays the patch until the duration ends or SIGINT/SIGTERM arrives, then reports the xruns on
// `err`. 0, or 1 with the reason on `err` (no server, a vector larger than the server's period).
int run_live(const LiveOptions& options, std::ostream& err);

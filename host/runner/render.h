#pragma once
#include <cstdint>
#include <iosfwd>
#include <string>

struct RenderOptions {
    double sample_rate = 44100.0;
    std::int64_t vector_size = 64;
    double duration_ms = 0.0;
    // Until idle: after at least `duration_ms`, the render ends with the first vector after which
    // nothing waits on the scheduler (no timed message, no clock armed), at the latest at `cap_ms`.
    bool until_idle = false;
    double cap_ms = 0.0;
    std::string output;  // WAV file to write ("" for none)
    std::string input;   // audio file read by in~ objects ("" for none)
    bool progress = false;
};

// Runs the DSP chain of the objects alive now for `duration_ms`, offline, writing the output bus
// to `output` as 32-bit float WAV. Prints the rendered seconds, CPU seconds and real-time factor to
// `err`. Returns 0, or 1 with the reason on `err`. `reached_cap` (when given) says whether an
// until-idle render was ended by its cap.
int render(const RenderOptions& options, std::ostream& err, bool* reached_cap = nullptr);

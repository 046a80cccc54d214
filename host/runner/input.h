#pragma once
// The runner's input file (-i): its rate and length, and resampling it to the render's rate.
// Main thread.
#include <string>

struct InputInfo {
    int sample_rate = 0;
    int channels = 0;
    double duration_ms = 0;
};

// Reads the header of `file`. False with the reason in `why`.
bool input_info(const std::string& file, InputInfo* info, std::string* why);

// Writes `file` resampled to `rate` (libsamplerate, best sinc quality) as a 32-bit float WAV file in
// the temporary folder; `out` names it. The caller removes it. False with the reason in `why`.
bool resample_input(const std::string& file, double rate, std::string* out, std::string* why);

/*
 * Opens a sound file with libsndfile just long enough to copy out its rate, channels and length.
 */
#include "input.h"

#include <sndfile.h>

#include <memory>

namespace {

using SndPtr = std::unique_ptr<SNDFILE, int (*)(SNDFILE*)>;

}  // namespace

bool input_info(const std::string& file, InputInfo* info, std::string* why) {
    SF_INFO sf{};
    SndPtr f(sf_open(file.c_str(), SFM_READ, &sf), sf_close);
    // No handle exists after a failed open, so the null argument asks for libsndfile's last open
    // error.
    if (!f) return *why = sf_strerror(nullptr), false;
    info->sample_rate = sf.samplerate;
    info->channels = sf.channels;
    // Frames are per channel: 22050 at 44100 Hz give 500 ms, mono or stereo.
    info->duration_ms = sf.samplerate > 0 ? static_cast<double>(sf.frames) * 1000.0 / sf.samplerate : 0.0;
    return true;
}

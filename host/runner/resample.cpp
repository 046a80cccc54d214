// The runner's input file resampled to the render's rate (libsamplerate). Part of the runner's
// features plug-in (features_plugin.h), loaded only when a render needs it.
#include <samplerate.h>
#include <sndfile.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <vector>

#include "input.h"

namespace {

using SndPtr = std::unique_ptr<SNDFILE, int (*)(SNDFILE*)>;

}  // namespace

// Holds the whole input and the whole result in memory, converts in one call, and writes a float
// WAV under a temporary name. `out` is set only on success, and that file is then left on disk; on
// failure the reason is in `why`.
bool resample_input(const std::string& file, double rate, std::string* out, std::string* why) {
    SF_INFO in_info{};
    SndPtr in(sf_open(file.c_str(), SFM_READ, &in_info), sf_close);
    if (!in) return *why = sf_strerror(nullptr), false;
    const int channels = in_info.channels;
    std::vector<float> source(static_cast<std::size_t>(in_info.frames) * static_cast<std::size_t>(channels));
    sf_count_t got = sf_readf_float(in.get(), source.data(), in_info.frames);
    if (got < 0) return *why = "cannot read it", false;
    const double ratio = rate / in_info.samplerate;
    // Output frames per input frame is the ratio: 1000 frames from 22050 to 44100 Hz give 2000,
    // plus 16 spare because the cast rounds down.
    auto out_frames = static_cast<std::size_t>(static_cast<double>(got) * ratio) + 16;
    std::vector<float> resampled(out_frames * static_cast<std::size_t>(channels));
    SRC_DATA data{};
    data.data_in = source.data();
    data.input_frames = static_cast<long>(got);
    data.data_out = resampled.data();
    data.output_frames = static_cast<long>(out_frames);
    data.src_ratio = ratio;
    if (int e = src_simple(&data, SRC_SINC_BEST_QUALITY, channels); e != 0) return *why = src_strerror(e), false;

    std::string name = (std::filesystem::temp_directory_path() / "patchrun-input-XXXXXX.wav").string();
    // The 4 is the length of ".wav"; the X's are replaced inside `name`, which then holds the real
    // path.
    int fd = mkstemps(name.data(), 4);
    if (fd < 0) return *why = "cannot make a temporary file", false;
    close(fd);
    SF_INFO info{};
    info.samplerate = static_cast<int>(rate);
    info.channels = channels;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SndPtr o(sf_open(name.c_str(), SFM_WRITE, &info), sf_close);
    // Writes the frames the converter produced, not the roomier buffer size, so the unused spare
    // frames stay out of the file.
    if (!o || sf_writef_float(o.get(), resampled.data(), data.output_frames_gen) != data.output_frames_gen) {
        std::filesystem::remove(name);
        return *why = "cannot write the resampled file", false;
    }
    *out = name;
    // Returning destroys `o`, which closes the file and completes its header before the caller can
    // open it.
    return true;
}

#include "render.h"

#include <sndfile.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <ostream>
#include <vector>

#include "host/dsp_control.h"

namespace {

class SoundFile {
public:
    SoundFile() = default;
    ~SoundFile() {
        if (f_) sf_close(f_);
    }
    SoundFile(const SoundFile&) = delete;
    SoundFile& operator=(const SoundFile&) = delete;
    bool open(const std::string& path, int mode, SF_INFO* info) {
        f_ = sf_open(path.c_str(), mode, info);
        return f_ != nullptr;
    }
    SNDFILE* get() const { return f_; }
    // Closes the file, reporting whether everything was written.
    bool close() {
        int r = f_ ? sf_close(f_) : 0;
        f_ = nullptr;
        return r == 0;
    }

private:
    SNDFILE* f_ = nullptr;
};

void draw_progress(std::ostream& err, double fraction) {
    int filled = static_cast<int>(fraction * 40);
    err << "\r[" << std::string(static_cast<std::size_t>(filled), '#')
        << std::string(static_cast<std::size_t>(40 - filled), ' ') << "] " << static_cast<int>(fraction * 100) << "%"
        << std::flush;
}

}  // namespace

int render(const RenderOptions& o, std::ostream& err) {
    SoundFile in, out;
    SF_INFO in_info{};
    if (!o.input.empty()) {
        if (!in.open(o.input, SFM_READ, &in_info)) {
            err << "patchrun: cannot read the input file " << o.input << ": " << sf_strerror(nullptr) << "\n";
            return 1;
        }
        if (in_info.samplerate != static_cast<int>(o.sample_rate))
            err << "patchrun: warning: the input file's rate is " << in_info.samplerate << " Hz, the render runs at "
                << o.sample_rate << " Hz\n";
        host::runtime::set_input_channels(in_info.channels);
    }
    std::string why;
    host::runtime::DspSettings settings;
    settings.sample_rate = o.sample_rate;
    settings.vector_size = o.vector_size;
    if (host::runtime::dsp_start(settings, &why) != 0) {
        err << "patchrun: cannot start the DSP chain: " << why << "\n";
        return 1;
    }
    const int channels = std::max(1, host::runtime::output_channel_count());
    if (!o.output.empty()) {
        SF_INFO info{};
        info.samplerate = static_cast<int>(o.sample_rate);
        info.channels = channels;
        info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
        if (!out.open(o.output, SFM_WRITE, &info)) {
            err << "patchrun: cannot write " << o.output << ": " << sf_strerror(nullptr) << "\n";
            host::runtime::dsp_stop();
            return 1;
        }
        // No PEAK chunk: it carries the time of writing, and a render of a patch should give the same
        // file every time.
        sf_command(out.get(), SFC_SET_ADD_PEAK_CHUNK, nullptr, SF_FALSE);
    }

    const auto total = static_cast<std::int64_t>(std::llround(o.duration_ms * o.sample_rate / 1000.0));
    const std::int64_t n = o.vector_size;
    std::vector<float> interleaved(static_cast<std::size_t>(n * channels));
    std::vector<float> input(static_cast<std::size_t>(n * std::max(1, in_info.channels)));
    const bool show_progress = o.progress && isatty(STDERR_FILENO) && o.duration_ms >= 10000.0;
    const std::clock_t cpu_start = std::clock();
    int last_percent = -1;
    for (std::int64_t done = 0; done < total; done += n) {
        if (in.get()) {
            std::fill(input.begin(), input.end(), 0.0f);
            sf_readf_float(in.get(), input.data(), n);
            for (int c = 0; c < in_info.channels; ++c) {
                double* dst = host::runtime::input_channel(c);
                for (std::int64_t i = 0; i < n; ++i) dst[i] = input[static_cast<std::size_t>(i * in_info.channels + c)];
            }
        }
        host::runtime::dsp_process_vector();
        std::int64_t frames = std::min(n, total - done);
        if (out.get()) {
            for (int c = 0; c < channels; ++c) {
                const double* src = host::runtime::output_channel(c);
                for (std::int64_t i = 0; i < frames; ++i)
                    interleaved[static_cast<std::size_t>(i * channels + c)] = src ? static_cast<float>(src[i]) : 0.0f;
            }
            if (sf_writef_float(out.get(), interleaved.data(), frames) != frames) {
                err << "patchrun: writing " << o.output << " failed: " << sf_strerror(out.get()) << "\n";
                host::runtime::dsp_stop();
                return 1;
            }
        }
        if (show_progress) {
            int percent = static_cast<int>(100 * (done + frames) / total);
            if (percent != last_percent) draw_progress(err, static_cast<double>(done + frames) / static_cast<double>(total));
            last_percent = percent;
        }
    }
    if (show_progress) err << "\n";
    host::runtime::dsp_stop();
    if (out.get() && !out.close()) {
        err << "patchrun: closing " << o.output << " failed\n";
        return 1;
    }
    double cpu = static_cast<double>(std::clock() - cpu_start) / CLOCKS_PER_SEC;
    double seconds = static_cast<double>(total) / o.sample_rate;
    char line[160];
    std::snprintf(line, sizeof line, "rendered %.3f s of audio (%d channel%s) in %.3f s CPU, %.1fx real time\n",
                  seconds, channels, channels == 1 ? "" : "s", cpu, cpu > 0 ? seconds / cpu : 0.0);
    err << line;
    return 0;
}

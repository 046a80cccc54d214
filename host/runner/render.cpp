#include "render.h"

#include <sndfile.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <optional>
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

// Frames per block read from or written to the files: the runner calls the library once every few
// thousand frames rather than once per signal vector (each call is a system call).
constexpr std::int64_t kBlockFrames = 8192;

// Opens the output file and writes its header: 32-bit float WAV at the render's rate and channels.
bool open_output(SoundFile& out, const std::string& path, double sample_rate, int channels) {
    SF_INFO info{};
    info.samplerate = static_cast<int>(sample_rate);
    info.channels = channels;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    if (!out.open(path, SFM_WRITE, &info)) return false;
    // No PEAK chunk: it carries the time of writing, and a render of a patch should give the same
    // file every time.
    sf_command(out.get(), SFC_SET_ADD_PEAK_CHUNK, nullptr, SF_FALSE);
    return true;
}

// Reads the input file a block at a time and hands it out a vector at a time, deinterleaved into
// the runtime's input channels; past the end of the file the channels carry silence.
class BlockReader {
public:
    BlockReader(SNDFILE* f, int channels) : f_(f), channels_(channels), block_(static_cast<std::size_t>(kBlockFrames * channels)) {}

    void read_vector(std::int64_t n) {
        std::int64_t i = 0;
        while (i < n) {
            if (pos_ == have_ && !refill()) {
                for (int c = 0; c < channels_; ++c) std::fill(host::runtime::input_channel(c) + i, host::runtime::input_channel(c) + n, 0.0);
                return;
            }
            const std::int64_t run = std::min(n - i, have_ - pos_);
            const float* src = block_.data() + pos_ * channels_;
            for (int c = 0; c < channels_; ++c) {
                double* dst = host::runtime::input_channel(c) + i;
                for (std::int64_t k = 0; k < run; ++k) dst[k] = src[k * channels_ + c];
            }
            pos_ += run;
            i += run;
        }
    }

private:
    bool refill() {
        if (ended_) return false;
        have_ = sf_readf_float(f_, block_.data(), kBlockFrames);
        pos_ = 0;
        if (have_ < kBlockFrames) ended_ = true;
        if (have_ <= 0) {
            have_ = 0;
            return false;
        }
        return true;
    }

    SNDFILE* f_;
    int channels_;
    std::vector<float> block_;
    std::int64_t have_ = 0, pos_ = 0;
    bool ended_ = false;
};

// Collects the output a vector at a time, interleaved, and writes it a block at a time. flush()
// writes what is held; the render calls it at the end and before it stops on an error.
class BlockWriter {
public:
    BlockWriter(SNDFILE* f, int channels) : f_(f), channels_(channels), block_(static_cast<std::size_t>(kBlockFrames * channels)) {}

    // Takes the first `frames` samples of every output channel; false when a write failed.
    bool write_vector(std::int64_t frames) {
        std::int64_t i = 0;
        while (i < frames) {
            const std::int64_t run = std::min(frames - i, kBlockFrames - held_);
            float* dst = block_.data() + held_ * channels_;
            for (int c = 0; c < channels_; ++c) {
                const double* src = host::runtime::output_channel(c);
                if (src) {
                    src += i;
                    for (std::int64_t k = 0; k < run; ++k) dst[k * channels_ + c] = static_cast<float>(src[k]);
                } else {
                    for (std::int64_t k = 0; k < run; ++k) dst[k * channels_ + c] = 0.0f;
                }
            }
            held_ += run;
            i += run;
            if (held_ == kBlockFrames && !flush()) return false;
        }
        return true;
    }

    bool flush() {
        if (held_ == 0) return true;
        const bool ok = sf_writef_float(f_, block_.data(), held_) == held_;
        held_ = 0;
        return ok;
    }

private:
    SNDFILE* f_;
    int channels_;
    std::vector<float> block_;
    std::int64_t held_ = 0;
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
    if (!o.output.empty() && !open_output(out, o.output, o.sample_rate, channels)) {
        err << "patchrun: cannot write " << o.output << ": " << sf_strerror(nullptr) << "\n";
        host::runtime::dsp_stop();
        return 1;
    }

    const auto total = static_cast<std::int64_t>(std::llround(o.duration_ms * o.sample_rate / 1000.0));
    const std::int64_t n = o.vector_size;
    std::optional<BlockReader> reader;
    if (in.get()) reader.emplace(in.get(), in_info.channels);
    std::optional<BlockWriter> writer;
    if (out.get()) writer.emplace(out.get(), channels);
    const bool show_progress = o.progress && isatty(STDERR_FILENO) && o.duration_ms >= 10000.0;
    const std::clock_t cpu_start = std::clock();
    int last_percent = -1;
    for (std::int64_t done = 0; done < total; done += n) {
        if (reader) reader->read_vector(n);
        host::runtime::dsp_process_vector();
        std::int64_t frames = std::min(n, total - done);
        if (writer && !writer->write_vector(frames)) {
            err << "patchrun: writing " << o.output << " failed: " << sf_strerror(out.get()) << "\n";
            host::runtime::dsp_stop();
            return 1;
        }
        if (show_progress) {
            int percent = static_cast<int>(100 * (done + frames) / total);
            if (percent != last_percent) draw_progress(err, static_cast<double>(done + frames) / static_cast<double>(total));
            last_percent = percent;
        }
    }
    if (writer && !writer->flush()) {
        err << "patchrun: writing " << o.output << " failed: " << sf_strerror(out.get()) << "\n";
        host::runtime::dsp_stop();
        return 1;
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

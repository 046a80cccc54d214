#include "render.h"

#include <fcntl.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <ctime>
#include <optional>
#include <ostream>
#include <vector>

#include "host/dsp_control.h"
#include "host/runtime.h"

namespace {

class SoundFile {
public:
    SoundFile() = default;
    ~SoundFile() { close(); }
    SoundFile(const SoundFile&) = delete;
    SoundFile& operator=(const SoundFile&) = delete;
    bool open(const std::string& path, int mode, SF_INFO* info) {
        f_ = sf_open(path.c_str(), mode, info);
        return f_ != nullptr;
    }
    // Opens `path` for writing without emptying it first: a file that is there is written over in
    // place and cut to the written length when closed. Rewriting the pages the kernel already holds
    // for it costs much less than freeing them all at the open and allocating them again while
    // writing (a render written again over its previous output, the common case, takes about 4 ms
    // less for 30 s of mono). A path this cannot open goes to the library, which says why.
    bool open_in_place(const std::string& path, SF_INFO* info) {
        bool created = false;
        fd_ = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
        if (fd_ < 0 && errno == ENOENT) {
            fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
            created = fd_ >= 0;
        }
        if (fd_ < 0) return open(path, SFM_WRITE, info);
        struct stat st{};
        if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode) || !(f_ = sf_open_fd(fd_, SFM_WRITE, info, SF_FALSE))) {
            ::close(fd_);
            fd_ = -1;
            // A file made here for nothing goes again, so that a failed open leaves no empty file.
            if (created) ::unlink(path.c_str());
            return open(path, SFM_WRITE, info);
        }
        return true;
    }
    SNDFILE* get() const { return f_; }
    // Closes the file, reporting whether everything was written. A file written in place first loses
    // what lies past the samples written (the library then takes the file's length for the header).
    bool close() {
        bool ok = true;
        if (f_ && fd_ >= 0) {
            const off_t end = ::lseek(fd_, 0, SEEK_CUR);
            ok = end >= 0 && ::ftruncate(fd_, end) == 0;
        }
        if (f_) ok = sf_close(f_) == 0 && ok;
        if (fd_ >= 0) ok = ::close(fd_) == 0 && ok;
        f_ = nullptr;
        fd_ = -1;
        return ok;
    }

private:
    SNDFILE* f_ = nullptr;
    int fd_ = -1;  // ours when the file is written in place, closed after the library's handle
};

std::uint32_t le32(const unsigned char* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 | static_cast<std::uint32_t>(p[2]) << 16 |
           static_cast<std::uint32_t>(p[3]) << 24;
}
void put16(std::vector<unsigned char>& out, std::uint32_t v) {
    out.push_back(static_cast<unsigned char>(v & 0xff));
    out.push_back(static_cast<unsigned char>((v >> 8) & 0xff));
}
void put32(std::vector<unsigned char>& out, std::uint32_t v) {
    put16(out, v & 0xffff);
    put16(out, v >> 16);
}
void put_tag(std::vector<unsigned char>& out, const char* tag) {
    for (int k = 0; k < 4; ++k) out.push_back(static_cast<unsigned char>(tag[k]));
}

// Gives a written WAV file the header form every common reader takes without a warning: a float
// file's fmt chunk carries its extension size (cbSize 0, 18 bytes in all), followed by the fact
// chunk with the frame count and a JUNK chunk that keeps the data where it was, so the samples are
// not moved. The header depends only on the format and the length, so renders stay bit-identical.
// Returns false with the reason when the file cannot be fixed.
bool write_wav_header(const std::string& path, std::string* why) {
    std::FILE* f = std::fopen(path.c_str(), "r+b");
    if (!f) return *why = "cannot reopen the file", false;
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> closer(f, std::fclose);
    unsigned char head[512];
    std::size_t got = std::fread(head, 1, sizeof head, f);
    if (got < 12 || std::memcmp(head, "RIFF", 4) != 0 || std::memcmp(head + 8, "WAVE", 4) != 0)
        return *why = "not a RIFF WAVE file", false;
    const unsigned char* fmt = nullptr;
    std::uint32_t fmt_size = 0;
    std::size_t data_at = 0;
    for (std::size_t at = 12; at + 8 <= got;) {
        std::uint32_t size = le32(head + at + 4);
        if (std::memcmp(head + at, "fmt ", 4) == 0 && at + 8 + size <= got) {
            fmt = head + at + 8;
            fmt_size = size;
        }
        if (std::memcmp(head + at, "data", 4) == 0) {
            data_at = at;
            break;
        }
        at += 8 + size + (size & 1);
    }
    if (!fmt || fmt_size < 16 || !data_at) return *why = "no fmt or data chunk in its first bytes", false;
    const std::uint32_t format = fmt[0] | fmt[1] << 8;
    const std::uint32_t block = fmt[12] | fmt[13] << 8;
    const std::uint32_t data_size = le32(head + data_at + 4);
    if (format == 1 || block == 0) return true;  // PCM: the 16-byte fmt chunk is the standard form
    std::vector<unsigned char> out;
    out.reserve(data_at);
    put_tag(out, "RIFF");
    put32(out, le32(head + 4));  // the file's length does not change
    put_tag(out, "WAVE");
    put_tag(out, "fmt ");
    put32(out, 18);
    for (int k = 0; k < 16; ++k) out.push_back(fmt[k]);
    put16(out, 0);  // cbSize: no extension
    put_tag(out, "fact");
    put32(out, 4);
    put32(out, data_size / block);
    if (out.size() + 8 > data_at || (data_at - out.size()) % 2 != 0)
        return *why = "no room before the data to rewrite the header", false;
    put_tag(out, "JUNK");
    put32(out, static_cast<std::uint32_t>(data_at - out.size() - 4));
    out.resize(data_at, 0);
    if (std::fseek(f, 0, SEEK_SET) != 0 || std::fwrite(out.data(), 1, out.size(), f) != out.size() || std::fflush(f) != 0)
        return *why = "cannot rewrite the header", false;
    return true;
}

// Frames per block read from or written to the files: the runner calls the library once every few
// thousand frames rather than once per signal vector (each call is a system call).
constexpr std::int64_t kBlockFrames = 8192;

// Whether two paths name one file (written over, the input would be lost while it is read).
bool same_file(const std::string& a, const std::string& b) {
    struct stat sa{}, sb{};
    return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// Opens the output file and writes its header: 32-bit float WAV at the render's rate and channels.
bool open_output(SoundFile& out, const std::string& path, double sample_rate, int channels) {
    SF_INFO info{};
    info.samplerate = static_cast<int>(sample_rate);
    info.channels = channels;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    if (!out.open_in_place(path, &info)) return false;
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
            if (channels_ == 1) {  // one channel: a straight run, which the compiler widens several at a time
                double* dst = host::runtime::input_channel(0) + i;
                for (std::int64_t k = 0; k < run; ++k) dst[k] = src[k];
            } else {
                for (int c = 0; c < channels_; ++c) {
                    double* dst = host::runtime::input_channel(c) + i;
                    for (std::int64_t k = 0; k < run; ++k) dst[k] = src[k * channels_ + c];
                }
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
                if (src && channels_ == 1) {  // a straight run, as in the reader
                    src += i;
                    for (std::int64_t k = 0; k < run; ++k) dst[k] = static_cast<float>(src[k]);
                } else if (src) {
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

int render(const RenderOptions& o, std::ostream& err, bool* reached_cap) {
    if (reached_cap) *reached_cap = false;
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
    if (!o.output.empty() && !o.input.empty() && same_file(o.input, o.output)) {
        err << "patchrun: the output file " << o.output << " is the input file: write the render to another file\n";
        host::runtime::dsp_stop();
        return 1;
    }
    if (!o.output.empty() && !open_output(out, o.output, o.sample_rate, channels)) {
        err << "patchrun: cannot write " << o.output << ": " << sf_strerror(nullptr) << "\n";
        host::runtime::dsp_stop();
        return 1;
    }

    const auto frames_at = [&](double ms) { return static_cast<std::int64_t>(std::llround(ms * o.sample_rate / 1000.0)); };
    const std::int64_t least = frames_at(o.duration_ms);
    std::int64_t total = o.until_idle ? std::max(least, frames_at(o.cap_ms)) : least;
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
        // Until idle: the vector that reaches the least length runs as the last vector of a render
        // of that length would; when something still waits after it, the render goes on (up to the
        // cap) and ends with the first vector after which nothing waits.
        const bool reaches_least = o.until_idle && done < least && done + n >= least;
        if (reaches_least) host::runtime::dsp_set_end_time(o.duration_ms);
        host::runtime::dsp_process_vector();
        std::int64_t frames = std::min(n, total - done);
        if (o.until_idle && done + frames >= least) {
            if (host::runtime::next_event_time() < 0) {
                if (done < least) frames = least - done;
                total = done + frames;
            } else if (reaches_least) {
                host::runtime::dsp_set_end_time(o.cap_ms);
            }
        }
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
    if (reached_cap && o.until_idle && host::runtime::next_event_time() >= 0) *reached_cap = true;
    host::runtime::dsp_stop();
    if (out.get() && !out.close()) {
        err << "patchrun: closing " << o.output << " failed\n";
        return 1;
    }
    if (!o.output.empty() && !write_wav_header(o.output, &why)) {
        err << "patchrun: writing the header of " << o.output << " failed: " << why << "\n";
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

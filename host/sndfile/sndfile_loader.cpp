// libsndfile opened on first use: the functions of <sndfile.h> that the runtime and the runner call,
// defined here (hidden in each program or library that links this) as calls through a table that
// the first call fills with dlopen, so that a run that reads and writes no sound file never loads
// libsndfile and the codecs it links (FLAC, Ogg, Vorbis, Opus, MPEG). Callers keep the library's own
// interface and error texts; when the library cannot be opened, sf_open and sf_open_fd fail and
// sf_strerror says why. Any thread; the table is filled once (a function-local static).
#include <sndfile.h>

#include <string>

#include "core/lazy_library.h"

namespace {

struct SndfileTable {
    decltype(&::sf_open) open = nullptr;
    decltype(&::sf_open_fd) open_fd = nullptr;
    decltype(&::sf_close) close = nullptr;
    decltype(&::sf_readf_float) readf_float = nullptr;
    decltype(&::sf_writef_float) writef_float = nullptr;
    decltype(&::sf_writef_short) writef_short = nullptr;
    decltype(&::sf_strerror) strerror = nullptr;
    decltype(&::sf_error) error = nullptr;
    decltype(&::sf_command) command = nullptr;
    std::string failure;  // why the table is empty
};

constexpr const char* kLibrary = "libsndfile.so.1";

SndfileTable load() {
    SndfileTable t;
    void* handle = host::lazy::open_library(kLibrary, t.failure);
    if (!handle) return t;
    bool ok = host::lazy::find_function(handle, kLibrary, "sf_open", t.open, t.failure);
    ok = host::lazy::find_function(handle, kLibrary, "sf_open_fd", t.open_fd, t.failure) && ok;
    ok = host::lazy::find_function(handle, kLibrary, "sf_close", t.close, t.failure) && ok;
    ok = host::lazy::find_function(handle, kLibrary, "sf_readf_float", t.readf_float, t.failure) && ok;
    ok = host::lazy::find_function(handle, kLibrary, "sf_writef_float", t.writef_float, t.failure) && ok;
    ok = host::lazy::find_function(handle, kLibrary, "sf_writef_short", t.writef_short, t.failure) && ok;
    ok = host::lazy::find_function(handle, kLibrary, "sf_strerror", t.strerror, t.failure) && ok;
    ok = host::lazy::find_function(handle, kLibrary, "sf_error", t.error, t.failure) && ok;
    ok = host::lazy::find_function(handle, kLibrary, "sf_command", t.command, t.failure) && ok;
    if (ok) return t;
    SndfileTable none;  // all or nothing: sf_open then fails, and sf_strerror says what was missing
    none.failure = t.failure;
    return none;
}

const SndfileTable& sndfile() {
    static const SndfileTable table = load();
    return table;
}

}  // namespace

// Without the library no file is ever open, so the calls on a file cannot be reached with one; they
// answer as the library does for a null handle.
extern "C" {

SNDFILE* sf_open(const char* path, int mode, SF_INFO* info) {
    const SndfileTable& t = sndfile();
    return t.open ? t.open(path, mode, info) : nullptr;
}

SNDFILE* sf_open_fd(int fd, int mode, SF_INFO* info, int close_desc) {
    const SndfileTable& t = sndfile();
    return t.open_fd ? t.open_fd(fd, mode, info, close_desc) : nullptr;
}

int sf_close(SNDFILE* f) {
    const SndfileTable& t = sndfile();
    return t.close ? t.close(f) : 0;
}

sf_count_t sf_readf_float(SNDFILE* f, float* frames, sf_count_t count) {
    const SndfileTable& t = sndfile();
    return t.readf_float ? t.readf_float(f, frames, count) : 0;
}

sf_count_t sf_writef_float(SNDFILE* f, const float* frames, sf_count_t count) {
    const SndfileTable& t = sndfile();
    return t.writef_float ? t.writef_float(f, frames, count) : 0;
}

sf_count_t sf_writef_short(SNDFILE* f, const short* frames, sf_count_t count) {
    const SndfileTable& t = sndfile();
    return t.writef_short ? t.writef_short(f, frames, count) : 0;
}

const char* sf_strerror(SNDFILE* f) {
    const SndfileTable& t = sndfile();
    return t.strerror ? t.strerror(f) : t.failure.c_str();
}

int sf_error(SNDFILE* f) {
    const SndfileTable& t = sndfile();
    return t.error ? t.error(f) : SF_ERR_SYSTEM;
}

int sf_command(SNDFILE* f, int command, void* data, int size) {
    const SndfileTable& t = sndfile();
    return t.command ? t.command(f, command, data, size) : 0;
}

}  // extern "C"

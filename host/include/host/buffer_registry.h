#pragma once
// Declaring and changing named sample buffers, for the runtime's "samples~" box, the runner and
// tests (objects never include this; they read buffers through host/buffer.h).
//
// A buffer exists while at least one declaration holds it. Every change of content (declared,
// loaded, resized, channels or rate changed, samples written, cleared, gone) publishes new storage
// and then notifies the owner of every reference bound to the buffer's name with "buffer_modified",
// on the calling thread. Locks taken before a change keep their snapshot; the replaced storage is
// freed once the last of them is unlocked (see host/buffer.h).
//
// All of these run on the main thread (they allocate and may wait briefly for readers). They return
// 0 or a buffer on success; -1 or null on failure, with the reason in `error` when it is given, and
// leave the buffer as it was.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

#include "host/buffer.h"
#include "host/export.h"

namespace host::runtime {

// The most samples (frames x channels) a buffer holds: 2^28, 1 GiB of 32-bit floats. A change keeps
// the old storage until its readers leave, so a buffer takes at most 8 bytes a sample (2 GiB) at any
// moment. A larger shape, asked for or read from a file, is refused with the reason
// "<f> frames of <c> channels is too large: a buffer holds at most <limit> samples (frames x channels)".
inline constexpr std::int64_t kBufferSampleLimit = std::int64_t{1} << 28;
// Sets the limit for the buffers made and changed from now on (at least 1; tools such as the fuzz
// targets lower it to keep each input cheap) and returns the previous one.
HOST_API std::int64_t set_buffer_sample_limit(std::int64_t samples);

// Declares the buffer `name`. When no buffer of that name exists, it is made with `frames` frames
// of silence, `channels` channels (at least 1) and `sample_rate` Hz (positive, finite). When one
// exists already, this adds a declaration and leaves its content as it is. Each declaration is
// dropped with buffer_free.
HOST_API SampleBuffer* buffer_create(Symbol* name, std::int64_t frames, std::int64_t channels, double sample_rate,
                                     std::string* error = nullptr);
// Drops one declaration; the buffer goes away with the last one (references then get null).
HOST_API void buffer_free(SampleBuffer* b);
// The buffer of that name, or null when none exists.
HOST_API SampleBuffer* buffer_find(Symbol* name);

// Replaces the content with an audio file's (WAV, AIFF, FLAC and the other formats libsndfile
// reads): its frames, channel count and sample rate. A relative path is taken from the current
// directory. The frames are read in blocks and the storage grows as they arrive: the frame count in
// the file's header is believed only up to one frame per byte of the file, so a header that claims
// more than the file holds costs nothing. A file cut short, or one whose decoding fails part way,
// keeps the frames read before; a failure before the first frame fails the load.
HOST_API int buffer_load_file(SampleBuffer* b, const std::filesystem::path& file, std::string* error = nullptr);
// How many sound files buffer_load_file could not read since the program started (the runner
// stops on a patch whose boxes could not load their files). Any thread.
HOST_API std::int64_t sound_file_failures();
// Changes the frame count, keeping the frames that remain; new frames are silent.
HOST_API int buffer_resize(SampleBuffer* b, std::int64_t frames, std::string* error = nullptr);
// Changes the channel count (at least 1), keeping channels 0 .. n-1 of every frame; new channels are
// silent.
HOST_API int buffer_set_channels(SampleBuffer* b, std::int64_t channels, std::string* error = nullptr);
HOST_API int buffer_set_sample_rate(SampleBuffer* b, double sample_rate, std::string* error = nullptr);
// Writes whole interleaved frames from `first_frame` on; they must lie inside the buffer.
HOST_API int buffer_write_samples(SampleBuffer* b, std::int64_t first_frame, std::span<const float> interleaved,
                                  std::string* error = nullptr);
// Sets every sample to 0.
HOST_API int buffer_clear(SampleBuffer* b, std::string* error = nullptr);

// Frees replaced storage that no lock pins any more. Every function above does this too; a replaced
// storage that was still locked then is freed by a later call.
HOST_API void buffer_reclaim();
// Number of replaced storages still waiting for their readers to unlock.
HOST_API std::size_t buffer_retired_count();
// Number of references (buffer_ref_new) bound to `name` now, whether or not a buffer of that name
// exists. Main thread (tests use it to find references that were never freed).
HOST_API std::size_t buffer_reference_count(Symbol* name);

}  // namespace host::runtime

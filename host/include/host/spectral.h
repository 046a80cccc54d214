#pragma once
// The spectral wrapper's contract with the objects inside it.
//
// A wrapper ("quonda~ <patch file> <frame size> <overlap> [inputs] [outputs]") cuts its input into
// overlapping frames of N samples every H = N / overlap samples (N a power of two from 4 to 65536,
// the overlap one no larger than N; a hop below 16 samples warns), windows and transforms each frame,
// and runs its inner patch once per frame with signal vectors of n = N / 2 samples: sample k of a
// vector is bin k (bin 0 is DC). "plinder~ <k>" gives the real and imaginary parts of input k's
// bins; "plout~ <k>" takes those of output k. The wrapper transforms the result back, windows it
// and overlap-adds it. The Nyquist bin (N / 2) does not reach the inner patch, so the wrapper puts
// out nothing there: a patch that wires plinder~ straight to plout~ gives back its input N samples
// late, less what the frames hold at exactly half the sample rate (for an input without content
// there, what the window leaks into that bin). The inner patch's timed messages are scheduled when
// the wrapper is made; its loadbang comes with the patch the wrapper stands in.
#include <cstdint>

#include "host/export.h"
#include "host/object.h"

namespace host {

// While a wrapper builds its inner patch, it is the object bound to this symbol's text.
inline constexpr const char* kSpectralWrapperName = "__quonda~__";

// The wrapper's frame size and hop, as two consecutive signed 64-bit fields of its record.
struct SpectralFrameInfo {
    std::int64_t frame_size;
    std::int64_t hop_size;
};

// The frame info of a wrapper; null when `wrapper` is not one. Valid while the wrapper lives; read it
// at "dsp64". Main thread.
HOST_API const SpectralFrameInfo* spectral_frame_info(const Object* wrapper);

}  // namespace host

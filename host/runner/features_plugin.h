#pragma once
// The runner's features that need libraries a plain run never uses (JACK and liblo for --live and
// --osc, cairo for --plot and --plot-file, libsamplerate for -i at another rate) live in a plug-in of
// the runner, patchrun_features.so beside libhostrt.so, opened with dlopen the first time one of them
// is asked for, so that starting the runner loads none of those libraries. The runner calls them
// through the functions of live.h, plot.h and input.h as before (features.cpp forwards them); when the
// plug-in or a library it needs is missing, the feature fails with a message that says which.
#include <iosfwd>
#include <string>

#include "live.h"

namespace host {
class Patch;
}

// What the plug-in hands the runner: its version of each function.
struct PatchrunFeatures {
    int version;  // kPatchrunFeaturesVersion
    int (*run_live)(const LiveOptions& options, std::ostream& err);
    int (*live_input_channels)(const host::Patch& patch);
    bool (*plot_sound_file)(const std::string& sound_file, const std::string& png, int width, int height,
                            std::string* why);
    bool (*resample_input)(const std::string& file, double rate, std::string* out, std::string* why);
};
inline constexpr int kPatchrunFeaturesVersion = 1;

// The plug-in's one exported function.
extern "C" const PatchrunFeatures* patchrun_features();

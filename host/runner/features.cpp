// The runner's side of its features plug-in (see features_plugin.h): the functions of live.h, plot.h and
// input.h that the plug-in carries, each opening it on first use. Main thread.
#include <dlfcn.h>

#include <ostream>

#include "features_plugin.h"
#include "input.h"
#include "plot.h"

namespace {

// The plug-in's table, opened once: from the runner's library folder (its run path), then from the
// folder it was built into. Null with the reason in `why` when it cannot be opened.
const PatchrunFeatures* features(const char* feature, std::string* why) {
    static const PatchrunFeatures* table = nullptr;
    static std::string failure;
    if (!table && failure.empty()) {
        void* handle = dlopen("patchrun_features.so", RTLD_NOW | RTLD_LOCAL);
        if (!handle) handle = dlopen(PATCHRUN_FEATURES_PATH, RTLD_NOW | RTLD_LOCAL);
        using Entry = const PatchrunFeatures* (*)();
        auto entry = handle ? reinterpret_cast<Entry>(dlsym(handle, "patchrun_features")) : nullptr;
        const PatchrunFeatures* t = entry ? entry() : nullptr;
        if (t && t->version == kPatchrunFeaturesVersion) table = t;
        else if (!handle) failure = dlerror();
        else failure = std::string(PATCHRUN_FEATURES_PATH) + " is not this runner's features plug-in";
    }
    if (!table && why) *why = std::string(feature) + " is not available: " + failure;
    return table;
}

}  // namespace

int run_live(const LiveOptions& options, std::ostream& err) {
    std::string why;
    const PatchrunFeatures* f = features("the live mode (JACK, OSC)", &why);
    if (!f) {
        err << "patchrun: " << why << "\n";
        return 1;
    }
    return f->run_live(options, err);
}

int live_input_channels(const host::Patch& patch) {
    const PatchrunFeatures* f = features("the live mode (JACK, OSC)", nullptr);
    return f ? f->live_input_channels(patch) : 0;
}

bool plot_sound_file(const std::string& sound_file, const std::string& png, int width, int height, std::string* why) {
    const PatchrunFeatures* f = features("drawing (cairo)", why);
    return f && f->plot_sound_file(sound_file, png, width, height, why);
}

bool resample_input(const std::string& file, double rate, std::string* out, std::string* why) {
    const PatchrunFeatures* f = features("resampling (libsamplerate)", why);
    return f && f->resample_input(file, rate, out, why);
}

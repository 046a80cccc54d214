// The runner's features plug-in (see features_plugin.h): the table of its functions.
#include "features_plugin.h"
#include "input.h"
#include "plot.h"

extern "C" __attribute__((visibility("default"))) const PatchrunFeatures* patchrun_features() {
    static const PatchrunFeatures table{kPatchrunFeaturesVersion, run_live, live_input_channels, plot_sound_file,
                                        resample_input};
    return &table;
}

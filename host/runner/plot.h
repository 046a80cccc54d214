#pragma once
// Pictures of a sound file: each channel's waveform over time (a time axis in seconds), and under
// them a spectrogram of the channels' mix (a frequency axis in Hz), drawn with cairo into a PNG.
// Main thread.
#include <string>

struct PlotLayout {
    int width = 1000, height = 600;  // of the picture, in pixels
    // The spectrogram's plot area: rows from spec_top (the Nyquist frequency) down to spec_bottom
    // (0 Hz), columns from left to right (the start and the end of the file).
    int left = 0, right = 0, spec_top = 0, spec_bottom = 0;
};

// The layout of a picture of the given size (at least 200 x 200).
PlotLayout plot_layout(int width, int height, int channels);

// Draws `sound_file` into `png` at the given size. False with the reason in `why`.
bool plot_sound_file(const std::string& sound_file, const std::string& png, int width, int height, std::string* why);

#pragma once
// Pictures of a sound file: each channel's waveform over time (a time axis in seconds, an amplitude
// scale from -1 to 1), and under them one spectrogram per channel (a frequency axis in Hz each),
// with a colour scale of their levels in dB full scale, drawn with cairo into a PNG. Main thread.
#include <string>
#include <vector>

struct PlotLayout {
    int width = 1000, height = 600;  // of the picture, in pixels
    // A spectrogram's plot area: rows from top (the Nyquist frequency) down to bottom (0 Hz),
    // columns from left to right (the start and the end of the file).
    struct Rows {
        int top = 0, bottom = 0;
    };
    std::vector<Rows> spectrograms;  // one per channel, channel 1 first
    int left = 0, right = 0;
    int spec_top = 0, spec_bottom = 0;  // the first channel's spectrogram
    // The colour scale beside the spectrograms: 0 dB full scale at `top`, -100 dB at `bottom`.
    int bar_left = 0, bar_right = 0, bar_top = 0, bar_bottom = 0;
};

// The layout of a picture of the given size (at least 200 x 200).
PlotLayout plot_layout(int width, int height, int channels);

// Draws `sound_file` into `png` at the given size. False with the reason in `why`.
bool plot_sound_file(const std::string& sound_file, const std::string& png, int width, int height, std::string* why);

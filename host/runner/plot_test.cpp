// The picture of a sound file: written as PNG at the size asked for, with a known tone's energy in
// the spectrogram row of its frequency.
#include "plot.h"

#include <cairo.h>
#include <gtest/gtest.h>
#include <sndfile.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

fs::path scratch(const std::string& name) { return fs::temp_directory_path() / (std::to_string(getpid()) + "-" + name); }

// A sine of `hz` at 44100 Hz for half a second, on `channels` channels.
void write_tone(const fs::path& file, double hz, int channels) {
    SF_INFO info{};
    info.samplerate = 44100;
    info.channels = channels;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE* f = sf_open(file.c_str(), SFM_WRITE, &info);
    ASSERT_NE(f, nullptr);
    std::vector<float> frames(22050 * static_cast<std::size_t>(channels));
    for (std::size_t k = 0; k < 22050; ++k)
        for (int c = 0; c < channels; ++c)
            frames[k * static_cast<std::size_t>(channels) + static_cast<std::size_t>(c)] =
                static_cast<float>(0.5 * std::sin(2 * M_PI * hz * static_cast<double>(k) / 44100.0));
    sf_writef_float(f, frames.data(), 22050);
    sf_close(f);
}

TEST(Plot, APngOfTheStatedSizeWithTheToneInItsRow) {
    struct Case {
        double hz;
        int channels, width, height;
    };
    for (const Case& c : {Case{3000, 1, 800, 500}, Case{11025, 2, 1000, 600}, Case{500, 2, 640, 400}}) {
        SCOPED_TRACE(c.hz);
        fs::path wav = scratch("tone.wav"), png = scratch("tone.png");
        write_tone(wav, c.hz, c.channels);
        std::string why;
        ASSERT_TRUE(plot_sound_file(wav.string(), png.string(), c.width, c.height, &why)) << why;
        cairo_surface_t* s = cairo_image_surface_create_from_png(png.c_str());
        ASSERT_EQ(cairo_surface_status(s), CAIRO_STATUS_SUCCESS);
        EXPECT_EQ(cairo_image_surface_get_width(s), c.width);
        EXPECT_EQ(cairo_image_surface_get_height(s), c.height);

        // The brightest row of the spectrogram's middle column: 0 Hz at the bottom, 22050 Hz at the top.
        PlotLayout l = plot_layout(c.width, c.height, c.channels);
        const unsigned char* px = cairo_image_surface_get_data(s);
        const int stride = cairo_image_surface_get_stride(s);
        const int x = (l.left + l.right) / 2;
        int best_row = -1, best = -1;
        for (int y = l.spec_top; y < l.spec_bottom; ++y) {
            const unsigned char* p = px + y * stride + x * 4;
            int v = p[0] + p[1] + p[2];
            if (v > best) best = v, best_row = y;
        }
        const double expected = l.spec_bottom - c.hz / 22050.0 * (l.spec_bottom - l.spec_top);
        EXPECT_NEAR(best_row, expected, 2.0);
        cairo_surface_destroy(s);
        fs::remove(wav);
        fs::remove(png);
    }
}

TEST(Plot, AMissingFileIsAnError) {
    std::string why;
    EXPECT_FALSE(plot_sound_file("/nonexistent.wav", scratch("x.png").string(), 800, 500, &why));
    EXPECT_NE(why.find("cannot read /nonexistent.wav"), std::string::npos) << why;
}

}  // namespace

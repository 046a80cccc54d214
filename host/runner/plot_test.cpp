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

// A sine of `hz` at 44100 Hz for half a second, on `channels` channels (channel c at hz * (c + 1)
// when `apart`).
void write_tone(const fs::path& file, double hz, int channels, bool apart = false) {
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
                static_cast<float>(0.5 * std::sin(2 * M_PI * hz * (apart ? c + 1 : 1) * static_cast<double>(k) / 44100.0));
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

// The brightest row of a column of `rows`.
int brightest_row(cairo_surface_t* s, int x, PlotLayout::Rows rows) {
    const unsigned char* px = cairo_image_surface_get_data(s);
    const int stride = cairo_image_surface_get_stride(s);
    int best_row = -1, best = -1;
    for (int y = rows.top; y < rows.bottom; ++y) {
        const unsigned char* p = px + y * stride + x * 4;
        int v = p[0] + p[1] + p[2];
        if (v > best) best = v, best_row = y;
    }
    return best_row;
}

// Each channel has its own spectrogram, so a dry and a wet channel can be told apart; the colour
// scale runs from white at 0 dB full scale down to black at the floor.
TEST(Plot, OneSpectrogramPerChannelAndALevelScale) {
    fs::path wav = scratch("apart.wav"), png = scratch("apart.png");
    write_tone(wav, 2000, 3, true);  // 2000, 4000 and 6000 Hz
    std::string why;
    ASSERT_TRUE(plot_sound_file(wav.string(), png.string(), 900, 900, &why)) << why;
    cairo_surface_t* s = cairo_image_surface_create_from_png(png.c_str());
    ASSERT_EQ(cairo_surface_status(s), CAIRO_STATUS_SUCCESS);
    const PlotLayout l = plot_layout(900, 900, 3);
    ASSERT_EQ(l.spectrograms.size(), 3u);
    for (int c = 0; c < 3; ++c) {
        const PlotLayout::Rows rows = l.spectrograms[static_cast<std::size_t>(c)];
        if (c > 0) {
            EXPECT_GT(rows.top, l.spectrograms[static_cast<std::size_t>(c - 1)].bottom);
        }
        const double hz = 2000.0 * (c + 1);
        const double expected = rows.bottom - hz / 22050.0 * (rows.bottom - rows.top);
        EXPECT_NEAR(brightest_row(s, (l.left + l.right) / 2, rows), expected, 2.0) << "channel " << c + 1;
    }
    const unsigned char* px = cairo_image_surface_get_data(s);
    const int stride = cairo_image_surface_get_stride(s);
    const int x = (l.bar_left + l.bar_right) / 2;
    const unsigned char* top = px + (l.bar_top + 2) * stride + x * 4;
    const unsigned char* bottom = px + (l.bar_bottom - 3) * stride + x * 4;
    EXPECT_GT(top[0] + top[1] + top[2], 700);
    EXPECT_LT(bottom[0] + bottom[1] + bottom[2], 60);
    cairo_surface_destroy(s);
    fs::remove(wav);
    fs::remove(png);
}

TEST(Plot, AMissingFileIsAnError) {
    std::string why;
    EXPECT_FALSE(plot_sound_file("/nonexistent.wav", scratch("x.png").string(), 800, 500, &why));
    EXPECT_NE(why.find("cannot read /nonexistent.wav"), std::string::npos) << why;
}

}  // namespace

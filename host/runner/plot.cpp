/*
 * Draws a sound file as a PNG: a waveform panel per channel on top, a spectrogram strip per
 * channel below, and a colour scale at the right. The whole file is decoded into memory first,
 * then one layout computation fixes the pixel rows and columns that the later steps share.
 * Waveforms, axes and labels go through cairo, while spectrograms and the colour scale are written
 * straight into the image's pixels, so the surface is flushed before that and marked dirty after
 * it. Frames and ticks come after the pixels in order to lie on top. Failures return false with a
 * reason in `why`.
 */
#include "plot.h"

#include <cairo.h>
#include <fontconfig/fontconfig.h>
#include <fftw3.h>
#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <vector>

namespace {

constexpr int kMarginLeft = 70, kMarginRight = 80, kMarginTop = 20, kMarginBottom = 40, kGap = 30;
constexpr int kSpecGap = 10;                  // between the channels' spectrograms
constexpr int kBarOffset = 14, kBarWidth = 12;  // the colour scale, right of the spectrograms
constexpr double kFloorDb = -100.0;           // the lowest level the spectrograms show
// At 48000 Hz this gives bins 46.875 Hz apart, each transform spanning about 21 ms.
constexpr int kFftSize = 1024;

// Owns the image and its drawing context; the context is released first because it draws on the
// image.
struct Surface {
    cairo_surface_t* s;
    cairo_t* cr;
    Surface(int w, int h) : s(cairo_image_surface_create(CAIRO_FORMAT_RGB24, w, h)), cr(cairo_create(s)) {}
    ~Surface() {
        cairo_destroy(cr);
        cairo_surface_destroy(s);
    }
    Surface(const Surface&) = delete;
    Surface& operator=(const Surface&) = delete;
};

// A step of 1, 2 or 5 times a power of ten giving about `count` ticks over `span`.
double tick_step(double span, int count) {
    // Written as a negation so that NaN is caught along with zero and negative spans, before the
    // logarithm.
    if (!(span > 0)) return 1;
    // For a span of 24000 and 6 ticks, raw is 4000 and p is 1000; 1000 and 2000 are too small, so
    // the step is 5000. Rounding up means there are usually fewer ticks than asked for.
    double raw = span / count, p = std::pow(10.0, std::floor(std::log10(raw)));
    for (double m : {1.0, 2.0, 5.0, 10.0})
        if (raw <= m * p) return m * p;
    // Reached when rounding in the logarithm leaves raw just above 10 * p.
    return 10 * p;
}

void text(cairo_t* cr, double x, double y, const char* s, double align) {
    cairo_text_extents_t e;
    cairo_text_extents(cr, s, &e);
    cairo_move_to(cr, x - e.width * align, y);
    cairo_show_text(cr, s);
}

// Heat colours from black through red and yellow to white, for a level from 0 to 1.
void heat(double v, double* r, double* g, double* b) {
    // Each third of the range brings up one colour: red, then green, then blue. A level of 0.5
    // gives full red, half green and no blue, which is orange.
    v = std::clamp(v, 0.0, 1.0);
    *r = std::min(1.0, v * 3);
    *g = std::clamp(v * 3 - 1, 0.0, 1.0);
    *b = std::clamp(v * 3 - 2, 0.0, 1.0);
}

void put_heat(unsigned char* p, double v) {
    double r, g, b;
    heat(v, &r, &g, &b);
    // A CAIRO_FORMAT_RGB24 pixel is a 32-bit word with blue in its lowest byte, so on a
    // little-endian machine the bytes run blue, green, red. The fourth byte is unused.
    p[0] = static_cast<unsigned char>(b * 255);
    p[1] = static_cast<unsigned char>(g * 255);
    p[2] = static_cast<unsigned char>(r * 255);
}

// Ticks at 1, 0.5, 0, -0.5 and -1 (linear amplitude) left of a waveform panel.
void draw_amplitude_scale(cairo_t* cr, double left, double top, double h) {
    cairo_set_source_rgb(cr, 0, 0, 0);
    char label[16];
    for (double a : {1.0, 0.5, 0.0, -0.5, -1.0}) {
        // The added half puts a line one pixel wide on the middle of a pixel row; on a whole
        // coordinate it would blur over two rows. With h = 100, amplitude 0.5 lands 25 pixels
        // below the top.
        const double y = std::round(top + (1 - a) / 2 * h) + 0.5;
        cairo_move_to(cr, left - 4, y);
        cairo_line_to(cr, left, y);
        cairo_stroke(cr);
        if (a == 0.5 || a == -0.5) continue;
        std::snprintf(label, sizeof label, "%g", a);
        text(cr, left - 7, y + 4, label, 1.0);
    }
}

}  // namespace

PlotLayout plot_layout(int width, int height, int channels) {
    PlotLayout l;
    l.width = width;
    l.height = height;
    l.left = kMarginLeft;
    l.right = width - kMarginRight;
    // At least one strip is laid out even for zero channels, so front() below has an element to
    // return.
    const int n = std::max(1, channels);
    // Each channel takes one gap, the space under its waveform. For 800 by 600 and 2 channels,
    // usable is 480, the waveforms get 192 rows, and the spectrograms run from row 272 to 560 as
    // two strips of 139 with 10 between them.
    const int usable = height - kMarginTop - kMarginBottom - kGap * n;
    const int wave_total = usable * 2 / 5;  // the waveforms share two fifths, the spectrograms the rest
    const int first = kMarginTop + wave_total + kGap * n, last = height - kMarginBottom;
    const int strip = std::max(1, (last - first - kSpecGap * (n - 1)) / n);
    for (int c = 0; c < n; ++c) {
        const int top = first + c * (strip + kSpecGap);
        // The last strip ends exactly at `last` and so absorbs the remainder of the division: 3
        // channels at height 600 give strips of 83, 83 and 84 rows. `bottom` is exclusive.
        l.spectrograms.push_back({top, c == n - 1 ? last : top + strip});
    }
    l.spec_top = l.spectrograms.front().top;
    l.spec_bottom = l.spectrograms.front().bottom;
    l.bar_left = l.right + kBarOffset;
    l.bar_right = l.bar_left + kBarWidth;
    l.bar_top = first;
    l.bar_bottom = last;
    return l;
}

namespace {

// One spectrogram's frame, its frequency ticks (fewer for a short strip) and channel name.
void draw_frequency_axis(cairo_t* cr, const PlotLayout& l, PlotLayout::Rows rows, double nyquist, int channel) {
    const int h = rows.bottom - rows.top;
    // Allows one tick per 30 rows, from 1 to 6. A strip of 139 rows asks for 4, which for 24000 Hz
    // gives a step of 10000 and ticks at 0, 10000 and 20000.
    const double fstep = tick_step(nyquist, std::max(1, std::min(6, h / 30)));
    char label[32];
    cairo_set_source_rgb(cr, 0, 0, 0);
    for (double fq = 0; fq <= nyquist + 1e-9; fq += fstep) {
        double y = std::round(rows.bottom - fq / nyquist * h) + 0.5;
        cairo_move_to(cr, l.left - 5, y);
        cairo_line_to(cr, l.left, y);
        cairo_stroke(cr);
        std::snprintf(label, sizeof label, "%g", fq);
        text(cr, l.left - 8, y + 4, label, 1.0);
    }
    cairo_rectangle(cr, l.left + 0.5, rows.top + 0.5, l.right - l.left - 1, h - 1);
    cairo_stroke(cr);
    // White, because the name is written over the spectrogram, whose quiet parts are black.
    cairo_set_source_rgb(cr, 1, 1, 1);
    std::snprintf(label, sizeof label, "ch %d", channel + 1);
    text(cr, l.left + 4, rows.top + 12, label, 0.0);
}

// The colour scale's frame, its ticks every 20 dB and its unit.
void draw_level_scale(cairo_t* cr, const PlotLayout& l) {
    cairo_set_source_rgb(cr, 0, 0, 0);
    cairo_set_line_width(cr, 1);
    cairo_rectangle(cr, l.bar_left + 0.5, l.bar_top + 0.5, l.bar_right - l.bar_left - 1, l.bar_bottom - l.bar_top - 1);
    cairo_stroke(cr);
    char label[16];
    for (double db = 0; db >= kFloorDb - 1e-9; db -= 20) {
        // Both values are negative, so the ratio runs from 0 at the top to 1 at the last row; -20
        // dB lies a fifth of the way down.
        const double y = std::round(l.bar_top + db / kFloorDb * (l.bar_bottom - l.bar_top - 1)) + 0.5;
        cairo_move_to(cr, l.bar_right, y);
        cairo_line_to(cr, l.bar_right + 4, y);
        cairo_stroke(cr);
        std::snprintf(label, sizeof label, "%g", db);
        text(cr, l.bar_right + 6, y + 4, label, 0.0);
    }
    text(cr, (l.bar_left + l.bar_right) / 2.0, l.bar_top - 6, "dBFS", 0.5);
}

bool draw(const std::string& sound_file, const std::string& png, int width, int height, std::string* why) {
    // The comma expression stores the reason and then yields false; the other failures below use
    // the same form.
    if (width < 200 || height < 200 || width > 20000 || height > 20000) return *why = "the picture size must be from 200 to 20000 pixels", false;
    SF_INFO info{};
    std::unique_ptr<SNDFILE, int (*)(SNDFILE*)> f(sf_open(sound_file.c_str(), SFM_READ, &info), sf_close);
    if (!f) return *why = std::string("cannot read ") + sound_file + ": " + sf_strerror(nullptr), false;
    const int channels = info.channels;
    std::vector<float> samples(static_cast<std::size_t>(info.frames) * static_cast<std::size_t>(channels));
    // Fewer frames may arrive than the header announced, so everything below counts with what was
    // really read.
    const sf_count_t frames = std::max<sf_count_t>(0, sf_readf_float(f.get(), samples.data(), info.frames));
    const double rate = info.samplerate;
    const auto nframes = static_cast<double>(frames);
    const double seconds = nframes / rate;
    if (channels > 16) return *why = "at most 16 channels are drawn", false;

    PlotLayout l = plot_layout(width, height, channels);
    Surface surface(width, height);
    cairo_t* cr = surface.cr;
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_paint(cr);
    cairo_select_font_face(cr, "sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
    cairo_set_font_size(cr, 11);
    const double plot_w = l.right - l.left;
    // Undoes the layout's sum to get one waveform's height: with spec_top 272 and 2 channels, 252
    // / 2 - 30 = 96.
    const int wave_h = (l.spec_top - kMarginTop) / std::max(1, channels) - kGap;
    auto x_of = [&](double t) { return l.left + (seconds > 0 ? t / seconds : 0) * plot_w; };
    char label[64];

    // Waveforms: the minimum and maximum of the samples under each column.
    for (int c = 0; c < channels; ++c) {
        const double top = kMarginTop + c * (wave_h + kGap), mid = top + wave_h / 2.0;
        cairo_set_source_rgb(cr, 0.95, 0.95, 0.95);
        cairo_rectangle(cr, l.left, top, plot_w, wave_h);
        cairo_fill(cr);
        cairo_set_source_rgb(cr, 0.1, 0.3, 0.7);
        cairo_set_line_width(cr, 1);
        for (int x = 0; x < static_cast<int>(plot_w); ++x) {
            auto a = static_cast<sf_count_t>(static_cast<double>(x) / plot_w * nframes);
            // A column covers frames a up to but not including b, and at least one. With 13 frames
            // on 650 columns, columns 0 to 49 all show frame 0.
            auto b = std::max(a + 1, static_cast<sf_count_t>(static_cast<double>(x + 1) / plot_w * nframes));
            if (a >= frames) break;
            // The limits start inverted so that the first sample replaces both; this works because
            // samples are clamped to the same range.
            float lo = 1, hi = -1;
            for (sf_count_t k = a; k < std::min(b, frames); ++k) {
                float v = std::clamp(samples[static_cast<std::size_t>(k * channels + c)], -1.0f, 1.0f);
                // Infinities have already been clamped to full scale, so this catches NaN, which
                // passes through the clamp.
                if (!std::isfinite(v)) v = 0;
                lo = std::min(lo, v);
                hi = std::max(hi, v);
            }
            cairo_move_to(cr, l.left + x + 0.5, mid - hi * (wave_h / 2.0));
            // The extra pixel keeps a column visible when its minimum and maximum are equal, as in
            // silence; a line of zero length would draw nothing.
            cairo_line_to(cr, l.left + x + 0.5, mid - lo * (wave_h / 2.0) + 1);
        }
        cairo_stroke(cr);
        draw_amplitude_scale(cr, l.left, top, wave_h);
        cairo_set_source_rgb(cr, 0, 0, 0);
        std::snprintf(label, sizeof label, "ch %d", c + 1);
        text(cr, l.left + 4, top + 12, label, 0.0);
    }

    // One spectrogram per channel: a Hann-windowed transform centred on each column.
    std::vector<double> in(kFftSize), window(kFftSize);
    for (int k = 0; k < kFftSize; ++k) window[static_cast<std::size_t>(k)] = 0.5 - 0.5 * std::cos(2 * M_PI * k / kFftSize);
    auto* out = static_cast<fftw_complex*>(fftw_malloc(sizeof(fftw_complex) * (kFftSize / 2 + 1)));
    // The plan is tied to these two buffers, so `in` must not be resized while it is in use. A
    // real input needs only kFftSize / 2 + 1 output bins, as the rest mirror them.
    fftw_plan plan = fftw_plan_dft_r2c_1d(kFftSize, in.data(), out, FFTW_ESTIMATE);
    cairo_surface_flush(surface.s);
    unsigned char* pixels = cairo_image_surface_get_data(surface.s);
    const int stride = cairo_image_surface_get_stride(surface.s);
    std::vector<double> level(kFftSize / 2 + 1);
    for (int c = 0; c < channels; ++c) {
        const PlotLayout::Rows rows = l.spectrograms[static_cast<std::size_t>(c)];
        const int spec_h = rows.bottom - rows.top;
        for (int x = 0; x < static_cast<int>(plot_w); ++x) {
            auto centre = static_cast<sf_count_t>((x + 0.5) / plot_w * nframes);
            for (int k = 0; k < kFftSize; ++k) {
                sf_count_t i = centre - kFftSize / 2 + k;
                // Frames before the start or past the end count as silence, so the first and last
                // columns are transformed from partly empty windows.
                double v = i >= 0 && i < frames ? samples[static_cast<std::size_t>(i * channels + c)] : 0.0;
                // A single NaN or infinity would spread to every bin of the column, so it is
                // replaced by zero.
                in[static_cast<std::size_t>(k)] = std::isfinite(v) ? v * window[static_cast<std::size_t>(k)] : 0;
            }
            fftw_execute(plan);
            for (int b = 0; b <= kFftSize / 2; ++b) {
                // The window sums to 512 and a real sine splits evenly between positive and
                // negative frequency, so full scale peaks at 256, a quarter of kFftSize.
                double mag = std::hypot(out[b][0], out[b][1]) / (kFftSize / 4.0);  // a full-scale sine: 1
                // Maps the floor to 0 and 0 dB to 1: a magnitude of 0.01 is -40 dB and gives 0.6.
                // The tiny addend keeps the logarithm finite for silence, whose level falls below
                // 0 and ends up black.
                level[static_cast<std::size_t>(b)] = (20 * std::log10(mag + 1e-12) - kFloorDb) / -kFloorDb;
            }
            for (int y = 0; y < spec_h; ++y) {
                // Row y (from the top) shows the frequencies of its height, the loudest bin among them.
                double f_hi = 1.0 - static_cast<double>(y) / spec_h, f_lo = 1.0 - static_cast<double>(y + 1) / spec_h;
                // Rounding outwards gives each row at least one bin, and neighbouring rows may
                // share some. In a strip of 139 rows, the top row takes bins 508 to 512 and the
                // bottom row 0 to 4.
                int b0 = static_cast<int>(std::floor(f_lo * (kFftSize / 2))), b1 = static_cast<int>(std::ceil(f_hi * (kFftSize / 2)));
                double v = 0;
                for (int b = b0; b <= std::min(b1, kFftSize / 2); ++b) v = std::max(v, level[static_cast<std::size_t>(b)]);
                put_heat(pixels + (rows.top + y) * stride + (l.left + x) * 4, v);
            }
        }
    }
    // The colour scale: 0 dB full scale at the top, the floor at the bottom.
    for (int y = l.bar_top; y < l.bar_bottom; ++y)
        for (int x = l.bar_left; x < l.bar_right; ++x)
            put_heat(pixels + y * stride + x * 4, 1.0 - static_cast<double>(y - l.bar_top) / (l.bar_bottom - l.bar_top - 1));
    // Cairo must be told that the pixels changed behind its back before it draws on them again.
    cairo_surface_mark_dirty(surface.s);
    fftw_destroy_plan(plan);
    fftw_free(out);
    draw_level_scale(cr, l);

    // Axes: time in seconds under the last spectrogram, frequency in Hz beside each.
    cairo_set_source_rgb(cr, 0, 0, 0);
    cairo_set_line_width(cr, 1);
    const int bottom = l.spectrograms.back().bottom;
    // A file of 10 seconds gives a raw step of 1.25, rounded up to 2, so ticks stand at 0, 2, 4,
    // 6, 8 and 10.
    const double tstep = tick_step(seconds, 8);
    for (double t = 0; seconds > 0 && t <= seconds + 1e-9; t += tstep) {
        double x = std::round(x_of(t)) + 0.5;
        cairo_move_to(cr, x, bottom);
        cairo_line_to(cr, x, bottom + 5);
        cairo_stroke(cr);
        std::snprintf(label, sizeof label, "%g", t);
        text(cr, x, bottom + 17, label, 0.5);
    }
    text(cr, l.left + plot_w / 2, bottom + 33, "time (s)", 0.5);
    for (int c = 0; c < channels; ++c) draw_frequency_axis(cr, l, l.spectrograms[static_cast<std::size_t>(c)], rate / 2, c);
    cairo_save(cr);
    // The origin moves to the middle of the waveform area, then the axes turn so that the text
    // reads upwards, centred there. Restoring afterwards keeps the turn from affecting later
    // drawing.
    cairo_translate(cr, 14, (kMarginTop + l.spectrograms.front().top - kGap) / 2.0);
    cairo_rotate(cr, -M_PI / 2);
    text(cr, 0, 0, "amplitude (linear)", 0.5);
    cairo_restore(cr);
    cairo_save(cr);
    cairo_translate(cr, 14, (l.spectrograms.front().top + bottom) / 2.0);
    cairo_rotate(cr, -M_PI / 2);
    text(cr, 0, 0, "frequency (Hz)", 0.5);
    cairo_restore(cr);

    if (cairo_surface_write_to_png(surface.s, png.c_str()) != CAIRO_STATUS_SUCCESS)
        return *why = "cannot write " + png, false;
    return true;
}

}  // namespace

bool plot_sound_file(const std::string& sound_file, const std::string& png, int width, int height, std::string* why) {
    // All drawing stays inside draw() so that its surface is already destroyed when the caches are
    // reset; cairo requires that none of its objects is still alive then. The cleanup also runs
    // after a failure.
    bool ok = draw(sound_file, png, width, height, why);
    // Cairo's and fontconfig's caches go with the picture: the runner draws once, and leak checkers
    // then see nothing left over.
    cairo_debug_reset_static_data();
    // Fontconfig goes after cairo, whose cached fonts may still refer to its data.
    FcFini();
    return ok;
}

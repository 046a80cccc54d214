// patchrun: loads a patch file, runs its timed messages in logical time and prints what its print
// objects receive (stdout) and the console (stderr).
#include <sys/auxv.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "describe.h"
#include "input.h"
#include "live.h"
#include "midi_io.h"
#include "plot.h"
#include "render.h"
#include "validate.h"
#include "host/buffer_registry.h"
#include "host/dsp_control.h"
#include "host/host.h"
#include "host/patch.h"
#include "host/runtime.h"
#include "host/runtime_services.h"
#include "host/transport_control.h"

namespace fs = std::filesystem;

namespace {

const char* kUsage =
    "usage: patchrun [options] PATCH\n"
    "       patchrun --list | --describe CLASS | --reference DIR\n"
    "       patchrun --plot-file SOUND PNG\n"
    "       patchrun [-m DIR] --validate CLASS...\n"
    "\n"
    "Loads PATCH, runs its timed messages in logical time and prints what its print objects\n"
    "receive on stdout, each line with its logical time; console lines go to stderr.\n"
    "\n"
    "options:\n"
    "  -d, --duration MS      run until this logical time (default: until nothing is left to do,\n"
    "                         no timed message waiting and no clock armed; at least 1000 ms when\n"
    "                         the patch has signal objects; with -i as long as the input)\n"
    "      --max-duration MS  without -d, end the run at this logical time at the latest\n"
    "                         (default 60000; timed messages after it still run)\n"
    "      --verbose          let objects write their diagnostic traces to stderr\n"
    "  -o, --render FILE      write the audio output (out~) to FILE as 32-bit float WAV (a file\n"
    "                         already there is written over; not the -i file)\n"
    "  -i, --input FILE       audio file that in~ objects play (resampled to the render's rate;\n"
    "                         without -d the render lasts as long as the file)\n"
    "  -r, --rate HZ          sample rate of the render (default 44100, or the input file's)\n"
    "  -v, --vector N         signal vector size (default 64)\n"
    "  -t, --tempo BPM        transport tempo (default 120)\n"
    "      --timesig N/D      transport time signature (default 4/4)\n"
    "      --play             start the transport at time 0\n"
    "  -m, --module-path DIR  also look for modules in DIR (searched before the default folder)\n"
    "  -p, --path DIR         also look for files (subpatchers, voices, data) in DIR\n"
    "  -s, --save FILE        after the run, save the patch as it is then to FILE\n"
    "      --live             play in real time through a JACK server (ports named after the\n"
    "                         patch; rate and vector follow the server; Ctrl-C stops)\n"
    "      --no-connect       with --live, leave the ports unconnected\n"
    "      --osc [ADDR:]PORT  with --live, take OSC messages /BOX-ID[/INLET] on this UDP port of\n"
    "                         ADDR (default 127.0.0.1; any machine that reaches ADDR controls the patch)\n"
    "                         (stdin lines \"BOX-ID[:INLET] MESSAGE\" are always taken)\n"
    "      --midi-in FILE     play a Standard MIDI File into the MIDI input boxes (notein ...) at\n"
    "                         its times (without -d the run lasts until its last event)\n"
    "      --midi-out FILE    write what the MIDI output boxes (noteout ...) sent as a type-1 MIDI\n"
    "                         file, 480 ticks a beat at the transport's tempo\n"
    "      --keep-going       run even when boxes could not read their sound files\n"
    "      --plot PNG         after rendering (-o), draw each channel's waveform and a spectrogram\n"
    "      --plot-file SOUND PNG  draw a sound file the same way\n"
    "      --plot-size WxH    size of the picture in pixels (default 1000x600)\n"
    "      --list             list every class on the module path with a one-line description\n"
    "      --describe CLASS   print a class's description, creation arguments, inlets, outlets,\n"
    "                         messages and attributes (\"tundal~ snd 8\": of an instance with those\n"
    "                         arguments)\n"
    "      --reference DIR    write a reference page (markdown) per class into DIR\n"
    "      --validate CLASS...  put each class through creation, DSP and wrong messages; takes\n"
    "                         all remaining arguments (\"samples~ b\" adds creation arguments)\n"
    "  -h, --help             show this help\n"
    "\n"
    "exit status: 0 when the patch ran, 1 when it could not be loaded or saved or a box could not\n"
    "             read its sound file (unless --keep-going), 2 on bad usage;\n"
    "             with --validate, 1 when a check failed\n";

// Without -d a run lasts until nothing is left to do, but no longer than this (ms).
constexpr double kDefaultMaxDuration = 60000.0;

// Returns the exit status for bad usage, so that main can report and leave in one statement:
// return usage_error(...).
int usage_error(const std::string& what) {
    std::cerr << "patchrun: " << what << "\n(see patchrun --help)\n";
    return 2;
}

// Reads any plain non-negative number, not just a time: the rate, vector size, tempo and OSC port
// go through it too, and their callers add the tighter range. On false *out keeps its old value.
bool parse_ms(const char* text, double* out) {
    char* end = nullptr;
    double v = std::strtod(text, &end);
    // An empty text has to be refused by itself, since strtod then stops at the terminator and
    // *end looks like a full parse. *end catches a tail, as in "10ms". !(v >= 0) rather than v < 0
    // also refuses NaN, and the upper bound refuses infinity. "1e3" passes and gives 1000.
    if (!*text || *end || !(v >= 0) || v > 1e15) return false;
    *out = v;
    return true;
}

// --osc [ADDRESS:]PORT: the address (a name, an IPv4 address, or an IPv6 one in brackets) is the
// loopback address when not given.
bool parse_osc_address(const std::string& text, std::string* host, int* port) {
    // Without a colon the whole text is the port and *host keeps the caller's default.
    std::string number = text;
    // The last colon divides address and port, because an IPv6 address has colons of its own:
    // "[::1]:9000" gives "[::1]" and "9000", and the brackets then come off to leave "::1".
    const auto colon = text.rfind(':');
    if (colon != std::string::npos) {
        std::string h = text.substr(0, colon);
        if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
        // ":9000" is refused rather than taken as the default address; whoever wants the default
        // leaves out the colon.
        if (h.empty()) return false;
        *host = h;
        number = text.substr(colon + 1);
    }
    double p = 0;
    // The floor test refuses "90.5", which the cast would cut to 90. Port 0 is refused as well,
    // which leaves 0 free to mean "no --osc given" in main. *host may already be changed when this
    // fails; main ends on false, so the half-set pair is not used.
    if (!parse_ms(number.c_str(), &p) || p < 1 || p > 65535 || p != std::floor(p)) return false;
    *port = static_cast<int>(p);
    return true;
}

// A folder given with --path or --module-path must exist: a misspelt one would otherwise only show
// as a file or class not found later.
bool is_folder(const char* dir) {
    // The error_code overload does not throw: a path that is missing or can't be examined counts
    // as no folder.
    std::error_code ec;
    return fs::is_directory(dir, ec);
}

// Boxes that could not read their sound files leave a patch that renders silence where the file
// should sound: the run stops with status 1 unless --keep-going was given.
bool sound_files_failed(std::int64_t failures_before, bool keep_going, const char* when) {
    // The runtime's counter is a running total, so the caller passes the value it had before the
    // stage in question. With 2 before and 5 now, this stage had 3 failures.
    std::int64_t failed = host::runtime::sound_file_failures() - failures_before;
    if (failed <= 0) return false;
    std::cerr << "patchrun: " << failed << " sound file" << (failed == 1 ? "" : "s") << " could not be read " << when
              << " (see above)" << (keep_going ? "; going on (--keep-going)" : "; --keep-going runs the patch anyway")
              << "\n";
    // With --keep-going the failures are still reported above, but the caller is told to carry on.
    return !keep_going;
}

// The input file (-i): without -r the render follows its rate; with another -r it is resampled
// into a temporary file, which `temp` names (removed by the caller). Its length in ms goes to
// `input_ms`. 0, or 1 with the reason on stderr.
int prepare_input(RenderOptions& o, bool rate_given, std::string* temp, double* input_ms) {
    // *input_ms is left alone here; main starts it at -1 and takes a negative value as "no input
    // file" when it chooses the length of the render.
    if (o.input.empty()) return 0;
    InputInfo info;
    std::string why;
    if (!input_info(o.input, &info, &why)) {
        std::cerr << "patchrun: cannot read the input file " << o.input << ": " << why << "\n";
        return 1;
    }
    *input_ms = info.duration_ms;
    // Once the file's rate is taken over, the comparison below holds and no temporary file is
    // made.
    if (!rate_given) o.sample_rate = info.sample_rate;
    // The cast drops a fraction, so the floor test is needed too: a requested 44100.5 would
    // otherwise pass as equal to a 44100 Hz file and skip the resampling.
    if (info.sample_rate == static_cast<int>(o.sample_rate) && o.sample_rate == std::floor(o.sample_rate)) return 0;
    if (!resample_input(o.input, o.sample_rate, temp, &why)) {
        std::cerr << "patchrun: cannot resample the input file " << o.input << ": " << why << "\n";
        return 1;
    }
    std::cerr << "patchrun: the input file's rate is " << info.sample_rate << " Hz: resampled to " << o.sample_rate
              << " Hz\n";
    // From here on the render reads the temporary file, while *input_ms still holds the length
    // measured on the file the user named.
    o.input = *temp;
    return 0;
}

// Two uses share this struct, told apart by `sound`: when it is set main draws that file and
// exits; when it is empty and `png` is set, the picture is drawn from the render's output after
// the run.
struct PlotRequest {
    std::string sound, png;  // --plot-file SOUND PNG, or --plot PNG (sound: the render)
    int width = 1000, height = 600;
};

// The sound comes as its own argument because with --plot it is the render's output file, and
// plot.sound is empty then. The result is an exit status.
int draw_plot(const PlotRequest& plot, const std::string& sound) {
    std::string why;
    if (!plot_sound_file(sound, plot.png, plot.width, plot.height, &why)) {
        std::cerr << "patchrun: " << why << "\n";
        return 1;
    }
    return 0;
}

// Runs the scheduler until nothing waits on it (no timed message, no clock armed) or until `cap`.
// True when the cap ended the run with something still waiting.
bool run_until_idle(double cap) {
    for (;;) {
        // The queue is emptied before the next time is asked for, so that events its work
        // schedules are taken into account; asked the other way round, the loop could stop too
        // early.
        host::runtime::run_main_queue();
        const double next = host::runtime::next_event_time();
        // A negative time is the runtime's way of saying that nothing is scheduled.
        if (next < 0) return false;
        // An event exactly at the cap still runs. With a cap of 60000 and the next event at 60250,
        // time is moved on to 60000 and the result is true; a clock that keeps rearming itself
        // ends this way.
        if (next > cap) {
            host::runtime::run_until(cap);
            return true;
        }
        // Logical time jumps straight to the next event, however far off it is, so silent
        // stretches cost no waiting.
        host::runtime::run_until(next);
    }
}

// A run that its cap ended names the boxes whose clocks were still armed, and how to choose the
// length instead.
void report_cap(double cap, std::ostream& err) {
    // This looks at clocks that are armed now, so it has to be called while the patch still
    // exists. The list can be empty although the cap was reached, when what waits is not a box's
    // clock; the message then speaks of events instead.
    const auto boxes = host::runtime::boxes_with_armed_clocks();
    for (host::Object* o : boxes) host::warn(o, "a clock of this box was still armed when the run ended");
    char ms[32];
    // "%.0f" writes the time out in full: the stream's default format would show 1234567 as
    // 1.23457e+06.
    std::snprintf(ms, sizeof ms, "%.0f", cap);
    err << "patchrun: the run ended at " << ms << " ms, its longest without -d, with ";
    if (boxes.empty()) err << "events still waiting";
    else err << boxes.size() << (boxes.size() == 1 ? " box" : " boxes") << " still running (above)";
    err << "; give -d MS to run for as long as you want, or --max-duration MS to move the limit\n";
}

// The runner's own file, links resolved: the path it was started by (which the kernel keeps, so no
// look-up in /proc, the slowest step of a start-up), else /proc/self/exe, else argv[0].
fs::path runner_file(const char* argv0) {
    // getauxval gives 0 when the entry is absent, which becomes a null pointer and skips to the
    // fallback. The path can be relative to the folder the program was started in, so this must
    // run before anything changes the working folder.
    if (const auto* started = reinterpret_cast<const char*>(getauxval(AT_EXECFN)))
        if (char* real = realpath(started, nullptr)) {
            // realpath allocated the string because its second argument is null; it is copied into
            // the path before being freed.
            fs::path exe = real;
            std::free(real);
            return exe;
        }
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    // If this fails as well the path comes back empty, a case default_module_dirs checks for.
    if (ec) exe = fs::absolute(argv0, ec);
    return exe;
}

// Two folders are one when they are the same file, or, when either is missing, the same path.
bool same_folder(const fs::path& a, const fs::path& b) {
    // equivalent compares the files themselves, so two spellings that meet through a link count as
    // one. The fallback compares text alone: "/opt/x/../modules" and "/opt/modules" match, but
    // links are not followed.
    std::error_code ec;
    const bool same = fs::equivalent(a, b, ec);
    return ec ? a.lexically_normal() == b.lexically_normal() : same;
}

// The folder next to the program's own comes first, then the one set when the program was built. A
// runner at /opt/pr/bin/patchrun gives /opt/pr/modules. The second is left out when both are the
// same folder, so that it isn't searched twice.
std::vector<fs::path> default_module_dirs(const char* argv0) {
    std::vector<fs::path> dirs;
    fs::path exe = runner_file(argv0);
    if (!exe.empty()) dirs.push_back(exe.parent_path().parent_path() / "modules");
    fs::path built = HOST_DEFAULT_MODULE_DIR;
    if (dirs.empty() || !same_folder(dirs[0], built)) dirs.push_back(built);
    return dirs;
}

}  // namespace

// Works in fixed stages: read the options, set the module paths, serve the modes that need no
// patch, load the patch, schedule its events, run it in one of four ways, then write the results.
// Some options act on the runtime while they are being read, ahead of the load; the others are
// gathered in locals and checked together after the loop, so their order on the command line
// doesn't matter.
int main(int argc, char** argv) {
    std::vector<fs::path> module_dirs;
    std::string patch_file, describe, save_file, reference_dir;
    bool list = false;
    std::vector<std::string> validate;
    // Negative means "no -d given". parse_ms refuses values below zero, so a user's value can't be
    // mistaken for it, and -d 0 is a real duration.
    double duration = -1;
    double max_duration = kDefaultMaxDuration;
    RenderOptions render_options;
    bool play = false;
    bool live = false, live_connect = true, vector_given = false;
    int osc_port = 0;
    std::string osc_host = "127.0.0.1";  // OSC listens on the loopback address unless told another
    bool keep_going = false;
    PlotRequest plot;
    bool rate_given = false;
    std::string midi_in, midi_out;
    // The transport gets its tempo directly while the options are read; this copy is for writing
    // the MIDI file at the end.
    double tempo_bpm = 120;
    for (int k = 1; k < argc; ++k) {
        std::string a = argv[k];
        // Takes the next argument as the option's value and moves k past it, so the loop doesn't
        // read it again as an option. Null when the command line ends first. The value isn't
        // examined: one that begins with a dash is taken as it is.
        auto value = [&](const char* opt) -> const char* {
            if (k + 1 >= argc) return nullptr;
            (void)opt;
            return argv[++k];
        };
        if (a == "-h" || a == "--help") {
            std::cout << kUsage;
            return 0;
        } else if (a == "-d" || a == "--duration") {
            const char* v = value("--duration");
            if (!v || !parse_ms(v, &duration)) return usage_error("--duration needs a number of ms >= 0");
        } else if (a == "--verbose") {
            host::runtime::set_console_verbose(true);
        } else if (a == "--max-duration") {
            const char* v = value("--max-duration");
            if (!v || !parse_ms(v, &max_duration)) return usage_error("--max-duration needs a number of ms >= 0");
        } else if (a == "-m" || a == "--module-path") {
            const char* v = value("--module-path");
            if (!v) return usage_error("--module-path needs a folder");
            if (!is_folder(v)) return usage_error(std::string("--module-path: no folder \"") + v + "\"");
            module_dirs.emplace_back(v);
        } else if (a == "-o" || a == "--render") {
            const char* v = value("--render");
            if (!v) return usage_error("--render needs a file name");
            render_options.output = v;
        } else if (a == "-i" || a == "--input") {
            const char* v = value("--input");
            if (!v) return usage_error("--input needs a file name");
            render_options.input = v;
        } else if (a == "-r" || a == "--rate") {
            const char* v = value("--rate");
            double sr = 0;
            if (!v || !parse_ms(v, &sr) || sr < 1 || sr > 1e6) return usage_error("--rate needs a sample rate in Hz");
            render_options.sample_rate = sr;
            rate_given = true;
        } else if (a == "-v" || a == "--vector") {
            const char* v = value("--vector");
            double n = 0;
            // parse_ms lets fractions through, so 64.5 has to be refused here; after that the cast
            // loses nothing.
            if (!v || !parse_ms(v, &n) || n < 1 || n > 65536 || n != std::floor(n))
                return usage_error("--vector needs a whole number from 1 to 65536");
            render_options.vector_size = static_cast<std::int64_t>(n);
            vector_given = true;
        } else if (a == "-t" || a == "--tempo") {
            const char* v = value("--tempo");
            double bpm = 0;
            // The test order matters: the transport is touched only when the text is a number.
            // parse_ms accepts 0, so refusing that is left to transport_set_tempo, which answers
            // with a nonzero status.
            if (!v || !parse_ms(v, &bpm) || host::runtime::transport_set_tempo(bpm) != 0)
                return usage_error("--tempo needs a tempo in beats per minute above 0");
            tempo_bpm = bpm;
        } else if (a == "--timesig") {
            const char* v = value("--timesig");
            int num = 0, den = 0;
            if (!v || std::sscanf(v, "%d/%d", &num, &den) != 2 || host::runtime::transport_set_time_signature(num, den) != 0)
                return usage_error("--timesig needs a signature such as 3/4");
        } else if (a == "--live") {
            live = true;
        } else if (a == "--osc") {
            const char* v = value("--osc");
            if (!v || !parse_osc_address(v, &osc_host, &osc_port))
                return usage_error("--osc needs [ADDRESS:]PORT, a UDP port number from 1 to 65535");
        } else if (a == "--no-connect") {
            live_connect = false;
        } else if (a == "--midi-in" || a == "--midi-out") {
            const char* v = value(a.c_str());
            // An empty name is refused because an empty string is how midi_in and midi_out say
            // "not given"; the option would otherwise be dropped silently.
            if (!v || !*v) return usage_error(a + " needs a MIDI file name");
            (a == "--midi-in" ? midi_in : midi_out) = v;
        } else if (a == "--keep-going") {
            keep_going = true;
        } else if (a == "--play") {
            play = true;
        } else if (a == "-p" || a == "--path") {
            const char* v = value("--path");
            if (!v) return usage_error("--path needs a folder");
            if (!is_folder(v)) return usage_error(std::string("--path: no folder \"") + v + "\"");
            host::runtime::add_search_path(v);
        } else if (a == "-s" || a == "--save") {
            const char* v = value("--save");
            if (!v || !*v) return usage_error("--save needs a file name");
            save_file = v;
        } else if (a == "--describe") {
            const char* v = value("--describe");
            if (!v) return usage_error("--describe needs a class name");
            describe = v;
        } else if (a == "--plot") {
            const char* v = value("--plot");
            if (!v || !*v) return usage_error("--plot needs a PNG file name");
            plot.png = v;
        } else if (a == "--plot-file") {
            // Two values are needed, so both are checked before either is taken: with k at 1,
            // "--plot-file a.wav b.png" makes argc 4 and passes, while without the PNG argc is 3
            // and it stops here.
            if (k + 2 >= argc) return usage_error("--plot-file needs a sound file and a PNG file name");
            plot.sound = argv[++k];
            plot.png = argv[++k];
        } else if (a == "--plot-size") {
            const char* v = value("--plot-size");
            if (!v || std::sscanf(v, "%dx%d", &plot.width, &plot.height) != 2 || plot.width < 200 || plot.height < 200 ||
                plot.width > 20000 || plot.height > 20000)
                return usage_error("--plot-size needs WIDTHxHEIGHT in pixels, each from 200 to 20000");
        } else if (a == "--list") {
            list = true;
        } else if (a == "--reference") {
            const char* v = value("--reference");
            if (!v) return usage_error("--reference needs a folder");
            reference_dir = v;
        } else if (a == "--validate") {
            // Everything after the option is a class, even a word with a dash, so the loop ends
            // here and other options have to come before --validate.
            validate.assign(argv + k + 1, argv + argc);
            if (validate.empty()) return usage_error("--validate needs class names");
            break;
        } else if (!a.empty() && a[0] == '-') {
            // A patch file whose own name begins with a dash therefore has to be given with a
            // folder, as "./-name".
            return usage_error("unknown option " + a);
        } else if (patch_file.empty()) {
            patch_file = a;
        } else {
            return usage_error("more than one patch file given");
        }
    }
    // Tested after the loop so that --osc may stand before --live.
    if (osc_port > 0 && !live) return usage_error("--osc takes messages while the patch plays live: give --live too");
    // Appended after the -m folders, which keeps those first in the search.
    for (auto& d : default_module_dirs(argv[0])) module_dirs.push_back(d);
    host::runtime::set_module_paths(module_dirs);

    // From here the modes are tried in this order and the first one requested ends the program:
    // --list together with --describe just lists. --plot-file has to come before the next check,
    // since it sets plot.png too but needs no -o.
    if (!plot.sound.empty()) return draw_plot(plot, plot.sound);
    if (!plot.png.empty() && render_options.output.empty()) return usage_error("--plot draws the render: give -o FILE too");
    if (list) return list_classes(std::cout, std::cerr);
    if (!reference_dir.empty()) return write_reference(reference_dir, std::cerr);
    if (!describe.empty()) return describe_class(describe, std::cout, std::cerr);
    if (!validate.empty()) return validate_classes(validate, std::cout);
    if (patch_file.empty()) return usage_error("no patch file given");
    if (live && (!midi_in.empty() || !midi_out.empty()))
        return usage_error("--midi-in and --midi-out are for offline runs; --live plays MIDI through its JACK ports");

    // Files named without a folder are read and written beside the patch.
    host::runtime::set_default_path(fs::absolute(patch_file).parent_path());
    std::string error;
    // Taken before the load, so that the check after it counts just the failures of this patch's
    // loading.
    const std::int64_t failures_at_start = host::runtime::sound_file_failures();
    auto patch = host::Patch::load_file(patch_file, &error);
    if (!patch) {
        // One line for each thing that stopped the load.
        for (std::size_t at = 0, end; at <= error.size(); at = end + 1) {
            // find gives npos for the last piece, and min turns that into the end of the text. For
            // "a\nb", of size 3, the pieces are 0 to 1 and 2 to 3; then at is 4 and the loop ends.
            // An empty error still prints one line.
            end = std::min(error.find('\n', at), error.size());
            std::cerr << "patchrun: " << error.substr(at, end - at) << "\n";
        }
        return 1;
    }
    if (sound_files_failed(failures_at_start, keep_going, "while loading")) return 1;
    // A second starting point: failures already reported while loading, and accepted with
    // --keep-going, are not counted again after the run.
    const std::int64_t failures_after_load = host::runtime::sound_file_failures();
    std::string resampled_input;
    double input_ms = -1;
    if (prepare_input(render_options, rate_given, &resampled_input, &input_ms) != 0) return 1;
    if (play) host::runtime::transport_start();
    patch->schedule_timed_messages();
    double last_event = patch->last_message_time();
    std::unique_ptr<MidiFileOut> midi_file_out;
    // Created before the run and written out after it, so it is there for the whole time the boxes
    // can send.
    if (!midi_out.empty()) midi_file_out = std::make_unique<MidiFileOut>();
    if (!midi_in.empty()) {
        double midi_last = 0;
        if (schedule_midi_file(midi_in, std::cerr, &midi_last) != 0) return 1;
        // The later of the patch's last message and the file's last event counts: it feeds both
        // the cap and the render's length, so neither is cut short when -d is absent.
        last_event = std::max(last_event, midi_last);
    }
    int status = 0;
    // Without -d: until nothing is left to do, at most until the cap (or the last timed message).
    const double cap = std::max(max_duration, last_event);
    // Stays false for a live run and for a plain run with -d, neither of which has a cap to
    // report.
    bool reached_cap = false;
    if (live) {
        LiveOptions lo;
        // The file name without folder and extension: "songs/loop.pat" gives "loop".
        lo.client_name = fs::path(patch_file).stem().string();
        lo.connect = live_connect;
        // 0 stands for "no size asked for", so that the default of 64 isn't mistaken for the
        // user's wish.
        lo.vector_size = vector_given ? render_options.vector_size : 0;
        lo.duration_ms = duration;
        lo.input_channels = live_input_channels(*patch);
        // A borrowed pointer: main keeps ownership, and the patch is destroyed only after run_live
        // has returned.
        lo.patch = patch.get();
        lo.osc_port = osc_port;
        lo.osc_host = osc_host;
        status = run_live(lo, std::cerr);
    } else if (host::runtime::signal_object_count() > 0 || !render_options.output.empty()) {
        // Without -d: with -i as long as the input (or the last timed message); otherwise at least
        // 1000 ms and the last timed message, then until nothing is left to do.
        render_options.duration_ms = duration >= 0 ? duration
                                     : input_ms >= 0 ? std::max(input_ms, last_event)
                                                     : std::max(1000.0, last_event);
        // Idle detection applies when neither -d nor -i fixed the length. Examples for the length
        // above: a 2500 ms input with a last message at 4000 gives 4000; no input and a last
        // message at 300 gives 1000, after which the render goes on until idle or the cap.
        render_options.until_idle = duration < 0 && input_ms < 0;
        render_options.cap_ms = cap;
        render_options.progress = true;
        // Nothing after the end runs, though the last vector may reach past it.
        host::runtime::dsp_set_end_time(render_options.until_idle ? cap : render_options.duration_ms);
        status = render(render_options, std::cerr, &reached_cap);
    } else if (duration >= 0) {
        // Reached when the patch has no signal objects and no -o was given: there is no audio to
        // compute, so logical time simply moves to the requested end.
        host::runtime::run_until(duration);
    } else {
        reached_cap = run_until_idle(cap);
    }
    // Has to come before patch.reset(), because it names boxes of the patch.
    if (reached_cap) report_cap(cap, std::cerr);
    // Done whatever the status, since a failed render leaves the temporary file behind as well.
    if (!resampled_input.empty()) fs::remove(resampled_input);
    // From here each step runs only while status is 0, so the first failure decides the exit
    // status and a failed render is neither plotted nor followed by a save.
    if (status == 0 && !plot.png.empty()) status = draw_plot(plot, render_options.output);
    if (status == 0 && sound_files_failed(failures_after_load, keep_going, "while running")) status = 1;
    if (status == 0 && midi_file_out) status = midi_file_out->write(midi_out, tempo_bpm, std::cerr);
    // Saving comes after the run on purpose: the file gets the patch as its messages left it, not
    // as it was loaded.
    if (status == 0 && !save_file.empty() && patch->save(save_file, &error) != 0) {
        std::cerr << "patchrun: " << error << "\n";
        status = 1;
    }
    // Destroyed by hand rather than at the end of main, so that work which the teardown puts on
    // the main queue is still run by the call below.
    patch.reset();
    host::runtime::run_main_queue();
    return status;
}

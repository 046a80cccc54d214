// patchrun --live: a JACK client whose process callback runs the patch's vectors.
//
// The callback runs on JACK's real-time thread and keeps the audio thread's rules: it copies the
// ports' samples into the runtime's input bus, runs the period's vectors through the threaded
// mode's per-vector entry point and copies the output bus back, allocating, locking, printing and
// blocking nothing: the whole callback is the audio thread's forbidden region, so the allocation
// guard catches an allocation anywhere in it, not only in perform routines. Xruns are counted
// atomically and reported at the end.
#include "live.h"

#include "control.h"
#include "midi_live.h"

#include <jack/jack.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "host/dsp_control.h"
#include "host/patch.h"

namespace {

// One stop flag for the whole process: the signal handler, the control's quit callback and the
// JACK shutdown callback set it, and run_live hands it to run_threaded through `done`. It is a
// global because a signal handler takes no user pointer.
std::atomic<bool> g_stop{false};
extern "C" void live_on_signal(int) { g_stop.store(true); }

// What the main thread shares with JACK's callbacks. The plain fields are filled in before
// jack_activate and only read by the process callback, so they need no lock; the atomics are what
// changes while the client is active.
struct Live {
    jack_client_t* client = nullptr;
    std::vector<jack_port_t*> outs, ins;
    const std::function<bool()>* run_vector = nullptr;  // set before activation
    std::int64_t vector = 0;
    std::atomic<bool> ended{false};
    std::atomic<std::uint64_t> xruns{0};
    std::atomic<bool> server_gone{false};
    MidiLivePorts* midi = nullptr;  // set before activation
};

int live_process(jack_nframes_t frames, void* arg) {
    const host::runtime::AudioAllocationForbidden forbidden;
    auto* l = static_cast<Live*>(arg);
    const auto n = static_cast<std::size_t>(l->vector);
    const auto nout = static_cast<int>(l->outs.size());
    const auto nin = static_cast<int>(l->ins.size());
    float* outs[64] = {};
    const float* ins[64] = {};
    // The port buffers are asked for again in each callback, since JACK does not promise the same
    // address from one period to the next. The bound of 64 is the size of the pointer arrays;
    // run_live registers no more ports than that.
    for (int c = 0; c < nout && c < 64; ++c) outs[c] = static_cast<float*>(jack_port_get_buffer(l->outs[c], frames));
    for (int c = 0; c < nin && c < 64; ++c) ins[c] = static_cast<const float*>(jack_port_get_buffer(l->ins[c], frames));
    // MIDI input is taken before the first vector and MIDI output written after the last, so both
    // calls enclose all the vectors of the period.
    l->midi->in(frames);
    // Cuts the period into whole vectors: 256 frames with a vector of 64 start at 0, 64, 128 and
    // 192. run_live ensures that the vector divides the period, so no frames are left over, and
    // that it is not 0, which would keep this loop from advancing.
    for (std::size_t start = 0; start + n <= frames; start += n) {
        bool ran = false;
        // Once run_vector has returned false it is not called again, but JACK keeps calling until
        // the client is deactivated, so later vectors and periods still pass through here and play
        // silence.
        if (!l->ended.load(std::memory_order_relaxed)) {
            for (int c = 0; c < nin && c < 64; ++c) {
                double* dst = host::runtime::input_channel(c);
                // A channel without an input bus buffer is skipped. The bus holds doubles and
                // JACK's ports hold floats, so samples are converted here and back again on
                // output.
                if (dst)
                    for (std::size_t i = 0; i < n; ++i) dst[i] = ins[c][start + i];
            }
            ran = (*l->run_vector)();
            if (!ran) l->ended.store(true, std::memory_order_relaxed);
        }
        // The output is written even when no vector ran: the port buffer would otherwise keep
        // whatever it held, and that would be heard.
        for (int c = 0; c < nout && c < 64; ++c) {
            const double* src = ran ? host::runtime::output_channel(c) : nullptr;
            for (std::size_t i = 0; i < n; ++i) outs[c][start + i] = src ? static_cast<float>(src[i]) : 0.0f;
        }
    }
    l->midi->out(frames);
    return 0;
}

// What the allocation guard reports from the callback (then the run stops): the perform routine
// that allocated, or the callback itself.
void live_allocation_report(std::size_t bytes, host::Object* culprit) {
    if (culprit)
        std::fprintf(stderr, "fatal: a perform routine of %s allocated %zu bytes on the audio thread\n",
                     host::object_class_name(culprit)->name, bytes);
    else
        std::fprintf(stderr, "fatal: the live audio callback allocated %zu bytes on the audio thread, outside the perform routines\n",
                     bytes);
    std::abort();
}

void live_shutdown(void* arg) {
    // Stored before g_stop, so that when the main thread sees the stop it also sees its cause and
    // reports a lost server instead of a normal end.
    static_cast<Live*>(arg)->server_gone.store(true);
    g_stop.store(true);
}

int live_xrun(void* arg) {
    // Relaxed order is enough for a bare counter; the total is read after the client is closed.
    static_cast<Live*>(arg)->xruns.fetch_add(1, std::memory_order_relaxed);
    return 0;
}

// Connects our ports to the server's physical ports of the other direction, in order.
void connect_system_ports(Live& l, std::ostream& err) {
    // jack_connect takes the source port first, then the destination. Our outputs are sources and
    // our inputs destinations, hence `ours_first`.
    auto link = [&](const std::vector<jack_port_t*>& ours, unsigned long flags, bool ours_first) {
        const char** system = jack_get_ports(l.client, nullptr, JACK_DEFAULT_AUDIO_TYPE, JackPortIsPhysical | flags);
        if (!system) return;
        // The server's list ends with a null pointer, and pairing stops at the shorter side: four
        // outputs against two playback ports connect only out_1 and out_2.
        for (std::size_t k = 0; k < ours.size() && system[k]; ++k) {
            const char* mine = jack_port_name(ours[k]);
            int r = ours_first ? jack_connect(l.client, mine, system[k]) : jack_connect(l.client, system[k], mine);
            // EEXIST means that the two ports are already connected, which is the wanted state, so
            // it gets no warning.
            if (r != 0 && r != EEXIST) err << "patchrun: warning: cannot connect " << mine << " and " << system[k] << "\n";
        }
        jack_free(system);
    };
    link(l.outs, JackPortIsInput, true);
    link(l.ins, JackPortIsOutput, false);
}

}  // namespace

// Takes the widest in~ box, not the sum, because boxes share the channels from the first on: in~ 1
// and in~ 2 give 2. A missing or non-numeric argument counts as 1, in~ 0 is raised to 1, in~ 100
// is cut to 64, and a patch without in~ gives 0.
int live_input_channels(const host::Patch& patch) {
    int channels = 0;
    for (const auto& b : patch.boxes())
        if (b.class_name && std::strcmp(b.class_name->name, "in~") == 0) {
            int c = !b.args.empty() && b.args[0].is_number() ? static_cast<int>(b.args[0].as_int()) : 1;
            channels = std::max(channels, std::clamp(c, 1, 64));
        }
    return channels;
}

int run_live(const LiveOptions& o, std::ostream& err) {
    Live l;
    jack_status_t status{};
    l.client = jack_client_open(o.client_name.c_str(), JackNoStartServer, &status);
    if (!l.client) {
        err << "patchrun: --live: no JACK server is running (or it refused the client \"" << o.client_name
            << "\", status 0x" << std::hex << static_cast<unsigned>(status) << std::dec
            << "); start one, e.g. jackd -d alsa, or jackd -d dummy to test\n";
        return 1;
    }
    const double rate = jack_get_sample_rate(l.client);
    const auto period = static_cast<std::int64_t>(jack_get_buffer_size(l.client));
    l.vector = o.vector_size > 0 ? o.vector_size : period;
    // With a period of 256, a vector of 64 passes, 512 is too large, and 100 is refused because 56
    // frames would remain.
    if (l.vector > period || period % l.vector != 0) {
        err << "patchrun: --live: the patch vector of " << l.vector << " samples "
            << (l.vector > period ? "is larger than" : "does not divide") << " the server's period of " << period
            << " samples\n";
        jack_client_close(l.client);
        return 1;
    }
    const int outputs = std::min(host::runtime::output_channel_count(), 64);
    const int inputs = std::min(o.input_channels, 64);
    if (inputs > 0) host::runtime::set_input_channels(inputs);
    for (int c = 0; c < outputs; ++c)
        l.outs.push_back(jack_port_register(l.client, ("out_" + std::to_string(c + 1)).c_str(), JACK_DEFAULT_AUDIO_TYPE,
                                            JackPortIsOutput, 0));
    for (int c = 0; c < inputs; ++c)
        l.ins.push_back(jack_port_register(l.client, ("in_" + std::to_string(c + 1)).c_str(), JACK_DEFAULT_AUDIO_TYPE,
                                           JackPortIsInput, 0));
    // A refused port comes back as null and would reach jack_port_get_buffer in the callback, so
    // the run ends here, before activation.
    if (std::find(l.outs.begin(), l.outs.end(), nullptr) != l.outs.end() ||
        std::find(l.ins.begin(), l.ins.end(), nullptr) != l.ins.end()) {
        err << "patchrun: --live: the server refused to register a port\n";
        jack_client_close(l.client);
        return 1;
    }
    // Destroyed after the client is closed (it is declared after `l`).
    MidiLivePorts midi;
    if (midi.open(l.client, rate, l.vector) != 0) {
        err << "patchrun: --live: the server refused to register the MIDI ports\n";
        jack_client_close(l.client);
        return 1;
    }
    l.midi = &midi;
    std::unique_ptr<LiveControl> control;
    if (o.patch) {
        control = std::make_unique<LiveControl>(*o.patch);
        control->on_quit([] { g_stop.store(true); });
        std::string why;
        if (control->start(o.read_stdin, o.osc_host, o.osc_port, &why) != 0) {
            err << "patchrun: --osc: " << why << "\n";
            jack_client_close(l.client);
            return 1;
        }
        bool loopback = true;
        const std::string osc = control->osc_address(&loopback);
        if (!osc.empty()) err << "patchrun: OSC on UDP " << osc << "\n";
        if (!loopback)
            err << "patchrun: warning: OSC listens on " << osc
                << ", which other machines can reach: any machine that reaches it controls the patch (every box, by its id)\n";
    }
    // Installed before activation and removed only after the client is closed, so the handler
    // covers the callback's whole life.
    host::runtime::set_audio_allocation_handler(live_allocation_report);
    jack_set_process_callback(l.client, live_process, &l);
    jack_set_xrun_callback(l.client, live_xrun, &l);
    jack_on_shutdown(l.client, live_shutdown, &l);

    g_stop.store(false);
    std::signal(SIGINT, live_on_signal);
    std::signal(SIGTERM, live_on_signal);

    host::runtime::ThreadedOptions t;
    t.dsp.sample_rate = rate;
    t.dsp.vector_size = l.vector;
    t.realtime = true;
    t.duration_ms = o.duration_ms >= 0 ? o.duration_ms : 1e300;
    t.done = [] { return g_stop.load(); };
    t.external_start = [&](const std::function<bool()>& run_vector, std::string* why) {
        // Keeps the address, not a copy, so the function must outlive the callbacks;
        // jack_deactivate in external_stop ends them. It has to be set before jack_activate, after
        // which live_process may run at once.
        l.run_vector = &run_vector;
        if (jack_activate(l.client) != 0) {
            *why = "the JACK server refused to activate the client";
            return -1;
        }
        // Connections come after activation because JACK refuses to connect the ports of an
        // inactive client.
        if (o.connect) {
            connect_system_ports(l, err);
            midi.connect_system(err);
        }
        // The name is asked of JACK, which may have changed the requested one to keep client names
        // unique.
        err << "patchrun: live as \"" << jack_get_client_name(l.client) << "\" at " << rate << " Hz, vector " << l.vector
            << ", period " << period << " (Ctrl-C stops)\n";
        return 0;
    };
    t.external_stop = [&] { jack_deactivate(l.client); };
    std::string error;
    int r = host::runtime::run_threaded(t, &error);
    control.reset();
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGTERM, SIG_DFL);
    jack_client_close(l.client);
    host::runtime::set_audio_allocation_handler(nullptr);
    if (r != 0) {
        err << "patchrun: --live: " << error << "\n";
        return 1;
    }
    // A lost server also ends the run through g_stop, so run_threaded can return 0; this check
    // turns that case into exit status 1.
    if (l.server_gone.load()) {
        err << "patchrun: --live: the JACK server stopped; " << l.xruns.load() << " xruns\n";
        midi.report(err);
        return 1;
    }
    err << "patchrun: live run ended: " << l.xruns.load() << " xruns\n";
    midi.report(err);
    return 0;
}

#pragma once
// Test support for kasbo: patches built from text around a recorder "r" whose leftmost outlet goes
// to "print info" and whose track outlets go to "print t1", "print t2" ...; timed messages run in
// logical time; what the prints receive is collected as "<time> <name>: <text>" lines; status reports
// are read back from the registered dictionary.
#include <gtest/gtest.h>

#include <cstdio>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "host/clock.h"
#include "host/dictionary.h"
#include "host/host.h"
#include "host/patch.h"
#include "host/patcher.h"
#include "host/runtime.h"

namespace kasbotest {

inline host::Atom f(double v) { return host::Atom::of_float(v); }
inline host::Atom i(std::int64_t v) { return host::Atom::of_int(v); }
inline host::Atom sym(std::string_view s) { return host::Atom::of_symbol(host::intern(s)); }

// The patch text of a recorder with `tracks` tracks (box text "kasbo <args>"), prints wired up.
inline std::string recorder(int tracks, const std::string& args = "") {
    std::string s = "box r kasbo " + (args.empty() ? std::to_string(tracks) : args) + ";\nbox p print info;\nconnect r 0 p 0;\n";
    for (int k = 1; k <= tracks; ++k) {
        s += "box o" + std::to_string(k) + " print t" + std::to_string(k) + ";\n";
        s += "connect r " + std::to_string(k) + " o" + std::to_string(k) + " 0;\n";
    }
    return s;
}

// One track's status as the report gives it.
struct TrackStatus {
    std::vector<std::string> keys;
    std::int64_t eventcount = -1, loop = -1, recording = -1, playing = -1, touching = -1, mute = -1;
    double recordedlength = -1, length = -1, trackspeed = -1, playpos = -1, nexteventtime = -1, delay = -1;
};

class KasboTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        host::runtime::set_module_paths({TEST_MODULE_DIR});
        host::runtime::register_builtins();
    }
    void SetUp() override {
        host::runtime::reset_time();
        previous_ = host::runtime::set_print_sink([this](double t, std::string_view name, std::string_view text) {
            char buf[32];
            std::snprintf(buf, sizeof buf, "%.3f ", t);
            if (name == "info" && text.substr(0, 11) == "dictionary ") {
                last_dictionary = std::string(text.substr(11));
                if (!keep_reports) return;
            }
            printed.push_back(buf + std::string(name) + ": " + std::string(text));
        });
    }
    void TearDown() override {
        patch.reset();
        host::runtime::run_main_queue();
        host::runtime::run_until(host::logical_time());  // removed tracks are freed after a clock
        host::runtime::reset_time();
        host::runtime::set_print_sink(previous_);
    }

    bool load(const std::string& text) {
        patch.reset();
        std::string error;
        patch = host::Patch::load_text(text, "test.patch", &error);
        if (!patch) ADD_FAILURE() << error;
        else patch->schedule_timed_messages();
        return patch != nullptr;
    }
    // Loads the patch and runs it up to `until` ms; returns what was printed.
    std::vector<std::string> run(const std::string& text, double until) {
        patch.reset();
        host::runtime::run_main_queue();
        host::runtime::run_until(host::logical_time());
        host::runtime::reset_time();
        printed.clear();
        if (!load(text)) return {};
        host::runtime::run_until(until);
        return printed;
    }
    host::Object* box(std::string_view id) const { return patch ? patch->object(id) : nullptr; }

    int send(std::string_view selector, std::initializer_list<host::Atom> args = {}, int inlet = 0) {
        return host::object_send_to_inlet(box("r"), inlet, host::intern(selector),
                                          host::Atoms(args.begin(), args.size()));
    }

    // Sends "info" now and reads the report of track `track` (1-based).
    TrackStatus status(int track) {
        TrackStatus s;
        last_dictionary.clear();
        send("info");
        host::Dictionary* d = host::dictionary_find(host::intern(last_dictionary));
        EXPECT_NE(d, nullptr) << "no report";
        if (!d) return s;
        host::Atoms tracks;
        if (host::dictionary_get_atoms(d, host::intern("tracks"), &tracks) == 0 &&
            track >= 1 && static_cast<std::size_t>(track) <= tracks.size()) {
            host::Dictionary* t = host::dictionary_from_atom(tracks[static_cast<std::size_t>(track - 1)]);
            for (host::Symbol* k : host::dictionary_keys(t)) s.keys.push_back(k->name);
            auto gi = [&](const char* k, std::int64_t* out) { host::dictionary_get_int(t, host::intern(k), out); };
            auto gf = [&](const char* k, double* out) { host::dictionary_get_float(t, host::intern(k), out); };
            gi("eventcount", &s.eventcount);
            gf("recordedlength", &s.recordedlength);
            gf("length", &s.length);
            gi("loop", &s.loop);
            gi("recording", &s.recording);
            gi("playing", &s.playing);
            gi("touching", &s.touching);
            gf("trackspeed", &s.trackspeed);
            gf("playpos", &s.playpos);
            gf("nexteventtime", &s.nexteventtime);
            gi("mute", &s.mute);
            gf("delay", &s.delay);
        } else {
            ADD_FAILURE() << "no track " << track << " in the report";
        }
        host::dictionary_release(d);
        return s;
    }
    // The recorder's own keys of the last report.
    std::vector<std::string> report_keys() {
        std::vector<std::string> out;
        host::Dictionary* d = host::dictionary_find(host::intern(last_dictionary));
        if (!d) return out;
        for (host::Symbol* k : host::dictionary_keys(d)) out.push_back(k->name);
        host::dictionary_release(d);
        return out;
    }

    std::vector<std::string> printed;
    std::string last_dictionary;
    bool keep_reports = false;
    std::unique_ptr<host::Patch> patch;

private:
    host::runtime::PrintSink previous_;
};

// The lines `lines` among `all` that begin with a name ("t1:", "info:").
inline std::vector<std::string> only(const std::vector<std::string>& all, std::string_view name) {
    std::vector<std::string> out;
    for (const std::string& l : all) {
        const auto sp = l.find(' ');
        if (sp != std::string::npos && std::string_view(l).substr(sp + 1, name.size()) == name) out.push_back(l);
    }
    return out;
}

using Lines = std::vector<std::string>;

}  // namespace kasbotest

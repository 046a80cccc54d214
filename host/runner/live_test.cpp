// patchrun --live against a JACK server with its dummy backend, started by the test under a name of
// its own and stopped at the end (also when a test fails). A test client reads the patch's output
// ports; what it checks holds whatever the scheduling: time-outs are generous and only bound waits.
#include <fcntl.h>
#include <jack/jack.h>
#include <jack/midiport.h>
#include <lo/lo.h>
#include <sys/stat.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace {

// Runs patchrun with `args` (shell words) to its end: its exit status and what it wrote to stdout and
// stderr together (-1 and "" when it could not be started).
std::pair<int, std::string> run_to_end(const std::string& args) {
    const std::string cmd = "'" + std::string(PATCHRUN) + "' " + args + " 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return {-1, ""};
    std::string text;
    char buf[512];
    while (std::fgets(buf, sizeof buf, p)) text += buf;
    return {WEXITSTATUS(pclose(p)), text};
}

using namespace std::chrono_literals;

constexpr double kRate = 48000.0;

pid_t spawn(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
    return pid;
}

// Waits for a child; its exit status, or -1 when it did not end within the time-out (it is then killed).
int wait_exit(pid_t pid, std::chrono::seconds timeout) {
    auto until = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > until) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(20ms);
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string read_file(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The test's own client: one input port that records into a preallocated buffer, and one output
// port that plays a constant.
struct Recorder {
    jack_client_t* client = nullptr;
    jack_port_t* port = nullptr;
    jack_port_t* source = nullptr;
    std::atomic<float> constant{0.0f};
    std::vector<float> samples = std::vector<float>(static_cast<std::size_t>(kRate * 30));
    std::atomic<std::size_t> count{0};
    std::atomic<bool> recording{false};

    static int process(jack_nframes_t n, void* arg) {
        auto* r = static_cast<Recorder*>(arg);
        const auto* in = static_cast<const float*>(jack_port_get_buffer(r->port, n));
        auto* out = static_cast<float*>(jack_port_get_buffer(r->source, n));
        std::fill(out, out + n, r->constant.load());
        if (!r->recording.load()) return 0;
        std::size_t at = r->count.load();
        for (jack_nframes_t i = 0; i < n && at < r->samples.size(); ++i) r->samples[at++] = in[i];
        r->count.store(at);
        return 0;
    }
};

class LiveJack : public ::testing::Test {
protected:
    void SetUp() override {
        server_ = "patchrun-test-" + std::to_string(getpid()) + "-" + std::to_string(++s_count);
        setenv("JACK_DEFAULT_SERVER", server_.c_str(), 1);
        setenv("JACK_NO_AUDIO_RESERVATION", "1", 1);
        jackd_ = spawn({"jackd", "-n", server_, "-d", "dummy", "-r", "48000", "-p", std::to_string(period_)});
        ASSERT_GT(jackd_, 0) << "cannot start jackd";
        // The server is up once a client can open.
        auto until = std::chrono::steady_clock::now() + 60s;
        while (!rec_.client && std::chrono::steady_clock::now() < until) {
            jack_status_t status{};
            rec_.client = jack_client_open("tester", JackNoStartServer, &status);
            if (!rec_.client) std::this_thread::sleep_for(100ms);
        }
        ASSERT_NE(rec_.client, nullptr) << "the JACK server " << server_ << " did not come up";
        rec_.port = jack_port_register(rec_.client, "in", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
        ASSERT_NE(rec_.port, nullptr);
        rec_.source = jack_port_register(rec_.client, "out", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
        ASSERT_NE(rec_.source, nullptr);
        jack_set_process_callback(rec_.client, Recorder::process, &rec_);
        ASSERT_EQ(jack_activate(rec_.client), 0);
        dir_ = ::testing::TempDir() + "/" + server_;
        ASSERT_EQ(system(("mkdir -p '" + dir_ + "'").c_str()), 0);
    }
    void TearDown() override {
        if (rec_.client) jack_client_close(rec_.client);
        if (jackd_ > 0) {
            kill(jackd_, SIGTERM);
            if (wait_exit(jackd_, 30s) < 0) ADD_FAILURE() << "jackd did not stop";
        }
        system(("rm -rf '" + dir_ + "'").c_str());
    }
    std::string write_patch(const std::string& name, const std::string& text) {
        std::string path = dir_ + "/" + name + ".patch";
        std::ofstream(path) << text;
        return path;
    }
    // Starts patchrun with stdout and stderr going to files in the test's folder (and stdin from
    // `input` when given).
    pid_t patchrun(std::vector<std::string> args, const std::string& input = "/dev/null") {
        // From the source folder, where the examples find their sounds.
        std::string cmd = "cd '";
        cmd.append(SOURCE_DIR).append("' && exec '").append(PATCHRUN).append("'");
        for (const auto& a : args) cmd += " '" + a + "'";
        cmd += " <'" + input + "' >'" + dir_ + "/out.txt' 2>'" + dir_ + "/err.txt'";
        return spawn({"sh", "-c", cmd});
    }
    // Starts a live run of `patch` whose stdin is a FIFO in the test's folder: `run` is the runner and
    // `fd` the FIFO's end the test writes lines to. Call it inside ASSERT_NO_FATAL_FAILURE.
    void start_live_with_stdin(const std::string& patch, pid_t& run, int& fd) {
        const std::string fifo = dir_ + "/in.fifo";
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        run = patchrun({"--live", "--no-connect", "--duration", "600000", patch}, fifo);
        ASSERT_GT(run, 0);
        fd = open(fifo.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
    }
    // Waits until `text()` contains `needle`; false after the time-out.
    template <class F>
    static bool wait_for(F text, const std::string& needle, std::chrono::seconds timeout = 60s) {
        auto until = std::chrono::steady_clock::now() + timeout;
        while (text().find(needle) == std::string::npos) {
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::sleep_for(20ms);
        }
        return true;
    }
    // Connects the patch's first output to the test client; false after the time-out.
    bool hear(const std::string& port) {
        auto until = std::chrono::steady_clock::now() + 60s;
        while (std::chrono::steady_clock::now() < until) {
            if (jack_port_by_name(rec_.client, port.c_str()) && jack_connect(rec_.client, port.c_str(), "tester:in") == 0)
                return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }
    // The peak of the last `n` samples recorded (waits for them to arrive).
    double recent_peak(std::size_t n) {
        const std::size_t start = rec_.count.load();
        auto until = std::chrono::steady_clock::now() + 60s;
        while (rec_.count.load() < start + n && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
        const std::size_t end = rec_.count.load();
        double peak = 0;
        for (std::size_t k = end >= n ? end - n : 0; k < end; ++k) peak = std::max(peak, std::fabs(static_cast<double>(rec_.samples[k])));
        return peak;
    }
    std::string out() const { return read_file(dir_ + "/out.txt"); }
    std::string err() const { return read_file(dir_ + "/err.txt"); }

    static inline int s_count = 0;
    int period_ = 256;  // the server's period in frames
    std::string server_, dir_;
    pid_t jackd_ = -1;
    Recorder rec_;
};

// An osc~ at 375 Hz through *~ 0.5, heard by the test client for a second; a metro printing every
// 100 ms of the server's clock.
TEST_F(LiveJack, PlaysAnOscillatorAndAMetroInRealTime) {
    const std::string patch = write_patch("livetone",
        "box o osc~ 375; box g *~ 0.5; box out out~ 1; connect o 0 g 0; connect g 0 out 0;\n"
        "box l loadbang; box m metro 100; box p print tick; connect l 0 m 0; connect m 0 p 0;\n");
    pid_t run = patchrun({"--live", "--no-connect", "--duration", "60000", patch});
    ASSERT_GT(run, 0);
    // Wait for the patch's port, connect it to ours and record a second once sound arrives.
    auto until = std::chrono::steady_clock::now() + 60s;
    bool connected = false;
    while (!connected && std::chrono::steady_clock::now() < until) {
        connected = jack_port_by_name(rec_.client, "livetone:out_1") &&
                    jack_connect(rec_.client, "livetone:out_1", "tester:in") == 0;
        if (!connected) std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(connected) << err();
    rec_.recording.store(true);
    const std::size_t wanted = static_cast<std::size_t>(kRate * 1.5);
    while (rec_.count.load() < wanted && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
    ASSERT_GE(rec_.count.load(), wanted);
    rec_.recording.store(false);
    kill(run, SIGINT);
    EXPECT_EQ(wait_exit(run, 60s), 0) << err();
    EXPECT_NE(err().find("xruns"), std::string::npos) << err();

    // Skip the first samples (the connection may land mid-period), then one second.
    const std::size_t from = 4096, n = static_cast<std::size_t>(kRate);
    double peak = 0;
    int crossings = 0;
    for (std::size_t k = from; k < from + n; ++k) {
        peak = std::max(peak, std::fabs(static_cast<double>(rec_.samples[k])));
        if (rec_.samples[k - 1] < 0 && rec_.samples[k] >= 0) ++crossings;
    }
    EXPECT_NEAR(peak, 0.5, 1e-3);
    EXPECT_NEAR(crossings, 375, 1);
    // The metro's bangs carry exact logical times, 100 ms apart from 0.
    const std::string printed = out();
    int lines = 0;
    for (int k = 0; k <= 10; ++k) {
        char line[64];
        std::snprintf(line, sizeof line, "%10.3f ms  tick: bang\n", k * 100.0);
        if (printed.find(line) != std::string::npos) ++lines;
    }
    EXPECT_EQ(lines, 11) << printed;
}

// The whole process callback runs under the allocation guard (patchrun links it): a patch using
// every kind of signal box, a spectral wrapper and control boxes plays for over a second without an
// allocation there, which would abort the run with the guard's message. What plays is checked: the
// oscillator at 0.5 (every other branch is multiplied by 0) and the counter's bangs on time.
TEST_F(LiveJack, TheCallbackNeverAllocates) {
    std::ofstream(dir_ + "/inner.patch") << "box in plinder~ 1; box out plout~ 1; connect in 0 out 0; connect in 1 out 1;\n";
    const std::string patch = write_patch("liveguard",
        "box o osc~ 375; box g *~ 0.5; box mix +~; box out out~ 1; connect o 0 g 0; connect g 0 mix 0; connect mix 0 out 0;\n"
        "box ph phasor~ 100; box d -~; connect ph 0 d 0; connect ph 0 d 1; connect d 0 mix 1;\n"
        "box n noise~ 3; box q quonda~ inner.patch 256 4; box nz *~ 0; connect n 0 q 0; connect q 0 nz 0; connect nz 0 mix 1;\n"
        "box i in~ 1; box iz *~ 0; connect i 0 iz 0; connect iz 0 mix 1;\n"
        "box l loadbang; box m metro 100; box c counter 2 0 3; box s send count; box r receive count;\n"
        "box p print count; connect l 0 m 0; connect m 0 c 0; connect c 0 s 0; connect r 0 p 0;\n");
    pid_t run = patchrun({"--live", "--no-connect", "--duration", "600000", patch});
    ASSERT_GT(run, 0);
    ASSERT_TRUE(hear("liveguard:out_1")) << err();
    rec_.recording.store(true);
    const double peak = recent_peak(static_cast<std::size_t>(kRate * 1.25));
    const bool counted = wait_for([&] { return out(); }, "1000.000 ms  count:");
    kill(run, SIGINT);
    EXPECT_EQ(wait_exit(run, 60s), 0) << err();
    EXPECT_EQ(err().find("fatal"), std::string::npos) << err();
    EXPECT_NEAR(peak, 0.5, 1e-3);
    ASSERT_TRUE(counted) << out() << err();
    // Up and down from 0 to 3, one count every 100 ms from 0.
    const int counts[] = {0, 1, 2, 3, 2, 1, 0, 1, 2, 3, 2};
    const std::string printed = out();
    for (int k = 0; k <= 10; ++k) {
        char line[64];
        std::snprintf(line, sizeof line, "%10.3f ms  count: %d\n", k * 100.0, counts[k]);
        EXPECT_NE(printed.find(line), std::string::npos) << line << printed;
    }
}

// OSC over the loopback address sets the gain; refused messages are reported and change nothing.
TEST_F(LiveJack, OscMessagesReachTheBoxes) {
    const std::string patch = write_patch("liveosc",
        "box o osc~ 375; box g *~ 0.5; box out out~ 1; connect o 0 g 0; connect g 0 out 0;\n");
    const int port = 20000 + static_cast<int>(getpid() % 20000);
    pid_t run = patchrun({"--live", "--no-connect", "--osc", std::to_string(port), "--duration", "600000", patch});
    ASSERT_GT(run, 0);
    ASSERT_TRUE(wait_for([&] { return err(); }, "live as")) << err();
    ASSERT_TRUE(hear("liveosc:out_1")) << err();
    rec_.recording.store(true);
    EXPECT_NEAR(recent_peak(4800), 0.5, 1e-3);
    lo_address to = lo_address_new("127.0.0.1", std::to_string(port).c_str());
    lo_send(to, "/g/7", "f", 0.125f);   // no such inlet
    lo_send(to, "/nosuch/1", "f", 0.125f);
    lo_send(to, "/g/x", "f", 0.125f);
    const std::string long_id(60000, 'a');  // named in the report by its first 200 characters
    lo_send(to, ("/" + long_id).c_str(), "f", 0.125f);
    lo_send(to, "/g/1", "f", 0.25f);
    lo_address_free(to);
    // The gain changes once the message is taken; after that the level stays at 0.25.
    auto until = std::chrono::steady_clock::now() + 60s;
    double peak = 1;
    while (std::chrono::steady_clock::now() < until && std::fabs((peak = recent_peak(2400)) - 0.25) > 1e-3) {}
    EXPECT_NEAR(peak, 0.25, 1e-3);
    EXPECT_NEAR(recent_peak(9600), 0.25, 1e-3);
    kill(run, SIGINT);
    EXPECT_EQ(wait_exit(run, 60s), 0) << err();
    const std::string e = err();
    EXPECT_NE(e.find("live input: box \"g\" has no inlet 7"), std::string::npos) << e;
    EXPECT_NE(e.find("live input: no box \"nosuch\""), std::string::npos) << e;
    EXPECT_NE(e.find("\"x\" is not an inlet number"), std::string::npos) << e;
    EXPECT_NE(e.find("live input: no box \"" + std::string(200, 'a') + "... (60000 characters)\"\n"), std::string::npos)
        << e.substr(0, 2000);
    EXPECT_EQ(e.find(std::string(201, 'a')), std::string::npos);
}

// The local address of the UDP socket bound to `port`, as the kernel lists it ("7F000001" for
// 127.0.0.1, read from /proc/net/udp, where it stands in the machine's byte order); "" when none.
std::string udp_socket_address(int port) {
    std::ifstream in("/proc/net/udp");
    std::string line;
    std::getline(in, line);  // the heading
    char wanted[8];
    std::snprintf(wanted, sizeof wanted, "%04X", port);
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local;
        fields >> slot >> local;
        const auto colon = local.find(':');
        if (colon == std::string::npos || local.substr(colon + 1) != wanted) continue;
        // Back to network order: the hex digits of the address, byte by byte from the last.
        const std::string hex = local.substr(0, colon);
        std::string out;
        for (std::size_t k = hex.size(); k >= 2; k -= 2) out += hex.substr(k - 2, 2);
        return out;
    }
    return "";
}

// OSC listens on the loopback address unless another is given; one that other machines can reach
// gets a warning. The address is the one the kernel lists for the socket.
TEST_F(LiveJack, OscListensOnTheLoopbackAddressUnlessGivenAnother) {
    const std::string patch = write_patch("liveaddr", "box show print show;\n");
    struct Case {
        const char* host;      // "" for none given
        const char* bound;     // the socket's address, hex in network order
        const char* shown;     // the address the runner reports
        bool warning;
    } cases[] = {
        {"", "7F000001", "127.0.0.1", false},
        {"127.0.0.2", "7F000002", "127.0.0.2", false},
        {"0.0.0.0", "00000000", "0.0.0.0", true},
    };
    int port = 20000 + static_cast<int>((getpid() + 7000) % 20000);
    for (const Case& c : cases) {
        SCOPED_TRACE(*c.host ? c.host : "(no address)");
        ++port;
        const std::string given = *c.host ? std::string(c.host) + ":" + std::to_string(port) : std::to_string(port);
        std::remove((dir_ + "/err.txt").c_str());  // the last run's lines
        pid_t run = patchrun({"--live", "--no-connect", "--osc", given, "--duration", "600000", patch});
        ASSERT_GT(run, 0);
        const bool up = wait_for([&] { return err(); }, "live as");
        EXPECT_EQ(udp_socket_address(port), c.bound);
        kill(run, SIGINT);
        EXPECT_EQ(wait_exit(run, 60s), 0) << err();
        ASSERT_TRUE(up) << err();
        const std::string e = err();
        EXPECT_NE(e.find("OSC on UDP " + std::string(c.shown) + ":" + std::to_string(port)), std::string::npos) << e;
        EXPECT_EQ(e.find("any machine that reaches it controls the patch") != std::string::npos, c.warning) << e;
    }
}

// Lines on stdin, with the patch file's message syntax; refused ones are reported and skipped.
TEST_F(LiveJack, StdinLinesReachTheBoxes) {
    const std::string patch = write_patch("livestdin", "box show print show; box c counter; connect c 0 show 0;\n");
    pid_t run = -1;
    int fd = -1;
    ASSERT_NO_FATAL_FAILURE(start_live_with_stdin(patch, run, fd));
    const std::string lines =
        "show hello 1\n"
        "nosuch 1\n"
        "show:3 x\n"
        "c set 5; c bang; c:4 bang\n"
        "c bang\n";
    ASSERT_EQ(write(fd, lines.data(), lines.size()), static_cast<ssize_t>(lines.size()));
    const bool arrived = wait_for([&] { return out(); }, "show: 6");
    kill(run, SIGINT);
    close(fd);
    EXPECT_EQ(wait_exit(run, 60s), 0) << err();
    ASSERT_TRUE(arrived) << out() << err();
    std::vector<std::string> shown;
    std::istringstream in(out());
    for (std::string line; std::getline(in, line);) {
        const auto at = line.find("ms  ");
        shown.push_back(at == std::string::npos ? line : line.substr(at + 4));
    }
    EXPECT_EQ(shown, (std::vector<std::string>{"show: hello 1", "show: 5", "show: 6"}));
    const std::string e = err();
    EXPECT_NE(e.find("live input: no box \"nosuch\""), std::string::npos) << e;
    EXPECT_NE(e.find("live input: box \"show\" has no inlet 3"), std::string::npos) << e;
    EXPECT_NE(e.find("live input: box \"c\" has no inlet 4"), std::string::npos) << e;
}

// "help" lists the forms a line takes and the patch's boxes; "quit" stops the run as Ctrl-C does.
TEST_F(LiveJack, StdinHelpAndQuit) {
    const std::string patch = write_patch("livehelp", "box show print show; box c counter; connect c 0 show 0;\n");
    pid_t run = -1;
    int fd = -1;
    ASSERT_NO_FATAL_FAILURE(start_live_with_stdin(patch, run, fd));
    const std::string lines = "help\nc bang\n";
    ASSERT_EQ(write(fd, lines.data(), lines.size()), static_cast<ssize_t>(lines.size()));
    const bool arrived = wait_for([&] { return out(); }, "show: 0");
    const std::string quit = "quit\n";
    ASSERT_EQ(write(fd, quit.data(), quit.size()), static_cast<ssize_t>(quit.size()));
    const int status = wait_exit(run, 60s);
    close(fd);
    EXPECT_EQ(status, 0) << err();
    EXPECT_TRUE(arrived) << out() << err();
    const std::string e = err();
    EXPECT_NE(e.find("live input: a line holds messages separated by \";\", each \"<box-id>[:<inlet>] <message ...>\""),
              std::string::npos) << e;
    EXPECT_NE(e.find("live input: boxes: show (print), c (counter, inlets 0 to 3)\n"), std::string::npos) << e;
    EXPECT_NE(e.find("live input: quit\n"), std::string::npos) << e;
    EXPECT_NE(e.find("live run ended"), std::string::npos) << e;
}

// The live example plays: its beats are printed, and sound comes out (the oscillator at 0.1 and the
// loop on top, so more than 0.1 at the peak).
TEST_F(LiveJack, TheExamplePlays) {
    pid_t run = patchrun({"--live", "--no-connect", "--duration", "600000", "examples/live/live.patch"});
    ASSERT_GT(run, 0);
    ASSERT_TRUE(hear("live:out_1")) << err();
    rec_.recording.store(true);
    const double peak = recent_peak(static_cast<std::size_t>(kRate));
    const bool beats = wait_for([&] { return out(); }, "beat: 3");
    kill(run, SIGINT);
    EXPECT_EQ(wait_exit(run, 60s), 0) << err();
    EXPECT_TRUE(beats) << out();
    EXPECT_GT(peak, 0.1);
    EXPECT_LT(peak, 1.0);
}

// in~ reads the patch's input port: the test client's constant comes back doubled.
TEST_F(LiveJack, InputPortsFeedIn) {
    const std::string patch = write_patch("livein", "box i in~ 1; box g *~ 2; box out out~ 1; connect i 0 g 0; connect g 0 out 0;\n");
    rec_.constant.store(0.125f);
    pid_t run = patchrun({"--live", "--no-connect", "--duration", "600000", patch});
    ASSERT_GT(run, 0);
    ASSERT_TRUE(hear("livein:out_1")) << err();
    auto until = std::chrono::steady_clock::now() + 60s;
    bool fed = false;
    while (!fed && std::chrono::steady_clock::now() < until) {
        fed = jack_port_by_name(rec_.client, "livein:in_1") && jack_connect(rec_.client, "tester:out", "livein:in_1") == 0;
        if (!fed) std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(fed) << err();
    rec_.recording.store(true);
    double peak = 0;
    while (std::chrono::steady_clock::now() < until && std::fabs((peak = recent_peak(2400)) - 0.25) > 1e-6) {}
    EXPECT_NEAR(peak, 0.25, 1e-6);
    kill(run, SIGINT);
    EXPECT_EQ(wait_exit(run, 60s), 0) << err();
}

TEST_F(LiveJack, AVectorLargerThanThePeriodIsRefused) {
    const std::string patch = write_patch("big", "box o osc~ 100; box out out~ 1; connect o 0 out 0;\n");
    pid_t run = patchrun({"--live", "--vector", "512", patch});
    EXPECT_EQ(wait_exit(run, 60s), 1);
    EXPECT_NE(err().find("the patch vector of 512 samples is larger than the server's period of 256 samples"),
              std::string::npos) << err();
}

// OSC is taken only while playing live: without --live, --osc is a usage error (status 2).
TEST(LiveOptions, OscWithoutLiveIsAnError) {
    const std::string dir = ::testing::TempDir();
    std::ofstream(dir + "/osc_only.patch") << "box show print show;\n";
    const auto [status, text] = run_to_end("--osc 9000 '" + dir + "/osc_only.patch'");
    EXPECT_EQ(status, 2);
    EXPECT_NE(text.find("--osc takes messages while the patch plays live: give --live too"), std::string::npos) << text;
}

// Two more clients of the test's own with a MIDI port each: "midisender:out" plays a script of
// messages at frames counted from a start it picks at a period's start once armed;
// "midireceiver:in" keeps every message it gets with the server's frame of its arrival. Two clients,
// so that the graph has no loop through the patch (which the server would break with a period's
// delay). Everything is preallocated; the counts are atomic.
struct MidiTester {
    struct Message {
        std::int64_t frame = 0;
        std::uint8_t bytes[4] = {};  // the first bytes of what was heard
        std::size_t size = 0;        // how many of them (at most 3 for a short message, 4 for a longer one)
        std::size_t whole = 0;       // the message's length
    };
    jack_client_t* sender = nullptr;
    jack_client_t* receiver = nullptr;
    jack_port_t* out = nullptr;
    jack_port_t* in = nullptr;
    std::vector<Message> script;  // frames relative to the start; set before arming
    std::atomic<bool> armed{false};
    std::atomic<std::int64_t> start{-1};
    std::size_t next = 0;  // the process callback's own
    std::vector<Message> heard = std::vector<Message>(8192);
    std::atomic<std::size_t> count{0};

    static int send(jack_nframes_t n, void* arg) {
        auto* t = static_cast<MidiTester*>(arg);
        const auto now = static_cast<std::int64_t>(jack_last_frame_time(t->sender));
        void* out = jack_port_get_buffer(t->out, n);
        jack_midi_clear_buffer(out);
        if (t->armed.load() && t->start.load() < 0) t->start.store(now + 32 * static_cast<std::int64_t>(n));
        const std::int64_t start = t->start.load();
        while (start >= 0 && t->next < t->script.size() && start + t->script[t->next].frame < now + n) {
            const Message& m = t->script[t->next++];
            jack_midi_event_write(out, static_cast<jack_nframes_t>(start + m.frame - now), m.bytes, m.size);
        }
        return 0;
    }
    static int receive(jack_nframes_t n, void* arg) {
        auto* t = static_cast<MidiTester*>(arg);
        const auto now = static_cast<std::int64_t>(jack_last_frame_time(t->receiver));
        void* in = jack_port_get_buffer(t->in, n);
        for (jack_nframes_t k = 0, events = jack_midi_get_event_count(in); k < events; ++k) {
            jack_midi_event_t e;
            std::size_t at = t->count.load();
            if (jack_midi_event_get(&e, in, k) != 0 || at >= t->heard.size()) continue;
            Message& m = t->heard[at];
            m.frame = now + e.time;
            m.size = std::min<std::size_t>(e.size, e.size > 3 ? 4 : 3);
            m.whole = e.size;
            std::copy(e.buffer, e.buffer + m.size, m.bytes);
            t->count.store(at + 1);
        }
        return 0;
    }
};

class LiveJackMidi : public LiveJack {
protected:
    // A longer period gives the scheduler thread of a busy machine room to produce what the next
    // period sends.
    LiveJackMidi() { period_ = 1024; }
};

// Notes played into midi_in are recorded into kasbo (a controller starts recording and playing)
// and played back out of midi_out. Each note comes out at the frame the recording implies, to the
// frame: its distance from the recording's start, after the play's start, plus the latency of one
// vector in and one period out; in order (two notes of one frame too), none lost.
TEST_F(LiveJackMidi, NotesRecordedIntoKasboComeOutAtTheirFrames) {
    const std::string patch = write_patch("midirec",
        "box n notein; box kn pack 0 0 0; box r kasbo 1; box o noteout;\n"
        "connect n 2 kn 2; connect n 1 kn 1; connect n 0 kn 0; connect kn 0 r 1; connect r 1 o 0;\n"
        "box c ctlin 20; box s select 1 2; box rec msg record; box play msg play;\n"
        "connect c 0 s 0; connect s 0 rec 0; connect s 1 play 0; connect rec 0 r 0; connect play 0 r 0;\n");
    MidiTester t;
    using M = MidiTester::Message;
    const std::int64_t play_at = 40000;
    t.script = {M{0, {0xB0, 20, 1}, 3},       M{1000, {0x90, 60, 100}, 3}, M{1000, {0x90, 64, 90}, 3},
                M{3071, {0x92, 67, 80}, 3},   M{3072, {0x92, 67, 0}, 3},   M{9999, {0x80, 60, 0}, 3},
                M{20001, {0x90, 64, 0}, 3},   M{play_at, {0xB0, 20, 2}, 3}};
    jack_status_t status{};
    t.sender = jack_client_open("midisender", JackNoStartServer, &status);
    t.receiver = jack_client_open("midireceiver", JackNoStartServer, &status);
    ASSERT_TRUE(t.sender && t.receiver);
    t.out = jack_port_register(t.sender, "out", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
    t.in = jack_port_register(t.receiver, "in", JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
    ASSERT_TRUE(t.out && t.in);
    jack_set_process_callback(t.sender, MidiTester::send, &t);
    jack_set_process_callback(t.receiver, MidiTester::receive, &t);
    ASSERT_EQ(jack_activate(t.sender), 0);
    ASSERT_EQ(jack_activate(t.receiver), 0);

    pid_t run = patchrun({"--live", "--no-connect", "--duration", "600000", patch});
    ASSERT_GT(run, 0);
    ASSERT_TRUE(wait_for([&] { return err(); }, "live as")) << err();
    ASSERT_EQ(jack_connect(t.sender, "midisender:out", "midirec:midi_in"), 0);
    ASSERT_EQ(jack_connect(t.receiver, "midirec:midi_out", "midireceiver:in"), 0);
    t.armed.store(true);
    const std::size_t notes = 6;
    auto until = std::chrono::steady_clock::now() + 60s;
    while (t.count.load() < notes && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
    std::this_thread::sleep_for(200ms);  // nothing more may come
    kill(run, SIGINT);
    EXPECT_EQ(wait_exit(run, 60s), 0) << err();
    jack_client_close(t.sender);
    jack_client_close(t.receiver);
    ASSERT_EQ(t.count.load(), notes) << err();
    EXPECT_NE(err().find("live MIDI: 8 events in, 6 out, 0 dropped (buffers full), 0 late"), std::string::npos) << err();

    // In frames of the server: the play's start, plus each note's distance from the recording's
    // start, plus one vector (the patch's vector is the period) in and one period out.
    const std::int64_t start = t.start.load();
    const std::int64_t latency = 2 * period_;
    const std::vector<std::pair<std::int64_t, std::vector<int>>> expected = {
        {1000, {0x90, 60, 100}}, {1000, {0x90, 64, 90}}, {3071, {0x92, 67, 80}},
        {3072, {0x92, 67, 0}},   {9999, {0x90, 60, 0}},  {20001, {0x90, 64, 0}}};
    for (std::size_t k = 0; k < notes; ++k) {
        SCOPED_TRACE(k);
        const M& m = t.heard[k];
        EXPECT_EQ(m.frame - start, play_at + expected[k].first + latency);
        EXPECT_EQ(std::vector<int>(m.bytes, m.bytes + m.size), expected[k].second);
    }
}

// More messages at one time than a period's port buffer holds: what goes out goes out in order and
// whole, the rest is dropped and counted, and the counts add up. The messages are long system
// exclusive ones, so that a period's buffer holds only a small part of them however slowly the patch
// hands them over (short ones could trickle out over many periods on a slow machine, none dropped).
TEST_F(LiveJackMidi, AFullBufferDropsAndCounts) {
    constexpr int kMessages = 600;
    constexpr int kLength = 250;  // F0, two bytes of the message's number, filler, F7
    std::string bytes;
    for (int k = 0; k < kMessages; ++k) {
        bytes += " 240 " + std::to_string(k / 128) + " " + std::to_string(k % 128);
        for (int b = 3; b < kLength - 1; ++b) bytes += " " + std::to_string((k + b) % 128);
        bytes += " 247";
    }
    const std::string patch = write_patch("midiflood", "box m msg" + bytes + "; box o midiout; connect m 0 o 0;\n");
    MidiTester t;
    jack_status_t status{};
    t.receiver = jack_client_open("midireceiver", JackNoStartServer, &status);
    ASSERT_NE(t.receiver, nullptr);
    t.in = jack_port_register(t.receiver, "in", JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
    ASSERT_NE(t.in, nullptr);
    jack_set_process_callback(t.receiver, MidiTester::receive, &t);
    ASSERT_EQ(jack_activate(t.receiver), 0);
    pid_t run = -1;
    int fd = -1;
    ASSERT_NO_FATAL_FAILURE(start_live_with_stdin(patch, run, fd));
    ASSERT_TRUE(wait_for([&] { return err(); }, "live as")) << err();
    ASSERT_EQ(jack_connect(t.receiver, "midiflood:midi_out", "midireceiver:in"), 0);
    const std::string line = "m bang\n";
    ASSERT_EQ(write(fd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    auto until = std::chrono::steady_clock::now() + 60s;
    while (t.count.load() == 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
    std::this_thread::sleep_for(500ms);
    kill(run, SIGINT);
    close(fd);
    EXPECT_EQ(wait_exit(run, 60s), 0) << err();
    jack_client_close(t.receiver);
    const std::size_t got = t.count.load();
    ASSERT_GT(got, 0u) << err();
    // How many went out and how many were dropped; on a slow machine some go out late, in a later
    // period, and the buffer drops where it is full, which need not be at the end.
    const std::string e = err();
    const auto at = e.find("live MIDI: ");
    ASSERT_NE(at, std::string::npos) << e;
    unsigned long in = 1, out = 0, dropped = 0, late = 0;
    ASSERT_EQ(std::sscanf(e.c_str() + at, "live MIDI: %lu events in, %lu out, %lu dropped (buffers full), %lu late", &in,
                          &out, &dropped, &late), 4) << e;
    EXPECT_EQ(in, 0u);
    EXPECT_EQ(out, got) << e;
    EXPECT_EQ(out + dropped, static_cast<unsigned long>(kMessages)) << e;
    EXPECT_GT(dropped, 0u) << e;
    EXPECT_EQ(e.find("ReserveEvent"), std::string::npos) << e;
    // What came is whole, in the order sent, at frames that never go back.
    long previous = -1;
    for (std::size_t k = 0; k < got; ++k) {
        const auto& m = t.heard[k];
        ASSERT_EQ(m.whole, static_cast<std::size_t>(kLength)) << k;
        ASSERT_EQ(m.bytes[0], 240) << k;
        const long index = static_cast<long>(m.bytes[1]) * 128 + m.bytes[2];
        ASSERT_EQ(m.bytes[3], (index + 3) % 128) << k;
        ASSERT_GT(index, previous) << k;
        previous = index;
        if (k > 0) {
            ASSERT_GE(m.frame, t.heard[k - 1].frame) << k;
        }
    }
}

TEST(LiveNoServer, SaysSoAndExits1) {
    const std::string name = "patchrun-absent-" + std::to_string(getpid());
    setenv("JACK_DEFAULT_SERVER", name.c_str(), 1);
    const std::string dir = ::testing::TempDir();
    std::ofstream(dir + "/absent.patch") << "box o osc~ 100; box out out~ 1; connect o 0 out 0;\n";
    const auto [status, text] = run_to_end("--live '" + dir + "/absent.patch'");
    EXPECT_EQ(status, 1);
    EXPECT_NE(text.find("patchrun: --live: no JACK server is running"), std::string::npos) << text;
}

}  // namespace

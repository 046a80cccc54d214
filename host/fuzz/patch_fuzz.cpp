// Fuzz target: the patch-file loader (statements, subpatcher blocks, box data) and what the patch
// then does with a few messages. Loading either builds a patch or fails with a "<file>:<line>: "
// message; a loaded patch saves and loads again. Then the patch's timed messages run, and every box
// (in subpatchers and voices too) gets "bang", an int, a float, a symbol and a list, so that the
// boxes' handlers, the message boxes' sending and the buffer boxes' changes are reached too; what
// they made of the patch saves and loads again as well.
//
// The target works in a folder of its own (its working folder and the file search path), which
// holds a voice patch for "zanth~" and sound files for "samples~": tone.wav (a short stereo WAV),
// claims.flac (a FLAC whose header claims 200 million frames) and cut.flac (a FLAC missing its last
// byte). Whatever an input saves there is removed before the next input, so each input sees the same
// folder. Buffers are limited to 2^20 samples here, to keep each input cheap.
//
// Without a limit on the depth of messages in dispatch, a message going round a loop of
// connections recurses until the stack is exhausted. At start the target finds out in a child
// process whether dispatch stops such a loop; if it does, patches with loops get messages as long
// as no box fans out (so each message walks one path until the limit stops it), else they get none.
// Nor does a patch in which one message would fan out into more than kMaxDeliveries deliveries (a
// chain of diamonds doubles the count with each one). An input that would load more than
// kMaxFileLoads patch files (each voice of "zanth~" and each file subpatcher loads one) is not
// loaded: 2000 "zanth~ 256" boxes would take far longer than an input should.
#include <fcntl.h>
#include <sndfile.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "host/atomtext.h"
#include "host/buffer_registry.h"
#include "host/host.h"
#include "host/patch.h"
#include "host/runtime.h"
#include "host/runtime_services.h"

namespace {

namespace fs = std::filesystem;
using namespace host;

constexpr double kMaxDeliveries = 200000;
constexpr std::int64_t kMaxFileLoads = 1024;

const char* const kVoicePatch =
    "box n number;\n"
    "box m msg $1 voice;\n"
    "box p print voice;\n"
    "box b samples~ voicebuf @size 16;\n"
    "connect n 0 m 0;\n"
    "connect m 0 p 0;\n";

const std::set<std::string>& fixed_files() {
    static const std::set<std::string> names{"voice.patch", "tone.wav", "claims.flac", "cut.flac"};
    return names;
}

fs::path work_folder() {
    static fs::path d = fs::temp_directory_path() / ("patch-fuzz-" + std::to_string(getpid()));
    return d;
}
fs::path scratch_file() { return work_folder().parent_path() / (work_folder().filename().string() + ".patch"); }

std::string read_bytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}
void write_bytes(const fs::path& p, std::string_view bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A sound file of a pattern of 16-bit frames.
void write_sound(const fs::path& p, int format, int channels, sf_count_t frames) {
    SF_INFO info{};
    info.channels = channels;
    info.samplerate = 44100;
    info.format = format;
    SNDFILE* f = sf_open(p.c_str(), SFM_WRITE, &info);
    if (!f) std::abort();
    std::vector<short> samples(static_cast<std::size_t>(frames * channels));
    for (std::size_t k = 0; k < samples.size(); ++k) samples[k] = static_cast<short>((k * 977) % 65536 - 32768);
    sf_writef_short(f, samples.data(), frames);
    sf_close(f);
}

void make_work_folder() {
    const fs::path d = work_folder();
    fs::create_directories(d);
    write_bytes(d / "voice.patch", kVoicePatch);
    write_sound(d / "tone.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, 1000);
    write_sound(d / "claims.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 2, 5000);
    std::string flac = read_bytes(d / "claims.flac");
    // STREAMINFO follows "fLaC" and its block header; its total frame count is 36 bits from byte 13.
    const std::uint64_t claim = 200000000;
    char* total = flac.data() + 8 + 13;
    total[0] = static_cast<char>((total[0] & 0xF0) | ((claim >> 32) & 0x0F));
    for (int k = 1; k <= 4; ++k) total[k] = static_cast<char>(claim >> (8 * (4 - k)));
    write_bytes(d / "claims.flac", flac);
    write_sound(d / "cut.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 1, 10000);
    std::string cut = read_bytes(d / "cut.flac");
    cut.pop_back();
    write_bytes(d / "cut.flac", cut);
}

const char* const kLoopPatch = "box a msg bang;\nbox n number;\nconnect a 0 n 0;\nconnect n 0 a 0;\n";

// Whether dispatch stops a message loop: a child process sends a bang round a loop of two boxes and
// either comes back or dies of an exhausted stack (or is stopped after 10 s). Run before any input,
// so that a sanitizer's report of the child's death keeps no input as a crash; the report itself goes
// to /dev/null.
bool dispatch_stops_loops() {
    pid_t child = fork();
    if (child < 0) return false;
    if (child == 0) {
        int null = open("/dev/null", O_WRONLY);
        if (null >= 0) {
            dup2(null, STDOUT_FILENO);
            dup2(null, STDERR_FILENO);
        }
        rlimit no_core{0, 0};
        setrlimit(RLIMIT_CORE, &no_core);
        alarm(10);
        auto patch = Patch::load_text(kLoopPatch, "loop.patch", nullptr);
        if (!patch) _exit(2);
        object_send(patch->object("a"), common_symbols().bang, {});
        _exit(0);
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0)
        if (errno != EINTR) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool g_loops_stop = false;

void set_up() {
    static bool done = false;
    if (done) return;
    done = true;
    set_console_sink([](const ConsoleLine&) {});
    runtime::set_print_sink([](double, std::string_view, std::string_view) {});
    runtime::set_module_paths({});
    make_work_folder();
    std::atexit([] {
        std::error_code ec;
        fs::remove_all(work_folder(), ec);
    });
    fs::current_path(work_folder());  // relative names, "save" among them, stay in the folder
    runtime::set_search_paths({work_folder()});
    runtime::set_default_path(work_folder());
    runtime::set_buffer_sample_limit(std::int64_t{1} << 20);
    g_loops_stop = dispatch_stops_loops();
}

void clean_work_folder() {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(work_folder(), ec))
        if (!fixed_files().contains(e.path().filename().string())) fs::remove_all(e.path(), ec);
}

// ---- the connections of a saved patch, box by box ----

// A box of the saved text: its patcher (in order of appearance) and id.
using Node = std::pair<int, std::string>;

struct Graph {
    std::map<Node, std::vector<Node>> out;  // connections
    std::map<Node, double> messages;        // messages a box sends per message it gets (message boxes: one per comma)
    std::size_t timed = 0;                  // "at" statements
};

std::string text_of(const Atom& a) { return atom_to_text(a); }

// False when the text does not read as the host writes patches.
bool read_graph(const std::string& saved, Graph& g) {
    AtomText* t = atomtext_new();
    atomtext_set_text(t, saved);
    Atoms all = atomtext_atoms(t);
    std::vector<int> scopes{0};
    int next_scope = 1;
    bool ok = true;
    std::vector<Atom> st;
    for (std::size_t k = 0; ok && k <= all.size(); ++k) {
        if (k < all.size() && all[k].type != AtomType::semicolon) {
            st.push_back(all[k]);
            continue;
        }
        if (st.empty()) continue;
        const std::string head = text_of(st[0]);
        const int scope = scopes.back();
        if (head == "box" && st.size() >= 3) {
            double n = 1;
            if (text_of(st[2]) == "msg")
                n += static_cast<double>(std::count_if(st.begin(), st.end(), [](const Atom& a) { return a.type == AtomType::comma; }));
            g.messages[{scope, text_of(st[1])}] = n;
        } else if (head == "patcher" && st.size() >= 2) {
            bool from_file = st.size() >= 4 && text_of(st[2]) == "file";
            if (!from_file) scopes.push_back(next_scope++);
        } else if (head == "end") {
            if (scopes.size() == 1) ok = false;
            else scopes.pop_back();
        } else if (head == "connect" && st.size() == 5) {
            g.out[{scope, text_of(st[1])}].push_back({scope, text_of(st[3])});
        } else if (head == "at") {
            ++g.timed;
        }
        st.clear();
    }
    atomtext_free(t);
    return ok && scopes.size() == 1;
}

// The patch files that building the text would load: a voice of "zanth~" or a file subpatcher each.
std::int64_t file_loads(std::string_view text) {
    AtomText* t = atomtext_new();
    atomtext_set_text(t, text);
    Atoms all = atomtext_atoms(t);
    std::int64_t loads = 0;
    std::size_t start = 0;
    for (std::size_t k = 0; k <= all.size(); ++k) {
        if (k < all.size() && all[k].type != AtomType::semicolon) continue;
        Atoms st = all.subspan(start, k - start);
        start = k + 1;
        if (st.size() >= 4 && text_of(st[0]) == "box" && text_of(st[2]) == "zanth~" && st[3].type == AtomType::integer)
            loads += std::clamp<std::int64_t>(st[3].v.i, 0, kMaxFileLoads + 1);
        else if (st.size() >= 4 && text_of(st[0]) == "patcher" && text_of(st[2]) == "file")
            ++loads;
        if (loads > kMaxFileLoads) break;
    }
    atomtext_free(t);
    return loads;
}

// Deliveries that one message to `v` causes (saturating at kMaxDeliveries); negative on a loop.
double deliveries(const Graph& g, const Node& v, std::map<Node, double>& memo) {
    if (auto it = memo.find(v); it != memo.end()) return it->second;
    memo[v] = -1;  // on the path: meeting it again is a loop
    double sum = 0;
    if (auto it = g.out.find(v); it != g.out.end())
        for (const Node& w : it->second) {
            double d = deliveries(g, w, memo);
            if (d < 0) return -1;
            sum += d;
        }
    auto m = g.messages.find(v);
    double total = std::min(kMaxDeliveries, 1 + (m != g.messages.end() ? m->second : 1) * sum);
    memo[v] = total;
    return total;
}

// True when no box sends a message on to more than one box, nor more than one message.
bool no_fan_out(const Graph& g) {
    for (const auto& [v, to] : g.out)
        if (to.size() > 1) return false;
    for (const auto& [v, n] : g.messages)
        if (n > 1 && g.out.contains(v)) return false;
    return true;
}

// True when every message the target sends ends after a bounded number of deliveries.
bool safe_to_send(const std::string& saved, std::size_t boxes) {
    Graph g;
    if (!read_graph(saved, g)) return false;
    std::map<Node, double> memo;
    double most = 1;
    for (const auto& [v, n] : g.messages) {
        double d = deliveries(g, v, memo);
        // Each message may then go round up to the depth limit.
        if (d < 0) return g_loops_stop && no_fan_out(g) && static_cast<double>(5 * boxes + g.timed) * 1000 < kMaxDeliveries;
        most = std::max(most, d);
    }
    return most * static_cast<double>(5 * boxes + g.timed) < kMaxDeliveries;
}

// The objects of every box of the patcher and of the patchers inside it (subpatchers, voices).
void collect_objects(Patcher* p, std::vector<Object*>& out) {
    for (Box* b : patcher_boxes(p)) {
        Object* o = box_object(b);
        out.push_back(o);
        for (Patcher* sub : object_subpatchers(o)) collect_objects(sub, out);
    }
}

void send_messages(Patch& patch, const std::vector<Object*>& objects) {
    patch.schedule_timed_messages();
    runtime::run_until(patch.last_message_time());
    const Atom list[] = {Atom::of_int(1), Atom::of_float(2.5), Atom::of_symbol(intern("fuzz"))};
    const Atom one_int = Atom::of_int(3), one_float = Atom::of_float(0.5);
    const auto& cs = common_symbols();
    for (Object* o : objects) {
        object_send(o, cs.bang, {});
        object_send(o, cs.int_, Atoms(&one_int, 1));
        object_send(o, cs.float_, Atoms(&one_float, 1));
        object_send(o, intern("fuzz"), {});
        object_send(o, cs.list, Atoms(list, 3));
    }
    runtime::run_main_queue();
}

}  // namespace

// libFuzzer reads its arguments after this, from the folder the target then works in: file and
// folder arguments, and the paths that flags name, are made absolute first.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    static std::vector<std::string> args;
    static std::vector<char*> pointers;
    for (int k = 0; k < *argc; ++k) {
        std::string a = (*argv)[k];
        if (k > 0 && !a.empty() && a[0] != '-') {
            a = fs::absolute(a).string();
        } else {
            for (std::string_view flag : {"-artifact_prefix=", "-exact_artifact_path=", "-dict="})
                if (a.rfind(flag, 0) == 0 && a.size() > flag.size())
                    a = std::string(flag) + fs::absolute(a.substr(flag.size())).string();
        }
        args.push_back(a);
    }
    for (auto& a : args) pointers.push_back(a.data());
    pointers.push_back(nullptr);
    *argv = pointers.data();
    set_up();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    set_up();
    std::string_view input(reinterpret_cast<const char*>(data), size);
    if (file_loads(input) > kMaxFileLoads) return 0;
    std::string error;
    {
        auto patch = Patch::load_text(input, "fuzz.patch", &error);
        if (!patch) {
            if (error.rfind("fuzz.patch:", 0) != 0 && error.find(".patch:") == std::string::npos) std::abort();
            return 0;
        }
        if (patch->save(scratch_file(), &error) == 0) {
            auto again = Patch::load_file(scratch_file(), &error);
            if (!again) std::abort();  // what the host saves, it can open
            again.reset();
            std::vector<Object*> objects;
            collect_objects(patch->patcher(), objects);
            if (safe_to_send(read_bytes(scratch_file()), objects.size())) {
                send_messages(*patch, objects);
                // What the messages made of the patch saves and opens too.
                if (patch->save(scratch_file(), &error) == 0 && !Patch::load_file(scratch_file(), &error)) std::abort();
            }
            fs::remove(scratch_file());
        }
    }
    runtime::reset_time();
    clean_work_folder();
    return 0;
}

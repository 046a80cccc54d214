// tundal~ in the threaded host: a free-running audio thread plays the players while clocks on the
// scheduler thread and deferred work on the main thread send "set", "start", "stop", "pause",
// "resume", "int" and attribute settings, change a buffer's channel count and contents and
// recompile the chain. Run under ThreadSanitizer by `scripts/test.sh --tsan`.
//
// The buffers hold coded samples (buffer id x 1e6 + frame index, in every channel), so each output
// sample tells which buffer and which position it came from. A checker follows every output sample
// of the checked players: each run of samples must be one segment of one start on one buffer,
// played from its first sample on (or continued, or held by a pause); anything else (a position
// carried over to another buffer, a segment made of two starts' fields) is a failure.
//
// What the tests need to see (requests sent from each thread, segments played, bangs) they wait for,
// rendering more audio until it has happened, with a time-out that is never reached normally: the
// assertions hold however the threads are scheduled.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "host/clock.h"
#include "player_support.h"
#include "tundal.h"

namespace {

using namespace playertest;
using host::Object;

constexpr double kSr = 44100.0;
constexpr std::int64_t kN = 64;
constexpr auto kTimeout = std::chrono::seconds(60);

template <class T>
T bump(T& field) {
    return std::atomic_ref<T>(field).fetch_add(1, std::memory_order_relaxed) + 1;
}
template <class T>
T peek(const T& field) {
    return std::atomic_ref<T>(const_cast<T&>(field)).load(std::memory_order_relaxed);
}

// ---------------------------------------------------------------- coded buffers and the checker

constexpr double kCode = 1e6;

// Every channel of frame k holds id x 1e6 + k (exact in 32-bit floats for the sizes used here).
RefBuffer coded(int id, std::int64_t frames, std::int64_t channels, double rate) {
    RefBuffer b{frames, channels, rate, {}};
    for (std::int64_t k = 0; k < frames; ++k)
        for (std::int64_t c = 0; c < channels; ++c) b.data.push_back(static_cast<float>(id * kCode + static_cast<double>(k)));
    return b;
}

// A start as sent: start, end and duration (ms); the duration left out (negative here) is what the
// player derives from the buffer.
struct StartArgs {
    double start, end, duration;
};

// Follows one output channel sample by sample. Each buffer comes with the segments its starts give
// (the whole buffer for "int 1" depends on the buffer). A sample continues a segment it was
// following (the next sample, or the same one again while paused), or begins one at its first
// sample, on the buffer it names; zeros are silence.
class PlayedChecker {
public:
    struct Buffer {
        int id;
        RefBuffer ref;
        std::vector<StartArgs> starts;
    };

    PlayedChecker(double sr, std::vector<Buffer> buffers) : buffers_(std::move(buffers)) {
        for (const Buffer& b : buffers_) {
            std::vector<Segment> segs;
            const double last = static_cast<double>(b.ref.frames - 1) / b.ref.r();
            for (const StartArgs& s : b.starts) {
                const double end = s.end < 0 ? last : s.end;
                const double d = s.duration < 0 ? last - s.start : s.duration;
                segs.push_back({s.start, end, std::fabs(d), sr});
            }
            segments_.push_back(std::move(segs));
        }
        pieces_.assign(buffers_.size(), 0);
    }

    void check(const double* samples, std::int64_t n, const std::string& where) {
        for (std::int64_t k = 0; k < n; ++k) sample(samples[k], where, k);
    }
    // Segments begun on the buffer of that id.
    std::int64_t pieces(int id) const {
        for (std::size_t b = 0; b < buffers_.size(); ++b)
            if (buffers_[b].id == id) return pieces_[b];
        return 0;
    }
    std::int64_t failures() const { return failures_; }
    const std::vector<std::string>& messages() const { return messages_; }
    std::int64_t samples_seen() const { return seen_; }

private:
    struct Candidate {
        std::size_t buffer, segment;
        std::int64_t k;  // sample index inside the segment
    };
    double value(const Candidate& c, std::int64_t k) const {
        const Segment& s = segments_[c.buffer][c.segment];
        return reader(buffers_[c.buffer].ref, s.start + static_cast<double>(k) * s.increment(), 0);
    }
    static bool near(double a, double b) { return std::fabs(a - b) <= 1e-4; }

    void sample(double v, const std::string& where, std::int64_t index) {
        ++seen_;
        if (v == 0.0) {
            live_.clear();
            return;
        }
        next_.clear();
        for (const Candidate& c : live_) {
            if (near(v, value(c, c.k))) next_.push_back(c);  // held (paused)
            const std::int64_t k = c.k + 1;
            if (k < segments_[c.buffer][c.segment].samples() && near(v, value(c, k)))
                next_.push_back({c.buffer, c.segment, k});
        }
        if (next_.empty()) {
            const double id = std::round(v / kCode);
            for (std::size_t b = 0; b < buffers_.size(); ++b) {
                if (buffers_[b].id != id) continue;
                for (std::size_t s = 0; s < segments_[b].size(); ++s)
                    if (segments_[b][s].samples() > 0 && near(v, value({b, s, 0}, 0))) next_.push_back({b, s, 0});
                if (!next_.empty()) ++pieces_[b];
            }
        }
        if (next_.empty()) {
            ++failures_;
            if (messages_.size() < 8) {
                std::string m = where + ", sample " + std::to_string(index) + ": " + std::to_string(v) +
                                " is no segment's first sample and continues none (following:";
                for (const Candidate& c : live_)
                    m += " buffer " + std::to_string(buffers_[c.buffer].id) + " start " + std::to_string(c.segment) +
                         " sample " + std::to_string(c.k) + " = " + std::to_string(value(c, c.k));
                messages_.push_back(m + ")");
            }
        }
        live_.swap(next_);
    }

    std::vector<Buffer> buffers_;
    std::vector<std::vector<Segment>> segments_;
    std::vector<std::int64_t> pieces_;
    std::vector<Candidate> live_, next_;
    std::int64_t failures_ = 0, seen_ = 0;
    std::vector<std::string> messages_;
};

// ---------------------------------------------------------------- the threaded host in chunks

// Renders chunks of `chunk_ms` in the threaded host (free-running unless `realtime`) until `done()` holds (checked after
// each chunk), recording the output channels `channels` of every vector and handing each chunk to
// `check`. False when the time-out passes first.
bool render_until(const std::function<bool()>& done, const std::vector<int>& channels, double chunk_ms,
                  const std::function<void(int channel, const std::vector<double>&)>& check, std::string* why,
                  bool realtime = false) {
    const auto deadline = std::chrono::steady_clock::now() + kTimeout;
    const auto frames = static_cast<std::size_t>(std::ceil(chunk_ms * kSr / 1000.0 / kN)) * kN;
    std::vector<std::vector<double>> recorded(channels.size(), std::vector<double>(frames, 0.0));
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            *why = "timed out";
            return false;
        }
        std::size_t at = 0;
        bool missing = false;
        host::runtime::ThreadedOptions opt;
        opt.dsp.sample_rate = kSr;
        opt.dsp.vector_size = kN;
        opt.realtime = realtime;
        opt.duration_ms = chunk_ms;
        opt.after_vector = [&] {
            if (at + kN > frames) return;
            for (std::size_t c = 0; c < channels.size(); ++c) {
                const double* bus = host::runtime::output_channel(channels[c]);
                if (!bus) {
                    missing = true;
                    continue;
                }
                std::copy(bus, bus + kN, recorded[c].begin() + static_cast<std::ptrdiff_t>(at));
            }
            at += kN;
        };
        if (host::runtime::run_threaded(opt, why) != 0) return false;
        if (missing || at != frames) {
            *why = "the chunk did not render every vector of every channel";
            return false;
        }
        for (std::size_t c = 0; c < channels.size(); ++c) check(static_cast<int>(c), recorded[c]);
    }
    return true;
}

void expect_clean(const PlayedChecker& c, const std::string& what) {
    EXPECT_EQ(c.failures(), 0) << what << ": " << c.failures() << " of " << c.samples_seen() << " samples";
    for (const std::string& m : c.messages()) ADD_FAILURE() << what << ": " << m;
}

// ---------------------------------------------------------------- the stress test's driver

// "driver": its clock (scheduler thread) sends one request to the players per tick and now and then
// defers work to the main thread; it counts the bangs it receives.
struct driver_obj {
    Object head;
    host::Clock* clock;
    Object* players[4];
    Object* level;  // the sig~ whose value positions the position-driven player
    std::int64_t ticks, bangs, main_calls, recompiles;
};
host::Class* s_driver = nullptr;
host::SampleBuffer* g_b = nullptr;  // the buffer whose shape the main thread changes

void driver_main(driver_obj* x, host::Symbol*, host::Atoms args) {
    const std::int64_t k = args.empty() ? 0 : args[0].as_int();
    const std::int64_t calls = bump(x->main_calls);
    switch (k % 4) {
        case 0: {
            const std::int64_t channels = calls % 2 ? 5 : 3;
            host::runtime::buffer_set_channels(g_b, channels);
            const RefBuffer r = coded(2, host::buffer_frame_count(g_b), channels, 22050.0);
            host::runtime::buffer_write_samples(g_b, 0, r.data);
            break;
        }
        case 1:
            for (Object* p : x->players) send(p, "set", {sym(calls % 2 ? "b" : "a")});
            break;
        case 2:
            for (Object* p : x->players) send(p, "start", {f(1), f(60), f(25)});
            break;
        default:
            if (calls % 5 == 0 && host::runtime::dsp_recompile(nullptr) == 0) bump(x->recompiles);
            break;
    }
}

void driver_tick(driver_obj* x) {
    const std::int64_t t = bump(x->ticks);
    Object* const* ps = x->players;
    auto all = [&](const char* sel, std::initializer_list<host::Atom> a = {}) {
        for (int k = 0; k < 4; ++k) send(ps[k], sel, a);
    };
    switch (t % 14) {
        case 0: all("start", {f(0), f(100), f(80)}); break;
        case 1: all("start", {f(50), f(10), f(30)}); break;
        case 2: all("pause"); break;
        case 3: all("resume"); break;
        case 4: all("stop"); break;
        case 5: all("int", {i(1)}); break;
        case 6: all("set", {sym("b")}); break;
        case 7: all("set", {sym("a")}); break;
        case 8: all("loopinterp", {i(t % 3 != 0)}); break;
        case 9: all("interptime", {f(static_cast<double>(t % 40))}); break;
        case 10: all("int", {i(0)}); break;
        case 11: all("start", {f(20)}); break;
        case 12: send(x->level, "float", {f(static_cast<double>(t % 90))}); break;
        default: break;
    }
    if (t % 3 == 0) {
        const host::Atom a = i(t / 3);
        host::defer<driver_main>(host::as_object(x), host::intern("change"), host::Atoms(&a, 1));
    }
    host::clock_delay(x->clock, 1.3);
}

void driver_bang(driver_obj* x) { bump(x->bangs); }

driver_obj* driver_new(host::Symbol*, host::Atoms) {
    auto* x = host::object_alloc<driver_obj>(s_driver);
    x->clock = host::clock_new<driver_tick>(host::as_object(x));
    return x;
}
void driver_free(driver_obj* x) { host::clock_free(x->clock); }

// ---------------------------------------------------------------- the racing driver

// "racer": its clock (scheduler thread) and the main thread both send starts and "set"s to the
// players: the scheduler alternates two starts and sets, and defers to the main thread the other
// start and the other set.
const StartArgs kStartA{10, 2, 16};  // backwards at half speed
const StartArgs kStartB{1, 20, 19};  // forwards at the buffer's speed

struct racer_obj {
    Object head;
    host::Clock* clock;
    Object* players[2];
    std::int64_t ticks, main_starts, main_sets, sched_starts, sched_sets;
};
host::Class* s_racer = nullptr;

void send_start(Object* const* ps, const StartArgs& s) {
    for (int k = 0; k < 2; ++k) send(ps[k], "start", {f(s.start), f(s.end), f(s.duration)});
}
void send_set(Object* const* ps, const char* name) {
    for (int k = 0; k < 2; ++k) send(ps[k], "set", {sym(name)});
}

void racer_main(racer_obj* x, host::Symbol*, host::Atoms args) {
    const std::int64_t k = args.empty() ? 0 : args[0].as_int();
    switch (k % 4) {
        case 0: send_start(x->players, kStartB); bump(x->main_starts); break;
        case 1: send_set(x->players, "b"); bump(x->main_sets); break;
        case 2: send_start(x->players, kStartA); bump(x->main_starts); break;
        default: send_set(x->players, "a"); bump(x->main_sets); break;
    }
}

void racer_tick(racer_obj* x) {
    const std::int64_t t = bump(x->ticks);
    switch (t % 4) {
        case 0: send_start(x->players, kStartA); bump(x->sched_starts); break;
        case 1: send_set(x->players, t % 8 == 1 ? "a" : "b"); bump(x->sched_sets); break;
        case 2: send_start(x->players, kStartB); bump(x->sched_starts); break;
        default: {
            const host::Atom a = i(t / 4);
            host::defer<racer_main>(host::as_object(x), host::intern("race"), host::Atoms(&a, 1));
            break;
        }
    }
    host::clock_delay(x->clock, 0.5);
}

racer_obj* racer_new(host::Symbol*, host::Atoms) {
    auto* x = host::object_alloc<racer_obj>(s_racer);
    x->clock = host::clock_new<racer_tick>(host::as_object(x));
    return x;
}
void racer_free(racer_obj* x) { host::clock_free(x->clock); }

// ---------------------------------------------------------------- first "set"s from two threads

// "binder": for each of its players in turn, the scheduler thread (its clock) and the main thread
// send the player's first "set" at the same moment: the clock defers the main thread's part, waits
// (a little) until it has begun, and sends its own.
struct binder_obj {
    Object head;
    host::Clock* clock;
    std::vector<Object*>* players;
    std::int64_t next;   // players whose "set"s have been sent (scheduler thread)
    std::int64_t ready;  // the player the main thread is about to bind
    std::int64_t raced;  // players whose two "set"s were sent at the same moment
};
host::Class* s_binder = nullptr;

void binder_main(binder_obj* x, host::Symbol*, host::Atoms args) {
    const std::int64_t k = args[0].as_int();
    std::atomic_ref<std::int64_t>(x->ready).store(k, std::memory_order_release);
    send((*x->players)[static_cast<std::size_t>(k)], "set", {sym("a")});
}

void binder_tick(binder_obj* x) {
    const std::int64_t k = peek(x->next);
    if (k >= static_cast<std::int64_t>(x->players->size())) return;
    const host::Atom a = i(k);
    host::defer<binder_main>(host::as_object(x), host::intern("bind"), host::Atoms(&a, 1));
    // The main thread runs its queue every fraction of a millisecond; a busy machine may take longer,
    // and then this "set" simply comes first.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
    bool both = false;
    while (!(both = std::atomic_ref<std::int64_t>(x->ready).load(std::memory_order_acquire) == k) &&
           std::chrono::steady_clock::now() < deadline) {
    }
    send((*x->players)[static_cast<std::size_t>(k)], "set", {sym("a")});
    if (both) bump(x->raced);
    bump(x->next);
    host::clock_delay(x->clock, 0.2);
}

binder_obj* binder_new(host::Symbol*, host::Atoms) {
    auto* x = host::object_alloc<binder_obj>(s_binder);
    x->clock = host::clock_new<binder_tick>(host::as_object(x));
    x->ready = -1;
    return x;
}
void binder_free(binder_obj* x) { host::clock_free(x->clock); }

class TundalThreaded : public PlayerTest {
protected:
    static void SetUpTestSuite() {
        PlayerTest::SetUpTestSuite();
        if (s_driver) return;
        s_driver = host::class_new<driver_new, driver_free>("driver");
        host::class_add_method<driver_bang>(s_driver, "bang");
        host::class_register(s_driver, host::Namespace::box);
        s_racer = host::class_new<racer_new, racer_free>("racer");
        host::class_register(s_racer, host::Namespace::box);
        s_binder = host::class_new<binder_new, binder_free>("binder");
        host::class_register(s_binder, host::Namespace::box);
    }
};

// ---------------------------------------------------------------- tests

// The full mix of requests and changes. The plain player r (every request, no loop) is checked
// sample by sample; p and q (crossfaded loops, q on the general path) and s (position-driven) must
// stay finite.
TEST_F(TundalThreaded, SetStartAndStopFromOtherThreadsWhileTheThreadedHostPlays) {
    const RefBuffer ra = coded(1, 44100, 2, 44100.0);
    const RefBuffer rb = coded(2, 22050, 3, 22050.0);
    buffers.push_back(declare("a", ra));
    buffers.push_back(declare("b", rb));
    g_b = buffers[1].b;
    // Bus channels: 0 and 1 p (and s on 1), 2 r, 3 to 5 q.
    ASSERT_TRUE(load(
        "box p tundal~ a 2 @loop 1 @loopinterp 1 @interptime 5; box q mcs.tundal~ a 3 @loop 1;"
        "box r tundal~ b 1; box v sig~ 10; box s tundal~ b 4;"
        "box o out~ 6; box d driver;"
        "connect p 0 o 0; connect p 1 o 1; connect r 0 o 2; connect q 0 o 3; connect v 0 s 0; connect s 0 o 1;"
        "connect p 2 d 0; connect q 1 d 0; connect r 1 d 0; connect s 4 d 0;"));
    auto* d = reinterpret_cast<driver_obj*>(box("d"));
    const char* names[] = {"p", "q", "r", "s"};
    for (int k = 0; k < 4; ++k) d->players[k] = box(names[k]);
    d->level = box("v");
    host::clock_delay(d->clock, 1.0);

    const std::vector<StartArgs> starts = {{0, 100, 80}, {50, 10, 30}, {0, -1, -1}, {20, -1, -1}, {1, 60, 25}};
    // The first channel of every buffer shape the main thread gives "b" reads the same.
    PlayedChecker r_check(kSr, {{1, ra, starts}, {2, rb, starts}});
    std::int64_t nonfinite = 0;
    auto check = [&](int c, const std::vector<double>& v) {
        if (c == 2) r_check.check(v.data(), static_cast<std::int64_t>(v.size()), "r");
        for (double s : v)
            if (!std::isfinite(s)) ++nonfinite;
    };
    auto done = [&] {
        return peek(d->ticks) >= 3000 && peek(d->main_calls) >= 300 && peek(d->bangs) >= 20 &&
               peek(d->recompiles) >= 3 && r_check.pieces(1) >= 20 && r_check.pieces(2) >= 20;
    };
    std::string why;
    ASSERT_TRUE(render_until(done, {0, 1, 2, 3, 4, 5}, 1000.0, check, &why))
        << why << ": ticks " << d->ticks << ", main calls " << d->main_calls << ", bangs " << d->bangs
        << ", recompiles " << d->recompiles << ", segments of r " << r_check.pieces(1) << "/" << r_check.pieces(2);
    host::clock_unset(d->clock);

    expect_clean(r_check, "r");
    EXPECT_EQ(nonfinite, 0);
    for (Object* o : d->players) {
        const auto* x = reinterpret_cast<const tundal*>(o);
        EXPECT_GE(x->remaining, 0);
        EXPECT_GE(x->xfade_remaining, 0);
        EXPECT_GE(x->mix_rebuild, 0);
        EXPECT_EQ(x->setting, 0);
    }
}

// Starts and "set"s from the scheduler and the main thread at once, on a fixed-count player and on
// the general path, both looping: every vector plays one segment of one start on one buffer.
TEST_F(TundalThreaded, StartsAndSetsFromTwoThreadsPlayWholeSegmentsOfOneBuffer) {
    const RefBuffer ra = coded(1, 44100, 1, 44100.0);
    const RefBuffer rb = coded(2, 44100, 1, 44100.0);
    buffers.push_back(declare("a", ra));
    buffers.push_back(declare("b", rb));
    ASSERT_TRUE(load(
        "box p tundal~ a 1 @loop 1; box q mcs.tundal~ a 3 @loop 1; box o out~ 4; box d racer;"
        "connect p 0 o 0; connect q 0 o 1;"));
    auto* d = reinterpret_cast<racer_obj*>(box("d"));
    d->players[0] = box("p");
    d->players[1] = box("q");
    host::clock_delay(d->clock, 1.0);

    const std::vector<StartArgs> starts = {kStartA, kStartB};
    PlayedChecker p_check(kSr, {{1, ra, starts}, {2, rb, starts}});
    PlayedChecker q_check(kSr, {{1, ra, starts}, {2, rb, starts}});
    auto check = [&](int c, const std::vector<double>& v) {
        (c == 0 ? p_check : q_check).check(v.data(), static_cast<std::int64_t>(v.size()), c == 0 ? "p" : "q");
    };
    auto done = [&] {
        return peek(d->main_starts) >= 1000 && peek(d->main_sets) >= 1000 && peek(d->sched_sets) >= 1000 &&
               p_check.pieces(1) >= 500 && p_check.pieces(2) >= 500 && q_check.pieces(1) >= 500 &&
               q_check.pieces(2) >= 500;
    };
    std::string why;
    ASSERT_TRUE(render_until(done, {0, 1}, 1000.0, check, &why))
        << why << ": starts from the main thread " << d->main_starts << ", sets " << d->main_sets
        << ", from the scheduler " << d->sched_starts << " and " << d->sched_sets << ", segments of p "
        << p_check.pieces(1) << "/" << p_check.pieces(2) << ", of q " << q_check.pieces(1) << "/"
        << q_check.pieces(2);
    host::clock_unset(d->clock);
    expect_clean(p_check, "p");
    expect_clean(q_check, "q");
}

// The first "set" of each player arrives from the scheduler and the main thread at once: one
// reference is made per player (the other "set" waits its turn or is refused with the warning),
// and none is left once the players are freed.
TEST_F(TundalThreaded, FirstSetsFromTwoThreadsAtOnceMakeOneReference) {
    buffers.push_back(declare("a", coded(1, 1000, 1, 44100.0)));
    constexpr int kPlayers = 200;
    std::string text = "box d binder; box o out~ 1;";
    for (int k = 0; k < kPlayers; ++k) text += "box p" + std::to_string(k) + " tundal~; connect p" + std::to_string(k) + " 0 o 0;";
    ASSERT_TRUE(load(text));
    std::vector<Object*> players;
    for (int k = 0; k < kPlayers; ++k) players.push_back(box("p" + std::to_string(k)));
    auto* d = reinterpret_cast<binder_obj*>(box("d"));
    d->players = &players;
    host::clock_delay(d->clock, 1.0);
    std::string why;
    ASSERT_TRUE(render_until([&] { return peek(d->next) >= kPlayers; }, {}, 100.0,
                             [](int, const std::vector<double>&) {}, &why, true))
        << why << ": " << d->next << " players bound";
    host::runtime::run_main_queue();
    std::printf("first sets sent from both threads at once to %lld of %d players\n",
                static_cast<long long>(d->raced), kPlayers);
    EXPECT_EQ(host::runtime::buffer_reference_count(host::intern("a")), static_cast<std::size_t>(kPlayers));
    for (Object* o : players) EXPECT_STREQ(host::buffer_ref_name(reinterpret_cast<tundal*>(o)->buffer_ref)->name, "a");
    patch.reset();
    EXPECT_EQ(host::runtime::buffer_reference_count(host::intern("a")), 0u);
}

}  // namespace

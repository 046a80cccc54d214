// Named sample buffers: the registry, references, read locks and the reclamation of replaced
// storage.
//
// Each buffer has one current storage (its frames, channels and rate, never changed once
// published) and two reader counters. A lock reads the epoch, whose low bit picks a counter,
// increments that counter, then loads the current storage; unlocking decrements the same counter.
// A change builds new storage, swaps it in and keeps the old one on the buffer's retired list.
// Old storage can only be pinned by a lock whose increment came before the swap, so once each
// counter has been seen at 0 at some moment after the swap, no lock pins it and it is freed.
// A counter that keeps being busy is drained by flipping the epoch, which sends new locks to the
// other counter; only locks that read the epoch just before the flip still arrive at the old one,
// so it reaches 0 within one lock's length. The writer watches the counters for a few
// milliseconds after a change; whatever is still pinned then is freed by a later registry call.
//
// Ordering: the reader's increment and load and the writer's swap and counter reads are
// sequentially consistent, so a reader that got the old storage is counted when the writer looks;
// the decrement releases and the writer's read acquires, so the reader's last reads of the samples
// happen before the free.
#include <sndfile.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdint>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "host/buffer.h"
#include "host/buffer_registry.h"
#include "host/notify.h"
#include "core/internal.h"

namespace host {

// Sample storage comes from calloc, so silence costs no memory until it is written, and a file
// being read grows it with realloc.
struct FreeSamples {
    void operator()(float* p) const noexcept { std::free(p); }
};
using Samples = std::unique_ptr<float[], FreeSamples>;

// One version of a buffer's content; never changed after it is published.
struct BufferStorage {
    std::int64_t frames = 0;
    std::int64_t channels = 1;
    double rate = 44100.0;
    Samples samples;  // frames x channels, interleaved; null when there are none

    std::size_t count() const { return static_cast<std::size_t>(frames * channels); }
};

struct RetiredStorage {
    std::unique_ptr<BufferStorage> storage;
    bool drained[2] = {false, false};  // reader counter k seen at 0 since the storage was replaced
};

struct SampleBuffer {
    Symbol* name = nullptr;
    std::atomic<BufferStorage*> current{nullptr};  // owned; null while the buffer is absent
    std::atomic<std::uint32_t> epoch{0};           // low bit: the counter that new locks use
    mutable std::atomic<std::int64_t> readers[2]{};
    // Guarded by the registry mutex.
    int declarations = 0;
    std::vector<RetiredStorage> retired;
    std::vector<BufferRef*> refs;
};

struct BufferRef {
    Object* owner = nullptr;
    std::uint64_t owner_serial = 0;             // notifications skip an owner that has been freed
    std::atomic<SampleBuffer*> target{nullptr};  // the record of the bound name, null when unbound
};

namespace {

struct BufferRegistry {
    std::mutex mutex;
    std::unordered_map<Symbol*, std::unique_ptr<SampleBuffer>> by_name;  // records are never removed
    Symbol* modified = intern("buffer_modified");
};

BufferRegistry& registry() {
    static BufferRegistry* r = new BufferRegistry;  // records outlive every reference and lock
    return *r;
}

// How long a writer watches the reader counters after a change before leaving the old storage to
// later calls. Readers hold a lock for about one signal vector.
constexpr auto kSettleTime = std::chrono::milliseconds(5);

std::atomic<std::int64_t> g_sample_limit{runtime::kBufferSampleLimit};

// Frames read from a file at a time.
constexpr std::int64_t kReadBlockFrames = 65536;

// ---- reading ----

struct Pin {
    std::uint32_t slot;
    const BufferStorage* storage;  // null when the buffer is absent
};

Pin pin(const SampleBuffer* b) {
    std::uint32_t slot = b->epoch.load(std::memory_order_relaxed) & 1u;
    b->readers[slot].fetch_add(1, std::memory_order_seq_cst);
    return {slot, b->current.load(std::memory_order_seq_cst)};
}

void unpin(const SampleBuffer* b, std::uint32_t slot) { b->readers[slot].fetch_sub(1, std::memory_order_release); }

template <class T, class F>
T read_current(const SampleBuffer* b, T absent, F field) {
    if (!b) return absent;
    Pin p = pin(b);
    T v = p.storage ? field(*p.storage) : absent;
    unpin(b, p.slot);
    return v;
}

// ---- writing (registry mutex held unless said otherwise) ----

// Gives the reason of a failure to a caller who asked for it; returns -1.
int fail(std::string* error, std::string what) {
    if (error) *error = std::move(what);
    return -1;
}

std::string shape_text(std::int64_t frames, std::int64_t channels) {
    return std::to_string(frames) + " frames of " + std::to_string(channels) + (channels == 1 ? " channel" : " channels");
}

std::string limit_text(std::int64_t limit) {
    return "a buffer holds at most " + std::to_string(limit) + " samples (frames x channels)";
}

// Silent storage of that shape, or null (with the reason) when the shape is not valid or does not fit.
std::unique_ptr<BufferStorage> make_storage(std::int64_t frames, std::int64_t channels, double rate,
                                            std::string* error) {
    std::string why;
    const std::int64_t limit = g_sample_limit.load(std::memory_order_relaxed);
    if (channels < 1) {
        why = "channel count must be at least 1, not " + std::to_string(channels);
    } else if (frames < 0) {
        why = "frame count must not be negative, not " + std::to_string(frames);
    } else if (!(rate > 0.0) || !std::isfinite(rate)) {
        char text[64];
        std::snprintf(text, sizeof text, "sample rate must be positive, not %g", rate);
        why = text;
    } else if (frames > limit / channels) {
        why = shape_text(frames, channels) + " is too large: " + limit_text(limit);
    }
    if (!why.empty()) {
        fail(error, std::move(why));
        return nullptr;
    }
    auto s = std::make_unique<BufferStorage>();
    s->frames = frames;
    s->channels = channels;
    s->rate = rate;
    if (s->count() > 0) {
        s->samples.reset(static_cast<float*>(std::calloc(s->count(), sizeof(float))));
        if (!s->samples) {
            fail(error, "not enough memory for " + shape_text(frames, channels));
            return nullptr;
        }
    }
    return s;
}

// Moves the storage of `s` to room for `frames` frames (the frames it holds are kept); false when
// there is not enough memory, leaving `s` as it was.
bool set_room(BufferStorage& s, std::int64_t frames) {
    std::size_t bytes = static_cast<std::size_t>(frames * s.channels) * sizeof(float);
    if (bytes == 0) {
        s.samples.reset();
        return true;
    }
    auto* p = static_cast<float*>(std::realloc(s.samples.get(), bytes));
    if (!p) return false;
    (void)s.samples.release();
    s.samples.reset(p);
    return true;
}

// Reads every frame the file yields into `s` (which has the file's shape and no frames yet), in
// blocks, growing the storage as they arrive. The frame count the header claims is believed only
// up to one frame per byte of the file, so a claim larger than the file can hold costs nothing,
// and an honest header makes the first room the last. A decoding error keeps the frames read before
// it, as a file cut short does; an error before the first frame is a failure.
int read_frames(SNDFILE* f, sf_count_t claimed, std::uintmax_t file_bytes, BufferStorage& s, std::string* error) {
    const std::int64_t limit = g_sample_limit.load(std::memory_order_relaxed);
    const std::int64_t most = limit / s.channels;
    auto believed = static_cast<std::int64_t>(std::min<std::uintmax_t>(
        static_cast<std::uintmax_t>(std::max<sf_count_t>(claimed, 0)), file_bytes));
    std::int64_t room = std::min(most, std::max(believed, std::int64_t{1}));
    std::int64_t frames = 0;
    auto no_memory = [&] { return fail(error, "not enough memory for " + shape_text(room, s.channels)); };
    if (!set_room(s, room)) return no_memory();
    for (;;) {
        if (frames == room) {
            if (room == most) {
                // Full: one more frame in the file is one too many.
                std::vector<float> probe(static_cast<std::size_t>(s.channels));
                if (sf_readf_float(f, probe.data(), 1) > 0)
                    return fail(error, "more than " + shape_text(most, s.channels) + ": " + limit_text(limit));
                break;
            }
            room = std::min(most, std::max(room * 2, frames + kReadBlockFrames));
            if (!set_room(s, room)) return no_memory();
        }
        sf_count_t got = sf_readf_float(f, s.samples.get() + frames * s.channels, std::min(room - frames, kReadBlockFrames));
        if (got > 0) frames += got;
        if (sf_error(f) != SF_ERR_NO_ERROR) {
            if (frames == 0) return fail(error, sf_strerror(f));
            break;
        }
        if (got <= 0) break;
    }
    if (frames < room) set_room(s, frames);  // should giving room back fail, the larger block serves
    s.frames = frames;
    return 0;
}

// New storage of another shape holding the frames and channels the two shapes share.
std::unique_ptr<BufferStorage> reshaped(const BufferStorage& from, std::int64_t frames, std::int64_t channels,
                                        double rate, std::string* error) {
    auto s = make_storage(frames, channels, rate, error);
    if (!s || !from.samples || !s->samples) return s;
    std::int64_t keep_frames = std::min(frames, from.frames);
    if (channels == from.channels) {
        std::memcpy(s->samples.get(), from.samples.get(), static_cast<std::size_t>(keep_frames * channels) * sizeof(float));
        return s;
    }
    std::size_t keep_channels = static_cast<std::size_t>(std::min(channels, from.channels));
    for (std::int64_t i = 0; i < keep_frames; ++i)
        std::memcpy(&s->samples[static_cast<std::size_t>(i * channels)],
                    &from.samples[static_cast<std::size_t>(i * from.channels)], keep_channels * sizeof(float));
    return s;
}

// Swaps `next` in (null: the buffer goes away) and retires the storage it replaces.
void publish(SampleBuffer* b, std::unique_ptr<BufferStorage> next) {
    BufferStorage* old = b->current.exchange(next.release(), std::memory_order_seq_cst);
    if (old) b->retired.push_back({std::unique_ptr<BufferStorage>(old)});
}

// One look at the reader counters: frees the retired storage that no lock can pin any more and,
// when some is left, moves new locks off the counter it still waits for. True when nothing is left.
bool poll(SampleBuffer* b) {
    if (b->retired.empty()) return true;
    for (int k = 0; k < 2; ++k)
        if (b->readers[k].load(std::memory_order_seq_cst) == 0)
            for (auto& r : b->retired) r.drained[k] = true;
    std::erase_if(b->retired, [](const RetiredStorage& r) { return r.drained[0] && r.drained[1]; });
    if (b->retired.empty()) return true;
    std::uint32_t e = b->epoch.load(std::memory_order_relaxed);
    std::uint32_t idle = (e + 1) & 1u;
    if (std::all_of(b->retired.begin(), b->retired.end(), [&](const RetiredStorage& r) { return r.drained[idle]; }))
        b->epoch.store(e + 1, std::memory_order_relaxed);
    return false;
}

void poll_all(BufferRegistry& r) {
    for (auto& [name, b] : r.by_name) poll(b.get());
}

// Watches the counters for a short while after a change (registry mutex not held).
void settle(SampleBuffer* b) {
    auto& r = registry();
    auto deadline = std::chrono::steady_clock::now() + kSettleTime;
    for (;;) {
        {
            std::lock_guard lock(r.mutex);
            if (poll(b)) return;
        }
        if (std::chrono::steady_clock::now() >= deadline) return;
        std::this_thread::yield();
    }
}

SampleBuffer* record_for(BufferRegistry& r, Symbol* name) {
    auto& slot = r.by_name[name];
    if (!slot) {
        slot = std::make_unique<SampleBuffer>();
        slot->name = name;
    }
    return slot.get();
}

struct Owner {
    Object* object;
    std::uint64_t serial;
};

std::vector<Owner> owners_of(const SampleBuffer* b) {
    std::vector<Owner> out;
    for (const BufferRef* ref : b->refs)
        if (ref->owner) out.push_back({ref->owner, ref->owner_serial});
    return out;
}

// Tells the owners that the buffer changed (registry mutex not held: they may call back). An owner
// freed by an earlier owner's handler is skipped.
void notify_owners(SampleBuffer* b, const std::vector<Owner>& owners) {
    Symbol* modified = registry().modified;
    for (const Owner& w : owners)
        if (live_object(w.serial) == w.object) object_notify(w.object, b->name, modified, nullptr, b);
}

// After a change made under the mutex: tell the owners, then give the readers of the old storage
// a moment to leave.
void after_change(SampleBuffer* b, const std::vector<Owner>& owners, bool settled) {
    notify_owners(b, owners);
    if (!settled) settle(b);
}

// What a change makes of the current content: new storage, no change, or a failure (null storage,
// reason already given).
struct Next {
    std::unique_ptr<BufferStorage> storage;
    bool unchanged = false;
};

template <class Make>
int change(SampleBuffer* b, std::string* error, Make make) {
    if (!b) return fail(error, "no buffer");
    auto& r = registry();
    std::vector<Owner> owners;
    bool settled;
    {
        std::lock_guard lock(r.mutex);
        const BufferStorage* cur = b->current.load(std::memory_order_relaxed);  // writers hold the mutex
        if (!cur) return fail(error, std::string("no buffer \"") + b->name->name + "\"");
        Next next = make(*cur);
        if (next.unchanged) {
            poll_all(r);
            return 0;
        }
        if (!next.storage) return -1;
        publish(b, std::move(next.storage));
        poll_all(r);
        settled = b->retired.empty();
        owners = owners_of(b);
    }
    after_change(b, owners, settled);
    return 0;
}

void bind(BufferRegistry& r, BufferRef* ref, Symbol* name) {
    if (SampleBuffer* old = ref->target.load(std::memory_order_relaxed))
        std::erase(old->refs, ref);
    SampleBuffer* b = name && name->name[0] ? record_for(r, name) : nullptr;
    if (b) b->refs.push_back(ref);
    ref->target.store(b, std::memory_order_release);
}

}  // namespace

// ---------------------------------------------------------------- reading

BufferLock buffer_lock(SampleBuffer* b) {
    BufferLock l;
    if (!b) return l;
    Pin p = pin(b);
    if (!p.storage) {
        unpin(b, p.slot);
        return l;
    }
    l.frames_ = p.storage->frames;
    l.channels_ = p.storage->channels;
    l.samples_per_ms_ = p.storage->rate * 0.001;
    if (!p.storage->samples) {
        unpin(b, p.slot);  // nothing to pin: the shape is copied
        return l;
    }
    l.buffer_ = b;
    l.slot_ = p.slot;
    l.samples_ = p.storage->samples.get();
    return l;
}

BufferLock::BufferLock(BufferLock&& other) noexcept
    : buffer_(other.buffer_),
      slot_(other.slot_),
      samples_(other.samples_),
      frames_(other.frames_),
      channels_(other.channels_),
      samples_per_ms_(other.samples_per_ms_) {
    other.buffer_ = nullptr;
    other.samples_ = nullptr;
}

BufferLock& BufferLock::operator=(BufferLock&& other) noexcept {
    if (this != &other) {
        unlock();
        buffer_ = other.buffer_;
        slot_ = other.slot_;
        samples_ = other.samples_;
        frames_ = other.frames_;
        channels_ = other.channels_;
        samples_per_ms_ = other.samples_per_ms_;
        other.buffer_ = nullptr;
        other.samples_ = nullptr;
    }
    return *this;
}

void BufferLock::release() {
    unpin(buffer_, slot_);
    buffer_ = nullptr;
    samples_ = nullptr;
    frames_ = channels_ = 0;
    samples_per_ms_ = 0.0;
}

std::int64_t buffer_frame_count(const SampleBuffer* b) {
    return read_current(b, std::int64_t{0}, [](const BufferStorage& s) { return s.frames; });
}
std::int64_t buffer_channel_count(const SampleBuffer* b) {
    return read_current(b, std::int64_t{0}, [](const BufferStorage& s) { return s.channels; });
}
double buffer_sample_rate(const SampleBuffer* b) {
    return read_current(b, 0.0, [](const BufferStorage& s) { return s.rate; });
}
Symbol* buffer_name(const SampleBuffer* b) { return b ? b->name : common_symbols().empty; }

void buffer_view(SampleBuffer* b) {
    if (!b) return;
    char line[512];
    Pin p = pin(b);
    if (!p.storage) {
        std::snprintf(line, sizeof line, "buffer %s: absent", b->name->name);
    } else {
        const BufferStorage& s = *p.storage;
        float peak = 0.0f;
        for (std::size_t k = 0; k < s.count(); ++k) peak = std::max(peak, std::fabs(s.samples[k]));  // NaN ignored
        std::snprintf(line, sizeof line, "buffer %s: %" PRId64 " frames, %" PRId64 " channel%s, %g Hz, peak %g",
                      b->name->name, s.frames, s.channels, s.channels == 1 ? "" : "s", s.rate,
                      static_cast<double>(peak));
    }
    unpin(b, p.slot);
    post(nullptr, "%s", line);
}

// ---------------------------------------------------------------- references

BufferRef* buffer_ref_new(Object* owner, Symbol* name) {
    auto* ref = new BufferRef;
    ref->owner = owner;
    ref->owner_serial = owner && owner->state ? owner->state->serial : 0;
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    bind(r, ref, name);
    poll_all(r);
    return ref;
}

void buffer_ref_set(BufferRef* ref, Symbol* name) {
    if (!ref) return;
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    bind(r, ref, name);
    poll_all(r);
}

Symbol* buffer_ref_name(const BufferRef* ref) {
    SampleBuffer* b = ref ? ref->target.load(std::memory_order_acquire) : nullptr;
    return b ? b->name : common_symbols().empty;
}

SampleBuffer* buffer_ref_get(const BufferRef* ref) {
    SampleBuffer* b = ref ? ref->target.load(std::memory_order_acquire) : nullptr;
    return b && b->current.load(std::memory_order_acquire) ? b : nullptr;
}

void buffer_ref_notify(BufferRef*, Symbol*, Symbol*, Object*, void*) {}

void buffer_ref_free(BufferRef* ref) {
    if (!ref) return;
    auto& r = registry();
    {
        std::lock_guard lock(r.mutex);
        bind(r, ref, nullptr);
    }
    delete ref;
}

// ---------------------------------------------------------------- registry

namespace runtime {

SampleBuffer* buffer_create(Symbol* name, std::int64_t frames, std::int64_t channels, double sample_rate,
                            std::string* error) {
    if (!name || !name->name[0]) {
        fail(error, "a buffer needs a name");
        return nullptr;
    }
    auto& r = registry();
    SampleBuffer* b;
    std::vector<Owner> owners;
    {
        std::lock_guard lock(r.mutex);
        b = record_for(r, name);
        poll_all(r);
        if (b->current.load(std::memory_order_relaxed)) {
            ++b->declarations;
            return b;
        }
        auto s = make_storage(frames, channels, sample_rate, error);
        if (!s) return nullptr;
        ++b->declarations;
        publish(b, std::move(s));
        owners = owners_of(b);
    }
    notify_owners(b, owners);
    return b;
}

void buffer_free(SampleBuffer* b) {
    if (!b) return;
    auto& r = registry();
    std::vector<Owner> owners;
    bool settled;
    {
        std::lock_guard lock(r.mutex);
        if (b->declarations == 0 || --b->declarations > 0) return;
        publish(b, nullptr);
        poll_all(r);
        settled = b->retired.empty();
        owners = owners_of(b);
    }
    after_change(b, owners, settled);
}

SampleBuffer* buffer_find(Symbol* name) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    poll_all(r);
    auto it = name ? r.by_name.find(name) : r.by_name.end();
    return it != r.by_name.end() && it->second->current.load(std::memory_order_relaxed) ? it->second.get() : nullptr;
}

namespace {
std::atomic<std::int64_t> g_sound_file_failures{0};
}

std::int64_t sound_file_failures() { return g_sound_file_failures.load(); }

int buffer_load_file(SampleBuffer* b, const std::filesystem::path& file, std::string* error) {
    if (!b) return fail(error, "no buffer");
    auto cannot = [&](const std::string& why) {
        g_sound_file_failures.fetch_add(1);
        return fail(error, "cannot read \"" + file.string() + "\": " + why);
    };
    // The file is read before the registry is locked.
    SF_INFO info{};
    SNDFILE* f = sf_open(file.c_str(), SFM_READ, &info);
    if (!f) return cannot(sf_strerror(nullptr));
    std::unique_ptr<SNDFILE, int (*)(SNDFILE*)> closer(f, sf_close);
    std::string why;
    auto s = make_storage(0, info.channels, static_cast<double>(info.samplerate), &why);
    if (!s) return cannot(why);
    std::error_code size_error;
    std::uintmax_t bytes = std::filesystem::file_size(file, size_error);
    if (size_error) bytes = 0;  // not a plain file: every frame is read as it arrives
    if (read_frames(f, info.frames, bytes, *s, &why) != 0) return cannot(why);
    return change(b, error, [&](const BufferStorage&) { return Next{std::move(s)}; });
}

int buffer_resize(SampleBuffer* b, std::int64_t frames, std::string* error) {
    return change(b, error, [&](const BufferStorage& cur) {
        if (frames == cur.frames) return Next{nullptr, true};
        return Next{reshaped(cur, frames, cur.channels, cur.rate, error)};
    });
}

int buffer_set_channels(SampleBuffer* b, std::int64_t channels, std::string* error) {
    return change(b, error, [&](const BufferStorage& cur) {
        if (channels == cur.channels) return Next{nullptr, true};
        return Next{reshaped(cur, cur.frames, channels, cur.rate, error)};
    });
}

int buffer_set_sample_rate(SampleBuffer* b, double sample_rate, std::string* error) {
    return change(b, error, [&](const BufferStorage& cur) {
        if (sample_rate == cur.rate) return Next{nullptr, true};
        return Next{reshaped(cur, cur.frames, cur.channels, sample_rate, error)};
    });
}

int buffer_write_samples(SampleBuffer* b, std::int64_t first_frame, std::span<const float> interleaved,
                         std::string* error) {
    return change(b, error, [&](const BufferStorage& cur) {
        auto size = static_cast<std::int64_t>(interleaved.size());
        if (size % cur.channels != 0) {
            fail(error, std::to_string(size) + " samples are not whole frames of " + std::to_string(cur.channels) +
                            " channels");
            return Next{};
        }
        std::int64_t frames = size / cur.channels;
        if (first_frame < 0 || first_frame > cur.frames - frames) {
            fail(error, "frames " + std::to_string(first_frame) + " to " + std::to_string(first_frame + frames) +
                            " lie outside the buffer's " + std::to_string(cur.frames) + " frames");
            return Next{};
        }
        if (frames == 0) return Next{nullptr, true};
        Next next{reshaped(cur, cur.frames, cur.channels, cur.rate, error)};
        if (next.storage)
            std::copy(interleaved.begin(), interleaved.end(),
                      next.storage->samples.get() + static_cast<std::size_t>(first_frame * cur.channels));
        return next;
    });
}

int buffer_clear(SampleBuffer* b, std::string* error) {
    return change(b, error,
                  [&](const BufferStorage& cur) { return Next{make_storage(cur.frames, cur.channels, cur.rate, error)}; });
}

std::int64_t set_buffer_sample_limit(std::int64_t samples) {
    // At most what a size_t of bytes can count, twice over (old and new storage).
    constexpr std::int64_t most = PTRDIFF_MAX / sizeof(float) / 2;
    return g_sample_limit.exchange(std::clamp<std::int64_t>(samples, 1, most), std::memory_order_relaxed);
}

void buffer_reclaim() {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    poll_all(r);
}

std::size_t buffer_retired_count() {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    std::size_t n = 0;
    for (auto& [name, b] : r.by_name) n += b->retired.size();
    return n;
}

std::size_t buffer_reference_count(Symbol* name) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    auto it = r.by_name.find(name);
    return it == r.by_name.end() ? 0 : it->second->refs.size();
}

}  // namespace runtime
}  // namespace host

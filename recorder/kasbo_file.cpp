// kasbo: track text files, the dictionary and JSON forms, "dump", "dictionary", and the data saved
// with the patcher ("embed").
//
// Text file: per track with events, the line "track <n>", one line "<delay> <content>" per event,
// and the line "end". Content: an int or float event its number; a list led by a number its atoms;
// anything else its selector and atoms (a list led by a symbol as "list ...", so it reads back as a
// list). Dictionary: "tracks" = one dictionary per track ({} when empty), each with "events"
// ({"time", "int" | "float" | "message" [+ "args"]}), "length", "loop" and "trackspeed".
//
// Where the behaviour is ours to choose, or the plain reading would go wrong, it goes like this:
//   - "track" is a header only as the first atom of a line, "end" ends a section only as a line of
//     its own; anywhere else they are plain symbols of an event.
//   - A header outside 1..count skips its section with "ignoring track <n>"; a stray "end" touches
//     no track. Lines of any length are read (the writer writes every event on one line).
//   - Delays are written as differences of the rounded start times, so that rounding does not add
//     up along a track.
//   - A track read from a file gets the recorded length of the sum of its delays (a line with a
//     delay only adds no event and no time); a section cut off by the end of the text or by an error
//     keeps what was read of it. Non-finite floats in a binary file are skipped like commas.
//   - An "int" or "float" event holds exactly one number: a line "<delay> int" without its number
//     is dropped with a warning, a "list" of one number reads as that number (as the writer gives
//     it back); in a dictionary a "message" int or float without its one number is no usable key.
//   - "read" at a track inlet reads that track's section (or dictionary) only.
//   - A file that is not found is reported ("kasbo: cannot find <name>") and changes nothing; a text
//     file without any section header empties the tracks as any read does and warns "kasbo: <name>
//     holds no tracks" (a JSON file without "tracks" warns the same and changes nothing).
//   - Names longer than 2047 characters are refused with "kasbo: file name longer than 2047
//     characters". A name given in a message may name a folder ("takes/a.txt": a.txt in the folder
//     takes of the default path, or an absolute folder); dialog answers never do.
//   - A failed write is reported ("kasbo: could not write <name>", after the host's reason) and
//     leaves the file fields and the old file as they were.
//   - A name of the recorder's JSON type (.tjson) or containing ".json" is written and read as JSON.
//   - The deferred "read", "write" and "writejson" carry the inlet they came in on.
//   - Values read from a dictionary are clamped like the messages that set them; entries that are
//     not dictionaries are skipped; at the left inlet a non-empty entry without "events" is no track
//     and is skipped.
//   - "dictionary" copies the registered dictionary (under its content lock, dictionary_copy_into)
//     and reads the copy, so it may run on the scheduler while "dump" rewrites it on the main thread.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "host/atomtext.h"
#include "host/console.h"
#include "host/dictionary.h"
#include "host/files.h"
#include "kasbo.h"

using host::Atom;
using host::Atoms;
using host::Symbol;

namespace {

struct FileSymbols {
    Symbol* time;
    Symbol* message;
    Symbol* args;
    Symbol* loop;
    Symbol* trackspeed;
    Symbol* kind;
    Symbol* content;
    Symbol* read;
    Symbol* write;
    Symbol* writejson;
    Symbol* dictionary;
};
FileSymbols s_fs{};

host::Object* obj(kasbo* x) { return host::as_object(x); }

template <class T>
void store(T& field, T v) {
    std::atomic_ref<T>(field).store(v, std::memory_order_relaxed);
}

double clamp_time(double v) { return std::clamp(v, -kKasboMaxTime, kKasboMaxTime); }
double clamp_speed(double v) { return std::clamp(v, kKasboMinSpeed, kKasboMaxSpeed); }
double clamp_timescale(double v) { return v > 0.0 ? std::clamp(v, kKasboMinTimescale, kKasboMaxTimescale) : 1.0; }
bool storable(const Atom& a) {
    return a.type == host::AtomType::integer || a.type == host::AtomType::symbol ||
           (a.type == host::AtomType::real && std::isfinite(a.v.f));
}

// ---- names and places ----

struct Place {
    std::string name;      // one component
    host::PathId path = 0;
    host::FileType type = 0;
};

bool name_fits(kasbo* x, Symbol* s) {
    if (std::strlen(s->name) <= host::kMaxFileNameLength) return true;
    host::error(obj(x), "kasbo: file name longer than %zu characters", host::kMaxFileNameLength);
    return false;
}

// A name typed by the user, split into its folder (relative to the default path, or absolute) and
// its file name.
Place place_of_name(std::string_view given) {
    Place p;
    const std::size_t slash = given.rfind('/');
    if (slash == std::string_view::npos) {
        p.name = std::string(given);
        p.path = host::path_default();
        return p;
    }
    std::filesystem::path folder(std::string(given.substr(0, slash == 0 ? 1 : slash)));
    if (folder.is_relative()) folder = host::path_folder(host::path_default()) / folder;
    p.name = std::string(given.substr(slash + 1));
    p.path = host::path_of_folder(folder);
    return p;
}

bool json_name(std::string_view name) {
    return name.find(".json") != std::string_view::npos ||
           host::file_type_of_extension(name) == host::kFileTypeTrackJson;
}

// ---- text writer ----

// kasbo_writeevent: one line. `start` is the event's start time (unrounded), `written` the rounded
// start of the event before; the delay written is the difference of the rounded starts.
void kasbo_writeevent(host::AtomVector& line, double start, double* written, Symbol* selector, Atoms atoms) {
    const host::CommonSymbols& cs = host::common_symbols();
    const double r = std::floor(start + 0.5);
    const double d = std::clamp(r - *written, -9.0e18, 9.0e18);
    *written = r;
    line.clear();
    line.push_back(Atom::of_int(static_cast<std::int64_t>(d)));
    if ((selector == cs.int_ || selector == cs.float_) && !atoms.empty()) {
        line.push_back(atoms[0]);
        return;
    }
    if (atoms.empty()) {
        line.push_back(Atom::of_symbol(selector));
        return;
    }
    if (selector != cs.list || !atoms[0].is_number()) line.push_back(Atom::of_symbol(selector));
    line.insert(line.end(), atoms.begin(), atoms.end());
}

// kasbo_writetrack: stops the track, then writes its section (nothing when it has no events).
void kasbo_writetrack(kasbo_rec* t, std::int64_t index, host::AtomText* text) {
    rec_stop(t);
    host::AtomVector line;
    bool header = false;
    double start = 0.0, written = 0.0;
    kasbo_trackvalues v;
    rec_foreachevent(t, &v, [&](double delay, Symbol* selector, Atoms atoms) {
        if (!header) {
            const Atom h[2] = {Atom::of_symbol(kasbo_symbols().track), Atom::of_int(index + 1)};
            host::atomtext_append_line(text, Atoms(h, 2));
            header = true;
        }
        start += delay;
        kasbo_writeevent(line, start, &written, selector, atoms);
        host::atomtext_append_line(text, line);
    });
    if (header) {
        const Atom e = Atom::of_symbol(kasbo_symbols().end);
        host::atomtext_append_line(text, Atoms(&e, 1));
    }
}

// ---- text reader ----

// An explicit selector as the writer would give it back: "int" and "float" hold exactly one number
// (false: no event), converted to their kind; a "list" of one number is an "int" or "float" event.
bool normalize(Symbol** selector, host::AtomVector& atoms) {
    const host::CommonSymbols& cs = host::common_symbols();
    const bool one = atoms.size() == 1 && atoms[0].is_number();
    if (*selector == cs.int_ || *selector == cs.float_) {
        if (!one) return false;
        atoms[0] = *selector == cs.int_ ? Atom::of_int(atoms[0].as_int()) : Atom::of_float(atoms[0].as_float());
        return true;
    }
    if (*selector == cs.list && one) *selector = atoms[0].type == host::AtomType::integer ? cs.int_ : cs.float_;
    return true;
}

// kasbo_readtracks, piece by piece: parses the sections into one event list per track, which
// `apply` then gives to the tracks, so that a file that fails to read part way changes nothing. With
// `only` >= 0 only that track's section is read. Used with the track set held.
class TrackReader {
public:
    TrackReader(kasbo* x, std::int64_t count, std::int64_t only, std::size_t expected)
        : x_(x), count_(count), only_(only), lists_(static_cast<std::size_t>(count)) {
        rec_blockpool_open(&pool_, expected);
    }
    ~TrackReader() {
        rec_eventlist_free(&list_);
        for (kasbo_eventlist& l : lists_) rec_eventlist_free(&l);
        rec_blockpool_close(&pool_);
    }
    TrackReader(const TrackReader&) = delete;
    TrackReader& operator=(const TrackReader&) = delete;

    // The next atoms of the text (separators included); false once reading has stopped.
    bool feed(Atoms atoms) {
        if (stopped_) return false;
        for (const Atom& a : atoms)
            if (!(a.type == host::AtomType::semicolon ? end_of_line() : take(a))) {
                stop();
                return false;
            }
        return true;
    }

    // Empties the tracks read into (all, or `only`) and gives them what was read. False when the text
    // held no section header.
    bool apply(const TrackSet& set) {
        stop();
        for (std::int64_t k = 0; k < std::min(count_, set.count()); ++k)
            if (only_ < 0 || k == only_) rec_replace(set.at(k), &lists_[static_cast<std::size_t>(k)]);
        return sections_;
    }

private:
    enum class Section { none, ignored, track };

    void stop() {
        if (stopped_) return;
        commit();
        stopped_ = true;
    }
    // The section read so far goes to its track's list (a later section of the same track replaces it).
    void commit() {
        if (section_ == Section::track) {
            kasbo_eventlist& l = lists_[static_cast<std::size_t>(c_)];
            rec_eventlist_free(&l);
            l = list_;
            list_ = kasbo_eventlist{};
        }
        rec_eventlist_free(&list_);
    }
    void forget() {
        first_ = true;
        header_ = headerdone_ = endline_ = havedelay_ = false;
        delay_ = 0.0;
        selector_ = nullptr;
        implied_ = false;
        atoms_.clear();
    }
    void value(const Atom& a, Symbol* own) {
        if (!selector_) {
            selector_ = own;
            implied_ = true;
        } else if (implied_) {
            selector_ = host::common_symbols().list;
        }
        atoms_.push_back(a);
    }

    // ";": the line ends (an event, a section end, or nothing). False: reading stops.
    bool end_of_line() {
        if (header_) return false;  // "track" without its number
        if (endline_) {
            commit();
            section_ = Section::none;
            c_ = -1;
        } else if (!headerdone_) {
            if (section_ == Section::none && !atoms_.empty()) {
                host::error(obj(x_), "no current track for event");
                return false;
            }
            if (selector_ && section_ != Section::ignored) {
                if (section_ == Section::none) {
                    host::warn(obj(x_), "track %ld doesn't exist", 0L);
                } else if (!implied_ && !normalize(&selector_, atoms_)) {
                    host::warn(obj(x_), "kasbo: track %lld: dropped \"%s\" without its one number",
                               static_cast<long long>(c_ + 1), selector_->name);
                } else if (kasbo_event* e = rec_event_make_pooled(&pool_, selector_, atoms_, delay_)) {
                    rec_eventlist_append(&list_, e);
                }
            }
        }
        forget();
        return true;
    }

    // "track <n>": the section of track n starts (or is ignored).
    void header(std::int64_t n) {
        commit();
        sections_ = true;
        c_ = -1;
        if (n < 1 || n > count_) {
            host::warn(obj(x_), "ignoring track %lld", static_cast<long long>(n));
            section_ = Section::ignored;
        } else if (only_ >= 0 && n - 1 != only_) {
            section_ = Section::ignored;
        } else {
            c_ = n - 1;
            section_ = Section::track;
            host::post(obj(x_), "Track %lld", static_cast<long long>(n));
        }
        header_ = false;
        headerdone_ = true;
    }

    // Any other atom of a line. False: reading stops.
    bool take(const Atom& a) {
        const host::CommonSymbols& cs = host::common_symbols();
        const KasboSymbols& ks = kasbo_symbols();
        if (a.type == host::AtomType::comma || a.type == host::AtomType::object) return true;
        if (a.type == host::AtomType::real && !std::isfinite(a.v.f)) return true;
        if (headerdone_) return true;
        if (endline_) {  // "end" followed by more on its line: not a section end
            host::error(obj(x_), "symbol %s when delta time expected", ks.end->name);
            return false;
        }
        if (header_) {
            if (a.type != host::AtomType::integer) return false;
            header(a.v.i);
            return true;
        }
        const bool atstart = first_;
        first_ = false;
        if (a.type == host::AtomType::symbol) {
            if (atstart && a.v.s == ks.track) {
                header_ = true;
                return true;
            }
            if (atstart && a.v.s == ks.end) {
                endline_ = true;
                return true;
            }
            if (!havedelay_) {
                host::error(obj(x_), "symbol %s when delta time expected", a.v.s->name);
                return false;
            }
            if (!selector_) {
                selector_ = a.v.s;
                implied_ = false;
            } else {
                if (implied_) selector_ = cs.list;
                atoms_.push_back(a);
            }
            return true;
        }
        if (a.type == host::AtomType::integer) {
            if (!havedelay_) {
                havedelay_ = true;
                delay_ = clamp_time(static_cast<double>(a.v.i));
            } else {
                value(a, cs.int_);
            }
            return true;
        }
        if (a.type == host::AtomType::real) {
            if (!havedelay_) return false;
            value(a, cs.float_);
        }
        return true;
    }

    kasbo* x_;
    std::int64_t count_;
    std::int64_t only_;
    std::vector<kasbo_eventlist> lists_;  // per track, what its last section gave
    kasbo_blockpool pool_;
    Section section_ = Section::none;
    bool sections_ = false;
    bool stopped_ = false;
    std::int64_t c_ = -1;
    kasbo_eventlist list_;  // the section being read
    // The line being read.
    bool first_ = true;        // no atom of this line seen yet
    bool header_ = false;      // the line began with "track": its number comes next
    bool headerdone_ = false;  // the rest of a header line is ignored
    bool endline_ = false;     // the line began with "end"
    bool havedelay_ = false;
    double delay_ = 0.0;
    Symbol* selector_ = nullptr;
    bool implied_ = false;
    host::AtomVector atoms_;
};

// ---- dictionary form ----

// kasbo_eventtodictionary
host::Dictionary* kasbo_eventtodictionary(double delay, Symbol* selector, Atoms atoms) {
    const host::CommonSymbols& cs = host::common_symbols();
    host::Dictionary* d = host::dictionary_new();
    host::dictionary_append_float(d, s_fs.time, delay);
    if (selector == cs.int_ && !atoms.empty()) {
        host::dictionary_append_int(d, cs.int_, atoms[0].as_int());
    } else if (selector == cs.float_ && !atoms.empty()) {
        host::dictionary_append_float(d, cs.float_, atoms[0].as_float());
    } else {
        host::dictionary_append_symbol(d, s_fs.message, selector);
        if (!atoms.empty()) host::dictionary_append_atoms(d, s_fs.args, atoms);
    }
    return d;
}

// kasbo_tracktodictionary: a new dictionary (owned by the caller); empty for a track without events.
host::Dictionary* kasbo_tracktodictionary(kasbo_rec* t) {
    host::Dictionary* d = host::dictionary_new();
    host::AtomVector events;
    kasbo_trackvalues v;
    rec_foreachevent(t, &v, [&](double delay, Symbol* selector, Atoms atoms) {
        events.push_back(host::atom_of_dictionary(kasbo_eventtodictionary(delay, selector, atoms)));
    });
    if (events.empty()) return d;
    host::dictionary_append_atoms(d, kasbo_symbols().events, events);
    host::dictionary_append_float(d, kasbo_symbols().length, v.length);
    host::dictionary_append_int(d, s_fs.loop, v.loop);
    host::dictionary_append_float(d, s_fs.trackspeed, v.trackspeed);
    return d;
}

// The track dictionaries of all tracks, new (the caller or the dictionary they go into owns them).
host::AtomVector track_dictionaries(kasbo* x) {
    TrackSet set(x);
    host::AtomVector tracks;
    for (std::int64_t k = 0; k < set.count(); ++k)
        tracks.push_back(host::atom_of_dictionary(kasbo_tracktodictionary(set.at(k))));
    return tracks;
}

// The top-level dictionary of all tracks.
host::Dictionary* tracks_dictionary(kasbo* x) {
    host::Dictionary* d = host::dictionary_new();
    host::dictionary_append_atoms(d, kasbo_symbols().tracks, track_dictionaries(x));
    return d;
}

// kasbo_dictionarytoevent: a new block (null when out of memory).
kasbo_event* kasbo_dictionarytoevent(const host::Dictionary* v) {
    const host::CommonSymbols& cs = host::common_symbols();
    double delay = 0.0;
    host::dictionary_get_float(v, s_fs.time, &delay);
    delay = std::isfinite(delay) ? clamp_time(delay) : 0.0;
    Symbol* message = nullptr;
    Atoms args;
    if (host::dictionary_get_atoms(v, s_fs.args, &args) != 0) args = {};
    const bool one = args.size() == 1 && args[0].is_number();
    if (host::dictionary_get_symbol(v, s_fs.message, &message) == 0 &&
        ((message != cs.int_ && message != cs.float_) || one)) {
        if (message == cs.int_ || message == cs.float_) {
            const Atom a = message == cs.int_ ? Atom::of_int(args[0].as_int()) : Atom::of_float(args[0].as_float());
            return rec_event_make(message, Atoms(&a, 1), delay);
        }
        if (std::all_of(args.begin(), args.end(), storable)) return rec_event_make(message, args, delay);
        host::AtomVector kept;
        for (const Atom& a : args)
            if (storable(a)) kept.push_back(a);
        return rec_event_make(message, kept, delay);
    }
    std::int64_t i = 0;
    if (host::dictionary_get_int(v, cs.int_, &i) == 0 && !host::dictionary_entry_is_array(v, cs.int_)) {
        Atoms raw;
        host::dictionary_get_atoms(v, cs.int_, &raw);
        if (!raw.empty() && raw[0].type == host::AtomType::integer) {
            const Atom a = Atom::of_int(i);
            return rec_event_make(cs.int_, Atoms(&a, 1), delay);
        }
    }
    double f = 0.0;
    if (host::dictionary_get_float(v, cs.float_, &f) != 0 || !std::isfinite(f)) f = 0.0;
    const Atom a = Atom::of_float(f);
    return rec_event_make(cs.float_, Atoms(&a, 1), delay);
}

// kasbo_dictionarytotrack: replaces track t's events; the values present are set, clamped like
// the messages that set them.
void kasbo_dictionarytotrack(kasbo_rec* t, const host::Dictionary* d) {
    kasbo_eventlist list;
    Atoms events;
    if (host::dictionary_get_atoms(d, kasbo_symbols().events, &events) == 0) {
        for (const Atom& a : events) {
            const host::Dictionary* v = host::dictionary_from_atom(a);
            if (!v) continue;
            if (kasbo_event* e = kasbo_dictionarytoevent(v)) rec_eventlist_append(&list, e);
        }
    }
    rec_replace(t, &list);
    double f = 0.0;
    std::int64_t i = 0;
    if (host::dictionary_get_float(d, kasbo_symbols().timescale, &f) == 0 && std::isfinite(f))
        rec_set_timescale(t, clamp_timescale(f));
    if (host::dictionary_get_float(d, s_fs.trackspeed, &f) == 0 && std::isfinite(f))
        rec_set_trackspeed(t, clamp_speed(f), host::relaxed_load(t->owner->speed));
    if (host::dictionary_get_int(d, s_fs.loop, &i) == 0) rec_set_loop(t, i != 0);
    if (host::dictionary_get_float(d, kasbo_symbols().length, &f) == 0 && std::isfinite(f))
        rec_length(t, std::min(f, kKasboMaxTime));
}

bool is_track_dictionary(const host::Dictionary* d) {
    return host::dictionary_has_key(d, kasbo_symbols().events);
}

// kasbo_readfromdictionary: all tracks from a top-level dictionary, or (only >= 0) that track.
// False when it holds no "tracks" (nothing is changed then).
bool kasbo_readfromdictionary(kasbo* x, const host::Dictionary* d, std::int64_t only) {
    Atoms tracks;
    if (host::dictionary_get_atoms(d, kasbo_symbols().tracks, &tracks) != 0 || tracks.empty()) return false;
    TrackSet set(x);
    const std::int64_t count = set.count();
    const auto m = static_cast<std::int64_t>(tracks.size());
    if (only < 0 && m > count)
        host::warn(obj(x), "data contains %lld tracks, reading first %lld", static_cast<long long>(m),
                   static_cast<long long>(count));
    for (std::int64_t i = 0; i < std::min(m, count); ++i) {
        if (only >= 0 && i != only) continue;
        const host::Dictionary* t = host::dictionary_from_atom(tracks[static_cast<std::size_t>(i)]);
        if (!t) continue;
        if (host::dictionary_size(t) != 0 && !is_track_dictionary(t)) continue;  // a status report
        kasbo_dictionarytotrack(set.at(i), t);
    }
    return true;
}

// ---- files ----

void set_file_fields(kasbo* x, Symbol* name, host::PathId path, bool json) {
    store(x->filename, name);
    store(x->filepath, path);
    store(x->filejson, static_cast<std::int8_t>(json));
    store(x->hasfile, static_cast<std::int8_t>(1));
}

// kasbo_writefile: writes all tracks as text (stopping them) or as JSON. `shown` is the name as
// the user gave it.
void kasbo_writefile(kasbo* x, Symbol* shown, const Place& p, bool json) {
    int rc = -1;
    if (json) {
        host::Dictionary* d = tracks_dictionary(x);
        rc = host::dictionary_write_json(obj(x), d, p.name.c_str(), p.path);
        host::dictionary_free(d);
    } else {
        host::AtomText* text = host::atomtext_new();
        {
            TrackSet set(x);
            for (std::int64_t k = 0; k < set.count(); ++k) kasbo_writetrack(set.at(k), k, text);
        }
        rc = host::atomtext_write(obj(x), text, p.name.c_str(), p.path, host::AtomFileForm::text);
        host::atomtext_free(text);
    }
    if (rc != 0) {
        host::error(obj(x), "kasbo: could not write %s", shown->name);
        return;
    }
    set_file_fields(x, shown, p.path, json);
}

// Deferred calls carry the inlet first, then the name.
struct Request {
    std::int64_t inlet = 0;
    Symbol* name = nullptr;
};
Request request_of(Atoms args) {
    Request r;
    r.name = host::common_symbols().empty;
    if (!args.empty()) r.inlet = args[0].as_int();
    if (args.size() > 1 && args[1].is_symbol()) r.name = args[1].v.s;
    return r;
}

void kasbo_dowrite(kasbo* x, Symbol*, Atoms args) {
    const Request r = request_of(args);
    if (!name_fits(x, r.name)) return;
    if (r.name == host::common_symbols().empty) {
        const host::FileType types[2] = {host::kFileTypeGenericText, host::kFileTypeTrackJson};
        auto ref = host::save_dialog("Untitled.txt", types, true);
        if (!ref) return;
        kasbo_writefile(x, host::intern(ref->name), Place{ref->name, ref->path, ref->type},
                        ref->type == host::kFileTypeTrackJson);
        return;
    }
    kasbo_writefile(x, r.name, place_of_name(r.name->name), json_name(r.name->name));
}

void kasbo_dowritejson(kasbo* x, Symbol*, Atoms args) {
    const Request r = request_of(args);
    if (!name_fits(x, r.name)) return;
    if (r.name == host::common_symbols().empty) {
        const host::FileType types[1] = {host::kFileTypeJson};
        auto ref = host::save_dialog("Untitled.json", types, true);
        if (!ref) return;
        kasbo_writefile(x, host::intern(ref->name), Place{ref->name, ref->path, ref->type}, true);
        return;
    }
    kasbo_writefile(x, r.name, place_of_name(r.name->name), true);
}

constexpr host::FileType kReadTypes[5] = {host::kFileTypeText, host::kFileTypeAtomBinary, host::kFileTypeGenericText,
                                          host::kFileTypeTrackJson, host::kFileTypeJson};

// A file to read: by dialog, in the folder a typed name gives (relative to the default path), or on
// the search path.
std::optional<Place> find_file(Symbol* name) {
    if (name == host::common_symbols().empty) {
        auto ref = host::open_dialog(kReadTypes);
        if (!ref) return std::nullopt;
        return Place{ref->name, ref->path, ref->type};
    }
    std::string_view given = name->name;
    if (given.find('/') != std::string_view::npos) {
        Place p = place_of_name(given);
        const std::filesystem::path file = host::path_file(p.path, p.name);
        std::error_code ec;
        if (!file.empty() && std::filesystem::is_regular_file(file, ec)) {
            p.type = host::file_type_of_file(file);
            if (std::find(std::begin(kReadTypes), std::end(kReadTypes), p.type) != std::end(kReadTypes)) return p;
        }
    }
    auto ref = host::locate_file(given, kReadTypes);
    if (!ref) return std::nullopt;
    return Place{ref->name, ref->path, ref->type};
}

void kasbo_doread(kasbo* x, Symbol*, Atoms args) {
    const Request r = request_of(args);
    if (!name_fits(x, r.name)) return;
    const auto p = find_file(r.name);
    if (!p) {
        if (r.name != host::common_symbols().empty) host::error(obj(x), "kasbo: cannot find %s", r.name->name);
        return;  // a cancelled dialog says nothing
    }
    Symbol* shown = r.name == host::common_symbols().empty ? host::intern(p->name) : r.name;
    const std::int64_t only = r.inlet > 0 ? r.inlet - 1 : -1;
    const bool json = p->type == host::kFileTypeTrackJson || p->type == host::kFileTypeJson || json_name(p->name);
    store(x->filename, shown);
    if (json) {
        host::Dictionary* d = host::dictionary_read_json(obj(x), p->name.c_str(), p->path);
        if (!d) {
            host::error(obj(x), "error reading %s", shown->name);
            return;
        }
        if ((only < 0 || only < std::atomic_ref<std::int64_t>(x->count).load()) && !kasbo_readfromdictionary(x, d, only))
            host::warn(obj(x), "kasbo: %s holds no tracks", shown->name);
        host::dictionary_free(d);
        return;
    }
    const bool binary = p->type == host::kFileTypeAtomBinary;
    {
        TrackSet set(x);
        const std::int64_t count = set.count();
        std::error_code ec;
        const std::uintmax_t bytes = std::filesystem::file_size(host::path_file(p->path, p->name), ec);
        // The blocks take about six times the text of a typical file; more only adds a region.
        const std::size_t expected = ec ? 0 : static_cast<std::size_t>(std::min<std::uintmax_t>(bytes, 1u << 28)) * 6;
        TrackReader reader(x, count, only, expected);
        const bool reading = only < count;
        if (host::atomtext_read_pieces(obj(x), p->name.c_str(), p->path,
                                       binary ? host::AtomFileForm::binary : host::AtomFileForm::text,
                                       [&](Atoms atoms) { return !reading || reader.feed(atoms); }) != 0) {
            host::error(obj(x), "cannot read %s", shown->name);
            return;
        }
        if (reading && !reader.apply(set)) host::warn(obj(x), "kasbo: %s holds no tracks", shown->name);
    }
    store(x->filebinary, static_cast<std::int8_t>(binary));
}

// "read", "write", "writejson": deferred to the main thread with the inlet they came in on.
template <auto F>
void defer_file(kasbo* x, Symbol* s, Atoms args) {
    Atom a[2] = {Atom::of_int(host::current_inlet(obj(x))), Atom::of_symbol(host::common_symbols().empty)};
    if (!args.empty() && args[0].is_symbol()) a[1] = args[0];
    host::defer_low<F>(obj(x), s, Atoms(a, 2));
}
void kasbo_read(kasbo* x, Symbol* s, Atoms args) { defer_file<kasbo_doread>(x, s, args); }
void kasbo_write(kasbo* x, Symbol* s, Atoms args) { defer_file<kasbo_dowrite>(x, s, args); }
void kasbo_writejson(kasbo* x, Symbol* s, Atoms args) { defer_file<kasbo_dowritejson>(x, s, args); }

// ---- "dump", "dictionary", saved data ----

void kasbo_dump(kasbo* x) {
    host::Dictionary* d = tracks_dictionary(x);
    host::dictionary_append_symbol(d, s_fs.kind, s_fs.content);
    host::dictionary_copy_into(d, x->dumpdict);
    host::dictionary_free(d);
    KasboSendScope scope(x);  // no lock held while the name is sent (the lock rule, kasbo.h)
    const Atom a = Atom::of_symbol(x->dumpname);
    host::send_message(x->infooutlet, s_fs.dictionary, Atoms(&a, 1));
}

void kasbo_dictionary(kasbo* x, Symbol* name) {
    if (!name) return;
    host::Dictionary* found = host::dictionary_find(name);
    if (!found) return;
    host::Dictionary* d = host::dictionary_new();
    host::dictionary_copy_into(found, d);  // under the content locks: "dump" may rewrite it meanwhile
    host::dictionary_release(found);
    const std::int64_t inlet = host::current_inlet(obj(x));
    if (inlet <= 0) {
        kasbo_readfromdictionary(x, d, -1);
    } else if (!is_track_dictionary(d)) {
        host::error(obj(x), "%s: expecting track dictionary", name->name);
    } else {
        TrackSet set(x);
        if (inlet <= set.count()) kasbo_dictionarytotrack(set.at(inlet - 1), d);
    }
    host::dictionary_free(d);
}

void kasbo_appendtodictionary(kasbo* x, host::Dictionary* d) {
    if (!host::relaxed_load(x->embed)) return;
    host::dictionary_append_atoms(d, kasbo_symbols().tracks, track_dictionaries(x));
}

}  // namespace

void kasbo_restore(kasbo* x) {
    host::Dictionary* d = host::saved_data();
    if (d) kasbo_readfromdictionary(x, d, -1);
}

void kasbo_file_setup(host::Class* c) {
    using host::intern;
    s_fs = {intern("time"),  intern("message"), intern("args"),      intern("loop"),
            intern("trackspeed"), intern("kind"), intern("content"), intern("read"),
            intern("write"), intern("writejson"), intern("dictionary")};
    host::class_add_method<kasbo_read>(c, "read");
    host::class_add_method<kasbo_write>(c, "write");
    host::class_add_method<kasbo_writejson>(c, "writejson");
    host::class_add_method<kasbo_dump>(c, "dump");
    host::class_add_method<kasbo_dictionary>(c, "dictionary");
    host::class_add_method<kasbo_appendtodictionary>(c, "appendtodictionary");
    host::class_method_doc(c, "read", "[name]: loads a text or JSON file; \"kasbo: cannot find <name>\" changes nothing, \"kasbo: <name> holds no tracks\" warns of a file without tracks");
    host::class_method_doc(c, "write", "[name]: saves the tracks as text (or JSON for a .json name), stopping them");
    host::class_method_doc(c, "writejson", "[name]: saves the tracks as JSON");
    host::class_method_doc(c, "dump", "fills the content dictionary and sends its name");
    host::class_method_doc(c, "dictionary", "<name>: loads the tracks from a registered dictionary");
    host::Attribute* a = host::class_add_attribute<&kasbo::embed>(c, "embed");
    host::attr_set_meta(a, "label", host::translate("Save Data with Patcher"));
    host::attr_set_meta(a, "style", "onoff");
    host::attr_set_meta(a, "save", "1");
}

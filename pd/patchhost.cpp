// patchhost for Pd: a Pd library that runs the project's objects inside Pure Data. One runtime per Pd
// process serves every open patch; each Pd box of one of our classes owns one of our objects.
//
// Everything here runs on Pd's one scheduler thread: object creation, messages, "dsp" and the DSP
// routine (Pd computes its blocks on the thread that runs its clocks). That thread plays our main
// thread and, inside the DSP routine, our audio thread (host/embed.h).
//
// Time: our logical time is Pd's logical time in ms. One Pd clock is kept armed at our next
// scheduler event and runs the scheduler exactly up to that event's time. Pd computes its blocks
// once per DSP tick (64 samples) with its logical time already at the tick's end, so a block starts
// at the tick's start (a block~ larger than the tick is computed in the first tick of its period;
// smaller ones run several times per tick, one after the other). What a perform routine schedules
// inside a block goes out at the earliest time Pd allows: clock settings and values due before
// Pd's time from a Pd clock set to "now" after the block (at most one tick later than in our
// runner), values due later at their own time, each in time order.
#include <m_pd.h>
extern "C" {
#include <g_canvas.h>
#include <s_stuff.h>  // sys_havegui, sys_printtostderr
int ugen_getsortno(void);  // Pd's, not in its headers: counts the DSP compiles
}

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <dlfcn.h>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "host/buffer_registry.h"
#include "host/compiler.h"
#include "host/console.h"
#include "host/dictionary.h"
#include "host/embed.h"
#include "host/host.h"
#include "host/ports.h"
#include "host/runtime.h"
#include "host/runtime_services.h"

namespace {

namespace fs = std::filesystem;

// The classes offered in Pd: every deliverable and the runtime boxes they need there. Pd's own
// boxes (print, metro, arrays ...) stand for everything else.
constexpr const char* kOffered[] = {"tundal~", "mcs.tundal~", "kasbo",   "wendra~",  "brelling~",
                                    "vorzat~", "sarnet~",     "==~",     "holvin~",  "dirkel~",
                                    "samples~", "transport",  "quonda~", "plinder~", "plout~"};

struct t_ph;

// ---------------------------------------------------------------- the runtime's clock in Pd

struct Bridge {
    t_clock* events = nullptr;  // armed at our next scheduler event
    t_clock* after_block = nullptr;  // set from the DSP routine: values and clock settings it left
    bool after_block_set = false;
    t_clock* values = nullptr;  // armed at the next value a perform routine scheduled past Pd's time
    double tick_ms = 0;  // one Pd DSP tick
    double tick_units = 0;  // the same in Pd's clock units
    double armed_ms = -1;  // the event time `events` is armed for
    double units_per_ms = 0;  // Pd's clock units per millisecond
    int depth = 0;  // calls into the runtime in progress (a Pd outlet may call back into us)
    std::unordered_map<const host::Object*, t_ph*> owners;  // console lines find their Pd object
    t_ph* creating = nullptr;  // the Pd object whose runtime object is being made
    const t_canvas* file_context = nullptr;  // the canvas whose folders the file services search now
    // The message being delivered from Pd (a file dialog it opens answers with the same message).
    t_ph* current = nullptr;
    t_symbol* current_selector = nullptr;
    int current_inlet = 0;
};
Bridge g;

double pd_now_ms() { return clock_gettimesince(0); }
bool dsp_on() { return canvas_dspstate != 0; }

void rearm() {
    double t = host::runtime::next_event_time();
    if (t < 0) {
        clock_unset(g.events);
        g.armed_ms = -1;
        return;
    }
    if (t == g.armed_ms) return;
    g.armed_ms = t;
    clock_set(g.events, t * g.units_per_ms);  // a time already past fires at once
}

// While Pd's DSP runs, the work that messages and clocks queue for the main thread runs after the
// block that holds their time, as in our render (events, the vector, its values, then the queue):
// from the after-block clock, armed for the end of the current DSP tick if no DSP routine of ours
// arms it first.
void after_this_block() {
    if (g.after_block_set) return;
    g.after_block_set = true;
    const double now = clock_getlogicaltime();
    double end = (std::floor(now / g.tick_units) + 1) * g.tick_units;
    if (end <= now) end += g.tick_units;  // rounding: never the current time
    clock_set(g.after_block, end);
}

// Marks the runtime busy while it lives: a message that reaches one of our boxes meanwhile (our
// outlet reaching a Pd box that sends back) only runs, without moving the runtime's time.
class InRuntime {
public:
    InRuntime() : outermost_(g.depth++ == 0) {}
    ~InRuntime() { --g.depth; }
    InRuntime(const InRuntime&) = delete;
    InRuntime& operator=(const InRuntime&) = delete;
    bool outermost() const { return outermost_; }

private:
    bool outermost_;
};

// A call into the runtime from Pd: brings the runtime to Pd's time first, and runs the queued work
// and re-arms our clock after.
class RuntimeCall {
public:
    RuntimeCall() {
        if (busy_.outermost()) host::runtime::advance_to(pd_now_ms(), dsp_on());
    }
    ~RuntimeCall() {
        if (!busy_.outermost()) return;
        if (dsp_on()) after_this_block();
        else host::runtime::run_queued();
        rearm();
    }
    RuntimeCall(const RuntimeCall&) = delete;
    RuntimeCall& operator=(const RuntimeCall&) = delete;
    bool outermost() const { return busy_.outermost(); }

private:
    InRuntime busy_;
};

void events_tick(void*) {
    const double target = std::max(g.armed_ms, pd_now_ms());
    g.armed_ms = -1;
    {
        InRuntime busy;
        host::runtime::advance_to(target, dsp_on());
    }
    if (dsp_on()) after_this_block();
    rearm();
}

void deliver_scalars();
void refresh_arrays();

void send_values() {
    {
        InRuntime busy;
        host::runtime::advance_to(pd_now_ms(), dsp_on());
        host::runtime::deliver_values(pd_now_ms());
    }
    const double next = host::runtime::next_value_time();
    if (next >= 0) clock_set(g.values, next * g.units_per_ms);
    else clock_unset(g.values);
}

void after_block_tick(void*) {
    g.after_block_set = false;
    send_values();
    refresh_arrays();
    deliver_scalars();  // each one a message from Pd at this time
    rearm();
}

void values_tick(void*) {
    send_values();
    rearm();
}

// ---------------------------------------------------------------- atoms both ways

// Pd has one number type: a float holding an integral value in our int's range (-2^63 to 2^63
// exclusive) arrives as int, anything else as float (this decides, for one, what kasbo records).
host::Atom from_pd_atom(const t_atom& a) {
    if (a.a_type == A_FLOAT) {
        const double f = a.a_w.w_float;
        if (std::floor(f) == f && f >= -9223372036854775808.0 && f < 9223372036854775808.0)
            return host::Atom::of_int(static_cast<std::int64_t>(f));
        return host::Atom::of_float(f);
    }
    if (a.a_type == A_SYMBOL) return host::Atom::of_symbol(host::intern(a.a_w.w_symbol->s_name));
    if (a.a_type == A_SEMI) return host::Atom::semicolon();
    if (a.a_type == A_COMMA) return host::Atom::comma();
    return host::Atom::of_symbol(host::intern("$"));  // an unexpanded $ argument
}

host::AtomVector from_pd(int argc, const t_atom* argv) {
    host::AtomVector v;
    v.reserve(static_cast<std::size_t>(argc));
    for (int k = 0; k < argc; ++k) v.push_back(from_pd_atom(argv[k]));
    return v;
}

void to_pd(host::Atoms a, std::vector<t_atom>* out) {
    out->resize(a.size());
    for (std::size_t k = 0; k < a.size(); ++k) {
        t_atom& d = (*out)[k];
        if (a[k].is_symbol()) SETSYMBOL(&d, gensym(a[k].v.s->name));
        else if (a[k].is_number()) SETFLOAT(&d, static_cast<t_float>(a[k].as_float()));
        else if (a[k].type == host::AtomType::semicolon) SETSEMI(&d);
        else if (a[k].type == host::AtomType::comma) SETCOMMA(&d);
        else SETSYMBOL(&d, gensym(a[k].type == host::AtomType::object && a[k].v.o ? host::object_class_name(a[k].v.o)->name : "object"));
    }
}

// ---------------------------------------------------------------- our outlets to Pd outlets

// A no-box object per message outlet, connected to it, that sends what arrives out of a Pd outlet.
host::Class* g_tap_class = nullptr;
t_outlet* g_tap_pending = nullptr;
struct tap {
    host::Object head;
    t_outlet* out;
};
tap* tap_new(host::Symbol*, host::Atoms) {
    auto* t = host::object_alloc<tap>(g_tap_class);
    if (t) t->out = g_tap_pending;
    return t;
}
void tap_free(tap*) {}
void tap_bang(tap* t) { outlet_bang(t->out); }
void tap_int(tap* t, std::int64_t v) { outlet_float(t->out, static_cast<t_float>(v)); }
void tap_float(tap* t, double v) { outlet_float(t->out, static_cast<t_float>(v)); }
void tap_list(tap* t, host::Symbol*, host::Atoms a) {
    std::vector<t_atom> v;
    to_pd(a, &v);
    outlet_list(t->out, &s_list, static_cast<int>(v.size()), v.data());
}
void tap_anything(tap* t, host::Symbol* s, host::Atoms a) {
    std::vector<t_atom> v;
    to_pd(a, &v);
    outlet_anything(t->out, gensym(s->name), static_cast<int>(v.size()), v.data());
}

void tap_setup() {
    g_tap_class = host::class_new<tap_new, tap_free>("patchhost.tap");
    host::class_add_method<tap_bang>(g_tap_class, "bang");
    host::class_add_method<tap_int>(g_tap_class, "int");
    host::class_add_method<tap_float>(g_tap_class, "float");
    host::class_add_method<tap_list>(g_tap_class, "list");
    host::class_add_method<tap_anything>(g_tap_class, "anything");
    host::class_register(g_tap_class, host::Namespace::nobox);
}

// ---------------------------------------------------------------- the Pd object

struct t_proxy {
    t_pd pd;
    t_ph* owner;
    int inlet;
};

// What a Pd box of ours holds besides Pd's header (allocated apart: Pd zero-fills its own record).
struct Impl {
    host::Object* o = nullptr;
    t_canvas* canvas = nullptr;
    int signal_inlets = 0;
    int signal_outputs = 0;  // Pd signal outlets: one per channel of each signal outlet
    std::vector<t_proxy*> proxies;
    std::vector<host::Object*> taps;
    std::vector<int> our_outlet;  // per Pd outlet, the outlet of ours it stands for
    // DSP state, rebuilt at every "dsp"; the DSP routine only reads it.
    bool player = false;  // tundal~ or mcs.tundal~: may play a Pd array
    host::runtime::ObjectChain* chain = nullptr;
    std::vector<t_sample*> pd_in;  // Pd's input vectors (their first samples are the scalars)
    std::vector<std::int16_t> counts;  // signal connections per inlet, then per outlet (count_connections)
    std::vector<bool> connected;  // per signal inlet
    std::vector<t_float> scalar;  // last scalar of each unconnected secondary signal inlet
    std::vector<std::uint8_t> scalar_changed;
    bool scalars_pending = false;
    std::int64_t frames = 0;
};

struct t_ph {
    t_object x_obj;
    t_float x_f;
    Impl* impl;
};

std::vector<t_ph*> g_scalar_owners;  // objects whose DSP routine saw a new scalar (reserved at "dsp")

bool is_player(t_ph* x) { return x->impl->player; }

// Files named by a box resolve beside the patch that holds it, then along Pd's search path (its
// "declare -path" folders, then Pd's own): the patch's folder becomes the runtime's default path,
// Pd's path its search path, whenever a message reaches a box of another patch.
int add_search_folder(const char* path, void* user) {
    static_cast<std::vector<fs::path>*>(user)->emplace_back(path);
    return 0;
}

void set_file_context(const t_canvas* canvas) {
    if (!canvas || canvas == g.file_context) return;
    g.file_context = canvas;
    host::runtime::set_default_path(canvas_getdir(canvas)->s_name);
    std::vector<fs::path> folders;
    canvas_path_iterate(canvas, add_search_folder, &folders);
    host::runtime::set_search_paths(std::move(folders));
}

// ---------------------------------------------------------------- Pd arrays as buffers

// `tundal~ set NAME` (or the name as its argument) with no buffer of that name but a Pd array of
// it: the array's content is declared as a one-channel buffer of that name at Pd's rate. The
// buffer is a copy, refreshed after every Pd DSP tick when the array was resized or moved (and on
// every "set"), so an array resized or deleted while it plays never leaves a player reading freed
// memory: a deleted array's buffer goes, and its players fall silent.
struct ArrayMirror {
    t_symbol* name;
    host::SampleBuffer* buffer;  // our declaration, dropped with the last user
    int size = -1;
    t_word* words = nullptr;
    std::vector<t_ph*> users;
};
std::vector<ArrayMirror> g_mirrors;

t_garray* find_array(t_symbol* name) { return reinterpret_cast<t_garray*>(pd_findbyclass(name, garray_class)); }

void copy_array(ArrayMirror& mirror, t_garray* a) {
    int size = 0;
    t_word* words = nullptr;
    if (!garray_getfloatwords(a, &size, &words)) return;
    mirror.size = size;
    mirror.words = words;
    std::vector<float> samples(static_cast<std::size_t>(size));
    for (int i = 0; i < size; ++i) samples[static_cast<std::size_t>(i)] = words[i].w_float;
    std::string why;
    if (host::runtime::buffer_resize(mirror.buffer, size, &why) != 0 ||
        host::runtime::buffer_write_samples(mirror.buffer, 0, samples, &why) != 0)
        pd_error(nullptr, "patchhost: array %s: %s", mirror.name->s_name, why.c_str());
}

void drop_array_user(t_ph* x) {
    for (std::size_t k = 0; k < g_mirrors.size(); ++k) {
        auto& users = g_mirrors[k].users;
        users.erase(std::remove(users.begin(), users.end(), x), users.end());
        if (users.empty()) {
            host::runtime::buffer_free(g_mirrors[k].buffer);
            g_mirrors.erase(g_mirrors.begin() + static_cast<std::ptrdiff_t>(k));
            --k;
        }
    }
}

// Before `x` binds to `name`: declares the array's buffer when the name is an array's only.
void bind_array(t_ph* x, t_symbol* name) {
    drop_array_user(x);
    for (ArrayMirror& mirror : g_mirrors)
        if (mirror.name == name) {
            mirror.users.push_back(x);
            if (t_garray* a = find_array(name)) copy_array(mirror, a);
            return;
        }
    if (host::runtime::buffer_find(host::intern(name->s_name))) return;  // a samples~ of that name
    t_garray* a = find_array(name);
    if (!a) return;
    std::string why;
    host::SampleBuffer* b = host::runtime::buffer_create(host::intern(name->s_name), 0, 1, sys_getsr(), &why);
    if (!b) {
        pd_error(nullptr, "patchhost: array %s: %s", name->s_name, why.c_str());
        return;
    }
    g_mirrors.push_back(ArrayMirror{name, b, -1, nullptr, {x}});
    copy_array(g_mirrors.back(), a);
}

// After each DSP tick: arrays resized, moved or deleted since.
void refresh_arrays() {
    for (std::size_t k = 0; k < g_mirrors.size(); ++k) {
        ArrayMirror& mirror = g_mirrors[k];
        t_garray* a = find_array(mirror.name);
        if (!a) {
            host::runtime::buffer_free(mirror.buffer);
            g_mirrors.erase(g_mirrors.begin() + static_cast<std::ptrdiff_t>(k));
            --k;
            continue;
        }
        int size = 0;
        t_word* words = nullptr;
        if (garray_getfloatwords(a, &size, &words) && (size != mirror.size || words != mirror.words)) copy_array(mirror, a);
    }
}

bool is_player(t_ph* x);

t_symbol* g_set = nullptr;

// What does not translate into Pd: messages refused with a console line instead of reaching the
// object. Pd boxes keep the inlets and outlets they were made with, so a recorder cannot be
// resized in place; and binding needs scripting names, which Pd patches do not have.
struct Untranslated {
    const char* cls;
    const char* selector;  // a message, or "@name" for a creation argument
    const char* why;
};
constexpr Untranslated kUntranslated[] = {
    {"kasbo", "kasbo", "a box cannot be resized in Pd (its inlets and outlets are fixed): retype it as [kasbo N]"},
    {"kasbo", "bindto", "binding to named objects needs scripting names, which Pd patches do not have"},
    {"kasbo", "@bindto", "binding to named objects needs scripting names, which Pd patches do not have"},
};

const Untranslated* untranslated(const char* cls, const char* selector) {
    for (const Untranslated& u : kUntranslated)
        if (std::strcmp(u.cls, cls) == 0 && std::strcmp(u.selector, selector) == 0) return &u;
    return nullptr;
}

// The creation arguments without the "@name values" settings that do not translate (each with a
// console line).
host::AtomVector creation_arguments(t_symbol* cls, int argc, t_atom* argv) {
    host::AtomVector all = from_pd(argc, argv), kept;
    for (std::size_t k = 0; k < all.size(); ++k) {
        const Untranslated* u = all[k].is_symbol() ? untranslated(cls->s_name, all[k].v.s->name) : nullptr;
        if (!u) {
            kept.push_back(all[k]);
            continue;
        }
        pd_error(nullptr, "%s: %s ignored: %s", cls->s_name, u->selector, u->why);
        while (k + 1 < all.size() && !(all[k + 1].is_symbol() && all[k + 1].v.s->name[0] == '@')) ++k;
    }
    return kept;
}

void deliver(t_ph* x, int inlet, t_symbol* s, int argc, t_atom* argv) {
    if (const Untranslated* u = inlet == 0 ? untranslated(class_getname(pd_class(&x->x_obj.ob_pd)), s->s_name) : nullptr) {
        pd_error(x, "%s: \"%s\" is not available in Pd: %s", u->cls, u->selector, u->why);
        return;
    }
    set_file_context(x->impl->canvas);
    // Set before the call into the runtime, so that work the message defers to the queue, which
    // runs as the call ends, still finds it.
    struct Current {
        Current(t_ph* x, t_symbol* s, int inlet)
            : x_(g.current), s_(g.current_selector), inlet_(g.current_inlet) {
            g.current = x;
            g.current_selector = s;
            g.current_inlet = inlet;
        }
        ~Current() {
            g.current = x_;
            g.current_selector = s_;
            g.current_inlet = inlet_;
        }
        t_ph* x_;
        t_symbol* s_;
        int inlet_;
    } current(x, s, inlet);
    RuntimeCall call;
    if (s == g_set && inlet == 0 && argc > 0 && argv[0].a_type == A_SYMBOL && is_player(x)) bind_array(x, argv[0].a_w.w_symbol);
    const host::AtomVector args = from_pd(argc, argv);
    host::Symbol* sel = host::intern(s->s_name);
    struct Message {
        host::Object* o;
        int inlet;
        host::Symbol* sel;
        const host::AtomVector* args;
    } m{x->impl->o, inlet, sel, &args};
    auto send = [](void* p) {
        auto* msg = static_cast<Message*>(p);
        host::object_send_to_inlet(msg->o, msg->inlet, msg->sel, *msg->args);
    };
    // While Pd's DSP runs, a message takes effect on its exact sample, as a timed message does in
    // the runner's render.
    if (dsp_on() && call.outermost()) host::runtime::call_as_audio_callback(send, &m);
    else send(&m);
}

void deliver_number(t_ph* x, int inlet, t_float f) {
    t_atom a;
    SETFLOAT(&a, f);
    const host::Atom ours = from_pd_atom(a);
    deliver(x, inlet, gensym(ours.type == host::AtomType::integer ? "int" : "float"), 1, &a);
}

void ph_anything(t_ph* x, t_symbol* s, int argc, t_atom* argv) { deliver(x, 0, s, argc, argv); }
void ph_list(t_ph* x, t_symbol*, int argc, t_atom* argv) { deliver(x, 0, &s_list, argc, argv); }
void ph_bang(t_ph* x) { deliver(x, 0, &s_bang, 0, nullptr); }
void ph_float(t_ph* x, t_float f) { deliver_number(x, 0, f); }
void ph_symbol(t_ph* x, t_symbol* s) {
    t_atom a;
    SETSYMBOL(&a, s);
    deliver(x, 0, &s_symbol, 1, &a);
}
void proxy_anything(t_proxy* p, t_symbol* s, int argc, t_atom* argv) { deliver(p->owner, p->inlet, s, argc, argv); }
void proxy_list(t_proxy* p, t_symbol*, int argc, t_atom* argv) { deliver(p->owner, p->inlet, &s_list, argc, argv); }
void proxy_bang(t_proxy* p) { deliver(p->owner, p->inlet, &s_bang, 0, nullptr); }
void proxy_float(t_proxy* p, t_float f) { deliver_number(p->owner, p->inlet, f); }
void proxy_symbol(t_proxy* p, t_symbol* s) {
    t_atom a;
    SETSYMBOL(&a, s);
    deliver(p->owner, p->inlet, &s_symbol, 1, &a);
}

// ---------------------------------------------------------------- data saved in the Pd patch

// Objects that save data with the patch (kasbo with @embed 1) save it in the Pd patch file as Pd's
// "text define -k" does: after the box's own line, "#A patchhost-restore <chunks>;", the JSON of
// what the object adds with "appendtodictionary", in base64 chunks of at most 1000 characters,
// each led by "b" so that Pd never reads one as a number. When the patch opens, "#A" is bound to
// the object made last, which gets the chunks and loads the data with "dictionary".
t_symbol* g_restore = nullptr;
constexpr std::size_t kChunk = 1000;
constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string base64_encode(const std::string& in) {
    std::string out;
    std::uint32_t acc = 0;
    int bits = 0;
    for (unsigned char c : in) {
        acc = (acc << 8) | c;
        bits += 8;
        while (bits >= 6) out += kBase64[(acc >> (bits -= 6)) & 63];
    }
    if (bits > 0) out += kBase64[(acc << (6 - bits)) & 63];
    while (out.size() % 4) out += '=';
    return out;
}

std::string base64_decode(const std::string& in) {
    std::string out;
    std::uint32_t acc = 0;
    int bits = 0;
    for (char c : in) {
        const char* p = std::strchr(kBase64, c);
        if (!p || !c) continue;  // padding and anything else
        acc = (acc << 6) | static_cast<std::uint32_t>(p - kBase64);
        bits += 6;
        if (bits >= 8) out += static_cast<char>((acc >> (bits -= 8)) & 0xff);
    }
    return out;
}

void ph_save(t_gobj* z, t_binbuf* b) {
    auto* x = reinterpret_cast<t_ph*>(z);
    binbuf_addv(b, "ssii", gensym("#X"), gensym("obj"), static_cast<int>(x->x_obj.te_xpix), static_cast<int>(x->x_obj.te_ypix));
    binbuf_addbinbuf(b, x->x_obj.te_binbuf);
    obj_saveformat(&x->x_obj, b);
    binbuf_addsemi(b);
    if (!x->impl || !x->impl->o) return;
    auto append = host::find_method<void(host::Dictionary*)>(x->impl->o, host::intern("appendtodictionary"));
    if (!append) return;
    host::Dictionary* d = host::dictionary_new();
    std::string json, why;
    {
        RuntimeCall call;
        append(d);
    }
    const bool has_data = host::dictionary_size(d) > 0 && host::dictionary_to_json(d, &json, &why, false) == 0;
    host::dictionary_free(d);
    if (!has_data) return;
    const std::string text = base64_encode(json);
    binbuf_addv(b, "ss", gensym("#A"), g_restore);
    for (std::size_t at = 0; at < text.size(); at += kChunk) {
        std::string chunk = "b";
        chunk.append(text, at, kChunk);
        binbuf_addv(b, "s", gensym(chunk.c_str()));
    }
    binbuf_addsemi(b);
}

void ph_restore(t_ph* x, t_symbol*, int argc, t_atom* argv) {
    std::string text;
    for (int k = 0; k < argc; ++k)
        if (argv[k].a_type == A_SYMBOL && argv[k].a_w.w_symbol->s_name[0] == 'b') text += argv[k].a_w.w_symbol->s_name + 1;
    std::string why;
    host::Dictionary* d = host::dictionary_from_json(base64_decode(text), &why);
    if (!d) {
        pd_error(x, "%s: the data saved in the patch cannot be read: %s", host::object_class_name(x->impl->o)->name, why.c_str());
        return;
    }
    host::Symbol* name = nullptr;
    if (host::dictionary_register(d, &name)) {
        t_atom a;
        SETSYMBOL(&a, gensym(name->name));
        deliver(x, 0, gensym("dictionary"), 1, &a);
    }
    host::dictionary_free(d);
}

// Binds "#A" to a new object of a class that saves data, for the restore line that may follow its
// box in the file (at most one object holds it: the one made last).
void bind_restore(t_ph* x) {
    t_symbol* a = gensym("#A");
    a->s_thing = nullptr;
    pd_bind(&x->x_obj.ob_pd, a);
}

void unbind_restore(t_ph* x) {
    t_symbol* a = gensym("#A");
    if (a->s_thing == &x->x_obj.ob_pd) a->s_thing = nullptr;
}

t_class* g_proxy_class = nullptr;
std::vector<std::pair<t_symbol*, t_class*>> g_classes;

t_class* pd_class_for(t_symbol* s) {
    for (auto& [name, c] : g_classes)
        if (name == s) return c;
    return nullptr;
}

// Pd inlets: the left one is Pd's own; the others are signal inlets (our signal inlets) or proxies
// that pass messages on with their inlet number.
void make_inlets(t_ph* x) {
    Impl& m = *x->impl;
    const int n = host::object_inlet_count(m.o);
    for (int k = 1; k < n; ++k) {
        if (k < m.signal_inlets) {
            inlet_new(&x->x_obj, &x->x_obj.ob_pd, &s_signal, &s_signal);
            continue;
        }
        auto* p = reinterpret_cast<t_proxy*>(pd_new(g_proxy_class));
        p->owner = x;
        p->inlet = k;
        inlet_new(&x->x_obj, &p->pd, nullptr, nullptr);
        m.proxies.push_back(p);
    }
}

// Pd outlets: one signal outlet per channel of each of our signal outlets (Pd 0.53 has no
// multichannel signals), and for each message outlet a Pd outlet fed by a tap.
void make_outlets(t_ph* x) {
    Impl& m = *x->impl;
    const int n = host::object_outlet_count(m.o);
    for (int j = 0; j < n; ++j) {
        const int channels = host::runtime::object_outlet_channels(m.o, j);
        if (channels > 0) {
            for (int c = 0; c < channels; ++c) outlet_new(&x->x_obj, &s_signal);
            m.our_outlet.insert(m.our_outlet.end(), static_cast<std::size_t>(channels), j);
            m.signal_outputs += channels;
            continue;
        }
        g_tap_pending = outlet_new(&x->x_obj, nullptr);
        m.our_outlet.push_back(j);
        host::Object* t = host::object_new(host::Namespace::nobox, host::intern("patchhost.tap"), {});
        g_tap_pending = nullptr;
        if (t) host::connect(m.o, j, t, 0);
        m.taps.push_back(t);
    }
}

void* ph_new(t_symbol* s, int argc, t_atom* argv) {
    t_class* pc = pd_class_for(s);
    if (!pc) return nullptr;
    auto* x = reinterpret_cast<t_ph*>(pd_new(pc));
    x->impl = new Impl;
    Impl& m = *x->impl;
    m.canvas = canvas_getcurrent();
    m.player = std::strstr(s->s_name, "tundal~") != nullptr;
    set_file_context(m.canvas);
    {
        RuntimeCall call;
        if (m.player && argc > 0 && argv[0].a_type == A_SYMBOL) bind_array(x, argv[0].a_w.w_symbol);
        g.creating = x;
        m.o = host::object_new(host::Namespace::box, host::intern(s->s_name), creation_arguments(s, argc, argv));
        g.creating = nullptr;
        if (m.o) {
            g.owners[m.o] = x;
            m.signal_inlets = host::runtime::object_signal_inlet_count(m.o);
            make_inlets(x);
            make_outlets(x);
        }
    }
    if (m.o && host::class_flags(m.o->cls) & host::class_flag_saved_data) bind_restore(x);
    if (!m.o) {
        delete x->impl;
        x->impl = nullptr;
        pd_free(&x->x_obj.ob_pd);
        return nullptr;
    }
    return x;
}

void free_chain(Impl& m) {
    if (m.chain) host::runtime::object_chain_free(m.chain);
    m.chain = nullptr;
}

void ph_free(t_ph* x) {
    Impl* m = x->impl;
    if (!m) return;
    unbind_restore(x);
    g_scalar_owners.erase(std::remove(g_scalar_owners.begin(), g_scalar_owners.end(), x), g_scalar_owners.end());
    {
        RuntimeCall call;
        drop_array_user(x);
        free_chain(*m);
        g.owners.erase(m->o);
        host::object_free(m->o);
        for (host::Object* t : m->taps)
            if (t) host::object_free(t);
    }
    for (t_proxy* p : m->proxies) pd_free(&p->pd);
    delete m;
    x->impl = nullptr;
}

// ---------------------------------------------------------------- signals

// The conversions between Pd's 32-bit blocks and our 64-bit vectors (Pd may hand the same memory
// to an inlet and an outlet, but never to the two sides of one conversion).
HOST_WIDE_SIMD_CLONES void to_ours(const t_sample* src, double* dst, std::int64_t n) {
    HOST_LOOP_INDEPENDENT
    for (std::int64_t i = 0; i < n; ++i) dst[i] = src[i];
}
HOST_WIDE_SIMD_CLONES void to_pd(const double* src, t_sample* dst, std::int64_t n) {
    HOST_LOOP_INDEPENDENT
    for (std::int64_t i = 0; i < n; ++i) dst[i] = static_cast<t_sample>(src[i]);
}

// An unconnected secondary signal inlet carries Pd's scalar: a new one reaches our object as a
// number at that inlet after the block (as if it had arrived from a message then).
void note_scalars(t_ph* x) {
    Impl& m = *x->impl;
    for (int k = 1; k < m.signal_inlets; ++k)
        if (!m.connected[k] && m.pd_in[k][0] != m.scalar[k]) {
            m.scalar[k] = m.pd_in[k][0];
            m.scalar_changed[k] = 1;
            if (!m.scalars_pending) {
                m.scalars_pending = true;
                g_scalar_owners.push_back(x);  // room reserved at "dsp"
            }
        }
}

// Pd's DSP routine for one of our objects: Pd's 32-bit blocks in, our routine, our 64-bit vectors
// out. Its arguments in Pd's DSP chain hold all it needs, read in order: the object, our chain, the
// vector size, the block's length in ms, Pd's time at the last block and the blocks run at that
// time, whether to watch scalars, the numbers of inputs and outputs to convert, then per connected
// signal inlet Pd's vector and ours, per Pd signal outlet ours and Pd's. Pd's chain is one array
// walked in order, so the routine touches no other memory of the object's between DSP compiles:
// even the two values it keeps from block to block live in its own slots there (they start afresh
// with each compile, which happens between ticks, so its next block is at a new time anyway).
// Allocates nothing: the vectors and the scalar table were sized at "dsp".
enum PerformArg { kObject = 1, kChain, kFrames, kBlockMs, kLastTick, kPhase, kWatchScalars, kInputs, kOutputs, kPairs };

t_int* ph_perform(t_int* w) {
    auto* chain = reinterpret_cast<host::runtime::ObjectChain*>(w[kChain]);
    const auto n = static_cast<std::int64_t>(w[kFrames]);
    const auto inputs = static_cast<int>(w[kInputs]), outputs = static_cast<int>(w[kOutputs]);
    const t_int* pair = w + kPairs;
    if (w[kWatchScalars]) note_scalars(reinterpret_cast<t_ph*>(w[kObject]));
    for (int k = 0; k < inputs; ++k, pair += 2)  // an unconnected inlet is not converted: the object knows it is silent
        to_ours(reinterpret_cast<const t_sample*>(pair[0]), reinterpret_cast<double*>(pair[1]), n);
    const double now = pd_now_ms();
    const t_int phase = now == std::bit_cast<double>(w[kLastTick]) ? w[kPhase] + 1 : 0;
    w[kPhase] = phase;
    w[kLastTick] = std::bit_cast<t_int>(now);
    host::runtime::object_chain_perform(chain, now - g.tick_ms + static_cast<double>(phase) * std::bit_cast<double>(w[kBlockMs]));
    for (int k = 0; k < outputs; ++k, pair += 2)
        to_pd(reinterpret_cast<const double*>(pair[0]), reinterpret_cast<t_sample*>(pair[1]), n);
    if (!g.after_block_set) {
        g.after_block_set = true;
        clock_delay(g.after_block, 0);
    }
    return const_cast<t_int*>(pair);
}

void deliver_scalars() {
    for (std::size_t q = 0; q < g_scalar_owners.size(); ++q) {
        t_ph* x = g_scalar_owners[q];
        Impl& m = *x->impl;
        m.scalars_pending = false;
        for (int k = 1; k < m.signal_inlets; ++k)
            if (m.scalar_changed[k]) {
                m.scalar_changed[k] = 0;
                deliver_number(x, k, m.scalar[k]);
            }
    }
    g_scalar_owners.clear();
}

// Signal connections per inlet and per outlet of our objects, as Pd's patch has them (a Pd outlet
// per channel counts for its outlet). Pd asks each box of a canvas for its routine in one DSP
// compile, so the canvas's connections are walked once for all its boxes of ours, at the first box's
// "dsp" (one walk per box would be quadratic in the canvas's boxes); Pd's sort number tells one
// compile from the next.
struct ConnectionCounts {
    int compile = -1;  // Pd's sort number of the compile the counts are for
    std::vector<const t_canvas*> counted;  // canvases walked in it
};
ConnectionCounts g_counts;

t_ph* ours(t_object* o) {
    if (!o) return nullptr;
    const t_class* c = pd_class(&o->ob_pd);
    for (const auto& [name, pc] : g_classes)
        if (pc == c) return reinterpret_cast<t_ph*>(o)->impl ? reinterpret_cast<t_ph*>(o) : nullptr;
    return nullptr;
}

void count_connections(t_canvas* canvas) {
    const int compile = ugen_getsortno();
    if (compile != g_counts.compile) {
        g_counts.compile = compile;
        g_counts.counted.clear();
    }
    if (std::find(g_counts.counted.begin(), g_counts.counted.end(), canvas) != g_counts.counted.end()) return;
    g_counts.counted.push_back(canvas);
    for (t_gobj* y = canvas->gl_list; y; y = y->g_next)
        if (t_ph* x = ours(pd_checkobject(&y->g_pd))) {
            Impl& m = *x->impl;
            m.counts.assign(static_cast<std::size_t>(host::object_inlet_count(m.o) + host::object_outlet_count(m.o)), 0);
        }
    t_linetraverser t;
    linetraverser_start(&t, canvas);
    while (linetraverser_next(&t)) {
        if (outlet_getsymbol(t.tr_outlet) != &s_signal) continue;
        if (t_ph* to = ours(t.tr_ob2); to && t.tr_inno < to->impl->signal_inlets)
            ++to->impl->counts[static_cast<std::size_t>(t.tr_inno)];
        if (t_ph* from = ours(t.tr_ob)) {
            Impl& m = *from->impl;
            if (t.tr_outno < static_cast<int>(m.our_outlet.size()))
                ++m.counts[static_cast<std::size_t>(host::object_inlet_count(m.o) + m.our_outlet[static_cast<std::size_t>(t.tr_outno)])];
        }
    }
}

void ph_dsp(t_ph* x, t_signal** sp) {
    Impl& m = *x->impl;
    RuntimeCall call;
    count_connections(m.canvas);
    const auto slots = static_cast<std::size_t>(host::object_inlet_count(m.o) + host::object_outlet_count(m.o));
    if (m.counts.size() != slots) m.counts.assign(slots, 0);  // never: a box is always among its canvas's
    const std::vector<std::int16_t>& counts = m.counts;
    m.frames = sp[0]->s_n;
    const double rate = sp[0]->s_sr;
    const double block_ms = static_cast<double>(m.frames) * 1000.0 / rate;
    free_chain(m);
    m.chain = host::runtime::object_chain_new(m.o, counts.data(), rate, m.frames);
    m.pd_in.clear();
    m.connected.assign(static_cast<std::size_t>(m.signal_inlets), false);
    m.scalar.assign(static_cast<std::size_t>(m.signal_inlets), 0);
    m.scalar_changed.assign(static_cast<std::size_t>(m.signal_inlets), 0);
    bool watch_scalars = false;  // a secondary signal inlet is unconnected
    std::vector<t_int> args = {reinterpret_cast<t_int>(x),
                               reinterpret_cast<t_int>(m.chain),
                               static_cast<t_int>(m.frames),
                               std::bit_cast<t_int>(block_ms),
                               std::bit_cast<t_int>(-1.0),  // no block yet
                               0,
                               0,
                               0,
                               static_cast<t_int>(m.signal_outputs)};
    for (int k = 0; k < m.signal_inlets; ++k) {
        m.pd_in.push_back(sp[k]->s_vec);
        m.connected[static_cast<std::size_t>(k)] = counts[static_cast<std::size_t>(k)] > 0;
        m.scalar[static_cast<std::size_t>(k)] = sp[k]->s_vec[0];
        if (m.connected[static_cast<std::size_t>(k)]) {
            args.push_back(reinterpret_cast<t_int>(sp[k]->s_vec));
            args.push_back(reinterpret_cast<t_int>(host::runtime::object_chain_input(m.chain, k)));
            ++args[kInputs - 1];
        } else if (k > 0) {
            watch_scalars = true;
        }
    }
    for (int k = 0; k < m.signal_outputs; ++k) {
        args.push_back(reinterpret_cast<t_int>(host::runtime::object_chain_output(m.chain, k)));
        args.push_back(reinterpret_cast<t_int>(sp[m.signal_inlets + k]->s_vec));
    }
    args[kWatchScalars - 1] = watch_scalars;
    if (watch_scalars) g_scalar_owners.reserve(g_scalar_owners.size() + 1 + g.owners.size());
    dsp_addv(ph_perform, static_cast<int>(args.size()), args.data());
}

// ---------------------------------------------------------------- console

// A line that is not an error: into Pd's window with its object attached (Pd finds the box from
// the line); printed to stderr (-stderr, -nogui) as a plain line, since Pd would mark a line with
// an object there as a verbose one.
void post_line(t_ph* x, const char* text) {
    if (x && !sys_printtostderr) logpost(x, PD_NORMAL, "%s", text);
    else post("%s", text);
}

void console_line(const host::ConsoleLine& line) {
    t_ph* x = nullptr;
    if (line.object) {
        auto it = g.owners.find(line.object);
        if (it != g.owners.end()) x = it->second;
    }
    if (!x) x = g.creating;
    // As the runner writes it: the source once, even where the text starts with it.
    std::string_view own = line.text;
    if (own.size() > line.source.size() + 2 && own.substr(0, line.source.size()) == line.source &&
        own.substr(line.source.size(), 2) == ": ")
        own.remove_prefix(line.source.size() + 2);
    const std::string text = line.source + ": " + std::string(own);
    switch (line.level) {
        case host::ConsoleLevel::error: pd_error(x, "%s", text.c_str()); break;
        case host::ConsoleLevel::warning: post_line(x, (line.source + ": warning: " + std::string(own)).c_str()); break;
        case host::ConsoleLevel::post: post_line(x, text.c_str()); break;
    }
}

// ---------------------------------------------------------------- file dialogs

// A dialog our objects open ("write" or "read" without a name): with Pd's GUI, Pd's own open or
// save panel, whose answer comes back later as the same message with the chosen file; without the
// GUI, a console error. The dialog itself counts as cancelled either way (Pd's panels do not wait).
struct PanelRequest {
    t_ph* x = nullptr;
    t_symbol* selector = nullptr;
    int inlet = 0;
};
PanelRequest g_panel;
t_symbol* g_panel_name = nullptr;
struct t_panel {
    t_pd pd;
};

bool alive(t_ph* x) {
    for (const auto& [o, owner] : g.owners)
        if (owner == x) return true;
    return false;
}

void panel_callback(t_panel*, t_symbol* file) {
    PanelRequest r = g_panel;
    g_panel = {};
    if (!r.x || !alive(r.x)) return;
    t_atom a;
    SETSYMBOL(&a, file);
    deliver(r.x, r.inlet, r.selector, 1, &a);
}

std::optional<std::string> pd_dialog(const host::runtime::DialogRequest& request) {
    const bool save = request.kind == host::runtime::DialogRequest::Kind::save;
    t_ph* x = g.current;
    const char* cls = x ? class_getname(pd_class(&x->x_obj.ob_pd)) : "patchhost";
    const char* sel = g.current_selector ? g.current_selector->s_name : (save ? "write" : "read");
    if (!sys_havegui()) {
        pd_error(x, "%s: %s: no file name given, and Pd runs without its GUI, so no file panel can open: use \"%s <file>\"",
                 cls, sel, sel);
        return std::nullopt;
    }
    g_panel = {x, g.current_selector, g.current_inlet};
    const char* dir = x && x->impl->canvas ? canvas_getdir(x->impl->canvas)->s_name : ".";
    pdgui_vmess(save ? "pdtk_savepanel" : "pdtk_openpanel", "ss", g_panel_name->s_name, dir);
    return std::nullopt;
}

void panel_setup() {
    t_class* c = class_new(gensym("patchhost panel"), nullptr, nullptr, sizeof(t_panel), CLASS_PD, A_NULL);
    class_addmethod(c, reinterpret_cast<t_method>(panel_callback), gensym("callback"), A_SYMBOL, A_NULL);
    g_panel_name = gensym("__patchhost_panel");
    pd_bind(pd_new(c), g_panel_name);
    host::runtime::set_dialog_responder(pd_dialog);
}

// ---------------------------------------------------------------- set-up

fs::path library_folder() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&library_folder), &info) && info.dli_fname)
        return fs::absolute(info.dli_fname).lexically_normal().parent_path();
    return {};
}

bool is_signal_class(host::Class* c) {
    for (const auto& mi : host::runtime::class_method_list(c))
        if (std::strcmp(mi.selector->name, "dsp64") == 0) return true;
    return false;
}

void add_pd_class(const char* name) {
    std::string why;
    host::Class* hc = host::runtime::resolve_class(host::Namespace::box, host::intern(name), &why);
    if (!hc) {
        pd_error(nullptr, "patchhost: %s: %s", name, why.c_str());
        return;
    }
    t_symbol* sym = gensym(name);
    t_class* pc = class_new(sym, reinterpret_cast<t_newmethod>(ph_new), reinterpret_cast<t_method>(ph_free), sizeof(t_ph),
                            CLASS_DEFAULT, A_GIMME, A_NULL);
    if (is_signal_class(hc)) {
        CLASS_MAINSIGNALIN(pc, t_ph, x_f);
        class_addmethod(pc, reinterpret_cast<t_method>(ph_dsp), gensym("dsp"), A_CANT, A_NULL);
    }
    class_addanything(pc, reinterpret_cast<t_method>(ph_anything));
    class_addlist(pc, reinterpret_cast<t_method>(ph_list));
    class_addbang(pc, reinterpret_cast<t_method>(ph_bang));
    class_addsymbol(pc, reinterpret_cast<t_method>(ph_symbol));
    class_addfloat(pc, reinterpret_cast<t_method>(ph_float));  // after the signal inlet: numbers reach our object
    if (host::class_flags(hc) & host::class_flag_saved_data) {
        class_setsavefn(pc, ph_save);
        class_addmethod(pc, reinterpret_cast<t_method>(ph_restore), g_restore, A_GIMME, A_NULL);
    }
    g_classes.emplace_back(sym, pc);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) void patchhost_setup(void) {
    if (g.events) return;
    g.units_per_ms = clock_getsystimeafter(1.0) - clock_getlogicaltime();
    g_set = gensym("set");
    g_restore = gensym("patchhost-restore");
    g.events = clock_new(nullptr, reinterpret_cast<t_method>(events_tick));
    g.after_block = clock_new(nullptr, reinterpret_cast<t_method>(after_block_tick));
    g.values = clock_new(nullptr, reinterpret_cast<t_method>(values_tick));
    g.tick_ms = sys_getblksize() * 1000.0 / sys_getsr();
    g.tick_units = g.units_per_ms * sys_getblksize() * 1000.0 / sys_getsr();  // as Pd computes its own
    host::set_console_sink(console_line);
    host::runtime::register_builtins();
    host::runtime::embed_start(sys_getsr());
    host::runtime::advance_to(pd_now_ms(), false);
    tap_setup();
    panel_setup();

    g_proxy_class = class_new(gensym("patchhost inlet"), nullptr, nullptr, sizeof(t_proxy), CLASS_PD, A_NULL);
    class_addanything(g_proxy_class, reinterpret_cast<t_method>(proxy_anything));
    class_addlist(g_proxy_class, reinterpret_cast<t_method>(proxy_list));
    class_addbang(g_proxy_class, reinterpret_cast<t_method>(proxy_bang));
    class_addsymbol(g_proxy_class, reinterpret_cast<t_method>(proxy_symbol));
    class_addfloat(g_proxy_class, reinterpret_cast<t_method>(proxy_float));

    const fs::path modules = library_folder() / "modules";
    host::runtime::set_module_paths({modules});
    for (const char* name : kOffered) add_pd_class(name);
    post("patchhost: %zu classes (modules from %s)", g_classes.size(), modules.c_str());
}

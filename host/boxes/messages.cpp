// The runtime's own box classes: print, vetra (prints dictionaries), msg (a message box) and number
// (a number box).
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "boxes/boxes.h"
#include "host/clock.h"
#include "host/dictionary.h"
#include "host/patch.h"
#include "host/registry.h"
#include "host/runtime.h"
#include "host/value.h"
// The message box marks its arguments as applied, so that "@" in it stays content.
#include "core/internal.h"

namespace host {

// ---------------------------------------------------------------- print

struct print_obj {
    Object head;
    Symbol* name;
};

static Class* s_print_class = nullptr;

static print_obj* print_new(Symbol*, Atoms args) {
    auto* x = object_alloc<print_obj>(s_print_class);
    x->name = !args.empty() && args[0].is_symbol() ? args[0].v.s : intern("print");
    return x;
}
static void print_free(print_obj*) {}

// A message as print shows it: numbers and lists bare, anything else with its selector.
static void print_message(Symbol* name, Symbol* s, Atoms args) {
    const auto& cs = common_symbols();
    std::string text;
    bool bare = s == cs.list || ((s == cs.int_ || s == cs.float_) && args.size() == 1);
    if (!bare) text = atom_to_text(Atom::of_symbol(s));
    std::string rest = atoms_to_text(args);
    if (!rest.empty()) text += (text.empty() ? "" : " ") + rest;
    runtime::print_line(logical_time(), name->name, text);
}
static void print_anything(print_obj* x, Symbol* s, Atoms args) { print_message(x->name, s, args); }
static void print_bang(print_obj* x) { runtime::print_line(logical_time(), x->name->name, "bang"); }

static void print_assist(print_obj*, AssistKind kind, std::int64_t, char* text) {
    if (kind == AssistKind::inlet) std::snprintf(text, kAssistTextSize, "Anything to print on the output");
}

// ---------------------------------------------------------------- vetra

// vetra [name]: "dictionary <name>" (what kasbo's "info" and "dump" send, or any registered
// dictionary) prints the dictionary's content as one line of JSON at the logical time, as print
// does: "   100.000 ms  name: {...}"; any other message it prints as print does. The registered dictionary may be rewritten on another thread
// meanwhile (kasbo's reports), so it is copied under its content lock first.
struct vetra_obj {
    Object head;
    Symbol* name;
};

static Class* s_vetra_class = nullptr;

static vetra_obj* vetra_new(Symbol*, Atoms args) {
    if (attr_args_offset(args) > 1 || (!args.empty() && !args[0].is_symbol())) {
        error(nullptr, "takes at most one argument, a name (symbol)");
        return nullptr;
    }
    auto* x = object_alloc<vetra_obj>(s_vetra_class);
    x->name = !args.empty() ? args[0].v.s : intern("vetra");
    return x;
}
static void vetra_free(vetra_obj*) {}

static void vetra_dictionary(vetra_obj* x, Symbol* name) {
    Dictionary* found = dictionary_find(name);
    if (!found) {
        error(&x->head, "no dictionary named \"%s\"", name->name);
        return;
    }
    Dictionary* copy = dictionary_new();
    const int copied = dictionary_copy_into(found, copy);
    dictionary_release(found);
    std::string json, why;
    if (copied != 0 || dictionary_to_json(copy, &json, &why, false) != 0)
        error(&x->head, "cannot print dictionary \"%s\": %s", name->name, why.empty() ? "it cannot be copied" : why.c_str());
    else
        runtime::print_line(logical_time(), x->name->name, json);
    dictionary_free(copy);
}

static void vetra_anything(vetra_obj* x, Symbol* s, Atoms args) { print_message(x->name, s, args); }
static void vetra_bang(vetra_obj* x) { runtime::print_line(logical_time(), x->name->name, "bang"); }

static void vetra_assist(vetra_obj*, AssistKind kind, std::int64_t, char* text) {
    if (kind == AssistKind::inlet) std::snprintf(text, kAssistTextSize, "dictionary <name> Prints It as JSON");
}

// ---------------------------------------------------------------- msg

// A message box: "bang" sends its content; any other message replaces $1..$9 in the content with
// its atoms (the selector of a non-numeric message counts as $1) and sends the result; "set"
// replaces the content. Commas separate several messages sent in turn.
struct msg_obj {
    Object head;
    AtomVector* content;  // owned
    Outlet* out;
};

static Class* s_msg_class = nullptr;

static msg_obj* msg_new(Symbol*, Atoms args) {
    auto* x = object_alloc<msg_obj>(s_msg_class);
    x->content = new AtomVector(args.begin(), args.end());
    x->out = outlet_new(&x->head, nullptr);
    x->head.state->attr_args_applied = true;  // "@" in a message box is content, not an attribute
    return x;
}
static void msg_free(msg_obj* x) { delete x->content; }

static void msg_output(msg_obj* x, Atoms values) {
    AtomVector content = *x->content;  // a copy: the content may change while it is being sent
    std::size_t start = 0;
    for (std::size_t k = 0; k <= content.size(); ++k) {
        if (k < content.size() && content[k].type != AtomType::comma) continue;
        AtomVector msg;
        for (std::size_t j = start; j < k; ++j) {
            const Atom& a = content[j];
            if (a.is_symbol() && a.v.s->name[0] == '$' && a.v.s->name[1] >= '1' && a.v.s->name[1] <= '9' &&
                a.v.s->name[2] == '\0') {
                std::size_t n = static_cast<std::size_t>(a.v.s->name[1] - '1');
                msg.push_back(n < values.size() ? values[n] : Atom::of_int(0));
            } else {
                msg.push_back(a);
            }
        }
        start = k + 1;
        if (msg.empty()) continue;
        Atoms args;
        Symbol* sel = message_selector(msg, &args);
        send_message(x->out, sel, args);
    }
}

static void msg_bang(msg_obj* x) { msg_output(x, {}); }
static void msg_set(msg_obj* x, Symbol*, Atoms args) { x->content->assign(args.begin(), args.end()); }
static void msg_anything(msg_obj* x, Symbol* s, Atoms args) {
    const auto& cs = common_symbols();
    if (s == cs.list || s == cs.int_ || s == cs.float_) {
        msg_output(x, args);
        return;
    }
    AtomVector values{Atom::of_symbol(s)};
    values.insert(values.end(), args.begin(), args.end());
    msg_output(x, values);
}

static void msg_saveboxargs(msg_obj* x, AtomVector* args) { *args = *x->content; }
static void msg_assist(msg_obj*, AssistKind kind, std::int64_t, char* text) {
    std::snprintf(text, kAssistTextSize, "%s",
                  kind == AssistKind::inlet ? "bang Sends the Message, set Changes It" : "The Message");
}

// ---------------------------------------------------------------- number

// A number box holding an integer, or a float when created with the argument "float". An integer
// box keeps its value as a 64-bit integer: a float is converted toward zero and saturates at the ends
// of the range (NaN gives 0), an integer is kept exactly. The value is read and written from any
// thread (its messages and the host's object value calls): each is one 8-byte relaxed atomic, so no
// reader sees a torn value.
struct number_obj {
    Object head;
    double value;          // a float box's value (atomic)
    std::int64_t integer;  // an integer box's value (atomic)
    char is_float;         // fixed at creation
    Outlet* out;
};

static Class* s_number_class = nullptr;

static number_obj* number_new(Symbol*, Atoms args) {
    const long n = attr_args_offset(args);
    if (n > 1 || (n == 1 && !(args[0].is_symbol() && std::strcmp(args[0].v.s->name, "float") == 0))) {
        error(nullptr, "takes no argument, or \"float\" (a float box), not %s",
              n > 1 ? (std::to_string(n) + " arguments").c_str() : ("\"" + atom_to_text(args[0]) + "\"").c_str());
        return nullptr;
    }
    auto* x = object_alloc<number_obj>(s_number_class);
    x->is_float = !args.empty() && args[0].is_symbol() && std::strcmp(args[0].v.s->name, "float") == 0;
    x->out = outlet_new(&x->head, nullptr);
    return x;
}
static void number_free(number_obj*) {}

// Every change of the value is announced to the box's clients ("modified").
static void number_store(number_obj* x, const Atom& v) {
    bool changed = false;
    if (x->is_float) {
        const double f = v.as_float();
        changed = std::atomic_ref<double>(x->value).exchange(f, std::memory_order_relaxed) != f;
    } else {
        const std::int64_t i = v.as_int();
        changed = std::atomic_ref<std::int64_t>(x->integer).exchange(i, std::memory_order_relaxed) != i;
    }
    if (changed) object_notify(&x->head, common_symbols().modified, nullptr);
}
static Atom number_atom(const number_obj* x) {
    return x->is_float ? Atom::of_float(relaxed_load(x->value)) : Atom::of_int(relaxed_load(x->integer));
}
static void number_bang(number_obj* x) {
    if (x->is_float) send_float(x->out, relaxed_load(x->value));
    else send_int(x->out, relaxed_load(x->integer));
}
static void number_float(number_obj* x, double v) {
    number_store(x, Atom::of_float(v));
    number_bang(x);
}
static void number_int(number_obj* x, std::int64_t v) {
    number_store(x, Atom::of_int(v));
    number_bang(x);
}
static void number_set(number_obj* x, double v) { number_store(x, Atom::of_float(v)); }
static int number_getvalue(number_obj* x, AtomVector& out) {
    out.push_back(number_atom(x));
    return 0;
}
static int number_setvalue(number_obj* x, Atoms values) {
    if (values.empty() || !values[0].is_number()) return -1;
    number_store(x, values[0]);
    return 0;
}
static void number_assist(number_obj*, AssistKind kind, std::int64_t, char* text) {
    std::snprintf(text, kAssistTextSize, "%s",
                  kind == AssistKind::inlet ? "Number to Store and Send, set Stores Only" : "The Number");
}

// ---------------------------------------------------------------- registration

void register_message_boxes() {
    Class* c = class_new<print_new, print_free>("print");
    class_set_doc(c, "description", "Prints every message it receives on stdout with the logical time.");
    class_set_doc(c, "arguments", "[name]");
    class_set_doc(c, "example", "box p print hello;\nat 0 p world;\nat 100 p 1 2 3;\n");
    class_add_method<print_anything>(c, "anything");
    class_add_method<print_bang>(c, "bang");
    class_add_method<print_assist>(c, "assist");
    class_method_doc(c, "anything", "prints the message");
    class_method_doc(c, "bang", "prints bang");
    class_register(c, Namespace::box);
    s_print_class = c;

    c = class_new<vetra_new, vetra_free>("vetra");
    class_set_doc(c, "description", "Prints the dictionaries it is given (\"dictionary <name>\") on stdout as one line of JSON, with the logical time; other messages as print does.");
    class_set_doc(c, "arguments", "[name]");
    class_set_doc(c, "example",
                  "box r kasbo 1;\nbox v vetra status;\nconnect r 0 v 0;\nat 0 r record;\nat 0 r:1 60;\n"
                  "at 500 r definelengthandstop;\nat 600 r info;\n");
    class_add_method<vetra_dictionary>(c, "dictionary");
    class_add_method<vetra_anything>(c, "anything");
    class_add_method<vetra_bang>(c, "bang");
    class_add_method<vetra_assist>(c, "assist");
    class_method_doc(c, "dictionary", "dictionary <name>: prints that registered dictionary's content");
    class_method_doc(c, "anything", "prints the message, as print does");
    class_method_doc(c, "bang", "prints bang");
    class_register(c, Namespace::box);
    s_vetra_class = c;

    c = class_new<msg_new, msg_free>("msg");
    class_set_doc(c, "description", "A message box: bang sends its content, with $1 .. $9 filled from the message it gets.");
    class_set_doc(c, "arguments", "[content ...]");
    class_set_doc(c, "example", "box m msg pair $1 $2;\nbox p print;\nconnect m 0 p 0;\nat 0 m 1 2;\nat 100 m set hello;\nat 200 m bang;\n");
    class_add_method<msg_bang>(c, "bang");
    class_add_method<msg_set>(c, "set");
    class_add_method<msg_anything>(c, "anything");
    class_add_method<msg_assist>(c, "assist");
    class_add_method<msg_saveboxargs>(c, "saveboxargs");
    class_method_doc(c, "bang", "sends the content");
    class_method_doc(c, "set", "replaces the content without sending");
    class_method_doc(c, "anything", "fills $1 .. $9 with its atoms and sends the result");
    class_register(c, Namespace::box);
    s_msg_class = c;

    c = class_new<number_new, number_free>("number");
    class_set_doc(c, "description", "A number box holding a 64-bit integer, or a float with the argument float.");
    class_set_doc(c, "arguments", "[float]");
    class_set_doc(c, "example", "box n number;\nbox p print;\nconnect n 0 p 0;\nat 0 n 42;\nat 100 n set 7;\nat 200 n bang;\n");
    class_add_method<number_bang>(c, "bang");
    class_add_method<number_int>(c, "int");
    class_add_method<number_float>(c, "float");
    class_add_method<number_set>(c, "set");
    class_add_method<number_getvalue>(c, "getvalue");
    class_add_method<number_setvalue>(c, "setvalue");
    class_add_method<number_assist>(c, "assist");
    class_method_doc(c, "bang", "sends the value");
    class_method_doc(c, "int", "stores and sends it");
    class_method_doc(c, "float", "stores and sends it (an integer box converts it toward zero)");
    class_method_doc(c, "set", "stores the value silently");
    class_register(c, Namespace::box);
    s_number_class = c;
}

}  // namespace host

// The basics module: small boxes for building patches by hand.
#include "basics.h"

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <string>

#include "host/host.h"

namespace {

// What the reference pages and --list say of each box: description, creation arguments, and a
// patch that shows it (run by the reference check).
struct ClassText {
    const char* name;
    const char* description;
    // May be empty for a box that takes no arguments; document_classes then sets no "arguments"
    // entry for it.
    const char* arguments;
    // Must load and play as a whole patch, because it is run as well as shown. Statements end with
    // a semicolon, and "at 10 a:1 10" sends 10 to inlet 1 of box a after 10 ms; without ":1" the
    // message goes to inlet 0.
    const char* example;
};

// Sends 8 (3 + 5) at 0 ms, only stores 10 as the right operand at 10 ms, then sends 13 (3 + 10) at
// 20 ms, so it shows that the right inlet gives no output of its own.
constexpr const char* kNumberExample = "box a + 5;\nbox p print sum;\nconnect a 0 p 0;\nat 0 a 3;\nat 10 a:1 10;\nat 20 a 3;\n";
// One message on each side of the threshold: 3 > 5 sends 0, then 7 > 5 sends 1.
constexpr const char* kCompareExample = "box c > 5;\nbox p print bigger;\nconnect c 0 p 0;\nat 0 c 3;\nat 10 c 7;\n";
// Scales a cosine that runs from -1 to 1 down to -0.25 to 0.25 before it reaches the output.
constexpr const char* kSignalExample = "box o osc~ 440;\nbox g *~ 0.25;\nbox out out~ 1;\nconnect o 0 g 0;\nconnect g 0 out 0;\n";

// Each name must be spelled exactly as its class is registered: document_classes passes over a
// name it cannot find without a message, so a misspelled row leaves its box undocumented. The
// order of the rows has no effect on the lookup.
constexpr ClassText kTexts[] = {
    {"+", "Adds the right operand to a number at the left inlet and sends the sum.", "[right operand]", kNumberExample},
    {"-", "Subtracts the right operand from a number at the left inlet.", "[right operand]", kNumberExample},
    {"*", "Multiplies a number at the left inlet by the right operand.", "[right operand]", kNumberExample},
    {"/", "Divides a number at the left inlet by the right operand (0 when it is 0).", "[right operand]", kNumberExample},
    {"==", "Sends 1 when a number at the left inlet equals the right operand, else 0.", "[right operand]", kCompareExample},
    {"!=", "Sends 1 when a number at the left inlet differs from the right operand, else 0.", "[right operand]", kCompareExample},
    {">", "Sends 1 when a number at the left inlet is greater than the right operand, else 0.", "[right operand]", kCompareExample},
    {"<", "Sends 1 when a number at the left inlet is less than the right operand, else 0.", "[right operand]", kCompareExample},
    {">=", "Sends 1 when a number at the left inlet is at least the right operand, else 0.", "[right operand]", kCompareExample},
    {"<=", "Sends 1 when a number at the left inlet is at most the right operand, else 0.", "[right operand]", kCompareExample},
    {"*~", "Multiplies a signal by a number or by a second signal.", "[number]", kSignalExample},
    {"+~", "Adds a number or a second signal to a signal.", "[number]", kSignalExample},
    {"-~", "Subtracts a number or a second signal from a signal.", "[number]", kSignalExample},
    {"osc~", "A cosine oscillator at the frequency given by a number or a signal.", "[frequency in Hz]", kSignalExample},
    {"phasor~", "A ramp from 0 to 1 at the frequency given by a number or a signal.", "[frequency in Hz]",
     "box f phasor~ 2;\nbox out out~ 1;\nconnect f 0 out 0;\n"},
    {"noise~", "White noise from a seeded generator, so that renders repeat.", "[seed]",
     "box n noise~ 7;\nbox g *~ 0.1;\nbox out out~ 1;\nconnect n 0 g 0;\nconnect g 0 out 0;\n"},
    {"metro", "Sends a bang at once when started, then every interval.", "[interval in ms]",
     "box m metro 100;\nbox p print tick;\nconnect m 0 p 0;\nat 0 m 1;\nat 350 m 0;\n"},
    {"delay", "Sends a bang once after a delay; a new bang starts it again.", "[delay in ms]",
     "box d delay 250;\nbox p print late;\nconnect d 0 p 0;\nat 0 d bang;\n"},
    {"loadbang", "Sends a bang when the patch has loaded.", "", "box l loadbang;\nbox p print loaded;\nconnect l 0 p 0;\n"},
    {"trigger", "Sends what comes in out of each outlet, right to left, converted to the outlet's type.",
     "types: b (bang), f (float), i (int), s (symbol), l (list), a (anything)",
     "box t trigger b f;\nbox a print first;\nbox b print second;\nconnect t 1 a 0;\nconnect t 0 b 0;\nat 0 t 5;\n"},
    {"pack", "Combines the numbers and symbols of its inlets into one list; the left inlet sends it.",
     "initial values, one per inlet", "box k pack 0 0;\nbox p print list;\nconnect k 0 p 0;\nat 0 k:1 2;\nat 10 k 1;\n"},
    {"unpack", "Sends the elements of a list out of its outlets, right to left.", "one value per outlet",
     "box u unpack 0 0;\nbox a print a;\nbox b print b;\nconnect u 0 a 0;\nconnect u 1 b 0;\nat 0 u 1 2;\n"},
    {"route", "Sends a message whose first element matches a key out of that key's outlet, without the key.",
     "keys (numbers or symbols)", "box r route note;\nbox p print note;\nconnect r 0 p 0;\nat 0 r note 60;\n"},
    {"select", "Sends a bang out of the outlet of the value that matches; other input goes out of the rightmost outlet.",
     "values (numbers or symbols)", "box s select 1 2;\nbox p print one;\nconnect s 0 p 0;\nat 0 s 1;\n"},
    {"send", "Sends every message to each receive of the same name, anywhere in the process.", "[name]",
     "box s send shared;\nbox r receive shared;\nbox p print got;\nconnect r 0 p 0;\nat 0 s 42;\n"},
    {"receive", "Puts out every message sent to a send of the same name.", "[name]",
     "box s send shared;\nbox r receive shared;\nbox p print got;\nconnect r 0 p 0;\nat 0 s 42;\n"},
    {"counter", "Counts bangs up, down or up and down between a minimum and a maximum.", "[direction] [min] max",
     "box c counter 0 3;\nbox p print count;\nconnect c 0 p 0;\nat 0 c bang;\nat 10 c bang;\nat 20 c bang;\n"},
};

// What each message does, for the reference pages: boxes that share their handlers share a group
// of lines (the arithmetic boxes, the comparisons, the signal operators ...).
struct MessageText {
    // Given to class_method_doc for every class of the group, so a selector that only one of the
    // classes handles needs a group of its own.
    const char* selector;
    const char* text;
};
struct MessageGroup {
    // Use single spaces: document_classes cuts at each one, and two in a row would make it look up
    // an empty name.
    const char* classes;  // separated by spaces
    // An initializer_list only points at its elements. That works here because the groups are
    // initialized in place in a namespace-scope table, whose element arrays live as long as the
    // table does; a group filled from a list built inside a function would be left pointing at
    // dead elements.
    std::initializer_list<MessageText> messages;
};

// A text such as "as int" or "as anything" refers to another line of the same group, so the line
// it refers to has to stay in that group, and a change to its wording changes the meaning of the
// lines that lean on it.
const MessageGroup kMessageGroups[] = {
    {"+ - * / == != > < >= <=",
     {{"int", "left inlet: the left operand, and sends the result; right inlet: stores the right operand"},
      {"float", "as int (an integer box truncates it)"},
      {"bang", "sends the result again"},
      {"list", "a b: the right operand becomes b, then a is taken as the left operand and the result sent"}}},
    {"*~ +~ -~",
     {{"float", "right inlet: the number used while no signal is connected there"}, {"int", "as float"}}},
    {"osc~ phasor~",
     {{"float", "left inlet: the frequency in Hz, while no signal is connected; right inlet: the phase (0 to 1) from the next vector"},
      {"int", "as float"}}},
    {"noise~", {{"seed", "seed <n>: the sequence of that seed from the next vector"}}},
    {"metro",
     {{"bang", "starts it: a bang at once, then one every interval"},
      {"int", "left inlet: non-zero starts, 0 stops; right inlet: the interval in ms (at least 1), from the next bang"},
      {"float", "as int"},
      {"stop", "stops it"}}},
    {"delay",
     {{"bang", "sends a bang after the delay; a bang on its way is moved"},
      {"int", "left inlet: sets the delay in ms and starts it; right inlet: only sets it"},
      {"float", "as int"},
      {"stop", "cancels the bang on its way"}}},
    {"loadbang", {{"loadbang", "(sent by the host once the patch has loaded) sends a bang"}, {"bang", "sends a bang"}}},
    {"trigger",
     {{"anything", "sends the message out of every outlet, right to left, converted to each outlet's type"},
      {"bang", "as anything"},
      {"int", "as anything"},
      {"float", "as anything"},
      {"list", "as anything"}}},
    {"pack",
     {{"anything", "left inlet: its atoms fill the slots from the left and the list is sent; other inlets: fill from there, no output"},
      {"list", "as anything"},
      {"bang", "left inlet: sends the list"},
      {"int", "left inlet: the first value, and sends the list; other inlets: stores that inlet's value"},
      {"float", "as int"}}},
    {"unpack",
     {{"anything", "sends the message's elements (the selector first) out of the outlets, right to left"},
      {"list", "sends the list's elements out of the outlets, right to left"}}},
    {"route",
     {{"anything", "left inlet: a message whose selector equals a key leaves that key's outlet without it, else the rightmost outlet unchanged; right inlet: its first element becomes the key"},
      {"list", "as anything, matched on the first element"},
      {"int", "as anything: a key that is this number matches (the outlet sends a bang)"},
      {"float", "as int"},
      {"bang", "leaves the rightmost outlet (a bang on the right inlet is refused)"}}},
    {"select",
     {{"anything", "left inlet: a selector equal to a value bangs that value's outlet, else the message leaves the rightmost outlet; right inlet: its first element becomes the value"},
      {"list", "as anything, matched on the first element"},
      {"int", "as anything: bangs the outlet of an equal value"},
      {"float", "as int"},
      {"bang", "leaves the rightmost outlet (a bang on the right inlet is refused)"}}},
    {"send",
     {{"anything", "sent on to every receive of the name"},
      {"list", "as anything"},
      {"bang", "as anything"},
      {"int", "as anything"},
      {"float", "as anything"},
      {"set", "set <name>: the name to send to; any other set message is sent on"}}},
    {"receive", {{"set", "set <name>: the name to listen to (refused without one name)"}}},
    {"counter",
     {{"bang", "sends the count, then steps it (the first bang, and the first after reset or set, sends the start value)"},
      {"int", "inlet 1: the direction (0 up, 1 down, 2 up-down); inlet 2: the count sent at the next bang; inlet 3: the count, sent at once"},
      {"reset", "back to the start: min, or max when counting down"},
      {"set", "set <n>: n is sent at the next bang"}}},
};

// Attaches both tables to the registered classes, first the texts about a whole box, then those of
// its messages. The tables are tied to the classes by name alone, so a class without a row still
// works and merely has no text.
void document_classes() {
    for (const ClassText& t : kTexts) {
        host::Class* c = host::class_find(host::Namespace::box, host::intern(t.name));
        if (!c) continue;
        host::class_set_doc(c, "description", t.description);
        if (*t.arguments) host::class_set_doc(c, "arguments", t.arguments);
        host::class_set_doc(c, "example", t.example);
    }
    for (const MessageGroup& g : kMessageGroups) {
        const std::string classes = g.classes;
        // Walks the names without building a list. For "osc~ phasor~" (12 characters) the first
        // pass has at = 0 and end = 4, the second at = 5 and end = 12, and at = 13 then ends the
        // loop. The min matters for the last name: find returns npos there, and npos + 1 wraps to
        // 0, which would start the walk again without end.
        for (std::size_t at = 0, end; at < classes.size(); at = end + 1) {
            end = std::min(classes.find(' ', at), classes.size());
            host::Class* c = host::class_find(host::Namespace::box, host::intern(classes.substr(at, end - at)));
            // The step at = end + 1 still runs after continue, so one unknown name does not keep
            // the rest of the group from getting its texts.
            if (!c) continue;
            for (const MessageText& m : g.messages) host::class_method_doc(c, m.selector, m.text);
        }
    }
}

}  // namespace

namespace basics::args {

// The quotes let a reader tell the symbol "5" from the number 5 in an error line. The string is
// returned by value; the callers below use its c_str() only within the same call to host::error,
// while the temporary is still alive.
std::string shown(const host::Atom& a) {
    return a.is_symbol() ? "\"" + std::string(a.v.s->name) + "\"" : host::atom_to_text(a);
}

// Counts only the arguments before the first @attribute: with most = 1, "100 @level 3" passes with
// n = 1, while "100 200" is refused with "takes at most 1 argument (...), not 2".
bool at_most(host::Atoms args, long most, const char* form) {
    const long n = host::attr_args_offset(args);
    if (n <= most) return true;
    host::error(nullptr, "takes at most %ld argument%s (%s), not %ld", most, most == 1 ? "" : "s", form, n);
    return false;
}

// Returns true both for a good value and for an absent one, and writes *out only for a good one.
// The caller must therefore put its default in *out first, and cannot tell from the result whether
// the argument was given.
bool number(host::Atoms args, std::size_t k, const char* what, double* out) {
    if (static_cast<long>(k) >= host::attr_args_offset(args)) return true;
    // Has to come before args[k] is read. With "100 @level 3" the offset is 1, so k = 1 counts as
    // absent and the attribute name is not taken for a value.
    const host::Atom& a = args[k];
    // A symbol, an infinity and a NaN are all refused here; an integer atom passes and is
    // converted by as_float below.
    if (!a.is_number() || !std::isfinite(a.as_float())) {
        host::error(nullptr, "%s must be a number, not %s", what, shown(a).c_str());
        return false;
    }
    *out = a.as_float();
    return true;
}

// Follows the same contract as number(): an absent argument succeeds and leaves *out as the caller
// set it, and a refused one leaves it alone too.
bool whole(host::Atoms args, std::size_t k, const char* what, std::int64_t* out) {
    if (static_cast<long>(k) >= host::attr_args_offset(args)) return true;
    const host::Atom& a = args[k];
    // A real is accepted when it has no fraction, so 4.0 gives 4 and 2.5 is refused. The limit of
    // 9.0e18 keeps the conversion within std::int64_t, whose largest value is about 9.22e18. It
    // also stops infinity, which equals its own trunc; NaN already fails the equality. Integer
    // atoms need neither test.
    if (a.type != host::AtomType::integer && !(a.type == host::AtomType::real && a.v.f == std::trunc(a.v.f) &&
                                                std::fabs(a.v.f) < 9.0e18)) {
        host::error(nullptr, "%s must be a whole number, not %s", what, shown(a).c_str());
        return false;
    }
    *out = a.as_int();
    return true;
}

// Numbers are not turned into symbols: 5 is refused with "must be a symbol, not 5". An absent
// argument leaves *out unchanged, so a caller that has no default name should set it to null
// beforehand and test for that.
bool symbol(host::Atoms args, std::size_t k, const char* what, host::Symbol** out) {
    if (static_cast<long>(k) >= host::attr_args_offset(args)) return true;
    const host::Atom& a = args[k];
    if (!a.is_symbol()) {
        host::error(nullptr, "%s must be a symbol, not %s", what, shown(a).c_str());
        return false;
    }
    *out = a.v.s;
    return true;
}

}  // namespace basics::args

// extern "C" keeps the exported name unmangled, so the entry point can be found as plain
// "ext_main".
extern "C" HOST_EXPORT void ext_main(void*) {
    basics::numbers_setup();
    basics::signals_setup();
    basics::timing_setup();
    basics::flow_setup();
    // Must follow the four setup calls, since it finds the classes by name in the box namespace. A
    // class registered after this point would be passed over and keep no description, example or
    // message texts.
    document_classes();
}

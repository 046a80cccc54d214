// What the reference pages and --describe say of kasbo: the class, its arguments, an example, and a
// line for each message that ext_main does not describe beside its registration.
#include "kasbo.h"

namespace {

// Supplies the help text of the recorder's class as fixed strings. kMessages pairs message
// selectors with one line of text each, and kasbo_document_class hands the host three class-wide
// entries first and then walks that table row by row. Nothing here reads or changes a recorder or
// a track, so neither the recorder lock nor a track lock is involved.
struct MessageText {
    const char* selector;
    // Where a message takes an argument of its own, the text opens with the form to type, as in
    // "delay <ms>: ...".
    const char* text;
};

// "all tracks" is the left inlet without arguments; with track numbers as arguments, those tracks;
// at track k's inlet, track k.
constexpr MessageText kMessages[] = {
    {"int", "track inlet: recorded while the track records or touches"},
    {"float", "track inlet: recorded while the track records or touches"},
    {"list", "track inlet: recorded while the track records or touches"},
    {"bang", "left inlet: the status report (a dictionary out of the left outlet); track inlet: recorded like any message"},
    {"dump", "the content report: every track's events, as a dictionary out of the left outlet"},
    {"rewind", "back to the start of the track (all tracks, the tracks listed, or this track)"},
    {"touch", "1: the playing tracks replace what they play with what comes in (touch); 0: ends it"},
    {"touchenable", "touch on the playing tracks (all, listed or this track)"},
    {"touchdisable", "ends touch on the tracks (all, listed or this track)"},
    {"definelengthandstop", "stops recording and makes the time until now the track's length"},
    {"delay", "delay <ms>: the time before the first event (every track, or this track)"},
    {"first", "first <ms>: moves the earliest first event of all tracks there, the others keeping their distance"},
    {"mute", "mutes the tracks: they play on without sending (all, listed or this track)"},
    {"unmute", "unmutes the tracks (all, listed or this track)"},
    {"playat", "playat <fraction>: plays from that fraction of the track's length (every track, or this track)"},
    {"playatms", "playatms <position>: plays from that position of the track (every track, or this track)"},
    {"timescale", "timescale <factor>: the time scale of every track, or of this track (not above 0: 1)"},
    {"read", "read [file]: reads tracks from a text or JSON file (a dialog without a name)"},
    {"write", "write [file]: writes the tracks as a text file (a dialog without a name)"},
    {"writejson", "writejson [file]: writes the tracks as a JSON file (a dialog without a name)"},
    {"dictionary", "dictionary <name>: loads the tracks (or this track) from a registered dictionary"},
    {"loadbang", "(sent by the host once the patch has loaded) binds the tracks to their named objects again"},
};

}  // namespace

void kasbo_document_class(host::Class* c) {
    // Adjacent literals join into one string, so a comma between the pieces would pass extra
    // arguments.
    host::class_set_doc(c, "description",
                        "Records control messages on up to 128 tracks with their timing and plays them back, looped, at any "
                        "speed. Its reports (\"info\", \"dump\") leave the left outlet as \"dictionary <name>\": a vetra box "
                        "prints them as JSON.");
    // The limit of 128 is typed out here and in the description, not taken from kKasboMaxTracks,
    // so a change of that constant must be repeated in both.
    host::class_set_doc(c, "arguments", "[track count, 1 to 128] [@attribute values]");
    // Traced through: the notes arrive at 0, 250 and 500 ms, giving delays of 0, 250 and 250,
    // while definelengthandstop at 1000 makes the length 1000, longer than the 500 the delays add
    // up to. Outlet 0 carries the reports and outlet 1 the events of track 1. Each command needs
    // its own \n.
    host::class_set_doc(c, "example",
                        "box r kasbo 1;\nbox notes print note;\nbox report vetra report;\nconnect r 0 report 0;\n"
                        "connect r 1 notes 0;\nat 0 r record;\nat 0 r:1 60;\nat 250 r:1 64;\nat 500 r:1 67;\n"
                        "at 1000 r definelengthandstop;\nat 1000 r dump;\nat 1500 r:1 play 0 50;\nat 2000 r info;\n"
                        "at 5500 r stop;\n");
    // The loop takes its bounds from the array, so a new row needs no count changed.
    for (const MessageText& m : kMessages) host::class_method_doc(c, m.selector, m.text);
}

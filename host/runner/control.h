#pragma once
// Live control of a running patch: lines on standard input and OSC messages over UDP.
//
// A stdin line holds one or more messages separated by ";", each written as a patch file's timed
// message without its time: "<box-id>[:<inlet>] <message ...>". An OSC message to "/<box-id>" or
// "/<box-id>/<inlet>" carries the message as its arguments (int, float, string; none is "bang"); a
// bundle's messages are all sent at once. OSC listens on the loopback address unless told another.
// The stdin lines "help" (the forms and the patch's boxes) and "quit" (stops the run as Ctrl-C does)
// are commands. Both are read and checked on their own threads; an error is reported on the console
// and nothing is sent. What passes is queued and sent to the box by a clock, on the scheduler thread, at once.
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace host {
class Patch;
}

class LiveControl {
public:
    // Main thread. The patch outlives the control. Messages are sent at the logical time the audio
    // clock has reached.
    explicit LiveControl(const host::Patch& patch);
    ~LiveControl();
    LiveControl(const LiveControl&) = delete;
    LiveControl& operator=(const LiveControl&) = delete;

    // What the stdin line "quit" does (the run stops as on Ctrl-C). Main thread, before start.
    void on_quit(std::function<void()> quit);
    // Starts reading stdin and, when `osc_port` > 0, listening for OSC on that UDP port of the
    // address `osc_host` (a name or a numeric address). 0, or -1 with the reason in `error` (the
    // address cannot be bound). Main thread.
    int start(bool read_stdin, const std::string& osc_host, int osc_port, std::string* error);
    // The address the OSC socket is bound to, read back from it ("127.0.0.1:9000"), and whether it
    // is a loopback address; "" when there is no OSC socket.
    std::string osc_address(bool* loopback) const;
    // Stops the readers; queued messages not yet sent are dropped. Main thread.
    void stop();

    struct State;

private:
    std::unique_ptr<State> s_;
};

// Outlets and connections: creation order, the send functions, conversion at the receiving inlet,
// fan-out order and connection bookkeeping.
#include "support.h"

namespace test {
namespace {

using namespace host;

// Wires testobj senders to probes or to a second testobj and checks what arrives and in what
// order. Most tests send "emit" to a testobj, whose outlet 1 passes the rest of that message on,
// then read the arrivals through received(), messages() or reports(). Connections are made and
// undone, and objects freed, between sends, so the arrival order shows how the connection list was
// left. received() is cleared before a send whose result is compared; otherwise arrivals from an
// earlier send would be counted too.
class Ports : public HostTest {};

TEST_F(Ports, FirstOutletCreatedIsTheRightmost) {
    Probe* p = make_probe(0);
    Object* o = as_object(p);
    const char* made[] = {"first", "second", "third"};
    for (const char* type : made) outlet_new(o, type);
    ASSERT_EQ(object_outlet_count(o), 3);
    const char* left_to_right[] = {"third", "second", "first"};
    // Index 0 is the leftmost outlet, so it holds "third", made last, and index 2 holds "first".
    // outlet_index must give back the same position.
    for (int k = 0; k < 3; ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(outlet_type(object_outlet(o, k)), sym(left_to_right[k]));
        EXPECT_EQ(outlet_index(object_outlet(o, k)), k);
    }
    // One past the last outlet and a negative index both give null, not the nearest outlet.
    EXPECT_EQ(object_outlet(o, 3), nullptr);
    EXPECT_EQ(object_outlet(o, -1), nullptr);

    // testobj makes its untyped "emit" outlet first and its "anything" report outlet second.
    Object* t = make("testobj");
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(object_outlet_count(t), 2);
    EXPECT_EQ(outlet_type(object_outlet(t, 0)), sym("anything"));
    // An untyped outlet has a null type. Being made first puts it at index 1, which is why the
    // other tests connect from outlet 1.
    EXPECT_EQ(outlet_type(object_outlet(t, 1)), nullptr);
}

TEST_F(Ports, SendFunctionsDeliverThroughConnections) {
    struct Case {
        AtomVector emit;       // arguments of the "emit" message
        const char* received;  // at a probe (selector and arguments)
    };
    // The selector decides the form: the whole number 3 after "float" arrives as 3.0, while "foo"
    // and "set" pass through with their own selector and arguments.
    const std::vector<Case> cases = {
        {atoms({"bang"}), "bang"},
        {atoms({"int", 5}), "int 5"},
        {atoms({"int", -7}), "int -7"},
        {atoms({"float", 2.5}), "float 2.5"},
        {atoms({"float", 3}), "float 3.0"},
        {atoms({"list", 1, 2.5, "x"}), "list 1 2.5 x"},
        {atoms({"foo", "a", 1}), "foo a 1"},
        {atoms({"set"}), "set"},
    };
    Object* t = make("testobj");
    ASSERT_NE(t, nullptr);
    // The first 1 is the sender's outlet; the second is the probe's number, by which messages(1)
    // finds its arrivals.
    ASSERT_EQ(connect(t, 1, as_object(make_probe(1)), 0), 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(text(c.emit));
        received().clear();
        object_send(t, sym("emit"), c.emit);
        EXPECT_EQ(messages(1), std::vector<std::string>{c.received});
    }
}

TEST_F(Ports, ReceivingInletConvertsWhatArrives) {
    struct Case {
        int to_inlet;
        AtomVector emit;
        const char* report;  // of the receiving testobj
    };
    // Inlets 0 and 3 report numbers and bangs as sent. Inlet 1 truncates, so 2.7 is reported as 2,
    // and inlet 2 makes a float, so 4 becomes 4.0. At inlet 3 an unknown selector is reported as
    // "anything", with "foo" moved in among the arguments.
    const std::vector<Case> cases = {
        {0, atoms({"int", 7}), "int 0 7"},
        {0, atoms({"float", 2.5}), "float 0 2.5"},
        {0, atoms({"bang"}), "bang 0"},
        {1, atoms({"float", 2.7}), "in1 1 2"},
        {1, atoms({"int", 4}), "in1 1 4"},
        {2, atoms({"int", 4}), "ft2 2 4.0"},
        {3, atoms({"int", 8}), "int 3 8"},
        {3, atoms({"float", 0.25}), "float 3 0.25"},
        {3, atoms({"bang"}), "bang 3"},
        {3, atoms({"foo", 1}), "anything 3 foo 1"},
    };
    Object* from = make("testobj");
    Object* to = watched("testobj");
    ASSERT_NE(from, nullptr);
    ASSERT_NE(to, nullptr);
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.to_inlet) + ": " + text(c.emit));
        received().clear();
        // Just one connection exists during each case. If the previous one stayed, a single emit
        // would reach two inlets and give two reports.
        ASSERT_EQ(connect(from, 1, to, c.to_inlet), 0);
        object_send(from, sym("emit"), c.emit);
        EXPECT_EQ(reports(), std::vector<std::string>{c.report});
        EXPECT_EQ(disconnect(from, 1, to, c.to_inlet), 0);
    }
}

TEST_F(Ports, FanOutFollowsConnectionOrder) {
    Object* t = make("testobj");
    ASSERT_NE(t, nullptr);
    Probe* p1 = make_probe(1);
    Probe* p2 = make_probe(2);
    Probe* p3 = make_probe(3);
    // Sends one int and lists the arrivals as probe:inlet, so "1:1" is probe 1 at its inlet 1.
    auto order = [&] {
        received().clear();
        object_send(t, sym("emit"), atoms({"int", 1}));
        std::vector<std::string> who;
        for (const auto& r : received()) who.push_back(std::to_string(r.probe) + ":" + std::to_string(r.inlet));
        return who;
    };
    // Connection order, not creation order; two inlets of one object are two connections.
    ASSERT_EQ(connect(t, 1, as_object(p2), 0), 0);
    // p1 is joined at inlet 1 before inlet 0, with p3 in between, so sorting by object or by inlet
    // would give a different result.
    ASSERT_EQ(connect(t, 1, as_object(p1), 1), 0);
    ASSERT_EQ(connect(t, 1, as_object(p3), 0), 0);
    ASSERT_EQ(connect(t, 1, as_object(p1), 0), 0);
    EXPECT_EQ(order(), (std::vector<std::string>{"2:0", "1:1", "3:0", "1:0"}));

    EXPECT_EQ(disconnect(t, 1, as_object(p1), 1), 0);
    EXPECT_EQ(disconnect(t, 1, as_object(p1), 1), -1);  // no longer there
    EXPECT_EQ(order(), (std::vector<std::string>{"2:0", "3:0", "1:0"}));
    ASSERT_EQ(connect(t, 1, as_object(p1), 1), 0);
    // Connecting again appends: "1:1" was second at first and is now last.
    EXPECT_EQ(order(), (std::vector<std::string>{"2:0", "3:0", "1:0", "1:1"}));

    // Freeing a receiver removes its connections; the others keep their order.
    destroy(p3);
    EXPECT_EQ(order(), (std::vector<std::string>{"2:0", "1:0", "1:1"}));
    // Freeing the sender removes its connections from the receivers' side too.
    destroy(t);
    Object* u = make("testobj");
    // p2 was still connected when t was freed. It must accept a new sender and receive one bang
    // from it.
    ASSERT_EQ(connect(u, 1, as_object(p2), 0), 0);
    received().clear();
    object_send(u, sym("emit"), atoms({"bang"}));
    EXPECT_EQ(messages(2), std::vector<std::string>{"bang"});
}

TEST_F(Ports, WideFanOutAndFanInKeepOrderAndRefuseDuplicates) {
    constexpr int n = 3000;
    auto order = [&](Object* from) {
        received().clear();
        object_send(from, sym("emit"), atoms({"int", 1}));
        std::vector<std::string> who;
        for (const auto& r : received()) who.push_back(std::to_string(r.probe) + ":" + std::to_string(r.inlet));
        return who;
    };
    // One outlet to n probes, and to a second inlet of the first.
    Object* t = make("testobj");
    ASSERT_NE(t, nullptr);
    std::vector<Object*> probes;
    std::vector<std::string> expected;
    for (int k = 0; k < n; ++k) {
        // The probe number equals k, so the expected entry can be written from the loop counter.
        probes.push_back(as_object(make_probe(k)));
        ASSERT_EQ(connect(t, 1, probes.back(), 0), 0);
        expected.push_back(std::to_string(k) + ":0");
    }
    ASSERT_EQ(connect(t, 1, probes[0], 1), 0);
    // This connection was made last, so it comes after "2999:0" and not beside "0:0".
    expected.push_back("0:1");
    {
        ConsoleCapture console;
        // The duplicates aim at a connection in the middle of the list, at the newest one, and at
        // the last probe's. Each gives -1 and one error, and the order checked next is unchanged.
        EXPECT_EQ(connect(t, 1, probes[n / 2], 0), -1);
        EXPECT_EQ(connect(t, 1, probes[0], 1), -1);
        EXPECT_EQ(connect(t, 1, probes[n - 1], 0), -1);
        EXPECT_EQ(console.count(ConsoleLevel::error), 3u);
    }
    EXPECT_EQ(order(t), expected);
    // Freeing receivers in the middle and at the end keeps the others in order.
    destroy(probes[n / 2]);
    destroy(probes[n - 1]);
    // The higher index must go first. Erasing index 1500 first would move "2999:0" down to 2998,
    // and the second erase would then remove "0:1".
    expected.erase(expected.begin() + n - 1);
    expected.erase(expected.begin() + n / 2);
    EXPECT_EQ(order(t), expected);

    // n senders into one inlet; another inlet of the same receiver is another connection.
    Object* sink = as_object(make_probe(n));
    std::vector<Object*> senders;
    for (int k = 0; k < n; ++k) {
        senders.push_back(make("testobj"));
        ASSERT_EQ(connect(senders.back(), 1, sink, 0), 0);
    }
    {
        ConsoleCapture console;
        EXPECT_EQ(connect(senders[n / 2], 1, sink, 0), -1);
        EXPECT_EQ(connect(senders[0], 1, sink, 0), -1);
        EXPECT_EQ(console.count(ConsoleLevel::error), 2u);
    }
    // The same sender and receiver may be joined again when the inlet differs; a duplicate means
    // the same outlet and the same inlet.
    EXPECT_EQ(connect(senders[n / 2], 1, sink, 1), 0);
    EXPECT_EQ(order(senders[n / 2]), (std::vector<std::string>{std::to_string(n) + ":0", std::to_string(n) + ":1"}));
    destroy(senders[n / 2]);
    destroy(senders[0]);
    // senders[1] stood right after a freed sender in the connecting order and must still deliver
    // exactly once.
    EXPECT_EQ(order(senders[1]), std::vector<std::string>{std::to_string(n) + ":0"});
    // A freed receiver leaves no connection behind at its senders.
    destroy(sink);
    // The sender outlives its receiver here, so the send has to find an empty list and not a
    // pointer to the freed probe.
    EXPECT_TRUE(order(senders[1]).empty());
}

TEST_F(Ports, BadConnectionsAreRefused) {
    Object* t = make("testobj");
    ASSERT_NE(t, nullptr);
    Object* p = as_object(make_probe(1));
    ASSERT_EQ(connect(t, 1, p, 0), 0);
    struct Case {
        int outlet, inlet;
        const char* error;
    };
    // Each row is tried against the one good connection from outlet 1 to inlet 0. The first row
    // repeats it; outlet 2 and inlet 2 are each one past the last valid index.
    const Case cases[] = {
        {1, 0, "already connected"},
        {2, 0, "no outlet 2"},
        {-1, 0, "no outlet -1"},
        {1, 2, "no inlet 2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        // A new capture for each case keeps an earlier error from satisfying the check.
        ConsoleCapture console;
        EXPECT_EQ(connect(t, c.outlet, p, c.inlet), -1);
        EXPECT_TRUE(console.contains(ConsoleLevel::error, c.error));
    }
    received().clear();
    object_send(t, sym("emit"), atoms({"bang"}));
    EXPECT_EQ(messages(1), std::vector<std::string>{"bang"});  // still one connection
}

}  // namespace
}  // namespace test

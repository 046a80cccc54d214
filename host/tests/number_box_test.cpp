// The number box: an integer box converts a float to a 64-bit integer toward zero, saturating at the
// ends of the range (NaN gives 0); integers pass exactly, also beyond the 53 bits of a double.
#include <cmath>
#include <cstdint>
#include <limits>

#include "support.h"

namespace test {
namespace {

using namespace host;

class NumberBox : public HostTest {};

TEST_F(NumberBox, AnIntegerBoxSaturatesAndKeepsIntegersExact) {
    constexpr std::int64_t max = std::numeric_limits<std::int64_t>::max();
    constexpr std::int64_t min = std::numeric_limits<std::int64_t>::min();
    const double two63 = std::ldexp(1.0, 63);
    struct Case {
        const char* selector;
        Value in;
        std::int64_t out;
    };
    const Case cases[] = {
        // 2^63 - 512 as a double is 2^63 (the doubles there are 1024 apart, the tie goes to even).
        {"float", 9223372036854775296.0, max},
        {"float", two63, max},
        {"float", two63 - 1024.0, 9223372036854774784},  // the largest double below 2^63, exact
        {"float", std::numeric_limits<double>::infinity(), max},
        {"float", -std::numeric_limits<double>::infinity(), min},
        {"float", 1e300, max},
        {"float", -1e300, min},
        {"float", -two63, min},
        {"float", std::numeric_limits<double>::quiet_NaN(), 0},
        {"float", -3.7, -3},
        // Integers are not rounded through a double.
        {"int", std::int64_t{9223372036854775296}, 9223372036854775296},
        {"int", max, max},
        {"int", min, min},
        {"int", std::int64_t{9007199254740993}, 9007199254740993},  // 2^53 + 1
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.selector) + " " + text(Atoms(&c.in.atom, 1)));
        const std::string want = "int " + std::to_string(c.out);
        for (const char* then : {"", "set"}) {
            if (*then && std::string(c.selector) == "int") continue;  // set takes a float
            received().clear();
            Object* n = watched("number");
            ASSERT_NE(n, nullptr);
            AtomVector value{c.in.atom};
            if (*then) {  // stored silently, then sent by bang and read by getvalue
                object_send_to_inlet(n, 0, sym("set"), value);
                EXPECT_TRUE(messages(0).empty());
                object_send_to_inlet(n, 0, sym("bang"), {});
            } else {
                object_send_to_inlet(n, 0, sym(c.selector), value);
            }
            EXPECT_EQ(messages(0), std::vector<std::string>{want}) << (*then ? "after set" : "");
            AtomVector got;
            auto getvalue = find_method<int(AtomVector&)>(n, sym("getvalue"));
            ASSERT_TRUE(getvalue);
            ASSERT_EQ(getvalue(got), 0);
            ASSERT_EQ(got.size(), 1u);
            EXPECT_EQ(got[0].type, AtomType::integer);
            EXPECT_EQ(got[0].v.i, c.out);
            destroy(n);
        }
    }
}

}  // namespace
}  // namespace test

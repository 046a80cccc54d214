// Fuzz target: bytes -> JSON -> a registered dictionary -> "dictionary" into a 4-track recorder (at
// track 2's inlet when the input's length is odd). Checks (kasbo_fuzz_support.h): no track but the
// one read touched, recorded lengths equal to the sums of the delays, and the content report read
// back with "dictionary" gives the same tracks.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "kasbo_fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kasbofuzz;
    env();
    Dictionary* d = dictionary_from_json(std::string_view(reinterpret_cast<const char*>(data), size), nullptr);
    if (!d) return 0;
    load_canary();
    Symbol* name = nullptr;
    if (!dictionary_register(d, &name)) std::abort();
    const int inlet = (size & 1) ? 2 : 0;
    send(inlet, "dictionary", name);
    dictionary_free(d);
    Dictionary* first = dump();
    check_after_read(first, inlet);
    Symbol* again_name = nullptr;
    Dictionary* copy = dictionary_new();
    dictionary_copy_into(first, copy);
    dictionary_register(copy, &again_name);
    send(0, "clear", nullptr);
    send(0, "dictionary", again_name);
    dictionary_free(copy);
    Dictionary* again = dump();
    if (!dictionary_equal(first, again)) std::abort();
    dictionary_free(again);
    dictionary_free(first);
    return 0;
}

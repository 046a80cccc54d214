// Fuzz target: bytes -> atom text file (text form, or the binary form when the first byte is odd) ->
// "read" into a 4-track recorder (at track 2's inlet when bit 1 of the first byte is set). Checks
// (kasbo_fuzz_support.h): no track but the one read touched, recorded lengths equal to the sums of
// the delays, and "write" then "read" of what was read gives the same tracks.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "kasbo_fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kasbofuzz;
    Env& e = env();
    load_canary();
    const std::uint8_t mode = size ? data[0] : 0;
    const char* name = (mode & 1) ? "in.atb" : "in.txt";
    {
        std::ofstream out(e.folder / name, std::ios::binary | std::ios::trunc);
        if (size > 1) out.write(reinterpret_cast<const char*>(data + 1), static_cast<std::streamsize>(size - 1));
    }
    const int inlet = (mode & 2) ? 2 : 0;
    send(inlet, "read", intern(name));
    Dictionary* first = dump();
    if (check_after_read(first, inlet) ) {
        send(0, "write", intern("out.txt"));
        send(0, "clear", nullptr);
        send(0, "read", intern("out.txt"));
        Dictionary* again = dump();
        if (!dictionary_equal(first, again)) std::abort();
        dictionary_free(again);
    }
    dictionary_free(first);
    return 0;
}

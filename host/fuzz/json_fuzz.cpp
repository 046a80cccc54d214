// Fuzz target: the JSON dictionary reader. A dictionary it reads must write and read back equal.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "host/dictionary.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    std::string why;
    host::Dictionary* d = host::dictionary_from_json(input, &why);
    if (!d) {
        if (why.empty()) std::abort();  // a refusal always says why
        return 0;
    }
    std::string text;
    // Numbers beyond the float range read as infinities, which have no JSON form: refused, not written.
    if (host::dictionary_to_json(d, &text, &why, size % 2 == 0) == 0) {
        host::Dictionary* back = host::dictionary_from_json(text, &why);
        if (!back || !host::dictionary_equal(d, back)) std::abort();
        host::dictionary_free(back);
    }
    host::dictionary_free(d);
    return 0;
}

// Fuzz target: the atom-text reader, text and binary. Whatever it reads must write and read back as
// the same atoms, in both forms.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "host/atomtext.h"

namespace {

// Each input is read as atom text and then, into the same object, as binary. check_round_trips
// writes what was read in both forms, reads each back and aborts if same() finds a difference.
// Input refused by the binary reader is a normal result and is not checked further.
bool same(host::Atoms a, host::Atoms b) {
    if (a.size() != b.size()) return false;
    for (std::size_t k = 0; k < a.size(); ++k) {
        if (a[k].type != b[k].type) return false;
        if (a[k].type == host::AtomType::symbol && a[k].v.s != b[k].v.s) return false;
        if (a[k].type == host::AtomType::integer && a[k].v.i != b[k].v.i) return false;
        // Comparing bytes lets a NaN match itself and keeps 0.0 apart from -0.0, which == would
        // get the other way round.
        if (a[k].type == host::AtomType::real && std::memcmp(&a[k].v.f, &b[k].v.f, sizeof(double)) != 0) return false;
    }
    return true;
}

void check_round_trips(const host::AtomText* t) {
    host::AtomText* text = host::atomtext_new();
    host::atomtext_set_text(text, host::atomtext_to_text(t));
    if (!same(host::atomtext_atoms(t), host::atomtext_atoms(text))) std::abort();
    host::AtomText* binary = host::atomtext_new();
    // Binary that the writer has just produced must be accepted, so a refusal here aborts.
    if (host::atomtext_set_binary(binary, host::atomtext_to_binary(t), nullptr) != 0) std::abort();
    if (!same(host::atomtext_atoms(t), host::atomtext_atoms(binary))) std::abort();
    host::atomtext_free(binary);
    host::atomtext_free(text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    host::AtomText* t = host::atomtext_new();
    host::atomtext_set_text(t, input);
    check_round_trips(t);
    if (host::atomtext_set_binary(t, input, nullptr) == 0) check_round_trips(t);
    host::atomtext_free(t);
    return 0;
}

// Fuzz target: the patch-file loader (statements, subpatcher blocks, box data). Loading either
// builds a patch or fails with a "<file>:<line>: " message; a loaded patch saves and loads again.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "host/host.h"
#include "host/patch.h"
#include "host/runtime.h"
#include "host/runtime_services.h"

namespace {

std::filesystem::path scratch_file() {
    static std::filesystem::path f = std::filesystem::temp_directory_path() / ("patch-fuzz-" + std::to_string(getpid()) + ".patch");
    return f;
}

void quiet() {
    static bool done = false;
    if (done) return;
    done = true;
    host::set_console_sink([](const host::ConsoleLine&) {});
    host::runtime::set_print_sink([](double, std::string_view, std::string_view) {});
    host::runtime::set_module_paths({});
    host::runtime::set_search_paths({});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    quiet();
    std::string_view input(reinterpret_cast<const char*>(data), size);
    std::string error;
    auto patch = host::Patch::load_text(input, "fuzz.patch", &error);
    if (!patch) {
        if (error.rfind("fuzz.patch:", 0) != 0 && error.find(".patch:") == std::string::npos) std::abort();
        return 0;
    }
    if (patch->save(scratch_file(), &error) == 0) {
        auto again = host::Patch::load_file(scratch_file(), &error);
        if (!again) std::abort();  // what the host saves, it can open
        std::filesystem::remove(scratch_file());
    }
    return 0;
}

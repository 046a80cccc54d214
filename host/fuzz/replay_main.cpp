// Runs a fuzz target's entry point over every file in the folders (or files) given, so that inputs
// the fuzzer once found keep being tested by the normal suite. Exits non-zero if a folder is missing.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

int main(int argc, char** argv) {
    namespace fs = std::filesystem;
    std::size_t count = 0;
    for (int k = 1; k < argc; ++k) {
        std::vector<fs::path> files;
        if (fs::is_directory(argv[k])) {
            for (auto& e : fs::directory_iterator(argv[k]))
                if (e.is_regular_file() && e.path().filename().string()[0] != '.') files.push_back(e.path());
        } else if (fs::is_regular_file(argv[k])) {
            files.emplace_back(argv[k]);
        } else {
            std::fprintf(stderr, "replay: no such file or folder: %s\n", argv[k]);
            return 2;
        }
        std::sort(files.begin(), files.end());
        for (auto& f : files) {
            std::ifstream in(f, std::ios::binary);
            std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
            ++count;
        }
    }
    std::printf("replay: %zu inputs ran\n", count);
    return 0;
}

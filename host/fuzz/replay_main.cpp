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
    // Every file is found before the first input runs (a target may change its working folder).
    std::vector<fs::path> files;
    for (int k = 1; k < argc; ++k) {
        std::vector<fs::path> found;
        fs::path arg = fs::absolute(argv[k]);
        if (fs::is_directory(arg)) {
            for (auto& e : fs::directory_iterator(arg))
                if (e.is_regular_file() && e.path().filename().string()[0] != '.') found.push_back(e.path());
        } else if (fs::is_regular_file(arg)) {
            found.push_back(arg);
        } else {
            std::fprintf(stderr, "replay: no such file or folder: %s\n", argv[k]);
            return 2;
        }
        std::sort(found.begin(), found.end());
        files.insert(files.end(), found.begin(), found.end());
    }
    for (auto& f : files) {
        std::ifstream in(f, std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    }
    std::printf("replay: %zu inputs ran\n", files.size());
    return 0;
}

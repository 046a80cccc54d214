// Limits of one load, whatever loads what: nesting depth (subpatchers, voices and spectral inner
// patches together), total patchers and boxes, and the size of a patch file, each refused with an
// error that names the file and line.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "host/host.h"
#include "host/patch.h"
#include "host/runtime.h"
#include "support.h"

using namespace host;
using services_test::TempDir;
using services_test::write_file;
namespace fs = std::filesystem;

namespace {

// The documented limits.
constexpr int kMaxDepth = 32;
constexpr int kMaxPatchers = 10000;
constexpr int kMaxBoxes = 250000;
constexpr std::size_t kMaxFileBytes = std::size_t{256} << 20;

enum class Level { inline_patcher, file_patcher, voice, spectral };

// Writes f0.patch ... so that f0.patch holds `levels.size()` patchers nested one in the other, of
// the kinds given, with a probe in the innermost. Returns the file to load.
fs::path nested_files(const TempDir& dir, const std::vector<Level>& levels) {
    std::vector<std::string> files(1);
    std::string* text = &files[0];
    for (Level level : levels) {
        std::string next = "f" + std::to_string(files.size()) + ".patch";
        switch (level) {
            case Level::inline_patcher: *text += "patcher p;\n"; continue;
            case Level::file_patcher: *text += "patcher p file " + next + ";\n"; break;
            case Level::voice: *text += "box v zanth~ 1 " + next + ";\n"; break;
            case Level::spectral: *text += "box q quonda~ " + next + " 4 1;\n"; break;
        }
        files.emplace_back();
        text = &files.back();
    }
    files.back() += "box leaf probe;\n";
    // Close the inline patchers of each file.
    for (std::size_t k = 0; k < files.size(); ++k) {
        std::size_t open = 0;
        for (std::size_t at = files[k].find("patcher p;\n"); at != std::string::npos; at = files[k].find("patcher p;\n", at + 1))
            ++open;
        for (std::size_t j = 0; j < open; ++j) files[k] += "end;\n";
        write_file(dir / ("f" + std::to_string(k) + ".patch"), files[k]);
    }
    return dir / "f0.patch";
}

TEST(LoadLimits, NestingCountsSubpatchersVoicesAndInnerPatchesTogether) {
    services_test::register_test_classes();
    const std::vector<Level> mixed = {Level::inline_patcher, Level::file_patcher, Level::voice, Level::spectral};
    struct Case {
        const char* what;
        std::vector<Level> kinds;  // repeated to the depth
    } kinds[] = {
        {"inline subpatchers", {Level::inline_patcher}},
        {"file subpatchers", {Level::file_patcher}},
        {"voices", {Level::voice}},
        {"spectral inner patches", {Level::spectral}},
        {"all four in turn", mixed},
    };
    for (const auto& c : kinds) {
        for (int depth : {kMaxDepth, kMaxDepth + 1}) {
            SCOPED_TRACE(std::string(c.what) + ", depth " + std::to_string(depth));
            TempDir dir;
            std::vector<Level> levels;
            for (int k = 0; k < depth; ++k) levels.push_back(c.kinds[static_cast<std::size_t>(k) % c.kinds.size()]);
            fs::path top = nested_files(dir, levels);
            std::string error;
            ConsoleCapture quiet;
            auto patch = Patch::load_file(top, &error);
            if (depth <= kMaxDepth) {
                EXPECT_TRUE(patch) << error;
                EXPECT_EQ(services_test::live_probes(), 1);
            } else {
                EXPECT_FALSE(patch);
                // Named: the file and line of the statement or box one level too deep, within
                // the error of every box around it.
                EXPECT_EQ(error.rfind(dir.path().string(), 0), 0u) << error;
                EXPECT_NE(error.find("patchers nested more than 32 deep"), std::string::npos) << error;
                EXPECT_EQ(services_test::live_probes(), 0);
            }
        }
    }
}

TEST(LoadLimits, PatchersAndBoxesAreCountedOverEveryFileOfALoad) {
    services_test::register_test_classes();
    TempDir dir;
    // Three 27-byte files asking for 256^3 voices (of a fourth file).
    write_file(dir / "a.patch", "box v zanth~ 256 b.patch;\n");
    write_file(dir / "b.patch", "box v zanth~ 256 c.patch;\n");
    write_file(dir / "c.patch", "box v zanth~ 256 d.patch;\n");
    write_file(dir / "d.patch", "box leaf probe;\n");
    std::string error;
    {
        ConsoleCapture quiet;
        EXPECT_FALSE(Patch::load_file(dir / "a.patch", &error));
    }
    EXPECT_EQ(error.rfind((dir / "a.patch").string() + ":1: cannot create box \"v\" (zanth~)", 0), 0u) << error;
    EXPECT_NE(error.find((dir / "c.patch").string() + ":1: cannot create box \"v\" (zanth~)"), std::string::npos);
    EXPECT_NE(error.find("more than " + std::to_string(kMaxPatchers) + " patchers in one load"), std::string::npos)
        << error;
    EXPECT_EQ(services_test::live_probes(), 0);

    // One file with one box too many: refused when it is read, before anything is built.
    std::string big;
    for (int k = 0; k <= kMaxBoxes; ++k) big += "box b" + std::to_string(k) + " probe;\n";
    write_file(dir / "big.patch", big);
    EXPECT_FALSE(Patch::load_file(dir / "big.patch", &error));
    EXPECT_EQ(error, (dir / "big.patch").string() + ":" + std::to_string(kMaxBoxes + 1) + ": more than " +
                         std::to_string(kMaxBoxes) + " boxes in one load");
    EXPECT_EQ(services_test::live_probes(), 0);
}

TEST(LoadLimits, APatchFileTooLargeIsRefusedWithTheReason) {
    TempDir dir;
    std::string text = "box a number;\n";
    text += "comment " + std::string(kMaxFileBytes - text.size() - 10 + 1, 'x') + ";\n";
    ASSERT_EQ(text.size(), kMaxFileBytes + 1);
    write_file(dir / "huge.patch", text);
    write_file(dir / "main.patch", "box a number;\npatcher s file huge.patch;\n");
    const std::string reason = "cannot open the patch file: it holds 268435457 bytes, more than 256 MiB";
    std::string error;
    EXPECT_FALSE(Patch::load_file(dir / "huge.patch", &error));
    EXPECT_EQ(error, (dir / "huge.patch").string() + ": " + reason);
    EXPECT_FALSE(Patch::load_file(dir / "main.patch", &error));
    EXPECT_EQ(error, (dir / "main.patch").string() + ":2: " + (dir / "huge.patch").string() + ": " + reason);

    // The runner says the same.
    std::string cmd = std::string(PATCHRUN_PATH) + " " + (dir / "huge.patch").string() + " >/dev/null 2>" +
                      (dir / "err.txt").string();
    EXPECT_NE(std::system(cmd.c_str()), 0);
    EXPECT_EQ(services_test::read_file(dir / "err.txt"), "patchrun: " + (dir / "huge.patch").string() + ": " + reason + "\n");
}

}  // namespace

// Files: safe writes, locating by name and type, dialogs.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "host/files.h"
#include "host/host.h"
#include "host/runtime_services.h"
#include "support.h"

using namespace host;
using services_test::read_file;
using services_test::TempDir;
using services_test::write_file;

namespace {

// Exercises writing, locating and choosing files against real temporary folders. The write tests
// provoke a failure or an odd target and then look at the folder itself: old content intact, the
// entry still of its kind, and no stray name in the sorted listing made here. The locating and
// dialog tests set search paths, a default folder or a responder that the host keeps outside the
// test, so these calls come before the lookups that depend on them.
std::vector<std::string> folder_entries(const std::filesystem::path& dir) {
    std::vector<std::string> out;
    for (auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// Limits the size of files this process may write, as a full disk would.
class FileSizeLimit {
public:
    // Lowers only the soft limit; the hard one stays, so the destructor may raise the soft limit
    // again without privileges.
    explicit FileSizeLimit(rlim_t bytes) {
        getrlimit(RLIMIT_FSIZE, &saved_);
        // Going over the limit raises SIGXFSZ, which ends the process by default. Ignored, it lets
        // the write fail with an error that the code under test can report.
        old_handler_ = signal(SIGXFSZ, SIG_IGN);
        rlimit lim = saved_;
        lim.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &lim);
    }
    ~FileSizeLimit() {
        // The limit goes first, so the signal is ignored for as long as the small limit holds.
        setrlimit(RLIMIT_FSIZE, &saved_);
        signal(SIGXFSZ, old_handler_);
    }

private:
    rlimit saved_{};
    void (*old_handler_)(int) = nullptr;
};

}  // namespace

TEST(Files, AFailedWriteKeepsTheOldFileAndLeavesNothingBehind) {
    TempDir dir;
    PathId path = path_of_folder(dir.path());
    const std::string old_text = "track 1;\n0 64;\nend;\n";
    write_file(dir / "take.txt", old_text);
    // Far above the 1024 bytes allowed below, so the write cannot complete.
    std::string big(100000, 'x');

    {
        // Lives only in this block; the limit covers the whole process and would also hit the
        // later writes.
        FileSizeLimit full(1024);
        std::string why;
        EXPECT_EQ(file_write(path, "take.txt", big, &why), -1);
        EXPECT_NE(why.find("take.txt"), std::string::npos) << why;
    }
    EXPECT_EQ(read_file(dir / "take.txt"), old_text);
    EXPECT_EQ(folder_entries(dir.path()), std::vector<std::string>{"take.txt"}) << "no temporary file is left";

    std::string why;
    EXPECT_EQ(file_write(path_of_folder(dir / "missing"), "take.txt", "x", &why), -1);
    EXPECT_NE(why.find("missing"), std::string::npos) << why;

    if (geteuid() != 0) {  // permissions do not stop the superuser
        // Without write permission no entry can be created in the folder or replaced, though the
        // file in it can still be read.
        std::filesystem::permissions(dir.path(), std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
        EXPECT_EQ(file_write(path, "take.txt", "new", &why), -1);
        // Given back before the last write of the test, which needs the folder writable.
        std::filesystem::permissions(dir.path(), std::filesystem::perms::owner_all);
        EXPECT_EQ(read_file(dir / "take.txt"), old_text);
    }

    // After the failures the same name can still be written, so none of them left the target
    // blocked.
    ASSERT_EQ(file_write(path, "take.txt", "new", &why), 0) << why;
    EXPECT_EQ(read_file(dir / "take.txt"), "new");
}

// A write through a symbolic link replaces the link's target and keeps the link; what is neither
// a regular file nor absent (a folder, a FIFO, also behind a link) is refused with the path and
// the reason, and stays what it was.
TEST(Files, WritesFollowLinksAndRefuseWhatIsNotARegularFile) {
    namespace fs = std::filesystem;
    TempDir dir;
    PathId path = path_of_folder(dir.path());
    write_file(dir / "real.txt", "old");
    fs::create_symlink("real.txt", dir / "link.txt");
    // The target does not exist yet: the write has to create made.txt behind the link and not put
    // a file in the link's place.
    fs::create_symlink(dir / "made.txt", dir / "dangling.txt");
    fs::create_directory(dir / "folder");
    // Nobody reads from this FIFO, so an ordinary blocking open for writing would hang the test
    // instead of failing.
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0) << std::strerror(errno);
    fs::create_symlink("fifo", dir / "to_fifo");

    struct Case {
        const char* name;
        const char* reason;  // "" when the write succeeds
    } cases[] = {
        {"link.txt", ""}, {"dangling.txt", ""}, {"folder", "folder"}, {"fifo", "FIFO"}, {"to_fifo", "FIFO"},
    };
    for (const Case& c : cases) {
        std::string why;
        const int r = file_write(path, c.name, "new", &why);
        if (!*c.reason) {
            EXPECT_EQ(r, 0) << c.name << ": " << why;
            continue;
        }
        EXPECT_EQ(r, -1) << c.name;
        // The message names the path that was asked for; for to_fifo that is the link and not the
        // FIFO behind it.
        EXPECT_NE(why.find((dir / c.name).string()), std::string::npos) << why;
        EXPECT_NE(why.find(c.reason), std::string::npos) << why;
    }
    // symlink_status looks at the entry itself, where status would follow the link and hide that
    // it had been replaced by a file.
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(dir / "link.txt")));
    EXPECT_EQ(read_file(dir / "real.txt"), "new");
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(dir / "dangling.txt")));
    EXPECT_EQ(read_file(dir / "made.txt"), "new");
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(dir / "folder")));
    EXPECT_TRUE(fs::is_fifo(fs::symlink_status(dir / "fifo")));
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(dir / "to_fifo")));
    EXPECT_EQ(folder_entries(dir.path()),
              (std::vector<std::string>{"dangling.txt", "fifo", "folder", "link.txt", "made.txt", "real.txt", "to_fifo"}))
        << "no temporary file is left";
}

// A device node made here with the numbers of the full device: the write reaches the device, fails
// with its "no space", and the node stays a device. Making one needs the superuser.
TEST(Files, AWriteToAFullDeviceNodeFailsAndLeavesTheNode) {
    TempDir dir;
    const auto node = dir / "full";
    // Skipped and not failed, since an ordinary user or a restricted container cannot make the
    // node.
    if (::mknod(node.c_str(), S_IFCHR | 0600, makedev(1, 7)) != 0)
        GTEST_SKIP() << "cannot make a device node here (needs the superuser): " << std::strerror(errno);
    std::string why;
    EXPECT_EQ(file_write(path_of_folder(dir.path()), "full", "new", &why), -1);
    EXPECT_NE(why.find(node.string()), std::string::npos) << why;
    // The wanted text comes from strerror, so the check does not depend on how the system words
    // the error.
    EXPECT_NE(why.find(std::strerror(ENOSPC)), std::string::npos) << why;
    struct stat st {};
    ASSERT_EQ(::lstat(node.c_str(), &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
    // The type alone would not tell this node from another character device made in its place.
    EXPECT_EQ(st.st_rdev, makedev(1, 7));
    EXPECT_EQ(folder_entries(dir.path()), std::vector<std::string>{"full"}) << "no temporary file is left";
}

TEST(Files, NamesThatLeaveTheirFolderOrOverflowAreRefused) {
    TempDir dir;
    PathId path = path_of_folder(dir.path());
    // The long name is one character over the limit. The size 8 keeps the NUL and what follows it,
    // which would otherwise leave the harmless name "nul".
    const std::string names[] = {"", ".", "..", "../escape.txt", "sub/inner.txt", std::string(kMaxFileNameLength + 1, 'n'),
                                 std::string("nul\0byte", 8)};
    for (const auto& name : names) {
        std::string why;
        // Reports the length because a name here may be empty, very long or contain a NUL.
        EXPECT_EQ(file_write(path, name, "x", &why), -1) << name.size();
        std::string text;
        EXPECT_EQ(file_read(path, name, &text, &why), -1);
    }
    EXPECT_EQ(folder_entries(dir.path()).size(), 0u);
    // "../escape.txt" would land beside the folder, where the listing above cannot see it.
    EXPECT_FALSE(std::filesystem::exists(dir.path().parent_path() / "escape.txt"));
}

TEST(Files, LocatingByNameAndType) {
    TempDir dir;
    runtime::set_search_paths({dir.path()});
    write_file(dir / "take.txt", "track 1;\n");
    write_file(dir / "take.json", "{}");
    // Four bytes of magic and 28 zeros make 32, the size of a binary header. With no extension in
    // the name, the type has to come from the content.
    write_file(dir / "noext", std::string("PHAB") + std::string(28, '\0'));
    // Leading spaces before the brace must not keep the content from being taken for JSON.
    write_file(dir / "braces", "  {\"a\": 1}");
    struct Case {
        const char* name;
        std::vector<FileType> types;
        // An empty list of types accepts any, as for take.json; take.txt asked for as JSON only is
        // not found although the file is there.
        FileType found;  // 0: not found
    } cases[] = {
        {"take.txt", {kFileTypeText, kFileTypeJson}, kFileTypeText},
        {"take.txt", {kFileTypeJson}, 0},
        {"take.json", {}, kFileTypeJson},
        {"noext", {kFileTypeAtomBinary}, kFileTypeAtomBinary},
        {"braces", {kFileTypeJson}, kFileTypeJson},
        {"absent.txt", {}, 0},
    };
    for (const auto& c : cases) {
        auto ref = locate_file(c.name, c.types);
        EXPECT_EQ(ref.has_value(), c.found != 0) << c.name;
        if (!ref) continue;
        EXPECT_EQ(ref->type, c.found) << c.name;
        EXPECT_EQ(ref->name, c.name);
        EXPECT_EQ(path_folder(ref->path), dir.path());
    }
    // A name with a folder is taken as it is.
    auto ref = locate_file((dir / "take.json").string(), {});
    ASSERT_TRUE(ref);
    EXPECT_EQ(ref->name, "take.json");
    EXPECT_EQ(file_type_text(kFileTypeTrackJson), "TRKJ");
    // The search paths outlive the test and would otherwise still name its temporary folder.
    runtime::set_search_paths({});
}

TEST(Files, DialogsAnsweredByAResponder) {
    TempDir dir;
    runtime::set_default_path(dir.path());
    write_file(dir / "take.txt", "x");
    // The responder reads this at each call, so a test step sets the next reply by assigning it;
    // without a value the dialog counts as cancelled.
    std::optional<std::string> answer;
    runtime::DialogRequest seen{};
    auto previous = runtime::set_dialog_responder([&](const runtime::DialogRequest& r) {
        // Keeps a copy of the request, so that its kind and default name can be checked once the
        // dialog has returned.
        seen = r;
        return answer;
    });

    const FileType read_types[] = {kFileTypeText, kFileTypeJson};
    answer = "take.txt";
    auto opened = open_dialog(read_types);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->type, kFileTypeText);
    EXPECT_EQ(seen.kind, runtime::DialogRequest::Kind::open);
    answer.reset();
    EXPECT_FALSE(open_dialog(read_types)) << "cancelled";

    const FileType write_types[] = {kFileTypeGenericText, kFileTypeTrackJson};
    // With automatic extensions, "take" gets that of the first type offered, and the foreign
    // ".txt" is replaced, giving "Untitled.atxt". An extension belonging to an offered type
    // selects it, so "take.tjson" takes the second type and keeps its name.
    struct Case {
        const char* answer;
        bool auto_extension;
        const char* name;
        FileType type;
    } cases[] = {
        {"take", true, "take.atxt", kFileTypeGenericText},
        {"take", false, "take", kFileTypeGenericText},
        {"take.tjson", true, "take.tjson", kFileTypeTrackJson},
        {"Untitled.txt", true, "Untitled.atxt", kFileTypeGenericText},
    };
    for (const auto& c : cases) {
        answer = c.answer;
        auto saved = save_dialog("Untitled.txt", write_types, c.auto_extension);
        ASSERT_TRUE(saved) << c.answer;
        EXPECT_EQ(saved->name, c.name);
        EXPECT_EQ(saved->type, c.type) << c.answer;
        EXPECT_EQ(saved->path, path_default());
        EXPECT_EQ(seen.default_name, "Untitled.txt");
    }
    // The lambda refers to locals of this test and must not stay installed once they are gone.
    runtime::set_dialog_responder(previous);
}

TEST(Files, DialogWithoutResponderOrTerminalIsCancelledWithANote) {
    // The case needs a standard input that is no terminal, as when tests run unattended.
    if (isatty(STDIN_FILENO)) GTEST_SKIP() << "stdin is a terminal here";
    ConsoleCapture console;
    const FileType types[] = {kFileTypeJson};
    EXPECT_FALSE(save_dialog("Untitled.json", types, true));
    // The note is an ordinary post and not an error, and it is what tells this apart from a silent
    // cancel.
    EXPECT_TRUE(console.contains(ConsoleLevel::post, "save dialog cancelled"));
}

// Files: folders and search path, file types, safe reads and writes, dialogs.
#include "host/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>

#include "host/runtime_services.h"
#include "core/internal.h"
#include "core/services.h"

namespace host {
namespace fs = std::filesystem;

namespace {

struct TypeInfo {
    FileType type;
    const char* extensions[3];  // the first one is added by save dialogs
};
constexpr TypeInfo kTypes[] = {
    {kFileTypeText, {".txt", nullptr, nullptr}},
    {kFileTypeGenericText, {".atxt", ".text", nullptr}},
    {kFileTypeAtomBinary, {".atb", nullptr, nullptr}},
    {kFileTypeJson, {".json", nullptr, nullptr}},
    {kFileTypeTrackJson, {".tjson", nullptr, nullptr}},
    {kFileTypePatch, {".patch", nullptr, nullptr}},
};

bool iequals_suffix(std::string_view name, std::string_view ext) {
    if (name.size() <= ext.size()) return false;
    std::string_view tail = name.substr(name.size() - ext.size());
    for (std::size_t k = 0; k < ext.size(); ++k) {
        char a = tail[k], b = ext[k];
        if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
        if (a != b) return false;
    }
    return true;
}

struct Paths {
    std::mutex mutex;
    std::vector<fs::path> folders;  // id k+1 is folders[k]
    std::map<fs::path, PathId> ids;
    fs::path default_folder;
    std::vector<fs::path> search;  // folders given to the runner
};
Paths& paths() {
    static Paths* p = new Paths;
    return *p;
}

std::mutex& responder_mutex() {
    static std::mutex m;
    return m;
}
runtime::DialogResponder& responder() {
    static runtime::DialogResponder r;
    return r;
}

std::string errno_text(int e) { return std::strerror(e); }

std::string invalid_name_text(std::string_view name) {
    std::string s(1, '"');
    s.append(name.substr(0, 64));
    s.append("\" is not a valid file name");
    return s;
}

std::string types_text(std::span<const FileType> types) {
    std::string s;
    for (FileType t : types) s += (s.empty() ? "" : ", ") + file_type_text(t);
    return s.empty() ? "any" : s;
}

bool type_wanted(FileType t, std::span<const FileType> types) {
    return types.empty() || std::find(types.begin(), types.end(), t) != types.end();
}

std::optional<FileRef> ref_of(const fs::path& file) {
    std::string name = file.filename().string();
    if (!file_name_valid(name)) return std::nullopt;
    return FileRef{name, path_of_folder(file.parent_path()), file_type_of_file(file)};
}

// Asks the responder, or the terminal, or nobody.
std::optional<std::string> ask(const runtime::DialogRequest& request) {
    runtime::DialogResponder r;
    {
        std::lock_guard lock(responder_mutex());
        r = responder();
    }
    if (r) return r(request);
    bool open = request.kind == runtime::DialogRequest::Kind::open;
    if (!isatty(STDIN_FILENO)) {
        post(nullptr, "%s dialog cancelled: no terminal to ask on (types %s)", open ? "open" : "save",
             types_text(request.types).c_str());
        return std::nullopt;
    }
    std::cerr << (open ? "open file" : "save as") << " (" << types_text(request.types) << ")";
    if (!open) std::cerr << " [" << request.default_name << "]";
    std::cerr << ", empty to cancel: " << std::flush;
    std::string line;
    if (!std::getline(std::cin, line)) return std::nullopt;
    if (line.empty()) {
        if (open || request.default_name.empty()) return std::nullopt;
        line = request.default_name;
    }
    return line;
}

}  // namespace

std::string file_type_text(FileType t) {
    std::string s(4, ' ');
    for (int k = 0; k < 4; ++k) s[static_cast<std::size_t>(k)] = static_cast<char>((t >> (24 - 8 * k)) & 0xff);
    return s;
}

FileType file_type_of_extension(std::string_view name) {
    for (const auto& ti : kTypes)
        for (const char* ext : ti.extensions)
            if (ext && iequals_suffix(name, ext)) return ti.type;
    return 0;
}

std::string file_type_extension(FileType t) {
    for (const auto& ti : kTypes)
        if (ti.type == t) return ti.extensions[0];
    return "";
}

FileType file_type_of_file(const fs::path& file) {
    if (FileType t = file_type_of_extension(file.filename().string())) return t;
    std::ifstream in(file, std::ios::binary);
    char head[64] = {};
    in.read(head, sizeof head);
    std::size_t n = static_cast<std::size_t>(in.gcount());
    if (n >= 4 && std::memcmp(head, "PHAB", 4) == 0) return kFileTypeAtomBinary;
    for (std::size_t k = 0; k < n; ++k) {
        if (head[k] == ' ' || head[k] == '\n' || head[k] == '\r' || head[k] == '\t') continue;
        if (head[k] == '{') return kFileTypeJson;
        break;
    }
    return kFileTypeText;
}

bool file_name_valid(std::string_view name) {
    return !name.empty() && name.size() <= kMaxFileNameLength && name != "." && name != ".." &&
           name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

PathId path_of_folder(const fs::path& folder) {
    if (folder.empty()) return 0;
    std::error_code ec;
    fs::path abs = fs::absolute(folder, ec).lexically_normal();
    if (ec) return 0;
    if (abs.has_filename() == false && abs != abs.root_path()) abs = abs.parent_path();
    auto& p = paths();
    std::lock_guard lock(p.mutex);
    auto it = p.ids.find(abs);
    if (it != p.ids.end()) return it->second;
    if (p.folders.size() >= 32000) return 0;
    p.folders.push_back(abs);
    auto id = static_cast<PathId>(p.folders.size());
    p.ids.emplace(abs, id);
    return id;
}

fs::path path_folder(PathId id) {
    auto& p = paths();
    std::lock_guard lock(p.mutex);
    if (id < 1 || static_cast<std::size_t>(id) > p.folders.size()) return {};
    return p.folders[static_cast<std::size_t>(id - 1)];
}

fs::path path_file(PathId path, std::string_view name) {
    if (!file_name_valid(name)) return {};
    fs::path folder = path_folder(path);
    return folder.empty() ? fs::path{} : folder / std::string(name);
}

PathId path_default() {
    fs::path folder;
    {
        auto& p = paths();
        std::lock_guard lock(p.mutex);
        folder = p.default_folder;
    }
    if (folder.empty()) {
        std::error_code ec;
        folder = fs::current_path(ec);
    }
    return path_of_folder(folder);
}

namespace {

// The folder of the patch file that holds `o`'s box; while `o` is being made (no box yet), that of
// the patch being loaded; empty when neither has a file.
fs::path holding_patch_folder(const Object* o) {
    if (Patcher* p = object_patcher(o)) return path_folder(patcher_path(p));
    for (const EventContext* c = current_event_context(); c; c = c->previous) {
        if (c->kind != EventContextKind::loading || !c->patcher) continue;
        if (fs::path f = path_folder(patcher_path(c->patcher)); !f.empty()) return f;
    }
    return {};
}

// The folders a relative name is looked for in, in order: beside the holding patch (`first`, or
// the default path standing in for it when there is none), the search path, the working folder.
std::vector<fs::path> search_folders(fs::path first) {
    if (first.empty()) {
        std::lock_guard lock(paths().mutex);
        first = paths().default_folder;
    }
    std::vector<fs::path> out;
    auto add = [&](const fs::path& f) {
        if (!f.empty() && std::find(out.begin(), out.end(), f) == out.end()) out.push_back(f);
    };
    add(first);
    {
        std::lock_guard lock(paths().mutex);
        for (auto& f : paths().search) add(f);
    }
    std::error_code ec;
    add(fs::current_path(ec));
    return out;
}

}  // namespace

std::optional<FileRef> locate_file_beside(const fs::path& folder, std::string_view name, std::span<const FileType> types,
                                          std::string* tried) {
    if (tried) tried->clear();
    if (name.empty() || name.size() > kMaxFileNameLength || name.find('\0') != std::string_view::npos)
        return std::nullopt;
    std::error_code ec;
    const fs::path given{std::string(name)};
    std::vector<fs::path> candidates;
    if (given.is_absolute()) {
        candidates.push_back(given);
    } else {
        for (const fs::path& f : search_folders(folder)) candidates.push_back((f / given).lexically_normal());
    }
    for (const fs::path& file : candidates) {
        if (tried) *tried += (tried->empty() ? "" : ", ") + file.string();
        if (!fs::is_regular_file(file, ec)) continue;
        auto ref = ref_of(file);
        if (ref && type_wanted(ref->type, types)) return ref;
    }
    return std::nullopt;
}

std::optional<FileRef> locate_file_for(const Object* o, std::string_view name, std::span<const FileType> types,
                                       std::string* tried) {
    return locate_file_beside(holding_patch_folder(o), name, types, tried);
}

std::optional<FileRef> locate_file(std::string_view name, std::span<const FileType> types) {
    // The box of the message being handled, if any, holds the name.
    return locate_file_for(current_dispatch_object(), name, types, nullptr);
}

namespace {

// Opens `file` for reading when it is a regular file of at most `max_bytes`: the descriptor, with
// the size found at the open in `size`; else -1 with the reason in `error` (the file's path first).
// Never waits on a FIFO (it is refused once open without blocking).
int open_regular_for_reading(const fs::path& file, std::size_t max_bytes, std::size_t* size, std::string* error) {
    auto fail = [&](const std::string& why) {
        if (error) *error = file.string() + ": " + why;
        return -1;
    };
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return fail("cannot open: " + errno_text(errno));
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return fail("not a regular file");
    }
    if (static_cast<std::size_t>(st.st_size) > max_bytes) {
        ::close(fd);
        return fail("file too large");
    }
    *size = static_cast<std::size_t>(st.st_size);
    return fd;
}

// One read of at most `n` bytes, again when interrupted: the bytes read (0 at the end), or -1 with
// the reason in `error` and the descriptor closed.
ssize_t read_some(int fd, char* to, std::size_t n, const fs::path& file, std::string* error) {
    for (;;) {
        const ssize_t got = ::read(fd, to, n);
        if (got >= 0) return got;
        if (errno == EINTR) continue;
        const int e = errno;
        ::close(fd);
        if (error) *error = file.string() + ": cannot read: " + errno_text(e);
        return -1;
    }
}

// The file a name stands for in a path, or an empty path with the reason in `error`.
fs::path named_file(PathId path, std::string_view name, std::string* error) {
    if (!file_name_valid(name)) {
        if (error) *error = invalid_name_text(name);
        return {};
    }
    fs::path file = path_file(path, name);
    if (file.empty() && error) *error = std::string(name) + ": no such folder (path " + std::to_string(path) + ")";
    return file;
}

}  // namespace

int file_read_path(const fs::path& file, std::string* out, std::string* error, std::size_t max_bytes) {
    std::size_t size = 0;
    const int fd = open_regular_for_reading(file, max_bytes, &size, error);
    if (fd < 0) return -1;
    std::string data;
    data.resize(size);
    std::size_t got = 0;
    while (got < data.size()) {
        const ssize_t n = read_some(fd, data.data() + got, data.size() - got, file, error);
        if (n < 0) return -1;
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    data.resize(got);
    *out = std::move(data);
    return 0;
}

int file_read_pieces(PathId path, std::string_view name, std::size_t piece,
                     const std::function<bool(std::string_view)>& each, std::string* error, std::size_t max_bytes) {
    const fs::path file = named_file(path, name, error);
    if (file.empty()) return -1;
    std::size_t left = 0;
    const int fd = open_regular_for_reading(file, max_bytes, &left, error);
    if (fd < 0) return -1;
    // Never more than the size found (as file_read_path), so that a growing file reads the same.
    std::string buffer(std::max<std::size_t>(1, std::min(piece, left)), '\0');
    while (left > 0) {
        const ssize_t n = read_some(fd, buffer.data(), std::min(buffer.size(), left), file, error);
        if (n < 0) return -1;
        if (n == 0) break;
        left -= static_cast<std::size_t>(n);
        if (!each(std::string_view(buffer.data(), static_cast<std::size_t>(n)))) break;
    }
    ::close(fd);
    return 0;
}

int file_read(PathId path, std::string_view name, std::string* out, std::string* error, std::size_t max_bytes) {
    const fs::path file = named_file(path, name, error);
    if (file.empty()) return -1;
    return file_read_path(file, out, error, max_bytes);
}

namespace {

// Writes all of `bytes` to an open descriptor. 0, or the errno of the failure.
int write_all(int fd, std::string_view bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        done += static_cast<std::size_t>(n);
    }
    return 0;
}

// The file a write lands in: a symbolic link is followed to its target (which may not exist yet),
// so that the link stays and the target gets the new content. False with the reason when the
// links cannot be followed (a loop, a target that cannot be named).
bool write_target(const fs::path& file, fs::path* target, std::string* why) {
    fs::path at = file;
    for (int hops = 0; hops < 40; ++hops) {
        std::error_code ec;
        if (!fs::is_symlink(fs::symlink_status(at, ec))) {
            *target = at;
            return true;
        }
        fs::path to = fs::read_symlink(at, ec);
        if (ec) return *why = "cannot follow the link: " + ec.message(), false;
        at = to.is_absolute() ? to : at.parent_path() / to;
    }
    *why = "too many levels of symbolic links";
    return false;
}

// Why a file that exists cannot be replaced by a write, or "" when it can (a regular file).
std::string not_replaceable(mode_t mode) {
    if (S_ISREG(mode)) return "";
    if (S_ISDIR(mode)) return "it is a folder, not a regular file";
    if (S_ISFIFO(mode)) return "it is a FIFO, not a regular file";
    if (S_ISSOCK(mode)) return "it is a socket, not a regular file";
    if (S_ISBLK(mode)) return "it is a block device, not a regular file";
    return "it is not a regular file";
}

}  // namespace

int file_write_path(const fs::path& file, std::string_view bytes, std::string* error) {
    auto fail = [&](const std::string& why) {
        if (error) *error = file.string() + ": cannot write: " + why;
        return -1;
    };
    if (!file_name_valid(file.filename().string())) return fail("not a valid file name");
    fs::path target;
    std::string why;
    if (!write_target(file, &target, &why)) return fail(why);
    // What is there already decides: nothing or a regular file is replaced safely; a character
    // device (such as a null or full device) is written in place and keeps being a device; anything
    // else is refused.
    struct stat existing {};
    const bool exists = ::stat(target.c_str(), &existing) == 0;
    if (exists && S_ISCHR(existing.st_mode)) {
        int fd = ::open(target.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
        if (fd < 0) return fail(errno_text(errno));
        int e = write_all(fd, bytes);
        if (::close(fd) != 0 && e == 0) e = errno;
        return e == 0 ? 0 : fail(errno_text(e));
    }
    if (exists && !not_replaceable(existing.st_mode).empty()) return fail(not_replaceable(existing.st_mode));
    // The temporary file sits beside the target so that the rename stays within one file system.
    std::string hidden(1, '.');
    hidden.append(target.filename().string()).append(".XXXXXX");
    std::string tmpl = (target.parent_path() / hidden).string();
    if (target.filename().string().size() + 8 > 255) tmpl = (target.parent_path() / ".write.XXXXXX").string();
    int fd = ::mkstemp(tmpl.data());
    if (fd < 0) return fail(errno_text(errno));
    auto abandon = [&](int e) {
        ::close(fd);
        ::unlink(tmpl.c_str());
        return fail(errno_text(e));
    };
    if (int e = write_all(fd, bytes)) return abandon(e);
    // Keep the old file's permissions when there is one; otherwise the usual 0666 less the umask.
    mode_t mode = 0;
    if (exists) {
        mode = existing.st_mode & 07777;
    } else {
        mode_t mask = ::umask(0);
        ::umask(mask);
        mode = 0666 & ~mask;
    }
    if (::fchmod(fd, mode) != 0) return abandon(errno);
    if (::fsync(fd) != 0) return abandon(errno);
    if (::close(fd) != 0) {
        int e = errno;
        ::unlink(tmpl.c_str());
        return fail(errno_text(e));
    }
    if (::rename(tmpl.c_str(), target.c_str()) != 0) {
        int e = errno;
        ::unlink(tmpl.c_str());
        return fail(errno_text(e));
    }
    return 0;
}

int file_write(PathId path, std::string_view name, std::string_view bytes, std::string* error) {
    if (!file_name_valid(name)) {
        if (error) *error = invalid_name_text(name);
        return -1;
    }
    fs::path folder = path_folder(path);
    if (folder.empty()) {
        if (error) *error = std::string(name) + ": no such folder (path " + std::to_string(path) + ")";
        return -1;
    }
    return file_write_path(folder / std::string(name), bytes, error);
}

std::optional<FileRef> open_dialog(std::span<const FileType> types) {
    runtime::DialogRequest req{runtime::DialogRequest::Kind::open, "", {types.begin(), types.end()}};
    auto answer = ask(req);
    if (!answer) return std::nullopt;
    auto ref = locate_file(*answer, types);
    if (!ref) post(nullptr, "open dialog: no file \"%s\" of type %s", answer->c_str(), types_text(types).c_str());
    return ref;
}

std::optional<FileRef> save_dialog(std::string_view default_name, std::span<const FileType> types,
                                   bool auto_extension) {
    runtime::DialogRequest req{runtime::DialogRequest::Kind::save, std::string(default_name),
                               {types.begin(), types.end()}};
    auto answer = ask(req);
    if (!answer || answer->empty()) return std::nullopt;
    fs::path chosen{*answer};
    std::string name = chosen.filename().string();
    FileType type = file_type_of_extension(name);
    if (!type_wanted(type, types) || type == 0) {
        type = types.empty() ? kFileTypeText : types[0];
        if (auto_extension) {
            // A name carrying another offered type's extension gets the chosen type's one instead.
            std::string ext = file_type_extension(type);
            if (FileType other = file_type_of_extension(name); other != 0) {
                std::string old = file_type_extension(other);
                if (iequals_suffix(name, old)) name.resize(name.size() - old.size());
            }
            if (!iequals_suffix(name, ext)) name += ext;
        }
    }
    if (!file_name_valid(name)) {
        post(nullptr, "save dialog: \"%s\" is not a valid file name", name.substr(0, 64).c_str());
        return std::nullopt;
    }
    PathId path = chosen.has_parent_path() ? path_of_folder(chosen.parent_path()) : path_default();
    return FileRef{name, path, type};
}

namespace runtime {

void add_search_path(const fs::path& dir) {
    std::error_code ec;
    fs::path abs = fs::absolute(dir, ec).lexically_normal();
    std::lock_guard lock(paths().mutex);
    paths().search.push_back(abs);
}

void set_search_paths(std::vector<fs::path> dirs) {
    std::lock_guard lock(paths().mutex);
    paths().search = std::move(dirs);
}

std::vector<fs::path> search_paths() { return search_folders(holding_patch_folder(current_dispatch_object())); }

void set_default_path(const fs::path& dir) {
    std::error_code ec;
    fs::path abs = fs::absolute(dir, ec).lexically_normal();
    std::lock_guard lock(paths().mutex);
    paths().default_folder = abs;
}

DialogResponder set_dialog_responder(DialogResponder r) {
    std::lock_guard lock(responder_mutex());
    DialogResponder previous = std::move(responder());
    responder() = std::move(r);
    return previous;
}

}  // namespace runtime
}  // namespace host

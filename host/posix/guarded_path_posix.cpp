// The guard on root's path resolution: one openat2 that refuses every link first; only
// when a link is on the way (or the kernel lacks openat2), a walk component by
// component that follows root's links and refuses everybody else's.
#include "host/posix/guarded_path_posix.h"
#include "host/posix/interrupted_posix.h"

#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <string_view>

#include "host/account.h"
#include "host/paths.h"

namespace host::guard {
namespace {

// The kernel's own limit of links in one resolution.
constexpr int kMaxLinks = 40;

// fchmodat2 (Linux 6.6) changes a mode through an O_PATH descriptor. The C library's
// headers may predate it; on these architectures its number is the same.
#if defined(SYS_fchmodat2)
constexpr long kFchmodat2 = SYS_fchmodat2;
#elif (defined(__x86_64__) && !defined(__ILP32__)) || defined(__aarch64__) || defined(__riscv)
constexpr long kFchmodat2 = 452;
#else
constexpr long kFchmodat2 = -1;
#endif

// openat2 that follows no symbolic link at all: -1 with ELOOP when one is on the way.
int openWithoutLinks(int directory, const char* path, int flags, mode_t permissions) {
    open_how how{};
    how.flags = static_cast<uint64_t>(flags);
    how.mode = (flags & O_CREAT) != 0 ? permissions : 0;
    how.resolve = RESOLVE_NO_SYMLINKS;
    return retryOnInterrupt([&] {
        return static_cast<int>(::syscall(SYS_openat2, directory, path, &how, sizeof how));
    });
}

// Kernels before 5.6, and sandboxes that forbid the call, lack openat2; every
// resolution then walks.
bool haveOpenat2() {
    static const bool available = [] {
        const int fd = openWithoutLinks(AT_FDCWD, "/", O_PATH | O_CLOEXEC, 0);
        if (fd < 0) {
            return false;
        }
        ::close(fd);
        return true;
    }();
    return available;
}

// The quick way, where the system has it: one openat2 that follows no link. 0 with `file`
// open; ELOOP when a link is on the way or there is no openat2, for the caller to walk
// instead; else the error.
int openQuickly(int directory, const std::string& path, int flags, mode_t permissions,
                Descriptor& file) {
    if (!haveOpenat2()) {
        return ELOOP;
    }
    const int fd = openWithoutLinks(directory, path.c_str(), flags, permissions);
    if (fd < 0) {
        return errno;
    }
    file.reset(fd);
    return 0;
}

constexpr int kDirectoryFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;

int openDirectoryAt(int directory, const char* path, int extraFlags) {
    return retryOnInterrupt(
        [&] { return ::openat(directory, path, kDirectoryFlags | extraFlags); });
}

// A path cut before its final component.
struct Split {
    std::string_view directory;  // up to the separator before the final name; may be empty
    std::string_view name;       // the final component without trailing slashes
    bool trailingSlash = false;
};

Split split(std::string_view path) {
    Split parts;
    const size_t last = path.find_last_not_of('/');
    if (last == std::string_view::npos) {
        parts.directory = path;  // "" or nothing but slashes
        return parts;
    }
    const size_t slash = path.rfind('/', last);
    const size_t start = slash == std::string_view::npos ? 0 : slash + 1;
    parts.directory = path.substr(0, start);
    parts.name = path.substr(start, last + 1 - start);
    parts.trailingSlash = last + 1 < path.size();
    return parts;
}

std::string entryName(const Split& parts) {
    std::string name(parts.name);
    if (parts.trailingSlash) {
        name += '/';
    }
    return name;
}

// The length of the drive directory ($VXQKRT_ROOT/drive_x) that `path` lies in or
// names, as the path mapping spells it; 0 when it lies on no drive.
size_t driveDirectoryLength(std::string_view path) {
    std::string prefix = rootDirectory();
    while (prefix.size() > 1 && prefix.back() == '/') {
        prefix.pop_back();
    }
    if (prefix != "/") {
        prefix += '/';
    }
    prefix += "drive_";
    if (path.size() <= prefix.size() || path.substr(0, prefix.size()) != prefix) {
        return 0;
    }
    const char letter = path[prefix.size()];
    const size_t end = prefix.size() + 1;
    if (letter < 'a' || letter > 'y' || (end < path.size() && path[end] != '/')) {
        return 0;
    }
    return end;
}

// Where the checked part of a path begins: below its drive directory, opened as the
// kernel resolves it; otherwise the whole path is checked, from the working directory
// (an absolute one from "/").
struct Start {
    Directory directory;
    std::string_view rest;
    bool onDrive = false;
};

int findStart(std::string_view path, Start& start) {
    start.rest = path;
    const size_t drive = driveDirectoryLength(path);
    if (drive == 0) {
        return 0;
    }
    const std::string directory(path.substr(0, drive));
    Descriptor opened(openDirectoryAt(AT_FDCWD, directory.c_str(), 0));
    if (!opened.valid()) {
        return errno;
    }
    start.directory = Directory(std::move(opened));
    start.rest = path.substr(drive);
    while (!start.rest.empty() && start.rest.front() == '/') {
        start.rest.remove_prefix(1);
    }
    start.onDrive = true;
    return 0;
}

// One resolution; the links it follows count against the kernel's limit.
class Resolver {
  public:
    // The directory `path` names, walked from `from` (from "/" when it is absolute).
    [[nodiscard]] int walk(Directory from, std::string_view path, Directory& out);
    // The directory holding the final component of `path` and its name there. With
    // `whole`, the directory part is first opened in one call that allows no link.
    [[nodiscard]] int locate(Directory from, std::string_view path, bool whole, Parent& out);
    // Opens the final component of `at` with `flags`, following root's links.
    [[nodiscard]] int openFinal(Parent at, int flags, mode_t permissions, Descriptor& out);

  private:
    // Moves `current` on to its entry `name`: a directory, or a link of root's to one.
    [[nodiscard]] int step(Directory& current, const std::string& name);
    // The target of `link` (whose status is `info`) when root owns it.
    [[nodiscard]] int readTrusted(const Descriptor& link, const struct stat& info,
                                  std::string& target);

    int linksLeft_ = kMaxLinks;
};

int Resolver::walk(Directory from, std::string_view path, Directory& out) {
    Directory current = std::move(from);
    if (!path.empty() && path.front() == '/') {
        Descriptor root(openDirectoryAt(AT_FDCWD, "/", 0));
        if (!root.valid()) {
            return errno;
        }
        current = Directory(std::move(root));
    }
    size_t start = 0;
    while (start < path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string_view::npos) {
            end = path.size();
        }
        if (end > start) {
            if (const int error = step(current, std::string(path.substr(start, end - start)))) {
                return error;
            }
        }
        start = end + 1;
    }
    out = std::move(current);
    return 0;
}

int Resolver::step(Directory& current, const std::string& name) {
    Descriptor next(openDirectoryAt(current.fd(), name.c_str(), O_NOFOLLOW));
    if (next.valid()) {
        current = Directory(std::move(next));
        return 0;
    }
    if (errno != ENOTDIR) {
        return errno;
    }
    // Not a directory: a link, which O_NOFOLLOW kept from being followed, or a file.
    Descriptor link(retryOnInterrupt(
        [&] { return ::openat(current.fd(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC); }));
    struct stat info {};
    if (!link.valid() || ::fstat(link.get(), &info) != 0) {
        return errno;
    }
    if (S_ISDIR(info.st_mode)) {
        // A directory again by now (swapped back), opened without following anything.
        current = Directory(std::move(link));
        return 0;
    }
    if (!S_ISLNK(info.st_mode)) {
        return ENOTDIR;
    }
    std::string target;
    if (const int error = readTrusted(link, info, target)) {
        return error;
    }
    return walk(std::move(current), target, current);
}

int Resolver::readTrusted(const Descriptor& link, const struct stat& info, std::string& target) {
    if (info.st_uid != 0) {
        return EACCES;
    }
    if (--linksLeft_ < 0) {
        return ELOOP;
    }
    // st_size is the target's length on most file systems; some report 0.
    std::string buffer(info.st_size > 0 ? static_cast<size_t>(info.st_size) + 1 : 256, '\0');
    for (;;) {
        const ssize_t length = ::readlinkat(link.get(), "", buffer.data(), buffer.size());
        if (length < 0) {
            return errno;
        }
        if (static_cast<size_t>(length) < buffer.size()) {
            buffer.resize(static_cast<size_t>(length));
            break;
        }
        buffer.resize(buffer.size() * 2);
    }
    if (buffer.empty()) {
        return ENOENT;
    }
    target = std::move(buffer);
    return 0;
}

int Resolver::locate(Directory from, std::string_view path, bool whole, Parent& out) {
    if (path.empty()) {
        return ENOENT;
    }
    const Split parts = split(path);
    if (parts.name.empty()) {
        // Nothing but slashes (a link to "/"): the directory itself.
        out.name = ".";
        return walk(std::move(from), path, out.directory);
    }
    out.name = entryName(parts);
    if (parts.directory.empty()) {
        out.directory = std::move(from);
        return 0;
    }
    if (whole) {
        Descriptor opened;
        const int error =
            openQuickly(from.fd(), std::string(parts.directory), kDirectoryFlags, 0, opened);
        if (error == 0) {
            out.directory = Directory(std::move(opened));
        }
        if (error != ELOOP) {
            return error;
        }
    }
    return walk(std::move(from), parts.directory, out.directory);
}

int Resolver::openFinal(Parent at, int flags, mode_t permissions, Descriptor& out) {
    for (;;) {
        std::string name = at.name;
        const bool directoryOnly = name.size() > 1 && name.back() == '/';
        while (name.size() > 1 && name.back() == '/') {
            name.pop_back();
        }
        int openFlags = flags | O_NOFOLLOW;
        if (directoryOnly) {
            if ((flags & O_CREAT) != 0) {
                return EISDIR;  // as open(2) answers a creation with a trailing slash
            }
            openFlags |= O_DIRECTORY;
        }
        const int directory = at.directory.fd();
        Descriptor opened(retryOnInterrupt(
            [&] { return ::openat(directory, name.c_str(), openFlags, permissions); }));
        struct stat info {};
        if (opened.valid()) {
            // O_PATH opens a link itself rather than failing on it.
            if ((flags & (O_PATH | O_NOFOLLOW)) != O_PATH) {
                out = std::move(opened);
                return 0;
            }
            if (::fstat(opened.get(), &info) != 0) {
                return errno;
            }
            if (!S_ISLNK(info.st_mode)) {
                out = std::move(opened);
                return 0;
            }
        } else {
            const int error = errno;
            // O_NOFOLLOW fails on a link with ELOOP, O_DIRECTORY before it with ENOTDIR.
            const bool maybeLink =
                error == ELOOP || (error == ENOTDIR && (openFlags & O_DIRECTORY) != 0);
            if (!maybeLink || (flags & O_NOFOLLOW) != 0) {
                return error;
            }
            opened.reset(retryOnInterrupt([&] {
                return ::openat(directory, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
            }));
            if (!opened.valid() || ::fstat(opened.get(), &info) != 0) {
                return errno;
            }
            if (!S_ISLNK(info.st_mode)) {
                if (error == ENOTDIR) {
                    return error;
                }
                // Swapped back since: the next round opens whatever is there now.
                if (--linksLeft_ < 0) {
                    return ELOOP;
                }
                continue;
            }
        }
        std::string target;
        if (const int error = readTrusted(opened, info, target)) {
            return error;
        }
        Parent next;
        if (const int error = locate(std::move(at.directory), target, true, next)) {
            return error;
        }
        at = std::move(next);
    }
}

std::string descriptorPath(int fd) {
    return "/proc/self/fd/" + std::to_string(fd);
}

}  // namespace

Descriptor& Descriptor::operator=(Descriptor&& other) noexcept {
    if (this != &other) {
        reset(other.release());
    }
    return *this;
}

int Descriptor::release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
}

void Descriptor::reset(int fd) {
    if (fd_ >= 0) {
        ::close(fd_);
    }
    fd_ = fd;
}

Directory Directory::borrow() const {
    Directory borrowed;
    borrowed.borrowed_ = fd();
    return borrowed;
}

bool applies() {
    return ::geteuid() == 0 && impersonatedAccount() == nullptr;
}

int openParent(const std::string& path, Parent& parent) {
    const Split parts = split(path);
    if (parts.name.empty() || parts.directory.empty()) {
        // "/", "" or a name in the working directory: nothing below a boundary but,
        // at most, the final component.
        parent.directory = Directory();
        parent.name = path;
        return 0;
    }
    Descriptor opened;
    const int quick =
        openQuickly(AT_FDCWD, std::string(parts.directory), kDirectoryFlags, 0, opened);
    if (quick == 0) {
        parent.directory = Directory(std::move(opened));
        parent.name = entryName(parts);
    }
    if (quick != ELOOP) {
        return quick;
    }
    Start start;
    if (const int error = findStart(path, start)) {
        return error;
    }
    if (start.rest.empty()) {
        // The path names its drive directory, which the kernel resolves.
        parent.directory = Directory();
        parent.name = path;
        return 0;
    }
    Resolver resolver;
    return resolver.locate(std::move(start.directory), start.rest, start.onDrive, parent);
}

int openParents(const std::string& firstPath, const std::string& secondPath, Parent& first,
                Parent& second) {
    if (const int error = openParent(firstPath, first)) {
        return error;
    }
    const Split a = split(firstPath);
    const Split b = split(secondPath);
    // Shared only when `first` is a directory opened here with the path's own name in it.
    const bool shared = !a.directory.empty() && !b.name.empty() && a.directory == b.directory &&
                        first.name == entryName(a) && first.directory.fd() != AT_FDCWD;
    if (!shared) {
        return openParent(secondPath, second);
    }
    second.directory = first.directory.borrow();
    second.name = entryName(b);
    return 0;
}

int open(const std::string& path, int flags, mode_t permissions, Descriptor& file) {
    flags |= O_CLOEXEC;
    if ((flags & O_PATH) == 0) {
        flags |= O_LARGEFILE;  // as the C library's open adds it
    }
    if (const int quick = openQuickly(AT_FDCWD, path, flags, permissions, file); quick != ELOOP) {
        return quick;
    }
    Start start;
    if (const int error = findStart(path, start)) {
        return error;
    }
    if (start.rest.empty()) {
        // The path names its drive directory, which the kernel resolves.
        file.reset(retryOnInterrupt([&] { return ::open(path.c_str(), flags, permissions); }));
        return file.valid() ? 0 : errno;
    }
    if (start.onDrive) {
        // The link may lie above the drive directory, where the kernel follows it.
        const int quick =
            openQuickly(start.directory.fd(), std::string(start.rest), flags, permissions, file);
        if (quick != ELOOP) {
            return quick;
        }
    }
    Resolver resolver;
    Parent at;
    if (const int error =
            resolver.locate(std::move(start.directory), start.rest, start.onDrive, at)) {
        return error;
    }
    return resolver.openFinal(std::move(at), flags, permissions, file);
}

int changeMode(const Descriptor& file, mode_t mode) {
    static std::atomic<bool> noFchmodat2{kFchmodat2 < 0};
    if (!noFchmodat2.load(std::memory_order_relaxed)) {
        if (::syscall(kFchmodat2, file.get(), "", mode, AT_EMPTY_PATH) == 0) {
            return 0;
        }
        if (errno == ENOSYS) {
            noFchmodat2.store(true, std::memory_order_relaxed);
        } else if (errno != EPERM) {
            return errno;  // EPERM may be a sandbox that does not know the call
        }
    }
    return ::chmod(descriptorPath(file.get()).c_str(), mode) == 0 ? 0 : errno;
}

int setTimes(const Descriptor& file, const struct timespec times[2]) {
    if (::utimensat(file.get(), "", times, AT_EMPTY_PATH) == 0) {
        return 0;
    }
    // utimensat takes AT_EMPTY_PATH since Linux 5.8.
    if (errno != EINVAL) {
        return errno;
    }
    return ::utimensat(AT_FDCWD, descriptorPath(file.get()).c_str(), times, 0) == 0 ? 0 : errno;
}

}  // namespace host::guard

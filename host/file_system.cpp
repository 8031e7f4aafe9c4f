// Mode parsing and the common modes, the current-file-system switch and the Windows-path
// front end of the file system: each call maps its path at the moment of the call and
// forwards it.
#include "host/file_system.h"

#include <atomic>
#include <cerrno>

#include "host/paths.h"
#include "host/text_encoding.h"

namespace host {

// Turns mode texts into OpenMode flags and carries operations on Windows paths to whichever
// FileSystem is current. A path call goes through withHostPath, withDriveGuard or renameMapped,
// which translate the path and then run a small lambda; that lambda asks fileSystem() for the
// target, so an installed replacement sees the host path. The guarded calls first settle what the
// root of a drive may do, and can answer without running the lambda. The one state shared by all
// calls is the pointer that setFileSystem stores.
bool OpenMode::parse(std::string_view text, OpenMode& mode) {
    if (text.empty()) {
        return false;
    }
    // Flags gather in a local, so a text refused halfway, such as "rbx", leaves the caller's mode
    // untouched.
    OpenMode parsed;
    switch (text[0]) {
        case 'r':
            parsed.read = true;
            break;
        case 'w':
            parsed.write = parsed.create = parsed.truncate = true;
            break;
        case 'a':
            parsed.write = parsed.create = parsed.append = true;
            break;
        default:
            return false;
    }
    bool plus = false;
    bool text_mode = false;
    // Order is free: "r+b" and "rb+" both end as read, write and binary. "r++", "rbb" and "rbt"
    // fall through to the refusal.
    for (const char c : text.substr(1)) {
        // Each flag at most once; "b" and "t" contradict each other.
        if (c == '+' && !plus) {
            plus = true;
        } else if (c == 'b' && !parsed.binary && !text_mode) {
            parsed.binary = true;
        } else if (c == 't' && !parsed.binary && !text_mode) {
            // Not kept in the result: a "t" only blocks a later "b" or second "t", so "rt" parses
            // to the same flags as "r".
            text_mode = true;
        } else {
            return false;
        }
    }
    // Adds access without touching the other flags: "r+" still neither creates nor empties the
    // file, while "w+" still does both.
    if (plus) {
        parsed.read = parsed.write = true;
    }
    mode = parsed;
    return true;
}

OpenMode OpenMode::readOnly() {
    OpenMode mode;
    mode.read = mode.binary = true;
    return mode;
}

OpenMode OpenMode::writeExisting() {
    OpenMode mode;
    mode.write = mode.binary = true;
    return mode;
}

OpenMode OpenMode::createNew(uint32_t permissions) {
    OpenMode mode;
    // No truncate is needed, since exclusive makes the open fail when anything is already there.
    mode.write = mode.create = mode.exclusive = mode.binary = true;
    mode.permissions = permissions;
    return mode;
}

OpenMode OpenMode::createOrTruncate(uint32_t permissions) {
    OpenMode mode;
    mode.write = mode.create = mode.truncate = mode.binary = true;
    mode.permissions = permissions;
    return mode;
}

OpenMode OpenMode::lockFile() {
    OpenMode mode;
    // Without truncate, opening leaves the content of an existing lock file alone. Permissions
    // stay at the default of OpenMode.
    mode.write = mode.create = mode.noFollow = mode.binary = true;
    return mode;
}

OpenMode OpenMode::alsoReading() const {
    // Works on a copy, so calls can be chained and the mode they start from stays as it was.
    OpenMode mode = *this;
    mode.read = true;
    return mode;
}

OpenMode OpenMode::notFollowingLinks() const {
    OpenMode mode = *this;
    mode.noFollow = true;
    return mode;
}

namespace {

// Null stands for the default file system, so files can be used before anyone calls setFileSystem.
std::atomic<FileSystem*> current{nullptr};

// Runs `call` with the host form of `path`; an unmappable path reads as missing.
template <typename Path, typename Call>
int withHostPath(Path path, Call call) {
    std::string hostPath;
    if (!toHostPath(path, hostPath)) {
        return ENOENT;
    }
    // Reached only with a mapped path; the answer of the call is passed on unchanged.
    return call(hostPath);
}

// Drives are directories that the file functions never create, remove or replace: C:
// comes into being on first use, another drive when whoever sets up the machine makes
// its directory. For the root of a drive, answers ENOENT when the drive is missing,
// else `onExistingDrive` (0: the operation may go ahead).
int checkDriveRoot(const std::string& hostPath, int onExistingDrive) {
    FileStatus status;
    // Every failure of stat counts as a missing drive, not just ENOENT, and so does a plain file
    // in the directory's place.
    if (fileSystem().stat(hostPath, status) != 0 || !status.isDirectory()) {
        return ENOENT;
    }
    return onExistingDrive;
}

// As withHostPath, for operations that could create, remove or replace what they name.
template <typename Path, typename Call>
int withDriveGuard(Path path, int onExistingDrive, Call call) {
    std::string hostPath;
    bool driveRoot = false;
    if (!toHostPath(path, hostPath, driveRoot)) {
        return ENOENT;
    }
    // For an existing drive, a non-zero onExistingDrive is returned here and the call never runs.
    // With 0 the call goes ahead, but a missing drive still stops with ENOENT.
    if (driveRoot) {
        if (const int error = checkDriveRoot(hostPath, onExistingDrive)) {
            return error;
        }
    }
    return call(hostPath);
}

// One Path type serves both names, so a rename is wide on both sides or narrow on both.
template <typename Path>
int renameMapped(Path from, Path to) {
    std::string hostFrom;
    std::string hostTo;
    bool fromDrive = false;
    bool toDrive = false;
    if (!toHostPath(from, hostFrom, fromDrive) || !toHostPath(to, hostTo, toDrive)) {
        return ENOENT;
    }
    // A drive cannot move, and nothing may take its place.
    if (fromDrive) {
        return checkDriveRoot(hostFrom, EACCES);
    }
    if (toDrive) {
        return checkDriveRoot(hostTo, EACCES);
    }
    return fileSystem().rename(hostFrom, hostTo);
}

}  // namespace

FileSystem& fileSystem() {
    // Loaded once, so the null test and the dereference see the same pointer. The acquire pairs
    // with the release in setFileSystem, making the installed object's setup visible here.
    FileSystem* fs = current.load(std::memory_order_acquire);
    return fs != nullptr ? *fs : defaultFileSystem();
}

void setFileSystem(FileSystem* fs) {
    // Only the pointer is kept: the object must outlive its use here, until another one or nullptr
    // is installed.
    current.store(fs, std::memory_order_release);
}

int openFile(std::u16string_view path, const OpenMode& mode, Share share,
             std::unique_ptr<File>& file) {
    // The 0 lets the root of an existing drive through to open, which refuses it as a directory.
    // The lambda runs before this function returns, so capturing the arguments by reference is
    // enough.
    return withDriveGuard(
        path, 0, [&](const std::string& p) { return fileSystem().open(p, mode, share, file); });
}

int openFile(std::string_view path, const OpenMode& mode, Share share,
             std::unique_ptr<File>& file) {
    return withDriveGuard(
        path, 0, [&](const std::string& p) { return fileSystem().open(p, mode, share, file); });
}

// Reading a status changes nothing, so the root of a drive needs no guard and is looked up like
// any other directory.
int statFile(std::u16string_view path, FileStatus& status) {
    return withHostPath(path, [&](const std::string& p) { return fileSystem().stat(p, status); });
}

int statFile(std::string_view path, FileStatus& status) {
    return withHostPath(path, [&](const std::string& p) { return fileSystem().stat(p, status); });
}

int statLink(std::u16string_view path, FileStatus& status) {
    return withHostPath(path,
                        [&](const std::string& p) { return fileSystem().linkStatus(p, status); });
}

int renameFile(std::u16string_view from, std::u16string_view to) {
    return renameMapped(from, to);
}

int renameFile(std::string_view from, std::string_view to) {
    return renameMapped(from, to);
}

int removeFile(std::u16string_view path) {
    return withHostPath(path, [](const std::string& p) { return fileSystem().removeFile(p); });
}

int removeFile(std::string_view path) {
    return withHostPath(path, [](const std::string& p) { return fileSystem().removeFile(p); });
}

int makeDirectory(std::u16string_view path) {
    // An existing drive answers EEXIST, as an existing directory would; a missing one answers
    // ENOENT instead of being created.
    return withDriveGuard(path, EEXIST,
                          [](const std::string& p) { return fileSystem().makeDirectory(p); });
}

int makeDirectory(std::string_view path) {
    return withDriveGuard(path, EEXIST,
                          [](const std::string& p) { return fileSystem().makeDirectory(p); });
}

int removeDirectory(std::u16string_view path) {
    // The root of an existing drive is refused with EACCES before the file system is asked, even
    // when the directory is empty.
    return withDriveGuard(path, EACCES,
                          [](const std::string& p) { return fileSystem().removeDirectory(p); });
}

int removeDirectory(std::string_view path) {
    return withDriveGuard(path, EACCES,
                          [](const std::string& p) { return fileSystem().removeDirectory(p); });
}

int changeMode(std::u16string_view path, uint32_t mode) {
    return withHostPath(path,
                        [&](const std::string& p) { return fileSystem().changeMode(p, mode); });
}

int changeMode(std::string_view path, uint32_t mode) {
    return withHostPath(path,
                        [&](const std::string& p) { return fileSystem().changeMode(p, mode); });
}

int setFileTimes(std::u16string_view path, int64_t accessedNanos, int64_t modifiedNanos) {
    return withHostPath(path, [&](const std::string& p) {
        return fileSystem().setTimes(p, accessedNanos, modifiedNanos);
    });
}

int listDirectory(std::u16string_view path, std::vector<std::u16string>& names) {
    return withHostPath(path, [&](const std::string& p) {
        // Host names land in a separate list first, so a failed listing leaves the caller's names
        // as they were.
        std::vector<std::string> hostNames;
        const int error = fileSystem().listDirectory(p, hostNames);
        if (error != 0) {
            return error;
        }
        // A successful listing replaces what the caller's list held; an empty directory leaves it
        // empty.
        names.clear();
        names.reserve(hostNames.size());
        for (const std::string& name : hostNames) {
            names.push_back(ansiToWide(name));
        }
        return 0;
    });
}

int syncDirectory(std::u16string_view path) {
    return withHostPath(path, [](const std::string& p) { return fileSystem().syncDirectory(p); });
}

int syncFileSystem(std::u16string_view path) {
    return withHostPath(path, [](const std::string& p) { return fileSystem().syncFileSystem(p); });
}

int freeSpace(std::u16string_view path, uint64_t& bytes) {
    return withHostPath(path,
                        [&](const std::string& p) { return fileSystem().freeSpace(p, bytes); });
}

}  // namespace host

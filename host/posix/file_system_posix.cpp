// FileSystem on POSIX: descriptors with flock-based share modes. Root's own operations
// resolve their paths through the guard (guarded_path_posix.h); everybody else's are
// plain path calls that the kernel checks with the caller's file-system ids.
#include "host/posix/file_system_posix.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>

#include "host/posix/guarded_path_posix.h"
#include "host/posix/interrupted_posix.h"

namespace host {
namespace {

// Opens that keep losing the race against a deleter give up after this many tries.
constexpr int kOpenAttempts = 16;

// The result of the close is dropped. Since close may overwrite errno, a caller that still needs
// an earlier error saves it first.
void closeQuietly(int descriptor) {
    ::close(descriptor);
}

// Shared by the path look-ups and by PosixFile::status, so that both report a file in the same
// units.
void fillStatus(const struct stat& info, FileStatus& status) {
    // The low 16 bits hold the file type as well as the permissions: a regular file with mode 0644
    // gives 0100644.
    status.mode = static_cast<uint32_t>(info.st_mode) & 0xFFFF;
    status.size = static_cast<uint64_t>(info.st_size);
    // Times become one signed count of nanoseconds since 1970: 2 s and 5 ns give 2000000005. A
    // time before 1970 is negative.
    status.modifiedNanos =
        static_cast<int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
    status.accessedNanos =
        static_cast<int64_t>(info.st_atim.tv_sec) * 1000000000 + info.st_atim.tv_nsec;
    status.changedNanos =
        static_cast<int64_t>(info.st_ctim.tv_sec) * 1000000000 + info.st_ctim.tv_nsec;
    status.device = static_cast<uint64_t>(info.st_dev);
    status.inode = static_cast<uint64_t>(info.st_ino);
}

// The inverse of the sums in fillStatus. Division in C++ rounds toward zero, but tv_nsec must lie
// in 0 to 999999999, so a negative rest borrows a second: -1 gives seconds 0 and rest -1, which
// become -1 s and 999999999 ns.
timespec toTimespec(int64_t nanos) {
    int64_t seconds = nanos / 1000000000;
    int64_t rest = nanos % 1000000000;
    if (rest < 0) {
        rest += 1000000000;
        --seconds;
    }
    timespec result{};
    result.tv_sec = static_cast<time_t>(seconds);
    result.tv_nsec = static_cast<long>(rest);
    return result;
}

int openFlags(const OpenMode& mode) {
    int flags = O_CLOEXEC;
    if (mode.read && mode.write) {
        flags |= O_RDWR;
    } else if (mode.write) {
        flags |= O_WRONLY;
    } else {
        flags |= O_RDONLY;
    }
    if (mode.create) {
        flags |= O_CREAT;
        // An exclusive create fails on anything already in its place, a link included.
        if (mode.exclusive) {
            flags |= O_EXCL | O_NOFOLLOW;
        }
    }
    if (mode.append) {
        flags |= O_APPEND;
    }
    if (mode.noFollow) {
        flags |= O_NOFOLLOW;
    }
    // Truncation waits until the share lock is held.
    return flags;
}

// Owns one open descriptor, and with it the share lock taken in openOnce. An flock lock belongs to
// the open file, not to the descriptor number, so it lasts until the last duplicate is closed too.
// After close the descriptor is -1.
class PosixFile : public File {
  public:
    explicit PosixFile(int descriptor) : descriptor_(descriptor) {}
    ~PosixFile() override {
        if (descriptor_ >= 0) {
            closeQuietly(descriptor_);
        }
    }

    // Makes one read and may deliver less than `size`. Success with `done` at 0 for a non-empty
    // request means the end of the file.
    int read(void* buffer, size_t size, size_t& done) override {
        done = 0;
        const ssize_t count = retryOnInterrupt([&] { return ::read(descriptor_, buffer, size); });
        if (count < 0) {
            return errno;
        }
        done = static_cast<size_t>(count);
        return 0;
    }

    // Goes on after partial writes until everything is written. On an error `done` still tells how
    // many bytes went out before it, so the file may hold a part of the data.
    int write(const void* data, size_t size, size_t& done) override {
        done = 0;
        const auto* bytes = static_cast<const char*>(data);
        while (done < size) {
            const ssize_t count =
                retryOnInterrupt([&] { return ::write(descriptor_, bytes + done, size - done); });
            if (count < 0) {
                return errno;
            }
            // A write that takes nothing sets no error; without this exit the loop could run
            // forever.
            if (count == 0) {
                return EIO;
            }
            done += static_cast<size_t>(count);
        }
        return 0;
    }

    // `position` may be null when the caller does not need the new offset; it is set only on
    // success.
    int seek(int64_t offset, Whence whence, int64_t* position) override {
        const int origin = whence == Whence::Begin     ? SEEK_SET
                           : whence == Whence::Current ? SEEK_CUR
                                                       : SEEK_END;
        const off_t result = ::lseek(descriptor_, static_cast<off_t>(offset), origin);
        if (result < 0) {
            return errno;
        }
        if (position != nullptr) {
            *position = static_cast<int64_t>(result);
        }
        return 0;
    }

    // Changes the length only. The file offset stays where it was, even when it now lies beyond
    // the end.
    int truncate(uint64_t size) override {
        if (retryOnInterrupt([&] { return ::ftruncate(descriptor_, static_cast<off_t>(size)); }) !=
            0) {
            return errno;
        }
        return 0;
    }

    int sync() override {
        if (retryOnInterrupt([&] { return ::fsync(descriptor_); }) != 0) {
            return errno;
        }
        return 0;
    }

    int status(FileStatus& status) override {
        struct stat info {};
        if (::fstat(descriptor_, &info) != 0) {
            return errno;
        }
        fillStatus(info, status);
        return 0;
    }

    // A second close gets EBADF. The member is cleared before the system call, so that the
    // destructor cannot close the number again after another thread has been given it for a new
    // file.
    int close() override {
        if (descriptor_ < 0) {
            return EBADF;
        }
        const int descriptor = descriptor_;
        descriptor_ = -1;
        // On Linux the descriptor is gone even when close reports EINTR; never retry it.
        if (::close(descriptor) != 0 && errno != EINTR) {
            return errno;
        }
        return 0;
    }

    int descriptor() const override { return descriptor_; }

  private:
    int descriptor_;
};

// Opens `path` as open(2) does, through the guard when it applies.
int openPath(const std::string& path, int flags, mode_t permissions, guard::Descriptor& file) {
    if (guard::applies()) {
        return guard::open(path, flags, permissions, file);
    }
    file.reset(retryOnInterrupt([&] { return ::open(path.c_str(), flags, permissions); }));
    return file.valid() ? 0 : errno;
}

// The directory and name that an operation leaving the final component alone acts on:
// the checked parent directory when the guard applies, else the path as it stands.
int locate(const std::string& path, guard::Parent& at) {
    if (guard::applies()) {
        return guard::openParent(path, at);
    }
    at.name = path;
    return 0;
}

// Status of what `path` names, links followed.
int statFollowing(const std::string& path, struct stat& info) {
    if (!guard::applies()) {
        return ::stat(path.c_str(), &info) == 0 ? 0 : errno;
    }
    guard::Descriptor file;
    if (const int error = guard::open(path, O_PATH, 0, file)) {
        return error;
    }
    return ::fstat(file.get(), &info) == 0 ? 0 : errno;
}

// Whether `descriptor` is still the file that `path` names.
bool pathNamesDescriptor(const std::string& path, int descriptor) {
    struct stat opened {};
    struct stat named {};
    if (::fstat(descriptor, &opened) != 0 || statFollowing(path, named) != 0) {
        return false;
    }
    return opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
}

}  // namespace

// The caller owns the duplicate and ends it with closeDescriptor. It shares the file offset and
// the share lock with `file`, so the lock stays held while either of them is open. On failure
// `duplicate` is -1.
int duplicateDescriptor(const File& file, int& duplicate) {
    duplicate = -1;
    const int descriptor = file.descriptor();
    if (descriptor < 0) {
        return EBADF;
    }
    const int copy = ::fcntl(descriptor, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) {
        return errno;
    }
    duplicate = copy;
    return 0;
}

// Accepts the -1 that a failed duplicateDescriptor leaves behind.
void closeDescriptor(int descriptor) {
    if (descriptor >= 0) {
        closeQuietly(descriptor);
    }
}

int PosixFileSystem::openOnce(const std::string& path, const OpenMode& mode, Share share,
                              int& descriptor) {
    guard::Descriptor file;
    if (const int error = openPath(path, openFlags(mode), mode.permissions & 07777, file)) {
        return error;
    }
    // A directory opens read-only on POSIX, but it is no file to read.
    struct stat info {};
    if (::fstat(file.get(), &info) != 0) {
        return errno;
    }
    if (S_ISDIR(info.st_mode)) {
        return EISDIR;
    }
    beforeLock(path);
    // Every open takes part in the sharing, so that a holder that denies all keeps out
    // even openers that deny nothing themselves.
    const int operation = (share == Share::DenyAll ? LOCK_EX : LOCK_SH) | LOCK_NB;
    if (retryOnInterrupt([&] { return ::flock(file.get(), operation); }) != 0) {
        return errno == EWOULDBLOCK ? kSharingViolation : errno;
    }
    // A lock file may have been deleted (or replaced) by its previous holder between our
    // open and our lock; holding a lock on the orphaned file would let a later opener of
    // the path in beside us.
    if ((mode.create || mode.truncate) && !pathNamesDescriptor(path, file.get())) {
        return EAGAIN;
    }
    descriptor = file.release();
    return 0;
}

// Repeats openOnce while the path changes between open and lock, and truncates only after the lock
// is held, so an opener that is refused cannot empty a file that somebody else is using. `file` is
// set only on success.
int PosixFileSystem::open(const std::string& path, const OpenMode& mode, Share share,
                          std::unique_ptr<File>& file) {
    if (!mode.read && !mode.write) {
        return EINVAL;
    }
    int descriptor = -1;
    // Starting with EAGAIN lets the loop make its first attempt.
    int error = EAGAIN;
    for (int attempt = 0; attempt < kOpenAttempts && error == EAGAIN; ++attempt) {
        error = openOnce(path, mode, share, descriptor);
    }
    if (error == EAGAIN) {
        // The path kept changing under us: another holder is busy with it.
        return kSharingViolation;
    }
    if (error != 0) {
        return error;
    }
    // ftruncate needs a descriptor open for writing, so truncate with a read-only mode fails here.
    if (mode.truncate && retryOnInterrupt([&] { return ::ftruncate(descriptor, 0); }) != 0) {
        error = errno;
        closeQuietly(descriptor);
        return error;
    }
    file = std::make_unique<PosixFile>(descriptor);
    return 0;
}

int PosixFileSystem::stat(const std::string& path, FileStatus& status) {
    struct stat info {};
    if (const int error = statFollowing(path, info)) {
        return error;
    }
    fillStatus(info, status);
    return 0;
}

int PosixFileSystem::linkStatus(const std::string& path, FileStatus& status) {
    struct stat info {};
    if (!guard::applies()) {
        if (::lstat(path.c_str(), &info) != 0) {
            return errno;
        }
    } else if (!path.empty() && path.back() == '/') {
        // A trailing slash makes the kernel follow a final link: that is a stat.
        return stat(path, status);
    } else {
        // O_PATH with O_NOFOLLOW opens a final link itself; a missing file costs one call.
        guard::Descriptor file;
        if (const int error = guard::open(path, O_PATH | O_NOFOLLOW, 0, file)) {
            return error;
        }
        if (::fstat(file.get(), &info) != 0) {
            return errno;
        }
    }
    fillStatus(info, status);
    return 0;
}

int PosixFileSystem::rename(const std::string& from, const std::string& to) {
    guard::Parent source;
    guard::Parent target;
    if (guard::applies()) {
        if (const int error = guard::openParents(from, to, source, target)) {
            return error;
        }
    } else {
        source.name = from;
        target.name = to;
    }
    return ::renameat(source.directory.fd(), source.name.c_str(), target.directory.fd(),
                      target.name.c_str()) == 0
               ? 0
               : errno;
}

int PosixFileSystem::removeFile(const std::string& path) {
    guard::Parent at;
    if (const int error = locate(path, at)) {
        return error;
    }
    return ::unlinkat(at.directory.fd(), at.name.c_str(), 0) == 0 ? 0 : errno;
}

int PosixFileSystem::makeDirectory(const std::string& path) {
    guard::Parent at;
    if (const int error = locate(path, at)) {
        return error;
    }
    return ::mkdirat(at.directory.fd(), at.name.c_str(), 0777) == 0 ? 0 : errno;
}

int PosixFileSystem::removeDirectory(const std::string& path) {
    guard::Parent at;
    if (const int error = locate(path, at)) {
        return error;
    }
    return ::unlinkat(at.directory.fd(), at.name.c_str(), AT_REMOVEDIR) == 0 ? 0 : errno;
}

namespace {

// "Make writable": keep what the file allows and add owner read and write.
mode_t modeToApply(uint32_t requested, mode_t current) {
    const mode_t bits = static_cast<mode_t>(requested & 07777);
    return bits == 0200 ? (current & 07777) | 0600 : bits;
}

}  // namespace

int PosixFileSystem::changeMode(const std::string& path, uint32_t mode) {
    if (!guard::applies()) {
        struct stat info {};
        if ((mode & 07777) == 0200 && ::stat(path.c_str(), &info) != 0) {
            return errno;
        }
        return ::chmod(path.c_str(), modeToApply(mode, info.st_mode)) == 0 ? 0 : errno;
    }
    guard::Descriptor file;
    if (const int error = guard::open(path, O_PATH, 0, file)) {
        return error;
    }
    struct stat info {};
    if ((mode & 07777) == 0200 && ::fstat(file.get(), &info) != 0) {
        return errno;
    }
    return guard::changeMode(file, modeToApply(mode, info.st_mode));
}

int PosixFileSystem::setTimes(const std::string& path, int64_t accessedNanos,
                              int64_t modifiedNanos) {
    const timespec times[2] = {toTimespec(accessedNanos), toTimespec(modifiedNanos)};
    if (!guard::applies()) {
        return ::utimensat(AT_FDCWD, path.c_str(), times, 0) == 0 ? 0 : errno;
    }
    guard::Descriptor file;
    if (const int error = guard::open(path, O_PATH, 0, file)) {
        return error;
    }
    return guard::setTimes(file, times);
}

int PosixFileSystem::listDirectory(const std::string& path, std::vector<std::string>& names) {
    guard::Descriptor opened;
    if (const int error = openPath(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0, opened)) {
        return error;
    }
    DIR* directory = ::fdopendir(opened.get());
    if (directory == nullptr) {
        return errno;
    }
    (void)opened.release();  // the directory stream owns it now
    std::vector<std::string> found;
    int error = 0;
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(directory);
        if (entry == nullptr) {
            error = errno;
            break;
        }
        const std::string name = entry->d_name;
        if (name != "." && name != "..") {
            found.push_back(name);
        }
    }
    ::closedir(directory);
    if (error != 0) {
        return error;
    }
    names = std::move(found);
    return 0;
}

int PosixFileSystem::syncDirectory(const std::string& path) {
    guard::Descriptor directory;
    if (const int error = openPath(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0, directory)) {
        return error;
    }
    return retryOnInterrupt([&] { return ::fsync(directory.get()); }) == 0 ? 0 : errno;
}

int PosixFileSystem::syncFileSystem(const std::string& path) {
    guard::Descriptor file;
    if (const int error = openPath(path, O_RDONLY | O_CLOEXEC, 0, file)) {
        return error;
    }
    return ::syncfs(file.get()) == 0 ? 0 : errno;
}

int PosixFileSystem::freeSpace(const std::string& path, uint64_t& bytes) {
    struct statvfs info {};
    if (!guard::applies()) {
        if (::statvfs(path.c_str(), &info) != 0) {
            return errno;
        }
    } else {
        guard::Descriptor file;
        if (const int error = guard::open(path, O_PATH, 0, file)) {
            return error;
        }
        if (::fstatvfs(file.get(), &info) != 0) {
            return errno;
        }
    }
    bytes = static_cast<uint64_t>(info.f_bavail) * info.f_frsize;
    return 0;
}

// The instance is built on the first call, which C++ guarantees to happen once even with several
// threads.
FileSystem& defaultFileSystem() {
    static PosixFileSystem instance;
    return instance;
}

}  // namespace host

// FileSystem on POSIX: descriptors with flock-based share modes.
#include "host/posix/file_system_posix.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>

namespace host {
namespace {

// Opens that keep losing the race against a deleter give up after this many tries.
constexpr int kOpenAttempts = 16;

// Repeats a system call while a signal interrupts it.
template <typename Call>
auto retryOnInterrupt(Call call) {
    decltype(call()) result;
    do {
        result = call();
    } while (result == -1 && errno == EINTR);
    return result;
}

void closeQuietly(int descriptor) {
    ::close(descriptor);
}

void fillStatus(const struct stat& info, FileStatus& status) {
    status.mode = static_cast<uint32_t>(info.st_mode) & 0xFFFF;
    status.size = static_cast<uint64_t>(info.st_size);
    status.modifiedNanos =
        static_cast<int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
    status.accessedNanos =
        static_cast<int64_t>(info.st_atim.tv_sec) * 1000000000 + info.st_atim.tv_nsec;
    status.changedNanos =
        static_cast<int64_t>(info.st_ctim.tv_sec) * 1000000000 + info.st_ctim.tv_nsec;
    status.device = static_cast<uint64_t>(info.st_dev);
    status.inode = static_cast<uint64_t>(info.st_ino);
}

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

class PosixFile : public File {
  public:
    explicit PosixFile(int descriptor) : descriptor_(descriptor) {}
    ~PosixFile() override {
        if (descriptor_ >= 0) {
            closeQuietly(descriptor_);
        }
    }

    int read(void* buffer, size_t size, size_t& done) override {
        done = 0;
        const ssize_t count = retryOnInterrupt([&] { return ::read(descriptor_, buffer, size); });
        if (count < 0) {
            return errno;
        }
        done = static_cast<size_t>(count);
        return 0;
    }

    int write(const void* data, size_t size, size_t& done) override {
        done = 0;
        const auto* bytes = static_cast<const char*>(data);
        while (done < size) {
            const ssize_t count =
                retryOnInterrupt([&] { return ::write(descriptor_, bytes + done, size - done); });
            if (count < 0) {
                return errno;
            }
            if (count == 0) {
                return EIO;
            }
            done += static_cast<size_t>(count);
        }
        return 0;
    }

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

// Whether `descriptor` is still the file that `path` names.
bool pathNamesDescriptor(const std::string& path, int descriptor) {
    struct stat opened {};
    struct stat named {};
    if (::fstat(descriptor, &opened) != 0 || ::stat(path.c_str(), &named) != 0) {
        return false;
    }
    return opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
}

}  // namespace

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

void closeDescriptor(int descriptor) {
    if (descriptor >= 0) {
        closeQuietly(descriptor);
    }
}

int PosixFileSystem::openOnce(const std::string& path, const OpenMode& mode, Share share,
                              int& descriptor) {
    const int fd = retryOnInterrupt(
        [&] { return ::open(path.c_str(), openFlags(mode), mode.permissions & 07777); });
    if (fd < 0) {
        return errno;
    }
    // A directory opens read-only on POSIX, but it is no file to read.
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        const int error = errno;
        closeQuietly(fd);
        return error;
    }
    if (S_ISDIR(info.st_mode)) {
        closeQuietly(fd);
        return EISDIR;
    }
    beforeLock(path);
    {
        // Every open takes part in the sharing, so that a holder that denies all keeps
        // out even openers that deny nothing themselves.
        const int operation = (share == Share::DenyAll ? LOCK_EX : LOCK_SH) | LOCK_NB;
        if (retryOnInterrupt([&] { return ::flock(fd, operation); }) != 0) {
            const int error = errno == EWOULDBLOCK ? kSharingViolation : errno;
            closeQuietly(fd);
            return error;
        }
        // A lock file may have been deleted (or replaced) by its previous holder between
        // our open and our lock; holding a lock on the orphaned file would let a later
        // opener of the path in beside us.
        if ((mode.create || mode.truncate) && !pathNamesDescriptor(path, fd)) {
            closeQuietly(fd);
            return EAGAIN;
        }
    }
    descriptor = fd;
    return 0;
}

int PosixFileSystem::open(const std::string& path, const OpenMode& mode, Share share,
                          std::unique_ptr<File>& file) {
    if (!mode.read && !mode.write) {
        return EINVAL;
    }
    int descriptor = -1;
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
    if (::stat(path.c_str(), &info) != 0) {
        return errno;
    }
    fillStatus(info, status);
    return 0;
}

int PosixFileSystem::linkStatus(const std::string& path, FileStatus& status) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
        return errno;
    }
    fillStatus(info, status);
    return 0;
}

int PosixFileSystem::rename(const std::string& from, const std::string& to) {
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

int PosixFileSystem::removeFile(const std::string& path) {
    return ::unlink(path.c_str()) == 0 ? 0 : errno;
}

int PosixFileSystem::makeDirectory(const std::string& path) {
    return ::mkdir(path.c_str(), 0777) == 0 ? 0 : errno;
}

int PosixFileSystem::removeDirectory(const std::string& path) {
    return ::rmdir(path.c_str()) == 0 ? 0 : errno;
}

int PosixFileSystem::changeMode(const std::string& path, uint32_t mode) {
    mode_t bits = static_cast<mode_t>(mode & 07777);
    if (bits == 0200) {
        // "Make writable": keep what the file allows and add owner read and write.
        struct stat info {};
        if (::stat(path.c_str(), &info) != 0) {
            return errno;
        }
        bits = (info.st_mode & 07777) | 0600;
    }
    return ::chmod(path.c_str(), bits) == 0 ? 0 : errno;
}

int PosixFileSystem::setTimes(const std::string& path, int64_t accessedNanos,
                              int64_t modifiedNanos) {
    const timespec times[2] = {toTimespec(accessedNanos), toTimespec(modifiedNanos)};
    return ::utimensat(AT_FDCWD, path.c_str(), times, 0) == 0 ? 0 : errno;
}

int PosixFileSystem::listDirectory(const std::string& path, std::vector<std::string>& names) {
    const int fd =
        retryOnInterrupt([&] { return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
    if (fd < 0) {
        return errno;
    }
    DIR* directory = ::fdopendir(fd);
    if (directory == nullptr) {
        const int error = errno;
        closeQuietly(fd);
        return error;
    }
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
    const int fd =
        retryOnInterrupt([&] { return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
    if (fd < 0) {
        return errno;
    }
    int error = 0;
    if (retryOnInterrupt([&] { return ::fsync(fd); }) != 0) {
        error = errno;
    }
    closeQuietly(fd);
    return error;
}

int PosixFileSystem::syncFileSystem(const std::string& path) {
    const int fd = retryOnInterrupt([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); });
    if (fd < 0) {
        return errno;
    }
    int error = 0;
    if (::syncfs(fd) != 0) {
        error = errno;
    }
    closeQuietly(fd);
    return error;
}

int PosixFileSystem::freeSpace(const std::string& path, uint64_t& bytes) {
    struct statvfs info {};
    if (::statvfs(path.c_str(), &info) != 0) {
        return errno;
    }
    bytes = static_cast<uint64_t>(info.f_bavail) * info.f_frsize;
    return 0;
}

FileSystem& defaultFileSystem() {
    static PosixFileSystem instance;
    return instance;
}

}  // namespace host

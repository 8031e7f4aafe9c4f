// FileSystem on Windows: handles opened with the real share modes.
#include <windows.h>
#include <fcntl.h>
#include <io.h>
#include <sddl.h>

#include <cerrno>

#include "host/file_system.h"
#include "host/win32/win32_text.h"

namespace host {
namespace {

using win32::lastErrno;
using win32::widen;

// Everyone may delete or rename a file that is open, as on POSIX, unless it is held
// with DenyAll.
DWORD shareFlags(Share share) {
    // The Windows flags list what other openers may still do, so each Deny value is expressed by
    // leaving a flag out; DenyAll leaves out all three and ends as 0.
    switch (share) {
        case Share::DenyNone:
            return FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
        case Share::DenyWrite:
            return FILE_SHARE_READ | FILE_SHARE_DELETE;
        case Share::DenyAll:
            break;
    }
    return 0;
}

DWORD accessFlags(const OpenMode& mode) {
    // Reading the owner of an open file (host/ownership.h) needs the right to read its
    // descriptor, which its owner always has.
    DWORD access = FILE_READ_ATTRIBUTES | READ_CONTROL | SYNCHRONIZE;
    if (mode.read)
        access |= GENERIC_READ;
    if (mode.write) {
        // Appending writes go to the end, atomically, as with O_APPEND.
        access |= mode.append ? FILE_APPEND_DATA | FILE_WRITE_ATTRIBUTES : GENERIC_WRITE;
        if (mode.truncate)
            access |= GENERIC_WRITE;
    }
    return access;
}

// A file that only its owner may use (mode 0600 and the like) is made with a protected
// descriptor: the system, the administrators and its owner, nobody else, and nothing
// inherited from the directory.
class PrivateDescriptor {
  public:
    explicit PrivateDescriptor(const OpenMode& mode) {
        if (!mode.create || (mode.permissions & 077) != 0)
            return;
        if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(
                L"D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FA;;;OW)", SDDL_REVISION_1, &descriptor_, nullptr))
            return;
        attributes_.nLength = sizeof attributes_;
        attributes_.lpSecurityDescriptor = descriptor_;
    }
    ~PrivateDescriptor() {
        if (descriptor_ != nullptr)
            LocalFree(descriptor_);
    }
    PrivateDescriptor(const PrivateDescriptor&) = delete;
    PrivateDescriptor& operator=(const PrivateDescriptor&) = delete;

    SECURITY_ATTRIBUTES* get() { return descriptor_ != nullptr ? &attributes_ : nullptr; }

  private:
    PSECURITY_DESCRIPTOR descriptor_ = nullptr;
    SECURITY_ATTRIBUTES attributes_{};
};

// CREATE_NEW fails when the file exists, which leaves nothing to truncate, so `truncate` plays no
// part there. `exclusive` counts only together with `create`. Without `create` a missing file is
// an error in both remaining cases.
DWORD disposition(const OpenMode& mode) {
    if (mode.create && mode.exclusive)
        return CREATE_NEW;
    if (mode.create)
        return mode.truncate ? CREATE_ALWAYS : OPEN_ALWAYS;
    return mode.truncate ? TRUNCATE_EXISTING : OPEN_EXISTING;
}

uint32_t modeOf(DWORD attributes) {
    // Tested before the directory attribute, because a link to a directory carries both and would
    // otherwise be reported as a directory.
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT)
        return 0120777;
    if (attributes & FILE_ATTRIBUTE_DIRECTORY)
        return 040755;
    return (attributes & FILE_ATTRIBUTE_READONLY) ? 0100444 : 0100644;
}

void fillStatus(const BY_HANDLE_FILE_INFORMATION& info, FileStatus& status) {
    status.mode = modeOf(info.dwFileAttributes);
    status.size = (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    status.modifiedNanos = win32::nanosSince1970(info.ftLastWriteTime);
    status.accessedNanos = win32::nanosSince1970(info.ftLastAccessTime);
    // The information read from the handle has no time of the last status change, so the
    // modification time stands in for it.
    status.changedNanos = status.modifiedNanos;
    status.device = info.dwVolumeSerialNumber;
    // Two 32-bit halves form the file's index, which identifies a file only within its volume;
    // compare it together with `device`.
    status.inode = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
}

int statusOf(HANDLE handle, FileStatus& status) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(handle, &info))
        return lastErrno();
    fillStatus(info, status);
    return 0;
}

// Owns a handle opened for looking at a file or directory.
class Handle {
  public:
    explicit Handle(HANDLE handle) : handle_(handle) {}
    ~Handle() {
        // CreateFileW reports failure as INVALID_HANDLE_VALUE, not null, so that is the value to
        // test before closing.
        if (valid())
            CloseHandle(handle_);
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    [[nodiscard]] bool valid() const { return handle_ != INVALID_HANDLE_VALUE; }
    [[nodiscard]] HANDLE get() const { return handle_; }

  private:
    HANDLE handle_;
};

// Sharing everything keeps this short look from failing others' opens. FILE_FLAG_BACKUP_SEMANTICS
// is what lets CreateFileW open a directory, and OPEN_EXISTING ensures that nothing is created.
// The caller owns the result.
HANDLE openForAttributes(const std::string& path, DWORD access, DWORD flags) {
    return CreateFileW(widen(path).c_str(), access,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | flags, nullptr);
}

// With `flags` 0 the open follows a link to its target; with FILE_FLAG_OPEN_REPARSE_POINT it opens
// the link itself. That is the whole difference between stat() and linkStatus().
int statPath(const std::string& path, FileStatus& status, DWORD flags) {
    Handle handle(openForAttributes(path, FILE_READ_ATTRIBUTES, flags));
    if (!handle.valid())
        return lastErrno();
    return statusOf(handle.get(), status);
}

// A path that is missing or cannot be queried answers false, so callers go on to the real
// operation and report its error. The query may change the thread's last error.
bool isDirectory(const std::string& path) {
    const DWORD attributes = GetFileAttributesW(widen(path).c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

class Win32File : public File {
  public:
    explicit Win32File(HANDLE handle) : handle_(handle) {}
    ~Win32File() override {
        if (handle_ != INVALID_HANDLE_VALUE)
            CloseHandle(handle_);
    }

    int read(void* buffer, size_t size, size_t& done) override {
        done = 0;
        DWORD count = 0;
        // ReadFile takes a 32-bit count, so one call reads at most 0x40000000 bytes. The caller
        // must go by `done`, not by `size`, and call again for the rest.
        const DWORD chunk = size > 0x40000000 ? 0x40000000 : static_cast<DWORD>(size);
        // The end of the file is no error: the result is 0 with `done` still 0.
        if (!ReadFile(handle_, buffer, chunk, &count, nullptr))
            return GetLastError() == ERROR_HANDLE_EOF ? 0 : lastErrno();
        done = count;
        return 0;
    }

    int write(const void* data, size_t size, size_t& done) override {
        done = 0;
        const auto* bytes = static_cast<const char*>(data);
        // Unlike read(), this goes on until everything is written. A size of 0x90000000 takes
        // chunks of 0x40000000, 0x40000000 and 0x10000000. On an error `done` holds what the
        // earlier chunks wrote.
        while (done < size) {
            const size_t left = size - done;
            const DWORD chunk = left > 0x40000000 ? 0x40000000 : static_cast<DWORD>(left);
            DWORD count = 0;
            if (!WriteFile(handle_, bytes + done, chunk, &count, nullptr))
                return lastErrno();
            // A successful write of no bytes would repeat this loop forever.
            if (count == 0)
                return EIO;
            done += count;
        }
        return 0;
    }

    int seek(int64_t offset, Whence whence, int64_t* position) override {
        const DWORD origin = whence == Whence::Begin     ? FILE_BEGIN
                             : whence == Whence::Current ? FILE_CURRENT
                                                         : FILE_END;
        LARGE_INTEGER distance;
        distance.QuadPart = offset;
        LARGE_INTEGER result{};
        // A failure that maps to the general EIO is reported as EINVAL, and `*position` is left
        // alone. An offset of 0 from Whence::Current only asks for the position.
        if (!SetFilePointerEx(handle_, distance, &result, origin))
            return lastErrno() == EIO ? EINVAL : lastErrno();
        if (position != nullptr)
            *position = result.QuadPart;
        return 0;
    }

    int truncate(uint64_t size) override {
        // Sets the end of the file directly, without moving the file position, which SetEndOfFile
        // would need to have moved first.
        FILE_END_OF_FILE_INFO info;
        info.EndOfFile.QuadPart = static_cast<LONGLONG>(size);
        if (!SetFileInformationByHandle(handle_, FileEndOfFileInfo, &info, sizeof(info)))
            return lastErrno();
        return 0;
    }

    int sync() override { return FlushFileBuffers(handle_) ? 0 : lastErrno(); }

    int status(FileStatus& status) override { return statusOf(handle_, status); }

    int close() override {
        if (handle_ == INVALID_HANDLE_VALUE)
            return EBADF;
        // The member is cleared before the handle is closed, so neither the destructor nor a
        // second close() can close a handle value that the system may have reused. This holds even
        // when CloseHandle fails.
        const HANDLE handle = handle_;
        handle_ = INVALID_HANDLE_VALUE;
        return CloseHandle(handle) ? 0 : lastErrno();
    }

    // Kernel handles fit in 32 bits, also in 64-bit processes.
    int descriptor() const override {
        return handle_ == INVALID_HANDLE_VALUE
                   ? -1
                   : static_cast<int>(reinterpret_cast<intptr_t>(handle_));
    }

  private:
    HANDLE handle_;
};

class Win32FileSystem : public FileSystem {
  public:
    int open(const std::string& path, const OpenMode& mode, Share share,
             std::unique_ptr<File>& file) override {
        if (!mode.read && !mode.write)
            return EINVAL;
        if (isDirectory(path))
            return EISDIR;
        const DWORD attributes = mode.create && (mode.permissions & 0200) == 0
                                     ? FILE_ATTRIBUTE_READONLY
                                     : FILE_ATTRIBUTE_NORMAL;
        PrivateDescriptor descriptor(mode);
        const DWORD flags = attributes | (mode.noFollow ? FILE_FLAG_OPEN_REPARSE_POINT : 0);
        const HANDLE handle = CreateFileW(widen(path).c_str(), accessFlags(mode), shareFlags(share),
                                          descriptor.get(), disposition(mode), flags, nullptr);
        if (handle == INVALID_HANDLE_VALUE)
            return lastErrno();
        file = std::make_unique<Win32File>(handle);
        BY_HANDLE_FILE_INFORMATION info{};
        if (mode.noFollow && GetFileInformationByHandle(handle, &info) &&
            (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
            file.reset();
            return ELOOP;
        }
        return 0;
    }

    int stat(const std::string& path, FileStatus& status) override {
        return statPath(path, status, 0);
    }

    int linkStatus(const std::string& path, FileStatus& status) override {
        return statPath(path, status, FILE_FLAG_OPEN_REPARSE_POINT);
    }

    int rename(const std::string& from, const std::string& to) override {
        // MoveFileExW does not accept MOVEFILE_REPLACE_EXISTING for directories, so only files
        // replace an existing target. Without MOVEFILE_COPY_ALLOWED, a file cannot move to another
        // volume.
        const DWORD flags = isDirectory(from) ? 0 : MOVEFILE_REPLACE_EXISTING;
        return MoveFileExW(widen(from).c_str(), widen(to).c_str(), flags | MOVEFILE_WRITE_THROUGH)
                   ? 0
                   : lastErrno();
    }

    int removeFile(const std::string& path) override {
        if (isDirectory(path))
            return EISDIR;
        return DeleteFileW(widen(path).c_str()) ? 0 : lastErrno();
    }

    int makeDirectory(const std::string& path) override {
        return CreateDirectoryW(widen(path).c_str(), nullptr) ? 0 : lastErrno();
    }

    int removeDirectory(const std::string& path) override {
        return RemoveDirectoryW(widen(path).c_str()) ? 0 : lastErrno();
    }

    // Windows keeps one permission of its own: whether the file may be written.
    int changeMode(const std::string& path, uint32_t mode) override {
        const std::wstring wide = widen(path);
        const DWORD attributes = GetFileAttributesW(wide.c_str());
        if (attributes == INVALID_FILE_ATTRIBUTES)
            return lastErrno();
        // Directories are accepted but left unchanged, since the read-only attribute does not stop
        // writing inside them.
        if (attributes & FILE_ATTRIBUTE_DIRECTORY)
            return 0;
        // Starts from the current attributes so that hidden, system and the like survive. A mode
        // of 0644 clears the read-only attribute and 0444 sets it.
        const DWORD wanted = (mode & 0200) ? attributes & ~DWORD{FILE_ATTRIBUTE_READONLY}
                                           : attributes | FILE_ATTRIBUTE_READONLY;
        return SetFileAttributesW(wide.c_str(), wanted) ? 0 : lastErrno();
    }

    int setTimes(const std::string& path, int64_t accessedNanos, int64_t modifiedNanos) override {
        // Only the right to write attributes is requested, so the file's data need not be
        // writable. The null argument below leaves the creation time as it is.
        Handle handle(openForAttributes(path, FILE_WRITE_ATTRIBUTES, 0));
        if (!handle.valid())
            return lastErrno();
        const FILETIME accessed = win32::fileTimeOf(accessedNanos);
        const FILETIME modified = win32::fileTimeOf(modifiedNanos);
        return SetFileTime(handle.get(), nullptr, &accessed, &modified) ? 0 : lastErrno();
    }

    int listDirectory(const std::string& path, std::vector<std::string>& names) override {
        std::string pattern = path;
        // "C:\data" becomes "C:\data\*", while "C:/data/" needs no further separator. An empty
        // path becomes "*", the current directory.
        if (!pattern.empty() && pattern.back() != '\\' && pattern.back() != '/')
            pattern += '\\';
        pattern += '*';
        WIN32_FIND_DATAW entry{};
        const HANDLE search = FindFirstFileW(widen(pattern).c_str(), &entry);
        if (search == INVALID_HANDLE_VALUE) {
            const int error = lastErrno();
            // An existing, empty directory has no entries at all only at a drive's root.
            return GetLastError() == ERROR_FILE_NOT_FOUND && isDirectory(path) ? 0 : error;
        }
        // Gathered apart from `names`, so a listing that breaks off midway leaves the caller's
        // list untouched.
        std::vector<std::string> found;
        do {
            const std::wstring name = entry.cFileName;
            if (name != L"." && name != L"..")
                found.push_back(win32::narrow(name));
        } while (FindNextFileW(search, &entry));
        // Read before FindClose can replace it. The loop ends on any failure, and only
        // ERROR_NO_MORE_FILES means that the listing is complete.
        const DWORD error = GetLastError();
        FindClose(search);
        if (error != ERROR_NO_MORE_FILES)
            return win32::errnoOf(error);
        names = std::move(found);
        return 0;
    }

    // The file system journals its directories; there is nothing to flush from here.
    int syncDirectory(const std::string& path) override { return isDirectory(path) ? 0 : ENOENT; }

    // Each file's data is flushed by its own sync; the metadata is journaled.
    int syncFileSystem(const std::string& path) override {
        return GetFileAttributesW(widen(path).c_str()) != INVALID_FILE_ATTRIBUTES ? 0 : lastErrno();
    }

    int freeSpace(const std::string& path, uint64_t& bytes) override {
        std::string directory = path;
        // The query wants a directory, so for a file, existing or not, its parent is taken:
        // "C:\data\a.db" gives "C:\data\", and a bare "a.db" gives ".".
        if (!isDirectory(directory)) {
            const size_t slash = directory.find_last_of("\\/");
            directory = slash == std::string::npos ? "." : directory.substr(0, slash + 1);
        }
        ULARGE_INTEGER available{};
        if (!GetDiskFreeSpaceExW(widen(directory).c_str(), &available, nullptr, nullptr))
            return lastErrno();
        // Space available to the calling user, which a quota can make smaller than the volume's
        // free space.
        bytes = available.QuadPart;
        return 0;
    }
};

}  // namespace

int duplicateDescriptor(const File& file, int& duplicate) {
    duplicate = -1;
    const int descriptor = file.descriptor();
    if (descriptor < 0)
        return EBADF;
    HANDLE copy = nullptr;
    const HANDLE process = GetCurrentProcess();
    // Reverses the cast made by File::descriptor(). The copy refers to the same open file, so both
    // share one file position, but each must be closed.
    if (!DuplicateHandle(process, reinterpret_cast<HANDLE>(static_cast<intptr_t>(descriptor)),
                         process, &copy, 0, FALSE, DUPLICATE_SAME_ACCESS))
        return lastErrno();
    // Libraries take C runtime descriptors.
    const int runtime = _open_osfhandle(reinterpret_cast<intptr_t>(copy), _O_BINARY);
    // On success the runtime descriptor owns `copy`, and closeDescriptor() closes both. On failure
    // the handle still belongs to this function.
    if (runtime < 0) {
        CloseHandle(copy);
        return EMFILE;
    }
    duplicate = runtime;
    return 0;
}

void closeDescriptor(int descriptor) {
    // Accepts the -1 that duplicateDescriptor() leaves behind when it fails.
    if (descriptor >= 0)
        _close(descriptor);
}

FileSystem& defaultFileSystem() {
    static Win32FileSystem instance;
    return instance;
}

}  // namespace host

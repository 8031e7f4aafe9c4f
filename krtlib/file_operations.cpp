#include "krtlib/file_operations.h"

#include <cerrno>
#include <string>
#include <vector>

namespace tfs {
namespace {

// Copies move this much at a time.
constexpr size_t kCopyBlock = 256 * 1024;

// Writes all of `size` bytes, resuming after partial writes; false on an error.
bool writeAll(host::File& file, const char* data, size_t size, uint64_t& written) {
    while (size > 0) {
        size_t done = 0;
        int rc = file.write(data, size, done);
        written += done;
        if (rc != 0 || done == 0) {
            return false;
        }
        data += done;
        size -= done;
    }
    return true;
}

// Copies until the end of `from` or the first failure; answers the bytes written.
uint64_t copyBlocks(host::File& from, host::File& to) {
    std::vector<char> block(kCopyBlock);
    uint64_t written = 0;
    for (;;) {
        size_t got = 0;
        if (from.read(block.data(), block.size(), got) != 0 || got == 0) {
            return written;
        }
        if (!writeAll(to, block.data(), got, written)) {
            return written;
        }
    }
}

}  // namespace

int32_t fromErrno(int error) {
    switch (error) {
        case 0:
            return TFS_OK;
        case EPERM:
            return TFS_PERM;
        case ENOENT:
            return TFS_NOENT;
        case EIO:
            return TFS_IO;
        case ENOMEM:
            return TFS_NOMEM;
        case EACCES:
            return TFS_ACCESS;
        case EFAULT:
            return TFS_FAULT;
        case EBUSY:
            return TFS_BUSY;
        case EEXIST:
            return TFS_EXISTS;
        case ENODEV:
            return TFS_NODEV;
        case ENOTDIR:
            return TFS_NOTDIR;
        case EISDIR:
            return TFS_ISDIR;
        case EINVAL:
            return TFS_INVAL;
        case ENFILE:
        case EMFILE:
            return TFS_NFILE;
        case ENOSPC:
            return TFS_NOSPC;
        case EROFS:
            return TFS_ROFS;
        case ENAMETOOLONG:
            return TFS_NAMETOOLONG;
        case ENOTEMPTY:
            return TFS_NOTEMPTY;
        case host::kSharingViolation:
            // The Windows runtime reports a file held by another open as access denied.
            return TFS_ACCESS;
        default:
            return TFS_OTHER;
    }
}

int32_t statFailure(int error) {
    return error == ENOENT || error == ENOTDIR ? TFS_NOENT : fromErrno(error);
}

bool ownerMayWrite(uint32_t mode) {
    // The change adds owner read and write.
    return (mode & 0600) == 0600;
}

int32_t makeDirectory(std::u16string_view path) {
    if (path.empty()) {
        return TFS_INVAL;
    }
    return fromErrno(host::makeDirectory(path));
}

int32_t removeDirectory(std::u16string_view path) {
    if (path.empty()) {
        return TFS_INVAL;
    }
    const int32_t code = fromErrno(host::removeDirectory(path));
    return code == TFS_EXISTS ? TFS_NOTEMPTY : code;
}

int32_t changeMode(std::u16string_view path, uint32_t mode) {
    if (path.empty()) {
        return TFS_INVAL;
    }
    return fromErrno(host::changeMode(path, mode));
}

int32_t removeFile(std::u16string_view path) {
    if (path.empty()) {
        return TFS_INVAL;
    }
    // A read-only file could not be deleted on the original platform. A symbolic link
    // is removed as itself: a mode change would reach the file it points to.
    host::FileStatus status;
    if (host::statLink(path, status) == 0 && !status.isSymlink() && !ownerMayWrite(status.mode)) {
        (void)changeMode(path, kOwnerWrite);
    }
    return fromErrno(host::removeFile(path));
}

int32_t removeTree(std::u16string_view path) {
    if (path.empty()) {
        return TFS_INVAL;
    }
    host::FileStatus status;
    if (int error = host::statLink(path, status); error != 0) {
        return fromErrno(error);
    }
    if (!status.isDirectory()) {
        return TFS_NOTDIR;
    }
    if ((status.mode & kOwnerAll) != kOwnerAll) {
        (void)host::changeMode(path, (status.mode & 07777) | kOwnerAll);
    }
    std::vector<std::u16string> names;
    if (int error = host::listDirectory(path, names); error != 0) {
        return fromErrno(error);
    }
    std::u16string entry(path);
    entry += u'\\';
    const size_t stem = entry.size();
    for (const std::u16string& name : names) {
        entry.resize(stem);
        entry += name;
        // Most entries are files: the delete comes first, and only its failure asks what
        // the entry is.
        if (host::removeFile(std::u16string_view(entry)) == 0) {
            continue;
        }
        host::FileStatus inner;
        const bool directory =
            host::statLink(std::u16string_view(entry), inner) == 0 && inner.isDirectory();
        const int32_t code = directory ? removeTree(entry) : removeFile(entry);
        if (code != TFS_OK) {
            return code;
        }
    }
    return removeDirectory(path);
}

int32_t createExclusive(std::u16string_view path, std::unique_ptr<host::File>& file) {
    // Owner-only until the caller applies the file's own mode: nobody else may open a
    // file that is still being written.
    return fromErrno(
        host::openFile(path, host::OpenMode::createNew(0600), host::Share::DenyNone, file));
}

namespace {

// What a copy or move of `source` to `destination` starts with: TFS_INVAL when either is
// empty, the failure of reading the source's status into `status` (through links when
// `followLinks`), TFS_ISDIR for a directory, else TFS_OK.
int32_t checkSource(std::u16string_view source, std::u16string_view destination, bool followLinks,
                    host::FileStatus& status) {
    if (source.empty() || destination.empty()) {
        return TFS_INVAL;
    }
    const int error = followLinks ? host::statFile(source, status) : host::statLink(source, status);
    if (error != 0) {
        return fromErrno(error);
    }
    return status.isDirectory() ? TFS_ISDIR : TFS_OK;
}

}  // namespace

int32_t copyFile(std::u16string_view source, std::u16string_view destination) {
    host::FileStatus status;
    if (int32_t code = checkSource(source, destination, true, status); code != TFS_OK) {
        return code;
    }
    std::unique_ptr<host::File> from;
    host::OpenMode readMode;
    readMode.read = readMode.binary = true;
    if (int rc = host::openFile(source, readMode, host::Share::DenyWrite, from); rc != 0) {
        return fromErrno(rc);
    }
    std::unique_ptr<host::File> to;
    if (int32_t code = createExclusive(destination, to); code != TFS_OK) {
        return code;
    }

    uint64_t written = copyBlocks(*from, *to);
    (void)from->close();
    // A close that fails may have lost data: the copy is not trusted then.
    bool closed = to->close() == 0;
    if (!closed || written != status.size) {
        (void)host::removeFile(destination);
        return TFS_SHORTCOPY;
    }
    (void)host::changeMode(destination, status.mode & 07777);
    (void)host::setFileTimes(destination, status.accessedNanos, status.modifiedNanos);
    return TFS_OK;
}

int32_t moveFile(std::u16string_view source, std::u16string_view destination) {
    // Answer as the copy would: a directory cannot be moved and nothing is replaced. A
    // symbolic link moves as itself.
    host::FileStatus status;
    if (int32_t code = checkSource(source, destination, false, status); code != TFS_OK) {
        return code;
    }
    int rc = host::statLink(destination, status);
    if (rc == 0) {
        return TFS_EXISTS;
    }
    if (rc != ENOENT) {
        return fromErrno(rc);
    }

    rc = host::renameFile(source, destination);
    if (rc != EXDEV) {
        return fromErrno(rc);
    }
    int32_t code = copyFile(source, destination);
    if (code != TFS_OK) {
        return code;
    }
    code = removeFile(source);
    if (code != TFS_OK) {
        // The source stays; so that the move leaves no second copy, the new one goes.
        (void)host::removeFile(destination);
    }
    return code;
}

int32_t forceMoveFile(std::u16string_view source, std::u16string_view destination) {
    if (source.empty() || destination.empty()) {
        return TFS_INVAL;
    }
    const int32_t code = removeFile(destination);
    if (code != TFS_OK && code != TFS_NOENT) {
        return code;
    }
    return moveFile(source, destination);
}

int32_t moveTree(std::u16string_view source, std::u16string_view destination) {
    if (source.empty() || destination.empty()) {
        return TFS_INVAL;
    }
    host::FileStatus status;
    const int taken = host::statLink(destination, status);
    if (taken == 0) {
        return TFS_EXISTS;
    }
    if (taken != ENOENT) {
        return fromErrno(taken);
    }
    return fromErrno(host::renameFile(source, destination));
}

}  // namespace tfs

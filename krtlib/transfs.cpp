#include "krtlib/transfs.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/path_utils.h"
#include "host/account.h"
#include "host/ownership.h"
#include "host/paths.h"
#include "host/system.h"
#include "host/text_encoding.h"
#include "krtlib/diagnostic_log.h"
#include "krtlib/transaction_journal.h"

namespace {

// The "make writable" mode of the host's mode change.
constexpr uint32_t kOwnerWrite = 0200;
// Copies move this much at a time.
constexpr size_t kCopyBlock = 256 * 1024;
// How many numbers a backup directory's name tries in one place before giving up.
constexpr uint32_t kBackupDirectoryAttempts = 1000;
// Everything for the owner, nothing for others: backups may be of files nobody else may
// read, and a directory's entries can only go when its owner may change it.
constexpr uint32_t kOwnerAll = 0700;

// Whether making the file writable would leave its mode as it is: the change adds owner
// read and write.
bool ownerMayWrite(const host::FileStatus& status) {
    return (status.mode & 0600) == 0600;
}

// Makes the backup directory `directory`, owner-only. It is made with the service's rights
// (its users may not write a drive's root) and handed to the account whose transaction it
// is, whose own rights then move files into it and out again. 0 or the host error number;
// a directory that cannot be readied is removed again.
int makeBackupDirectory(const std::u16string& directory) {
    const host::Account* impersonated = host::impersonatedAccount();
    const std::optional<host::Account> account =
        impersonated != nullptr ? std::optional<host::Account>(*impersonated) : std::nullopt;
    const host::ServiceIdentity own;
    int error = host::makeDirectory(std::u16string_view(directory));
    if (error != 0) {
        return error;
    }
    error = host::changeMode(std::u16string_view(directory), kOwnerAll);
    if (error == 0 && account) {
        error = host::giveToAccount(std::u16string_view(directory), *account);
    }
    if (error != 0) {
        (void)host::removeDirectory(std::u16string_view(directory));
    }
    return error;
}

bool isEmpty(const char16_t* path) {
    return path == nullptr || *path == 0;
}

std::u16string_view view(const char16_t* path) {
    return path != nullptr ? std::u16string_view(path) : std::u16string_view();
}

bool isSeparator(char16_t c) {
    return c == u'\\' || c == u'/';
}

// The drive and directory of `path`, without the last component.
std::u16string directoryPart(std::u16string_view path) {
    WidePathParts parts = splitPath(path);
    return parts.drive + parts.directory;
}

// The root of the emulated drive that `path` names a file on ("C:\"), or empty for Z:
// (the host's own root) and paths without a drive.
std::u16string driveRoot(std::u16string_view path) {
    if (path.size() < 2 || path[1] != u':') {
        return {};
    }
    char16_t letter = path[0];
    if (letter >= u'a' && letter <= u'z') {
        letter = static_cast<char16_t>(letter - u'a' + u'A');
    }
    if (letter < u'A' || letter >= u'Z') {
        return {};
    }
    return {letter, u':', u'\\'};
}

// Whether a component of `path` starts like a backup directory: what lies there belongs to
// the transactions, never to a package.
bool isReserved(std::u16string_view path) {
    const std::u16string_view prefix(Transfs::kBackupDirectoryPrefix);
    size_t start = path.size() >= 2 && path[1] == u':' ? 2 : 0;
    while (start < path.size()) {
        size_t end = start;
        while (end < path.size() && !isSeparator(path[end])) {
            ++end;
        }
        if (path.substr(start, end - start).substr(0, prefix.size()) == prefix) {
            return true;
        }
        start = end + 1;
    }
    return false;
}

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

namespace {

// The code for a status that could not be read: TFS_NOENT when nothing is there (also
// below a component that is no directory), else the failure itself.
int32_t statFailure(int error) {
    return error == ENOENT || error == ENOTDIR ? TFS_NOENT : Transfs::fromErrno(error);
}

}  // namespace

Transfs::Transfs() = default;

Transfs::~Transfs() {
    (void)Rollback();
}

int32_t Transfs::fromErrno(int error) {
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

int32_t Transfs::_mkdir(const char16_t* path, uint32_t /*mode*/) {
    if (isEmpty(path)) {
        return setError(TFS_INVAL);
    }
    return setError(fromErrno(host::makeDirectory(view(path))));
}

int32_t Transfs::_rmdir(const char16_t* path) {
    if (isEmpty(path)) {
        return setError(TFS_INVAL);
    }
    int32_t code = fromErrno(host::removeDirectory(view(path)));
    return setError(code == TFS_EXISTS ? TFS_NOTEMPTY : code);
}

int32_t Transfs::_chmod(const char16_t* path, uint32_t mode) {
    if (isEmpty(path)) {
        return setError(TFS_INVAL);
    }
    return setError(fromErrno(host::changeMode(view(path), mode)));
}

int32_t Transfs::_removeFile(const char16_t* path) {
    if (isEmpty(path)) {
        return setError(TFS_INVAL);
    }
    // A read-only file could not be deleted on the original platform. A symbolic link
    // is removed as itself: a mode change would reach the file it points to.
    host::FileStatus status;
    if (host::statLink(view(path), status) == 0 && !status.isSymlink() &&
        !ownerMayWrite(status)) {
        (void)_chmod(path, kOwnerWrite);
    }
    return setError(fromErrno(host::removeFile(view(path))));
}

int32_t Transfs::_removeTree(const char16_t* path) {
    if (isEmpty(path)) {
        return setError(TFS_INVAL);
    }
    host::FileStatus status;
    if (int error = host::statLink(view(path), status); error != 0) {
        return setError(fromErrno(error));
    }
    if (!status.isDirectory()) {
        return setError(TFS_NOTDIR);
    }
    if ((status.mode & kOwnerAll) != kOwnerAll) {
        (void)host::changeMode(view(path), (status.mode & 07777) | kOwnerAll);
    }
    std::vector<std::u16string> names;
    if (int error = host::listDirectory(view(path), names); error != 0) {
        return setError(fromErrno(error));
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
        const int32_t code = directory ? _removeTree(entry.c_str()) : _removeFile(entry.c_str());
        if (code != TFS_OK) {
            return code;
        }
    }
    return _rmdir(path);
}

int32_t Transfs::createExclusive(const char16_t* path, std::unique_ptr<host::File>& file) {
    host::OpenMode mode;
    mode.write = true;
    mode.create = true;
    mode.exclusive = true;
    mode.binary = true;
    // Owner-only until the caller applies the file's own mode: nobody else may open a
    // file that is still being written.
    mode.permissions = 0600;
    return fromErrno(host::openFile(view(path), mode, host::Share::DenyNone, file));
}

int32_t Transfs::_copyFile(const char16_t* source, const char16_t* destination) {
    if (isEmpty(source) || isEmpty(destination)) {
        return setError(TFS_INVAL);
    }
    host::FileStatus status;
    int rc = host::statFile(view(source), status);
    if (rc != 0) {
        return setError(fromErrno(rc));
    }
    if (status.isDirectory()) {
        return setError(TFS_ISDIR);
    }
    std::unique_ptr<host::File> from;
    host::OpenMode readMode;
    readMode.read = true;
    readMode.binary = true;
    rc = host::openFile(view(source), readMode, host::Share::DenyWrite, from);
    if (rc != 0) {
        return setError(fromErrno(rc));
    }
    std::unique_ptr<host::File> to;
    int32_t code = createExclusive(destination, to);
    if (code != TFS_OK) {
        return setError(code);
    }

    uint64_t written = copyBlocks(*from, *to);
    (void)from->close();
    // A close that fails may have lost data: the copy is not trusted then.
    bool closed = to->close() == 0;
    if (!closed || written != status.size) {
        (void)host::removeFile(view(destination));
        return setError(TFS_SHORTCOPY);
    }
    (void)host::changeMode(view(destination), status.mode & 07777);
    (void)host::setFileTimes(view(destination), status.accessedNanos, status.modifiedNanos);
    return setError(TFS_OK);
}

int32_t Transfs::_moveFile(const char16_t* source, const char16_t* destination) {
    if (isEmpty(source) || isEmpty(destination)) {
        return setError(TFS_INVAL);
    }
    // Answer as the copy would: a directory cannot be moved and nothing is replaced. A
    // symbolic link moves as itself.
    host::FileStatus status;
    int rc = host::statLink(view(source), status);
    if (rc != 0) {
        return setError(fromErrno(rc));
    }
    if (status.isDirectory()) {
        return setError(TFS_ISDIR);
    }
    rc = host::statLink(view(destination), status);
    if (rc == 0) {
        return setError(TFS_EXISTS);
    }
    if (rc != ENOENT) {
        return setError(fromErrno(rc));
    }

    rc = host::renameFile(view(source), view(destination));
    if (rc != EXDEV) {
        return setError(fromErrno(rc));
    }
    int32_t code = _copyFile(source, destination);
    if (code != TFS_OK) {
        return code;
    }
    code = _removeFile(source);
    if (code != TFS_OK) {
        // The source stays; so that the move leaves no second copy, the new one goes.
        (void)host::removeFile(view(destination));
        return setError(code);
    }
    return setError(TFS_OK);
}

int32_t Transfs::_forcemoveFile(const char16_t* source, const char16_t* destination) {
    if (isEmpty(source) || isEmpty(destination)) {
        return setError(TFS_INVAL);
    }
    int32_t code = _removeFile(destination);
    if (code != TFS_OK && code != TFS_NOENT) {
        return code;
    }
    return _moveFile(source, destination);
}

int32_t Transfs::record(int32_t undoOperation, const std::u16string& undoPath1,
                        const std::u16string& undoPath2, const host::FileStatus& saved,
                        int32_t commitOperation, const std::u16string& commitPath) {
    try {
        auto undo = std::make_unique<JournalEntry>();
        undo->operation = undoOperation;
        undo->path1 = undoPath1;
        undo->path2 = undoPath2;
        undo->savedMode = saved.mode;
        if (undo_.append(std::move(undo)) != StatusCode::Ok) {
            return setError(TFS_NOMEM);
        }
        auto commit = std::make_unique<JournalEntry>();
        commit->operation = commitOperation;
        commit->path1 = commitPath;
        if (commit_.append(std::move(commit)) != StatusCode::Ok) {
            return setError(TFS_NOMEM);
        }
    } catch (const std::bad_alloc&) {
        return setError(TFS_NOMEM);
    }
    return setError(TFS_OK);
}

int32_t Transfs::prepare(const char16_t* path) {
    if (isEmpty(path)) {
        return setError(TFS_INVAL);
    }
    if (isReserved(view(path))) {
        return setError(TFS_ACCESS);
    }
    return ensureDeclared(path);
}

int32_t Transfs::MakeDir(const char16_t* path, uint32_t mode) {
    if (int32_t code = prepare(path); code != TFS_OK) {
        return code;
    }
    int32_t code = MakeParentDirs(path);
    if (code != TFS_OK) {
        return code;
    }
    code = _mkdir(path, mode);
    if (code != TFS_OK) {
        return code;
    }
    return record(JournalEntry::OpRmdir, path, {}, {}, JournalEntry::OpNone, {});
}

int32_t Transfs::RemoveDir(const char16_t* path) {
    if (int32_t code = prepare(path); code != TFS_OK) {
        return code;
    }
    host::FileStatus saved;
    if (int error = host::statFile(view(path), saved); error != 0) {
        return setError(statFailure(error));
    }
    if (!saved.isDirectory()) {
        return setError(TFS_NOTDIR);
    }
    int32_t code = ChangeMode(path, kOwnerWrite);
    if (code != TFS_OK) {
        LOG_DIAGNOSTIC(u"ChangeMode(%s) failed %d\n", path, code);
        return code;
    }
    code = _rmdir(path);
    if (code != TFS_OK) {
        LOG_DIAGNOSTIC(u"_rmdir(%s) failed %d\n", path, code);
        return code;
    }
    return record(JournalEntry::OpMkdir, path, {}, saved, JournalEntry::OpNone, {});
}

int32_t Transfs::ChangeMode(const char16_t* path, uint32_t mode) {
    if (isEmpty(path)) {
        return setError(TFS_INVAL);
    }
    if (int32_t code = ensureDeclared(path); code != TFS_OK) {
        return code;
    }
    host::FileStatus saved;
    int rc = host::statFile(view(path), saved);
    if (rc != 0) {
        return setError(fromErrno(rc));
    }
    return changeMode(path, mode, saved);
}

int32_t Transfs::changeMode(const char16_t* path, uint32_t mode, const host::FileStatus& saved) {
    // Making writable a file its owner may already read and write changes nothing.
    if (mode != kOwnerWrite || !ownerMayWrite(saved)) {
        if (int32_t code = _chmod(path, mode); code != TFS_OK) {
            return code;
        }
    }
    return record(JournalEntry::OpChmod, path, {}, saved, JournalEntry::OpNone, {});
}

int32_t Transfs::RemoveFile(const char16_t* path) {
    if (int32_t code = prepare(path); code != TFS_OK) {
        return code;
    }
    host::FileStatus saved;
    if (int error = host::statLink(view(path), saved); error != 0) {
        return setError(statFailure(error));
    }
    // A symbolic link is set aside as itself; making it writable would change the mode
    // of the file it points to, for good once the transaction commits.
    if (!saved.isSymlink()) {
        if (int32_t code = changeMode(path, kOwnerWrite, saved); code != TFS_OK) {
            return code;
        }
    }
    std::u16string backup;
    if (int32_t code = backupName(view(path), backup); code != TFS_OK) {
        return code;
    }
    if (int32_t code = _moveFile(path, backup.c_str()); code != TFS_OK) {
        return code;
    }
    return record(JournalEntry::OpForceMove, backup, path, saved, JournalEntry::OpRemoveFile,
                  backup);
}

int32_t Transfs::RemoveTree(const char16_t* path) {
    if (int32_t code = prepare(path); code != TFS_OK) {
        return code;
    }
    host::FileStatus saved;
    if (int error = host::statLink(view(path), saved); error != 0) {
        return setError(statFailure(error));
    }
    if (!saved.isDirectory()) {
        return setError(TFS_NOTDIR);
    }
    std::u16string backup;
    if (int32_t code = backupName(view(path), backup); code != TFS_OK) {
        return code;
    }
    if (int32_t code = moveTree(path, backup.c_str()); code != TFS_OK) {
        return code;
    }
    return record(JournalEntry::OpRestoreTree, backup, path, saved, JournalEntry::OpRemoveTree,
                  backup);
}

int32_t Transfs::moveTree(const char16_t* source, const char16_t* destination) {
    host::FileStatus status;
    const int taken = host::statLink(view(destination), status);
    if (taken == 0) {
        return setError(TFS_EXISTS);
    }
    if (taken != ENOENT) {
        return setError(fromErrno(taken));
    }
    return setError(fromErrno(host::renameFile(view(source), view(destination))));
}

int32_t Transfs::backupName(std::u16string_view path, std::u16string& name) {
    if (journal_ != nullptr) {
        // The name recorded for what first stood at the path; a later file there (one
        // this transaction made) gets a fresh one, which recovery never restores.
        auto found = declared_.find(std::u16string(path));
        if (found != declared_.end() && !found->second.backupUsed &&
            !found->second.backup.empty()) {
            found->second.backupUsed = true;
            name = found->second.backup;
            return setError(TFS_OK);
        }
        std::u16string directory;
        if (int32_t code = backupDirectoryFor(path, directory); code != TFS_OK) {
            return code;
        }
        name = directory + u'\\' + host::ansiToWide(std::to_string(++backups_));
        return setError(TFS_OK);
    }
    const std::u16string drive = driveRoot(path);
    auto place =
        std::find_if(backupDirectories_.begin(), backupDirectories_.end(),
                     [&drive](const BackupDirectory& made) { return made.drive == drive; });
    if (place == backupDirectories_.end()) {
        std::u16string directory;
        if (int32_t code = makeBackupDirectoryIn(drive, directory); code != TFS_OK) {
            return code;
        }
        place = backupDirectories_.insert(place, {drive, directory});
    }
    name = place->path + u'\\' + host::ansiToWide(std::to_string(++backups_));
    return setError(TFS_OK);
}

int32_t Transfs::makeBackupDirectoryIn(const std::u16string& drive, std::u16string& directory) {
    static std::atomic<uint32_t> counter{0};
    std::u16string temporary = host::temporaryDirectory(u"");
    if (temporary.empty() || !isSeparator(temporary.back())) {
        temporary += u'\\';
    }
    const std::string process = std::to_string(host::processId()) + "-";
    int error = EEXIST;
    for (const std::u16string& place : {drive, temporary}) {
        if (place.empty()) {
            continue;
        }
        error = EEXIST;
        for (uint32_t attempt = 0; error == EEXIST && attempt < kBackupDirectoryAttempts;
             ++attempt) {
            directory = place + kBackupDirectoryPrefix +
                        host::ansiToWide(process + std::to_string(++counter));
            error = makeBackupDirectory(directory);
        }
        if (error == 0) {
            return setError(TFS_OK);
        }
    }
    return setError(fromErrno(error));
}

int32_t Transfs::removeBackupDirectories() {
    // Its users may not change the drive's root it lies in.
    const host::ServiceIdentity own;
    int32_t result = TFS_OK;
    for (const BackupDirectory& directory : backupDirectories_) {
        const char16_t* path = directory.path.c_str();
        if (int32_t code = _rmdir(path); code != TFS_OK) {
            LOG_DIAGNOSTIC(u"Transfs _rmdir(%s) failed: %d\n", path, code);
            result = code;
        }
    }
    backupDirectories_.clear();
    return result;
}

int32_t Transfs::MakeParentDirs(const char16_t* path) {
    if (isEmpty(path)) {
        return setError(TFS_OK);
    }
    std::u16string directory = directoryPart(view(path));
    if (directory.empty() || directory == u"\\") {
        return setError(TFS_OK);
    }
    if (directory.size() > 1 && isSeparator(directory.back())) {
        directory.pop_back();
    }
    // A bare drive ("C:") is its own directory part; its existence is the host's matter.
    if (directory.size() >= view(path).size()) {
        return setError(TFS_OK);
    }
    host::FileStatus status;
    const int error = host::statFile(std::u16string_view(directory), status);
    if (error == 0 && status.isDirectory()) {
        return setError(TFS_OK);
    }
    // Only a directory that is really missing is made; one whose status cannot be read
    // would otherwise be taken for something else standing in its place.
    if (error != 0 && statFailure(error) != TFS_NOENT) {
        return setError(fromErrno(error));
    }
    // MakeDir makes the parents of the directory first, so the chain is built top down.
    return MakeDir(directory.c_str(), kOwnerWrite);
}

std::unique_ptr<host::File> Transfs::CreateFileForWrite(const char16_t* path, uint32_t mode) {
    if (isEmpty(path)) {
        setError(TFS_INVAL);
        return nullptr;
    }
    if (!isReserved(view(path)) && ensureDeclared(path) != TFS_OK) {
        return nullptr;
    }
    int32_t code = RemoveFile(path);
    if (code != TFS_OK && code != TFS_NOENT) {
        return nullptr;
    }
    if (MakeParentDirs(path) != TFS_OK) {
        return nullptr;
    }
    std::unique_ptr<host::File> file;
    code = createExclusive(path, file);
    if (code != TFS_OK) {
        setError(code);
        return nullptr;
    }
    if (record(JournalEntry::OpRemoveFile, path, {}, {}, JournalEntry::OpNone, {}) != TFS_OK) {
        return nullptr;
    }
    (void)ChangeMode(path, mode);
    return file;
}

int32_t Transfs::perform(const JournalEntry& entry) {
    const char16_t* path1 = entry.path1.c_str();
    const char16_t* path2 = entry.path2.c_str();
    const uint32_t mode = entry.savedMode & 07777;
    int32_t code = TFS_OK;
    switch (entry.operation) {
        case JournalEntry::OpForceMove:
            code = _forcemoveFile(path1, path2);
            if (code != TFS_OK) {
                LOG_DIAGNOSTIC(u"Transfs _forcemoveFile(%s,%s) failed: %d\n", path1, path2, code);
            }
            return code;
        case JournalEntry::OpRemoveFile:
            code = _removeFile(path1);
            if (code != TFS_OK) {
                LOG_DIAGNOSTIC(u"Transfs _removeFile(%s) failed: %d\n", path1, code);
            }
            return code;
        case JournalEntry::OpChmod:
            code = _chmod(path1, mode);
            if (code != TFS_OK) {
                LOG_DIAGNOSTIC(u"Transfs _chmod(%s,%o) failed: %d\n", path1, mode, code);
            }
            return code;
        case JournalEntry::OpRmdir:
            code = _rmdir(path1);
            if (code != TFS_OK) {
                LOG_DIAGNOSTIC(u"Transfs _rmdir(%s) failed: %d\n", path1, code);
            }
            return code;
        case JournalEntry::OpMkdir:
            code = _mkdir(path1, mode);
            if (code != TFS_OK) {
                LOG_DIAGNOSTIC(u"Transfs _mkdir(%s,%o) failed: %d\n", path1, mode, code);
            }
            return code;
        case JournalEntry::OpRestoreTree:
            code = moveTree(path1, path2);
            if (code != TFS_OK) {
                LOG_DIAGNOSTIC(u"Transfs moveTree(%s,%s) failed: %d\n", path1, path2, code);
            }
            return code;
        case JournalEntry::OpRemoveTree:
            code = _removeTree(path1);
            if (code != TFS_OK) {
                LOG_DIAGNOSTIC(u"Transfs _removeTree(%s) failed: %d\n", path1, code);
            }
            return code;
        case JournalEntry::OpNone:
            return TFS_OK;
        default:
            return TFS_OTHER;
    }
}

int32_t Transfs::play(OwningPointerList<JournalEntry>& journal) {
    int32_t code = TFS_OK;
    while (journal.count() > 0) {
        const JournalEntry* entry = journal.get(journal.count() - 1);
        code = entry != nullptr ? perform(*entry) : TFS_OTHER;
        if (code != TFS_OK) {
            break;
        }
        (void)journal.removeLast();
    }
    (void)undo_.clear();
    (void)commit_.clear();
    // A journal played to its end has taken every backup out of its directory; after a
    // play that stopped early the backups left keep their directory.
    const int32_t removed = removeBackupDirectories();
    // A rollback that stopped early leaves files of the transaction in place: its journal
    // stays, so that the next operation takes the rest back. (Backups a failed commit
    // leaves behind only take room; they stay, as without a journal.)
    if (&journal == &undo_ && (code != TFS_OK || removed != TFS_OK)) {
        keepJournal_ = true;
    }
    return setError(code != TFS_OK ? code : removed);
}

int32_t Transfs::Commit() {
    // The journal stays until the destructor's Rollback: the caller may still remove
    // the directories the commit emptied.
    return play(commit_);
}

int32_t Transfs::Rollback() {
    const int32_t code = play(undo_);
    if (code != TFS_OK) {
        return code;
    }
    return finishJournal();
}


int32_t Transfs::ensureDeclared(const char16_t* path) {
    if (journal_ == nullptr || declared_.count(path) != 0) {
        return TFS_OK;
    }
    return Declare({std::u16string(path)});
}

int32_t Transfs::Declare(const std::vector<std::u16string>& paths) {
    if (journal_ == nullptr) {
        return setError(TFS_OK);
    }
    std::vector<JournalRecord> records;
    for (const std::u16string& path : paths) {
        if (int32_t code = declarePath(path, records); code != TFS_OK) {
            return code;
        }
    }
    if (records.empty()) {
        return setError(TFS_OK);
    }
    if (int error = journal_->Append(records); error != 0) {
        // Nothing may change unrecorded: forget the paths so that each is tried again.
        for (const JournalRecord& record : records) {
            declared_.erase(record.path);
        }
        return setError(fromErrno(error));
    }
    return setError(TFS_OK);
}

int32_t Transfs::declarePath(const std::u16string& path, std::vector<JournalRecord>& records) {
    if (path.empty() || declared_.count(path) != 0) {
        return TFS_OK;
    }
    // The parents first, as MakeParentDirs would make them: recovery takes records back
    // newest first, so a directory goes after what was made in it.
    std::u16string parent = directoryPart(path);
    if (parent.size() > 1 && isSeparator(parent.back())) {
        parent.pop_back();
    }
    if (!parent.empty() && parent != u"\\" && parent.size() < path.size()) {
        if (int32_t code = declarePath(parent, records); code != TFS_OK) {
            return code;
        }
    }
    std::u16string directory;
    if (int32_t code = backupDirectoryFor(path, directory); code != TFS_OK) {
        return code;
    }
    JournalRecord record;
    record.type = JournalRecord::Path;
    record.path = path;
    host::FileStatus status;
    if (int error = host::statLink(std::u16string_view(path), status); error != 0) {
        if (statFailure(error) != TFS_NOENT) {
            return setError(fromErrno(error));
        }
        record.kind = JournalRecord::Missing;
    } else {
        record.kind = status.isDirectory() ? JournalRecord::Directory : JournalRecord::File;
        record.mode = status.mode;
        // Where it goes if it is removed: a file alone, a directory with all in it.
        record.backup = directory + u'\\' + host::ansiToWide(std::to_string(++backups_));
    }
    declared_[path] = Declared{record.backup, false};
    records.push_back(std::move(record));
    return TFS_OK;
}

int32_t Transfs::backupDirectoryFor(std::u16string_view path, std::u16string& directory) {
    const std::u16string drive = driveRoot(path);
    auto place =
        std::find_if(backupDirectories_.begin(), backupDirectories_.end(),
                     [&drive](const BackupDirectory& made) { return made.drive == drive; });
    if (place != backupDirectories_.end()) {
        directory = place->path;
        return TFS_OK;
    }
    if (int32_t code = makeJournalledDirectory(drive, directory); code != TFS_OK) {
        return code;
    }
    backupDirectories_.push_back({drive, directory});
    return TFS_OK;
}

int32_t Transfs::makeJournalledDirectory(const std::u16string& drive, std::u16string& directory) {
    static std::atomic<uint32_t> counter{0};
    std::u16string temporary = host::temporaryDirectory(u"");
    if (temporary.empty() || !isSeparator(temporary.back())) {
        temporary += u'\\';
    }
    const std::string process = std::to_string(host::processId()) + "-";
    int error = ENOENT;
    for (const std::u16string& place : {drive, temporary}) {
        if (place.empty()) {
            continue;
        }
        // A name nothing uses yet; under the operation lock no other transaction takes it.
        host::FileStatus status;
        uint32_t attempt = 0;
        do {
            directory = place + kBackupDirectoryPrefix +
                        host::ansiToWide(process + std::to_string(++counter));
        } while (host::statLink(std::u16string_view(directory), status) == 0 &&
                 ++attempt < kBackupDirectoryAttempts);
        JournalRecord record;
        record.type = JournalRecord::BackupDir;
        record.path = directory;
        if (int failed = journal_->Append({record}); failed != 0) {
            return setError(fromErrno(failed));
        }
        error = makeBackupDirectory(directory);
        if (error == 0) {
            places_.push_back(place);
            return setError(TFS_OK);
        }
    }
    return setError(fromErrno(error));
}

int32_t Transfs::Flush(const std::vector<std::u16string>& emptiedDirectories) {
    if (journal_ == nullptr) {
        return setError(TFS_OK);
    }
    std::vector<JournalRecord> records;
    for (const std::u16string& path : emptiedDirectories) {
        JournalRecord record;
        record.type = JournalRecord::EmptiedDir;
        record.path = path;
        records.push_back(std::move(record));
    }
    if (!records.empty()) {
        if (int error = journal_->Append(records, false); error != 0) {
            return setError(fromErrno(error));
        }
    }
    return setError(fromErrno(journal_->Flush(places_)));
}

int32_t Transfs::finishJournal() {
    if (journal_ == nullptr || keepJournal_) {
        return lastError_;
    }
    if (int error = journal_->Finish(places_); error != 0) {
        LOG_DIAGNOSTIC(u"Transfs journal finish failed: %d\n", error);
    }
    declared_.clear();
    places_.clear();
    return lastError_;
}

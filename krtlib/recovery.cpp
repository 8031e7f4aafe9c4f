#include "krtlib/recovery.h"

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/wide_string.h"
#include "host/account.h"
#include "host/file_system.h"
#include "host/ownership.h"
#include "host/paths.h"
#include "host/text_encoding.h"
#include "krtlib/configuration.h"
#include "krtlib/diagnostic_log.h"
#include "krtlib/package_database.h"
#include "krtlib/result_codes.h"
#include "krtlib/state_files.h"
#include "krtlib/transaction_journal.h"
#include "krtlib/transfs.h"

namespace {

constexpr uint32_t kPermissionBits = 07777;
constexpr size_t kReadPiece = 64 * 1024;

bool isSeparator(char16_t c) {
    return c == u'\\' || c == u'/';
}

bool exists(const std::u16string& path, host::FileStatus& status) {
    return host::statLink(std::u16string_view(path), status) == 0;
}

// Whether `directory` can be a backup directory at all: a name of the backup directory
// form directly at a drive's root ("C:\") or in the temporary directory.
bool isBackupDirectoryName(const std::u16string& directory) {
    const size_t slash = directory.find_last_of(u"\\/");
    if (slash == std::u16string::npos) {
        return false;
    }
    const std::u16string_view name = std::u16string_view(directory).substr(slash + 1);
    const std::u16string_view prefix(Transfs::kBackupDirectoryPrefix);
    if (name.size() <= prefix.size() || name.substr(0, prefix.size()) != prefix ||
        name.find(u"..") != std::u16string_view::npos) {
        return false;
    }
    const std::u16string parent = directory.substr(0, slash + 1);
    const bool driveRoot = parent.size() == 3 && parent[1] == u':' && isSeparator(parent[2]);
    std::u16string temporary = host::temporaryDirectory(u"");
    if (temporary.empty() || !isSeparator(temporary.back())) {
        temporary += u'\\';
    }
    return driveRoot || parent == temporary;
}

// Whether what stands at the backup directory `directory` may be played back from: nothing,
// or a real directory of the service's account or of the account whose transaction it
// was (`owner`, when there is one). Logs a refusal.
bool isTrustedBackupDirectory(const std::u16string& directory, const JournalRecord* owner) {
    host::Ownership ownership;
    const int error = host::ownershipOf(std::u16string_view(directory), ownership);
    if (error == ENOENT) {
        return true;
    }
    const bool owned = ownership.ownedBySelf || (owner != nullptr && ownership.owner == owner->user);
    if (error == 0 && ownership.directory && !ownership.link && owned) {
        return true;
    }
    LOG_DIAGNOSTIC(u"Recovery: backup directory refused: %s\n", directory.c_str());
    return false;
}

// The journal's trusted records and what recovery does with them.
class Recovery {
  public:
    Recovery(const std::vector<JournalRecord>& records, const JournalRecord* owner)
        : records_(records) {
        for (const JournalRecord& record : records_) {
            if (record.type == JournalRecord::BackupDir && isBackupDirectoryName(record.path) &&
                isTrustedBackupDirectory(record.path, owner)) {
                directories_.push_back(record.path);
            }
        }
    }

    // What was made goes first, newest first; then the directories that were removed
    // come back, parents first; then the files that were moved aside, into them.
    void rollBack() {
        for (auto record = records_.rbegin(); record != records_.rend(); ++record) {
            if (record->type == JournalRecord::Path && record->kind == JournalRecord::Missing)
                takeAway(record->path);
        }
        for (const JournalRecord& record : records_) {
            if (record.type == JournalRecord::Path && record.kind == JournalRecord::Directory)
                restoreDirectory(record);
        }
        for (auto record = records_.rbegin(); record != records_.rend(); ++record) {
            if (record->type == JournalRecord::Path && record->kind == JournalRecord::File)
                restoreFile(*record);
        }
        removeDirectories();
    }

    void rollForward() {
        for (const std::u16string& directory : directories_) {
            std::vector<std::u16string> names;
            if (host::listDirectory(std::u16string_view(directory), names) != 0) {
                continue;
            }
            for (const std::u16string& name : names) {
                const std::u16string backup = directory + u'\\' + name;
                host::FileStatus status;
                if (!exists(backup, status)) {
                    continue;
                }
                // A directory there is one that went whole, with everything in it.
                const bool removed = status.isDirectory()
                                         ? plain_._removeTree(backup.c_str()) == TFS_OK
                                         : host::removeFile(std::u16string_view(backup)) == 0;
                if (!removed) {
                    leftInPlace(backup);
                }
            }
        }
        removeDirectories();
        for (const JournalRecord& record : records_) {
            host::FileStatus status;
            if (record.type == JournalRecord::EmptiedDir && exists(record.path, status) &&
                status.isDirectory()) {
                (void)host::removeDirectory(std::u16string_view(record.path));
            }
        }
    }

    [[nodiscard]] int leftCount() const { return left_; }

  private:
    void leftInPlace(const std::u16string& path) {
        LOG_DIAGNOSTIC(u"Recovery: left in place: %s\n", path.c_str());
        ++left_;
    }

    // The backup directory this transaction had on the drive of `path`.
    const std::u16string* directoryFor(const std::u16string& path) const {
        // Z: is the host's own root: its backups are made in the temporary directory.
        const char16_t letter = static_cast<char16_t>(path.empty() ? 0 : path[0] | 0x20);
        const bool onDrive = path.size() >= 3 && path[1] == u':' && isSeparator(path[2]) &&
                             letter >= u'a' && letter < u'z';
        for (const std::u16string& directory : directories_) {
            const bool atRoot = directory.size() > 3 && directory[1] == u':' &&
                                directory.find_first_of(u"\\/", 3) == std::u16string::npos;
            if (onDrive && atRoot && (directory[0] | 0x20) == (path[0] | 0x20)) {
                return &directory;
            }
            if (!atRoot && !onDrive) {
                return &directory;
            }
        }
        return nullptr;
    }

    // Whether `backup` names a backup in one of the transaction's backup directories.
    bool isBackup(const std::u16string& backup) const {
        return std::any_of(directories_.begin(), directories_.end(),
                           [&backup](const std::u16string& directory) {
                               if (backup.size() <= directory.size() + 1 ||
                                   backup.compare(0, directory.size(), directory) != 0 ||
                                   backup[directory.size()] != u'\\') {
                                   return false;
                               }
                               const std::u16string_view name =
                                   std::u16string_view(backup).substr(directory.size() + 1);
                               return std::all_of(name.begin(), name.end(), [](char16_t c) {
                                   return c >= u'0' && c <= u'9';
                               });
                           });
    }

    // What the transaction made at `path` goes: a directory when empty, anything else
    // through the backup directory, the only place recovery deletes in.
    void takeAway(const std::u16string& path) {
        host::FileStatus status;
        if (!exists(path, status)) {
            return;
        }
        if (status.isDirectory()) {
            (void)host::removeDirectory(std::u16string_view(path));
            return;
        }
        const std::u16string* directory = directoryFor(path);
        if (directory == nullptr) {
            leftInPlace(path);
            return;
        }
        const std::u16string discarded =
            *directory + u"\\discarded-" + host::ansiToWide(std::to_string(++discards_));
        if (host::renameFile(std::u16string_view(path), std::u16string_view(discarded)) != 0 ||
            host::removeFile(std::u16string_view(discarded)) != 0) {
            leftInPlace(path);
        }
    }

    void restoreFile(const JournalRecord& record) {
        host::FileStatus status;
        const bool backedUp = isBackup(record.backup) && exists(record.backup, status);
        if (!backedUp) {
            // Never moved: only the mode the move-aside began with is taken back.
            if (exists(record.path, status) && status.isRegular() &&
                (status.mode & kPermissionBits) != (record.mode & kPermissionBits)) {
                (void)host::changeMode(std::u16string_view(record.path), record.mode & kPermissionBits);
            }
            return;
        }
        if (exists(record.path, status)) {
            takeAway(record.path);
            if (exists(record.path, status)) {
                leftInPlace(record.backup);
                return;
            }
        }
        if (host::renameFile(std::u16string_view(record.backup),
                             std::u16string_view(record.path)) != 0) {
            leftInPlace(record.backup);
            return;
        }
        if ((record.mode & 0170000) != 0120000) {
            (void)host::changeMode(std::u16string_view(record.path), record.mode & kPermissionBits);
        }
    }

    // A directory that went whole comes back with everything in it; one removed on its
    // own is made again (its files follow).
    void restoreDirectory(const JournalRecord& record) {
        host::FileStatus status;
        const bool wentWhole = isBackup(record.backup) && exists(record.backup, status) &&
                               status.isDirectory();
        if (exists(record.path, status)) {
            if (wentWhole) {
                leftInPlace(record.backup);
            }
        } else if (!wentWhole) {
            (void)host::makeDirectory(std::u16string_view(record.path));
        } else if (host::renameFile(std::u16string_view(record.backup),
                                    std::u16string_view(record.path)) != 0) {
            leftInPlace(record.backup);
        }
        if (exists(record.path, status) && status.isDirectory() &&
            (status.mode & kPermissionBits) != (record.mode & kPermissionBits)) {
            (void)host::changeMode(std::u16string_view(record.path), record.mode & kPermissionBits);
        }
    }

    void removeDirectories() {
        // They lie where only the service may remove them.
        const host::ServiceIdentity own;
        for (const std::u16string& directory : directories_) {
            const int error = host::removeDirectory(std::u16string_view(directory));
            if (error != 0 && error != ENOENT) {
                leftInPlace(directory);
            }
        }
    }

    const std::vector<JournalRecord>& records_;
    Transfs plain_;  // for its plain (unjournalled) operations
    std::vector<std::u16string> directories_;
    int left_ = 0;
    uint32_t discards_ = 0;
};

// Reads the whole journal; ENOENT when there is none; EPERM when it is not the service's
// own (logged), which is never acted on.
int readJournal(const std::u16string& path, std::string& data) {
    host::OpenMode mode;
    mode.read = true;
    mode.binary = true;
    mode.noFollow = true;
    std::unique_ptr<host::File> file;
    if (int error = host::openFile(std::u16string_view(path), mode, host::Share::DenyNone, file);
        error != 0) {
        if (error != ENOENT && CheckStateFile(std::u16string_view(path)) != KRT_ERR_OK) {
            return EPERM;
        }
        return error;
    }
    if (CheckStateFile(*file, std::u16string_view(path)) != KRT_ERR_OK) {
        return EPERM;
    }
    std::string piece(kReadPiece, '\0');
    for (;;) {
        size_t got = 0;
        if (int error = file->read(piece.data(), piece.size(), got); error != 0) {
            return error;
        }
        if (got == 0) {
            break;
        }
        data.append(piece.data(), got);
    }
    (void)file->close();
    return 0;
}

// The Owner record of a user's transaction, or null for the service's own.
const JournalRecord* ownerOf(const std::vector<JournalRecord>& records) {
    const auto found = std::find_if(records.begin(), records.end(), [](const JournalRecord& r) {
        return r.type == JournalRecord::Owner;
    });
    return found != records.end() ? &*found : nullptr;
}

// Plays `recovery` back with the rights of the account whose transaction it was: what it
// does is what that account's command could have done, whatever it planted since. False
// (logged, nothing done) when the account is gone or cannot be taken on.
template <class Play>
bool playAs(const JournalRecord* owner, Play play) {
    if (owner == nullptr) {
        play();
        return true;
    }
    host::Account account;
    const bool same = host::describeUser(owner->user, account) == 0 &&
                      account.name == host::wideToAnsi(owner->path);
    if (same) {
        const host::Impersonation as(account);
        if (as.ok()) {
            play();
            return true;
        }
    }
    LOG_DIAGNOSTIC(u"Recovery: account %s of the interrupted transaction unavailable\n",
                   owner->path.c_str());
    return false;
}

void removeDatabaseTemporary() {
    WideString path;
    if (configPath(PackageDatabase::kNewFileName, path) == 0) {
        (void)host::removeFile(path.view());
    }
}

}  // namespace

int RecoverTransaction(const OperationLock& /*lock*/, RecoveryOutcome& outcome) {
    outcome = RecoveryOutcome();
    // The journal is the service's own; what it describes is played back with the rights
    // of whoever the transaction was for.
    const host::ServiceIdentity own;
    std::u16string path;
    if (TransactionJournal::Path(path) != 0) {
        return KRT_ERR_INTERNAL;
    }
    std::string data;
    if (int error = readJournal(path, data); error != 0) {
        return error == ENOENT ? KRT_ERR_OK : error == EPERM ? KRT_ERR_PERMISSIONS : KRT_ERR_IO;
    }
    outcome.found = true;
    bool intact = true;
    const std::vector<JournalRecord> records = TransactionJournal::Decode(data, intact);
    outcome.damaged = !intact;
    if (!intact) {
        LOG_DIAGNOSTIC(u"Recovery: journal damaged after %d records\n",
                       static_cast<int>(records.size()));
    }
    // The Start record is on the disk before any change: without it nothing was changed.
    if (!records.empty() && records.front().type == JournalRecord::Start) {
        std::u16string sum;
        if (TransactionJournal::DatabaseSum(sum) != 0) {
            return KRT_ERR_IO;
        }
        const JournalRecord* owner = ownerOf(records);
        Recovery recovery(records, owner);
        outcome.rolledForward = sum != records.front().path;
        if (outcome.rolledForward) {
            LOG_DIAGNOSTIC(u"Recovery: completing an interrupted transaction (%d records)\n",
                           static_cast<int>(records.size()));
        } else {
            LOG_DIAGNOSTIC(u"Recovery: rolling back an interrupted transaction (%d records)\n",
                           static_cast<int>(records.size()));
        }
        const bool played = playAs(owner, [&] {
            if (outcome.rolledForward) {
                recovery.rollForward();
            } else {
                recovery.rollBack();
            }
        });
        outcome.leftInPlace = played ? recovery.leftCount() : static_cast<int>(records.size());
    }
    removeDatabaseTemporary();
    // What recovery did must be on the disk before the journal that called for it goes.
    size_t slash = path.rfind(u'\\');
    (void)host::syncFileSystem(std::u16string_view(path).substr(0, slash));
    for (const JournalRecord& record : records) {
        const size_t end = record.path.find_last_of(u"\\/");
        if (record.type == JournalRecord::BackupDir && end != std::u16string::npos) {
            (void)host::syncFileSystem(std::u16string_view(record.path).substr(0, end + 1));
        }
    }
    if (host::removeFile(std::u16string_view(path)) != 0) {
        return KRT_ERR_IO;
    }
    LOG_DIAGNOSTIC(u"Recovery: done, %d paths left in place\n", outcome.leftInPlace);
    return KRT_ERR_OK;
}

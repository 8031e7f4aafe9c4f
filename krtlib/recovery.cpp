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
#include "host/text_encoding.h"
#include "host/windows_path.h"
#include "krtlib/backup_area.h"
#include "krtlib/configuration.h"
#include "krtlib/diagnostic_log.h"
#include "krtlib/file_change.h"
#include "krtlib/file_operations.h"
#include "krtlib/package_database.h"
#include "krtlib/package_history.h"
#include "krtlib/result_codes.h"
#include "krtlib/state_files.h"
#include "krtlib/transaction_journal.h"

namespace {

namespace wp = host::windows_path;

// Masks a mode down to its permission, set-id and sticky bits, so comparing or setting modes
// leaves the file type bits out.
constexpr uint32_t kPermissionBits = 07777;
constexpr size_t kReadPiece = 64 * 1024;

// Any error counts as "not there", not just a missing file. `status` is meaningful only after a
// true answer.
bool exists(const std::u16string& path, host::FileStatus& status) {
    return host::statLink(std::u16string_view(path), status) == 0;
}

// Takes back `change` as Rollback does: the same entry, played the same way.
int32_t undo(const FileChange& change) {
    return change.undo().Play();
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
    const bool owned =
        ownership.ownedBySelf || (owner != nullptr && ownership.owner == owner->user);
    if (error == 0 && ownership.directory && !ownership.link && owned) {
        return true;
    }
    LOG_DIAGNOSTIC(u"Recovery: backup directory refused: %s\n", directory.c_str());
    return false;
}

// The journal's trusted records and what recovery does with them. Each path goes back to
// what its record says stood there through the undo entries of the changes the
// transaction made to it (file_change.h), which are those its Rollback plays.
class Recovery {
  public:
    Recovery(const std::vector<JournalRecord>& records, const JournalRecord* owner)
        : records_(records) {
        for (const JournalRecord& record : records_) {
            if (record.type == JournalRecord::BackupDir &&
                BackupArea::IsDirectoryName(record.path) &&
                isTrustedBackupDirectory(record.path, owner)) {
                backups_.Adopt(record.path);
            }
        }
    }

    // What was made goes first, newest first; then the directories that were removed
    // come back, parents first; then the files that were moved aside, into them.
    void rollBack() {
        // Newest first empties a created directory before its own turn comes: when "a" and then
        // "a\b" were made, "a\b" goes first and "a" can then be removed as empty.
        for (auto record = records_.rbegin(); record != records_.rend(); ++record) {
            if (record->type == JournalRecord::Path && record->kind == JournalRecord::Missing)
                takeAway(record->path);
        }
        // Journal order here, because a directory can only be made or moved back once its parent
        // stands.
        for (const JournalRecord& record : records_) {
            if (record.type == JournalRecord::Path && record.kind == JournalRecord::Directory)
                restoreDirectory(record);
        }
        // Newest first matters when one path was moved aside twice: the later backup comes back
        // first, then the earlier one replaces it, so the oldest content is what remains.
        for (auto record = records_.rbegin(); record != records_.rend(); ++record) {
            if (record->type == JournalRecord::Path && record->kind == JournalRecord::File)
                restoreFile(*record);
        }
        // Must come last: until the files have been moved back, the backup directories still hold
        // them and cannot be removed.
        removeDirectories();
    }

    // The backups go as Commit removes them.
    void rollForward() {
        for (const std::u16string& backup : backups_.Contents()) {
            host::FileStatus status;
            if (!exists(backup, status)) {
                continue;
            }
            // A directory there is one that went whole, with everything in it.
            const int32_t code =
                status.isDirectory() ? tfs::removeTree(backup) : tfs::removeFile(backup);
            if (code != TFS_OK) {
                leftInPlace(backup);
            }
        }
        removeDirectories();
        for (const JournalRecord& record : records_) {
            host::FileStatus status;
            if (record.type == JournalRecord::EmptiedDir && exists(record.path, status) &&
                status.isDirectory()) {
                (void)tfs::removeDirectory(record.path);
            }
        }
    }

    [[nodiscard]] int leftCount() const { return left_; }

  private:
    void leftInPlace(const std::u16string& path) {
        LOG_DIAGNOSTIC(u"Recovery: left in place: %s\n", path.c_str());
        ++left_;
    }

    // What the transaction made at `path` goes: a directory when empty, anything else
    // through the backup directory, the only place recovery deletes in. It is renamed
    // there, never copied, so that nothing on another file system is deleted.
    void takeAway(const std::u16string& path) {
        host::FileStatus status;
        if (!exists(path, status)) {
            return;
        }
        if (status.isDirectory()) {
            (void)undo(FileChange::MadeDirectory(path));
            return;
        }
        const std::u16string* directory = backups_.Find(path);
        if (directory == nullptr) {
            leftInPlace(path);
            return;
        }
        const std::u16string discarded =
            *directory + u"\\discarded-" + host::ansiToWide(std::to_string(++discards_));
        if (tfs::moveTree(path, discarded) != TFS_OK || tfs::removeFile(discarded) != TFS_OK) {
            leftInPlace(path);
        }
    }

    // A file moved aside comes back from its backup; one never moved gets back the mode
    // that its move aside began by changing.
    void restoreFile(const JournalRecord& record) {
        const FileChange madeWritable =
            FileChange::ChangedMode(record.path, tfs::kOwnerWrite, record.mode);
        host::FileStatus status;
        const bool backedUp = backups_.Holds(record.backup) && exists(record.backup, status);
        if (!backedUp) {
            if (exists(record.path, status) && status.isRegular() &&
                (status.mode & kPermissionBits) != (record.mode & kPermissionBits)) {
                (void)undo(madeWritable);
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
        if (undo(FileChange::MovedAside(record.path, record.backup, record.mode)) != TFS_OK) {
            leftInPlace(record.backup);
            return;
        }
        // A symbolic link was set aside as itself, its mode untouched.
        if ((record.mode & 0170000) != 0120000) {
            (void)undo(madeWritable);
        }
    }

    // A directory that went whole comes back with everything in it; one removed on its
    // own is made again (its files follow).
    void restoreDirectory(const JournalRecord& record) {
        host::FileStatus status;
        const bool wentWhole =
            backups_.Holds(record.backup) && exists(record.backup, status) && status.isDirectory();
        if (wentWhole) {
            // Nothing may stand in its place, or it stays where it is.
            if (undo(FileChange::TreeMovedAside(record.path, record.backup, record.mode)) !=
                TFS_OK) {
                leftInPlace(record.backup);
            }
        } else if (!exists(record.path, status)) {
            (void)undo(FileChange::RemovedDirectory(record.path, record.mode));
        }
        if (exists(record.path, status) && status.isDirectory() &&
            (status.mode & kPermissionBits) != (record.mode & kPermissionBits)) {
            (void)undo(FileChange::ChangedMode(record.path, tfs::kOwnerWrite, record.mode));
        }
    }

    void removeDirectories() {
        for (const BackupArea::Failure& failure : backups_.RemoveDirectories()) {
            if (failure.code != TFS_NOENT) {
                leftInPlace(failure.directory);
            }
        }
    }

    const std::vector<JournalRecord>& records_;
    BackupArea backups_;
    int left_ = 0;
    uint32_t discards_ = 0;
};

// Reads the whole journal; ENOENT when there is none; EPERM when it is not the service's
// own (logged), which is never acted on.
int readJournal(const std::u16string& path, std::string& data) {
    const host::OpenMode mode = host::OpenMode::readOnly().notFollowingLinks();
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

// A roll-back takes the history entry of the transaction away with it: the file is cut
// back to its length before the append, with the service's identity, only when the
// record names the service's own history file.
void cutBackHistory(const std::vector<JournalRecord>& records) {
    std::u16string history;
    if (PackageHistory::Path(history) != 0) {
        return;
    }
    for (const JournalRecord& record : records) {
        if (record.type == JournalRecord::Appended && record.path == history) {
            (void)PackageHistory::CutBack(record.path, record.length);
        }
    }
}

// Best effort: without a path nothing is tried, and a failed removal, such as for a file that is
// not there, is ignored.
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
        outcome.committed = std::any_of(records.begin(), records.end(), [](const auto& r) {
            return r.type == JournalRecord::Committed;
        });
        std::u16string sum;
        if (!outcome.committed && TransactionJournal::DatabaseSum(sum) != 0) {
            return KRT_ERR_IO;
        }
        const JournalRecord* owner = ownerOf(records);
        Recovery recovery(records, owner);
        outcome.rolledForward = outcome.committed || sum != records.front().path;
        if (outcome.committed) {
            LOG_DIAGNOSTIC(u"Recovery: deleting what a committed transaction set aside\n");
        } else if (outcome.rolledForward) {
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
        if (!outcome.rolledForward) {
            cutBackHistory(records);
        }
    }
    removeDatabaseTemporary();
    // What recovery did must be on the disk before the journal that called for it goes.
    (void)host::syncFileSystem(std::u16string_view(path).substr(0, wp::lastSeparator(path)));
    for (const JournalRecord& record : records) {
        const size_t end = wp::lastSeparator(record.path);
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

// Transfs: file and directory changes that can be taken back or made final as a whole.
//
// Every journalled operation changes the disk at once and records two entries
// (file_change.h): one in the undo journal, which Rollback plays to take the change back,
// and one in the commit journal, which Commit plays to finish it (deleting the backups of
// removed files). Playing a journal goes from the newest entry to the oldest and stops at
// the first failure; afterwards both journals are empty, so the object can start a new
// transaction. A Transfs destroyed without Commit rolls back.
//
// All operations answer a TFS_ code (file_operations.h) and leave it in LastError(); paths
// are Windows paths of the emulated machine and every file access goes through
// host/file_system.h.
//
// Backups: RemoveFile moves a file (RemoveTree a whole directory) into the backup
// directory of its drive (backup_area.h), apart from the tree being changed, so that the
// directory the file was in can go too. A backup directory is removed when Commit or
// Rollback has played its journal; backups a failed play or a crash leaves behind stay in
// it. No path the transaction creates or removes may meet a backup: paths with a
// component that starts like a backup directory are refused (TFS_ACCESS).
//
// Journal on disk: with a TransactionJournal attached, every path is recorded there, with
// what stood at it, before the first change to it, and every backup directory before it is
// made, so that recovery.h can finish a transaction that a crash interrupted. Declare
// records a whole batch of paths with one flush; a path met undeclared is recorded on its
// own. A Rollback played to its end (also the one of the destructor after a Commit)
// deletes the journal; a play that fails leaves it for the next operation to finish.
//
// Thread safety: none; one Transfs is used by one thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/object.h"
#include "common/pointer_list.h"
#include "host/file_system.h"
#include "krtlib/backup_area.h"
#include "krtlib/file_change.h"
#include "krtlib/file_operations.h"

class TransactionJournal;
struct JournalRecord;

class Transfs : public Object {
  public:
    Transfs();
    // Rolls back whatever was not committed.
    ~Transfs() override;
    Transfs(const Transfs&) = delete;
    Transfs& operator=(const Transfs&) = delete;

    // The TFS_ code for a host error number (errno values; anything unknown: TFS_OTHER).
    [[nodiscard]] static int32_t fromErrno(int error) { return tfs::fromErrno(error); }

    // Plain operations, not journalled: those of file_operations.h. Each answers TFS_OK or
    // the failure's code and leaves it in LastError(); an empty path gives TFS_INVAL.

    // Creates one directory with the default permissions (`mode` is not applied).
    [[nodiscard]] int32_t _mkdir(const char16_t* path, uint32_t mode);
    // Removes an empty directory; a directory with entries gives TFS_NOTEMPTY.
    [[nodiscard]] int32_t _rmdir(const char16_t* path);
    // Applies `mode & 07777`; the mode 0200 alone means "make writable" (adds owner read
    // and write to the current mode).
    [[nodiscard]] int32_t _chmod(const char16_t* path, uint32_t mode);
    // Makes the file writable (failure ignored), then deletes it.
    [[nodiscard]] int32_t _removeFile(const char16_t* path);
    // Copies a file to a destination that must not exist (TFS_EXISTS), with the source's
    // mode and times. A copy that cannot be finished removes the destination and gives
    // TFS_SHORTCOPY; a directory source gives TFS_ISDIR.
    [[nodiscard]] int32_t _copyFile(const char16_t* source, const char16_t* destination);
    // Moves a file to a destination that must not exist: a rename, or a copy and delete
    // when the two are on different file systems. On failure the source stays in place
    // and no destination is left behind.
    [[nodiscard]] int32_t _moveFile(const char16_t* source, const char16_t* destination);
    // Removes the destination (a missing one is fine), then moves the source there.
    [[nodiscard]] int32_t _forcemoveFile(const char16_t* source, const char16_t* destination);
    // Removes a directory with everything in it (each file as _removeFile does; a directory
    // its owner may not change is made changeable first). Stops at the first entry that
    // cannot be removed, with its code.
    [[nodiscard]] int32_t _removeTree(const char16_t* path);

    // Journalled operations.

    // Creates the missing parents, then the directory. Undo: remove it.
    [[nodiscard]] int32_t MakeDir(const char16_t* path, uint32_t mode);
    // Removes an empty directory after making it writable. Undo: create it again and
    // restore its mode. Not a directory: TFS_NOTDIR; missing: TFS_NOENT.
    [[nodiscard]] int32_t RemoveDir(const char16_t* path);
    // Applies `mode` as _chmod does. Undo: restore the old mode.
    [[nodiscard]] int32_t ChangeMode(const char16_t* path, uint32_t mode);
    // Moves the file to a backup in the transaction's backup directory. Undo: move it back
    // (and restore its mode); Commit deletes the backup. Missing file: TFS_NOENT.
    [[nodiscard]] int32_t RemoveFile(const char16_t* path);
    // Moves the directory, with everything in it, to a backup in one rename. Undo: move it
    // back; Commit deletes the backup and all in it. Not a directory (a symbolic link is
    // not): TFS_NOTDIR; missing: TFS_NOENT; on another file system than its backup
    // directory: the rename's failure, and nothing is moved.
    [[nodiscard]] int32_t RemoveTree(const char16_t* path);
    // Creates every missing directory above `path`, top down, each through MakeDir.
    [[nodiscard]] int32_t MakeParentDirs(const char16_t* path);
    // Replaces whatever is at `path` (through RemoveFile), creates the missing parents
    // and a new empty file, and gives it `mode`. The new file opened for writing, or null
    // (LastError() tells why). A failure of the final mode change is left in LastError()
    // but the file is still answered. Undo: delete the new file.
    [[nodiscard]] std::unique_ptr<host::File> CreateFileForWrite(const char16_t* path,
                                                                 uint32_t mode);

    // Records every change from now on in `journal` (not owned; it must outlive this
    // object). Set before the first journalled operation.
    void AttachJournal(TransactionJournal* journal) { journal_ = journal; }
    // The attached journal, or null: for what a commit records beside the files (the
    // history entry).
    [[nodiscard]] TransactionJournal* journal() const { return journal_; }
    // Records `paths` (and the directories above them) in the attached journal with one
    // flush, ahead of the changes to them. TFS_OK (also without a journal), or the code
    // of the failure; a path that is not declared is recorded when it is first changed.
    [[nodiscard]] int32_t Declare(const std::vector<std::u16string>& paths);
    // Before the database records the changes: records `emptiedDirectories` (directories
    // that finishing the commit removes when empty) and flushes every change made so far
    // to the disk. TFS_OK without a journal.
    [[nodiscard]] int32_t Flush(const std::vector<std::u16string>& emptiedDirectories);

    // Plays the commit journal, then empties both journals and removes the backup
    // directories. TFS_OK, or the code of the entry that failed (older entries are then
    // not played) or else of a backup directory that could not be removed.
    [[nodiscard]] int32_t Commit();
    // Once the database has recorded the changes: ends the transaction as committed
    // without playing the commit journal, whose entries only delete backups. The journal
    // on disk says so and stays, with the backup directories, for recovery (recovery.h)
    // to delete them as it rolls a committed transaction forward. Without a journal, or
    // when the journal cannot say so, it commits at once as Commit does.
    [[nodiscard]] int32_t LeaveCommitToRecovery();
    // Whether `path` is, or lies inside, a directory that RemoveTree moved aside in the
    // transaction: it is gone with it, and needs no change or record of its own.
    [[nodiscard]] bool WentWithTree(std::u16string_view path) const;
    // Plays the undo journal, then as Commit.
    [[nodiscard]] int32_t Rollback();
    // The code of the last operation.
    [[nodiscard]] int32_t LastError() const { return lastError_; }

    // The journals, oldest entry first.
    [[nodiscard]] const OwningPointerList<JournalEntry>& undoJournal() const { return undo_; }
    [[nodiscard]] const OwningPointerList<JournalEntry>& commitJournal() const { return commit_; }

  private:
    // ChangeMode of a declared path whose mode, as the mode change follows links, is
    // `savedMode`.
    [[nodiscard]] int32_t changeMode(const char16_t* path, uint32_t mode, uint32_t savedMode);
    int32_t setError(int32_t code) {
        lastError_ = code;
        return code;
    }
    // Makes `change` and records it; the code of the failure of either.
    int32_t apply(const FileChange& change);
    // Appends the undo and commit entries of `change`; TFS_NOMEM when either cannot be
    // stored.
    int32_t record(const FileChange& change);
    int32_t play(OwningPointerList<JournalEntry>& journal);
    // What a journalled change of `path` starts with: TFS_INVAL for an empty path,
    // TFS_ACCESS for one that meets a backup, else the code of recording it.
    int32_t prepare(const char16_t* path);
    // A new backup name for `path` in the backup directory of its drive.
    int32_t backupName(std::u16string_view path, std::u16string& name);
    int32_t removeBackupDirectories();
    // Adds the record of `path` (and of its parents first) unless it has one.
    int32_t declarePath(const std::u16string& path, std::vector<JournalRecord>& records);
    int32_t ensureDeclared(const char16_t* path);
    int32_t finishJournal();

    // A path recorded in the journal, and the backup name reserved for what stood there.
    struct Declared {
        std::u16string backup;
        bool backupUsed = false;
    };

    OwningPointerList<JournalEntry> undo_;
    OwningPointerList<JournalEntry> commit_;
    int32_t lastError_ = TFS_OK;
    BackupArea backups_;
    TransactionJournal* journal_ = nullptr;
    std::unordered_map<std::u16string, Declared> declared_;
    std::unordered_set<std::u16string> movedTrees_;  // RemoveTree's paths
    bool keepJournal_ = false;                       // a play failed: recovery finishes the rest
};

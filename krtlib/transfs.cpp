#include "krtlib/transfs.h"

#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "host/windows_path.h"
#include "krtlib/diagnostic_log.h"
#include "krtlib/transaction_journal.h"

namespace {

bool isEmpty(const char16_t* path) {
    return path == nullptr || *path == 0;
}

std::u16string_view view(const char16_t* path) {
    return path != nullptr ? std::u16string_view(path) : std::u16string_view();
}

}  // namespace

Transfs::Transfs() = default;

Transfs::~Transfs() {
    (void)Rollback();
}

int32_t Transfs::_mkdir(const char16_t* path, uint32_t /*mode*/) {
    return setError(tfs::makeDirectory(view(path)));
}

int32_t Transfs::_rmdir(const char16_t* path) {
    return setError(tfs::removeDirectory(view(path)));
}

int32_t Transfs::_chmod(const char16_t* path, uint32_t mode) {
    return setError(tfs::changeMode(view(path), mode));
}

int32_t Transfs::_removeFile(const char16_t* path) {
    return setError(tfs::removeFile(view(path)));
}

int32_t Transfs::_removeTree(const char16_t* path) {
    return setError(tfs::removeTree(view(path)));
}

int32_t Transfs::_copyFile(const char16_t* source, const char16_t* destination) {
    return setError(tfs::copyFile(view(source), view(destination)));
}

int32_t Transfs::_moveFile(const char16_t* source, const char16_t* destination) {
    return setError(tfs::moveFile(view(source), view(destination)));
}

int32_t Transfs::_forcemoveFile(const char16_t* source, const char16_t* destination) {
    return setError(tfs::forceMoveFile(view(source), view(destination)));
}

int32_t Transfs::record(const FileChange& change) {
    try {
        if (undo_.append(std::make_unique<JournalEntry>(change.undo())) != StatusCode::Ok ||
            commit_.append(std::make_unique<JournalEntry>(change.commit())) != StatusCode::Ok) {
            return setError(TFS_NOMEM);
        }
    } catch (const std::bad_alloc&) {
        return setError(TFS_NOMEM);
    }
    return setError(TFS_OK);
}

int32_t Transfs::apply(const FileChange& change) {
    if (int32_t code = change.Apply(); code != TFS_OK) {
        return setError(code);
    }
    return record(change);
}

int32_t Transfs::prepare(const char16_t* path) {
    if (isEmpty(path)) {
        return setError(TFS_INVAL);
    }
    if (BackupArea::IsReserved(view(path))) {
        return setError(TFS_ACCESS);
    }
    return ensureDeclared(path);
}

int32_t Transfs::MakeDir(const char16_t* path, uint32_t /*mode*/) {
    if (int32_t code = prepare(path); code != TFS_OK) {
        return code;
    }
    if (int32_t code = MakeParentDirs(path); code != TFS_OK) {
        return code;
    }
    return apply(FileChange::MadeDirectory(path));
}

int32_t Transfs::RemoveDir(const char16_t* path) {
    if (int32_t code = prepare(path); code != TFS_OK) {
        return code;
    }
    host::FileStatus saved;
    if (int error = host::statFile(view(path), saved); error != 0) {
        return setError(tfs::statFailure(error));
    }
    if (!saved.isDirectory()) {
        return setError(TFS_NOTDIR);
    }
    if (int32_t code = ChangeMode(path, tfs::kOwnerWrite); code != TFS_OK) {
        LOG_DIAGNOSTIC(u"ChangeMode(%s) failed %d\n", path, code);
        return code;
    }
    const FileChange removed = FileChange::RemovedDirectory(path, saved.mode);
    if (int32_t code = removed.Apply(); code != TFS_OK) {
        LOG_DIAGNOSTIC(u"_rmdir(%s) failed %d\n", path, code);
        return setError(code);
    }
    return record(removed);
}

int32_t Transfs::ChangeMode(const char16_t* path, uint32_t mode) {
    if (isEmpty(path)) {
        return setError(TFS_INVAL);
    }
    if (int32_t code = ensureDeclared(path); code != TFS_OK) {
        return code;
    }
    host::FileStatus saved;
    if (int error = host::statFile(view(path), saved); error != 0) {
        return setError(tfs::fromErrno(error));
    }
    return changeMode(path, mode, saved.mode);
}

int32_t Transfs::changeMode(const char16_t* path, uint32_t mode, uint32_t savedMode) {
    return apply(FileChange::ChangedMode(path, mode, savedMode));
}

int32_t Transfs::RemoveFile(const char16_t* path) {
    if (int32_t code = prepare(path); code != TFS_OK) {
        return code;
    }
    host::FileStatus saved;
    if (int error = host::statLink(view(path), saved); error != 0) {
        return setError(tfs::statFailure(error));
    }
    // A symbolic link is set aside as itself; making it writable would change the mode
    // of the file it points to, for good once the transaction commits.
    if (!saved.isSymlink()) {
        if (int32_t code = changeMode(path, tfs::kOwnerWrite, saved.mode); code != TFS_OK) {
            return code;
        }
    }
    std::u16string backup;
    if (int32_t code = backupName(view(path), backup); code != TFS_OK) {
        return code;
    }
    return apply(FileChange::MovedAside(path, backup, saved.mode));
}

int32_t Transfs::RemoveTree(const char16_t* path) {
    if (int32_t code = prepare(path); code != TFS_OK) {
        return code;
    }
    host::FileStatus saved;
    if (int error = host::statLink(view(path), saved); error != 0) {
        return setError(tfs::statFailure(error));
    }
    if (!saved.isDirectory()) {
        return setError(TFS_NOTDIR);
    }
    std::u16string backup;
    if (int32_t code = backupName(view(path), backup); code != TFS_OK) {
        return code;
    }
    if (int32_t code = apply(FileChange::TreeMovedAside(path, backup, saved.mode));
        code != TFS_OK) {
        return code;
    }
    movedTrees_.emplace(path);
    return setError(TFS_OK);
}

bool Transfs::WentWithTree(std::u16string_view path) const {
    if (movedTrees_.empty()) {
        return false;
    }
    for (std::u16string at(path); !at.empty(); at = host::windows_path::parent(at)) {
        if (movedTrees_.count(at) != 0) {
            return true;
        }
    }
    return false;
}

int32_t Transfs::backupName(std::u16string_view path, std::u16string& name) {
    // The name recorded for what first stood at the path; a later file there (one this
    // transaction made) gets a fresh one, which recovery never restores.
    auto found = declared_.find(std::u16string(path));
    if (found != declared_.end() && !found->second.backupUsed && !found->second.backup.empty()) {
        found->second.backupUsed = true;
        name = found->second.backup;
        return setError(TFS_OK);
    }
    std::u16string directory;
    if (int32_t code = backups_.DirectoryFor(path, journal_, directory); code != TFS_OK) {
        return setError(code);
    }
    name = backups_.NewName(directory);
    return setError(TFS_OK);
}

int32_t Transfs::removeBackupDirectories() {
    int32_t result = TFS_OK;
    for (const BackupArea::Failure& failure : backups_.RemoveDirectories()) {
        LOG_DIAGNOSTIC(u"Transfs _rmdir(%s) failed: %d\n", failure.directory.c_str(), failure.code);
        result = failure.code;
    }
    return result;
}

int32_t Transfs::MakeParentDirs(const char16_t* path) {
    if (isEmpty(path)) {
        return setError(TFS_OK);
    }
    // A bare drive ("C:") has no parent of its own; its existence is the host's matter.
    const std::u16string directory = host::windows_path::parent(view(path));
    if (directory.empty()) {
        return setError(TFS_OK);
    }
    host::FileStatus status;
    const int error = host::statFile(std::u16string_view(directory), status);
    if (error == 0 && status.isDirectory()) {
        return setError(TFS_OK);
    }
    // Only a directory that is really missing is made; one whose status cannot be read
    // would otherwise be taken for something else standing in its place.
    if (error != 0 && tfs::statFailure(error) != TFS_NOENT) {
        return setError(tfs::fromErrno(error));
    }
    // MakeDir makes the parents of the directory first, so the chain is built top down.
    return MakeDir(directory.c_str(), tfs::kOwnerWrite);
}

std::unique_ptr<host::File> Transfs::CreateFileForWrite(const char16_t* path, uint32_t mode) {
    if (isEmpty(path)) {
        setError(TFS_INVAL);
        return nullptr;
    }
    if (!BackupArea::IsReserved(view(path)) && ensureDeclared(path) != TFS_OK) {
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
    code = tfs::createExclusive(view(path), file);
    if (code != TFS_OK) {
        setError(code);
        return nullptr;
    }
    if (record(FileChange::Created(path)) != TFS_OK) {
        return nullptr;
    }
    (void)ChangeMode(path, mode);
    return file;
}

int32_t Transfs::play(OwningPointerList<JournalEntry>& journal) {
    int32_t code = TFS_OK;
    while (journal.count() > 0) {
        const JournalEntry* entry = journal.get(journal.count() - 1);
        if (entry == nullptr) {
            code = TFS_OTHER;
            break;
        }
        code = entry->Play();
        if (code != TFS_OK) {
            entry->LogFailure(code);
            break;
        }
        (void)journal.removeLast();
    }
    (void)undo_.clear();
    (void)commit_.clear();
    movedTrees_.clear();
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

int32_t Transfs::LeaveCommitToRecovery() {
    JournalRecord committed;
    committed.type = JournalRecord::Committed;
    if (journal_ == nullptr || journal_->Append({committed}, false) != 0) {
        return Commit();
    }
    (void)undo_.clear();
    (void)commit_.clear();
    movedTrees_.clear();
    backups_.LeaveDirectories();
    keepJournal_ = true;
    return setError(TFS_OK);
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
        return setError(tfs::fromErrno(error));
    }
    return setError(TFS_OK);
}

int32_t Transfs::declarePath(const std::u16string& path, std::vector<JournalRecord>& records) {
    if (path.empty() || declared_.count(path) != 0) {
        return TFS_OK;
    }
    // The parents first, as MakeParentDirs would make them: recovery takes records back
    // newest first, so a directory goes after what was made in it.
    if (const std::u16string parent = host::windows_path::parent(path); !parent.empty()) {
        if (int32_t code = declarePath(parent, records); code != TFS_OK) {
            return code;
        }
    }
    std::u16string directory;
    if (int32_t code = backups_.DirectoryFor(path, journal_, directory); code != TFS_OK) {
        return setError(code);
    }
    JournalRecord record;
    record.type = JournalRecord::Path;
    record.path = path;
    host::FileStatus status;
    if (int error = host::statLink(std::u16string_view(path), status); error != 0) {
        if (tfs::statFailure(error) != TFS_NOENT) {
            return setError(tfs::fromErrno(error));
        }
        record.kind = JournalRecord::Missing;
    } else {
        record.kind = status.isDirectory() ? JournalRecord::Directory : JournalRecord::File;
        record.mode = status.mode;
        // Where it goes if it is removed: a file alone, a directory with all in it.
        record.backup = backups_.NewName(directory);
    }
    declared_[path] = Declared{record.backup, false};
    records.push_back(std::move(record));
    return TFS_OK;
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
            return setError(tfs::fromErrno(error));
        }
    }
    return setError(tfs::fromErrno(journal_->Flush(backups_.places())));
}

int32_t Transfs::finishJournal() {
    if (journal_ == nullptr || keepJournal_) {
        return lastError_;
    }
    if (int error = journal_->Finish(backups_.places()); error != 0) {
        LOG_DIAGNOSTIC(u"Transfs journal finish failed: %d\n", error);
    }
    declared_.clear();
    backups_.ForgetPlaces();
    return lastError_;
}

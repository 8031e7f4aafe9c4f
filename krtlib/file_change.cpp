/*
 * Turns each kind of change into an undo entry and, where a backup is left behind, a commit entry.
 * Apply makes the change using the paths stored in the undo entry, and Play later runs an entry by
 * looking up its operation code in a table of plain file operations. LogFailure uses the same
 * table, so the logged name and arguments match the call that was made.
 */
#include "krtlib/file_change.h"

#include <iterator>
#include <utility>

#include "krtlib/diagnostic_log.h"
#include "krtlib/file_operations.h"

namespace {

JournalEntry entry(int32_t operation, const std::u16string& path1, const std::u16string& path2 = {},
                   uint32_t savedMode = 0) {
    return {operation, path1, path2, savedMode};
}

// What a step plays: one plain operation, on path1, on path1 and path2, or on path1 with
// the saved mode; and the name the log gives it.
struct Step {
    // At most one of the three pointers is set in a row, and Play and LogFailure pick the
    // arguments by which one it is. Rows are indexed by operation code, so their order must follow
    // the enum in JournalEntry.
    const char16_t* name;
    int32_t (*onPath)(std::u16string_view);
    int32_t (*onPaths)(std::u16string_view, std::u16string_view);
    int32_t (*withMode)(std::u16string_view, uint32_t);
};

// The mode of a directory made again comes back through its own OpChmod entry.
int32_t makeDirectory(std::u16string_view path, uint32_t /*mode*/) {
    return tfs::makeDirectory(path);
}

// By operation code; OpNone plays nothing.
constexpr Step kSteps[] = {
    {u"_forcemoveFile", nullptr, tfs::forceMoveFile, nullptr},
    {u"_removeFile", tfs::removeFile, nullptr, nullptr},
    {u"_chmod", nullptr, nullptr, tfs::changeMode},
    {u"_rmdir", tfs::removeDirectory, nullptr, nullptr},
    {u"_mkdir", nullptr, nullptr, makeDirectory},
    {nullptr, nullptr, nullptr, nullptr},
    {u"moveTree", nullptr, tfs::moveTree, nullptr},
    {u"_removeTree", tfs::removeTree, nullptr, nullptr},
};

// The step of `operation`, or null for OpNone and unknown operations.
const Step* stepOf(int32_t operation) {
    // The range is checked before the table is indexed, since an entry read back from a journal
    // may hold any number. Code 5 (OpNone) and code 8 (past the end) both give null here; Play
    // tells them apart.
    if (operation < 0 || operation >= static_cast<int32_t>(std::size(kSteps)) ||
        kSteps[operation].name == nullptr) {
        return nullptr;
    }
    return &kSteps[operation];
}

}  // namespace

int32_t JournalEntry::Play() const {
    const Step* step = stepOf(operation);
    if (step == nullptr) {
        return operation == OpNone ? TFS_OK : TFS_OTHER;
    }
    if (step->onPaths != nullptr) {
        return step->onPaths(path1, path2);
    }
    if (step->withMode != nullptr) {
        // The saved mode holds st_mode bits, file type included; the mask leaves only the
        // permission bits, so 0100644 becomes 0644.
        return step->withMode(path1, savedMode & 07777);
    }
    return step->onPath(path1);
}

void JournalEntry::LogFailure(int32_t code) const {
    const Step* step = stepOf(operation);
    if (step == nullptr) {
        return;
    }
    const char16_t* name = step->name;
    if (step->onPaths != nullptr) {
        LOG_DIAGNOSTIC(u"Transfs %s(%s,%s) failed: %d\n", name, path1.c_str(), path2.c_str(), code);
    } else if (step->withMode != nullptr) {
        LOG_DIAGNOSTIC(u"Transfs %s(%s,%o) failed: %d\n", name, path1.c_str(), savedMode & 07777,
                       code);
    } else {
        LOG_DIAGNOSTIC(u"Transfs %s(%s) failed: %d\n", name, path1.c_str(), code);
    }
}

// A change built without a commit entry gets the default OpNone, so committing it plays nothing
// and answers TFS_OK.
FileChange::FileChange(Kind kind, JournalEntry undo, JournalEntry commit)
    : kind_(kind), undo_(std::move(undo)), commit_(std::move(commit)) {}

FileChange FileChange::MadeDirectory(const std::u16string& path) {
    return FileChange(Kind::MadeDirectory, entry(JournalEntry::OpRmdir, path));
}

FileChange FileChange::RemovedDirectory(const std::u16string& path, uint32_t savedMode) {
    return FileChange(Kind::RemovedDirectory, entry(JournalEntry::OpMkdir, path, {}, savedMode));
}

FileChange FileChange::ChangedMode(const std::u16string& path, uint32_t mode, uint32_t savedMode) {
    FileChange change(Kind::ChangedMode, entry(JournalEntry::OpChmod, path, {}, savedMode));
    change.mode_ = mode;
    // False only when owner write is asked for and the owner already has both read and write. A
    // saved mode of 0644 needs no call; 0444 does, and so does 0200, which lacks owner read.
    change.changes_ = mode != tfs::kOwnerWrite || !tfs::ownerMayWrite(savedMode);
    return change;
}

FileChange FileChange::MovedAside(const std::u16string& path, const std::u16string& backup,
                                  uint32_t savedMode) {
    // The undo entry runs from backup to path, so path1 is the backup and path2 the original
    // place; Apply reads them the other way round.
    return FileChange(Kind::MovedAside, entry(JournalEntry::OpForceMove, backup, path, savedMode),
                      entry(JournalEntry::OpRemoveFile, backup));
}

FileChange FileChange::TreeMovedAside(const std::u16string& path, const std::u16string& backup,
                                      uint32_t savedMode) {
    // Restored with a plain tree move, which answers TFS_EXISTS when something stands at the path,
    // whereas a file's undo removes what it finds there.
    return FileChange(Kind::TreeMovedAside,
                      entry(JournalEntry::OpRestoreTree, backup, path, savedMode),
                      entry(JournalEntry::OpRemoveTree, backup));
}

FileChange FileChange::Created(const std::u16string& path) {
    return FileChange(Kind::Created, entry(JournalEntry::OpRemoveFile, path));
}

int32_t FileChange::Apply() const {
    // Each change is the way back of its undo entry: the entry's paths name what it changed.
    switch (kind_) {
        case Kind::MadeDirectory:
            return tfs::makeDirectory(undo_.path1);
        case Kind::RemovedDirectory:
            return tfs::removeDirectory(undo_.path1);
        case Kind::ChangedMode:
            return changes_ ? tfs::changeMode(undo_.path1, mode_) : TFS_OK;
        case Kind::MovedAside:
            // moveFile replaces nothing, so a backup name already in use fails with TFS_EXISTS and
            // the file stays where it was.
            return tfs::moveFile(undo_.path2, undo_.path1);
        case Kind::TreeMovedAside:
            return tfs::moveTree(undo_.path2, undo_.path1);
        case Kind::Created:
            return TFS_OK;
    }
    return TFS_OTHER;
}

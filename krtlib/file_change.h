// The journalled changes of a file transaction as values: a FileChange makes one change
// of the disk and holds the two journal entries that take it back (undo) or make it
// final (commit); a JournalEntry plays itself through the plain file operations
// (file_operations.h).
//
// Transfs (transfs.h) applies changes and plays their entries when it rolls back or
// commits; recovery (recovery.h) plays the same entries for the changes an interrupted
// transaction's journal on disk describes, so that a path is put back from its backup,
// and a backup deleted, by the same code either way.
//
// Thread safety: values; playing one changes the disk, as the plain operations do.
#pragma once

#include <cstdint>
#include <string>

// One recorded step of a journal.
struct JournalEntry {
    enum : int32_t {
        OpForceMove = 0,    // force-move path1 to path2
        OpRemoveFile = 1,   // remove the file path1
        OpChmod = 2,        // give path1 the saved mode
        OpRmdir = 3,        // remove the directory path1
        OpMkdir = 4,        // create the directory path1
        OpNone = 5,         // nothing
        OpRestoreTree = 6,  // move the directory path1 back to path2, which must not exist
        OpRemoveTree = 7,   // remove the directory path1 with everything in it
    };

    int32_t operation = OpNone;
    std::u16string path1;    // the path operated on; for OpForceMove the source
    std::u16string path2;    // for OpForceMove and OpRestoreTree the destination; else empty
    uint32_t savedMode = 0;  // the mode of path1 before the change

    // Performs the step. TFS_OK, or the code of its failure; an unknown operation gives
    // TFS_OTHER.
    [[nodiscard]] int32_t Play() const;
    // Logs that playing the step failed with `code`, in the diagnostic log, naming the
    // plain operation that failed.
    void LogFailure(int32_t code) const;
};

class FileChange {
  public:
    // Each change keeps `savedMode`, the mode (host st_mode bits) of what it changed, in
    // its undo entry.

    // The directory `path` made. Undo: remove it.
    static FileChange MadeDirectory(const std::u16string& path);
    // The empty directory `path` removed. Undo: make it again.
    static FileChange RemovedDirectory(const std::u16string& path, uint32_t savedMode);
    // `mode` given to `path` (as tfs::changeMode). Making writable a file its owner may
    // already read and write changes nothing on the disk, but is undone all the same.
    // Undo: give it the saved mode.
    static FileChange ChangedMode(const std::u16string& path, uint32_t mode, uint32_t savedMode);
    // The file (or symbolic link) `path` moved aside to `backup`. Undo: force-move the
    // backup back. Commit: remove the backup.
    static FileChange MovedAside(const std::u16string& path, const std::u16string& backup,
                                 uint32_t savedMode);
    // The directory `path` moved aside whole to `backup`. Undo: move it back, where
    // nothing may stand. Commit: remove the backup and everything in it.
    static FileChange TreeMovedAside(const std::u16string& path, const std::u16string& backup,
                                     uint32_t savedMode);
    // The new file `path`, which its maker creates and keeps open itself (Apply does
    // nothing). Undo: remove it.
    static FileChange Created(const std::u16string& path);

    // Makes the change. TFS_OK, or the code of the failure, which changed nothing.
    [[nodiscard]] int32_t Apply() const;
    [[nodiscard]] const JournalEntry& undo() const { return undo_; }
    [[nodiscard]] const JournalEntry& commit() const { return commit_; }

  private:
    enum class Kind {
        MadeDirectory,
        RemovedDirectory,
        ChangedMode,
        MovedAside,
        TreeMovedAside,
        Created
    };

    FileChange(Kind kind, JournalEntry undo, JournalEntry commit = {});

    Kind kind_;
    uint32_t mode_ = 0;    // ChangedMode: the mode given
    bool changes_ = true;  // ChangedMode: whether the mode change reaches the disk
    JournalEntry undo_;
    JournalEntry commit_;
};

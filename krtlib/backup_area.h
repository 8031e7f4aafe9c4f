// BackupArea: where a file transaction keeps what it moves aside (transfs.h), and where
// recovery (recovery.h) finds it again.
//
// There is one backup directory per drive, made when first needed at the drive's root so
// that moving a file there stays a rename: "X:\.vxqkrt-transfs-<process id>-<number>",
// owner-only; it is made with the service's rights and belongs to the account whose
// command the transaction is (host/account.h). For a path off the emulated drives (Z:, no
// drive), or when the drive's root does not take it, it is made in the temporary
// directory instead. Backups in it are named by number. Every name with a component that
// starts like a backup directory is reserved for the transactions.
//
// Recovery adopts the directories an interrupted transaction's journal names; an adopted
// directory at a drive's root serves that drive, one in the temporary directory the paths
// off the emulated drives.
//
// Thread safety: none; one area is used by one thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

class TransactionJournal;

class BackupArea {
  public:
    // How the name of every backup directory starts.
    static constexpr char16_t kDirectoryPrefix[] = u".vxqkrt-transfs-";

    // Whether a component of `path` starts like a backup directory: what lies there
    // belongs to the transactions, never to a package.
    [[nodiscard]] static bool IsReserved(std::u16string_view path);
    // Whether `directory` can be a backup directory at all: a name of the backup directory
    // form directly at a drive's root ("C:\") or in the temporary directory.
    [[nodiscard]] static bool IsDirectoryName(const std::u16string& directory);

    // The backup directory for the drive of `path` in `directory`, made when missing; with
    // a journal, a directory is recorded there before it is made. TFS_OK, or the code of
    // the failure of the journal or of making the directory in the last place tried.
    [[nodiscard]] int32_t DirectoryFor(std::u16string_view path, TransactionJournal* journal,
                                       std::u16string& directory);
    // A backup name nothing has had yet, in `directory` (one of this area's).
    [[nodiscard]] std::u16string NewName(const std::u16string& directory);

    // Takes on a directory named by a journal, which IsDirectoryName accepts.
    void Adopt(const std::u16string& directory);
    // The directory serving the drive of `path`, or null when there is none.
    [[nodiscard]] const std::u16string* Find(std::u16string_view path) const;
    // Whether `backup` names a backup in one of the directories: "<directory>\<number>".
    [[nodiscard]] bool Holds(const std::u16string& backup) const;
    // The paths of everything in the directories; one that cannot be listed adds nothing.
    [[nodiscard]] std::vector<std::u16string> Contents() const;

    struct Failure {
        std::u16string directory;
        int32_t code;  // TFS_ code; TFS_NOENT when it was gone already
    };
    // Removes every directory, with the service's rights (the account may not change a
    // drive's root), and forgets them all; answers those that could not be removed.
    std::vector<Failure> RemoveDirectories();
    // Forgets every directory and leaves it on the disk, with what is in it, for recovery.
    void LeaveDirectories() { directories_.clear(); }

    // Where directories were made for a journal since ForgetPlaces: what a flush of the
    // journal syncs.
    [[nodiscard]] const std::vector<std::u16string>& places() const { return places_; }
    void ForgetPlaces() { places_.clear(); }

  private:
    struct Directory {
        std::u16string drive;  // "C:\", or empty for paths off the emulated drives
        std::u16string path;
    };

    int32_t make(const std::u16string& drive, TransactionJournal* journal,
                 std::u16string& directory);

    std::vector<Directory> directories_;
    std::vector<std::u16string> places_;
    uint32_t names_ = 0;  // backup names given, which numbers them
};

// KRTManager: the object one package operation works on.
//
// It owns the installed-package database, loaded from disk when the manager is built,
// and the private registry store that script commands are expanded with. The entry
// points build one inside the operation lock for each call and destroy it before the
// lock is given back, so every operation starts from what is on disk; a database that
// was changed and neither committed nor rolled back is saved on destruction.
//
// A database that could not be read is not taken for an empty one: the operations
// answer its status (KRT_ERR_INTERNAL) instead of listing or changing nothing.
//
// Remove and smart remove change files through one file transaction and the database in
// memory, and then commit both or roll both back, so a failure before the commit leaves
// files and database as they were (except for what PreRemove scripts did). Install works
// the same way: it removes what the new packages replace or make obsolete and installs
// them in one file transaction, committed together with the database.
//
// Thread safety: one manager is used by one thread. A verify hashes files on worker
// threads of its own, which have ended when it answers.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/object.h"
#include "common/ordered_task_pool.h"
#include "common/string_list.h"
#include "krtlib/krt_result.h"
#include "krtlib/operation_lock.h"
#include "krtlib/package_database.h"
#include "krtlib/package_header.h"
#include "krtlib/package_history.h"
#include "krtlib/progress_monitor.h"
#include "krtlib/recovery.h"
#include "krtlib/registry_store.h"
#include "krtlib/transfs.h"

class KRTManager : public Object {
  public:
    using PackageHeaders = std::vector<std::unique_ptr<PackageHeader>>;

    // Only a holder of the operation lock may build a manager.
    explicit KRTManager(const OperationLock& lock);

    // Lists the installed package `name` as (0, Name, Version, -, Description, 0), or
    // every installed package in database order when `name` is null. Answers 0, or
    // KRT_ERR_NOTFOUND with the record (7, name, -, -, -, 0).
    [[nodiscard]] int Query(const char16_t* name, KRTResultList& results);
    // Verifies the installed package `name`, or all in database order when it is null
    // (one phase of one step per package; a monitor that answers false ends it with
    // KRT_ERR_CANCELLED). A name that is not installed answers KRT_ERR_NOTFOUND, with a
    // record when `reportMissing` is set. Answers 0 or the last failure. The files are
    // hashed by verifyThreads() threads; the records are the same whatever their number.
    [[nodiscard]] int Verify(const char16_t* name, KRTResultList& results, ProgressMonitor* monitor,
                             bool reportMissing);
    // How many threads hash the files of a verify: the one set here, else Threads of
    // [Verify] in vxqkrtd.ini next to the executable (readVerifyThreads), read once.
    [[nodiscard]] int verifyThreads();
    // Sets the count verifyThreads() answers (at least 1); 1 hashes on the calling thread.
    void setVerifyThreads(int threads) { verifyThreads_ = threads > 1 ? threads : 1; }
    // When Remove and SmartRemove delete the backups of their commit: before they answer
    // (the default), or later, by recovery.
    void setCleanup(Cleanup cleanup) { cleanup_ = cleanup; }
    // What CommitChanges records in the history (package_history.h), or null (the
    // default) for no entry. Not owned; it must outlive the operation.
    void setHistory(const HistoryRequest* request) { history_ = request; }
    // Runs the header's script `scriptName` ("PreRemove", "PostInstall", "PostVerify"):
    // 0 when it has none or it exits with 0; KRT_ERR_SCRIPTFAILED (recorded) when it
    // fails; the expansion's code (recorded) when a registry reference is not found.
    [[nodiscard]] int RunScript(const PackageHeader& header, const char16_t* scriptName,
                                KRTResultList& results);

    // Removes the installed packages `names` together (four phases weighted 10, 5, 50, 5):
    // takes them out of the database, checks that what stays still has its dependencies,
    // runs their PreRemove scripts (a failing script is recorded and does not stop it),
    // removes their files, and commits files and database. 0 on success. On failure
    // everything is rolled back and the answer is the last failure: KRT_ERR_ARGUMENT for
    // an empty list; KRT_ERR_NOTFOUND (7, name, -, -, -, 0) for a name not installed;
    // KRT_ERR_DEPENDENCY, one record per unmet dependency; a file's code (recorded);
    // KRT_ERR_CANCELLED when the monitor asks to stop before the commit;
    // KRT_ERR_COMMITFAIL or KRT_ERR_ROLLBACKFAIL; the database's status when it did not
    // read.
    [[nodiscard]] int Remove(const WideStringList& names, KRTResultList& results,
                             ProgressMonitor* monitor);
    // Removes `name` with every installed package that only it needs and the slave and
    // language packages of what goes (eight phases weighted 2, 20, 20, 2, 10, 5, 50, 5),
    // through the same removal as Remove. Answers as Remove, and: KRT_ERR_ARGUMENT for a
    // null name or when other packages still need `name` (nothing is removed);
    // KRT_ERR_NOTFOUND with one record when `name` is not installed, and without a record
    // when a dependency of what goes is not installed; a header's code (recorded) when its
    // dependencies do not read.
    [[nodiscard]] int SmartRemove(const char16_t* name, KRTResultList& results,
                                  ProgressMonitor* monitor);
    // How RemovePackageFiles takes a listed directory that all its entries leave with it:
    // file by file, or moved aside whole in one rename. Whole only in a transaction that
    // makes nothing where it removes: a new file there could not take the place of its
    // old one, which lies inside the directory's backup.
    enum class Removal { FileByFile, WholeDirectories };
    // Removes the files of `header` through `files`, last entry first so that a directory's
    // contents go before it. 0; the code of the file list when it does not read; else the
    // last failing file's code, each failure recorded as (code, Name, Version, file,
    // Description, 0) while the other files are still removed.
    [[nodiscard]] int RemovePackageFiles(PackageHeader& header, Transfs& files,
                                         KRTResultList& results,
                                         Removal removal = Removal::FileByFile);
    // Removes one installed file or directory through `files`; a symbolic link is removed
    // as itself. 0 also when it is already gone and for a directory that still holds
    // entries (it stays). KRT_ERR_IO, KRT_ERR_MEMORY or KRT_ERR_PERMISSIONS on failure.
    [[nodiscard]] static int RemoveInstalledFile(const char16_t* path, Transfs& files);
    // Makes the changes of an operation final (two monitor steps): saves the database,
    // then commits `files` and removes the directories of `removed` that are empty now.
    // With Cleanup::Deferred the backups of the commit are left to recovery
    // (Transfs::LeaveCommitToRecovery).
    // 0; KRT_ERR_COMMITFAIL when the file commit fails (its backups may be left over);
    // when the save fails, files and database are rolled back to what they were, the
    // success records are dropped from `results`, and the answer is KRT_ERR_COMMITFAIL
    // (KRT_ERR_ROLLBACKFAIL when that rollback fails too).
    // With setHistory, the entry of what changed is appended to the history before the
    // save, through the journal of `files`: `installed` names what an install installs
    // (null for a remove), and `removed` what it took out. A history that cannot be
    // written fails the commit like the save; a rollback cuts the entry off again.
    [[nodiscard]] int CommitChanges(Transfs& files, const PackageHeaders& removed,
                                    KRTResultList& results, ProgressMonitor* monitor,
                                    Cleanup cleanup = Cleanup::BeforeAnswer,
                                    const std::vector<HistoryPackage>* installed = nullptr);
    // Removes every record with code 0: after a rollback they no longer hold.
    static void DropSuccessRecords(KRTResultList& results);

    // After a commit, removes `directories` (from EmptiedDirectories) that are empty now;
    // one that still holds anything stays.
    static void RemoveEmptiedDirectories(const std::vector<std::u16string>& directories,
                                         Transfs& files);
    // The directories of `packages` that their removal through `files` may have emptied:
    // existing directories that no installed package lists, last entry first.
    [[nodiscard]] std::vector<std::u16string> EmptiedDirectories(const PackageHeaders& packages,
                                                                 const Transfs& files);

    // Installs the package files and bundles `files` (eight phases weighted 2, 50, 5, 10,
    // 10, 50, 5, 5): expands the bundles, lets the selection decide what to install,
    // runs the PreRemove scripts of the installed packages that are replaced or obsolete
    // (one that is not restartable refuses the whole install with KRT_ERR_REINSTALL),
    // removes them, installs the selected packages after a check that no file belongs to
    // two packages, commits files and database, and runs the PostInstall scripts. Each
    // installed package is recorded as (0, Name, Version, package file, Description, 0).
    // Answers 0 or the last failure, with its records: KRT_ERR_ARGUMENT for an empty
    // list, the bundle's or the selection's refusal (nothing changed), a removal, opening,
    // collision (KRT_ERR_FILECOLLISION naming the file), installation or database failure
    // (everything rolled back and the success records dropped), KRT_ERR_CANCELLED,
    // KRT_ERR_COMMITFAIL, KRT_ERR_ROLLBACKFAIL, or a PostInstall failure other than the
    // script's own exit code (the install stays). With `pins`, every file is read
    // through them (PinnedFiles), bundle members included; a file that is not pinned or
    // has been written to since is refused (KRT_ERR_IO, KRT_ERR_BADSIG). With
    // RequireSHA256Sums of [Signatures] on (SignaturePolicy), a package file whose header
    // lists a file without a SHA-256 sum is refused before anything runs: KRT_ERR_BADSIG,
    // recorded as (26, Name, Version, package file, Description, 0), reason logged.
    [[nodiscard]] int Install(const WideStringList& files, KRTResultList& results,
                              ProgressMonitor* monitor, const PinnedFiles* pins = nullptr);

    // The operation lock this manager works under, for objects that load the database
    // on their own (the selection of an install).
    [[nodiscard]] const OperationLock& lock() const { return lock_; }
    [[nodiscard]] PackageDatabase& database() { return database_; }
    [[nodiscard]] RegistryStore& registry() { return registry_; }

  private:
    // Checks every file of one installed package against its kind, mode and sum (the
    // SHA-256 sum where the header has one, else the SHA-1 file sum),
    // hashing through `sums`, and records each failing file in the order of the file
    // list; when all verify, runs the package's PostVerify script. Answers 0, the last
    // failing file's code, or the script's code.
    [[nodiscard]] int VerifyPackage(PackageHeader& header, KRTResultList& results,
                                    OrderedTaskPool& sums);
    // Takes `names` out of the database and removes them with their files, inside the
    // phases the caller declared.
    [[nodiscard]] int RemoveCore(const WideStringList& names, KRTResultList& results,
                                 ProgressMonitor* monitor);

    // Appends the history entry of a commit (CommitChanges); `length` gets the file's
    // length before, when something may have been written. 0 or the failure.
    [[nodiscard]] int AppendHistory(Transfs& files, const PackageHeaders& removed,
                                    const std::vector<HistoryPackage>* installed,
                                    std::optional<uint64_t>& length);

    const OperationLock& lock_;
    PackageDatabase database_;
    RegistryStore registry_;
    int verifyThreads_ = 0;  // 0: not read yet
    Cleanup cleanup_ = Cleanup::BeforeAnswer;
    const HistoryRequest* history_ = nullptr;
};

// Appends the record of a package: (code, Name, Version, file, Description, 0).
void addPackageRecord(int code, const PackageHeader& header, const char16_t* file,
                      KRTResultList& results);
// Appends the record of a package `name` that is not installed, (code, name, -, -, -, 0),
// and answers `code`.
int addNotInstalledRecord(int code, const char16_t* name, KRTResultList& results);

// KRTManager::Remove and SmartRemove: the remove transaction, and the removal of an
// installed package's files that the install transaction shares.
//
// The packages are taken out of the database in memory and their files removed through
// one file transaction; both are committed together or rolled back together. PreRemove
// scripts run before the files go.
#include <cerrno>
#include <memory>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "host/file_system.h"
#include "host/windows_path.h"
#include "krtlib/diagnostic_log.h"
#include "krtlib/header_entries.h"
#include "krtlib/header_map.h"
#include "krtlib/krt_manager.h"
#include "krtlib/result_codes.h"
#include "krtlib/smart_remove_marks.h"
#include "krtlib/stop_checks.h"
#include "krtlib/transaction_journal.h"

namespace {

// The last place of each path in a package's file list.
using ListPlaces = std::unordered_map<std::u16string_view, int>;

// Whether the directory listed at `place` can go whole: everything in it is listed after
// it (so that removing the list last entry first would empty it before its turn), lies on
// its file system, and is not a directory unless that one can go whole too (`whole`, of
// the directories listed after it).
bool goesWhole(const std::u16string& directory, int place, const host::FileStatus& own,
               const ListPlaces& places, const std::unordered_set<std::u16string>& whole) {
    std::vector<std::u16string> names;
    if (host::listDirectory(std::u16string_view(directory), names) != 0)
        return false;
    std::u16string entry = directory + u'\\';
    const size_t stem = entry.size();
    for (const std::u16string& name : names) {
        entry.resize(stem);
        entry += name;
        const auto found = places.find(entry);
        host::FileStatus status;
        if (found == places.end() || found->second <= place ||
            host::statLink(std::u16string_view(entry), status) != 0 ||
            status.device != own.device || (status.isDirectory() && whole.count(entry) == 0))
            return false;
    }
    return true;
}

// Whether a directory above `path` is one of `directories`.
bool insideAny(const std::u16string& path, const std::unordered_set<std::u16string>& directories) {
    for (std::u16string at = host::windows_path::parent(path); !at.empty();
         at = host::windows_path::parent(at)) {
        if (directories.count(at) != 0)
            return true;
    }
    return false;
}

// Moves aside whole, in one rename each, the outermost listed directories that can go
// whole; the removal file by file then skips what they held. A directory whose move
// fails is left to that removal.
void moveWholeDirectories(const FileEntryList& entries, Transfs& files) {
    ListPlaces places;
    for (int i = 0; i < entries.count(); ++i)
        places[entries.get(i)->Name.view()] = i;
    std::unordered_set<std::u16string> whole;
    for (int i = entries.count() - 1; i >= 0; --i) {
        // Only what was installed as a directory (or of a mode not recorded) is asked.
        const FileEntry& entry = *entries.get(i);
        const uint32_t type = static_cast<uint32_t>(entry.Mode) & FileEntry::kTypeBits;
        if (type != 0 && type != FileEntry::kDirectoryType)
            continue;
        const std::u16string path(entry.Name.view());
        host::FileStatus status;
        if (places.at(path) == i && host::statLink(std::u16string_view(path), status) == 0 &&
            status.isDirectory() && goesWhole(path, i, status, places, whole))
            whole.insert(path);
    }
    // Parents come first in the list. The outermost are journalled in one batch; one
    // inside a directory already moved is gone with it.
    std::vector<std::u16string> moving;
    for (int i = 0; i < entries.count(); ++i) {
        std::u16string path(entries.get(i)->Name.view());
        if (whole.count(path) != 0 && places.at(path) == i)
            moving.push_back(std::move(path));
    }
    std::vector<std::u16string> outermost;
    for (const std::u16string& path : moving) {
        if (!insideAny(path, whole))
            outermost.push_back(path);
    }
    (void)files.Declare(outermost);
    for (const std::u16string& path : moving) {
        if (!files.WentWithTree(path))
            (void)files.RemoveTree(path.c_str());
    }
}

// The KRT code for a failed file or directory removal of the file transaction.
int fileFailure(int32_t code) {
    switch (code) {
        case TFS_NODEV:
        case TFS_BUSY:
        case TFS_NFILE:
        case TFS_IO:
        case TFS_NOSPC:
            return KRT_ERR_IO;
        case TFS_NOMEM:
            return KRT_ERR_MEMORY;
        default:
            return KRT_ERR_PERMISSIONS;
    }
}

// The monitor of a removal. The work phases stop when the monitor first asks to (one
// KRT_ERR_CANCELLED record); later reports still go to the monitor, and their answers
// are ignored, as are those of setSteps and report.
class Progress {
  public:
    Progress(ProgressMonitor* monitor, KRTResultList& results)
        : monitor_(monitor), results_(results) {}
    void setSteps(int32_t n) {
        if (monitor_ != nullptr)
            (void)monitor_->setPhaseSteps(n);
    }
    // One step; false when the work is to stop.
    bool step() {
        if (!stopped_)
            stopped_ = !checkStep(monitor_, results_);
        else if (monitor_ != nullptr)
            (void)monitor_->step(1);
        return !stopped_;
    }
    // The end of a phase; false when the work is to stop.
    bool nextPhase() {
        if (!stopped_)
            stopped_ = !checkPhase(monitor_, results_);
        else if (monitor_ != nullptr)
            (void)monitor_->nextPhase();
        return !stopped_;
    }
    // One step whose answer does not matter.
    void report() {
        if (monitor_ != nullptr)
            (void)monitor_->step(1);
    }
    [[nodiscard]] bool stopped() const { return stopped_; }

  private:
    ProgressMonitor* monitor_;
    KRTResultList& results_;
    bool stopped_ = false;
};

// Reports a propagation of smart remove as its passes would have: one step per pass
// (stopping when the monitor asks to), then its failure and record.
int reportPropagation(const SmartRemoveMarks::Propagation& propagation, Progress& progress,
                      KRTResultList& results) {
    progress.setSteps(5);
    for (int pass = 0; pass < propagation.passes; ++pass) {
        if (!progress.step())
            return KRT_ERR_CANCELLED;
    }
    if (propagation.failed != nullptr)
        addPackageRecord(propagation.code, PackageHeader(propagation.failed), nullptr, results);
    return propagation.code;
}

}  // namespace

int KRTManager::Remove(const WideStringList& names, KRTResultList& results,
                       ProgressMonitor* monitor) {
    if (monitor != nullptr) {
        const int32_t weights[] = {10, 5, 50, 5};
        (void)monitor->beginPhases(weights, 4);
    }
    return RemoveCore(names, results, monitor);
}

int KRTManager::RemoveCore(const WideStringList& names, KRTResultList& results,
                           ProgressMonitor* monitor) {
    if (names.count() == 0)
        return KRT_ERR_ARGUMENT;
    if (database_.status() != KRT_ERR_OK)
        return database_.status();
    Progress progress(monitor, results);
    progress.setSteps(3);
    PackageHeaders items;
    items.reserve(static_cast<size_t>(names.count()));
    for (int i = 0; i < names.count(); ++i)
        items.push_back(std::make_unique<PackageHeader>());
    int result = KRT_ERR_OK;
    if (progress.step()) {
        for (int i = 0; i < names.count(); ++i) {
            if (int code = database_.TakeByName(names.get(i), *items[i]); code != KRT_ERR_OK)
                result = addNotInstalledRecord(code, names.get(i), results);
        }
    }
    if (progress.step() && result == KRT_ERR_OK)
        result = database_.CheckAllDependencies(results);
    (void)progress.step();
    (void)progress.nextPhase();
    progress.setSteps(names.count());
    if (result == KRT_ERR_OK) {
        for (const auto& item : items) {
            if (!progress.step())
                break;
            int code = RunScript(*item, u"PreRemove", results);
            if (code != KRT_ERR_OK && code != KRT_ERR_SCRIPTFAILED) {
                addPackageRecord(code, *item, nullptr, results);
                result = code;
            }
        }
    }
    TransactionJournal journal(lock_);
    Transfs files;
    files.AttachJournal(&journal);
    const bool goOn = progress.nextPhase();
    progress.setSteps(names.count());
    if (goOn && result == KRT_ERR_OK) {
        for (const auto& item : items) {
            if (int code = RemovePackageFiles(*item, files, results, Removal::WholeDirectories);
                code != KRT_ERR_OK)
                result = code;
            if (!progress.step())
                break;
        }
    }
    // Once the files and database are being made final a stop request is no longer
    // taken: half a commit would be worse than finishing it.
    if (progress.stopped())
        result = KRT_ERR_CANCELLED;
    (void)progress.nextPhase();
    progress.setSteps(2);
    if (result == KRT_ERR_OK) {
        result = CommitChanges(files, items, results, monitor, cleanup_);
    } else {
        LOG_DIAGNOSTIC(u"Rolling back files and database\n");
        if (files.Rollback() != TFS_OK)
            result = KRT_ERR_ROLLBACKFAIL;
        progress.report();
        if (database_.Rollback() != KRT_ERR_OK)
            result = KRT_ERR_ROLLBACKFAIL;
        progress.report();
    }
    return result;
}

int KRTManager::RemovePackageFiles(PackageHeader& header, Transfs& files, KRTResultList& results,
                                   Removal removal) {
    LOG_DIAGNOSTIC(u"Remove files for package: %s %s\n", header.GetName(), header.GetVersion());
    FileEntryList entries;
    if (int code = header.GetFiles(entries); code != KRT_ERR_OK) {
        addPackageRecord(code, header, nullptr, results);
        return code;
    }
    if (removal == Removal::WholeDirectories)
        moveWholeDirectories(entries, files);
    // One journal batch for the rest of the package; a path the batch missed is journalled
    // when it is removed. What went with a directory needs neither.
    std::vector<std::u16string> paths;
    for (const FileEntry* entry : entries) {
        if (!files.WentWithTree(entry->Name.view()))
            paths.emplace_back(entry->Name.view());
    }
    (void)files.Declare(paths);
    int result = KRT_ERR_OK;
    for (int i = entries.count() - 1; i >= 0; --i) {
        const char16_t* path = entries.get(i)->Name.text();
        if (files.WentWithTree(path))
            continue;
        if (int code = RemoveInstalledFile(path, files); code != KRT_ERR_OK) {
            addPackageRecord(code, header, path, results);
            result = code;
        }
    }
    return result;
}

int KRTManager::RemoveInstalledFile(const char16_t* path, Transfs& files) {
    host::FileStatus status;
    // The link's own status: a link to a directory is removed as a file, and a link whose
    // target is gone is still there to remove.
    if (int error = host::statLink(std::u16string_view(path), status); error != 0) {
        // Only a file that is really gone counts as removed; a status that cannot be read
        // would otherwise leave the file behind while the database forgets it.
        if (error == ENOENT || error == ENOTDIR)
            return KRT_ERR_OK;
        return error == EACCES || error == EPERM ? KRT_ERR_PERMISSIONS : KRT_ERR_IO;
    }
    if (status.isDirectory()) {
        int32_t code = files.RemoveDir(path);
        // A directory that still holds files of other packages stays.
        if (code == TFS_OK || code == TFS_NOTEMPTY)
            return KRT_ERR_OK;
        int mapped = fileFailure(code);
        if (mapped == KRT_ERR_PERMISSIONS)
            LOG_DIAGNOSTIC(u"File remove failed: %d\n", static_cast<int>(code));
        return mapped;
    }
    int32_t code = files.RemoveFile(path);
    return code == TFS_OK ? KRT_ERR_OK : fileFailure(code);
}

// A directory may still have held files that went later in the same transaction (another
// package's, or its own listed before it), so it was not empty yet when its turn came.
// After the commit those that are empty now go as well; one that still holds anything
// stays.
std::vector<std::u16string> KRTManager::EmptiedDirectories(const PackageHeaders& items,
                                                           const Transfs& files) {
    std::vector<std::u16string> directories;
    for (const auto& item : items) {
        FileEntryList entries;
        if (item->GetFiles(entries) != KRT_ERR_OK)
            continue;
        for (int i = entries.count() - 1; i >= 0; --i) {
            const char16_t* path = entries.get(i)->Name.text();
            host::FileStatus status;
            if (files.WentWithTree(path) ||
                host::statLink(std::u16string_view(path), status) != 0 || !status.isDirectory())
                continue;
            // A directory an installed package lists stays, empty or not. (Asked only for
            // directories: the question indexes every installed file.)
            PackageHeader owner;
            if (database_.FindByFile(path, owner) != KRT_ERR_OK)
                directories.emplace_back(path);
        }
    }
    return directories;
}

void KRTManager::RemoveEmptiedDirectories(const std::vector<std::u16string>& directories,
                                          Transfs& files) {
    for (const std::u16string& path : directories)
        (void)files._rmdir(path.c_str());
}

int KRTManager::SmartRemove(const char16_t* name, KRTResultList& results,
                            ProgressMonitor* monitor) {
    if (name == nullptr)
        return KRT_ERR_ARGUMENT;
    if (database_.status() != KRT_ERR_OK)
        return database_.status();
    if (monitor != nullptr) {
        const int32_t weights[] = {2, 20, 20, 2, 10, 5, 50, 5};
        (void)monitor->beginPhases(weights, 8);
    }
    Progress progress(monitor, results);
    progress.setSteps(1);
    HeaderMap map(database_);
    if (map.status() != KRT_ERR_OK)
        return map.status();
    PackageHeader named;
    if (int code = map.FindByName(name, named); code != KRT_ERR_OK)
        return addNotInstalledRecord(code, name, results);
    SmartRemoveMarks marks(map);
    if (!progress.step() || !progress.nextPhase())
        return KRT_ERR_CANCELLED;
    if (int code = reportPropagation(marks.Spread(name), progress, results); code != KRT_ERR_OK)
        return code;
    if (!progress.nextPhase())
        return KRT_ERR_CANCELLED;
    if (int code = reportPropagation(marks.Clear(), progress, results); code != KRT_ERR_OK)
        return code;
    if (!progress.nextPhase())
        return KRT_ERR_CANCELLED;
    progress.setSteps(1);
    WideStringList names;
    if (int code = marks.MarkedNames(names); code != KRT_ERR_OK)
        return code;
    if (!progress.step() || !progress.nextPhase())
        return KRT_ERR_CANCELLED;
    return RemoveCore(names, results, monitor);
}

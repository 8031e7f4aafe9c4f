// KRTManager::Install: the install transaction.
//
// Replaced and obsolete packages are removed and the selected packages installed through
// one file transaction, and the database is changed in memory; both are committed
// together or rolled back together. Maintenance scripts run before the removals
// (PreRemove) and after the commit (PostInstall).
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "host/paths.h"
#include "krtlib/bundle_manager.h"
#include "krtlib/daemon_settings.h"
#include "krtlib/diagnostic_log.h"
#include "krtlib/header_entries.h"
#include "krtlib/installer.h"
#include "krtlib/krt_manager.h"
#include "krtlib/package_selection.h"
#include "krtlib/result_codes.h"
#include "krtlib/stop_checks.h"
#include "krtlib/transaction_journal.h"

namespace {

using Installers = std::vector<std::unique_ptr<Installer>>;

// The record of an action that could not be carried out: its fields with `code`.
void addActionRecord(int code, const KRTResult& action, KRTResultList& results) {
    (void)results.add(KRT_RESULT(code, action.name.text(), action.version.text(),
                                 action.file.text(), action.description.text(), 0));
}

bool replacesInstalled(const KRTResult& action) {
    return action.code == KRT_ERR_UPGRADE || action.code == KRT_ERR_OBSOLETE;
}

bool installs(const KRTResult& action) {
    return action.code == KRT_ERR_OK || action.code == KRT_ERR_UPGRADE;
}

// Every installed file may belong to one package only. The table holds each file claimed
// so far in the form the host resolves its path to, so that two spellings of one file are
// one claim; records name the path as the package spells it.
class FileClaims {
  public:
    // Claims the files of an installed package, recording each problem; answers the
    // last one, or 0.
    int claimInstalled(const PackageHeader& header, KRTResultList& results) {
        WideStringList paths;
        const int code = header.GetFileNames(paths);
        return claim(header, code, paths, results);
    }
    // Claims the destination paths of an opened package, likewise.
    int claimOpened(Installer& package, KRTResultList& results) {
        FileEntryList entries;
        const int code = package.GetFiles(entries);
        WideStringList paths;
        for (const FileEntry* entry : entries) {
            if (entry->Name.length() != 0 && paths.append(entry->Name.text()) != StatusCode::Ok)
                return KRT_ERR_MEMORY;
        }
        return claim(package, code, paths, results);
    }

  private:
    // Claims `paths`, read from `header`'s file list with the answer `listCode`.
    int claim(const PackageHeader& header, int listCode, const WideStringList& paths,
              KRTResultList& results) {
        int result = KRT_ERR_OK;
        if (listCode != KRT_ERR_OK) {
            addPackageRecord(listCode, header, nullptr, results);
            result = listCode;
        }
        // The entries read before a failure are still claimed.
        for (const char16_t* path : paths) {
            try {
                if (!claims_.insert(host::comparablePath(path)).second) {
                    addPackageRecord(KRT_ERR_FILECOLLISION, header, path, results);
                    result = KRT_ERR_FILECOLLISION;
                }
            } catch (const std::bad_alloc&) {
                result = KRT_ERR_MEMORY;
            }
        }
        return result;
    }

    // Only membership counts here (no order is ever read), and a machine may have
    // hundreds of thousands of files.
    std::unordered_set<std::string> claims_;
};

// Checks that no file is claimed twice: by the installed packages (those being replaced
// are already out of the database) and the opened packages, which claim their
// destination paths. Answers the last problem, or 0.
int checkCollisions(PackageDatabase& database, Installers& packages, KRTResultList& results) {
    FileClaims claims;
    int result = KRT_ERR_OK;
    for (XmlNode* element = database.FirstHeader(); element != nullptr;
         element = HeaderSet::NextHeader(element)) {
        if (int code = claims.claimInstalled(PackageHeader(element), results); code != KRT_ERR_OK)
            result = code;
    }
    for (const auto& package : packages) {
        if (package == nullptr)
            continue;
        if (int code = claims.claimOpened(*package, results); code != KRT_ERR_OK)
            result = code;
    }
    return result;
}

// Whether `entry` lists a directory: by its mode, or without one by a name that ends in
// a separator, as a package's own list names its directories.
bool isDirectoryEntry(const FileEntry& entry) {
    if (entry.Mode != 0)
        return (static_cast<uint32_t>(entry.Mode) & FileEntry::kTypeBits) ==
               FileEntry::kDirectoryType;
    const std::u16string_view name = entry.Name.view();
    return !name.empty() && (name.back() == u'/' || name.back() == u'\\');
}

// Whether `sum` is a SHA-256 sum as a header gives it: 64 lower-case hex digits.
bool isSha256Sum(const WideString& sum) {
    const std::u16string_view text = sum.view();
    if (text.size() != 64)
        return false;
    for (char16_t c : text) {
        if (!((c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f')))
            return false;
    }
    return true;
}

// For [Signatures] RequireSHA256Sums: refuses every package file of `paths` whose header
// lists a file (anything but a directory) without a SHA-256 sum, with the record
// (KRT_ERR_BADSIG, Name, Version, package file, Description, 0) and the first such file
// in the log. A header that does not read is left to the selection, which reports it.
// Answers 0 or KRT_ERR_BADSIG.
int refuseSha1OnlyPackages(const WideStringList& paths, const PinnedFiles* pins,
                           KRTResultList& results) {
    int result = KRT_ERR_OK;
    for (const char16_t* path : paths) {
        PackageHeader header(path, pins);
        FileEntryList files;
        if (header.status() != KRT_ERR_OK || header.GetFiles(files) != KRT_ERR_OK)
            continue;
        for (const FileEntry* entry : files) {
            if (isDirectoryEntry(*entry) || isSha256Sum(entry->SHA256Sum))
                continue;
            LOG_DIAGNOSTIC(
                u"Package file %s refused: no SHA-256 sum for %s ([Signatures] "
                u"RequireSHA256Sums is on)\n",
                path, entry->Name.text());
            addPackageRecord(KRT_ERR_BADSIG, header, path, results);
            result = KRT_ERR_BADSIG;
            break;
        }
    }
    return result;
}

// The passes of one install after the selection. The work of a pass is skipped once the
// result is not 0; the phase checks, the commit or rollback and the clean-up always run.
// A stop request sets KRT_ERR_CANCELLED.
class InstallPasses {
  public:
    InstallPasses(KRTManager& manager, KRTResultList& results, ProgressMonitor* monitor,
                  const PinnedFiles* pins)
        : manager_(manager),
          database_(manager.database()),
          results_(results),
          monitor_(monitor),
          pins_(pins),
          journal_(manager.lock()) {
        transaction_.AttachJournal(&journal_);
    }

    int run(const KRTResultList& actions, int pathCount) {
        nextPhase(actions.count());
        runPreRemoveScripts(actions);
        nextPhase(actions.count());
        removeReplaced(actions);
        // One slot per path; opened packages fill them in action order.
        packages_.reserve(static_cast<size_t>(pathCount));
        nextPhase(pathCount);
        openPackages(actions);
        if (result_ == KRT_ERR_OK)
            result_ = checkCollisions(database_, packages_, results_);
        nextPhase(static_cast<int32_t>(packages_.size()));
        installPackages();
        nextPhase(2);
        if (result_ == KRT_ERR_OK)
            result_ = commit();
        else
            rollBack();
        nextPhase(static_cast<int32_t>(packages_.size()));
        runPostInstallScripts();
        return result_;
    }

  private:
    void nextPhase(int32_t steps) {
        if (!checkPhase(monitor_, results_))
            result_ = KRT_ERR_CANCELLED;
        if (monitor_ != nullptr)
            (void)monitor_->setPhaseSteps(steps);
    }
    // One step of work; false (the result set) when the monitor asks to stop.
    bool step() {
        if (checkStep(monitor_, results_))
            return true;
        result_ = KRT_ERR_CANCELLED;
        return false;
    }
    void report() {
        if (monitor_ != nullptr)
            (void)monitor_->step(1);
    }
    void fail(int code) {
        if (code != KRT_ERR_OK)
            result_ = code;
    }

    // Looks up the installed package an action replaces; false (recorded) when it fails.
    bool findInstalled(const KRTResult& action, PackageHeader& installed) {
        int code = database_.FindByName(action.name.text(), installed);
        if (code == KRT_ERR_OK)
            return true;
        addActionRecord(code, action, results_);
        fail(code);
        return false;
    }

    void runPreRemoveScripts(const KRTResultList& actions) {
        for (const KRTResult* action : actions) {
            if (result_ != KRT_ERR_OK)
                return;
            PackageHeader installed;
            if (!replacesInstalled(*action) || !step() || !findInstalled(*action, installed))
                continue;
            if (!installed.IsRestartable()) {
                addPackageRecord(KRT_ERR_REINSTALL, installed, nullptr, results_);
                fail(KRT_ERR_REINSTALL);
                return;
            }
            int code = manager_.RunScript(installed, u"PreRemove", results_);
            if (code != KRT_ERR_OK && code != KRT_ERR_SCRIPTFAILED) {
                addPackageRecord(code, installed, nullptr, results_);
                fail(code);
            }
        }
    }

    void removeReplaced(const KRTResultList& actions) {
        for (const KRTResult* action : actions) {
            if (result_ != KRT_ERR_OK)
                return;
            PackageHeader installed;
            if (!replacesInstalled(*action) || !step() || !findInstalled(*action, installed))
                continue;
            if (int code = manager_.RemovePackageFiles(installed, transaction_, results_);
                code != KRT_ERR_OK) {
                fail(code);
                return;
            }
            // The header is kept to remove the directories its removal empties.
            auto removed = std::make_unique<PackageHeader>();
            if (int code = database_.TakeByName(action->name.text(), *removed);
                code != KRT_ERR_OK) {
                addActionRecord(code, *action, results_);
                fail(code);
                continue;
            }
            removed_.push_back(std::move(removed));
        }
    }

    void openPackages(const KRTResultList& actions) {
        for (const KRTResult* action : actions) {
            if (result_ != KRT_ERR_OK)
                return;
            if (!installs(*action) || !step())
                continue;
            auto package = std::make_unique<Installer>(action->file.text(), pins_);
            if (int status = package->status(); status != KRT_ERR_OK) {
                (void)results_.add(
                    KRT_RESULT(status, nullptr, nullptr, action->file.text(), nullptr, 0));
                fail(status);
                package.reset();
            }
            packages_.push_back(std::move(package));
        }
    }

    void installPackages() {
        for (const auto& package : packages_) {
            if (result_ != KRT_ERR_OK || !step())
                return;
            if (int code = package->InstallFiles(transaction_, results_); code != KRT_ERR_OK) {
                fail(code);
                return;
            }
            package->ClosePayload();
            addPackageRecord(KRT_ERR_OK, *package, package->GetPath(), results_);
        }
        for (const auto& package : packages_) {
            if (result_ != KRT_ERR_OK)
                return;
            // The installer reads its header until the end (PostInstall): the database
            // takes it over rather than holding a second copy of a long file list.
            if (int code = database_.AdoptHeader(*package); code != KRT_ERR_OK) {
                addPackageRecord(code, *package, package->GetPath(), results_);
                fail(code);
            }
        }
    }

    // Files, history entry and database, together.
    int commit() {
        std::vector<HistoryPackage> installed;
        for (const auto& package : packages_)
            installed.push_back({package->GetName(), package->GetVersion(), package->GetPath()});
        return manager_.CommitChanges(transaction_, removed_, results_, monitor_,
                                      Cleanup::BeforeAnswer, &installed);
    }

    void rollBack() {
        LOG_DIAGNOSTIC(u"Rolling back files and database\n");
        if (int32_t code = transaction_.Rollback(); code != TFS_OK) {
            LOG_DIAGNOSTIC(u"Transfs rollback failed: %d\n", static_cast<int>(code));
            result_ = KRT_ERR_ROLLBACKFAIL;
        }
        if (int code = database_.Rollback(); code != KRT_ERR_OK) {
            LOG_DIAGNOSTIC(u"Database rollback failed: %d\n", code);
            result_ = KRT_ERR_ROLLBACKFAIL;
        }
        KRTManager::DropSuccessRecords(results_);
    }

    // After the commit the installation stays, whatever the scripts do; every installed
    // package gets its script, also after another one failed.
    void runPostInstallScripts() {
        if (result_ != KRT_ERR_OK)
            return;
        for (const auto& package : packages_) {
            report();
            int code = manager_.RunScript(*package, u"PostInstall", results_);
            if (code != KRT_ERR_OK && code != KRT_ERR_SCRIPTFAILED) {
                addPackageRecord(code, *package, nullptr, results_);
                fail(code);
            }
        }
    }

    KRTManager& manager_;
    PackageDatabase& database_;
    KRTResultList& results_;
    ProgressMonitor* monitor_;
    const PinnedFiles* pins_;
    // Declared before the transaction, which uses it until its destruction.
    TransactionJournal journal_;
    Transfs transaction_;
    KRTManager::PackageHeaders removed_;
    Installers packages_;
    int result_ = KRT_ERR_OK;
};
}  // namespace

int KRTManager::Install(const WideStringList& files, KRTResultList& results,
                        ProgressMonitor* monitor, const PinnedFiles* pins) {
    // Made first so that it goes last, after the installers have closed the temporary
    // bundle members it deletes.
    KRTBundleManager bundles;
    if (files.count() == 0)
        return KRT_ERR_ARGUMENT;
    if (database_.status() != KRT_ERR_OK)
        return database_.status();
    if (monitor != nullptr) {
        const int32_t weights[] = {2, 50, 5, 10, 10, 50, 5, 5};
        (void)monitor->beginPhases(weights, 8);
        (void)monitor->setPhaseSteps(1);
    }
    WideStringList paths;
    for (const char16_t* file : files) {
        if (paths.append(file) != StatusCode::Ok)
            return KRT_ERR_MEMORY;
    }
    // Bundle members join the caller's pins, so that they are read as written.
    std::optional<PinnedFiles> allPins;
    if (pins != nullptr)
        allPins.emplace(*pins);
    PinnedFiles* const readPins = allPins ? &*allPins : nullptr;
    if (int code = bundles.Expand(paths, readPins); code != KRT_ERR_OK)
        return code;
    // Before anything runs or changes, bundle members included.
    if (ownSignaturePolicy().requireSha256Sums) {
        if (int code = refuseSha1OnlyPackages(paths, readPins, results); code != KRT_ERR_OK)
            return code;
    }
    if (!checkStep(monitor, results) || !checkPhase(monitor, results))
        return KRT_ERR_CANCELLED;
    if (monitor != nullptr)
        (void)monitor->setPhaseSteps(1);
    KRTResultList actions;
    {
        PackageSelection selection(lock_);
        if (int code = selection.CheckInstall(paths, results, *this, readPins); code != KRT_ERR_OK)
            return code;
        if (int code = selection.buildActionList(actions); code != KRT_ERR_OK)
            return code;
    }
    if (!checkStep(monitor, results))
        return KRT_ERR_CANCELLED;
    try {
        return InstallPasses(*this, results, monitor, readPins).run(actions, paths.count());
    } catch (const std::bad_alloc&) {
        // The file transaction was rolled back when the passes were left; the database
        // in memory is taken back too, so that nothing saves it.
        LOG_DIAGNOSTIC(u"Rolling back files and database\n");
        (void)database_.Rollback();
        DropSuccessRecords(results);
        return KRT_ERR_MEMORY;
    }
}

#include "krtlib/krt_manager.h"

#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/sha1_digest.h"
#include "common/sha256_digest.h"
#include "host/account.h"
#include "host/file_system.h"
#include "host/system.h"
#include "host/text_encoding.h"
#include "krtlib/daemon_settings.h"
#include "krtlib/diagnostic_log.h"
#include "krtlib/header_entries.h"
#include "krtlib/result_codes.h"
#include "krtlib/scripts.h"

namespace {

// File sums are read in pieces of this size.
constexpr size_t kSumPiece = 64 * 1024;

// The sum of the open `file` with `Digest` compared with `expected`: 0 when they match,
// KRT_ERR_CORRUPT when they do not, KRT_ERR_IO on a read error.
template <class Digest>
int compareSum(host::File& file, const WideString& expected) {
    Digest digest;
    std::vector<unsigned char> piece(kSumPiece);
    size_t got = 0;
    do {
        if (file.read(piece.data(), piece.size(), got) != 0)
            return KRT_ERR_IO;
        digest.update(piece.data(), static_cast<std::ptrdiff_t>(got));
    } while (got > 0);
    return WideString(digest.hexDigest()).compare(expected.text()) == 0 ? KRT_ERR_OK
                                                                        : KRT_ERR_CORRUPT;
}

// The installed `file` against its entry's sums: the SHA-256 sum when the entry has one,
// else the SHA-1 file sum. The file is read once, with one digest.
int compareFileSum(host::File& file, const FileEntry& entry) {
    if (entry.SHA256Sum.length() != 0)
        return compareSum<Sha256Digest>(file, entry.SHA256Sum);
    return compareSum<Sha1Digest>(file, entry.SHASum);
}

// Checks an installed file's kind and mode against its entry. Answers 0 or the failure.
int checkMode(const FileEntry& entry) {
    if (entry.Mode == 0)
        return KRT_ERR_OK;
    host::FileStatus status;
    if (host::statFile(std::u16string_view(entry.Name.text()), status) != 0)
        return KRT_ERR_NOTFOUND;
    const uint32_t expected = static_cast<uint32_t>(entry.Mode);
    if ((expected & FileEntry::kTypeBits) != (status.mode & FileEntry::kTypeBits))
        return KRT_ERR_WRONGTYPE;
    if (expected != status.mode)
        return KRT_ERR_WRONGATTRIBUTES;
    return KRT_ERR_OK;
}

// Gives `sums` the check of one installed file: its answer, 0 or the failure, comes back
// in its turn. The file is looked at and opened here, on the verifying thread and so
// with its rights (a service session impersonates its user on that thread alone); only
// reading the open file and hashing it go to the pool, and a descriptor reads with the
// rights it was opened with, whichever thread uses it.
void addFileCheck(const FileEntry& entry, OrderedTaskPool& sums) {
    if (int code = checkMode(entry);
        code != KRT_ERR_OK || (entry.SHASum.length() == 0 && entry.SHA256Sum.length() == 0)) {
        sums.addAnswer(code);
        return;
    }
    std::unique_ptr<host::File> opened;
    if (host::openFile(std::u16string_view(entry.Name.text()), host::OpenMode::readOnly(),
                       host::Share::DenyNone, opened) != 0) {
        sums.addAnswer(KRT_ERR_NOTFOUND);
        return;
    }
    // Shared: a task must be copyable, the file is not.
    std::shared_ptr<host::File> file(std::move(opened));
    sums.add([file, &entry] { return compareFileSum(*file, entry); });
}

// The files of a verify in flight: two per hashing thread, so that a thread finds the
// next one open when it is done with one; one for the calling thread alone, which then
// checks file after file.
size_t verifyWindow(int threads) {
    return threads > 1 ? 2 * static_cast<size_t>(threads) : 1;
}

// Threads of [Verify] in vxqkrtd.ini next to the executable, at most the host's cores.
// The file is the service's own, read with its own rights.
int readVerifyThreadSetting() {
    const host::ServiceIdentity own;
    const int cores = static_cast<int>(std::thread::hardware_concurrency());
    return readVerifyThreads(daemonIniBesideProgram().c_str(), cores > 0 ? cores : 1);
}

}  // namespace

void addPackageRecord(int code, const PackageHeader& header, const char16_t* file,
                      KRTResultList& results) {
    (void)results.add(
        KRT_RESULT(code, header.GetName(), header.GetVersion(), file, header.GetDescription(), 0));
}

int addNotInstalledRecord(int code, const char16_t* name, KRTResultList& results) {
    (void)results.add(KRT_RESULT(code, name, nullptr, nullptr, nullptr, 0));
    return code;
}

KRTManager::KRTManager(const OperationLock& lock) : lock_(lock), database_(lock) {}

int KRTManager::Query(const char16_t* name, KRTResultList& results) {
    if (database_.status() != KRT_ERR_OK)
        return database_.status();
    if (name != nullptr) {
        PackageHeader header;
        if (int code = database_.FindByName(name, header); code != KRT_ERR_OK)
            return addNotInstalledRecord(code, name, results);
        addPackageRecord(KRT_ERR_OK, header, nullptr, results);
        return KRT_ERR_OK;
    }
    const DiagnosticLogBatch batch;  // an entry per record, nothing else in between
    for (XmlNode* element = database_.FirstHeader(); element != nullptr;
         element = HeaderSet::NextHeader(element)) {
        addPackageRecord(KRT_ERR_OK, PackageHeader(element), nullptr, results);
    }
    return KRT_ERR_OK;
}

int KRTManager::Verify(const char16_t* name, KRTResultList& results, ProgressMonitor* monitor,
                       bool reportMissing) {
    if (database_.status() != KRT_ERR_OK)
        return database_.status();
    const int threads = verifyThreads();
    OrderedTaskPool sums(threads, verifyWindow(threads));
    if (name != nullptr) {
        PackageHeader header;
        int code = database_.FindByName(name, header);
        if (code != KRT_ERR_OK)
            return reportMissing ? addNotInstalledRecord(code, name, results) : code;
        return VerifyPackage(header, results, sums);
    }
    if (monitor != nullptr) {
        const int32_t weights[] = {10};
        (void)monitor->beginPhases(weights, 1);
        (void)monitor->setPhaseSteps(database_.Count());
    }
    int result = KRT_ERR_OK;
    for (XmlNode* element = database_.FirstHeader(); element != nullptr;
         element = HeaderSet::NextHeader(element)) {
        PackageHeader header(element);
        if (int code = VerifyPackage(header, results, sums); code != KRT_ERR_OK)
            result = code;
        if (monitor != nullptr && !monitor->step(1)) {
            (void)results.add(KRT_RESULT(KRT_ERR_CANCELLED, nullptr, nullptr, nullptr, nullptr, 0));
            return KRT_ERR_CANCELLED;
        }
    }
    return result;
}

int KRTManager::verifyThreads() {
    if (verifyThreads_ == 0)
        setVerifyThreads(readVerifyThreadSetting());
    return verifyThreads_;
}

int KRTManager::VerifyPackage(PackageHeader& header, KRTResultList& results,
                              OrderedTaskPool& sums) {
    FileEntryList files;
    if (int code = header.GetFiles(files); code != KRT_ERR_OK) {
        addPackageRecord(code, header, nullptr, results);
        return code;
    }
    // The answers come back in the order of the list; `checked` counts those taken.
    int result = KRT_ERR_OK;
    int checked = 0;
    auto takeOldest = [&] {
        const FileEntry* entry = files.get(checked++);
        if (int failure = sums.take(); failure != KRT_ERR_OK) {
            addPackageRecord(failure, header, entry->Name.text(), results);
            result = failure;
        }
    };
    for (const FileEntry* entry : files) {
        if (sums.full())
            takeOldest();
        addFileCheck(*entry, sums);
    }
    while (!sums.empty())
        takeOldest();
    return result != KRT_ERR_OK ? result : RunScript(header, u"PostVerify", results);
}

int KRTManager::RunScript(const PackageHeader& header, const char16_t* scriptName,
                          KRTResultList& results) {
    return runScriptCommand(registry_, header.GetValue(scriptName), scriptName, header.GetName(),
                            header.GetVersion(), header.GetDescription(), results);
}

int KRTManager::AppendHistory(Transfs& files, const PackageHeaders& removed,
                              const std::vector<HistoryPackage>* installed,
                              std::optional<uint64_t>& length) {
    if (history_ == nullptr)
        return KRT_ERR_OK;
    std::vector<HistoryPackage> takenOut;
    for (const auto& header : removed)
        takenOut.push_back({header->GetName(), header->GetVersion(), {}});
    HistoryEntry entry;
    entry.changes =
        HistoryChanges(installed != nullptr ? *installed : std::vector<HistoryPackage>(), takenOut,
                       installed != nullptr, *history_);
    if (entry.changes.empty())
        return KRT_ERR_OK;
    entry.time = HistoryTime(host::utcSeconds());
    const host::Account* account = host::impersonatedAccount();
    entry.account = account != nullptr ? host::ansiToWide(account->name) : u"console";
    entry.command = history_->command;
    return PackageHistory::Append(lock_, entry, files.journal(), length);
}

int KRTManager::CommitChanges(Transfs& files, const PackageHeaders& removed, KRTResultList& results,
                              ProgressMonitor* monitor, Cleanup cleanup,
                              const std::vector<HistoryPackage>* installed) {
    auto report = [monitor] {
        if (monitor != nullptr)
            (void)monitor->step(1);
    };
    LOG_DIAGNOSTIC(u"Committing files and database\n");
    // The files the database is about to record must be on the disk before it, with the
    // journal that lets recovery finish the commit (or take it back until the save).
    const std::vector<std::u16string> emptied = EmptiedDirectories(removed, files);
    const bool flushed = files.Flush(emptied) == TFS_OK;
    // The history entry goes in with the database: recorded in the journal, so that
    // whatever takes the transaction back cuts the entry off too.
    std::optional<uint64_t> historyLength;
    const bool recorded =
        flushed && AppendHistory(files, removed, installed, historyLength) == KRT_ERR_OK;
    // The database goes first: while it is not saved, the file transaction can still be
    // taken back, so a failed save leaves files and database as they were. Committing the
    // files first would leave new files under an old database when the save fails.
    if (!recorded || database_.Commit() != KRT_ERR_OK) {
        int result = KRT_ERR_COMMITFAIL;
        LOG_DIAGNOSTIC(u"Rolling back files and database\n");
        if (historyLength) {
            std::u16string path;
            if (PackageHistory::Path(path) != 0 ||
                PackageHistory::CutBack(path, *historyLength) != KRT_ERR_OK)
                result = KRT_ERR_ROLLBACKFAIL;
        }
        if (files.Rollback() != TFS_OK)
            result = KRT_ERR_ROLLBACKFAIL;
        // Also after a failed file rollback: the destructor must not save this state.
        if (database_.Rollback() != KRT_ERR_OK)
            result = KRT_ERR_ROLLBACKFAIL;
        DropSuccessRecords(results);
        report();
        report();
        return result;
    }
    report();
    int result = KRT_ERR_OK;
    // What is left to do only deletes backups, now or later; a failure leaves some of
    // them behind.
    const int32_t committed =
        cleanup == Cleanup::Deferred ? files.LeaveCommitToRecovery() : files.Commit();
    if (committed != TFS_OK)
        result = KRT_ERR_COMMITFAIL;
    else
        RemoveEmptiedDirectories(emptied, files);
    report();
    return result;
}

void KRTManager::DropSuccessRecords(KRTResultList& results) {
    for (int i = results.count() - 1; i >= 0; --i) {
        if (results.get(i)->code == KRT_ERR_OK)
            (void)results.remove(i);
    }
}

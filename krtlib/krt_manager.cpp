#include "krtlib/krt_manager.h"

#include <memory>
#include <string_view>
#include <vector>

#include "common/file_stream.h"
#include "common/sha1_digest.h"
#include "host/file_system.h"
#include "krtlib/diagnostic_log.h"
#include "krtlib/header_entries.h"
#include "krtlib/result_codes.h"
#include "krtlib/scripts.h"

namespace {

// File sums are read in pieces of this size through a buffered stream.
constexpr size_t kSumPiece = 256;

// The file sum of `path`: 40 lower-case hex digits of the SHA-1 of its content. Answers
// 0, KRT_ERR_NOTFOUND when it cannot be opened, KRT_ERR_IO on a read error.
int fileSum(const char16_t* path, NarrowString& sum) {
    std::unique_ptr<host::File> file;
    if (host::openFile(std::u16string_view(path), host::OpenMode::readOnly(), host::Share::DenyNone,
                       file) != 0) {
        return KRT_ERR_NOTFOUND;
    }
    FileStream stream(std::move(file));
    Sha1Digest digest;
    unsigned char piece[kSumPiece];
    size_t got;
    while ((got = stream.read(piece, sizeof piece)) > 0) {
        digest.update(piece, static_cast<std::ptrdiff_t>(got));
    }
    if (stream.error() != 0)
        return KRT_ERR_IO;
    sum = digest.hexDigest();
    return KRT_ERR_OK;
}

// Checks one installed file against its entry. Answers 0 or the failure.
int checkFile(const FileEntry& entry) {
    const char16_t* path = entry.Name.text();
    if (entry.Mode != 0) {
        host::FileStatus status;
        if (host::statFile(std::u16string_view(path), status) != 0)
            return KRT_ERR_NOTFOUND;
        const uint32_t expected = static_cast<uint32_t>(entry.Mode);
        if ((expected & FileEntry::kTypeBits) != (status.mode & FileEntry::kTypeBits))
            return KRT_ERR_WRONGTYPE;
        if (expected != status.mode)
            return KRT_ERR_WRONGATTRIBUTES;
    }
    if (entry.SHASum.length() == 0)
        return KRT_ERR_OK;
    NarrowString sum;
    if (int code = fileSum(path, sum); code != KRT_ERR_OK)
        return code;
    return WideString(sum).compare(entry.SHASum.text()) == 0 ? KRT_ERR_OK : KRT_ERR_CORRUPT;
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
    if (name != nullptr) {
        PackageHeader header;
        int code = database_.FindByName(name, header);
        if (code != KRT_ERR_OK)
            return reportMissing ? addNotInstalledRecord(code, name, results) : code;
        return VerifyPackage(header, results);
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
        if (int code = VerifyPackage(header, results); code != KRT_ERR_OK)
            result = code;
        if (monitor != nullptr && !monitor->step(1)) {
            (void)results.add(KRT_RESULT(KRT_ERR_CANCELLED, nullptr, nullptr, nullptr, nullptr, 0));
            return KRT_ERR_CANCELLED;
        }
    }
    return result;
}

int KRTManager::VerifyPackage(PackageHeader& header, KRTResultList& results) {
    FileEntryList files;
    if (int code = header.GetFiles(files); code != KRT_ERR_OK) {
        addPackageRecord(code, header, nullptr, results);
        return code;
    }
    int result = KRT_ERR_OK;
    for (const FileEntry* entry : files) {
        if (int failure = checkFile(*entry); failure != KRT_ERR_OK) {
            addPackageRecord(failure, header, entry->Name.text(), results);
            result = failure;
        }
    }
    return result != KRT_ERR_OK ? result : RunScript(header, u"PostVerify", results);
}

int KRTManager::RunScript(const PackageHeader& header, const char16_t* scriptName,
                          KRTResultList& results) {
    return runScriptCommand(registry_, header.GetValue(scriptName), scriptName, header.GetName(),
                            header.GetVersion(), header.GetDescription(), results);
}

int KRTManager::CommitChanges(Transfs& files, const PackageHeaders& removed, KRTResultList& results,
                              ProgressMonitor* monitor) {
    auto report = [monitor] {
        if (monitor != nullptr)
            (void)monitor->step(1);
    };
    LOG_DIAGNOSTIC(u"Committing files and database\n");
    // The files the database is about to record must be on the disk before it, with the
    // journal that lets recovery finish the commit (or take it back until the save).
    const std::vector<std::u16string> emptied = EmptiedDirectories(removed);
    const bool flushed = files.Flush(emptied) == TFS_OK;
    // The database goes first: while it is not saved, the file transaction can still be
    // taken back, so a failed save leaves files and database as they were. Committing the
    // files first would leave new files under an old database when the save fails.
    if (!flushed || database_.Commit() != KRT_ERR_OK) {
        int result = KRT_ERR_COMMITFAIL;
        LOG_DIAGNOSTIC(u"Rolling back files and database\n");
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
    // What is left to do only deletes backups; a failure leaves some of them behind.
    if (files.Commit() != TFS_OK)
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

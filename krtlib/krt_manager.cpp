#include "krtlib/krt_manager.h"

#include <memory>

#include "common/file_stream.h"
#include "common/sha1_digest.h"
#include "host/file_system.h"
#include "krtlib/diagnostic_log.h"
#include "krtlib/header_entries.h"
#include "krtlib/result_codes.h"
#include "krtlib/scripts.h"

namespace {

constexpr uint32_t kFileTypeBits = 0xF000;
// File sums are read in pieces of this size through a buffered stream.
constexpr size_t kSumPiece = 256;

// The record of a package that is not installed.
int notInstalled(int code, const char16_t* name, KRTResultList& results) {
    (void)results.add(KRT_RESULT(code, name, nullptr, nullptr, nullptr, 0));
    return code;
}

// The record of a package: (code, Name, Version, file, Description, 0).
void addPackageRecord(int code, const PackageHeader& header, const char16_t* file,
                      KRTResultList& results) {
    (void)results.add(
        KRT_RESULT(code, header.GetName(), header.GetVersion(), file, header.GetDescription(), 0));
}

// The file sum of `path`: 40 lower-case hex digits of the SHA-1 of its content. Answers
// 0, KRT_ERR_NOTFOUND when it cannot be opened, KRT_ERR_IO on a read error.
int fileSum(const char16_t* path, NarrowString& sum) {
    host::OpenMode mode;
    std::unique_ptr<host::File> file;
    if (!host::OpenMode::parse("rb", mode) ||
        host::openFile(std::u16string_view(path), mode, host::Share::DenyNone, file) != 0) {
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
        if ((expected & kFileTypeBits) != (status.mode & kFileTypeBits))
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

KRTManager::KRTManager(const OperationLock& lock) : lock_(lock), database_(lock) {}

int KRTManager::Query(const char16_t* name, KRTResultList& results) {
    if (database_.status() != KRT_ERR_OK)
        return database_.status();
    if (name != nullptr) {
        PackageHeader header;
        if (int code = database_.FindByName(name, header); code != KRT_ERR_OK)
            return notInstalled(code, name, results);
        addPackageRecord(KRT_ERR_OK, header, nullptr, results);
        return KRT_ERR_OK;
    }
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
            return reportMissing ? notInstalled(code, name, results) : code;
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

int KRTManager::Remove(const WideStringList& names, KRTResultList& results,
                       ProgressMonitor* /*monitor*/) {
    if (names.count() == 0)
        return KRT_ERR_ARGUMENT;
    if (database_.status() != KRT_ERR_OK)
        return database_.status();
    int result = KRT_ERR_OK;
    for (const char16_t* name : names) {
        PackageHeader header;
        if (int code = database_.FindByName(name, header); code != KRT_ERR_OK) {
            result = notInstalled(code, name, results);
        }
    }
    return result != KRT_ERR_OK ? result : KRT_ERR_UNSUPPORTED;
}

int KRTManager::SmartRemove(const char16_t* name, KRTResultList& results,
                            ProgressMonitor* /*monitor*/) {
    if (name == nullptr)
        return KRT_ERR_ARGUMENT;
    if (database_.status() != KRT_ERR_OK)
        return database_.status();
    PackageHeader header;
    if (int code = database_.FindByName(name, header); code != KRT_ERR_OK)
        return notInstalled(code, name, results);
    return KRT_ERR_UNSUPPORTED;
}

int KRTManager::Install(const WideStringList& files, KRTResultList& /*results*/,
                        ProgressMonitor* /*monitor*/) {
    if (files.count() == 0)
        return KRT_ERR_OK;
    LOG_DIAGNOSTIC(u"Package files cannot be read by this build\n");
    return KRT_ERR_UNSUPPORTED;
}

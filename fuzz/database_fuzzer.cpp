// Fuzz target: the installed-package database "vxqkrt.db". Loaded as an operation loads
// it; queried by name, version, file, device and language as query and the selection
// query it; walked by verify itself (each file's kind, mode and sum) when no package
// has a PostVerify script, which verify would run; then changed and saved, and the saved
// file must load again with the same packages.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "fuzz/package_reading.h"
#include "krtlib/krt_manager.h"
#include "krtlib/krt_result.h"
#include "krtlib/operation_lock.h"
#include "krtlib/package_database.h"

namespace {

// Looks up each header the way the operations do.
void query(PackageDatabase& database) {
    std::vector<XmlNode*> elements;
    for (XmlNode* element = database.FirstHeader(); element != nullptr;
         element = HeaderSet::NextHeader(element))
        elements.push_back(element);
    for (XmlNode* element : elements) {
        PackageHeader header(element);
        fuzz::readHeader(header);
        const char16_t* name = header.GetName();
        PackageHeader found;
        if (name != nullptr) {
            (void)database.FindByName(name, found);
            (void)database.FindByNameAndVersion(name, header.GetVersion(), found);
            (void)database.FindLanguagePack(name, header.GetVersion(), u"en", found);
        }
        FileEntryList files;
        (void)header.GetFiles(files);
        for (const FileEntry* file : files) {
            (void)database.FindByFile(file->Name.text(), found);
            (void)database.FindByDevice(file->Name.text(), found);
        }
        KRTResultList results;
        (void)database.CheckDependencies(header, results, nullptr);
    }
    KRTResultList results;
    (void)database.CheckAllDependencies(results);
}

// Takes the first named package out and puts it back at the end, which marks the
// database changed, then saves it. The number of packages, or -1 when nothing was saved.
int changeAndSave(PackageDatabase& database) {
    PackageHeader first(database.FirstHeader());
    const char16_t* name = first.GetName();
    if (name == nullptr)
        return -1;
    PackageHeader taken;
    const std::u16string copy = name;
    if (database.TakeByName(copy.c_str(), taken) != KRT_ERR_OK)
        return -1;
    if (database.AddHeader(taken) != KRT_ERR_OK)
        return -1;
    return database.Commit() == KRT_ERR_OK ? database.Count() : -1;
}

// Whether some header has a PostVerify script: verify runs it once the files verify, and
// a fuzzed command line is not to be run.
bool hasVerifyScript(PackageDatabase& database) {
    for (XmlNode* element = database.FirstHeader(); element != nullptr;
         element = HeaderSet::NextHeader(element)) {
        if (PackageHeader(element).GetValue(u"PostVerify") != nullptr)
            return true;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string path = fuzz::hostPath("drive_c/WINDOWS/vxqkrt.db");
    fuzz::writeHostFile(path, fuzz::asText(data, size));
    OperationLock lock;
    if (lock.acquire() != KRT_ERR_OK)
        std::abort();
    {
        // Query as the console's query command does.
        KRTManager manager(lock);
        KRTResultList results;
        (void)manager.Query(nullptr, results);
        (void)manager.Query(u"fuzz", results);
    }
    int saved = -1;
    {
        PackageDatabase database(lock);
        if (database.status() != KRT_ERR_OK)
            return 0;
        query(database);
        if (!hasVerifyScript(database)) {
            KRTManager manager(lock);
            KRTResultList results;
            (void)manager.Verify(nullptr, results, nullptr, true);
        }
        saved = changeAndSave(database);
    }
    if (saved >= 0) {
        // What was saved must read back whole.
        PackageDatabase reread(lock);
        if (reread.status() != KRT_ERR_OK || reread.Count() != saved) {
            std::fprintf(stderr, "saved %d packages, read back %d (status %d)\n", saved,
                         reread.Count(), reread.status());
            std::abort();
        }
        query(reread);
    }
    return 0;
}

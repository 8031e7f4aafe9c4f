// Fuzzing support: everything the program reads of a package header, and of a package
// file's payload, in the way the install, query and verify steps read it.
// Thread safety: for the fuzzing thread.
#pragma once

#include <cstdint>

#include "krtlib/compare_versions.h"
#include "krtlib/configuration.h"
#include "krtlib/package_file.h"
#include "krtlib/package_header.h"
#include "krtlib/result_codes.h"

namespace fuzz {

// Keeps the compiler from dropping reads whose results nobody uses.
inline void touch(const char16_t* text) {
    if (text == nullptr)
        return;
    volatile char16_t sink = 0;
    for (const char16_t* p = text; *p != 0; ++p)
        sink = static_cast<char16_t>(sink ^ *p);
}

// Reads every value, flag and list of `header`.
inline void readHeader(PackageHeader& header) {
    static const HostConfig host;
    touch(header.GetName());
    touch(header.GetVersion());
    touch(header.GetDescription());
    touch(header.GetFilename());
    for (const char16_t* name : {u"PreRemove", u"PostInstall", u"PostVerify", u"InstallRoot"})
        touch(header.GetValue(name));
    (void)header.GetFileSize();
    (void)header.IsSelectable();
    (void)header.IsLocalizable();
    (void)header.IsRestartable();
    (void)header.MatchesPlatform(host);
    DependencyEntryList dependencies;
    (void)header.GetDependencies(dependencies);
    for (const DependencyEntry* entry : dependencies) {
        if (header.GetVersion() != nullptr)
            (void)CompareVersions(header.GetVersion(), entry->Version.text());
    }
    LanguageEntryList languages;
    (void)header.GetLanguages(languages);
    DependencyEntryList languageDependencies;
    (void)header.GetLanguageDependencies(languageDependencies);
    WideStringList predecessors;
    (void)header.GetPredecessors(predecessors);
    FileEntryList files;
    (void)header.GetFiles(files);
    for (const FileEntry* entry : files) {
        touch(entry->Name.text());
        touch(entry->SHASum.text());
    }
}

// Reads every member of the payload to its end, twice (the installer walks it once to
// plan and once to extract). Bounded: every call either advances or ends the walk.
inline void readPayload(PackageFile& file) {
    for (int pass = 0; pass < 2; ++pass) {
        if (file.RewindPayload() != KRT_ERR_OK)
            return;
        TarEntry entry;
        while (file.NextEntry(entry) == KRT_ERR_OK) {
            touch(entry.GetName());
            touch(entry.GetLinkName());
            (void)entry.GetMode();
            (void)entry.IsFile();
            char buffer[4096];
            int32_t count;
            while ((count = entry.ReadData(buffer, sizeof buffer)) > 0) {
            }
            if (count < 0)
                (void)entry.ReadFailedOnIo();
        }
    }
    file.ClosePayload();
}

}  // namespace fuzz

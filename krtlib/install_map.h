// InstallMap: a package file that knows where each member of its payload goes.
//
// The header's InstallRoot is resolved (its %NAME% references expanded through the
// private registry, slashes turned into backslashes, no trailing backslash), and every
// Name of the Files list is rewritten into a destination path below that root. Payload
// members are then handed out with their destination paths. The package's RegistryKeys
// defaults are written into the private registry when the object is made.
//
// A package never writes outside its install root: a Files Name or a payload member
// name that is absolute ("\x", "/x", "X:...") or holds a ".." segment is refused as
// KRT_ERR_CORRUPT, and the refused name is kept for the failure record.
//
// Thread safety: none; an install map is used by one thread at a time.
#pragma once

#include <cstdint>

#include "common/wide_string.h"
#include "common/xml_node.h"
#include "krtlib/header_entries.h"
#include "krtlib/package_file.h"
#include "krtlib/registry_store.h"

class InstallMap : public PackageFile {
  public:
    // Reads the package file at the Windows `path` (PackageFile, through `pins` when
    // given), then writes its RegistryKeys defaults (ApplyRegistryKeys) when the header
    // loaded. Mapping happens on first use. The caller checks status().
    explicit InstallMap(const char16_t* path, const PinnedFiles* pins = nullptr);
    InstallMap(const InstallMap&) = delete;
    InstallMap& operator=(const InstallMap&) = delete;
    ~InstallMap() override;

    // Stores each RegistryKeys entry's Value under its Name unless the registry already
    // holds that name; existing values are never overwritten. Not undone by a rollback.
    // Success: 0. Failure, also made the status and ending the loop: KRT_ERR_CORRUPT
    // for an entry without Name or Value, or the registry's SetValue failure.
    [[nodiscard]] int ApplyRegistryKeys();

    // Once, while the status is 0: resolves the install root, indexes the Files entries
    // by their Name and rewrites every Name into its destination path. Answers the
    // status afterwards: 0 when mapped; KRT_ERR_CORRUPT (no InstallRoot, an entry without
    // Name or a Name listed twice, an absolute or ".." Name), KRT_ERR_NOTFOUND (no Files,
    // or as ExpandReferences), KRT_ERR_INTERNAL (a path longer than 259 characters,
    // logged), KRT_ERR_MEMORY.
    [[nodiscard]] int Map();

    // Maps if not yet mapped (a failure is left in the status), then the install root as
    // far as it was resolved: empty when it was not.
    [[nodiscard]] const char16_t* GetInstallRoot();

    // Maps if not yet mapped and answers a failure of that; then the Files list as
    // PackageHeader::GetFiles reads it, its names being destination paths.
    [[nodiscard]] int GetFiles(FileEntryList& list) override;

    // Maps if not yet mapped, then reads the next payload member into `entry` with its
    // name replaced by its destination path. Success: 0. End: KRT_ERR_EOF. Failure: as
    // Map or PackageFile::NextEntry; KRT_ERR_CORRUPT (status) for an absolute or ".."
    // member name; KRT_ERR_INTERNAL (status, logged) for a member the Files list does not
    // name; KRT_ERR_MEMORY.
    [[nodiscard]] int NextMappedEntry(TarEntry& entry);

    // The Files Name or member name that was refused as unsafe; empty when none was.
    [[nodiscard]] const char16_t* GetRefusedName() const { return refusedName_.text(); }

  private:
    [[nodiscard]] int resolveInstallRoot();
    [[nodiscard]] int indexMembers();
    [[nodiscard]] int rewriteNames();
    // Records `name` as refused and fails with KRT_ERR_CORRUPT.
    [[nodiscard]] int refuse(const char16_t* name);
    [[nodiscard]] int fail(int code) {
        SetStatus(code);
        return code;
    }

    WideString installRoot_;
    XmlNodeTable members_;
    RegistryStore registry_;
    bool mapped_ = false;
    WideString refusedName_;
};

// Whether a name from a package could leave the directory it is placed in: it starts
// with "\" or "/", names a drive ("X:"), or has a ".." segment once "/" counts as "\".
[[nodiscard]] bool IsUnsafeMemberName(const char16_t* name);

// `directory`, a backslash and `name` joined as joinPath does, without a trailing
// backslash. Success: true with the path in `path`. Failure: false when the path would
// be longer than 259 characters or memory runs out.
[[nodiscard]] bool MakeDestinationPath(const char16_t* directory, const char16_t* name,
                                       WideString& path);

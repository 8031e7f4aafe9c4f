// KRTBundleManager: expands bundles (one file carrying several package files) into their
// member package files.
//
// A bundle has the layout of a package file, but its document's root element is
// "KRTBundle" and the members of its payload are package files. Each member is written
// to a temporary file of its own, created through the manager's file transaction, so
// that destroying the manager rolls the transaction back and deletes them all. Paths
// that are not bundles pass through unchanged.
//
// Thread safety: none; a manager is used by the one operation that made it.
#pragma once

#include <memory>
#include <string>

#include "common/object.h"
#include "common/string_list.h"
#include "host/file_system.h"
#include "krtlib/pinned_files.h"
#include "krtlib/transfs.h"

class TarEntry;

class KRTBundleManager : public Object {
  public:
    // Starts the file transaction; logs "KRTBundleManager: Create <address>".
    KRTBundleManager();
    // Logs "KRTBundleManager: Delete <address>" and rolls the transaction back, which
    // deletes every member file made.
    ~KRTBundleManager() override;
    KRTBundleManager(const KRTBundleManager&) = delete;
    KRTBundleManager& operator=(const KRTBundleManager&) = delete;

    // Replaces each bundle in `paths` by the paths of its member files, in archive order;
    // other paths (also files that cannot be read) stay as they are. A bundle whose
    // member file cannot be created keeps the members made so far and loses the rest.
    // With `pins`, the files at `paths` are read through them, and each member file is
    // pinned there as written. Answers 0, or the last failure: KRT_ERR_NOSPACE (disk
    // full) or KRT_ERR_IO when a member could not be written completely (it is listed all
    // the same), KRT_ERR_NOSPACE also when a member is larger than the free space of the
    // temporary directory (it is not written, and its bundle ends there),
    // KRT_ERR_INTERNAL when a member file could not be created, KRT_ERR_MEMORY.
    [[nodiscard]] int Expand(WideStringList& paths, PinnedFiles* pins = nullptr);

  private:
    // Appends the member paths of the bundle at `path`, or `path` itself. 0 or a failure.
    [[nodiscard]] int expandOne(const char16_t* path, WideStringList& expanded, PinnedFiles* pins);
    // Creates an empty member file, sets `path` to it and opens it in `file`. 0,
    // KRT_ERR_NOSPACE or KRT_ERR_INTERNAL.
    [[nodiscard]] int createMember(std::u16string& path, std::unique_ptr<host::File>& file);
    // Copies the entry's data into the member file. 0, KRT_ERR_NOSPACE or KRT_ERR_IO.
    [[nodiscard]] static int writeMember(host::File& file, TarEntry& entry);
    // Closes the written member file and, with `pins`, pins it under `path` as written.
    // 0, KRT_ERR_NOSPACE, KRT_ERR_IO or KRT_ERR_MEMORY.
    [[nodiscard]] static int finishMember(const std::u16string& path, host::File& file,
                                          PinnedFiles* pins);

    Transfs transfs_;
};

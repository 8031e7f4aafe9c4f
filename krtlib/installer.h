// Installer: writes the payload of a package file to disk through a Transfs and records
// the modes the files got in the package's header.
//
// Every file-level failure is returned at once with one KRTResult naming the file it
// concerns, so that the caller can roll the Transfs back; an Installer never commits or
// rolls back itself. The header, with destination paths and recorded modes, is what the
// install transaction then stores in the database.
//
// Thread safety: none; an installer is used by one thread at a time.
#pragma once

#include <cstdint>

#include "krtlib/install_map.h"
#include "krtlib/krt_result.h"
#include "krtlib/transfs.h"

class Installer : public InstallMap {
  public:
    // As InstallMap: reads the package file at the Windows `path` (through `pins` when
    // given); check status().
    explicit Installer(const char16_t* path, const PinnedFiles* pins = nullptr);
    Installer(const Installer&) = delete;
    Installer& operator=(const Installer&) = delete;
    ~Installer() override;

    // The result code for a Transfs code. Codes outside the table are logged as
    // "KRT_ERR_INTERNAL\n" and answered with KRT_ERR_INTERNAL.
    [[nodiscard]] static int32_t MapTransfsCode(int32_t code);

    // Writes every member of the payload below the install root, then records the
    // files' modes (RecordFileModes). Success: 0. Failure: the status of a header that
    // could not be mapped (one record with the package's name, version, description and
    // any refused name), or the first member's or the install root's failure (its records
    // appended); the members written before stay in `transfs` for the caller to roll back.
    [[nodiscard]] int InstallFiles(Transfs& transfs, KRTResultList& results);

    // Creates the install root when it is not a bare drive ("D:") or an existing
    // directory. Success: 0. Failure: the translated Transfs code, or KRT_ERR_IO when the
    // root is still no directory afterwards; one record naming the root.
    [[nodiscard]] int EnsureInstallRoot(Transfs& transfs, KRTResultList& results);

    // Writes one member, whose name is its destination path. Directories are made (an
    // existing one is accepted); regular files are created with the member's mode and
    // filled with its data. Success: 0. Failure, with one record naming the destination:
    // the translated Transfs code; KRT_ERR_NOSPACE or KRT_ERR_IO when a write or the close
    // fails; KRT_ERR_CORRUPT when the payload is damaged or ends inside the member,
    // KRT_ERR_IO when reading the package file fails; KRT_ERR_FILECOLLISION when a
    // non-directory stands where a directory goes. Symbolic links: KRT_ERR_UNSUPPORTED
    // without a record; other kinds: KRT_ERR_UNSUPPORTED with one.
    [[nodiscard]] int InstallEntry(TarEntry& entry, Transfs& transfs, KRTResultList& results);

    // Writes each Files entry's mode on disk (st_mode & 0xFFFF, octal) as its Mode value.
    // Success: 0. Failure: KRT_ERR_CORRUPT (no Files, an entry without Name), KRT_ERR_IO
    // when a file's status cannot be read (one record naming it), KRT_ERR_MEMORY.
    [[nodiscard]] int RecordFileModes(KRTResultList& results);

  private:
    // Journals the install root and the files ahead of writing them.
    void declareFiles(Transfs& transfs);
    [[nodiscard]] int installDirectory(TarEntry& entry, Transfs& transfs, KRTResultList& results);
    [[nodiscard]] int installFile(TarEntry& entry, Transfs& transfs, KRTResultList& results);
    // Appends a record of `code` for this package concerning `file`; answers `code`.
    int report(KRTResultList& results, int code, const char16_t* file);
};

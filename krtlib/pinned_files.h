// PinnedFiles: package files held open from the moment they were checked, so that an
// install reads exactly the files that were checked.
//
// A command's package files are checked (signature, exemption) once, on an open file.
// That open file is kept here under the path the command named, with the offset where
// its checked content starts (just behind the signature line of a signed file) and its
// status at the check. Every later reading of the package (selection, bundle expansion,
// installer) opens the pinned file anew through the held descriptor, never through the
// path, which may name another file by then; and it refuses a file whose size or change
// time differs from the check's, that is, a file written to since.
//
// Thread safety: none; a set of pins belongs to the one command that made it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "host/file_system.h"

class PinnedFiles {
  public:
    PinnedFiles() = default;
    PinnedFiles(const PinnedFiles&) = default;
    PinnedFiles& operator=(const PinnedFiles&) = default;

    // Pins `file` under `path`: its content starts at `contentOffset`, and `checked` is
    // its status when it was checked. A path pinned before is pinned anew. KRT_ERR_OK, or
    // KRT_ERR_MEMORY with nothing pinned.
    [[nodiscard]] int add(std::u16string_view path, std::shared_ptr<host::File> file,
                          int64_t contentOffset, const host::FileStatus& checked);
    [[nodiscard]] bool contains(std::u16string_view path) const;

    // Opens the file pinned under `path` anew for reading, positioned at the start of its
    // content, which `contentOffset` receives. Success: 0. Failure: KRT_ERR_IO when the
    // path is not pinned or the file cannot be opened again; KRT_ERR_BADSIG when it has
    // been written to since it was checked.
    [[nodiscard]] int open(std::u16string_view path, std::unique_ptr<host::File>& file,
                           int64_t& contentOffset) const;

  private:
    struct Pin {
        std::shared_ptr<host::File> file;
        int64_t contentOffset = 0;
        host::FileStatus checked;
    };

    std::map<std::u16string, Pin, std::less<>> pins_;
};

// Whether a file whose status was `checked` has not been written to since, `now` being
// the status of the same open file. A write moves the change time, which nobody can set
// back.
[[nodiscard]] bool unchangedSince(const host::FileStatus& checked, const host::FileStatus& now);

// Opens the package file at the Windows `path` for reading at the start of its content:
// through `pins` when given (PinnedFiles::open), else through the path itself, whose
// content starts at offset 0 (KRT_ERR_IO when it cannot be opened).
[[nodiscard]] int openPackageFile(std::u16string_view path, const PinnedFiles* pins,
                                  std::unique_ptr<host::File>& file, int64_t& contentOffset);

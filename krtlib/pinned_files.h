// PinnedFiles: the package files of one command as they were checked, so that the
// install reads exactly the files that were checked.
//
// A command's package files are checked (signature, exemption) once, on an open file.
// What was checked is pinned here under the path the command named: the file's status at
// the check (its identity, size and times) and the offset where its checked content
// starts (just behind the signature line of a signed file). Every later reading of the
// package (selection, bundle expansion, installer) opens the path through the pins,
// which refuse a file that is not the one checked or has been written to since (a write
// moves the change time, which nobody can set back; so does a rename or unlink of the
// file), and start it at its checked content. No file is held open in between, so a
// command may name any number of files.
//
// Thread safety: none; a set of pins belongs to the one command that made it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "host/file_system.h"

class PinnedFiles {
  public:
    // Pins the file at `path` as `checked` describes it, its content starting at
    // `contentOffset`. A path pinned before is pinned anew. KRT_ERR_OK, or KRT_ERR_MEMORY
    // with nothing pinned.
    [[nodiscard]] int add(std::u16string_view path, const host::FileStatus& checked,
                          int64_t contentOffset);

    // Opens the file at `path` for reading, positioned at the start of its content,
    // which `contentOffset` receives. Success: 0. Failure: KRT_ERR_IO when the path is
    // not pinned or cannot be opened or positioned; KRT_ERR_BADSIG when it names another
    // file than the one checked, or that file has changed since.
    [[nodiscard]] int open(std::u16string_view path, std::unique_ptr<host::File>& file,
                           int64_t& contentOffset) const;

  private:
    struct Pin {
        host::FileStatus checked;
        int64_t contentOffset = 0;
    };

    std::map<std::u16string, Pin, std::less<>> pins_;
};

// Whether `now` describes the same file as `checked`, unwritten since.
[[nodiscard]] bool isSameUnchangedFile(const host::FileStatus& checked,
                                       const host::FileStatus& now);

// Opens the package file at the Windows `path` for reading at the start of its content:
// through `pins` when given (PinnedFiles::open), else the file the path names, whose
// content starts at offset 0 (KRT_ERR_IO when it cannot be opened).
[[nodiscard]] int openPackageFile(std::u16string_view path, const PinnedFiles* pins,
                                  std::unique_ptr<host::File>& file, int64_t& contentOffset);

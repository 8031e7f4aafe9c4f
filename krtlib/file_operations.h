// The plain file operations of the transactions (transfs.h) and their TFS_ result codes.
//
// Each operation changes the disk at once and answers TFS_OK or the code of its failure;
// nothing is journalled or logged here. Paths are Windows paths of the emulated machine;
// an empty path gives TFS_INVAL. Every file access goes through host/file_system.h, so a
// test's fault-injecting file system reaches all of them.
//
// Thread safety: the functions may be called from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "host/file_system.h"

enum : int32_t {
    TFS_OK = 0,
    TFS_EXISTS = 1,
    TFS_FAULT = 2,
    TFS_ACCESS = 3,
    TFS_PERM = 4,
    TFS_NAMETOOLONG = 5,
    TFS_NOENT = 6,
    TFS_NOTDIR = 7,
    TFS_ISDIR = 8,
    TFS_NODEV = 9,
    TFS_BUSY = 10,
    TFS_NFILE = 11,
    TFS_NOMEM = 12,
    TFS_ROFS = 13,
    TFS_IO = 15,
    TFS_NOSPC = 16,
    TFS_SHORTCOPY = 19,
    TFS_NOTEMPTY = 20,
    TFS_INVAL = 21,
    TFS_OTHER = 22,
};

namespace tfs {

// The "make writable" mode of changeMode: adds owner read and write to the current mode.
inline constexpr uint32_t kOwnerWrite = 0200;
// Everything for the owner: what a directory needs for its entries to be removed.
inline constexpr uint32_t kOwnerAll = 0700;

// The TFS_ code for a host error number (errno values; anything unknown: TFS_OTHER).
[[nodiscard]] int32_t fromErrno(int error);
// The code for a status that could not be read: TFS_NOENT when nothing is there (also
// below a component that is no directory), else the failure's own code.
[[nodiscard]] int32_t statFailure(int error);
// Whether making writable a file of mode `mode` would leave the mode as it is.
[[nodiscard]] bool ownerMayWrite(uint32_t mode);

// Creates one directory with the default permissions.
[[nodiscard]] int32_t makeDirectory(std::u16string_view path);
// Removes an empty directory; a directory with entries gives TFS_NOTEMPTY.
[[nodiscard]] int32_t removeDirectory(std::u16string_view path);
// Applies `mode & 07777`; kOwnerWrite alone means "make writable".
[[nodiscard]] int32_t changeMode(std::u16string_view path, uint32_t mode);
// Makes the file writable (failure ignored; a symbolic link is removed as itself), then
// deletes it.
[[nodiscard]] int32_t removeFile(std::u16string_view path);
// Copies a file to a destination that must not exist (TFS_EXISTS), with the source's
// mode and times. A copy that cannot be finished removes the destination and gives
// TFS_SHORTCOPY; a directory source gives TFS_ISDIR.
[[nodiscard]] int32_t copyFile(std::u16string_view source, std::u16string_view destination);
// Moves a file (a symbolic link as itself) to a destination that must not exist: a
// rename, or a copy and delete across file systems. On failure the source stays in place
// and no destination is left behind; a directory source gives TFS_ISDIR.
[[nodiscard]] int32_t moveFile(std::u16string_view source, std::u16string_view destination);
// Removes the destination (a missing one is fine), then moves the source there.
[[nodiscard]] int32_t forceMoveFile(std::u16string_view source, std::u16string_view destination);
// Removes a directory with everything in it (each file as removeFile does; a directory
// its owner may not change is made changeable first). Stops at the first entry that
// cannot be removed, with its code; a path that is no directory gives TFS_NOTDIR.
[[nodiscard]] int32_t removeTree(std::u16string_view path);
// Renames a directory, with everything in it, to a destination that must not exist
// (TFS_EXISTS): a rename alone would replace an empty directory there. Never copies, so it
// fails across file systems; anything else than a directory is renamed the same way.
[[nodiscard]] int32_t moveTree(std::u16string_view source, std::u16string_view destination);
// Creates a new file for writing, owner-only until the caller gives it its mode; one that
// exists already gives TFS_EXISTS.
[[nodiscard]] int32_t createExclusive(std::u16string_view path, std::unique_ptr<host::File>& file);

}  // namespace tfs

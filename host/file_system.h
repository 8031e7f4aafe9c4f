// Files and directories of the emulated machine.
//
// Everything above host/ names files by their Windows paths ("C:\WINDOWS\vxqkrt.db");
// the free functions at the end of this header map such a path to the host (paths.h)
// at the moment of the call and forward it to the process's current FileSystem.
// FileSystem itself works on host paths, so that a test can wrap it (fault_injection.h)
// without knowing anything about drive letters.
//
// Every operation answers 0 for success or an error number: the C runtime's errno
// values (<cerrno>), plus kSharingViolation for an open refused by another holder's
// share mode. Nothing here throws.
//
// Thread safety: the functions and a FileSystem may be used from any thread; one File
// object is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace host {

// An open refused because another open of the same file denies the requested
// sharing. Callers that wait out sharing conflicts retry on exactly this code.
// It lies outside the range of errno values.
inline constexpr int kSharingViolation = 0x10020;

// What other opens of the same file may do while this one is open.
//
// On this host every open takes a lock on the file: DenyAll an exclusive one, the others
// a shared one. Opens are not told apart by whether they read or write, so only a DenyAll
// holder keeps everyone out. A DenyWrite holder keeps out DenyAll openers, but a plain
// writer that denies nothing itself is let in beside it. Callers that must keep writers
// out (lock files) hold the file with DenyAll.
enum class Share {
    DenyNone,   // no restriction of its own; refused while another open denies all
    DenyWrite,  // a shared lock: refuses DenyAll openers, not other writers
    DenyAll,    // an exclusive lock: refuses every other open
};

// How a file is opened, in the terms of a C runtime mode text ("r", "wb", "a+", ...).
struct OpenMode {
    bool read = false;
    bool write = false;
    bool create = false;          // create the file when it does not exist
    bool truncate = false;        // empty the file (done only after the share lock is held)
    bool append = false;          // every write goes to the end
    bool binary = false;          // "b" given; text and binary are the same on this host
    bool exclusive = false;       // with create: fail with EEXIST when the file exists
    bool noFollow = false;        // a symbolic link in the file's place is not followed (ELOOP)
    uint32_t permissions = 0666;  // of a file this open creates (the umask applies)

    // Parses a mode text: "r", "w" or "a", optionally followed by "+", "b" and "t"
    // in any order. Answers false for anything else.
    [[nodiscard]] static bool parse(std::string_view text, OpenMode& mode);

    // The common modes, named by what the opener does with the file. All are binary; a
    // mode that creates a file gives it `permissions`.
    //
    // Reads an existing file ("rb").
    [[nodiscard]] static OpenMode readOnly();
    // Writes an existing file in place: never creates it, never empties it.
    [[nodiscard]] static OpenMode writeExisting();
    // Writes a file that does not exist yet: anything in its place, a link included, fails
    // the open with EEXIST.
    [[nodiscard]] static OpenMode createNew(uint32_t permissions);
    // Writes a file from empty: creates it when missing, empties it when present ("wb").
    [[nodiscard]] static OpenMode createOrTruncate(uint32_t permissions);
    // Holds a lock file: creates it when missing (0666), never empties it, never opens it
    // through a link.
    [[nodiscard]] static OpenMode lockFile();
    // This mode, reading as well.
    [[nodiscard]] OpenMode alsoReading() const;
    // This mode, except that a symbolic link in the file's place is not followed.
    [[nodiscard]] OpenMode notFollowingLinks() const;
};

enum class Whence { Begin, Current, End };

// The status of a file or directory.
struct FileStatus {
    uint32_t mode = 0;          // the host's st_mode, low 16 bits (0100644, 040755)
    uint64_t size = 0;          // bytes
    int64_t modifiedNanos = 0;  // modification time, nanoseconds since 1970 (UTC)
    int64_t accessedNanos = 0;  // access time, nanoseconds since 1970 (UTC)
    int64_t changedNanos = 0;   // last change of data or status; no caller can set it
    uint64_t device = 0;        // file system the file lives on
    uint64_t inode = 0;         // identity of the file within that file system

    [[nodiscard]] bool isDirectory() const { return (mode & 0170000) == 0040000; }
    [[nodiscard]] bool isRegular() const { return (mode & 0170000) == 0100000; }
    [[nodiscard]] bool isSymlink() const { return (mode & 0170000) == 0120000; }
};

// An open file. Unbuffered: every call reaches the operating system (common/file_stream.h
// adds buffering). Destroying a File closes it and gives up its share lock.
class File {
  public:
    virtual ~File() = default;
    File() = default;
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    // Reads up to `size` bytes; `done` receives the count (0 at the end of the file).
    [[nodiscard]] virtual int read(void* buffer, size_t size, size_t& done) = 0;
    // Writes `size` bytes; `done` receives how many were written before an error.
    [[nodiscard]] virtual int write(const void* data, size_t size, size_t& done) = 0;
    // Moves the file position; `position` (when given) receives the new position.
    [[nodiscard]] virtual int seek(int64_t offset, Whence whence, int64_t* position) = 0;
    // Cuts or extends the file to `size` bytes.
    [[nodiscard]] virtual int truncate(uint64_t size) = 0;
    // Forces written data to the storage device.
    [[nodiscard]] virtual int sync() = 0;
    [[nodiscard]] virtual int status(FileStatus& status) = 0;
    // Closes the file and reports the error of the close itself. Later calls fail.
    [[nodiscard]] virtual int close() = 0;
    // The operating system's descriptor, for libraries that want one (zlib); -1 once closed.
    [[nodiscard]] virtual int descriptor() const = 0;
};

// Duplicates the operating system's descriptor of `file`, for a library that takes a
// descriptor over and closes it itself (zlib's gzip streams). The duplicate shares the
// file's position and share lock, and stays open when `file` is closed. Success: 0 with
// `duplicate` set (not inherited by child processes). Failure: an error number (EBADF
// for a closed file) with `duplicate` -1.
[[nodiscard]] int duplicateDescriptor(const File& file, int& duplicate);
// Closes a descriptor made by duplicateDescriptor that no library took over.
void closeDescriptor(int descriptor);

// The file system of the host, addressed by host paths (UTF-8).
class FileSystem {
  public:
    virtual ~FileSystem() = default;

    // Opens a file with a share mode; a directory is refused with EISDIR whatever the
    // mode. The share check comes before truncation, so a refused open never changes
    // the file. An open that finds the path replaced or
    // deleted while it took its lock opens the new file instead, so a lock file that
    // its releaser deletes is never shared with a late opener.
    [[nodiscard]] virtual int open(const std::string& path, const OpenMode& mode, Share share,
                                   std::unique_ptr<File>& file) = 0;
    // Status of the file the path names (links followed).
    [[nodiscard]] virtual int stat(const std::string& path, FileStatus& status) = 0;
    // Status of the path itself: a symbolic link is reported as a link, not followed.
    [[nodiscard]] virtual int linkStatus(const std::string& path, FileStatus& status) = 0;
    // Renames, replacing an existing destination file.
    [[nodiscard]] virtual int rename(const std::string& from, const std::string& to) = 0;
    [[nodiscard]] virtual int removeFile(const std::string& path) = 0;
    // Creates one directory with the default permissions.
    [[nodiscard]] virtual int makeDirectory(const std::string& path) = 0;
    [[nodiscard]] virtual int removeDirectory(const std::string& path) = 0;
    // Applies `mode & 07777`, except that a mode whose only permission bit is owner
    // write (0200), the "make writable" request, adds owner read and write to the
    // current mode.
    [[nodiscard]] virtual int changeMode(const std::string& path, uint32_t mode) = 0;
    [[nodiscard]] virtual int setTimes(const std::string& path, int64_t accessedNanos,
                                       int64_t modifiedNanos) = 0;
    // Names of the entries of a directory, without "." and "..", in no particular order.
    [[nodiscard]] virtual int listDirectory(const std::string& path,
                                            std::vector<std::string>& names) = 0;
    // Makes a completed rename or creation in the directory durable.
    [[nodiscard]] virtual int syncDirectory(const std::string& path) = 0;
    // Forces every change written so far on the file system holding `path` (file data,
    // creations, renames, removals) to the storage device: one flush for a whole batch.
    [[nodiscard]] virtual int syncFileSystem(const std::string& path) = 0;
    // The bytes that the caller may still write on the file system holding `path`.
    [[nodiscard]] virtual int freeSpace(const std::string& path, uint64_t& bytes) = 0;
};

// The host's own file system.
FileSystem& defaultFileSystem();
// The file system the free functions below use: the default one unless a test has
// installed another.
FileSystem& fileSystem();
// Installs `fs` (not owned) as the current file system; nullptr restores the default.
// Tests only; not to be called while other threads use files.
void setFileSystem(FileSystem* fs);

// The same operations on Windows paths of the emulated machine, wide (UTF-16) or
// narrow (UTF-8). A path that cannot be mapped (a UNC path) gives ENOENT.
//
// The root of a drive ("D:", "D:\", "D:\a\..") is never created, removed or replaced
// (paths.h): for a missing drive, opening, creating, removing or renaming its root gives
// ENOENT; for an existing one, opening it fails as for any directory (EISDIR),
// makeDirectory gives EEXIST, and removeDirectory or a rename gives EACCES.
[[nodiscard]] int openFile(std::u16string_view path, const OpenMode& mode, Share share,
                           std::unique_ptr<File>& file);
[[nodiscard]] int openFile(std::string_view path, const OpenMode& mode, Share share,
                           std::unique_ptr<File>& file);
[[nodiscard]] int statFile(std::u16string_view path, FileStatus& status);
[[nodiscard]] int statFile(std::string_view path, FileStatus& status);
[[nodiscard]] int statLink(std::u16string_view path, FileStatus& status);
[[nodiscard]] int renameFile(std::u16string_view from, std::u16string_view to);
[[nodiscard]] int renameFile(std::string_view from, std::string_view to);
[[nodiscard]] int removeFile(std::u16string_view path);
[[nodiscard]] int removeFile(std::string_view path);
[[nodiscard]] int makeDirectory(std::u16string_view path);
[[nodiscard]] int makeDirectory(std::string_view path);
[[nodiscard]] int removeDirectory(std::u16string_view path);
[[nodiscard]] int removeDirectory(std::string_view path);
[[nodiscard]] int changeMode(std::u16string_view path, uint32_t mode);
[[nodiscard]] int changeMode(std::string_view path, uint32_t mode);
[[nodiscard]] int setFileTimes(std::u16string_view path, int64_t accessedNanos,
                               int64_t modifiedNanos);
[[nodiscard]] int listDirectory(std::u16string_view path, std::vector<std::u16string>& names);
[[nodiscard]] int syncDirectory(std::u16string_view path);
[[nodiscard]] int syncFileSystem(std::u16string_view path);
[[nodiscard]] int freeSpace(std::u16string_view path, uint64_t& bytes);

}  // namespace host

// Replacing the whole content of a file in one step.
//
// The new content goes to a fresh file beside the old one, "<file>.new", which is then
// renamed over it: a reader, and a restart after a crash, find the old content whole or
// the new content whole, never a mix. The fresh file is created exclusively and never
// through a link (a leftover of an earlier attempt, file or link, is removed first), and a
// replacement that does not get as far as its rename removes it again, so a failure
// leaves the old file as it was and nothing beside it.
//
// Two replacements of one file at once would share the fresh file's name: whoever
// replaces a file holds what keeps its other writers away (the operation lock, the INI
// file's write lock).
//
// Thread safety: a FileReplacement is used by one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "host/file_system.h"

namespace host {

// What a committed replacement is sure to keep through a power cut.
enum class Durability {
    None,              // nothing is forced to the disk: for files that can be made again
    File,              // the new file's data reaches the disk before the rename
    FileAndDirectory,  // and so does the rename: the new content stays
};

// What the new file takes over from the file it replaces.
enum class Keep {
    Nothing,       // it has the permissions its writer names
    ModeAndOwner,  // it has the replaced file's permission bits, owner and group
};

class FileReplacement {
  public:
    explicit FileReplacement(Durability durability) : durability_(durability) {}
    // Removes the fresh file of a replacement that was not committed.
    ~FileReplacement();
    FileReplacement(const FileReplacement&) = delete;
    FileReplacement& operator=(const FileReplacement&) = delete;

    // Creates the fresh file beside the file at the Windows path `path`, empty, with
    // `permissions` (the umask applies; with Keep::ModeAndOwner only when there is no file
    // to replace yet), and holds it open for writing with all sharing denied. Success: 0,
    // and file() may be written. Failure: an error number (ENOENT when the directory is
    // missing: the caller may make it and begin again; EACCES for the root of a drive),
    // with nothing left behind. The file being replaced is not touched.
    [[nodiscard]] int begin(std::u16string_view path, uint32_t permissions,
                            Keep keep = Keep::Nothing);
    // As begin with Keep::Nothing, for the host path `path`: the tools name the build
    // host's own files. Its directory is what comes before its last slash or backslash.
    [[nodiscard]] int beginHostPath(const std::string& path, uint32_t permissions);

    // The fresh file, from a successful begin until finish or commit.
    [[nodiscard]] File& file() { return *file_; }
    // Writes all of `data` to the fresh file. 0, or an error number (EIO for a short write,
    // EBADF when no fresh file is open).
    [[nodiscard]] int write(std::string_view data);

    // Completes the fresh file: forces its data to the disk when the durability asks for it
    // and closes it. 0, or an error number (the fresh file is then removed). Lets a caller
    // complete several files before it puts any of them in place; commit does it itself.
    [[nodiscard]] int finish();
    // Finishes the fresh file and renames it over the old one; with
    // Durability::FileAndDirectory, then forces the rename to the disk. Success: 0, the new
    // content is in place. Failure: an error number, and the old file is as it was, with
    // nothing beside it. A directory that cannot be flushed does not undo the rename:
    // commit answers 0 and durable() false.
    [[nodiscard]] int commit();
    // Whether the committed content has all the durability the replacement was made with.
    [[nodiscard]] bool durable() const { return durable_; }

  private:
    // Creates the fresh file beside the host path `path`.
    [[nodiscard]] int create(std::string path, uint32_t permissions);
    // Gives up the fresh file: closes and removes it.
    void abandon();

    Durability durability_;
    std::string path_;       // host paths: the file being replaced,
    std::string fresh_;      // the fresh file,
    std::string directory_;  // and the directory that holds both
    std::unique_ptr<File> file_;
    bool pending_ = false;  // the fresh file exists and has not been renamed
    bool durable_ = false;
};

}  // namespace host

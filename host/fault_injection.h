// A FileSystem for tests that fails chosen calls of another FileSystem.
//
// Install it with host::setFileSystem(&faults) in a test; it forwards everything to
// the wrapped file system and counts the calls of each operation (opens, reads,
// writes, renames, ...; calls on open files count too). When the configured call of
// the configured operation comes, that call fails with the configured error number
// (ENOSPC, EIO, EACCES, ...) without reaching the wrapped file system. A test can run
// a transaction once to count the calls, then again with a fault at each call in turn.
//
// The crash point: a sticky fault on FileOperation::Any at call N. From that call on
// nothing more reaches the disk, so the files are left exactly as a crash at that moment
// would leave them, and the test can then check what a restart finds. (Closes of open
// files still give up their descriptors and locks, as the end of a process would.)
// With writeBeforeFailing, the call that crashes can be a write that got only part of
// its data out. What was written before the crash point stays, synced or not: lost
// caches are not modelled.
//
// The end of the process: endProcessAt(N) ends the whole process at once (std::_Exit,
// no clean-up of any kind) when the Nth call of any operation comes, before it reaches
// the disk, as a kill at that moment would. Tests run the operation in a child process.
//
// Thread safety: the counters are atomic; configure before use.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "host/file_system.h"

namespace host {

enum class FileOperation {
    Open,
    Read,
    Write,
    Seek,
    Truncate,
    Sync,
    Close,
    Stat,
    Rename,
    RemoveFile,
    MakeDirectory,
    RemoveDirectory,
    ChangeMode,
    SetTimes,
    ListDirectory,
    SyncDirectory,
    Any,  // counts every call of every operation together
};
inline constexpr int kFileOperationCount = static_cast<int>(FileOperation::Any) + 1;

class FaultInjectingFileSystem : public FileSystem {
  public:
    explicit FaultInjectingFileSystem(FileSystem& target);

    // From now on, the `nth` (1-based) call of `operation` fails with `error`; when
    // `sticky`, every later call of it fails too (a disk that stays full). Resets the
    // counters.
    void failAt(FileOperation operation, uint64_t nth, int error, bool sticky = false);
    // Makes the failing call, when it is a write, pass the first `bytes` bytes of its
    // data (at most all of them) to the file and report them in `done` before it fails:
    // a write cut short by a full disk or a crash. Only the configured call does this;
    // later sticky failures write nothing. Set after failAt, which resets it to 0.
    void writeBeforeFailing(size_t bytes) { bytesBeforeFailing_ = bytes; }
    // From now on, the process ends with `exitCode` at the `nth` (1-based) call of any
    // operation, before that call reaches the wrapped file system. Resets the counters.
    void endProcessAt(uint64_t nth, int exitCode);
    // Whether flushes (file, directory and file-system syncs) reach the wrapped file
    // system; they are counted either way. Off for tests that do not care what a power
    // cut would keep, so that they do not wait for the disk.
    void passSyncs(bool pass) { passSyncs_ = pass; }
    // No more faults; resets the counters.
    void clear();
    // Calls of `operation` since the last failAt or clear (Any: all calls).
    [[nodiscard]] uint64_t calls(FileOperation operation) const;
    // Whether the configured fault has happened.
    [[nodiscard]] bool fired() const { return fired_; }

    int open(const std::string& path, const OpenMode& mode, Share share,
             std::unique_ptr<File>& file) override;
    int stat(const std::string& path, FileStatus& status) override;
    int linkStatus(const std::string& path, FileStatus& status) override;
    int rename(const std::string& from, const std::string& to) override;
    int removeFile(const std::string& path) override;
    int makeDirectory(const std::string& path) override;
    int removeDirectory(const std::string& path) override;
    int changeMode(const std::string& path, uint32_t mode) override;
    int setTimes(const std::string& path, int64_t accessedNanos, int64_t modifiedNanos) override;
    int listDirectory(const std::string& path, std::vector<std::string>& names) override;
    int syncDirectory(const std::string& path) override;
    // Counted as a Sync.
    int syncFileSystem(const std::string& path) override;
    // Counted as a Stat.
    int freeSpace(const std::string& path, uint64_t& bytes) override;

    // Counts a call of `operation` and answers the error it must fail with, or 0.
    // `partial` (when given) receives how many bytes a failing write passes on first.
    // Used by the files this file system opens.
    int enter(FileOperation operation, size_t* partial = nullptr);
    [[nodiscard]] bool passesSyncs() const { return passSyncs_; }

  private:
    FileSystem& target_;
    std::atomic<uint64_t> counts_[kFileOperationCount] = {};
    FileOperation operation_ = FileOperation::Any;
    uint64_t nth_ = 0;  // 0: no fault configured
    int error_ = 0;
    bool sticky_ = false;
    size_t bytesBeforeFailing_ = 0;
    std::atomic<bool> fired_{false};
    uint64_t endAt_ = 0;  // 0: the process is not ended
    int exitCode_ = 0;
    bool passSyncs_ = true;
};

}  // namespace host

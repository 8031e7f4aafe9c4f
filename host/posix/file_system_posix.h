// The host's own file system on POSIX: the implementation behind defaultFileSystem().
//
// Exposed so that tests can reach the moment between opening a descriptor and taking
// its share lock, where a concurrent delete of a lock file can slip in.
//
// Thread safety: as FileSystem; one instance may serve all threads.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "host/file_system.h"

namespace host {

class PosixFileSystem : public FileSystem {
  public:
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
    int syncFileSystem(const std::string& path) override;
    int freeSpace(const std::string& path, uint64_t& bytes) override;

  protected:
    // Called by open after the descriptor is open and before its share lock is taken.
    // Does nothing here; tests override it to change the path at exactly that moment.
    virtual void beforeLock(const std::string& path) { (void)path; }

  private:
    // One attempt of open: 0 with `descriptor` open and locked, EAGAIN when the path
    // no longer names the locked file, or an error.
    int openOnce(const std::string& path, const OpenMode& mode, Share share, int& descriptor);
};

}  // namespace host

// The fault-injecting file system and the file wrapper that counts calls on open files.
#include "host/fault_injection.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>

namespace host {
namespace {

// Forwards file-system calls to a wrapped FileSystem and fails or ends the process at a configured
// point. FaultInjectingFileSystem::enter holds the decision: an operation calls it before touching
// the target, it counts the call, and a non-zero answer is returned in place of the real work.
// Opened files are wrapped in FaultInjectingFile, which reports to the same enter, so path calls
// and calls on open files share one set of counters and one configured fault. The wrapper keeps a
// plain reference to its file system, which must therefore outlive the files it opened.
class FaultInjectingFile : public File {
  public:
    FaultInjectingFile(FaultInjectingFileSystem& owner, std::unique_ptr<File> target)
        : owner_(owner), target_(std::move(target)) {}

    int read(void* buffer, size_t size, size_t& done) override {
        // Set before the fault check, so that a failed read reports 0 bytes and not whatever the
        // caller's variable held.
        done = 0;
        if (const int error = owner_.enter(FileOperation::Read)) {
            return error;
        }
        // target_ is empty once close has run; a later read is still counted, then answers EBADF
        // as a closed descriptor would.
        return target_ ? target_->read(buffer, size, done) : EBADF;
    }

    int write(const void* data, size_t size, size_t& done) override {
        done = 0;
        // Stays 0 unless enter fills it, which happens only on the configured call itself, so
        // other failing writes pass nothing on.
        size_t partial = 0;
        if (const int error = owner_.enter(FileOperation::Write, &partial)) {
            // The configured byte count may exceed this write: with 10 bytes configured and a
            // write of 4, only 4 are passed on.
            partial = std::min(partial, size);
            if (partial > 0 && target_) {
                // A real error of the partial write is the truer answer.
                if (const int real = target_->write(data, partial, done)) {
                    return real;
                }
            }
            // The configured error is returned although done may be above 0, so a caller can meet
            // an error and written bytes together.
            return error;
        }
        return target_ ? target_->write(data, size, done) : EBADF;
    }

    int seek(int64_t offset, Whence whence, int64_t* position) override {
        if (const int error = owner_.enter(FileOperation::Seek)) {
            return error;
        }
        return target_ ? target_->seek(offset, whence, position) : EBADF;
    }

    int truncate(uint64_t size) override {
        if (const int error = owner_.enter(FileOperation::Truncate)) {
            return error;
        }
        return target_ ? target_->truncate(size) : EBADF;
    }

    int sync() override {
        if (const int error = owner_.enter(FileOperation::Sync)) {
            return error;
        }
        // Checked before the passesSyncs test, so a closed file answers EBADF even when flushes
        // are switched off.
        if (!target_) {
            return EBADF;
        }
        return owner_.passesSyncs() ? target_->sync() : 0;
    }

    int status(FileStatus& status) override {
        if (const int error = owner_.enter(FileOperation::Stat)) {
            return error;
        }
        return target_ ? target_->status(status) : EBADF;
    }

    int close() override {
        // A second close is refused before enter and so is not counted, unlike the other calls on
        // a closed file.
        if (!target_) {
            return EBADF;
        }
        if (const int error = owner_.enter(FileOperation::Close)) {
            // A failed close still gives up the descriptor and its lock, as close(2) does.
            target_.reset();
            return error;
        }
        const int error = target_->close();
        // The target is released whether or not its close succeeded, so a failed close cannot be
        // retried through this object.
        target_.reset();
        return error;
    }

    // Bypasses enter: asking for the descriptor is not an operation, moves no counter and cannot
    // fail by injection.
    int descriptor() const override { return target_ ? target_->descriptor() : -1; }

  private:
    FaultInjectingFileSystem& owner_;
    std::unique_ptr<File> target_;
};

}  // namespace

FaultInjectingFileSystem::FaultInjectingFileSystem(FileSystem& target) : target_(target) {}

void FaultInjectingFileSystem::failAt(FileOperation operation, uint64_t nth, int error,
                                      bool sticky) {
    // Must come first, since clear zeroes the fields set below. It also drops a pending
    // endProcessAt, so the last configuration wins.
    clear();
    operation_ = operation;
    nth_ = nth;
    error_ = error;
    sticky_ = sticky;
}

void FaultInjectingFileSystem::endProcessAt(uint64_t nth, int exitCode) {
    clear();
    endAt_ = nth;
    exitCode_ = exitCode;
}

// Returns counters and fault settings to their initial state, but leaves passSyncs_ alone: a test
// that switched flushes off keeps that choice across failAt, endProcessAt and clear.
void FaultInjectingFileSystem::clear() {
    endAt_ = 0;
    nth_ = 0;
    error_ = 0;
    sticky_ = false;
    bytesBeforeFailing_ = 0;
    operation_ = FileOperation::Any;
    fired_ = false;
    for (auto& count : counts_) {
        count = 0;
    }
}

// Failed calls are included, because enter counts before it decides.
uint64_t FaultInjectingFileSystem::calls(FileOperation operation) const {
    return counts_[static_cast<int>(operation)].load();
}

int FaultInjectingFileSystem::enter(FileOperation operation, size_t* partial) {
    // fetch_add gives the value before the addition; adding 1 makes the number 1-based, matching
    // nth_ and endAt_.
    const uint64_t call = counts_[static_cast<int>(operation)].fetch_add(1) + 1;
    const uint64_t anyCall = counts_[static_cast<int>(FileOperation::Any)].fetch_add(1) + 1;
    // Compared with the count over all operations, and before the fault check, so the process ends
    // without the call reaching the target.
    if (endAt_ != 0 && anyCall >= endAt_) {
        std::_Exit(exitCode_);
    }
    if (nth_ == 0) {
        return 0;
    }
    uint64_t counted = 0;
    // With Any, the position among all calls matters: after an open and a read, the first write is
    // call 3 and meets a fault set at 3. Otherwise only calls of the configured operation are
    // numbered, and a different operation leaves counted at 0, which means not concerned.
    if (operation_ == FileOperation::Any) {
        counted = anyCall;
    } else if (operation_ == operation) {
        counted = call;
    }
    // For a fault at call 3, calls 1 and 2 pass and call 3 fails; call 4 passes again unless the
    // fault is sticky.
    if (counted == 0 || counted < nth_ || (counted > nth_ && !sticky_)) {
        return 0;
    }
    fired_ = true;
    // Later sticky failures skip this, so only the first failing call can be a partial one.
    if (partial != nullptr && counted == nth_) {
        *partial = bytesBeforeFailing_;
    }
    return error_;
}

int FaultInjectingFileSystem::open(const std::string& path, const OpenMode& mode, Share share,
                                   std::unique_ptr<File>& file) {
    if (const int error = enter(FileOperation::Open)) {
        return error;
    }
    std::unique_ptr<File> opened;
    const int error = target_.open(path, mode, share, opened);
    if (error == 0) {
        // The caller's pointer is replaced only after a successful open; on failure it keeps what
        // it held.
        file = std::make_unique<FaultInjectingFile>(*this, std::move(opened));
    }
    return error;
}

int FaultInjectingFileSystem::stat(const std::string& path, FileStatus& status) {
    if (const int error = enter(FileOperation::Stat)) {
        return error;
    }
    return target_.stat(path, status);
}

// Shares the Stat counter with stat and freeSpace, so a fault set on Stat numbers all of them in
// one sequence.
int FaultInjectingFileSystem::linkStatus(const std::string& path, FileStatus& status) {
    if (const int error = enter(FileOperation::Stat)) {
        return error;
    }
    return target_.linkStatus(path, status);
}

int FaultInjectingFileSystem::rename(const std::string& from, const std::string& to) {
    if (const int error = enter(FileOperation::Rename)) {
        return error;
    }
    return target_.rename(from, to);
}

int FaultInjectingFileSystem::removeFile(const std::string& path) {
    if (const int error = enter(FileOperation::RemoveFile)) {
        return error;
    }
    return target_.removeFile(path);
}

int FaultInjectingFileSystem::makeDirectory(const std::string& path) {
    if (const int error = enter(FileOperation::MakeDirectory)) {
        return error;
    }
    return target_.makeDirectory(path);
}

int FaultInjectingFileSystem::removeDirectory(const std::string& path) {
    if (const int error = enter(FileOperation::RemoveDirectory)) {
        return error;
    }
    return target_.removeDirectory(path);
}

int FaultInjectingFileSystem::changeMode(const std::string& path, uint32_t mode) {
    if (const int error = enter(FileOperation::ChangeMode)) {
        return error;
    }
    return target_.changeMode(path, mode);
}

int FaultInjectingFileSystem::setTimes(const std::string& path, int64_t accessedNanos,
                                       int64_t modifiedNanos) {
    if (const int error = enter(FileOperation::SetTimes)) {
        return error;
    }
    return target_.setTimes(path, accessedNanos, modifiedNanos);
}

int FaultInjectingFileSystem::listDirectory(const std::string& path,
                                            std::vector<std::string>& names) {
    if (const int error = enter(FileOperation::ListDirectory)) {
        return error;
    }
    return target_.listDirectory(path, names);
}

int FaultInjectingFileSystem::syncDirectory(const std::string& path) {
    if (const int error = enter(FileOperation::SyncDirectory)) {
        return error;
    }
    // The switch is consulted after enter, so a skipped flush still counts and can still fail;
    // otherwise it reports success.
    return passSyncs_ ? target_.syncDirectory(path) : 0;
}

int FaultInjectingFileSystem::syncFileSystem(const std::string& path) {
    if (const int error = enter(FileOperation::Sync)) {
        return error;
    }
    return passSyncs_ ? target_.syncFileSystem(path) : 0;
}

int FaultInjectingFileSystem::freeSpace(const std::string& path, uint64_t& bytes) {
    if (const int error = enter(FileOperation::Stat)) {
        return error;
    }
    return target_.freeSpace(path, bytes);
}

}  // namespace host

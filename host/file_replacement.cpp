// Replacing a file's content through a fresh file and a rename, over the current
// FileSystem, so that the fault-injecting wrapper sees every step.
#include "host/file_replacement.h"

#include <cerrno>

#include "host/ownership.h"
#include "host/paths.h"

namespace host {
namespace {

// The fresh file's name is the file's own with this added.
constexpr char kFreshSuffix[] = ".new";
constexpr char16_t kWideFreshSuffix[] = u".new";

// The directory of a host path: what comes before its last separator ("." for a bare name).
std::string directoryOf(const std::string& path) {
    const size_t slash = path.find_last_of("/\\");
    if (slash == std::string::npos) {
        return ".";
    }
    // A root keeps its separator ("/", "C:\"): without it, it would name something else.
    const bool root = slash == 0 || path[slash - 1] == ':';
    return path.substr(0, root ? slash + 1 : slash);
}

}  // namespace

FileReplacement::~FileReplacement() {
    abandon();
}

int FileReplacement::begin(std::u16string_view path, uint32_t permissions, Keep keep) {
    std::string hostPath;
    bool driveRoot = false;
    if (!toHostPath(path, hostPath, driveRoot)) {
        return ENOENT;
    }
    if (driveRoot) {
        return EACCES;  // a drive is never replaced
    }
    FileStatus old;
    const bool replacing = keep == Keep::ModeAndOwner && fileSystem().stat(hostPath, old) == 0;
    if (replacing) {
        permissions = old.mode & 0777;
    }
    if (const int error = create(std::move(hostPath), permissions)) {
        return error;
    }
    // Only a privileged writer can give a file away; anyone else's copy stays its own.
    if (replacing) {
        std::u16string fresh(path);
        fresh += kWideFreshSuffix;
        (void)copyOwner(path, fresh);
    }
    return 0;
}

int FileReplacement::beginHostPath(const std::string& path, uint32_t permissions) {
    return create(path, permissions);
}

int FileReplacement::create(std::string path, uint32_t permissions) {
    abandon();
    path_ = std::move(path);
    fresh_ = path_ + kFreshSuffix;
    directory_ = directoryOf(path_);
    durable_ = false;
    FileSystem& fs = fileSystem();
    const OpenMode mode = OpenMode::createNew(permissions);
    int error = fs.open(fresh_, mode, Share::DenyAll, file_);
    if (error == EEXIST) {
        // Left by an attempt that was cut short, or put there by someone else: never
        // written through, only removed.
        error = fs.removeFile(fresh_);
        if (error == 0 || error == ENOENT) {
            error = fs.open(fresh_, mode, Share::DenyAll, file_);
        }
    }
    pending_ = error == 0;
    return error;
}

int FileReplacement::write(std::string_view data) {
    if (!file_) {
        return EBADF;
    }
    size_t done = 0;
    const int error = file_->write(data.data(), data.size(), done);
    return error != 0 ? error : done == data.size() ? 0 : EIO;
}

int FileReplacement::finish() {
    if (!file_) {
        return pending_ ? 0 : EBADF;  // finished already, or never begun
    }
    int error = durability_ == Durability::None ? 0 : file_->sync();
    const int closed = file_->close();
    file_.reset();
    if (error == 0) {
        error = closed;
    }
    if (error != 0) {
        abandon();
    }
    return error;
}

int FileReplacement::commit() {
    if (const int error = finish()) {
        return error;
    }
    FileSystem& fs = fileSystem();
    if (const int error = fs.rename(fresh_, path_)) {
        abandon();
        return error;
    }
    pending_ = false;
    durable_ = durability_ != Durability::FileAndDirectory || fs.syncDirectory(directory_) == 0;
    return 0;
}

void FileReplacement::abandon() {
    file_.reset();
    if (pending_) {
        (void)fileSystem().removeFile(fresh_);
        pending_ = false;
    }
}

}  // namespace host

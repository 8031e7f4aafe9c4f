#include "common/lock_file.h"

#include <list>
#include <memory>
#include <mutex>

#include "common/file_utils.h"
#include "common/lower_case.h"
#include "common/path_utils.h"
#include "host/file_system.h"

namespace {

// One lock the process holds.
struct LockRecord {
    std::string resource;  // as the caller gave it
    std::unique_ptr<host::File> handle;
};

// The held locks, newest first, and their guard.
std::mutex& lockListGuard() {
    static std::mutex guard;
    return guard;
}

std::list<LockRecord>& lockList() {
    static std::list<LockRecord> records;
    return records;
}

}  // namespace

std::string lockFileName(std::string_view resource) {
    PathParts parts = splitPath(resource.substr(0, kMaxPath));
    if (parts.extension.empty()) {
        parts.extension = ".lck";
    }
    // A bare "." has no letter to replace; the underscore is added instead.
    if (parts.extension.size() == 1) {
        parts.extension += '_';
    } else {
        parts.extension[1] = '_';
    }
    return makePath(parts);
}

bool acquireLock(std::string_view resource, uint32_t timeoutMs) {
    // The file holds nothing: an existing one is never emptied, and a link in its place
    // is not followed, so that whoever could plant one cannot have the holder change
    // another file.
    const host::OpenMode mode = host::OpenMode::lockFile();
    std::unique_ptr<host::File> handle;
    if (openWithRetry(lockFileName(resource), mode, host::Share::DenyAll, timeoutMs, handle) != 0) {
        return false;
    }
    std::lock_guard<std::mutex> hold(lockListGuard());
    lockList().push_front({std::string(resource.substr(0, kMaxPath)), std::move(handle)});
    return true;
}

bool releaseLock(std::string_view resource) {
    std::list<LockRecord> released;
    {
        std::lock_guard<std::mutex> hold(lockListGuard());
        auto& records = lockList();
        for (auto it = records.begin(); it != records.end(); ++it) {
            if (equalIgnoringCase(it->resource, resource.substr(0, kMaxPath))) {
                released.splice(released.begin(), records, it);
                break;
            }
        }
    }
    if (released.empty()) {
        return false;
    }
    LockRecord& record = released.front();
    // The file is deleted while the handle still holds it: deleted after the close, it
    // could take away a file that a waiting process has just locked, and a third
    // process would then create and lock a new one beside it. The name comes from the
    // recorded resource, since host file names are case-sensitive.
    (void)host::removeFile(std::string_view(lockFileName(record.resource)));
    (void)record.handle->close();
    return true;
}

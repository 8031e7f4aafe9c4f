// Ownership from the file's status; handing over with fchownat, which never follows a
// link in the final place. Root's own calls resolve the path through the guard, so a link
// somebody else planted above it is not followed either.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "host/ownership.h"
#include "host/paths.h"
#include "host/posix/guarded_path_posix.h"

namespace host {
namespace {

void fill(const struct stat& info, Ownership& ownership) {
    ownership.link = S_ISLNK(info.st_mode);
    ownership.regular = S_ISREG(info.st_mode);
    ownership.directory = S_ISDIR(info.st_mode);
    ownership.owner = static_cast<uint32_t>(info.st_uid);
    ownership.ownedBySelf = info.st_uid == ::geteuid();
    ownership.groupMayWrite = (info.st_mode & S_IWGRP) != 0;
    ownership.othersMayWrite = (info.st_mode & S_IWOTH) != 0;
}

// The directory and name that `path` (a Windows path) ends in: through the guard when it
// applies, else the host path as it stands.
int locate(std::u16string_view path, guard::Parent& at) {
    std::string hostPath;
    if (!toHostPath(path, hostPath)) {
        return ENOENT;
    }
    if (guard::applies()) {
        return guard::openParent(hostPath, at);
    }
    at.name = std::move(hostPath);
    return 0;
}

int statOf(std::u16string_view path, struct stat& info) {
    guard::Parent at;
    if (const int error = locate(path, at)) {
        return error;
    }
    return ::fstatat(at.directory.fd(), at.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 ? 0
                                                                                          : errno;
}

int changeOwner(std::u16string_view path, uid_t user, gid_t group) {
    guard::Parent at;
    if (const int error = locate(path, at)) {
        return error;
    }
    return ::fchownat(at.directory.fd(), at.name.c_str(), user, group, AT_SYMLINK_NOFOLLOW) == 0
               ? 0
               : errno;
}

}  // namespace

int ownershipOf(std::u16string_view path, Ownership& ownership) {
    struct stat info {};
    if (const int error = statOf(path, info)) {
        return error;
    }
    fill(info, ownership);
    return 0;
}

int ownershipOf(const File& file, Ownership& ownership) {
    struct stat info {};
    if (file.descriptor() < 0) {
        return EBADF;
    }
    if (::fstat(file.descriptor(), &info) != 0) {
        return errno;
    }
    fill(info, ownership);
    return 0;
}

int giveToAccount(std::u16string_view path, const Account& account) {
    return changeOwner(path, account.user, account.group);
}

int copyOwner(std::u16string_view from, std::u16string_view to) {
    struct stat info {};
    if (const int error = statOf(from, info)) {
        return error;
    }
    return changeOwner(to, info.st_uid, info.st_gid);
}

}  // namespace host

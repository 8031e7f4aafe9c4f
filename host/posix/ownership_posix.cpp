// Ownership from the file's status; handing over with lchown, which never follows a link.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "host/ownership.h"
#include "host/paths.h"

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

}  // namespace

int ownershipOf(std::u16string_view path, Ownership& ownership) {
    std::string hostPath;
    if (!toHostPath(path, hostPath)) {
        return ENOENT;
    }
    struct stat info {};
    if (::lstat(hostPath.c_str(), &info) != 0) {
        return errno;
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
    std::string hostPath;
    if (!toHostPath(path, hostPath)) {
        return ENOENT;
    }
    return ::lchown(hostPath.c_str(), account.user, account.group) == 0 ? 0 : errno;
}

int copyOwner(std::u16string_view from, std::u16string_view to) {
    std::string hostFrom;
    std::string hostTo;
    if (!toHostPath(from, hostFrom) || !toHostPath(to, hostTo)) {
        return ENOENT;
    }
    struct stat info {};
    if (::lstat(hostFrom.c_str(), &info) != 0) {
        return errno;
    }
    return ::lchown(hostTo.c_str(), info.st_uid, info.st_gid) == 0 ? 0 : errno;
}

}  // namespace host

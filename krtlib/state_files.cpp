/*
 * Decides whether a file or directory still counts as the service's own state. The public checks
 * fetch a host::Ownership, and judge turns the fetch error or the reason found by distrust into a
 * result code and a log line. IsOwnStateFile calls distrust directly, which is why it logs
 * nothing.
 */
#include "krtlib/state_files.h"

#include <cerrno>
#include <string>

#include "host/ownership.h"
#include "host/paths.h"
#include "host/text_encoding.h"
#include "krtlib/diagnostic_log.h"
#include "krtlib/result_codes.h"

namespace {

enum class Kind { File, Directory };

// Why `ownership` is not to be trusted, or nothing when it is.
std::u16string distrust(const host::Ownership& ownership, Kind kind, StateWriters writers) {
    // The first reason found is the one logged, so the tests run from what the object is to who
    // may write it.
    if (ownership.link)
        return u"it is a symbolic link";
    if (kind == Kind::File && !ownership.regular)
        return u"it is not a regular file";
    if (kind == Kind::Directory && !ownership.directory)
        return u"it is not a directory";
    if (!ownership.ownedBySelf)
        return u"it belongs to user " + host::ansiToWide(std::to_string(ownership.owner));
    if (ownership.othersMayWrite)
        return u"others may write it";
    if (ownership.groupMayWrite && writers != StateWriters::ServiceAndGroup)
        return u"its group may write it";
    return {};
}

int judge(int error, const host::Ownership& ownership, std::u16string_view path, Kind kind,
          StateWriters writers) {
    // A missing file or parent directory passes, so a caller may go on to create it. Any other
    // error refuses, because the ownership was then not read.
    if (error == ENOENT || error == ENOTDIR)
        return KRT_ERR_OK;
    std::u16string why =
        error != 0 ? u"its status cannot be read" : distrust(ownership, kind, writers);
    if (why.empty())
        return KRT_ERR_OK;
    const std::u16string shown(path);
    LOG_DIAGNOSTIC(u"State file %s refused: %s\n", shown.c_str(), why.c_str());
    return KRT_ERR_PERMISSIONS;
}

}  // namespace

int CheckStateFile(std::u16string_view path, StateWriters writers) {
    host::Ownership ownership;
    const int error = host::ownershipOf(path, ownership);
    return judge(error, ownership, path, Kind::File, writers);
}

int CheckStateFile(const host::File& file, std::u16string_view path, StateWriters writers) {
    host::Ownership ownership;
    const int error = host::ownershipOf(file, ownership);
    // For an open file ENOENT cannot mean that nothing is there; as EIO it is refused, where judge
    // would accept ENOENT.
    return judge(error == ENOENT ? EIO : error, ownership, path, Kind::File, writers);
}

bool IsOwnStateFile(const host::File& file) {
    host::Ownership ownership;
    return host::ownershipOf(file, ownership) == 0 &&
           distrust(ownership, Kind::File, StateWriters::ServiceOnly).empty();
}

int CheckStateDirectory(std::u16string_view path) {
    host::Ownership ownership;
    const int error = host::ownershipOf(path, ownership);
    return judge(error, ownership, path, Kind::Directory, StateWriters::ServiceOnly);
}

int CheckStateDirectories() {
    // The first refusal is returned, and the cache directory is then not looked at.
    if (int code = CheckStateDirectory(host::windowsDirectory()); code != KRT_ERR_OK)
        return code;
    return CheckStateDirectory(host::cacheDirectory());
}

bool CreateOwnerOnlyFile(std::u16string_view path) {
    std::unique_ptr<host::File> file;
    constexpr uint32_t kOwnerOnly = 0600;
    if (host::openFile(path, host::OpenMode::createNew(kOwnerOnly), host::Share::DenyNone, file) !=
        0)
        return false;
    // A failed close also answers false, although the file has been created by then.
    return file->close() == 0;
}

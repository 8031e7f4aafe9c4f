#include "krtlib/backup_area.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <optional>

#include "host/account.h"
#include "host/file_system.h"
#include "host/ownership.h"
#include "host/paths.h"
#include "host/system.h"
#include "host/text_encoding.h"
#include "host/windows_path.h"
#include "krtlib/file_operations.h"
#include "krtlib/transaction_journal.h"

namespace {

namespace wp = host::windows_path;

// How many names a backup directory tries in one place before giving up.
constexpr uint32_t kDirectoryAttempts = 1000;

// The temporary directory with a separator at its end, ready for a name.
std::u16string temporaryPlace() {
    std::u16string temporary = host::temporaryDirectory(u"");
    if (temporary.empty() || !wp::isSeparator(temporary.back())) {
        temporary += u'\\';
    }
    return temporary;
}

// The drive whose backups `path` needs: its root, or empty for Z: (the host's own root)
// and paths without a drive, whose backups go to the temporary directory.
std::u16string servedDrive(std::u16string_view path) {
    std::u16string root = wp::driveRoot(path);
    return root == u"Z:\\" ? std::u16string() : root;
}

// Makes the backup directory `directory`, owner-only. It is made with the service's rights
// (its users may not write a drive's root) and handed to the account whose transaction it
// is, whose own rights then move files into it and out again. 0 or the host error number;
// a directory that cannot be readied is removed again.
int makeBackupDirectory(const std::u16string& directory) {
    const host::Account* impersonated = host::impersonatedAccount();
    const std::optional<host::Account> account =
        impersonated != nullptr ? std::optional<host::Account>(*impersonated) : std::nullopt;
    const host::ServiceIdentity own;
    int error = host::makeDirectory(std::u16string_view(directory));
    if (error != 0) {
        return error;
    }
    error = host::changeMode(std::u16string_view(directory), tfs::kOwnerAll);
    if (error == 0 && account) {
        error = host::giveToAccount(std::u16string_view(directory), *account);
    }
    if (error != 0) {
        (void)host::removeDirectory(std::u16string_view(directory));
    }
    return error;
}

}  // namespace

bool BackupArea::IsReserved(std::u16string_view path) {
    const std::u16string_view prefix(kDirectoryPrefix);
    bool reserved = false;
    wp::forEachComponent(path.substr(wp::drivePart(path).size()),
                         [&](std::u16string_view component) {
                             reserved = reserved || component.substr(0, prefix.size()) == prefix;
                         });
    return reserved;
}

bool BackupArea::IsDirectoryName(const std::u16string& directory) {
    const size_t slash = wp::lastSeparator(directory);
    if (slash == std::u16string::npos) {
        return false;
    }
    const std::u16string_view name = std::u16string_view(directory).substr(slash + 1);
    const std::u16string_view prefix(kDirectoryPrefix);
    if (name.size() <= prefix.size() || name.substr(0, prefix.size()) != prefix ||
        name.find(u"..") != std::u16string_view::npos) {
        return false;
    }
    const std::u16string parent = directory.substr(0, slash + 1);
    return wp::isDriveRoot(parent) || parent == temporaryPlace();
}

int32_t BackupArea::DirectoryFor(std::u16string_view path, TransactionJournal* journal,
                                 std::u16string& directory) {
    if (const std::u16string* found = Find(path)) {
        directory = *found;
        return TFS_OK;
    }
    const std::u16string drive = servedDrive(path);
    if (int32_t code = make(drive, journal, directory); code != TFS_OK) {
        return code;
    }
    directories_.push_back({drive, directory});
    return TFS_OK;
}

std::u16string BackupArea::NewName(const std::u16string& directory) {
    return directory + u'\\' + host::ansiToWide(std::to_string(++names_));
}

int32_t BackupArea::make(const std::u16string& drive, TransactionJournal* journal,
                         std::u16string& directory) {
    static std::atomic<uint32_t> counter{0};
    const std::string process = std::to_string(host::processId()) + "-";
    int error = EEXIST;
    for (const std::u16string& place : {drive, temporaryPlace()}) {
        if (place.empty()) {
            continue;
        }
        error = EEXIST;
        for (uint32_t attempt = 0; error == EEXIST && attempt < kDirectoryAttempts; ++attempt) {
            directory =
                place + kDirectoryPrefix + host::ansiToWide(process + std::to_string(++counter));
            // A name nothing uses yet: under the operation lock no other transaction takes
            // it between the look and the make.
            host::FileStatus status;
            if (host::statLink(std::u16string_view(directory), status) == 0) {
                continue;
            }
            if (journal != nullptr) {
                JournalRecord record;
                record.type = JournalRecord::BackupDir;
                record.path = directory;
                if (int failed = journal->Append({record}); failed != 0) {
                    return tfs::fromErrno(failed);
                }
            }
            error = makeBackupDirectory(directory);
        }
        if (error == 0) {
            if (journal != nullptr) {
                places_.push_back(place);
            }
            return TFS_OK;
        }
    }
    return tfs::fromErrno(error);
}

void BackupArea::Adopt(const std::u16string& directory) {
    const std::u16string parent = directory.substr(0, wp::lastSeparator(directory) + 1);
    // A directory at Z:\ keeps "Z:\" as its drive, which no path is served from.
    directories_.push_back({wp::isDriveRoot(parent) ? wp::driveRoot(parent) : u"", directory});
}

const std::u16string* BackupArea::Find(std::u16string_view path) const {
    const std::u16string drive = servedDrive(path);
    const auto found =
        std::find_if(directories_.begin(), directories_.end(),
                     [&drive](const Directory& directory) { return directory.drive == drive; });
    return found != directories_.end() ? &found->path : nullptr;
}

bool BackupArea::Holds(const std::u16string& backup) const {
    return std::any_of(directories_.begin(), directories_.end(), [&backup](const Directory& d) {
        const std::u16string& directory = d.path;
        if (backup.size() <= directory.size() + 1 ||
            backup.compare(0, directory.size(), directory) != 0 ||
            backup[directory.size()] != u'\\') {
            return false;
        }
        const std::u16string_view name = std::u16string_view(backup).substr(directory.size() + 1);
        return std::all_of(name.begin(), name.end(),
                           [](char16_t c) { return c >= u'0' && c <= u'9'; });
    });
}

std::vector<std::u16string> BackupArea::Contents() const {
    std::vector<std::u16string> contents;
    for (const Directory& directory : directories_) {
        std::vector<std::u16string> names;
        if (host::listDirectory(std::u16string_view(directory.path), names) != 0) {
            continue;
        }
        for (const std::u16string& name : names) {
            contents.push_back(directory.path + u'\\' + name);
        }
    }
    return contents;
}

std::vector<BackupArea::Failure> BackupArea::RemoveDirectories() {
    const host::ServiceIdentity own;
    std::vector<Failure> failures;
    for (const Directory& directory : directories_) {
        if (int32_t code = tfs::removeDirectory(directory.path); code != TFS_OK) {
            failures.push_back({directory.path, code});
        }
    }
    directories_.clear();
    return failures;
}

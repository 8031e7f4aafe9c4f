/*
 * Keeps the feeds as sections of one ini file, and the last accepted index of a feed as a file in
 * a directory of its own. Names are lowered on the way in, so one spelling serves as section name,
 * lookup key and file name. Add, Remove, List and Accept take on the service's identity and pass
 * checkFile before they use the ini file, and Find is a search through what List returns.
 * CheckCallerMayChange must run with the caller's rights instead; Add and Remove do not call it,
 * so their caller has to ask it first.
 */
#include "krtlib/feed_list.h"

#include <cerrno>
#include <memory>
#include <string>

#include "common/ini_file.h"
#include "common/lower_case.h"
#include "common/url.h"
#include "host/account.h"
#include "host/file_replacement.h"
#include "host/file_system.h"
#include "host/text_encoding.h"
#include "host/windows_path.h"
#include "krtlib/configuration.h"
#include "krtlib/diagnostic_log.h"
#include "krtlib/result_codes.h"
#include "krtlib/state_files.h"

namespace {

constexpr size_t kMaxName = 32;

bool isNameCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-';
}

// At most 19 digits are taken because the largest such number, 9999999999999999999, is still below
// 2^64, so stoull cannot overflow and throw. Empty or other text gives nothing, which List turns
// into version 0.
std::optional<uint64_t> parseVersion(const std::string& text) {
    if (text.empty() || text.size() > 19 ||
        text.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    return std::stoull(text);
}

}  // namespace

FeedList::FeedList() {
    ok_ = configPath(u"vxqfeeds.ini", path_) == KRT_ERR_OK;
    WideString directory;
    // The second lookup is skipped when the first has failed; either failure leaves ok_ false, and
    // checkFile then stops the methods that use the files with KRT_ERR_INTERNAL.
    ok_ = ok_ && configPath(u"vxqfeeds", directory) == KRT_ERR_OK;
    directory_.assign(directory.view());
}

bool FeedList::IsValidName(std::string_view name) {
    // The name becomes a section name and, in AcceptedIndexPath, part of a file name, so no
    // separator or bracket may get through.
    if (name.empty() || name.size() > kMaxName || name == "." || name == "..")
        return false;
    for (char c : name) {
        if (!isNameCharacter(c))
            return false;
    }
    return true;
}

bool FeedList::IsValidUrl(std::string_view url) {
    if (IsLocal(url)) {
        const std::string_view path = url.substr(7);
        return path.size() >= 4 && host::windows_path::drivePart(path).size() == 2 &&
               (path[2] == '\\' || path[2] == '/') && (path.back() == '\\' || path.back() == '/') &&
               path.find_first_of(std::string_view("\0\r\n", 3)) == std::string_view::npos;
    }
    const bool network = url.rfind("http://", 0) == 0 || url.rfind("https://", 0) == 0;
    if (!network || url.back() != '/')
        return false;
    SplitUrl split;
    return splitUrl(std::string(url), "", 0, split) == URL_OK && !split.server.empty();
}

std::string FeedList::lowered(std::string_view name) const {
    std::string lower(name);
    for (char& c : lower)
        c = lowerCaseUnit(c);
    return lower;
}

int FeedList::checkFile() const {
    if (!ok_)
        return KRT_ERR_INTERNAL;
    return CheckStateFile(path_.view());
}

int FeedList::CheckCallerMayChange() const {
    const host::Account* account = host::impersonatedAccount();
    if (account == nullptr)
        return KRT_ERR_OK;
    if (!ok_)
        return KRT_ERR_INTERNAL;
    // Opening it with the caller's rights asks the system what the file allows.
    std::unique_ptr<host::File> file;
    // Nothing is written: the open alone gives the answer, and any failure to open counts as a
    // refusal. Taking a ServiceIdentity before this point would test the service's rights instead
    // of the caller's.
    const host::OpenMode mode = host::OpenMode::writeExisting().notFollowingLinks();
    if (host::openFile(path_.view(), mode, host::Share::DenyNone, file) == 0) {
        (void)file->close();
        return KRT_ERR_OK;
    }
    LOG_DIAGNOSTIC(u"Feeds: %s may not change the feed list\n",
                   host::ansiToWide(account->name).c_str());
    return KRT_ERR_PERMISSIONS;
}

int FeedList::Add(std::string_view name, std::string_view url) {
    if (!IsValidName(name) || !IsValidUrl(url))
        return KRT_ERR_ARGUMENT;
    const host::ServiceIdentity own;
    if (int code = checkFile(); code != KRT_ERR_OK)
        return code;
    const std::string path = host::wideToAnsi(path_.view());
    // Just the Url key is written, so the Version and Sha256 of an existing section stay and the
    // feed is still held to its accepted version at its new URL.
    return IniWriteString(lowered(name).c_str(), "Url", std::string(url).c_str(), path.c_str())
               ? KRT_ERR_OK
               : KRT_ERR_IO;
}

int FeedList::Remove(std::string_view name) {
    if (!IsValidName(name))
        return KRT_ERR_ARGUMENT;
    if (!Find(name))
        return KRT_ERR_NOTFOUND;
    const host::ServiceIdentity own;
    if (int code = checkFile(); code != KRT_ERR_OK)
        return code;
    (void)host::removeFile(std::u16string_view(AcceptedIndexPath(name)));
    const std::string path = host::wideToAnsi(path_.view());
    // A null key and value drop the whole section. The index file goes first: if this write then
    // fails, the feed stays listed without an index, which LoadFeedCatalog skips and a later
    // refresh can fetch again.
    return IniWriteString(lowered(name).c_str(), nullptr, nullptr, path.c_str()) ? KRT_ERR_OK
                                                                                 : KRT_ERR_IO;
}

// Appends to `feeds` without clearing it, and adds nothing when the file fails its check.
int FeedList::List(std::vector<FeedRecord>& feeds) const {
    const host::ServiceIdentity own;
    if (int code = checkFile(); code != KRT_ERR_OK)
        return code;
    const std::string path = host::wideToAnsi(path_.view());
    std::vector<std::string> names;
    (void)IniGetList(nullptr, nullptr, "", names, path.c_str());
    for (const std::string& name : names) {
        FeedRecord record;
        record.name = name;
        std::string version;
        (void)IniGetString(name.c_str(), "Url", "", record.url, path.c_str());
        (void)IniGetString(name.c_str(), "Version", "", version, path.c_str());
        (void)IniGetString(name.c_str(), "Sha256", "", record.acceptedSha256, path.c_str());
        // What does not read is no feed: a file changed by hand is never trusted further.
        if (!IsValidName(name) || !IsValidUrl(record.url))
            continue;
        record.acceptedVersion = parseVersion(version).value_or(0);
        feeds.push_back(std::move(record));
    }
    return KRT_ERR_OK;
}

std::optional<FeedRecord> FeedList::Find(std::string_view name) const {
    std::vector<FeedRecord> feeds;
    if (List(feeds) != KRT_ERR_OK)
        return std::nullopt;
    const std::string lower = lowered(name);
    for (FeedRecord& feed : feeds) {
        if (feed.name == lower)
            return std::move(feed);
    }
    return std::nullopt;
}

int FeedList::Accept(std::string_view name, uint64_t version, const std::string& sha256,
                     std::string_view bytes) {
    const host::ServiceIdentity own;
    if (int code = checkFile(); code != KRT_ERR_OK)
        return code;
    (void)host::makeDirectory(std::u16string_view(directory_));
    if (int code = CheckStateDirectory(directory_); code != KRT_ERR_OK)
        return code;
    // The index file is replaced before the record changes. Cut off in between while going from
    // version 5 to 6, the file holds 6 and the record says 5, which passes later because 6 is not
    // lower than 5. The other order would leave a record of 6 with a file of 5, refused as a
    // rollback.
    host::FileReplacement replacement(host::Durability::FileAndDirectory);
    if (replacement.begin(AcceptedIndexPath(name), 0600) != 0 || replacement.write(bytes) != 0 ||
        replacement.commit() != 0)
        return KRT_ERR_IO;
    const std::string path = host::wideToAnsi(path_.view());
    const std::string section = lowered(name);
    // The sum first: cut off between the two, the version stays the older one, which the
    // same index passes again, rather than a version that only other bytes would match.
    const bool written =
        IniWriteString(section.c_str(), "Sha256", sha256.c_str(), path.c_str()) &&
        IniWriteString(section.c_str(), "Version", std::to_string(version).c_str(), path.c_str());
    return written ? KRT_ERR_OK : KRT_ERR_IO;
}

std::u16string FeedList::AcceptedIndexPath(std::string_view name) const {
    // "Main" and "main" both give "main.idx" in the directory. `name` is not checked here, so it
    // must have passed IsValidName, as the names from List have.
    return directory_ + u"\\" + host::ansiToWide(lowered(name)) + u".idx";
}

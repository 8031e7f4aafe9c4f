// FeedList: the feeds this host installs from, and what it last accepted from each.
//
// The service's own state in the Windows directory: "vxqfeeds.ini", one section per feed
// named by the feed's name (lower case: 1 to 32 of a-z, 0-9, ".", "_" and "-"), with its
// Url (an http:// or https:// directory URL, ending in "/"), and the Version and Sha256
// of the last index accepted from it; the accepted index itself, as it was signed, is
// "vxqfeeds\<name>.idx" beside it. The accepted version only grows: the file is changed
// under the operation lock, by one holder at a time.
//
// Who may change the list: the service's own rights (the console's, or no logon), and an
// account that may write vxqfeeds.ini (an administrator grants a group by letting it
// write the file, as for the private registry). Reading it, refreshing it and installing
// from it are open to every account.
//
// Thread safety: one list is used by one thread; the files are read afresh by each.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/wide_string.h"

struct FeedRecord {
    std::string name;              // lower case
    std::string url;               // ending in "/"
    uint64_t acceptedVersion = 0;  // 0: nothing accepted yet
    std::string acceptedSha256;    // of the accepted index file
};

class FeedList {
  public:
    // Names where the list lives; ok() is false when the Windows directory is unknown.
    FeedList();

    [[nodiscard]] bool ok() const { return ok_; }
    // Whether `name` can name a feed (as written: upper case is lowered when stored).
    [[nodiscard]] static bool IsValidName(std::string_view name);
    // Whether `url` can be a feed's URL: http:// or https://, a host, ending in "/", no
    // control byte, space or byte above 0x7E; or file:// and a local directory with its
    // drive ("file://C:\\feeds\\main\\"), ending in "\\" or "/".
    [[nodiscard]] static bool IsValidUrl(std::string_view url);
    // Whether `url` names a local directory. A local feed is read with the service's own
    // rights, so only the service's own commands (the console's) read it: the refresh
    // of another account's command leaves its accepted index as it is, and its files
    // are not fetched for another account.
    [[nodiscard]] static bool IsLocal(std::string_view url) { return url.rfind("file://", 0) == 0; }

    // KRT_ERR_OK when the caller may change the list; else KRT_ERR_PERMISSIONS (logged).
    [[nodiscard]] int CheckCallerMayChange() const;
    // Adds the feed, or gives a feed of that name its new URL (what was accepted from it
    // stays). KRT_ERR_OK; KRT_ERR_ARGUMENT for a name or URL that cannot be; KRT_ERR_IO or
    // KRT_ERR_PERMISSIONS when the list cannot be written or is not the service's own.
    [[nodiscard]] int Add(std::string_view name, std::string_view url);
    // Removes the feed and its accepted index. KRT_ERR_OK; KRT_ERR_NOTFOUND; as Add.
    [[nodiscard]] int Remove(std::string_view name);
    // The feeds in the order of their names. KRT_ERR_OK, or the failure of the file.
    [[nodiscard]] int List(std::vector<FeedRecord>& feeds) const;
    // One feed, or nothing.
    [[nodiscard]] std::optional<FeedRecord> Find(std::string_view name) const;

    // Records `bytes` (the whole signed index file) as the accepted index of `name`, of
    // `version` with the SHA-256 `sha256`. KRT_ERR_OK, or the failure of a file.
    [[nodiscard]] int Accept(std::string_view name, uint64_t version, const std::string& sha256,
                             std::string_view bytes);
    // The path of the accepted index of `name` (it may not exist).
    [[nodiscard]] std::u16string AcceptedIndexPath(std::string_view name) const;

  private:
    [[nodiscard]] std::string lowered(std::string_view name) const;
    [[nodiscard]] int checkFile() const;

    WideString path_;
    std::u16string directory_;  // of the accepted indexes
    bool ok_ = false;
};

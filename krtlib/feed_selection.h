// FeedCatalog and the selections of get and upgrade: which package files of the feeds'
// accepted indexes an install by name takes.
//
// A catalog holds the offers of every feed's index that match this host's platform. A
// get takes, for each name, its newest version (in the feed named after "@", when one
// is), and for each dependency that is not installed at the version it names (versions
// match exactly, as for any install) the offer of that very version, and so on down; an
// upgrade takes, for each installed package (or each named one), the newest version the
// feeds offer when it is newer than the installed one, with its dependencies the same
// way. Names are matched as the database matches them; versions are ordered by
// CompareVersions.
//
// Thread safety: a catalog and its selections are used by one thread.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "krtlib/feed_index.h"
#include "krtlib/krt_result.h"

// One package file of one feed.
struct FeedOffer {
    std::string feed;
    const FeedEntry* entry = nullptr;  // in the catalog's copy of the feed's index
    std::u16string name;
    std::u16string version;
    std::u16string description;
};

class FeedCatalog {
  public:
    // Adds the offers of `index` of `feed` that match this host's platform.
    void Add(const std::string& feed, FeedIndex index);

    // The newest offer of `name` (of `feed` only, when it is not empty), or null.
    [[nodiscard]] const FeedOffer* Newest(std::u16string_view name,
                                          const std::string& feed = "") const;
    // An offer of exactly `version` of `name` (of the feed listed first), or null.
    [[nodiscard]] const FeedOffer* Exact(std::u16string_view name,
                                         std::u16string_view version) const;
    // Every offer, by name, newest version first.
    [[nodiscard]] std::vector<const FeedOffer*> All() const;
    [[nodiscard]] size_t size() const { return offers_.size(); }

  private:
    std::vector<std::unique_ptr<FeedIndex>> indexes_;
    std::vector<FeedOffer> offers_;
};

// What is installed: name -> version.
using InstalledVersions = std::map<std::u16string, std::u16string>;

// A request of get: a name and, after "@", the feed it must come from.
struct FeedRequest {
    std::u16string name;
    std::string feed;
};
[[nodiscard]] FeedRequest parseFeedRequest(std::u16string_view item);

// The offers a get of `requests` installs, in `chosen` (each name once). KRT_ERR_OK, or
// the last failure with its records: KRT_ERR_NOTFOUND (7, name, -, feed, -, 0) for a name
// no feed offers; KRT_ERR_DEPENDENCY (12, name, version, -, -, 0) for a dependency that
// is neither installed nor offered at its version.
[[nodiscard]] int SelectForGet(const FeedCatalog& catalog, const InstalledVersions& installed,
                               const std::vector<FeedRequest>& requests, KRTResultList& results,
                               std::vector<const FeedOffer*>& chosen);

// The offers an upgrade of `names` (empty: everything installed) installs. KRT_ERR_OK
// (also with nothing to do), or as SelectForGet; a named package that is not installed is
// KRT_ERR_NOTFOUND (7, name, -, -, -, 0).
[[nodiscard]] int SelectForUpgrade(const FeedCatalog& catalog, const InstalledVersions& installed,
                                   const std::vector<std::u16string>& names, KRTResultList& results,
                                   std::vector<const FeedOffer*>& chosen);

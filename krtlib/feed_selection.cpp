/*
 * Flattens the feeds' indexes into one list of offers, then picks from it what a get or an upgrade
 * installs. Add keeps an index and appends an offer for each of its entries that fits the host;
 * Newest and Exact scan that list in the order it was filled. Both selections share a Chooser,
 * which appends an offer and then follows its dependencies depth first, recording failures as it
 * goes. The chosen pointers lead into the catalog's own vector, so the catalog must be filled
 * before a selection starts, and must stay unchanged and alive while the selection is used.
 */
#include "krtlib/feed_selection.h"

#include <algorithm>
#include <memory>

#include "common/lower_case.h"
#include "host/text_encoding.h"
#include "krtlib/compare_versions.h"
#include "krtlib/header_entries.h"
#include "krtlib/package_header.h"
#include "krtlib/result_codes.h"

namespace {

bool sameName(std::u16string_view a, std::u16string_view b) {
    return equalIgnoringCase<char16_t>(a, b);
}

// Compares lowered code units, so "alpha" sorts before "Beta", although a plain comparison would
// put the capital first.
bool lessIgnoringCase(std::u16string_view a, std::u16string_view b) {
    return std::lexicographical_compare(
        a.begin(), a.end(), b.begin(), b.end(),
        [](char16_t x, char16_t y) { return lowerCaseUnit(x) < lowerCaseUnit(y); });
}

// An absent value reads as empty.
std::u16string orEmpty(const char16_t* text) {
    return text != nullptr ? std::u16string(text) : std::u16string();
}

int compare(const std::u16string& a, const std::u16string& b) {
    return CompareVersions(a.c_str(), b.c_str());
}

// The installed version of `name`, or null.
const std::u16string* installedVersion(const InstalledVersions& installed,
                                       std::u16string_view name) {
    // A scan rather than a map lookup: the map orders its keys by exact case, so find() would miss
    // "Tool" when asked for "tool".
    for (const auto& [installedName, version] : installed) {
        if (sameName(installedName, name))
            return &version;
    }
    return nullptr;
}

// Chooses offers with the dependencies they need, each name once.
class Chooser {
  public:
    Chooser(const FeedCatalog& catalog, const InstalledVersions& installed, KRTResultList& results,
            std::vector<const FeedOffer*>& chosen)
        : catalog_(catalog), installed_(installed), results_(results), chosen_(chosen) {}

    // The offer is appended before its dependencies are followed, which ends cycles: when A needs
    // B and B needs A, the second visit to A finds it chosen and returns. Dependencies therefore
    // follow the offer that first needed them. A failure takes nothing back out of the list, so
    // callers must go by the result, not by what was chosen.
    void take(const FeedOffer& offer) {
        if (isChosen(offer.name))
            return;
        chosen_.push_back(&offer);
        DependencyEntryList dependencies;
        PackageHeader header(offer.entry->header.get());
        if (header.GetDependencies(dependencies) != KRT_ERR_OK) {
            fail(KRT_ERR_CORRUPT, offer.name.c_str(), offer.version.c_str());
            return;
        }
        for (const DependencyEntry* dependency : dependencies)
            need(std::u16string(dependency->Name.view()),
                 std::u16string(dependency->Version.view()));
    }

    // Records the failure and lets the selection go on, so one run can report several; a later
    // code replaces an earlier one. An empty feed name is passed as null.
    void fail(int code, const char16_t* name, const char16_t* version, const char* feed = "") {
        const std::u16string wideFeed = host::ansiToWide(feed);
        (void)results_.add(KRT_RESULT(code, name, version,
                                      wideFeed.empty() ? nullptr : wideFeed.c_str(), nullptr, 0));
        result_ = code;
    }

    [[nodiscard]] int result() const { return result_; }

  private:
    bool isChosen(std::u16string_view name) const {
        return std::any_of(chosen_.begin(), chosen_.end(),
                           [&](const FeedOffer* offer) { return sameName(offer->name, name); });
    }

    // A version installed under this name settles the need only when it compares equal: with 1.2
    // installed and 1.3 needed, the offer of 1.3 is still looked up.
    void need(const std::u16string& name, const std::u16string& version) {
        const std::u16string* have = installedVersion(installed_, name);
        if (have != nullptr && compare(*have, version) == 0)
            return;
        if (isChosen(name))
            return;  // the selection's own check reports a version that does not fit
        if (const FeedOffer* offer = catalog_.Exact(name, version))
            take(*offer);
        else
            fail(KRT_ERR_DEPENDENCY, name.c_str(), version.c_str());
    }

    const FeedCatalog& catalog_;
    const InstalledVersions& installed_;
    KRTResultList& results_;
    std::vector<const FeedOffer*>& chosen_;
    int result_ = KRT_ERR_OK;
};

}  // namespace

void FeedCatalog::Add(const std::string& feed, FeedIndex index) {
    // Held by pointer so that the index keeps its address when the vector grows; the offers point
    // at entries inside it.
    indexes_.push_back(std::make_unique<FeedIndex>(std::move(index)));
    for (const FeedEntry& entry : indexes_.back()->entries) {
        PackageHeader header(entry.header.get());
        if (!header.MatchesPlatform())
            continue;
        offers_.push_back(FeedOffer{feed, &entry, orEmpty(header.GetName()),
                                    orEmpty(header.GetVersion()),
                                    orEmpty(header.GetDescription())});
    }
}

// Only a strictly greater version replaces the candidate, so among equal versions the feed added
// first wins: 1.0 from a, then 2.0 from b and c, gives b's offer. The feed name is compared with
// exact case.
const FeedOffer* FeedCatalog::Newest(std::u16string_view name, const std::string& feed) const {
    const FeedOffer* newest = nullptr;
    for (const FeedOffer& offer : offers_) {
        if (!sameName(offer.name, name) || (!feed.empty() && offer.feed != feed))
            continue;
        if (newest == nullptr || compare(offer.version, newest->version) > 0)
            newest = &offer;
    }
    return newest;
}

const FeedOffer* FeedCatalog::Exact(std::u16string_view name, std::u16string_view version) const {
    for (const FeedOffer& offer : offers_) {
        if (sameName(offer.name, name) &&
            CompareVersions(offer.version.c_str(), std::u16string(version).c_str()) == 0)
            return &offer;
    }
    return nullptr;
}

std::vector<const FeedOffer*> FeedCatalog::All() const {
    std::vector<const FeedOffer*> all;
    for (const FeedOffer& offer : offers_)
        all.push_back(&offer);
    // Names differing only in case count as one package and go on to the version comparison. Being
    // stable, the sort leaves equal versions in the order their feeds were added.
    std::stable_sort(all.begin(), all.end(), [](const FeedOffer* a, const FeedOffer* b) {
        if (!sameName(a->name, b->name))
            return lessIgnoringCase(a->name, b->name);
        return compare(a->version, b->version) > 0;
    });
    return all;
}

// Splits at the last "@" and lowers the feed: "a@b@Main" gives the name "a@b" and the feed "main".
// "tool@" gives an empty feed, which Newest takes as no restriction.
FeedRequest parseFeedRequest(std::u16string_view item) {
    const size_t at = item.rfind(u'@');
    if (at == std::u16string_view::npos)
        return FeedRequest{std::u16string(item), ""};
    std::string feed = host::wideToAnsi(item.substr(at + 1));
    for (char& c : feed)
        c = lowerCaseUnit(c);
    return FeedRequest{std::u16string(item.substr(0, at)), feed};
}

// Requests are taken in order and the first choice of a name stands: if "tool" was already taken
// as a dependency, a later request for it adds nothing, even when its newest version differs.
// Offers already in `chosen` count as taken too, since the list is not cleared.
int SelectForGet(const FeedCatalog& catalog, const InstalledVersions& installed,
                 const std::vector<FeedRequest>& requests, KRTResultList& results,
                 std::vector<const FeedOffer*>& chosen) {
    Chooser chooser(catalog, installed, results, chosen);
    for (const FeedRequest& request : requests) {
        if (const FeedOffer* offer = catalog.Newest(request.name, request.feed))
            chooser.take(*offer);
        else
            chooser.fail(KRT_ERR_NOTFOUND, request.name.c_str(), nullptr, request.feed.c_str());
    }
    return chooser.result();
}

int SelectForUpgrade(const FeedCatalog& catalog, const InstalledVersions& installed,
                     const std::vector<std::u16string>& names, KRTResultList& results,
                     std::vector<const FeedOffer*>& chosen) {
    Chooser chooser(catalog, installed, results, chosen);
    // A package that no feed offers, or offers only at the same or an older version, is passed
    // over without a record. This is what makes an upgrade with nothing to do succeed.
    const auto upgrade = [&](const std::u16string& name, const std::u16string& version) {
        const FeedOffer* offer = catalog.Newest(name);
        if (offer != nullptr && compare(offer->version, version) > 0)
            chooser.take(*offer);
    };
    if (names.empty()) {
        for (const auto& [name, version] : installed)
            upgrade(name, version);
    }
    // Runs only for named packages, as an empty list was served above. The installed version is
    // looked up first because the upgrade is measured against it.
    for (const std::u16string& name : names) {
        if (const std::u16string* version = installedVersion(installed, name))
            upgrade(name, *version);
        else
            chooser.fail(KRT_ERR_NOTFOUND, name.c_str(), nullptr);
    }
    return chooser.result();
}

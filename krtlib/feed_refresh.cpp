/*
 * Brings the feeds' indexes up to date and loads the accepted ones for use. RefreshFeeds works
 * under the operation lock: for each chosen feed, refreshOne downloads the index to a temporary
 * file, has CheckFeedIndex judge it against the version and sum in the feed's record, and hands
 * the checked bytes to FeedList::Accept. LoadFeedCatalog later reads those stored files without
 * fetching and checks them again before they enter the catalog. In both, one failing feed does not
 * stop the others; its failure goes into the results, and the last failure becomes the return
 * value.
 */
#include "krtlib/feed_refresh.h"

#include <memory>
#include <string>
#include <vector>

#include "common/http_client.h"
#include "common/proxy_settings.h"
#include "host/account.h"
#include "host/file_system.h"
#include "host/system.h"
#include "host/text_encoding.h"
#include "krtlib/daemon_settings.h"
#include "krtlib/diagnostic_log.h"
#include "krtlib/feed_list.h"
#include "krtlib/operation_lock.h"
#include "krtlib/result_codes.h"
#include "krtlib/state_files.h"

namespace {

std::u16string wide(const std::string& text) {
    return host::ansiToWide(text);
}

void record(KRTResultList& results, int code, const FeedRecord& feed, const std::string& version,
            int32_t packages) {
    (void)results.add(KRT_RESULT(code, wide(feed.name).c_str(),
                                 version.empty() ? nullptr : wide(version).c_str(),
                                 wide(feed.url).c_str(), nullptr, packages));
}

// Fetches, checks and records the index of `feed`; its record's code.
int refreshOne(FeedList& list, const FeedRecord& feed, KRTResultList& results) {
    // The download goes beside the accepted index, "main.idx.new" next to "main.idx", so a failed
    // fetch or a refused index leaves the accepted one untouched.
    const std::u16string fetched = list.AcceptedIndexPath(feed.name) + u".new";
    ProxySettings settings = readProxySettings(daemonIniBesideProgram().c_str());
    settings.sameServerOnly = true;
    // The same limit CheckFeedIndex sets, 64 MiB or 67108864 bytes: a larger file would be refused
    // after the download anyway.
    settings.maxBytes = kMaxFeedIndexBytes;
    FetchReport report;
    // A plain join works because IsValidUrl lets no URL into the list that does not end in a
    // separator.
    const std::string url = feed.url + "vxqfeed.xml";
    const std::u16string directory = fetched.substr(0, fetched.rfind(u'\\'));
    (void)host::makeDirectory(std::u16string_view(directory));
    // The fetch fills a file that is the service's alone until it has been checked.
    (void)host::removeFile(std::u16string_view(fetched));
    // The order matters: the directory is checked before a file is made in it, and the file exists
    // with its owner-only rights before the fetch writes to it. A failure of any of the three is
    // recorded as KRT_ERR_NOTFOUND.
    if (CheckStateDirectory(directory) != KRT_ERR_OK || !CreateOwnerOnlyFile(fetched) ||
        fetchUrl(url, host::wideToAnsi(fetched), settings, nullptr, 0, &report) != FETCH_OK) {
        LOG_DIAGNOSTIC(u"Feed %s: cannot fetch %s: %s\n", wide(feed.name).c_str(),
                       wide(url).c_str(), wide(report.failure).c_str());
        record(results, KRT_ERR_NOTFOUND, feed, "", 0);
        return KRT_ERR_NOTFOUND;
    }
    // What is recorded is the very bytes the check read.
    const FeedCheck check = CheckFeedIndex(host::wideToAnsi(fetched).c_str(), feed.acceptedVersion,
                                           feed.acceptedSha256, host::utcSeconds());
    (void)host::removeFile(std::u16string_view(fetched));
    if (check.trust != FeedTrust::Accepted) {
        LOG_DIAGNOSTIC(u"Feed %s: index refused: %s\n", wide(feed.name).c_str(),
                       wide(check.reason).c_str());
        record(results, KRT_ERR_BADSIG, feed, "", 0);
        return KRT_ERR_BADSIG;
    }
    // With version 7 accepted, an index of version 6 does not get this far. The same version 7
    // file does, and is simply stored again with the same sum and version.
    if (int code = list.Accept(feed.name, check.index->version, check.sha256, check.bytes);
        code != KRT_ERR_OK) {
        record(results, code, feed, "", 0);
        return code;
    }
    // The cast cannot overflow: an index of at most 64 MiB has fewer than 2^31 bytes, and so fewer
    // entries than that.
    record(results, KRT_ERR_OK, feed, std::to_string(check.index->version),
           static_cast<int32_t>(check.index->entries.size()));
    return KRT_ERR_OK;
}

}  // namespace

int RefreshFeeds(const std::string& name, KRTResultList& results) {
    OperationLock lock;
    if (int code = lock.acquire(); code != KRT_ERR_OK)
        return code;
    // This must be asked before `own` takes effect, because afterwards the thread no longer acts
    // as the caller.
    const bool ownRights = host::impersonatedAccount() == nullptr;
    const host::ServiceIdentity own;
    FeedList list;
    std::vector<FeedRecord> feeds;
    if (int code = list.List(feeds); code != KRT_ERR_OK)
        return code;
    int result = KRT_ERR_OK;
    // An empty `name` means all feeds, so an empty list is then a success and not
    // KRT_ERR_NOTFOUND. Otherwise the comparison below is exact, and `name` has to come in the
    // lower case the list stores.
    bool found = name.empty();
    for (const FeedRecord& feed : feeds) {
        if (!name.empty() && feed.name != name)
            continue;
        found = true;
        if (FeedList::IsLocal(feed.url) && !ownRights) {
            LOG_DIAGNOSTIC(
                u"Feed %s: a local feed is refreshed by the service's own commands "
                u"only; its accepted index stays\n",
                wide(feed.name).c_str());
            // The feed counts as found, but it gets no entry in the results and does not change
            // the return value.
            continue;
        }
        if (int code = refreshOne(list, feed, results); code != KRT_ERR_OK)
            result = code;
    }
    if (!found) {
        (void)results.add(
            KRT_RESULT(KRT_ERR_NOTFOUND, wide(name).c_str(), nullptr, nullptr, nullptr, 0));
        result = KRT_ERR_NOTFOUND;
    }
    (void)lock.release();
    return result;
}

int LoadFeedCatalog(FeedCatalog& catalog, KRTResultList& results) {
    const host::ServiceIdentity own;
    FeedList list;
    std::vector<FeedRecord> feeds;
    if (int code = list.List(feeds); code != KRT_ERR_OK)
        return code;
    int result = KRT_ERR_OK;
    for (const FeedRecord& feed : feeds) {
        const std::u16string path = list.AcceptedIndexPath(feed.name);
        host::FileStatus status;
        // A feed with nothing accepted, or whose index file is gone, is passed over without an
        // error; it offers nothing until a refresh stores an index.
        if (feed.acceptedVersion == 0 || host::statLink(std::u16string_view(path), status) != 0)
            continue;
        // Read only as the service's own file: nothing else is ever opened there.
        if (CheckStateFile(std::u16string_view(path)) != KRT_ERR_OK) {
            record(results, KRT_ERR_PERMISSIONS, feed, "", 0);
            result = KRT_ERR_PERMISSIONS;
            continue;
        }
        // Passing once is not enough: the index may have expired since it was accepted, or the
        // trusted keys may have changed. At the recorded version the file must also still match
        // the recorded sum.
        FeedCheck check = CheckFeedIndex(host::wideToAnsi(path).c_str(), feed.acceptedVersion,
                                         feed.acceptedSha256, host::utcSeconds());
        if (check.trust != FeedTrust::Accepted) {
            LOG_DIAGNOSTIC(u"Feed %s: accepted index no longer passes: %s\n",
                           wide(feed.name).c_str(), wide(check.reason).c_str());
            record(results, KRT_ERR_BADSIG, feed, "", 0);
            result = KRT_ERR_BADSIG;
            continue;
        }
        // The index is present whenever the trust is Accepted, so it can be moved out here. The
        // catalog may hold some feeds even when the return value is a failure.
        catalog.Add(feed.name, std::move(*check.index));
    }
    return result;
}

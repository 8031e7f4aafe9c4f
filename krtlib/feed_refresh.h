// The feeds' indexes: fetched and accepted (refresh), and read back as a catalog.
//
// A refresh fetches "vxqfeed.xml" from each feed's URL with the download settings of
// vxqkrtd.ini, following redirections on the feed's own server only and taking no more
// than kMaxFeedIndexBytes, into the service's feeds directory; checks it (feed_index.h)
// against what was accepted from that feed; and records it when it is accepted. The
// checks and records happen under the operation lock, so the accepted version only
// grows.
//
// Thread safety: as the operation entry points: any thread, the lock serialises them.
#pragma once

#include <string>

#include "krtlib/feed_selection.h"
#include "krtlib/krt_result.h"

// Refreshes every feed, or only `name` when it is not empty. One record per feed:
// (0, name, version, url, -, packages) when accepted (also an index that has not
// changed); (KRT_ERR_BADSIG, name, -, url, -, 0) when refused, the check that failed in
// the log; (KRT_ERR_NOTFOUND, name, -, url, -, 0) when it cannot be fetched. Answers 0 or
// the last failure; KRT_ERR_NOTFOUND with a record for a name that is no feed; the
// lock's failure.
[[nodiscard]] int RefreshFeeds(const std::string& name, KRTResultList& results);

// The offers of every feed's accepted index, each checked again as it is read (its
// signature with today's keys, and its expiry). A feed without an accepted index adds
// nothing; one whose index no longer passes gives (KRT_ERR_BADSIG, name, -, url, -, 0),
// logged, and adds nothing. Answers 0 or the last failure.
[[nodiscard]] int LoadFeedCatalog(FeedCatalog& catalog, KRTResultList& results);

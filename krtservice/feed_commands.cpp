#include "krtservice/feed_commands.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "common/command_server.h"
#include "common/ini_file.h"
#include "common/ordered_task_pool.h"
#include "host/account.h"
#include "host/text_encoding.h"
#include "krtlib/console_progress_bar.h"
#include "krtlib/daemon_settings.h"
#include "krtlib/diagnostic_log.h"
#include "krtlib/feed_list.h"
#include "krtlib/feed_refresh.h"
#include "krtlib/feed_selection.h"
#include "krtlib/krt_api.h"
#include "krtlib/result_codes.h"
#include "krtlib/signatures.h"
#include "krtservice/package_cache.h"

namespace {

constexpr int kDefaultDownloads = 4;

std::u16string wide(const std::string& text) {
    return host::ansiToWide(text);
}

// Splits the command's arguments and hands them to `body`, which replies; as the
// package commands do.
template <class Body>
int withItems(ReplyTarget target, const char* text, size_t wordLength, Body body) {
    if (text == nullptr || *text == '\0')
        return 0;
    WideSplitStringList arguments;
    if (!splitArguments(text, wordLength, arguments)) {
        sendReply(target, KRT_ERR_MEMORY, nullptr);
        return 1;
    }
    std::vector<std::u16string> items;
    for (const char16_t* item : arguments) {
        if (*item != u'\0')
            items.emplace_back(item);
    }
    body(items);
    return 1;
}

// The installed packages, by name.
int installedVersions(InstalledVersions& installed) {
    KRTResultList results;
    const int code = KRT::Query(nullptr, results);
    for (const KRTResult* record : results) {
        if (record->code == KRT_ERR_OK)
            installed[std::u16string(record->name.view())] = std::u16string(record->version.view());
    }
    return code;
}

// Only the failures of a refresh belong in the reply of a command that goes on.
void keepFailures(const KRTResultList& from, KRTResultList& to) {
    for (const KRTResult* record : from) {
        if (record->code != KRT_ERR_OK)
            (void)to.add(*record);
    }
}

// Where the file of `offer` is on the network.
std::string urlOf(const FeedOffer& offer) {
    const std::optional<FeedRecord> feed = FeedList().Find(offer.feed);
    if (!feed)
        return {};
    // The file name's grammar leaves nothing to encode but what a URL may not carry; a
    // local one is a path.
    std::string url = feed->url;
    if (FeedList::IsLocal(url))
        return url + host::wideToAnsi(offer.entry->file);
    for (unsigned char c : host::wideToAnsi(offer.entry->file)) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                           (c >= '0' && c <= '9') ||
                           std::string_view("-._~/").find(c) != std::string_view::npos;
        if (plain) {
            url += static_cast<char>(c);
        } else {
            static const char digits[] = "0123456789ABCDEF";
            url += '%';
            url += digits[c >> 4];
            url += digits[c & 15];
        }
    }
    return url;
}

int downloadThreads() {
    const int value =
        IniGetInt("Feeds", "Downloads", kDefaultDownloads, daemonIniBesideProgram().c_str());
    return std::clamp(value, 1, 32);
}

// The cached files of `offers`, fetched where missing, several at once. KRT_ERR_OK, or
// KRT_ERR_NOTFOUND with a record (7, name, version, url, -, 0) for each that failed.
int cachedFiles(const std::vector<const FeedOffer*>& offers, std::vector<std::u16string>& files,
                KRTResultList& results) {
    const PackageCache cache;
    files.assign(offers.size(), std::u16string());
    std::vector<std::string> urls(offers.size());
    std::vector<std::string> failures(offers.size());
    const bool ownRights = host::impersonatedAccount() == nullptr;
    {
        // The workers start with the service's rights, which are theirs alone.
        const host::ServiceIdentity own;
        const int threads = downloadThreads();
        OrderedTaskPool pool(threads, static_cast<size_t>(threads));
        size_t taken = 0;
        const auto takeOne = [&] {
            (void)pool.take();
            ++taken;
        };
        for (size_t i = 0; i < offers.size(); ++i) {
            const FeedEntry& entry = *offers[i]->entry;
            urls[i] = urlOf(*offers[i]);
            if (std::optional<std::u16string> cached = cache.Find(entry.sha256, entry.size)) {
                files[i] = *cached;
                pool.addAnswer(0);
            } else if (FeedList::IsLocal(urls[i]) && !ownRights) {
                failures[i] =
                    "a local feed's files are fetched for the service's own commands only";
                pool.addAnswer(1);
            } else {
                if (pool.full())
                    takeOne();
                pool.add([&, i] {
                    const FeedEntry& fetched = *offers[i]->entry;
                    return cache.Fetch(urls[i], fetched.sha256, fetched.size, files[i], failures[i])
                               ? 0
                               : 1;
                });
            }
            while (pool.full())
                takeOne();
        }
        while (!pool.empty())
            takeOne();
        cache.Trim(files);
    }
    int result = KRT_ERR_OK;
    for (size_t i = 0; i < offers.size(); ++i) {
        if (!files[i].empty())
            continue;
        LOG_DIAGNOSTIC(u"Cannot fetch %s: %s\n", wide(urls[i]).c_str(), wide(failures[i]).c_str());
        (void)results.add(KRT_RESULT(KRT_ERR_NOTFOUND, offers[i]->name.c_str(),
                                     offers[i]->version.c_str(), wide(urls[i]).c_str(), nullptr,
                                     0));
        result = KRT_ERR_NOTFOUND;
    }
    return result;
}

// Fetches and installs `offers` in one install transaction for the command `text`, and
// replies.
void installOffers(ReplyTarget target, const char* text,
                   const std::vector<const FeedOffer*>& offers, KRTResultList& results) {
    std::vector<std::u16string> files;
    int code = cachedFiles(offers, files, results);
    WideStringList list;
    PinnedFiles pins;
    if (code == KRT_ERR_OK) {
        for (const std::u16string& file : files) {
            int gate = acceptPackage(file.c_str(), pins);
            if (gate == KRT_ERR_OK && list.append(file.c_str()) != StatusCode::Ok)
                gate = KRT_ERR_MEMORY;
            if (gate != KRT_ERR_OK) {
                (void)results.add(KRT_RESULT(gate, nullptr, nullptr, file.c_str(), nullptr, 0));
                code = gate;
            }
        }
    }
    if (code == KRT_ERR_OK) {
        // The cache's files are known by their SHA-256.
        HistoryRequest history = historyRequest(text);
        for (size_t i = 0; i < files.size(); ++i)
            history.sha256[files[i]] = offers[i]->entry->sha256;
        auto bar = target == ConsoleTarget ? std::make_unique<ConsoleProgressBar>(stdout) : nullptr;
        code = KRT::Install(list, results, bar.get(), &pins, &history);
    }
    // Records name the file's URL, not its place in the cache.
    for (KRTResult* record : results) {
        for (size_t i = 0; i < files.size(); ++i) {
            if (!files[i].empty() && record->file.view() == std::u16string_view(files[i]))
                record->file = WideString(wide(urlOf(*offers[i])).c_str());
        }
    }
    sendReply(target, code, &results);
}

using Clock = std::chrono::steady_clock;

int millisecondsSince(Clock::time_point start) {
    return static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// Refreshes every feed and reads the catalog; false with the reply sent when that fails.
bool freshCatalog(ReplyTarget target, FeedCatalog& catalog, InstalledVersions& installed,
                  KRTResultList& results) {
    const Clock::time_point start = Clock::now();
    KRTResultList refreshed;
    int code = RefreshFeeds("", refreshed);
    keepFailures(refreshed, results);
    const int refreshing = millisecondsSince(start);
    if (code == KRT_ERR_OK)
        code = LoadFeedCatalog(catalog, results);
    if (code == KRT_ERR_OK)
        code = installedVersions(installed);
    if (code != KRT_ERR_OK) {
        sendReply(target, code, &results);
        return false;
    }
    LOG_DIAGNOSTIC(u"Feeds: %d offers, %d installed; refreshed in %d ms, read in %d ms\n",
                   static_cast<int>(catalog.size()), static_cast<int>(installed.size()), refreshing,
                   millisecondsSince(start) - refreshing);
    return true;
}

// Logs what a selection chose and how long it took since `start`.
void logSelection(const std::vector<const FeedOffer*>& chosen, Clock::time_point start) {
    LOG_DIAGNOSTIC(u"Feeds: %d package files chosen in %d ms\n", static_cast<int>(chosen.size()),
                   millisecondsSince(start));
}

int addFeedCommand(ReplyTarget target, const char* text) {
    return withItems(target, text, 7, [target](const std::vector<std::u16string>& items) {
        KRTResultList results;
        FeedList list;
        int code = items.size() == 2 ? list.CheckCallerMayChange() : KRT_ERR_ARGUMENT;
        if (code == KRT_ERR_OK)
            code = list.Add(host::wideToAnsi(items[0]), host::wideToAnsi(items[1]));
        if (!items.empty())
            (void)results.add(KRT_RESULT(code, items[0].c_str(), nullptr,
                                         items.size() > 1 ? items[1].c_str() : nullptr, nullptr,
                                         0));
        sendReply(target, code, &results);
    });
}

int delFeedCommand(ReplyTarget target, const char* text) {
    return withItems(target, text, 7, [target](const std::vector<std::u16string>& items) {
        KRTResultList results;
        FeedList list;
        int code = items.size() == 1 ? list.CheckCallerMayChange() : KRT_ERR_ARGUMENT;
        if (code == KRT_ERR_OK)
            code = list.Remove(host::wideToAnsi(items[0]));
        if (!items.empty())
            (void)results.add(KRT_RESULT(code, items[0].c_str(), nullptr, nullptr, nullptr, 0));
        sendReply(target, code, &results);
    });
}

int feedsCommand(ReplyTarget target, const char* text) {
    std::vector<FeedRecord> feeds;
    const int code = FeedList().List(feeds);
    KRTResultList results;
    for (const FeedRecord& feed : feeds) {
        const std::string version =
            feed.acceptedVersion > 0 ? std::to_string(feed.acceptedVersion) : std::string();
        (void)results.add(KRT_RESULT(KRT_ERR_OK, wide(feed.name).c_str(),
                                     version.empty() ? nullptr : wide(version).c_str(),
                                     wide(feed.url).c_str(), nullptr, 0));
    }
    (void)text;
    sendReply(target, code, &results);
    return 1;
}

int refreshCommand(ReplyTarget target, const char* text) {
    return withItems(target, text, 7, [target](const std::vector<std::u16string>& items) {
        KRTResultList results;
        const int code =
            RefreshFeeds(items.empty() ? std::string() : host::wideToAnsi(items[0]), results);
        sendReply(target, code, &results);
    });
}

int availableCommand(ReplyTarget target, const char* text) {
    return withItems(target, text, 9, [target](const std::vector<std::u16string>& items) {
        const std::u16string name = items.empty() ? std::u16string() : items[0];
        KRTResultList results;
        FeedCatalog catalog;
        InstalledVersions installed;
        int code = LoadFeedCatalog(catalog, results);
        if (int query = installedVersions(installed); query != KRT_ERR_OK)
            code = query;
        for (const FeedOffer* offer : catalog.All()) {
            if (!name.empty() && !equalIgnoringCase<char16_t>(offer->name, name))
                continue;
            std::u16string where = wide(offer->feed);
            const auto have = installed.find(offer->name);
            if (have != installed.end())
                where += u" (installed " + have->second + u")";
            (void)results.add(KRT_RESULT(
                KRT_ERR_OK, offer->name.c_str(), offer->version.c_str(), where.c_str(),
                offer->description.c_str(),
                static_cast<int32_t>(std::min<uint64_t>(offer->entry->size, INT32_MAX))));
        }
        sendReply(target, code, &results);
    });
}

int getCommand(ReplyTarget target, const char* text) {
    return withItems(target, text, 3, [target, text](const std::vector<std::u16string>& items) {
        KRTResultList results;
        if (items.empty()) {
            sendReply(target, KRT_ERR_ARGUMENT, nullptr);
            return;
        }
        FeedCatalog catalog;
        InstalledVersions installed;
        if (!freshCatalog(target, catalog, installed, results))
            return;
        std::vector<FeedRequest> requests;
        for (const std::u16string& item : items)
            requests.push_back(parseFeedRequest(item));
        std::vector<const FeedOffer*> chosen;
        const Clock::time_point start = Clock::now();
        const int code = SelectForGet(catalog, installed, requests, results, chosen);
        logSelection(chosen, start);
        if (code != KRT_ERR_OK) {
            sendReply(target, code, &results);
            return;
        }
        installOffers(target, text, chosen, results);
    });
}

int upgradeCommand(ReplyTarget target, const char* text) {
    return withItems(target, text, 7, [target, text](const std::vector<std::u16string>& names) {
        KRTResultList results;
        FeedCatalog catalog;
        InstalledVersions installed;
        if (!freshCatalog(target, catalog, installed, results))
            return;
        std::vector<const FeedOffer*> chosen;
        const Clock::time_point start = Clock::now();
        const int code = SelectForUpgrade(catalog, installed, names, results, chosen);
        logSelection(chosen, start);
        if (code != KRT_ERR_OK || chosen.empty()) {
            sendReply(target, code, &results);
            return;
        }
        installOffers(target, text, chosen, results);
    });
}

}  // namespace

const PackageCommand kFeedCommands[7] = {
    {"addfeed", addFeedCommand}, {"delfeed", delFeedCommand},     {"feeds", feedsCommand},
    {"refresh", refreshCommand}, {"available", availableCommand}, {"get", getCommand},
    {"upgrade", upgradeCommand},
};

int registerFeedCommands(CommandServer& server) {
    int result = 0;
    for (const PackageCommand& command : kFeedCommands) {
        if (server.RegisterCommand(command.word, command.handler) != 0)
            result = -1;
    }
    return result;
}

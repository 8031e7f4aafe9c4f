// The selections of get and upgrade over a catalog of feeds: newest versions, a feed named
// in the request, dependencies by exact version (installed ones kept, missing ones
// reported), offers for another platform left out.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/xml_document_builder.h"
#include "host/text_encoding.h"
#include "krtlib/feed_selection.h"
#include "krtlib/result_codes.h"

namespace {

// An entry of `name` at `version` whose header holds `extra` too.
FeedEntry entry(const std::string& name, const std::string& version,
                const std::string& extra = "") {
    // The strings are joined without escaping, so name and version must be free of markup
    // characters, and extra must be whole elements such as those needs returns.
    const std::string xml = "<KRTHeader><Name>" + name + "</Name><Version>" + version +
                            "</Version>" + extra + "</KRTHeader>";
    XmlDocumentBuilder builder;
    // EXPECT rather than ASSERT, because the fatal macros of gtest can only be used in functions
    // that return void.
    EXPECT_EQ(builder.Feed(xml.data(), xml.size()), XML_OK);
    FeedEntry made;
    made.header = builder.Finish();
    made.file = host::ansiToWide(name + "-" + version + ".pkg");
    made.size = 1;
    // A SHA-256 digest is 64 hex digits long. All entries share one, so a selection can't turn on
    // it.
    made.sha256 = std::string(64, 'a');
    return made;
}

// Meant as the extra of entry: needs("lib", "2.0") gives a header one dependency, on lib at
// exactly that version.
std::string needs(const std::string& name, const std::string& version) {
    return "<Dependencies><Dependency><Name>" + name + "</Name><Version>" + version +
           "</Version></Dependency></Dependencies>";
}

// Takes the entries by value and moves them on, so callers that are done with their vector pass it
// with std::move.
FeedIndex feedOf(std::vector<FeedEntry> entries) {
    FeedIndex index;
    index.version = 1;
    index.entries = std::move(entries);
    return index;
}

// "feed:name version" of each chosen offer, in order.
std::vector<std::string> names(const std::vector<const FeedOffer*>& chosen) {
    // The order is kept because the tests compare whole vectors: an offer chosen too early or too
    // late fails just as a wrong one does.
    std::vector<std::string> out;
    for (const FeedOffer* offer : chosen)
        out.push_back(offer->feed + ":" + host::wideToAnsi(offer->name) + " " +
                      host::wideToAnsi(offer->version));
    return out;
}

// Each record becomes "code,name,version,file". Empty fields keep their commas, so "7,missing,,"
// is a name with neither version nor file, and "7,tool,,main" carries the feed asked for in the
// file field.
std::vector<std::string> records(const KRTResultList& results) {
    std::vector<std::string> out;
    for (const KRTResult* r : results)
        out.push_back(std::to_string(r->code) + "," + host::wideToAnsi(r->name.view()) + "," +
                      host::wideToAnsi(r->version.view()) + "," + host::wideToAnsi(r->file.view()));
    return out;
}

// The catalog is built so that each rule has an entry to show it: app 2.0 needs lib 2.0, which
// needs base 1.0; loop and pool need each other; broken needs a version of absent that no feed
// has; elsewhere names a platform that matches no machine.
class FeedSelectionTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::vector<FeedEntry> main;
        main.push_back(entry("app", "1.0", needs("lib", "1.0")));
        main.push_back(entry("app", "2.0", needs("lib", "2.0")));
        main.push_back(entry("lib", "1.0"));
        main.push_back(entry("lib", "2.0", needs("base", "1.0")));
        main.push_back(entry("base", "1.0"));
        main.push_back(entry("loop", "1.0", needs("pool", "1.0")));
        main.push_back(entry("pool", "1.0", needs("loop", "1.0")));
        main.push_back(entry("broken", "1.0", needs("absent", "3.0")));
        main.push_back(entry("elsewhere", "9.0",
                             "<Platforms><Platform>no-such-platform</Platform></Platforms>"));
        catalog_.Add("main", feedOf(std::move(main)));
        std::vector<FeedEntry> beta;
        // Version 1.5 lies below main's 2.0, so it is chosen only if the request names beta. The
        // lib 1.0 it needs is offered by main alone, so its dependency has to be found across
        // feeds.
        beta.push_back(entry("app", "1.5", needs("lib", "1.0")));
        beta.push_back(entry("tool", "1.0"));
        catalog_.Add("beta", feedOf(std::move(beta)));
    }

    // Runs one get request and returns what was chosen. It checks the code itself and leaves the
    // records in results_ for the caller, cleared beforehand so that they belong to this call
    // alone.
    std::vector<std::string> get(const std::vector<std::string>& items, int expected,
                                 const InstalledVersions& installed = {}) {
        std::vector<FeedRequest> requests;
        for (const std::string& item : items)
            requests.push_back(parseFeedRequest(host::ansiToWide(item)));
        std::vector<const FeedOffer*> chosen;
        (void)results_.clear();
        EXPECT_EQ(SelectForGet(catalog_, installed, requests, results_, chosen), expected);
        return names(chosen);
    }

    FeedCatalog catalog_;
    KRTResultList results_;
};

// An offer comes before what it needs, and one request is followed to its end before the next. For
// {"lib", "app", "lib"} that gives lib 2.0, its base 1.0, then app 2.0, whose lib is already
// chosen, and the last request adds nothing.
TEST_F(FeedSelectionTest, GetTakesTheNewestWithWhatItNeeds) {
    const struct {
        std::vector<std::string> items;
        InstalledVersions installed;
        std::vector<std::string> chosen;
    } cases[] = {
        {{"app"}, {}, {"main:app 2.0", "main:lib 2.0", "main:base 1.0"}},
        {{"APP"}, {}, {"main:app 2.0", "main:lib 2.0", "main:base 1.0"}},
        {{"app@beta"}, {}, {"beta:app 1.5", "main:lib 1.0"}},
        // Installed at the version needed: kept; at another: the needed one is taken.
        {{"app"}, {{u"lib", u"2.0"}, {u"base", u"1.0"}}, {"main:app 2.0"}},
        {{"app"}, {{u"lib", u"1.0"}}, {"main:app 2.0", "main:lib 2.0", "main:base 1.0"}},
        // Each name once, also when asked twice or needed in a circle.
        {{"lib", "app", "lib"}, {}, {"main:lib 2.0", "main:base 1.0", "main:app 2.0"}},
        {{"loop"}, {}, {"main:loop 1.0", "main:pool 1.0"}},
        {{"tool"}, {}, {"beta:tool 1.0"}},
    };
    for (const auto& c : cases) {
        // The items are the first argument, so a failure names the request by its first item.
        EXPECT_EQ(get(c.items, KRT_ERR_OK, c.installed), c.chosen) << c.items.front();
        EXPECT_TRUE(results_.count() == 0) << c.items.front();
    }
}

// Code 7 stands for a name that was asked for, 12 for one that was only needed. For broken the
// record names absent and the version wanted, 3.0, not the package that needs it.
TEST_F(FeedSelectionTest, GetReportsWhatNoFeedOffers) {
    (void)get({"missing", "app"}, KRT_ERR_NOTFOUND);
    EXPECT_EQ(records(results_), std::vector<std::string>{"7,missing,,"});
    (void)get({"tool@main"}, KRT_ERR_NOTFOUND);
    EXPECT_EQ(records(results_), std::vector<std::string>{"7,tool,,main"});
    // For another platform: as if not offered.
    (void)get({"elsewhere"}, KRT_ERR_NOTFOUND);
    EXPECT_EQ(records(results_), std::vector<std::string>{"7,elsewhere,,"});
    (void)get({"broken"}, KRT_ERR_DEPENDENCY);
    EXPECT_EQ(records(results_), std::vector<std::string>{"12,absent,3.0,"});
}

// With no names given, everything installed is looked at. app and lib go from 1.0 to 2.0, and base
// comes along because lib 2.0 needs it, though it isn't installed. tool is already at the offered
// 1.0, and local, which no feed has, is passed over without an error.
TEST_F(FeedSelectionTest, UpgradeTakesOnlyWhatIsNewer) {
    const InstalledVersions installed = {
        {u"app", u"1.0"}, {u"lib", u"1.0"}, {u"tool", u"1.0"}, {u"local", u"1.0"}};
    std::vector<const FeedOffer*> chosen;
    EXPECT_EQ(SelectForUpgrade(catalog_, installed, {}, results_, chosen), KRT_ERR_OK);
    EXPECT_EQ(names(chosen),
              (std::vector<std::string>{"main:app 2.0", "main:lib 2.0", "main:base 1.0"}));
    // Emptied so that the check below speaks of the second call only.
    chosen.clear();
    EXPECT_EQ(SelectForUpgrade(catalog_, installed, {u"tool"}, results_, chosen), KRT_ERR_OK);
    EXPECT_TRUE(chosen.empty());
    // Upgrade is for installed names: base is offered by main but not installed, so asking for it
    // by name is an error.
    EXPECT_EQ(SelectForUpgrade(catalog_, installed, {u"base"}, results_, chosen), KRT_ERR_NOTFOUND);
    EXPECT_EQ(records(results_), std::vector<std::string>{"7,base,,"});
}

}  // namespace

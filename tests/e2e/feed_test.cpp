// Feeds end to end: a feed the test makes with vxqpkg, served by a real nginx on
// loopback; the console's addfeed, refresh, available, get and upgrade; the index's and the
// files' attacks, each refused with nothing installed; two feeds offering one name.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "tests/e2e/package_test_fixture.h"
#include "tests/support/web_servers.h"

namespace {

namespace fs = std::filesystem;
using test_support::Nginx;
using test_support::readHostFile;
using test_support::Sample;
using test_support::writeHostFile;

// Turns entries of the form "name version" into the dependency section of a package: "mid 1.0" is
// split at its first space into the name mid and the version 1.0. Each entry needs that space;
// without one, npos + 1 wraps to 0 and the whole entry would stand as both name and version. An
// empty list gives an empty section.
std::string dependsOn(const std::vector<std::string>& names) {
    std::string list;
    for (const std::string& name : names) {
        const size_t space = name.find(' ');
        list += "<Dependency><Name>" + name.substr(0, space) + "</Name><Version>" +
                name.substr(space + 1) + "</Version></Dependency>";
    }
    return "<Dependencies>" + list + "</Dependencies>";
}

class FeedTest : public test_support::PackageTest {
  protected:
    // GTEST_SKIP returns from SetUp and keeps the test's body from running, so the tests below may
    // start nginx without checking for it. The skip also covers the test of the local directory,
    // which starts no server.
    void SetUp() override {
        PackageTest::SetUp();
        if (!Nginx::available())
            GTEST_SKIP() << "no nginx (scripts/deps.sh installs it)";
    }

    // Builds and signs `sample` into the feed directory `feed` of the server's root.
    void publish(Nginx& nginx, const std::string& feed, const Sample& sample) {
        // The copy is named name-version.pkg, and the expected URLs and packageRequests depend on
        // that form. Without overwrite_existing, copy_file would throw on a second publish of the
        // same version, which the attack cases use to put the genuine file back.
        const std::string file = package(sample);
        fs::create_directories(nginx.root() + "/" + feed);
        fs::copy_file(file,
                      nginx.root() + "/" + feed + "/" + sample.name + "-" + sample.version + ".pkg",
                      fs::copy_options::overwrite_existing);
    }
    // Writes the feed's index with vxqpkg feed and `options`.
    void index(Nginx& nginx, const std::string& feed, std::vector<std::string> options = {},
               const std::string& keyId = "KRTA") {
        // Run this after publish: the index records what the files are at this moment, so a file
        // changed later no longer matches its entry. The same key file signs whatever keyId says,
        // so another id changes only the key that the index claims to be signed by.
        std::vector<std::string> arguments = {
            "feed", nginx.root() + "/" + feed, "--key", keyFile(".pem"), "--id", keyId};
        arguments.insert(arguments.end(), options.begin(), options.end());
        vxqpkg(arguments);
    }
    // The closing slash is part of a feed's URL: addfeed refuses an http URL without it, and a
    // file's URL is this text followed directly by the file name.
    std::string feedUrl(Nginx& nginx, const std::string& feed) {
        return nginx.httpUrl("/" + feed + "/");
    }
    // The package files the server was asked for.
    int packageRequests(Nginx& nginx, const std::string& name) {
        // Counts each "/name-" in the log, so "/main/app-1.0.pkg" counts for app in whatever
        // version, while a request for the index does not. The log covers the server's whole life,
        // so the count adds up over the commands of a test.
        const std::string log = nginx.accessLog();
        int count = 0;
        for (size_t at = log.find("/" + name + "-"); at != std::string::npos;
             at = log.find("/" + name + "-", at + 1))
            ++count;
        return count;
    }
    // A reply of "0\n" alone has no records, which the tests read as nothing installed.
    std::string query() { return vxqkrtd({"query"}).err; }
};

TEST_F(FeedTest, GetInstallsTheTreeAndUpgradeMovesWhatIsNewer) {
    Nginx nginx({});
    ASSERT_TRUE(nginx.running());
    const Sample base{"base", "1.0", {{"base.txt", "base 1.0\n"}}};
    // The tree has two levels: app needs mid and util, and mid needs base. Asking for app alone
    // must therefore find base through mid.
    const Sample mid{"mid", "1.0", {{"mid.txt", "mid 1.0\n"}}, dependsOn({"base 1.0"})};
    const Sample util{"util", "1.0", {{"util.txt", "util 1.0\n"}}};
    const Sample app{"app", "1.0", {{"app.txt", "app 1.0\n"}}, dependsOn({"mid 1.0", "util 1.0"})};
    for (const Sample& sample : {base, mid, util, app})
        publish(nginx, "main", sample);
    index(nginx, "main");
    // util is installed already, at the version app needs.
    ASSERT_EQ(install({package(util)}).substr(0, 2), "0\n");

    // Comparing two characters checks the whole first line of the reply: "0\n" does not match a
    // code such as "26", and the records that follow are left out.
    ASSERT_EQ(vxqkrtd({"addfeed", "main", feedUrl(nginx, "main")}).err.substr(0, 2), "0\n");
    const std::string got = vxqkrtd({"get", "app"}).err;
    EXPECT_EQ(got.substr(0, 2), "0\n") << got;
    const std::string installed = query();
    for (const char* line :
         {"\n0,util,1.0,,0\n", "\n0,base,1.0,,0\n", "\n0,mid,1.0,,0\n", "\n0,app,1.0,,0\n"})
        EXPECT_NE(installed.find(line), std::string::npos) << line << installed << got;
    // The records name the files' URLs.
    EXPECT_NE(got.find("0,app,1.0," + feedUrl(nginx, "main") + "app-1.0.pkg,"), std::string::npos)
        << got;
    EXPECT_EQ(readHostFile(onDriveC("Pkgs/base/base.txt")), "base 1.0\n");
    // The installed util 1.0 came from a local file and already meets app's need, so the server
    // must never be asked for it.
    EXPECT_EQ(packageRequests(nginx, "util"), 0) << nginx.accessLog();
    EXPECT_EQ(packageRequests(nginx, "app"), 1);

    const std::string available = vxqkrtd({"available"}).err;
    EXPECT_NE(available.find("\n0,app,1.0,main (installed 1.0),"), std::string::npos) << available;
    // Five line ends: one after the code and one for each of the four packages the feed offers.
    EXPECT_EQ(std::count(available.begin(), available.end(), '\n'), 5) << available;

    // Again: the same files, from the cache.
    EXPECT_EQ(vxqkrtd({"get", "app"}).err.substr(0, 2), "0\n");
    // The count is cumulative, so staying at 1 means that the second get sent no request for the
    // file.
    EXPECT_EQ(packageRequests(nginx, "app"), 1) << nginx.accessLog();

    // Three newer versions; base stays.
    const Sample mid2{"mid", "2.0", {{"mid.txt", "mid 2.0\n"}}, dependsOn({"base 1.0"})};
    const Sample util2{"util", "2.0", {{"util.txt", "util 2.0\n"}}};
    // app 2.0 needs the new mid and util, while mid 2.0 is content with base 1.0, so the upgrade
    // has to move three packages and leave base alone.
    const Sample app2{"app", "2.0", {{"app.txt", "app 2.0\n"}}, dependsOn({"mid 2.0", "util 2.0"})};
    for (const Sample& sample : {mid2, util2, app2})
        publish(nginx, "main", sample);
    // The directory now holds both generations, since their file names differ by version. The
    // console has already accepted the first index, and this one must pass as newer for the
    // upgrade to see any 2.0.
    index(nginx, "main");
    const std::string upgraded = vxqkrtd({"upgrade"}).err;
    EXPECT_EQ(upgraded.substr(0, 2), "0\n") << upgraded;
    const std::string after = query();
    for (const char* line : {"0,base,1.0,", "0,mid,2.0,", "0,util,2.0,", "0,app,2.0,"})
        EXPECT_NE(after.find(line), std::string::npos) << line << "\n" << after;
    EXPECT_EQ(readHostFile(onDriveC("Pkgs/app/app.txt")), "app 2.0\n");
    // Nothing newer: nothing to do.
    EXPECT_EQ(vxqkrtd({"upgrade"}).err, "0\n");
}

// Each attack is refused with the index or the file named, and nothing is installed.
TEST_F(FeedTest, AttacksOnTheIndexAndTheFilesAreRefused) {
    Nginx::Options options;
    // The exact match on the index's path answers with a redirection to the same port at another
    // loopback address, so the host is what changes. It serves the "moved" feed at the end of this
    // test.
    options.locations =
        "location = /moved/vxqfeed.xml { return 302 "
        "http://127.0.0.2:$test_http_port/main/vxqfeed.xml; }";
    Nginx nginx(options);
    ASSERT_TRUE(nginx.running());
    const Sample app{"app", "1.0", {{"app.txt", "app 1.0\n"}}};
    publish(nginx, "main", app);
    const std::string good = nginx.root() + "/main/app-1.0.pkg";
    const std::string indexFile = nginx.root() + "/main/vxqfeed.xml";

    // One attack and its expected outcome. The index cases expect code 26 and the feed's name in a
    // record; the file cases expect code 7 and the file's URL. The name is searched for between
    // commas, as ",main,", so it must fill a whole field.
    struct Case {
        const char* name;
        std::function<void()> serve;  // what the server offers now
        const char* code;             // the reply's first line
        std::string named;            // in a record
        std::string logged;           // the check that failed, as the log says it
    };
    const std::string url = feedUrl(nginx, "main");
    // The order matters, because the cases share one server directory and the console's memory of
    // the accepted version. Version 10 can be used twice since neither index is accepted; 20 is
    // then accepted, and the file cases use 30, 35 and 40 so that their indexes pass and the file
    // itself is what fails. A new case needs a version that fits its place.
    const Case cases[] = {
        {"an index signed by a key not trusted for its id",
         [&] {
             index(nginx, "main", {"--version", "10"}, "KRTB");
         },
         "26", "main", "signature does not verify"},
        {"an expired index",
         [&] {
             index(nginx, "main", {"--version", "10", "--expires", "-1d"});
         },
         "26", "main", "expired at"},
        {"an older index after a newer one",
         [&] {
             index(nginx, "main", {"--version", "20"});
             // This refresh makes 20 the accepted version, which this case and the next one rely
             // on. A failing ASSERT here leaves only the lambda, and the loop still goes on to its
             // get.
             ASSERT_EQ(vxqkrtd({"refresh"}).err.substr(0, 2), "0\n");
             index(nginx, "main", {"--version", "19"});
         },
         "26", "main", "version 19 is lower than the accepted version 20"},
        {"the accepted version with other bytes",
         [&] {
             // The other expiry time changes the content while the number stays at 20.
             index(nginx, "main", {"--version", "20", "--expires", "3d"});
         },
         "26", "main", "version 20 was accepted with other bytes"},
        {"a file replaced by another signed package",
         [&] {
             index(nginx, "main", {"--version", "30"});
             // The replacement is a properly signed package of the same name and version, so its
             // own signature gives no reason to refuse it; only the index's entry does.
             const Sample other{"app", "1.0", {{"app.txt", "other bytes\n"}}};
             fs::copy_file(package(other), good, fs::copy_options::overwrite_existing);
         },
         "7", url + "app-1.0.pkg", "Cannot fetch " + url + "app-1.0.pkg"},
        {"a file of its entry's size with other bytes",
         [&] {
             // Puts the genuine app back, because the case before left another package under this
             // name, and only then writes the index.
             publish(nginx, "main", app);
             index(nginx, "main", {"--version", "35"});
             std::string bytes = readHostFile(good);
             // Flipping one bit always changes the byte and keeps the length, so a check of the
             // size alone would let the file through.
             bytes[bytes.size() / 2] ^= 1;
             writeHostFile(good, bytes);
         },
         "7", url + "app-1.0.pkg", "its SHA-256 is not the one the index names"},
        {"a file larger than its entry",
         [&] {
             publish(nginx, "main", app);
             index(nginx, "main", {"--version", "40"});
             // The genuine bytes stay in front and 4096 more follow, so the download passes the
             // size named in the index.
             writeHostFile(good, readHostFile(good) + std::string(4096, 'x'));
         },
         "7", url + "app-1.0.pkg", "is larger than the limit"},
    };
    // No index has been written yet, so adding a feed does not depend on reading one.
    ASSERT_EQ(vxqkrtd({"addfeed", "main", url}).err.substr(0, 2), "0\n");
    for (const Case& c : cases) {
        c.serve();
        // No refresh comes between serve and get: get has to fetch the index itself to notice what
        // the server offers now.
        const std::string reply = vxqkrtd({"get", "app"}).err;
        EXPECT_EQ(reply.substr(0, reply.find('\n')), c.code) << c.name << "\n" << reply;
        EXPECT_NE(reply.find("," + c.named + ","), std::string::npos) << c.name << "\n" << reply;
        EXPECT_EQ(query(), "0\n") << c.name;
        const std::string log = readHostFile(onDriveC("WINDOWS/vxqkrt.log"));
        EXPECT_NE(log.find(c.logged), std::string::npos) << c.name << "\n" << log;
        // Starting each case with no log keeps a message of an earlier case from satisfying a
        // later search.
        fs::remove(onDriveC("WINDOWS/vxqkrt.log"));
    }
    // A feed whose index is sent to another server.
    ASSERT_EQ(vxqkrtd({"addfeed", "moved", nginx.httpUrl("/moved/")}).err.substr(0, 2), "0\n");
    const std::string moved = vxqkrtd({"refresh", "moved"}).err;
    EXPECT_EQ(moved.substr(0, 2), "7\n") << moved;
    EXPECT_NE(moved.find("7,moved,"), std::string::npos) << moved;
}

TEST_F(FeedTest, TheNewestVersionWinsUnlessTheCommandNamesTheFeed) {
    Nginx nginx({});
    ASSERT_TRUE(nginx.running());
    publish(nginx, "stable", Sample{"app", "1.0", {{"app.txt", "stable\n"}}});
    publish(nginx, "testing", Sample{"app", "1.5", {{"app.txt", "testing\n"}}});
    index(nginx, "stable");
    index(nginx, "testing");
    ASSERT_EQ(vxqkrtd({"addfeed", "stable", feedUrl(nginx, "stable")}).err.substr(0, 2), "0\n");
    ASSERT_EQ(vxqkrtd({"addfeed", "testing", feedUrl(nginx, "testing")}).err.substr(0, 2), "0\n");
    // The file's text tells which feed it came from. Naming stable gives 1.0 although testing
    // offers 1.5; the plain get after it then moves the installed 1.0 up to 1.5.
    EXPECT_EQ(vxqkrtd({"get", "app@stable"}).err.substr(0, 2), "0\n");
    EXPECT_EQ(readHostFile(onDriveC("Pkgs/app/app.txt")), "stable\n");
    EXPECT_EQ(vxqkrtd({"get", "app"}).err.substr(0, 2), "0\n");
    EXPECT_EQ(readHostFile(onDriveC("Pkgs/app/app.txt")), "testing\n");
    const std::string feeds = vxqkrtd({"feeds"}).err;
    EXPECT_NE(feeds.find("0,stable,1," + feedUrl(nginx, "stable") + ",0"), std::string::npos)
        << feeds;
    // A feed that was never added gives a failure record with the feed's name in it, not a fall
    // back to the other feeds.
    EXPECT_EQ(vxqkrtd({"get", "app@nowhere"}).err, "7\n7,app,,nowhere,0\n");
    EXPECT_EQ(vxqkrtd({"delfeed", "testing"}).err, "0\n0,testing,,,0\n");
}

// A local directory serves as a feed for the console's commands, named by file:// and a
// path with its drive; other URLs are refused when the feed is added.
TEST_F(FeedTest, ALocalDirectoryIsAFeedOfTheConsole) {
    const std::string directory = onDriveC("feeds/local");
    fs::create_directories(directory);
    fs::copy_file(package(Sample{"app", "3.0", {{"app.txt", "local\n"}}}),
                  directory + "/app-3.0.pkg");
    // vxqpkg is called directly because the index helper works only below the web server's root.
    vxqpkg({"feed", directory, "--key", keyFile(".pem"), "--id", "KRTA"});
    ASSERT_EQ(vxqkrtd({"addfeed", "local", "file://C:\\feeds\\local\\"}).err,
              "0\n0,local,,file://C:\\feeds\\local\\,0\n");
    const std::string got = vxqkrtd({"get", "app"}).err;
    EXPECT_EQ(got.substr(0, 2), "0\n") << got;
    EXPECT_NE(got.find("0,app,3.0,file://C:\\feeds\\local\\app-3.0.pkg,"), std::string::npos)
        << got;
    EXPECT_EQ(readHostFile(onDriveC("Pkgs/app/app.txt")), "local\n");
    // Each URL breaks the accepted form in its own way: no drive, no closing backslash, another
    // scheme, no closing slash, no host, and no scheme at all.
    for (const char* url : {"file://feeds/", "file://C:\\feeds\\local", "ftp://h/", "http://h/x",
                            "http:///", "C:\\feeds\\"})
        EXPECT_EQ(vxqkrtd({"addfeed", "other", url}).err.substr(0, 2), "2\n") << url;
    // The URL has the accepted form, so the slash in the name is the reason for the refusal.
    EXPECT_EQ(vxqkrtd({"addfeed", "bad/name", "http://h/"}).err.substr(0, 2), "2\n");
}

}  // namespace

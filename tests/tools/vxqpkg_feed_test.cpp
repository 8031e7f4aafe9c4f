// vxqpkg feed: the signed index of a directory of packages built with vxqpkg build,
// checked as a host checks it (CheckFeedIndex, with the tool's key trusted through
// VXQKRT_KEYS) and against sha256sum.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "host/system.h"
#include "host/text_encoding.h"
#include "krtlib/feed_index.h"
#include "krtlib/package_header.h"
#include "tests/e2e/run_program.h"
#include "tests/support/shell.h"
#include "tests/support/test_root.h"

namespace {

namespace fs = std::filesystem;
using test_support::readHostFile;
using test_support::shell;
using test_support::writeHostFile;

// Builds small packages into a feed directory, runs vxqpkg feed over it and passes the written
// index to CheckFeedIndex together with the version and sum accepted before. Packages must be in
// place before feed runs, since it lists what the directory holds. The state between runs is
// vxqfeed.xml itself, from which the next run takes its version. SetUp makes the key KRTB and
// names its public half in VXQKRT_KEYS; a test that signs with another key has to change that
// variable before it calls check.
constexpr int64_t kDay = 86400;

class VxqpkgFeedTest : public test_support::MachineTest {
  protected:
    void SetUp() override {
        MachineTest::SetUp();
        fs::create_directories(hostPath("feed"));
        fs::create_directories(hostPath("tree"));
        writeHostFile(hostPath("tree/file.txt"), "content\n");
        // The key pair has to exist before feed can sign, and the variable below names the public
        // file this call writes.
        keygen("ed25519", "KRTB");
        environment_.set("VXQKRT_KEYS", hostPath("KRTB.pub"));
    }

    ProgramRun vxqpkg(const std::vector<std::string>& arguments) {
        return runProgram(builtProgram("tools/vxqpkg"), arguments);
    }
    void expectSuccess(const std::vector<std::string>& arguments) {
        const ProgramRun run = vxqpkg(arguments);
        EXPECT_EQ(run.exitCode, 0) << arguments.front() << ": " << run.err;
    }
    // The id is also the file name: KRTA gives KRTA.pem and KRTA.pub. The feed helper relies on
    // this when it is given nothing but an id.
    void keygen(const std::string& type, const std::string& id) {
        expectSuccess({"keygen", "--type", type, "--id", id, "--private", hostPath(id + ".pem"),
                       "--public", hostPath(id + ".pub")});
    }
    // Builds feed/`file` from a header holding `elements`.
    void build(const std::string& file, const std::string& elements) {
        // The header file is rewritten for each build while the tree stays the same, so packages
        // differ only in their header elements.
        writeHostFile(hostPath("header.xml"), "<KRTHeader>" + elements + "</KRTHeader>\n");
        expectSuccess({"build", "--header", hostPath("header.xml"), "--root", hostPath("tree"),
                       "-o", hostPath("feed/" + file)});
    }
    // The extra options come last, so a test can repeat one: the missing key case passes a second
    // --key and expects that one to be used.
    ProgramRun feed(std::vector<std::string> more = {}, const std::string& key = "KRTB") {
        std::vector<std::string> arguments = {
            "feed", hostPath("feed"), "--key", hostPath(key + ".pem"), "--id", key};
        arguments.insert(arguments.end(), more.begin(), more.end());
        return vxqpkg(arguments);
    }
    // With the defaults no earlier index is taken into account. Expiry is judged against the real
    // clock at the time of the call.
    FeedCheck check(uint64_t acceptedVersion = 0, const std::string& acceptedSum = "") {
        return CheckFeedIndex(hostPath("feed/vxqfeed.xml").c_str(), acceptedVersion, acceptedSum,
                              host::utcSeconds());
    }
    std::string sha256sum(const std::string& path) {
        return shell("sha256sum '" + path + "'").substr(0, 64);
    }
};

TEST_F(VxqpkgFeedTest, TheIndexListsEachPackageAndVerifiesAsAHostChecksIt) {
    // Built in the order zeta, alpha, mid, while the index is expected in name order, so the order
    // of creation cannot pass for sorting.
    build("zeta.pkg", "<Name>zeta</Name><Version>3.0</Version><InstallRoot>C:\\Z</InstallRoot>");
    // The dependency and the language each hold a Name of their own, "zeta", which must not be
    // taken for the name of the package. The description has letters outside ASCII to show that
    // the text survives the copy.
    build("alpha.pkg",
          "<Name>alpha</Name><Version>1.2</Version><Description>Grüße</Description>"
          "<Dependencies><Package><Name>zeta</Name><Version>3.0</Version></Package></Dependencies>"
          "<Languages><Language><LangTag>de</LangTag><Name>zeta</Name></Language></Languages>"
          "<Platforms><Platform>NT-5.0-i386</Platform></Platforms>");
    build("mid.pkg", "<Name>mid</Name><Version>2</Version>");
    // A signed package is listed as it is, its signature line counted in.
    expectSuccess(
        {"sign", "--key", hostPath("KRTB.pem"), "--id", "KRTB", hostPath("feed/mid.pkg")});
    // Neither another file nor a package below the directory is listed.
    writeHostFile(hostPath("feed/notes.txt"), "notes");
    fs::create_directories(hostPath("feed/old"));
    fs::copy_file(hostPath("feed/mid.pkg"), hostPath("feed/old/mid.pkg"));

    // The clock is read on both sides of the run because the moment at which feed reads it is not
    // known exactly.
    const int64_t before = host::utcSeconds();
    const ProgramRun run = feed();
    const int64_t after = host::utcSeconds();
    ASSERT_EQ(run.exitCode, 0) << run.err;
    std::smatch parts;
    // The captured expiry is compared with the index further down. The match refers into run.out,
    // which therefore has to stay alive and unchanged until then.
    ASSERT_TRUE(std::regex_match(run.out, parts,
                                 std::regex("vxqfeed.xml: version 1, 3 packages, expires "
                                            "([0-9-]+T[0-9:]+Z)\n")))
        << run.out;
    const std::string written = readHostFile(hostPath("feed/vxqfeed.xml"));
    const std::string line = written.substr(0, written.find('\n') + 1);
    EXPECT_TRUE(std::regex_match(line, std::regex(";EDSIG:KRTB:[0-9a-f]{128}\n"))) << line;

    const FeedCheck checked = check();
    // The enum values are cast so that a failure prints numbers. This has to be an assertion
    // because the index is dereferenced next.
    ASSERT_EQ(static_cast<int>(checked.trust), static_cast<int>(FeedTrust::Accepted))
        << checked.reason;
    const FeedIndex& index = *checked.index;
    EXPECT_EQ(index.version, 1u);
    EXPECT_EQ(FeedTimeText(index.expires), parts[1].str());
    // Without --expires an index lasts seven days, 604800 seconds. If the clock read 1000 before
    // the run and 1002 after it, the expiry must lie from 605800 to 605802.
    EXPECT_GE(index.expires, before + 7 * kDay);
    EXPECT_LE(index.expires, after + 7 * kDay);
    const char* const files[] = {"alpha.pkg", "mid.pkg", "zeta.pkg"};
    // The loop below indexes three entries, so the test stops here if the count is different.
    ASSERT_EQ(index.entries.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        const std::string path = hostPath(std::string("feed/") + files[i]);
        EXPECT_EQ(host::wideToAnsi(index.entries[i].file), files[i]);
        EXPECT_EQ(index.entries[i].size, fs::file_size(path)) << files[i];
        EXPECT_EQ(index.entries[i].sha256, sha256sum(path)) << files[i];
    }
    // The header elements are copied as the package has them; the others stay behind.
    PackageHeader alpha(index.entries[0].header.get());
    EXPECT_EQ(host::wideToAnsi(alpha.GetName()), "alpha");
    EXPECT_EQ(host::wideToAnsi(alpha.GetDescription()), "Grüße");
    DependencyEntryList dependencies;
    ASSERT_EQ(alpha.GetDependencies(dependencies), 0);
    ASSERT_EQ(dependencies.count(), 1);
    EXPECT_EQ(host::wideToAnsi(dependencies.get(0)->Name.text()), "zeta");
    LanguageEntryList languages;
    ASSERT_EQ(alpha.GetLanguages(languages), 0);
    EXPECT_EQ(languages.count(), 1);
    EXPECT_NE(XmlNode::Find(alpha.GetElement(), u"Platforms"), nullptr);
    EXPECT_EQ(host::wideToAnsi(PackageHeader(index.entries[1].header.get()).GetName()), "mid");
    PackageHeader zeta(index.entries[2].header.get());
    EXPECT_EQ(host::wideToAnsi(zeta.GetVersion()), "3.0");
    // InstallRoot was in the header given to build, and Files is the list build makes from the
    // tree; feed has to leave out both.
    EXPECT_EQ(zeta.GetValue(u"InstallRoot"), nullptr);
    EXPECT_EQ(XmlNode::Find(zeta.GetElement(), u"Files"), nullptr);
}

TEST_F(VxqpkgFeedTest, EachRunRaisesTheVersionUnlessOneIsGiven) {
    build("a.pkg", "<Name>a</Name><Version>1</Version>");
    ASSERT_EQ(feed().exitCode, 0);
    const FeedCheck first = check();
    // The sum of this first index serves below as the one a host has already accepted.
    ASSERT_TRUE(first.index) << first.reason;

    const ProgramRun second = feed({"--expires", "12h"});
    EXPECT_EQ(second.out.rfind("vxqfeed.xml: version 2, 1 packages, expires ", 0), 0u)
        << second.out;
    FeedCheck checked = check(1, first.sha256);
    ASSERT_TRUE(checked.index) << checked.reason;
    EXPECT_EQ(checked.index->version, 2u);
    // Twelve hours are half of kDay, 43200 seconds. The clock is read after the run here, so the
    // expiry can only be at or below this bound.
    EXPECT_LE(checked.index->expires, host::utcSeconds() + kDay / 2);
    // The index on disk has version 2, the same as the accepted one, but the sum passed is that of
    // version 1. An equal version with other content counts as a replay.
    EXPECT_EQ(static_cast<int>(check(2, first.sha256).trust),
              static_cast<int>(FeedTrust::Replayed));

    // --version sets it, lower too: the host then calls it a rollback.
    ASSERT_EQ(feed({"--version", "1"}).exitCode, 0);
    // The index now says version 1 while the host has accepted 2.
    checked = check(2, first.sha256);
    EXPECT_EQ(static_cast<int>(checked.trust), static_cast<int>(FeedTrust::Rollback))
        << checked.reason;

    // An index whose time has passed is expired.
    const ProgramRun expired = feed({"--expires", "-1d"});
    ASSERT_EQ(expired.exitCode, 0) << expired.err;
    // The run before set the version back to 1, so this one writes 2, not 3: the count goes on
    // from the index on disk, not from the highest version ever written.
    EXPECT_EQ(expired.out.rfind("vxqfeed.xml: version 2, ", 0), 0u) << expired.out;
    // Version 2 is above the accepted 1, so the version raises no objection and the expiry, one
    // day in the past, decides.
    checked = check(1);
    EXPECT_EQ(static_cast<int>(checked.trust), static_cast<int>(FeedTrust::Expired))
        << checked.reason;
    EXPECT_NE(checked.reason.find("expired at "), std::string::npos) << checked.reason;
}

TEST_F(VxqpkgFeedTest, TheSignatureFollowsTheFormOfTheKey) {
    keygen("dsa", "KRTA");
    // Replaces KRTB as the named key, so the index can be accepted only if it was signed with
    // KRTA.
    environment_.set("VXQKRT_KEYS", hostPath("KRTA.pub"));
    build("a.pkg", "<Name>a</Name><Version>1</Version>");
    ASSERT_EQ(feed({}, "KRTA").exitCode, 0);
    const std::string written = readHostFile(hostPath("feed/vxqfeed.xml"));
    const std::string line = written.substr(0, written.find('\n') + 1);
    // A DSA signature is a pair of numbers, so the line has two hex fields, and their length is
    // not fixed as it is for Ed25519.
    EXPECT_TRUE(std::regex_match(line, std::regex(";DSASIG:KRTA:[0-9a-f]+:[0-9a-f]+\n"))) << line;
    const FeedCheck checked = check();
    EXPECT_EQ(static_cast<int>(checked.trust), static_cast<int>(FeedTrust::Accepted))
        << checked.reason;
}

TEST_F(VxqpkgFeedTest, AFailureWritesNothing) {
    build("good.pkg", "<Name>good</Name><Version>1</Version>");
    ASSERT_EQ(feed().exitCode, 0);
    const std::string index = readHostFile(hostPath("feed/vxqfeed.xml"));
    const std::string good = readHostFile(hostPath("feed/good.pkg"));
    // Without a file the case tests its options alone. The copy of good.pkg makes the name the
    // only thing wrong in the backslash case. Options that cannot be parsed give code 2, failures
    // during the work code 1. The huge span is about 8.6e16 seconds, which still fits in 64 bits
    // but lies far past year 9999.
    static const struct {
        const char* what;
        const char* file;     // written into feed/ for the case, removed after it
        const char* content;  // null: a copy of good.pkg
        std::vector<std::string> options;
        int code;
        const char* message;  // a part of standard error
    } cases[] = {
        {"broken header", "broken.pkg", "<KRTHeader><Name>x</Na", {}, 1, "broken.pkg"},
        {"not a header",
         "bundle.pkg",
         "<KRTBundle><Name>x</Name></KRTBundle>\n",
         {},
         1,
         "bundle.pkg"},
        {"no version", "nover.pkg", "<KRTHeader><Name>x</Name></KRTHeader>\n", {}, 1, "nover.pkg"},
        {"a name an index cannot hold", "a\\b.pkg", nullptr, {}, 1, "a\\b.pkg"},
        {"old index unreadable", "vxqfeed.xml", "<KRTFeed/>\n", {}, 1, "--version"},
        {"unknown span unit", nullptr, nullptr, {"--expires", "7w"}, 2, "7w"},
        {"version 0", nullptr, nullptr, {"--version", "0"}, 2, "--version '0'"},
        {"expiry past year 9999", nullptr, nullptr, {"--expires", "999999999999d"}, 1, "9999"},
        {"no such key", nullptr, nullptr, {"--key", "/no/such/key.pem"}, 1, "key.pem"},
    };
    for (const auto& c : cases) {
        const std::string path = c.file ? hostPath(std::string("feed/") + c.file) : "";
        if (c.file)
            writeHostFile(path, c.content ? c.content : good);
        // Read after the file of the case is written, because one case replaces the index itself,
        // and even that unreadable index has to stay as it is.
        const std::string before = readHostFile(hostPath("feed/vxqfeed.xml"));
        const ProgramRun run = feed(c.options);
        EXPECT_EQ(run.exitCode, c.code) << c.what;
        EXPECT_NE(run.err.find(c.message), std::string::npos) << c.what << ": " << run.err;
        EXPECT_EQ(run.out, "") << c.what;
        EXPECT_EQ(readHostFile(hostPath("feed/vxqfeed.xml")), before) << c.what;
        // The new index must not be left half done beside the old one either.
        EXPECT_FALSE(fs::exists(hostPath("feed/vxqfeed.xml.new"))) << c.what;
        // The index is not removed here; the write below puts the good one back, so the next case
        // starts from the same directory.
        if (c.file && std::string(c.file) != "vxqfeed.xml")
            fs::remove(path);
        writeHostFile(hostPath("feed/vxqfeed.xml"), index);
    }
    // An old index that does not read is replaced when the version is given.
    writeHostFile(hostPath("feed/vxqfeed.xml"), "not an index");
    const ProgramRun replaced = feed({"--version", "7"});
    EXPECT_EQ(replaced.exitCode, 0) << replaced.err;
    // Version 7 is above the accepted 6, so the host takes the index.
    const FeedCheck checked = check(6);
    ASSERT_TRUE(checked.index) << checked.reason;
    EXPECT_EQ(checked.index->version, 7u);
}

}  // namespace

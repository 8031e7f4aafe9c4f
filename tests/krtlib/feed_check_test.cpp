// The check of a downloaded feed index: its signature with the trusted keys (made by the
// package tool and trusted through VXQKRT_KEYS), its expiry, and its version against the
// one the host accepted before.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/xml_document_builder.h"
#include "krtlib/feed_index.h"
#include "tests/e2e/run_program.h"
#include "tests/support/shell.h"
#include "tests/support/test_root.h"

namespace {

using test_support::readHostFile;
using test_support::shell;
using test_support::writeHostFile;

// The table below counts its times from this value, and the expected text "expired at
// 2027-01-01T00:00:00Z" spells it out, so the two have to change together.
constexpr int64_t kExpires = 1798761600;  // 2027-01-01T00:00:00Z

// A signed index of version 5 with one package.
std::string indexContent() {
    const std::string header = "<KRTHeader><Name>a</Name><Version>1.0</Version></KRTHeader>";
    XmlDocumentBuilder builder;
    EXPECT_EQ(builder.Feed(header.data(), header.size()), XML_OK);
    FeedIndex index;
    // The rollback and replay rows are built around this 5, and the test finds it again in the
    // written text to change it.
    index.version = 5;
    index.expires = kExpires;
    index.entries.emplace_back();
    index.entries[0].header = builder.Finish();
    index.entries[0].file = u"pkgs/a.pkg";
    index.entries[0].size = 42;
    // A well-formed digest that belongs to no file; the tests never write the package it
    // describes.
    index.entries[0].sha256 = std::string(64, 'e');
    return WriteFeedIndex(index);
}

class FeedCheckTest : public test_support::MachineTest {
  protected:
    // Key pairs made once for the suite (a DSA key takes a while): KRTA (DSA) and KRTB
    // (Ed25519), trusted; their public sections in keys.ini, and in revoked.ini with
    // KRTB revoked.
    static void SetUpTestSuite() {
        // mkdtemp writes the final name over the X characters, so this has to be a writable array
        // and not a pointer to a literal.
        char pattern[] = "/tmp/vxqkrt-feed-keys.XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        keys_ = pattern;
        keygen("dsa", "KRTA");
        keygen("ed25519", "KRTB");
        const std::string trusted =
            readHostFile(keys_ + "/KRTA.pub") + readHostFile(keys_ + "/KRTB.pub");
        // KRTB's section comes last in this text, which is what lets the next line revoke it.
        writeHostFile(keys_ + "/keys.ini", trusted);
        // An appended line falls into the last section of the ini text. That is KRTB, so KRTA
        // stays usable; with the two files joined in the other order, KRTA would be the revoked
        // one.
        writeHostFile(keys_ + "/revoked.ini", trusted + "revoked=yes\n");
    }
    static void TearDownTestSuite() { std::filesystem::remove_all(keys_); }
    // Runs the package tool as a program and leaves the pair in the suite's directory as <id>.pem
    // and <id>.pub. writeSigned later picks the private key by that name.
    static void keygen(const std::string& type, const std::string& id) {
        const ProgramRun run =
            runProgram(builtProgram("tools/vxqpkg"),
                       {"keygen", "--type", type, "--id", id, "--private",
                        keys_ + "/" + id + ".pem", "--public", keys_ + "/" + id + ".pub"});
        ASSERT_EQ(run.exitCode, 0) << run.err;
    }

    void SetUp() override {
        MachineTest::SetUp();
        // Trusts both keys by default; the table test names a key file anew for each row.
        environment_.set("VXQKRT_KEYS", keys_ + "/keys.ini");
    }

    // Writes `content` to `name` signed with the key of `keyId` under the id `asId`.
    void writeSigned(const std::string& name, const std::string& content, const std::string& keyId,
                     const std::string& asId) {
        // Each call overwrites the same input file, and only the signed output under `name` stays
        // for the checks.
        writeHostFile(hostPath("unsigned"), content);
        const ProgramRun run = runProgram(builtProgram("tools/vxqpkg"),
                                          {"sign", "--key", keys_ + "/" + keyId + ".pem", "--id",
                                           asId, hostPath("unsigned"), "-o", hostPath(name)});
        ASSERT_EQ(run.exitCode, 0) << run.err;
    }

    // Asks the system's sha256sum, so the library's digest is compared with an independent one.
    // The program prints the digest before the file name, and the first 64 characters are its hex
    // digits.
    std::string sha256sum(const std::string& name) {
        return shell("sha256sum '" + hostPath(name) + "'").substr(0, 64);
    }

    // Static because the keys are made before the first test object exists and are shared by the
    // suite; inline allows the definition inside the class.
    inline static std::string keys_;
};

TEST_F(FeedCheckTest, AnIndexIsAcceptedOnlyWhenSignedFreshAndNotOlderThanTheAcceptedOne) {
    const std::string content = indexContent();
    writeSigned("dsa.xml", content, "KRTA", "KRTA");
    writeSigned("ed.xml", content, "KRTB", "KRTB");
    // Signed with KRTB's key but labelled KRTC, an id that no section of keys.ini has. The check
    // looks keys up by the id in the signature line.
    writeSigned("krtc.xml", content, "KRTB", "KRTC");
    // One more newline gives another file with a good signature and the same version 5, as the
    // replay row needs.
    writeSigned("other.xml", indexContent() + "\n", "KRTB", "KRTB");
    // The signature is good and the root is another element, so this file passes the signature
    // step and fails as an index.
    writeSigned("header.xml", "<KRTHeader><Name>a</Name></KRTHeader>\n", "KRTB", "KRTB");
    std::string changed = readHostFile(hostPath("ed.xml"));
    // The writer puts a value on its own line, one tab deeper than its element, so the version
    // stands after two tabs.
    const size_t version = changed.find("\t\t5\n");
    ASSERT_NE(version, std::string::npos);
    // Skips the two tabs and turns the 5 into a 6. The length and the signature line stay as they
    // were, so the text is still an index and only the signature can give it away.
    changed[version + 2] = '6';
    writeHostFile(hostPath("changed.xml"), changed);
    writeHostFile(hostPath("plain.xml"), content);
    // One byte above the limit, which the expected reason gives as 67108864.
    writeHostFile(hostPath("big.xml"), std::string(kMaxFeedIndexBytes + 1, ' '));
    // Taken from the signed file, so the digest an accepted index is remembered by covers its
    // signature line too.
    const std::string edSum = sha256sum("ed.xml");

    const struct {
        const char* what;
        const char* file;
        const char* keys;  // the key file VXQKRT_KEYS names
        // The index has version 5, so 4 or 0 is an advance, 5 needs the digest to decide, and 6
        // makes the file a rollback.
        uint64_t acceptedVersion;
        // Set only in the two rows whose accepted version equals that of the index. Equal bytes
        // are accepted again; other bytes under the same number are a replay.
        std::string acceptedSum;
        // Passed in as seconds, so the rows do not depend on the clock: an index is still accepted
        // at kExpires itself and has expired at kExpires + 1.
        int64_t now;
        FeedTrust trust;
        // An empty string is found in any text, so accepted rows get their own check that the
        // reason is empty.
        const char* reason;  // a part of the reason
    } cases[] = {
        {"DSA-signed", "dsa.xml", "keys.ini", 0, "", kExpires - 86400, FeedTrust::Accepted, ""},
        {"Ed25519-signed", "ed.xml", "keys.ini", 4, "", kExpires - 1, FeedTrust::Accepted, ""},
        {"at its expiry", "ed.xml", "keys.ini", 0, "", kExpires, FeedTrust::Accepted, ""},
        {"unknown key id", "krtc.xml", "keys.ini", 0, "", kExpires - 1, FeedTrust::BadSignature,
         "signature: no key with the signature's id (EDSIG, key KRTC)"},
        {"revoked key", "ed.xml", "revoked.ini", 0, "", kExpires - 1, FeedTrust::BadSignature,
         "signature: key is revoked (EDSIG, key KRTB)"},
        {"one changed byte", "changed.xml", "keys.ini", 0, "", kExpires - 1,
         FeedTrust::BadSignature, "signature: signature does not verify"},
        {"not signed", "plain.xml", "keys.ini", 0, "", kExpires - 1, FeedTrust::BadSignature,
         "signature: no signature line"},
        {"signed, not an index", "header.xml", "keys.ini", 0, "", kExpires - 1,
         FeedTrust::Malformed, "not an index: the document is not a KRTFeed"},
        {"expired", "ed.xml", "keys.ini", 0, "", kExpires + 1, FeedTrust::Expired,
         "expired at 2027-01-01T00:00:00Z"},
        {"rollback", "ed.xml", "keys.ini", 6, "", kExpires - 1, FeedTrust::Rollback,
         "version 5 is lower than the accepted version 6"},
        {"same version, same bytes", "ed.xml", "keys.ini", 5, edSum, kExpires - 1,
         FeedTrust::Accepted, ""},
        {"same version, other bytes", "other.xml", "keys.ini", 5, edSum, kExpires - 1,
         FeedTrust::Replayed, "version 5 was accepted with other bytes"},
        {"oversized", "big.xml", "keys.ini", 0, "", kExpires - 1, FeedTrust::Unreadable,
         "larger than 67108864 bytes"},
        {"absent", "absent.xml", "keys.ini", 0, "", kExpires - 1, FeedTrust::Unreadable,
         "cannot read"},
    };
    for (const auto& c : cases) {
        // Has to precede the check, since the row decides which key file is trusted: the same
        // ed.xml is accepted with keys.ini and refused with revoked.ini.
        environment_.set("VXQKRT_KEYS", keys_ + "/" + c.keys);
        const FeedCheck check =
            CheckFeedIndex(hostPath(c.file).c_str(), c.acceptedVersion, c.acceptedSum, c.now);
        EXPECT_EQ(static_cast<int>(check.trust), static_cast<int>(c.trust))
            << c.what << ": " << check.reason;
        EXPECT_NE(check.reason.find(c.reason), std::string::npos) << c.what << ": " << check.reason;
        // The digest is reported for each file that was read, including those refused for their
        // signature or content. The oversized and the absent file have none.
        const bool read = std::string(c.file) != "big.xml" && std::string(c.file) != "absent.xml";
        EXPECT_EQ(check.sha256, read ? sha256sum(c.file) : "") << c.what;
        // A refused file hands out no index, not even an expired one whose signature is good, so a
        // caller cannot use its entries by mistake.
        EXPECT_EQ(check.index.has_value(), c.trust == FeedTrust::Accepted) << c.what;
        // The second condition keeps the lines below from reading an empty optional when the
        // expectation above has already failed.
        if (c.trust != FeedTrust::Accepted || !check.index)
            continue;
        EXPECT_TRUE(check.reason.empty()) << c.what << ": " << check.reason;
        EXPECT_EQ(check.index->version, 5u) << c.what;
        EXPECT_EQ(check.index->expires, kExpires) << c.what;
        ASSERT_EQ(check.index->entries.size(), 1u) << c.what;
        EXPECT_EQ(check.index->entries[0].file, u"pkgs/a.pkg") << c.what;
        EXPECT_EQ(check.index->entries[0].size, 42u) << c.what;
    }
}

}  // namespace

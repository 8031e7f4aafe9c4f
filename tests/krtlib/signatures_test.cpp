/*
 * Checks DSA signature handling with the openssl command line as independent reference: parsing
 * the signature line, digesting the bytes after it, verifying with a key set, and the trusted keys
 * and network exemption built on that. The fixture makes two key pairs, key_ for signing and
 * other_ as the wrong key. A typical test signs content with opensslSign, puts r and s as hex into
 * a first line of the form DSASIG:id:r:s, writes line and content to a file and compares the SIG_
 * code. The helpers use fixed file names under the test's root, so a later signing overwrites the
 * files of an earlier one. The tools openssl, sha1sum and python3 must be found by the shell.
 */
#include "krtlib/signatures.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/wait.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/asn1.h"
#include "tests/support/shell.h"
#include "tests/support/started_network.h"
#include "tests/support/test_root.h"

namespace {

using test_support::readHostFile;
using test_support::writeHostFile;

using test_support::asn1Integers;
using test_support::lowerNoLeadingZeros;
using test_support::shell;

// A key pair made by the openssl command line: the private key's PEM file and the
// public values as openssl prints them.
struct TestKey {
    std::string pem;
    // Hex text without a prefix, as the DsaPublicKey constructor and the INI sections take it.
    std::string p, q, g, y;

    DsaPublicKey publicKey(const char* id) const {
        // The size is fixed at 2048 to match dsa_paramgen_bits in SetUp.
        return DsaPublicKey(id, 2048, p.c_str(), q.c_str(), g.c_str(), y.c_str());
    }
    std::string iniSection(const char* id) const {
        // y comes last so that a test can cut the section at "y=" and keep p, q and g intact.
        return std::string("[") + id + "]\np=" + p + "\nq=" + q + "\ng=" + g + "\ny=" + y + "\n";
    }
};

// The content of the signed test files: line ends of both kinds, a zero byte and a
// byte that is not text, so that nothing in the digest path may treat it as a string.
const std::string kContent = std::string("<KRTHeader>\r\n\tdemo\n", 20) +
                             std::string("\0\xff binary\n", 10) + "</KRTHeader>\n";

// Both keys share one set of domain parameters and differ only in the key itself. A case with the
// wrong key therefore fails because of y, and not because p, q or g do not fit the signature.
class SignaturesTest : public test_support::MachineTest {
  protected:
    void SetUp() override {
        MachineTest::SetUp();
        // A key file named by the surrounding environment would otherwise take part in the trusted
        // keys.
        environment_.unset("VXQKRT_KEYS");
        int status = 0;
        // This writes parameters only; makeKey derives each key pair from the file. They are made
        // anew for each test, which is the slow part of the fixture.
        shell(
            "openssl genpkey -genparam -algorithm DSA -pkeyopt dsa_paramgen_bits:2048"
            " -pkeyopt dsa_paramgen_q_bits:256 -out '" +
                hostPath("dsa.params") + "' 2>/dev/null",
            status);
        // Without parameters no key can be made, so the test ends here instead of failing later in
        // less obvious ways.
        ASSERT_EQ(status, 0) << "openssl could not make DSA parameters";
        key_ = makeKey("key");
        other_ = makeKey("other");
    }

    // A new DSA key pair from openssl in the 2048/256-bit domain of the fixture.
    TestKey makeKey(const std::string& name) {
        TestKey key;
        key.pem = hostPath(name + ".pem");
        int status = 0;
        shell("openssl genpkey -paramfile '" + hostPath("dsa.params") + "' -out '" + key.pem +
                  "' 2>/dev/null",
              status);
        // A fatal assertion needs a void function, so failures are only noted here and the key's
        // values may stay empty.
        EXPECT_EQ(status, 0) << "openssl could not make a key";
        // The traditional private-key structure: version, p, q, g, y, x. x is dropped.
        std::vector<std::string> values =
            asn1Integers(shell("openssl pkey -in '" + key.pem +
                                   "' -outform DER 2>/dev/null | openssl asn1parse -inform DER",
                               status));
        // Five is enough to reach y at index 4; index 0 is the version, which is why p is taken
        // from index 1.
        EXPECT_GE(values.size(), 5u);
        if (values.size() >= 5) {
            key.p = values[1];
            key.q = values[2];
            key.g = values[3];
            key.y = values[4];
        }
        return key;
    }

    // openssl's SHA-1 DSA signature of `content`: r and s as asn1parse prints them.
    std::pair<std::string, std::string> opensslSign(const TestKey& key,
                                                    const std::string& content) {
        // The data file stays on disk after the call; the subgroup test takes its SHA-1 from it.
        const std::string data = hostPath("to_sign.bin");
        const std::string signature = hostPath("signature.der");
        writeHostFile(data, content);
        int status = 0;
        shell("openssl dgst -sha1 -sign '" + key.pem + "' -out '" + signature + "' '" + data + "'",
              status);
        EXPECT_EQ(status, 0) << "openssl could not sign";
        // A DER signature is a sequence of two integers, r first and then s.
        std::vector<std::string> values =
            asn1Integers(shell("openssl asn1parse -inform DER -in '" + signature + "'", status));
        EXPECT_EQ(values.size(), 2u);
        // After a failure the caller still gets parseable numbers, and zeros do not pass as a
        // signature.
        return values.size() == 2 ? std::make_pair(values[0], values[1])
                                  : std::make_pair(std::string("0"), std::string("0"));
    }

    // Writes `bytes` to the host path of `name` and answers that path.
    std::string writeFile(const std::string& name, const std::string& bytes) {
        std::string path = hostPath(name);
        writeHostFile(path, bytes);
        return path;
    }

    TestKey key_;
    TestKey other_;
};

// Each case is one file checked with a set of two keys, where KRTA is the signer and KRTB is not.
// The variations touch the content, the key id, the marker and the spelling of the numbers.
TEST_F(SignaturesTest, VerifiesOpensslSignaturesOnTheBytesAfterTheFirstLine) {
    auto [r, s] = opensslSign(key_, kContent);
    const std::string line = "Signed by build host DSASIG:KRTA:" + r + ":" + s + "\r\n";
    std::string changed = kContent;
    // One flipped bit turns the first "e" of the header into "d". The length stays the same, so
    // only the digest can show the change.
    changed[5] ^= 1;
    std::string renamed = line;
    // No key with the id KRTC is added below, so the line parses but finds no key.
    renamed.replace(renamed.find("KRTA"), 4, "KRTC");
    std::string unmarked = line;
    unmarked.replace(unmarked.find("DSASIG"), 6, "DSASIX");
    // The hex digits may be in either case and without leading zeros, and blanks after s do not
    // matter.
    const std::string lower =
        "DSASIG:KRTA:" + lowerNoLeadingZeros(r) + ":" + lowerNoLeadingZeros(s) + " \t\n";
    const std::string padded = ";DSASIG:KRTA:0000" + r + ":000" + s + "\n";
    // A correct signature under the id of the key that did not make it.
    const std::string asKrtb = "DSASIG:KRTB:" + r + ":" + s + "\n";

    static const struct {
        const char* what;
        int expected;
    } cases[] = {
        {"signed", SIG_VALID},      {"content changed", SIG_INVALID}, {"id KRTC", SIG_NO_KEY},
        {"no DSASIG", SIG_NO_LINE}, {"empty", SIG_NO_LINE},           {"missing", SIG_NO_FILE},
        {"lower case", SIG_VALID},  {"leading zeros", SIG_VALID},     {"other key", SIG_INVALID},
    };
    // Parallel to cases by index, so a new case needs its file at the same place. The empty string
    // for "missing" is a filler that is not written.
    const std::string files[] = {
        line + kContent,  line + changed,    renamed + kContent, unmarked + kContent, "", "",
        lower + kContent, padded + kContent, asKrtb + kContent};
    KeySet keys;
    ASSERT_EQ(keys.add(key_.publicKey("KRTA")), StatusCode::Ok);
    ASSERT_EQ(keys.add(other_.publicKey("KRTB")), StatusCode::Ok);
    for (size_t i = 0; i < std::size(cases); ++i) {
        std::string path = hostPath("case.pkg");
        // All cases share one path, and the file of the case before "missing" would otherwise
        // still be there.
        std::filesystem::remove(path);
        if (std::string(cases[i].what) != "missing") {
            writeHostFile(path, files[i]);
        }
        EXPECT_EQ(verifySignedFile(path.c_str(), keys), cases[i].expected) << cases[i].what;
    }
}

TEST_F(SignaturesTest, WindowsPathsReachTheEmulatedDrive) {
    auto [r, s] = opensslSign(key_, kContent);
    // Written by its host path and opened below by its Windows path, so the verifier has to do the
    // translation.
    writeHostFile(onDriveC("signed.pkg"), "DSASIG:KRTA:" + r + ":" + s + "\n" + kContent);
    KeySet keys;
    ASSERT_EQ(keys.add(key_.publicKey("KRTA")), StatusCode::Ok);
    EXPECT_EQ(verifySignedFile("C:\\signed.pkg", keys), SIG_VALID);
    EXPECT_EQ(verifySignedFile("C:\\absent.pkg", keys), SIG_NO_FILE);
}

// A set accepts several keys with one id, and add reports Ok for the duplicate. Only the newest of
// them is consulted.
TEST_F(SignaturesTest, TheLastKeyWithTheIdDecides) {
    auto [r, s] = opensslSign(key_, kContent);
    std::string path = writeFile("signed.pkg", "DSASIG:KRTA:" + r + ":" + s + "\n" + kContent);
    KeySet rightLast;
    ASSERT_EQ(rightLast.add(other_.publicKey("KRTA")), StatusCode::Ok);
    ASSERT_EQ(rightLast.add(key_.publicKey("KRTA")), StatusCode::Ok);
    EXPECT_EQ(verifySignedFile(path.c_str(), rightLast), SIG_VALID);
    // The right key comes first here, and it must not rescue the signature once the wrong one has
    // followed it.
    KeySet wrongLast;
    ASSERT_EQ(wrongLast.add(key_.publicKey("KRTA")), StatusCode::Ok);
    ASSERT_EQ(wrongLast.add(other_.publicKey("KRTA")), StatusCode::Ok);
    EXPECT_EQ(verifySignedFile(path.c_str(), wrongLast), SIG_INVALID);
    // Ids match exactly.
    KeySet lowerCase;
    ASSERT_EQ(lowerCase.add(key_.publicKey("krta")), StatusCode::Ok);
    EXPECT_EQ(verifySignedFile(path.c_str(), lowerCase), SIG_NO_KEY);
}

TEST_F(SignaturesTest, DigestCoversWhatFollowsTheFirst1023Bytes) {
    // A first line longer than the 1023 bytes read as the line: the rest of it is content.
    const std::string longLine = "DSASIG:KRTA:1a:2b:" + std::string(1100, 'x') + "\n";
    // "DSASIG" begins at byte 1020, so only "DSA" lies within the line read.
    const std::string lateMarker = std::string(1020, 'y') + "DSASIG:KRTA:1:2\n";
    static const struct {
        const char* what;
        // For "CR LF line" the 22 characters of text and the two line end bytes give 24. The long
        // line has 18 + 1100 + 1 = 1119 bytes, so its last 96 bytes, from offset 1023 on, belong
        // to the content.
        size_t contentStart;  // where the signed content starts (npos: none follows the line)
        int expected;
    } cases[] = {
        {"CR LF line", 24, SIG_VALID},
        {"long first line", 1023, SIG_VALID},
        {"marker past the limit", 0, SIG_NO_LINE},
        {"no line feed at all", std::string::npos, SIG_VALID},
    };
    // Parallel to cases by index. The last file ends without a line feed, so the whole of it is
    // the line and the content is empty.
    const std::string files[] = {"text DSASIG:KRTA:1a:2b\r\n" + kContent, longLine + kContent,
                                 lateMarker + kContent, "DSASIG:KRTA:1a:2b \r"};
    for (size_t i = 0; i < std::size(cases); ++i) {
        std::string path = writeFile("case.bin", files[i]);
        DsaSignature signature;
        NarrowString digest;
        ASSERT_EQ(readSignedFile(path.c_str(), signature, digest), cases[i].expected)
            << cases[i].what;
        // Without a signature line there is no digest or signature to compare.
        if (cases[i].expected != SIG_VALID) {
            continue;
        }
        // The expected digest comes from sha1sum over the same bytes.
        writeHostFile(hostPath("content.bin"),
                      files[i].substr(std::min(cases[i].contentStart, files[i].size())));
        int status = 0;
        // For npos the offset was capped at the file's size, so content.bin is empty and the sum
        // is that of zero bytes. The 40 characters kept are the hex digest; sha1sum prints the
        // file name after it.
        std::string sum = shell("sha1sum '" + hostPath("content.bin") + "'", status).substr(0, 40);
        EXPECT_EQ(std::string(digest.view()), sum) << cases[i].what;
        EXPECT_EQ(std::string(signature.keyId().view()), "KRTA") << cases[i].what;
        // The run of x after the second number in the long line is a further field and changes
        // neither value.
        EXPECT_EQ(std::string(signature.r().toHex().view()), "1a") << cases[i].what;
        EXPECT_EQ(std::string(signature.s().toHex().view()), "2b") << cases[i].what;
    }
}

TEST(DsaSignatureTest, ParsesTheSignatureLine) {
    // Runs of colons count as one separator, and fields after s are ignored. A number skips
    // leading blanks and stops at the first character that is not a hex digit, so "12g4" gives 12,
    // "0x1F" gives 0 and "zz" gives 0. The marker must be a whole field here: DSASIGX and XDSASIG
    // leave the id empty. Text before the marker is accepted only when a file is read, as the
    // tests above show.
    static const struct {
        const char* line;
        const char* id;
        const char* r;
        const char* s;
    } cases[] = {
        {"DSASIG::KRTB:0:5", "KRTB", "0", "5"},
        {"DSASIG:KRTA:1A2B:3C4D", "KRTA", "1a2b", "3c4d"},
        {"DSASIG:KRTA:00001a2b:003c4D", "KRTA", "1a2b", "3c4d"},
        {":::DSASIG:::KRTA::7::8", "KRTA", "7", "8"},
        {"DSASIG:KRTA:  ff:0x1F", "KRTA", "ff", "0"},
        {"DSASIG:KRTA:12g4:zz", "KRTA", "12", "0"},
        {"DSASIG:KRTA:1:2:3:4", "KRTA", "1", "2"},
        {"DSASIG:KRTA", "KRTA", "0", "0"},
        {"DSASIGX:KRTA:1:2", "", "0", "0"},
        {"XDSASIG:KRTA:1:2", "", "0", "0"},
        {"", "", "0", "0"},
    };
    for (const auto& c : cases) {
        DsaSignature signature(c.line);
        EXPECT_EQ(std::string(signature.keyId().view()), c.id) << c.line;
        EXPECT_EQ(std::string(signature.r().toHex().view()), c.r) << c.line;
        EXPECT_EQ(std::string(signature.s().toHex().view()), c.s) << c.line;
    }
    // Parsing again replaces everything.
    DsaSignature signature("DSASIG:KRTA:1:2");
    // A line without the marker gives 0 and also clears the id and numbers of the earlier parse.
    ASSERT_EQ(signature.parse("other:KRTB:3:4"), 0);
    EXPECT_TRUE(signature.keyId().empty());
    EXPECT_EQ(signature.r(), BigInteger(0));
}

// Calls verifyDsa directly with numbers that a signer would not produce. Both r and s must lie
// strictly between 0 and q.
TEST_F(SignaturesTest, VerifyDsaRefusesValuesOutsideTheSubgroupRange) {
    auto [r, s] = opensslSign(key_, kContent);
    int status = 0;
    // opensslSign left the signed bytes in to_sign.bin, so this is the digest that the signature
    // covers.
    const std::string digest =
        shell("sha1sum '" + hostPath("to_sign.bin") + "'", status).substr(0, 40);
    // r + q and s + q, computed by python3: they equal r and s modulo q, so only the range
    // check tells them apart (with s + q the rest of the algorithm would accept).
    auto plusQ = [&](const std::string& value) {
        // The numbers have about 256 bits, too many for shell arithmetic, while python integers
        // have no such limit.
        std::string sum =
            shell("python3 -c \"print(format(0x" + value + " + 0x" + key_.q + ", 'x'))\"", status);
        return sum.substr(0, sum.find('\n'));
    };
    const std::string rPlusQ = plusQ(r);
    const std::string sPlusQ = plusQ(s);

    const DsaPublicKey key = key_.publicKey("KRTA");
    // Besides the sums, 0 and q are tried for each number, because they are the nearest values
    // outside the range at either end.
    static const struct {
        const char* what;
        bool expected;
    } cases[] = {
        {"r, s", true},  {"r, s + q", false}, {"r + q, s", false}, {"0, s", false},
        {"r, 0", false}, {"q, s", false},     {"r, q", false},
    };
    // Parallel to cases by index; each entry is the "r:s" part of a signature line.
    const std::string lines[] = {r + ":" + s, r + ":" + sPlusQ, rPlusQ + ":" + s, "0:" + s,
                                 r + ":0",    key_.q + ":" + s, r + ":" + key_.q};
    for (size_t i = 0; i < std::size(cases); ++i) {
        DsaSignature signature(("DSASIG:KRTA:" + lines[i]).c_str());
        EXPECT_EQ(verifyDsa(key, digest.c_str(), signature), cases[i].expected) << cases[i].what;
    }

    // With g = 0 every v is 0, so only the r <= 0 check refuses r = 0.
    const DsaPublicKey degenerate("KRTB", 2048, key_.p.c_str(), key_.q.c_str(), "0",
                                  key_.y.c_str());
    EXPECT_FALSE(verifyDsa(degenerate, digest.c_str(), DsaSignature("DSASIG::KRTB:0:5")));
}

TEST(BuiltInKeysTest, AreTheKeyFilesOfTheBuild) {
    const KeySet& keys = builtInKeys();
    // Count and order both matter, since the test of VXQKRT_KEYS below looks up KRTA at 0 and KRTB
    // at 1.
    ASSERT_EQ(keys.count(), 2);
    const char* const ids[] = {"KRTA", "KRTB"};
    for (int i = 0; i < 2; ++i) {
        const DsaPublicKey* key = keys.get(i);
        ASSERT_NE(key, nullptr);
        EXPECT_EQ(key->id(), ids[i]);
        EXPECT_EQ(key->size(), 2048) << ids[i];
        // The bit counts come from the numbers themselves, so a value cut short while being built
        // in would show here even if the stated size were right.
        EXPECT_EQ(key->p().numBits(), 2048) << ids[i];
        EXPECT_EQ(key->q().numBits(), 256) << ids[i];
        // The same file read at run time by the INI reader.
        std::string file = std::string(VXQKRT_KEYS_SOURCE) + "/" + ids[i] + ".pub";
        std::optional<DsaPublicKey> fromFile = readPublicKey(file.c_str(), ids[i]);
        // The comparisons below dereference the optional, so an unreadable key file has to end the
        // test.
        ASSERT_TRUE(fromFile.has_value()) << file;
        EXPECT_EQ(key->p(), fromFile->p()) << ids[i];
        EXPECT_EQ(key->q(), fromFile->q()) << ids[i];
        EXPECT_EQ(key->g(), fromFile->g()) << ids[i];
        EXPECT_EQ(key->y(), fromFile->y()) << ids[i];
    }
    // Guards against one key having been built in under both ids.
    EXPECT_NE(keys.get(0)->y(), keys.get(1)->y());
}

// Both packages are signed with key_, which is not a built-in key. A valid result therefore proves
// that the key from the INI file took the place of the built-in one with that id.
TEST_F(SignaturesTest, VxqkrtKeysReplacesBuiltInKeysById) {
    auto [r, s] = opensslSign(key_, kContent);
    std::string asKrta = writeFile("a.pkg", "DSASIG:KRTA:" + r + ":" + s + "\n" + kContent);
    std::string asKrtb = writeFile("b.pkg", "DSASIG:KRTB:" + r + ":" + s + "\n" + kContent);
    writeHostFile(onDriveC("keys.ini"), key_.iniSection("KRTA"));
    // The same section without y does not make a key.
    std::string partial = key_.iniSection("KRTA");
    // Cutting at "y=" leaves the section header with p, q and g.
    writeHostFile(hostPath("partial.ini"), partial.substr(0, partial.find("y=")));

    // keys.ini has a section for KRTA only, so KRTB keeps its built-in key in each row. An
    // incomplete or absent file changes nothing and is not an error.
    static const struct {
        const char* keysFile;  // null: VXQKRT_KEYS unset
        int krta;
        int krtb;
    } cases[] = {
        {nullptr, SIG_INVALID, SIG_INVALID},
        {"C:\\keys.ini", SIG_VALID, SIG_INVALID},
        {"partial.ini", SIG_INVALID, SIG_INVALID},
        {"absent.ini", SIG_INVALID, SIG_INVALID},
    };
    for (const auto& c : cases) {
        std::string name = c.keysFile ? c.keysFile : "(unset)";
        if (c.keysFile == nullptr) {
            environment_.unset("VXQKRT_KEYS");
        } else if (name.find('\\') != std::string::npos) {
            environment_.set("VXQKRT_KEYS", name);
        } else {
            environment_.set("VXQKRT_KEYS", hostPath(name));
        }
        KeySet keys;
        ASSERT_EQ(addTrustedKeys(keys), StatusCode::Ok) << name;
        // The key from the file replaces the built-in one in its place, so the set does not grow
        // and the order stays.
        ASSERT_EQ(keys.count(), 2) << name;
        EXPECT_EQ(keys.get(0)->id(), "KRTA") << name;
        EXPECT_EQ(keys.get(1)->id(), "KRTB") << name;
        EXPECT_EQ(keys.get(1)->y(), builtInKeys().get(1)->y()) << name;
        EXPECT_EQ(verifySignedFile(asKrta.c_str(), keys), c.krta) << name;
        EXPECT_EQ(verifySignedFile(asKrtb.c_str(), keys), c.krtb) << name;
    }
}

// The file vxqnosigs.ini gives an exemption only if a trusted key signed it and its signed part
// lists a local address under [networks].
TEST_F(SignaturesTest, ExemptionComesOnlyFromTheSignedContent) {
    writeHostFile(hostPath("keys.ini"), key_.iniSection("KRTA"));
    environment_.set("VXQKRT_KEYS", hostPath("keys.ini"));
    KeySet keys;
    ASSERT_EQ(addTrustedKeys(keys), StatusCode::Ok);
    // The first two rows show that case, blanks, CR LF and useless entries do not get in the way.
    // The next three each spoil one condition: the address, its form or the section name.
    static const struct {
        const char* what;
        const char* firstLine;  // before "DSASIG", outside the signed content
        const char* content;
        bool exempt;
    } cases[] = {
        {"listed", ";", "[Networks]\r\nlab = 192.0.0.192 \r\n", true},
        {"empty and zero values skipped", ";", "[networks]\na=\nb=0.0.0.0\nc=192.0.0.192\n", true},
        {"not local", ";", "[networks]\nlab=203.0.113.7\n", false},
        {"not an address", ";", "[networks]\nlab=lab.example\n", false},
        {"other section", ";", "[hosts]\nlab=192.0.0.192\n", false},
        // The unsigned first line cannot open the section for signed keys.
        {"section in the first line", "[networks] ", "lab=192.0.0.192\n", false},
    };
    // Kept until the end of the test, because without a started network layer the answer is false
    // in any case.
    test_support::StartedNetwork network;
    for (const auto& c : cases) {
        // The signature covers the content, so each row has to be signed anew.
        auto [r, sv] = opensslSign(key_, c.content);
        writeHostFile(onDriveC("vxqnosigs.ini"),
                      std::string(c.firstLine) + "DSASIG:KRTA:" + r + ":" + sv + "\n" + c.content);
        EXPECT_EQ(isNetworkExempt(keys), c.exempt) << c.what;
    }
    // Signed with a key that is not trusted: no exemption.
    auto [r, sv] = opensslSign(other_, cases[0].content);
    writeHostFile(onDriveC("vxqnosigs.ini"),
                  ";DSASIG:KRTA:" + r + ":" + sv + "\n" + cases[0].content);
    EXPECT_FALSE(isNetworkExempt(keys));
}

// The same file and keys are asked about twice, and only the state of the network layer changes in
// between. The refusal must not be remembered, or the second answer would be wrong.
TEST_F(SignaturesTest, NoExemptionWhileTheNetworkLayerIsStopped) {
    writeHostFile(hostPath("keys.ini"), key_.iniSection("KRTA"));
    environment_.set("VXQKRT_KEYS", hostPath("keys.ini"));
    KeySet keys;
    ASSERT_EQ(addTrustedKeys(keys), StatusCode::Ok);
    const char* content = "[networks]\nlab=192.0.0.192\n";
    auto [r, sv] = opensslSign(key_, content);
    writeHostFile(onDriveC("vxqnosigs.ini"), ";DSASIG:KRTA:" + r + ":" + sv + "\n" + content);
    EXPECT_FALSE(isNetworkExempt(keys));
    test_support::StartedNetwork network;
    EXPECT_TRUE(isNetworkExempt(keys));
}

}  // namespace

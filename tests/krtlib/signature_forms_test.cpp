// Ed25519-signed files beside DSA-signed ones: the check of an EDSIG line against keys of
// its form and their limits, and the key files that name Ed25519 keys. The keys and
// signatures are made by the openssl command line, independently of the package tool.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "krtlib/signatures.h"
#include "tests/support/shell.h"
#include "tests/support/started_network.h"
#include "tests/support/test_root.h"

namespace {

using test_support::shell;
using test_support::writeHostFile;

// Line ends of both kinds, a zero byte and a byte that is not text.
const std::string kContent = std::string("<KRTHeader>\r\n\tdemo\n", 20) +
                             std::string("\0\xff binary\n", 10) + "</KRTHeader>\n";

// Each test gets two fresh Ed25519 key pairs. The private halves stay on disk as PEM files, found
// again by name in sign(), while key_ and other_ hold the public halves as hex, the form that key
// files and publicKey() take.
class SignatureFormsTest : public test_support::MachineTest {
  protected:
    // The variable is cleared so that a key file named in the caller's environment cannot change
    // which keys a test sees; the tests that need one set it themselves.
    void SetUp() override {
        MachineTest::SetUp();
        environment_.unset("VXQKRT_KEYS");
        key_ = makeKey("key");
        other_ = makeKey("other");
    }

    // A new Ed25519 key from openssl; answers the hex of its public key.
    std::string makeKey(const std::string& name) {
        // The name given here is the one sign() must be called with, since it looks for the same
        // .pem file.
        shell("openssl genpkey -algorithm ed25519 -out '" + hostPath(name + ".pem") + "'");
        // The DER form of an Ed25519 public key is a fixed 12-byte prefix and then the raw key, so
        // the last 32 bytes are the key itself and the result has 64 digits.
        return hex(shell("openssl pkey -in '" + hostPath(name + ".pem") +
                         "' -pubout -outform DER | tail -c 32"));
    }
    // Writes the high half of each byte first, in lower case. The loop variable is unsigned so
    // that a byte such as 0xff gives the indexes 15 and 15 ("ff") and not a negative one.
    static std::string hex(const std::string& bytes) {
        static const char digits[] = "0123456789abcdef";
        std::string text;
        for (unsigned char c : bytes)
            text += std::string{digits[c >> 4], digits[c & 15]};
        return text;
    }
    // openssl's Ed25519 signature (128 hex digits) of the SHA-256 digest of `content`.
    std::string sign(const std::string& keyName, const std::string& content) {
        // Both scratch files are overwritten by each call, which is fine because the signature is
        // returned as text before the next call starts.
        writeHostFile(hostPath("content.bin"), content);
        shell("openssl dgst -sha256 -binary -out '" + hostPath("digest.bin") + "' '" +
              hostPath("content.bin") + "'");
        // Ed25519 takes the whole message rather than a digest, hence -rawin; the message here is
        // the 32 bytes of digest.bin, not the content.
        return hex(shell("openssl pkeyutl -sign -rawin -inkey '" + hostPath(keyName + ".pem") +
                         "' -in '" + hostPath("digest.bin") + "'"));
    }
    // Both results are dereferenced without a check, so this takes well-formed arguments only; bad
    // ones are tried through key files instead. An empty date and an empty revoked value mean no
    // limits.
    Ed25519PublicKey publicKey(const char* id, const std::string& keyHex, const char* expires = "",
                               const char* revoked = "") {
        return *Ed25519PublicKey::fromHex(id, keyHex, *KeyValidity::read(expires, revoked));
    }
    // Answers the SIG_ code and leaves the details in `report`. The same file is rewritten for
    // each case, under the default policy.
    int check(const std::string& file, const KeySet& keys, SignatureReport& report) {
        const std::string path = hostPath("case.pkg");
        writeHostFile(path, file);
        return checkSignedFile(path.c_str(), keys, SignaturePolicy(), report);
    }

    // Public half of key.pem, the key that the good signatures are made with.
    std::string key_;
    // Public half of other.pem, for signatures and keys that must not match key_.
    std::string other_;
};

// cases[i] describes files[i], so an entry added to one table needs its partner at the same place
// in the other.
TEST_F(SignatureFormsTest, AnEdsigLineIsCheckedByTheEd25519KeyOfItsIdOverTheSha256) {
    const std::string signature = sign("key", kContent);
    std::string upper = signature;
    for (char& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    std::string changed = kContent;
    // Turns the 'e' of "<KRTHeader>" (0x65) into 'd' (0x64): the length stays the same and only
    // the digest differs.
    changed[5] ^= 1;
    const std::string line = "EDSIG:KRTB:" + signature + "\n";
    static const struct {
        const char* what;
        int expected;
        const char* keyId;  // as the report names it
        KeyState state;
    } cases[] = {
        {"signed", SIG_VALID, "KRTB", KeyState::Valid},
        {"text before the marker", SIG_VALID, "KRTB", KeyState::Valid},
        {"upper-case digits", SIG_VALID, "KRTB", KeyState::Valid},
        {"one content byte changed", SIG_INVALID, "KRTB", KeyState::Valid},
        {"made by another key", SIG_INVALID, "KRTB", KeyState::Valid},
        {"id KRTC", SIG_NO_KEY, "KRTC", KeyState::Unknown},
        {"id of a DSA key only", SIG_NO_KEY, "KRTA", KeyState::Unknown},
        {"id in other case", SIG_NO_KEY, "krtb", KeyState::Unknown},
        {"both markers", SIG_MALFORMED, "", KeyState::Unknown},
        {"truncated", SIG_MALFORMED, "", KeyState::Unknown},
        {"expired key", SIG_EXPIRED, "KRTE", KeyState::Expired},
        {"revoked key", SIG_REVOKED, "KRTR", KeyState::Revoked},
    };
    // The signature covers what follows the first line, so the text, blank and CR around the
    // marker do no harm. The truncated case keeps 126 of 128 digits, which is 63 bytes.
    const std::string files[] = {
        line + kContent,
        "; made by the build host EDSIG:KRTB:" + signature + " \r\n" + kContent,
        "EDSIG:KRTB:" + upper + "\n" + kContent,
        line + changed,
        "EDSIG:KRTB:" + sign("other", kContent) + "\n" + kContent,
        "EDSIG:KRTC:" + signature + "\n" + kContent,
        "EDSIG:KRTA:" + signature + "\n" + kContent,
        "EDSIG:krtb:" + signature + "\n" + kContent,
        "DSASIG:KRTA:1:2 EDSIG:KRTB:" + signature + "\n" + kContent,
        "EDSIG:KRTB:" + signature.substr(0, 126) + "\n" + kContent,
        "EDSIG:KRTE:" + signature + "\n" + kContent,
        "EDSIG:KRTR:" + signature + "\n" + kContent,
    };
    KeySet keys;
    // KRTA goes in with its DSA key alone, so an EDSIG line naming it finds the id but no key of
    // its own form.
    ASSERT_EQ(keys.add(*builtInKeys().findLast("KRTA")), StatusCode::Ok);
    ASSERT_EQ(keys.add(publicKey("KRTB", key_)), StatusCode::Ok);
    // KRTE and KRTR hold the same key bytes as KRTB. The signature is therefore right in those
    // cases, and only the key's limits can turn the answer.
    ASSERT_EQ(keys.add(publicKey("KRTE", key_, "2001-02-03")), StatusCode::Ok);
    // The expiry date lies far ahead, so that revocation alone decides.
    ASSERT_EQ(keys.add(publicKey("KRTR", key_, "2999-01-01", "yes")), StatusCode::Ok);
    for (size_t i = 0; i < std::size(cases); ++i) {
        SignatureReport report;
        EXPECT_EQ(check(files[i], keys, report), cases[i].expected) << cases[i].what;
        EXPECT_EQ(report.keyId, cases[i].keyId) << cases[i].what;
        EXPECT_EQ(keyStateName(report.keyState), keyStateName(cases[i].state)) << cases[i].what;
        // A malformed line, such as one with both markers, has no one form to compare.
        if (cases[i].expected != SIG_MALFORMED) {
            EXPECT_EQ(signatureFormName(report.form), std::string("EDSIG")) << cases[i].what;
        }
    }
    // The last key of the id decides, as for DSA keys.
    KeySet rightLast;
    // Both keys are accepted under one id. The file is signed with key_, so it is valid only if
    // the later key is used.
    ASSERT_EQ(rightLast.add(publicKey("KRTB", other_)), StatusCode::Ok);
    ASSERT_EQ(rightLast.add(publicKey("KRTB", key_)), StatusCode::Ok);
    SignatureReport report;
    EXPECT_EQ(check(files[0], rightLast, report), SIG_VALID);
    // The same key twice, the second time revoked: the earlier entry without limits must not
    // rescue the signature.
    KeySet revokedLast;
    ASSERT_EQ(revokedLast.add(publicKey("KRTB", key_)), StatusCode::Ok);
    ASSERT_EQ(revokedLast.add(publicKey("KRTB", key_, "", "yes")), StatusCode::Ok);
    EXPECT_EQ(check(files[0], revokedLast, report), SIG_REVOKED);
}

// An expired or revoked key still counts as added, because its limits are judged when its state is
// asked for; only values that cannot be read are refused.
TEST_F(SignatureFormsTest, KeyFilesNameEd25519KeysInOneFormOnly) {
    static const struct {
        const char* what;
        const char* section;  // the values of [KRTB] after the key's line
        KeyRead read;
        // Compared only when a key was added.
        KeyState state;
    } cases[] = {
        {"key", "", KeyRead::Added, KeyState::Valid},
        {"type in capitals", "", KeyRead::Added, KeyState::Valid},
        {"expires in the future", "expires=2999-12-31\n", KeyRead::Added, KeyState::Valid},
        {"expired", "expires=2000-01-01\n", KeyRead::Added, KeyState::Expired},
        {"revoked", "revoked=yes\n", KeyRead::Added, KeyState::Revoked},
        {"31 bytes", "", KeyRead::Refused, KeyState::Unknown},
        {"33 bytes", "", KeyRead::Refused, KeyState::Unknown},
        {"not hex", "", KeyRead::Refused, KeyState::Unknown},
        {"no key value", "", KeyRead::Refused, KeyState::Unknown},
        {"unknown type", "", KeyRead::Refused, KeyState::Unknown},
        {"date that does not exist", "expires=2027-02-30\n", KeyRead::Refused, KeyState::Unknown},
        {"revoked neither yes nor no", "revoked=maybe\n", KeyRead::Refused, KeyState::Unknown},
        {"other section", "", KeyRead::Absent, KeyState::Unknown},
    };
    // One entry for each case but the last. Dropping two digits leaves 62 (31 bytes) and adding
    // "00" makes 66 (33 bytes); the "not hex" key keeps its 64 characters, so that the 'z' alone
    // is at fault.
    const std::string keyLines[] = {
        "type=ed25519\nkey=" + key_,
        "TYPE=ED25519\nKEY=" + key_,
        "type=ed25519\nkey=" + key_,
        "type=ed25519\nkey=" + key_,
        "type=ed25519\nkey=" + key_,
        "type=ed25519\nkey=" + key_.substr(2),
        "type=ed25519\nkey=" + key_ + "00",
        "type=ed25519\nkey=" + key_.substr(1) + "z",
        "type=ed25519",
        "type=ed448\nkey=" + key_,
        "type=ed25519\nkey=" + key_,
        "type=ed25519\nkey=" + key_,
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        const std::string name = "keys" + std::to_string(i) + ".ini";
        // The last case has no key line and gets a good key under [KRTX], which a search for KRTB
        // must pass over.
        const std::string section = i < std::size(keyLines) ? "[KRTB]\n" + keyLines[i] + "\n"
                                                            : "[KRTX]\ntype=ed25519\nkey=" + key_;
        writeHostFile(hostPath(name), section + cases[i].section);
        KeySet keys;
        EXPECT_EQ(static_cast<int>(readTrustedKey(hostPath(name).c_str(), "KRTB", keys)),
                  static_cast<int>(cases[i].read))
            << cases[i].what;
        const Ed25519PublicKey* key = keys.findLastEd25519("KRTB");
        EXPECT_EQ(key != nullptr, cases[i].read == KeyRead::Added) << cases[i].what;
        if (key != nullptr) {
            EXPECT_EQ(keyStateName(key->validity().stateToday()), keyStateName(cases[i].state))
                << cases[i].what;
        }
        // A refused or absent key leaves the set empty, with nothing half added in either form.
        EXPECT_EQ(keys.total(), key != nullptr ? 1 : 0) << cases[i].what;
    }
}

TEST_F(SignatureFormsTest, VxqkrtKeysReplacesABuiltInKeyWithAnEd25519One) {
    const std::string signature = sign("key", kContent);
    // The section is in lower case on purpose: it still replaces KRTA, and the new key carries the
    // id as "KRTA".
    writeHostFile(onDriveC("keys.ini"), "[krta]\ntype=ed25519\nkey=" + key_ + "\n");
    environment_.set("VXQKRT_KEYS", "C:\\keys.ini");
    KeySet keys;
    ASSERT_EQ(addTrustedKeys(keys), StatusCode::Ok);
    // KRTA is the Ed25519 key now, KRTB still the built-in DSA key.
    ASSERT_EQ(keys.count(), 1);
    // Reached only when the count above is 1, so index 0 exists; the same holds for the Ed25519
    // list below.
    EXPECT_EQ(keys.get(0)->id(), "KRTB");
    ASSERT_EQ(keys.ed25519Keys().count(), 1);
    EXPECT_EQ(keys.ed25519Keys().get(0)->id(), "KRTA");
    // The key changed its form, so one list lost what the other gained and the total is unchanged.
    EXPECT_EQ(keys.total(), builtInKeys().total());
    writeHostFile(hostPath("a.pkg"), "EDSIG:KRTA:" + signature + "\n" + kContent);
    // Both files carry the same signature, since the first line is not part of what is signed;
    // only the id differs.
    writeHostFile(hostPath("b.pkg"), "EDSIG:KRTB:" + signature + "\n" + kContent);
    EXPECT_EQ(verifySignedFile(hostPath("a.pkg").c_str(), keys), SIG_VALID);
    EXPECT_EQ(verifySignedFile(hostPath("b.pkg").c_str(), keys), SIG_NO_KEY);
}

// Where the file is used, a section with limits only retires the built-in key; limits
// that do not read leave the id without a key rather than with the built-in one unlimited.
TEST_F(SignatureFormsTest, VxqkrtKeysRetiresABuiltInKey) {
    environment_.set("VXQKRT_KEYS", "C:\\keys.ini");
    // Looks among the DSA keys only and answers "none" for a missing id, to keep that apart from a
    // key that is there but expired or revoked.
    const auto state = [](const KeySet& keys, const char* id) {
        const DsaPublicKey* key = keys.findLast(id);
        return key == nullptr ? "none" : keyStateName(key->validity().stateToday());
    };
    const struct {
        const char* file;
        const char* krta;
        const char* krtb;
    } cases[] = {
        {"[KRTA]\nrevoked=yes\n[krtb]\nexpires=2000-01-01\n", "revoked", "expired"},
        {"[KRTA]\nexpires=9999-12-31\n", "valid", "valid"},
        {"[KRTA]\nrevoked=maybe\n", "none", "valid"},
        {"[KRTB]\nexpires=2000-02-30\n", "valid", "none"},
    };
    for (const auto& c : cases) {
        writeHostFile(onDriveC("keys.ini"), c.file);
        KeySet keys;
        // Limits that do not read still give Ok here; they show only as the missing key checked
        // below.
        ASSERT_EQ(addTrustedKeys(keys), StatusCode::Ok) << c.file;
        EXPECT_STREQ(state(keys, "KRTA"), c.krta) << c.file;
        EXPECT_STREQ(state(keys, "KRTB"), c.krtb) << c.file;
        // A section without a type and key must not create an Ed25519 key.
        EXPECT_EQ(keys.ed25519Keys().count(), 0) << c.file;
    }
}

TEST_F(SignatureFormsTest, AnEd25519SignedExemptionCountsWhateverTheDsaPolicy) {
    writeHostFile(hostPath("keys.ini"), "[KRTA]\ntype=ed25519\nkey=" + key_ + "\n");
    // A host path this time, where the tests above name the file by its drive C path.
    environment_.set("VXQKRT_KEYS", hostPath("keys.ini"));
    KeySet keys;
    ASSERT_EQ(addTrustedKeys(keys), StatusCode::Ok);
    const std::string content = "[networks]\nlab=192.0.0.192\n";
    test_support::StartedNetwork network;
    SignaturePolicy noDsa;
    // Turns off DSA signatures only; the EDSIG line must count with this policy and with the
    // default one.
    noDsa.acceptDsa = false;
    // The semicolon makes the signature line a comment to an INI reader, and to the signature
    // check it is just text before the marker. Only `content` is signed.
    writeHostFile(onDriveC("vxqnosigs.ini"),
                  ";EDSIG:KRTA:" + sign("key", content) + "\n" + content);
    EXPECT_TRUE(isNetworkExempt(keys, noDsa));
    EXPECT_TRUE(isNetworkExempt(keys));
    // The same exemption signed by the other key: the refusal shows that the answers above came
    // from the signature and not from the network entry alone.
    writeHostFile(onDriveC("vxqnosigs.ini"),
                  ";EDSIG:KRTA:" + sign("other", content) + "\n" + content);
    EXPECT_FALSE(isNetworkExempt(keys, noDsa));
}

}  // namespace

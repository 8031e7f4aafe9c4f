// Ed25519 verification against the known answers of RFC 8032, the one form of a signature
// line and of a key's hex, and the limits of a key's validity. Runs under Wine too, on
// the libcrypto of the Windows build.
#include "krtlib/ed25519_signatures.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "common/text_utils.h"
#include "krtlib/key_validity.h"

namespace {

// Decodes with the library's own hexDecode. A failed decode is only recorded, so the caller goes
// on with whatever bytes came out. An empty string has to decode too: TEST 1 has no message, and
// its result is an empty vector.
std::vector<unsigned char> bytesOf(const std::string& hex) {
    std::string bytes;
    EXPECT_TRUE(hexDecode(hex, bytes)) << hex;
    return std::vector<unsigned char>(bytes.begin(), bytes.end());
}

// Takes the digits through the signature parser by putting a marker and the id T before them, so a
// vector that the parser refuses fails here. The fallback is a value-initialised array, which lets
// the test go on to its other checks without reading an empty optional.
Ed25519Signature::Bytes signatureOf(const std::string& hex) {
    std::optional<Ed25519Signature> parsed = Ed25519Signature::parse("EDSIG:T:" + hex);
    EXPECT_TRUE(parsed.has_value()) << hex;
    return parsed ? parsed->bytes() : Ed25519Signature::Bytes{};
}

// RFC 8032, section 7.1: TEST 1 (no message), TEST 2 (one byte) and TEST 3 (two bytes).
const struct {
    const char* name;
    // 64 hex digits, the 32 bytes of the encoded public key.
    const char* publicKey;
    // The message is hex as well: "af82" is the two bytes 0xaf 0x82, and "" is a message of no
    // bytes.
    const char* message;
    // 128 hex digits: the first 64 are R, the last 64 are S in little-endian order. The tests
    // below rely on this split when they change one half.
    const char* signature;
} kVectors[] = {
    {"TEST 1", "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e3970"
     "1cf9b46bd25bf5f0595bbe24655141438e7a100b"},
    {"TEST 2", "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613"
     "d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
    {"TEST 3", "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760"
     "984dc6594a7c15e9716ed28dc027beceea1ec40a"},
};

TEST(Ed25519Test, VerifiesTheKnownAnswersOfRfc8032AndNothingChanged) {
    for (const auto& v : kVectors) {
        // The id T is arbitrary. The verifier gets the signature as bare bytes, so there is no id
        // on that side to compare it with.
        std::optional<Ed25519PublicKey> key = Ed25519PublicKey::fromHex("T", v.publicKey);
        ASSERT_TRUE(key.has_value()) << v.name;
        const std::vector<unsigned char> message = bytesOf(v.message);
        const Ed25519Signature::Bytes signature = signatureOf(v.signature);
        // For TEST 1 the vector is empty, so data() may be a null pointer with a size of 0, and
        // the verification has to succeed with that pair.
        EXPECT_TRUE(verifyEd25519(*key, message.data(), message.size(), signature)) << v.name;

        // One bit of the signature (in R and in S), of the message or of the key.
        for (size_t bit : {0u, 8u * 40 + 3}) {
            // Starts from the good signature each time, so exactly one bit differs. Bit 0 lies in
            // byte 0, part of R; bit 8 * 40 + 3 = 323 gives byte 323 / 8 = 40 and bit 323 % 8 = 3,
            // part of S, which fills bytes 32 to 63.
            Ed25519Signature::Bytes changed = signature;
            changed[bit / 8] ^= static_cast<unsigned char>(1u << (bit % 8));
            EXPECT_FALSE(verifyEd25519(*key, message.data(), message.size(), changed))
                << v.name << " signature bit " << bit;
        }
        // A zero byte at the end changes the length and nothing before it. TEST 1 thereby turns
        // from no message into the single byte 00.
        std::vector<unsigned char> longer = message;
        longer.push_back(0);
        EXPECT_FALSE(verifyEd25519(*key, longer.data(), longer.size(), signature)) << v.name;
        // TEST 1 has no last byte to change, and back() on an empty vector is undefined.
        if (!message.empty()) {
            std::vector<unsigned char> changed = message;
            // Flips the top bit of the last byte: 0x72 becomes 0xf2 in TEST 2, and 0x82 becomes
            // 0x02 in TEST 3.
            changed.back() ^= 0x80;
            EXPECT_FALSE(verifyEd25519(*key, changed.data(), changed.size(), signature)) << v.name;
        }
        // The changed bytes go straight into the constructor, not through hex. They may no longer
        // encode a point of the curve; whether the key fails to load or the equation fails, the
        // answer has to be false.
        Ed25519PublicKey::Bytes otherBytes = key->bytes();
        otherBytes[5] ^= 1;
        EXPECT_FALSE(verifyEd25519(Ed25519PublicKey("T", otherBytes), message.data(),
                                   message.size(), signature))
            << v.name;
    }
    // TEST 2 with S + L (python3: little-endian S plus the group order L), the same S
    // modulo L: a second text of one signature, which the strict check refuses.
    std::string malleable = kVectors[1].signature;
    // Digits 64 to 127 are S, so R stays as it was. The sum can be followed at its ends: the
    // lowest byte is 08 + ed = f5, the highest 00 + 10 = 10.
    malleable.replace(64, 64, "f52db7415978abc61b2c2eb6aeebfca0387b2eaeb4302aeeb00d291612bb0c10");
    std::optional<Ed25519PublicKey> key = Ed25519PublicKey::fromHex("T", kVectors[1].publicKey);
    ASSERT_TRUE(key.has_value());
    const unsigned char message = 0x72;
    // signatureOf expects the parser to take this text, since it has the right form. The refusal
    // therefore has to come from the verification, with the same message byte that succeeds in the
    // loop above.
    EXPECT_FALSE(verifyEd25519(*key, &message, 1, signatureOf(malleable)));
}

TEST(Ed25519Test, SignatureTextHasExactlyOneForm) {
    const std::string hex = kVectors[2].signature;
    std::string upper = hex;
    // The cast to unsigned char keeps the argument within the range toupper is defined for,
    // whatever the sign of char.
    for (char& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Row i here belongs to text i of the array below. A new case needs an entry at the same
    // position in both, because the loop takes its length from this array alone.
    static const struct {
        const char* what;
        bool parses;
    } cases[] = {
        {"the form", true},
        {"upper-case digits", true},
        {"127 digits", false},
        {"129 digits", false},
        {"130 digits", false},
        {"a non-hex digit", false},
        {"a field after it", false},
        {"no key id", false},
        {"two colons", false},
        {"blank in the id", false},
        {"blank before the digits", false},
        {"other marker", false},
        {"no signature", false},
    };
    // Each refused text departs from the form in one respect. With "00" added the digits still
    // make whole bytes, 65 of them, so only a length check can refuse it; the text ending in "g"
    // keeps 128 characters, so only its last digit is wrong.
    const std::string texts[] = {
        "EDSIG:KRTA:" + hex,
        "EDSIG:KRTA:" + upper,
        "EDSIG:KRTA:" + hex.substr(1),
        "EDSIG:KRTA:" + hex + "0",
        "EDSIG:KRTA:" + hex + "00",
        "EDSIG:KRTA:" + hex.substr(0, 127) + "g",
        "EDSIG:KRTA:" + hex + ":1",
        "EDSIG::" + hex,
        "EDSIG::KRTA:" + hex,
        "EDSIG:KR TA:" + hex,
        "EDSIG:KRTA: " + hex,
        "DSASIG:KRTA:" + hex,
        "EDSIG:KRTA",
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        std::optional<Ed25519Signature> parsed = Ed25519Signature::parse(texts[i]);
        EXPECT_EQ(parsed.has_value(), cases[i].parses) << cases[i].what;
        if (parsed) {
            EXPECT_EQ(std::string(parsed->keyId().view()), "KRTA") << cases[i].what;
            // The upper-case text has to give the same bytes as the lower-case one, as hex case
            // carries no meaning.
            EXPECT_EQ(parsed->bytes(), signatureOf(hex)) << cases[i].what;
        }
    }
}

TEST(Ed25519Test, PublicKeyIsExactly64HexDigits) {
    const std::string hex = kVectors[0].publicKey;
    // Paired by position with the texts below, as in the signature test.
    static const struct {
        const char* what;
        bool accepted;
    } cases[] = {
        {"64 digits", true}, {"62 digits", false},       {"66 digits", false},
        {"empty", false},    {"a non-hex digit", false}, {"a blank around it", false},
    };
    // The texts of 62 and 66 digits decode cleanly to 31 and 33 bytes, so they test the length and
    // not the digits. The "x" replaces a digit and keeps the length at 64.
    const std::string texts[] = {hex, hex.substr(2),       hex + "00",
                                 "",  "x" + hex.substr(1), " " + hex};
    for (size_t i = 0; i < std::size(cases); ++i) {
        std::optional<Ed25519PublicKey> key = Ed25519PublicKey::fromHex("KRTC", texts[i]);
        EXPECT_EQ(key.has_value(), cases[i].accepted) << cases[i].what;
        if (key) {
            EXPECT_EQ(std::string(key->id().view()), "KRTC");
            EXPECT_EQ(std::vector<unsigned char>(key->bytes().begin(), key->bytes().end()),
                      bytesOf(hex));
        }
    }
}

TEST(KeyValidityTest, DatesAreDaysOfTheCalendar) {
    // The leap years cover each part of the Gregorian rule: 2024 divides by 4, 2000 by 400, while
    // 1900 divides by 100 but not by 400 and has no 29 February. The other refusals are about
    // form: fixed widths, hyphens, and nothing after the day.
    static const struct {
        const char* text;
        bool valid;
    } cases[] = {
        {"2027-06-30", true},  {"2024-02-29", true},  {"2000-02-29", true},  {"9999-12-31", true},
        {"2023-02-29", false}, {"1900-02-29", false}, {"2027-06-31", false}, {"2027-13-01", false},
        {"2027-00-10", false}, {"0000-01-01", false}, {"2027-6-30", false},  {"2027-06-30 ", false},
        {"27-06-30", false},   {"2027/06/30", false}, {"", false},           {"2027-06-3x", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parseDate(c.text).has_value(), c.valid) << c.text;
    const std::optional<host::CalendarDate> date = parseDate("2027-06-30");
    ASSERT_TRUE(date.has_value());
    // The month counts from 1, so June is 6.
    EXPECT_EQ(date->year, 2027);
    EXPECT_EQ(date->month, 6);
    EXPECT_EQ(date->day, 30);
}

TEST(KeyValidityTest, AKeyExpiresAfterItsDayAndRevocationWins) {
    // A fixed day keeps the table independent of the clock. A key that expires on 2027-06-30 is
    // still valid on it, and one that expires on 2027-06-29 is not.
    const host::CalendarDate today{2027, 6, 30};
    static const struct {
        const char* expires;
        const char* revoked;
        bool readable;
        // Compared only for readable rows; where read() refuses the limits there is no validity to
        // ask, and Unknown just fills the column.
        KeyState state;
    } cases[] = {
        {"", "", true, KeyState::Valid},
        {"2027-06-30", "", true, KeyState::Valid},
        {"2027-07-01", "no", true, KeyState::Valid},
        {"2027-06-29", "", true, KeyState::Expired},
        {"2026-12-31", "No", true, KeyState::Expired},
        {"", "yes", true, KeyState::Revoked},
        {"2099-01-01", "YES", true, KeyState::Revoked},
        {"2020-01-01", "yes", true, KeyState::Revoked},
        // A limit that cannot be read refuses the key.
        {"", "true", false, KeyState::Unknown},
        {"", "1", false, KeyState::Unknown},
        {"2027-02-30", "", false, KeyState::Unknown},
        {"30.06.2027", "", false, KeyState::Unknown},
    };
    for (const auto& c : cases) {
        const std::string label = std::string(c.expires) + " / " + c.revoked;
        std::optional<KeyValidity> validity = KeyValidity::read(c.expires, c.revoked);
        ASSERT_EQ(validity.has_value(), c.readable) << label;
        if (validity) {
            // Comparing the names makes a failure print the state as text.
            EXPECT_EQ(keyStateName(validity->stateOn(today)), keyStateName(c.state)) << label;
        }
    }
    // Next year and last year, against today's UTC date as the checks see it.
    const host::CalendarDate now = host::utcDate();
    // Holds even if midnight of New Year's Eve falls between the two clock reads: with now in 2027
    // the limit is 2028-01-01, and a key is still valid on its last day.
    EXPECT_EQ(KeyValidity::read(std::to_string(now.year + 1) + "-01-01", "")->stateToday(),
              KeyState::Valid);
    EXPECT_EQ(KeyValidity::read(std::to_string(now.year - 1) + "-12-31", "")->stateToday(),
              KeyState::Expired);
}

}  // namespace

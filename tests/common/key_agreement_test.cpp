/*
 * Checks the Diffie-Hellman key agreement and the password cipher against values computed
 * independently and against themselves. For an agreement the group is loaded first, makePublic
 * then stores a private exponent and returns the public value, and makeShared combines that
 * exponent with the peer's value; both sides must end with one secret. The cipher tests look at
 * the bare keystream, made from the key in blocks of 20 bytes, and check that its position carries
 * over from call to call.
 */
#include "common/key_agreement.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

namespace {

// Computed in python3 from the definitions, with p the RFC 3526 group 14 prime rebuilt
// from its formula 2^2048 - 2^1984 - 1 + 2^64 * (floor(2^1918 * pi) + 124476):
//   xa = int('5' * 512, 16); xb = int('c3' * 256, 16)
//   format(pow(2, xa, p), 'x'); format(pow(pow(2, xb, p), xa, p), 'x')
const char kPublicA[] =
    "beed40904aa86ebf7e5d90beed90f57eee9890a931da5294b0dcd3b79626e30aced148a75fab5f9a9cc563a8"
    "cc79c080bc9e51eedab6ea9c6361463c2005e0d2c59c51637b03f3fcde073d53acdd1e4fcefc4860bdec47e9"
    "a94203479ffe32069962a044a794a7daa38d813707bec762badb70cd424060a1fc36412a49c6ce8efa6ccdef"
    "606251547bd3cb24fa9439c83c480f578258c25d35ff0b297210cb4eca5b5b0098fc666812302b7026823e1c"
    "5a65068ad51f775e17de2a2ba8497e374f6f2e3521b6fd4f2e11e36440a9ea9f2e98569f7765f8e734d9d9c1"
    "6db2a261671251535ad567b60763cf0850a3a5274d81eb485625b069df78520059f00230";
const char kSharedSecret[] =
    "c3071e6652bd1532f59eb9101c33d9beec095d51343ccae8b6c98149e2b299b6e9a60e371a9e49866400cffc"
    "ad03869e73c500e0d9de9374c397f8aa940c4edc75d570c2ed96ffc2f65e132575c98112eee55fe97a94390d"
    "0c995432265d34cae2702e97c4aeaaa8d32c83e1d727b13cab542d5e381cc259b267dc44e36db6a39c081001"
    "f8b7fa90016cf3be7eea1403c098f51717ad601bf514acd0105a90ca4b61658012ace24ec457fa7e98fbc993"
    "08b0013e6687d27149b144ef4dd1bd42cf79ed90e94cad50a3c21d31dbaa44ab2ab6a76b2982ec124223381c"
    "0a3d7bb7ebe1334c8a512d1ab7aa7eb2ede4b4ec7813b4da1ee4d188ab7f3e7d4ec70850";

std::string text(const NarrowString& value) {
    return std::string(value.view());
}

// The group's prime in lower-case hexadecimal, with its last digit replaced.
std::string primeEndingIn(char digit) {
    // The group text has fields between colons, the prime being the second. That prime ends in f,
    // so d, e and f as the last digit give p - 2, p - 1 and p itself.
    const std::string group = kKeyAgreementGroup;
    std::string p = group.substr(group.find(':') + 1);
    p = p.substr(0, p.find(':'));
    std::transform(p.begin(), p.end(), p.begin(), [](unsigned char c) { return std::tolower(c); });
    p.back() = digit;
    return p;
}

class GroupAgreement : public KeyAgreement {
  public:
    // EXPECT is used because a failing ASSERT returns a void value from its function, which a
    // constructor does not allow.
    GroupAgreement() { EXPECT_EQ(fromText(kKeyAgreementGroup), 1); }
};

// The keystream of `key`: the cipher applied to zero bytes.
std::vector<unsigned char> keystream(const std::string& key, size_t count) {
    std::vector<unsigned char> bytes(count);
    PasswordCipher cipher(key.data(), key.size());
    cipher.apply(bytes.data(), bytes.size());
    return bytes;
}

std::string hexOf(const std::vector<unsigned char>& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned char byte : bytes) {
        hex += digits[byte >> 4];
        hex += digits[byte & 15];
    }
    return hex;
}

}  // namespace

TEST(KeyAgreementTest, FixedExponentsGiveTheKnownPublicValueAndSecret) {
    std::string xb;
    for (int i = 0; i < 256; ++i) {
        xb += "c3";
    }
    GroupAgreement server;
    GroupAgreement client;
    const NarrowString publicA = server.makePublic(BigInteger(std::string(512, '5').c_str()));
    const NarrowString publicB = client.makePublic(BigInteger(xb.c_str()));
    EXPECT_EQ(text(publicA), kPublicA);

    NarrowString serverSecret;
    NarrowString clientSecret;
    // Each side raises the other's public value to its own exponent, so 2^(xa * xb) mod p comes
    // out on both.
    ASSERT_EQ(server.makeShared(publicB.text(), serverSecret), 1);
    ASSERT_EQ(client.makeShared(publicA.text(), clientSecret), 1);
    EXPECT_EQ(text(serverSecret), kSharedSecret);
    EXPECT_EQ(text(clientSecret), kSharedSecret);
}

TEST(KeyAgreementTest, DrawnExponentsAreFreshAndAgree) {
    GroupAgreement server;
    GroupAgreement client;
    const NarrowString first = server.makePublic();
    // The second draw replaces the first exponent, so the client must be given serverPublic; the
    // value in first no longer belongs to what the server holds.
    const NarrowString serverPublic = server.makePublic();
    const NarrowString clientPublic = client.makePublic();
    EXPECT_NE(text(first), text(serverPublic));

    NarrowString serverSecret;
    NarrowString clientSecret;
    ASSERT_EQ(server.makeShared(clientPublic.text(), serverSecret), 1);
    ASSERT_EQ(client.makeShared(serverPublic.text(), clientSecret), 1);
    EXPECT_EQ(text(serverSecret), text(clientSecret));
}

TEST(KeyAgreementTest, PeerValuesOutsideTwoToPMinusTwoAreRefused) {
    // Peer values 0, 1 and p - 1 would force the secret to 0, 1 or plus or minus 1 whatever the
    // exponent, so the range runs from 2 to p - 2. The last case is 16^512 = 2^2048, which is
    // above p.
    static const struct {
        std::string peer;
        bool accepted;
    } cases[] = {
        {"", false},
        {"zz", false},
        {"0", false},
        {"1", false},
        {"2", true},
        {primeEndingIn('d'), true},   // p - 2
        {primeEndingIn('e'), false},  // p - 1
        {primeEndingIn('f'), false},  // p
        {"1" + std::string(512, '0'), false},
    };
    for (const auto& c : cases) {
        GroupAgreement agreement;
        (void)agreement.makePublic();
        // The starting text shows whether a refusal leaves the output alone.
        NarrowString shared = "before";
        EXPECT_EQ(agreement.makeShared(c.peer.c_str(), shared), c.accepted ? 1 : 0) << c.peer;
        if (!c.accepted) {
            EXPECT_EQ(text(shared), "before") << c.peer;
        }
    }
}

TEST(KeyAgreementTest, NoSecretWithoutAPrivateExponent) {
    GroupAgreement agreement;
    NarrowString shared;
    // 2 is an acceptable peer value, as the test above shows, so the refusal comes from the
    // missing exponent: none drawn yet here, and none left after wipe below.
    EXPECT_EQ(agreement.makeShared("2", shared), 0);
    (void)agreement.makePublic();
    agreement.wipe();
    EXPECT_EQ(agreement.makeShared("2", shared), 0);
    EXPECT_TRUE(shared.empty());
}

TEST(KeyAgreementTest, GroupText) {
    // Refused are texts with too few or too many fields, a generator equal to the modulus (ff) or
    // above it (100), and a first number that is zero, negative or, at 9, above the 8 bits of ff.
    static const struct {
        const char* text;
        int result;
    } cases[] = {
        {"8:ff:2", 1},   {"8:ff", 0},   {"8:ff:2:1", 0}, {"", 0},       {"8:ff:ff", 0},
        {"8:ff:100", 0}, {"0:ff:2", 0}, {"-8:ff:2", 0},  {"9:ff:2", 0},
    };
    for (const auto& c : cases) {
        // A refused text leaves the earlier group in place: 2^8 is 1 mod 255, 5 mod 251.
        KeyAgreement agreement;
        ASSERT_EQ(agreement.fromText("5:fb:2"), 1);
        EXPECT_EQ(agreement.fromText(c.text), c.result) << c.text;
        EXPECT_EQ(text(agreement.makePublic(BigInteger(8))), c.result == 1 ? "1" : "5") << c.text;
    }
}

// Keystreams computed in python3 from the definitions (hashlib.sha1):
//   H(x) = int(sha1(x.to_bytes((x.bit_length() + 7) // 8, 'big')).hexdigest(), 16)
//   reseed(x): xkey = H(x)
//   next(): xval = (H(0) + xkey) % 2**160; out = H(xval); xkey = (xkey + out + 1) % 2**160
//   cipher(key): reseed(int(sha1(key).hexdigest(), 16)); each block is next() written
//   as r.to_bytes((r.bit_length() + 7) // 8, 'big').ljust(20, b'\0')
// The first block of "key53" is a draw below 2^152: its zero is the padding at the end.
TEST(PasswordCipherTest, KeystreamIsTheGeneratorsDrawsInMinimalBigEndianForm) {
    static const struct {
        std::string key;
        const char* keystream;
    } cases[] = {
        {"abc", "639dea3a6b6acb44f3d4224f93887129986680c8c42ab46ceebb005415ea9da90485b7873334a22c"},
        {"key53",
         "764ecb8c12f8e03a3aea1abd28b3c03e41051200b477b5df5824e89236a25e94aa50fb8501fed69e"},
        {"", "e6178a0ae019584e7fdff503887032659acca240"},
    };
    for (const auto& c : cases) {
        const size_t count = std::string(c.keystream).size() / 2;
        EXPECT_EQ(hexOf(keystream(c.key, count)), c.keystream) << c.key;
    }
}

TEST(PasswordCipherTest, KeystreamContinuesAcrossCalls) {
    const std::vector<unsigned char> whole = keystream("abc", 41);
    PasswordCipher cipher("abc", 3);
    std::vector<unsigned char> pieces(41);
    size_t done = 0;
    // The sizes stop inside the first block, at its end (1 + 19 = 20) and one byte into the
    // second, then run on to byte 41, the first of the third block.
    for (size_t piece : {1, 19, 1, 20}) {
        cipher.apply(pieces.data() + done, piece);
        done += piece;
    }
    EXPECT_EQ(pieces, whole);
    // The 21st byte is the first of the second block.
    EXPECT_EQ(whole[20], 0xc4);
}

TEST(PasswordCipherTest, ApplyingTwiceGivesTheBytesBack) {
    static const char kText[] = "pass\0word\n%\xff with more than one block";
    // The length is given because the text has a zero byte inside, and the - 1 leaves out the
    // literal's closing zero. That makes 37 bytes, so the second block is used too.
    const std::string original(kText, sizeof kText - 1);
    std::string bytes = original;
    PasswordCipher encipher("secret", 6);
    encipher.apply(bytes.data(), bytes.size());
    EXPECT_NE(bytes, original);
    // A new cipher is needed: the first one has moved on along its keystream and would not meet
    // the bytes it used before.
    PasswordCipher decipher("secret", 6);
    decipher.apply(bytes.data(), bytes.size());
    EXPECT_EQ(bytes, original);
}

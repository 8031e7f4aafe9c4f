#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/big_integer.h"
#include "common/random_generator.h"
#include "common/sha1_digest.h"
#include "common/sha256_digest.h"

namespace {

std::string hexOf(const BigInteger& value) {
    return std::string(value.toHex().view());
}

// Several-hundred-bit operands and their results, from python3:
//   import hashlib
//   def num(label, bits):
//       d = b''.join(hashlib.sha512(label + bytes([i])).digest() for i in range(4))
//       return int.from_bytes(d, 'big') >> (len(d) * 8 - bits) | (1 << (bits - 1))
//   a = num(b'a', 700); b = num(b'b', 650); e = num(b'e', 300)
//   m = 2**521 - 1; n = num(b'n', 600) & ~1
//   then format(v, 'x') of a + b, a % m, a % n, a << 77, pow(a, e, m), pow(a, e, n),
//   a * b % m, a * b % n, pow(a, -1, m)
const char kA[] =
    "dc2ca3d50f46ece6066c53bd1a490cbe5f72d2738ae9417332e91e5c3f75205c639d71a9a41d67d965fa137d"
    "ddf439e0ab9443a6ea44915e90d8b5b566d1c0766b21759e62640ab763367d63689362e06d8bff15d5921ef";
const char kB[] =
    "2ba4a42b1c3d00983cbd66dea89f08c4876c934adc5f33a34742cdefbdbfb84c50dc4652c344acc3f2fac78a"
    "0acc093ccc4fc681a8fc0c8bdc4d4f6312727f90a7ed868561e97096ae0db09b14162f23cce";
const char kE[] = "87605a9fe3a2d8159fed1625a5c4dd403f8613aca1aab1afe6fc461543a495bd677ce587b92";
const char kN[] =
    "a7c49cc48ea5812c47179d7d02eab15b59aaa37e08f198bc869847ecd75e757d80ac89bc97d093ff391a4b04"
    "d71045bea0d228094ec80514fa8e631e3e1393722613fe017a1622553092ae";
const char kAPlusB[] =
    "dc2ca3d50f47188aaa976ffa1ae1497bc6517b1293adc8dfc633fabb7318679f318d2f695c69b8b5ac4cd6c2"
    "8ab82cdb731e4e72f3815dae575a5eb1735d9cc3ba848810e1f4b2a4e9bbdf4cd92a10ee1e27132c04b5ebd";
const char kAModM[] =
    "17332e91e5c3f75205c639d71a9a41d67d965fa137dddf439e0ab9443a6ea44915e90d8b5b566d1c0766b8f8"
    "bf04cebae2dd639b38d47208766ccbbb87f0f57939";
const char kAModN[] =
    "9f86e877bd41fe69bbf0d08db6ab293e09670287ea5bbe24b8266628c2783e32566d6b120be6866f1e01fa51"
    "1eedd70164b332eef77f5800b7ea44b63f59d766043acbcadfc3b8f39e681";
const char kAShl77[] =
    "1b85947aa1e8dd9cc0cd8a77a3492197cbee5a4e715d282e665d23cb87eea40b8c73ae353483acfb2cbf426f"
    "bbbe873c15728874dd48922bd21b16b6acda380ecd642eb3cc4c8156ec66cfac6d126c5c0db17fe2bab243de"
    "0000000000000000000";
const char kAExpEModM[] =
    "1d3b91f0fdcae2d7a37f3f168b025acafed60e7e2e10341fa218f30220c1f154dd585400b74f85a286a5026e"
    "f965f2685c836a67edd34060871b41534b5edeed1c3";
const char kAExpEModN[] =
    "703cae8fda0c065a11761d1949c3610778f1bc7dab2f6003a2c2364aeda17da24444df96af1a4a9bb28b2ff4"
    "18f64ff786b02808d50aa88567e76c701e46d4dd99241b5280b39d5d1760b5";
const char kAMulBModM[] =
    "180ba475cc136b7f908d1377a5a120bef76b149bd7ecfab82a07308c67ec00ee1c4e36013f0096d3541aeb1c"
    "7966d7ccc5decb731f5cd1909a4dbcb7952f9e2114d";
const char kAMulBModN[] =
    "2e7219ee31732f07ec7034466ab26a7c2f4f7a9b094ccb8f5e771ad5485debce270298b78166e7494996805e"
    "eb80d612e140adc51fcf7671567aca09132de017ef985a181e40fddb7f82d4";
const char kAInverseModM[] =
    "7df5b683af4e6ba13b174b8a17fb9466e16260625dade29bf248ba4bff200ff9e1b66593c2e4cf40ca4989e6"
    "e44613c4b542da4fd44bb91642e0b71a684e7b6352";

// 2^521 - 1, a prime: every bit below 521.
BigInteger mersenne521() {
    BigInteger m;
    for (int bit = 0; bit < 521; ++bit) {
        m.setBit(bit);
    }
    return m;
}

}  // namespace

TEST(BigIntegerTest, ReadsHexTextUpToTheFirstOtherCharacter) {
    static const struct {
        const char* text;
        const char* hex;
    } cases[] = {
        {nullptr, "0"},       {"", "0"},
        {"  00ff", "ff"},     {"ffg1", "ff"},
        {"0x1F", "0"},        {"\t\n 1a", "1a"},
        {"ABCdef", "abcdef"}, {"-5", "0"},
        {"+5", "0"},          {"000", "0"},
        {"12 34", "12"},      {"0123456789abcdefABCDEF0", "123456789abcdefabcdef0"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(hexOf(BigInteger(c.text)), c.hex) << (c.text ? c.text : "(null)");
    }
    EXPECT_EQ(BigInteger("  00ff"), BigInteger(255u));
    EXPECT_EQ(hexOf(BigInteger(kA)), kA);
}

TEST(BigIntegerTest, WritesMinimalLowerCaseHex) {
    static const struct {
        uint32_t value;
        const char* hex;
    } cases[] = {
        {0, "0"},       {10, "a"},    {0x0ABC, "abc"},          {0x10, "10"},
        {0x100, "100"}, {0xFF, "ff"}, {0xFFFFFFFF, "ffffffff"}, {0x0F0F0, "f0f0"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(hexOf(BigInteger(c.value)), c.hex) << c.value;
    }
}

TEST(BigIntegerTest, ConvertsToAndFromBigEndianBytes) {
    unsigned char buffer[4] = {0xEE, 0xEE, 0xEE, 0xEE};
    BigInteger zero;
    EXPECT_EQ(zero.numBytes(), 0);
    EXPECT_EQ(zero.toBytes(buffer), 0);
    EXPECT_EQ(buffer[0], 0xEE);

    BigInteger v256(256u);
    EXPECT_EQ(v256.numBits(), 9);
    EXPECT_EQ(v256.numBytes(), 2);
    EXPECT_EQ(v256.toBytes(buffer), 2);
    EXPECT_EQ(buffer[0], 0x01);
    EXPECT_EQ(buffer[1], 0x00);
    EXPECT_EQ(buffer[2], 0xEE);

    // Leading zero bytes do not survive the round trip.
    const unsigned char bytes[] = {0x00, 0x00, 0x80, 0x01, 0xFF};
    BigInteger read = BigInteger::fromBytes(bytes, sizeof bytes);
    EXPECT_EQ(hexOf(read), "8001ff");
    EXPECT_EQ(read.numBytes(), 3);
    EXPECT_EQ(read.toBytes(buffer), 3);
    EXPECT_EQ(0, std::memcmp(buffer, bytes + 2, 3));
    EXPECT_EQ(BigInteger::fromBytes(nullptr, 5), BigInteger());

    BigInteger a(kA);
    std::vector<unsigned char> big(static_cast<size_t>(a.numBytes()));
    ASSERT_EQ(a.toBytes(big.data()), 88);  // 700 bits
    EXPECT_EQ(BigInteger::fromBytes(big.data(), big.size()), a);
}

TEST(BigIntegerTest, ArithmeticMatchesIndependentResults) {
    const BigInteger a(kA), b(kB), e(kE), n(kN);
    const BigInteger m = mersenne521();
    EXPECT_EQ(a.numBits(), 700);
    EXPECT_EQ(b.numBits(), 650);

    EXPECT_EQ(hexOf(a + b), kAPlusB);
    EXPECT_EQ(hexOf(a.mod(m)), kAModM);
    EXPECT_EQ(hexOf(a % n), kAModN);
    EXPECT_EQ(hexOf(a << 77), kAShl77);
    EXPECT_EQ(hexOf(a << 0), kA);
    EXPECT_EQ(hexOf(a.modExp(e, m)), kAExpEModM);
    EXPECT_EQ(hexOf(a.modExp(e, n)), kAExpEModN);
    EXPECT_EQ(hexOf(a.modMul(b, m)), kAMulBModM);
    EXPECT_EQ(hexOf(a.modMul(b, n)), kAMulBModN);
    const BigInteger inverse = a.modInverse(m);
    EXPECT_EQ(hexOf(inverse), kAInverseModM);
    EXPECT_EQ(a.modMul(inverse, m), BigInteger(1));

    // The in-place forms agree with the value forms and leave the operand alone.
    BigInteger sum(a);
    sum += b;
    EXPECT_EQ(hexOf(sum), kAPlusB);
    BigInteger shifted(a);
    shifted <<= 77;
    EXPECT_EQ(hexOf(shifted), kAShl77);
    EXPECT_EQ(hexOf(a), kA);

    // Failures answer 0 rather than crashing: no modulus, or no inverse.
    EXPECT_EQ(a.mod(BigInteger()), BigInteger());
    EXPECT_EQ(BigInteger(6).modInverse(BigInteger(9)), BigInteger());
}

TEST(BigIntegerTest, ComparesSignedValues) {
    const BigInteger a(kA), b(kB);
    EXPECT_TRUE(a >= b);
    EXPECT_FALSE(a <= b);
    EXPECT_TRUE(b <= a);
    EXPECT_FALSE(b >= a);
    EXPECT_TRUE(a >= BigInteger(kA));
    EXPECT_TRUE(a <= BigInteger(kA));
    EXPECT_TRUE(a == BigInteger(kA));
    EXPECT_FALSE(a == b);
    EXPECT_TRUE(BigInteger(-1) <= BigInteger());
    EXPECT_FALSE(BigInteger(-1) >= BigInteger());
    EXPECT_EQ(hexOf(BigInteger(-255)), "-ff");
}

TEST(BigIntegerTest, CopiesAreDeepAndSelfAssignmentKeepsTheValue) {
    BigInteger original(kA);
    BigInteger copy(original);
    copy += BigInteger(1);
    EXPECT_EQ(hexOf(original), kA);

    BigInteger assigned;
    assigned = original;
    original.wipe();
    EXPECT_EQ(hexOf(assigned), kA);

    BigInteger& alias = assigned;
    assigned = alias;
    EXPECT_EQ(hexOf(assigned), kA);

    // A moved-from value reads as 0 and can be used again.
    BigInteger moved(std::move(assigned));
    EXPECT_EQ(hexOf(moved), kA);
    EXPECT_EQ(assigned, BigInteger());  // NOLINT(bugprone-use-after-move)
    EXPECT_EQ(assigned.numBits(), 0);
    assigned += BigInteger(5);
    EXPECT_EQ(assigned, BigInteger(5));
}

TEST(BigIntegerTest, SetBitGrowsTheNumber) {
    BigInteger value;
    value.setBit(0);
    value.setBit(200);
    value.setBit(-1);
    EXPECT_EQ(value.numBits(), 201);
    EXPECT_EQ(value, (BigInteger(1) << 200) + BigInteger(1));
}

TEST(BigIntegerTest, WipeLeavesZero) {
    BigInteger secret(kA);
    secret.wipe();
    EXPECT_EQ(secret, BigInteger());
    EXPECT_EQ(secret.numBits(), 0);
    EXPECT_EQ(hexOf(secret), "0");
    // Still usable afterwards.
    secret += BigInteger(7);
    EXPECT_EQ(secret, BigInteger(7));
}

TEST(BigIntegerTest, HashIsTheDigestOfTheBigEndianBytes) {
    // python3: int(hashlib.sha1(x.to_bytes((x.bit_length() + 7) // 8, 'big')).hexdigest(), 16)
    // for x = 0 (no bytes), 1 (b'\x01') and 256 (b'\x01\x00'); the last digest begins
    // with a zero digit, which the number drops.
    static const struct {
        uint32_t value;
        const char* hash;
    } cases[] = {
        {0, "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {1, "bf8b4530d8d246dd74ac53a13471bba17941dff7"},
        {256, "e356ba505631fbf715758bed27d503f8b260e3a"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(hexOf(BigInteger(c.value).hash()), c.hash) << c.value;
    }
}

TEST(Sha1DigestTest, KnownDigests) {
    // sha1sum of no bytes and of "abc".
    Sha1Digest empty;
    EXPECT_EQ(empty.state(), Sha1Digest::kFresh);
    EXPECT_EQ(std::string(empty.hexDigest().view()), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
    EXPECT_EQ(empty.state(), Sha1Digest::kFinished);

    Sha1Digest abc;
    abc.update("a", 1);
    EXPECT_EQ(abc.state(), Sha1Digest::kFed);
    abc.update("bc", 2);
    EXPECT_EQ(std::string(abc.hexDigest().view()), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

TEST(Sha1DigestTest, LargeInputInOddPieces) {
    // python3: data = bytes((i * 31 + i // 1000) & 0xFF for i in range(1 << 20))
    //          hashlib.sha1(data).hexdigest()   (sha1sum of the same file agrees)
    std::vector<unsigned char> data(1 << 20);
    for (size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<unsigned char>((i * 31 + i / 1000) & 0xFF);
    }
    Sha1Digest digest;
    size_t offset = 0;
    for (size_t piece = 1; offset < data.size(); piece = piece * 3 + 1) {
        const size_t length = std::min(piece % 65537, data.size() - offset);
        digest.update(data.data() + offset, static_cast<std::ptrdiff_t>(length));
        offset += length;
    }
    EXPECT_EQ(std::string(digest.hexDigest().view()), "8648c9d72e0195d6c6801174dd2fb4b14e5feb9b");
}

TEST(Sha1DigestTest, IgnoresBadInputAndInputAfterTheEnd) {
    Sha1Digest digest;
    digest.update(nullptr, 5);
    digest.update("abc", -1);
    EXPECT_EQ(digest.state(), Sha1Digest::kFresh);
    digest.update("abc", 3);
    const std::string first(digest.hexDigest().view());
    EXPECT_EQ(first, "a9993e364706816aba3e25717850c26c9cd0d89d");
    digest.update("more", 4);
    EXPECT_EQ(digest.state(), Sha1Digest::kFinished);
    EXPECT_EQ(std::string(digest.hexDigest().view()), first);
}

TEST(Sha256DigestTest, KnownDigestsInOddPiecesAndNothingAfterTheEnd) {
    // sha256sum of no bytes and of "abc"; the large input as in the SHA-1 test above,
    // python3's hashlib.sha256(data).hexdigest().
    Sha256Digest empty;
    EXPECT_EQ(std::string(empty.hexDigest().view()),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

    Sha256Digest abc;
    abc.update(nullptr, 5);
    abc.update("abc", -1);
    abc.update("a", 1);
    abc.update("bc", 2);
    Sha256Digest::Bytes bytes{};
    ASSERT_TRUE(abc.finish(bytes));
    EXPECT_EQ(bytes[0], 0xba);
    EXPECT_EQ(bytes[31], 0xad);
    abc.update("more", 4);
    EXPECT_EQ(std::string(abc.hexDigest().view()),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

    std::vector<unsigned char> data(1 << 20);
    for (size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<unsigned char>((i * 31 + i / 1000) & 0xFF);
    }
    Sha256Digest large;
    size_t offset = 0;
    for (size_t piece = 1; offset < data.size(); piece = piece * 3 + 1) {
        const size_t length = std::min(piece % 65537, data.size() - offset);
        large.update(data.data() + offset, static_cast<std::ptrdiff_t>(length));
        offset += length;
    }
    EXPECT_EQ(std::string(large.hexDigest().view()),
              "580e0d8046c7536e8512ad086c7e17e98dfc46e402f25e2f799a1e421ec1d6d2");
}

namespace {

// The expected outputs come from this independent python3 model:
//   import hashlib
//   def H(x):
//       return int(hashlib.sha1(x.to_bytes((x.bit_length() + 7) // 8, 'big')).hexdigest(), 16)
//   M = 2**160
//   class Gen:
//       def reseed(self, x): self.xkey = H(x)
//       def next(self, xseed):
//           xval = (H(xseed) + self.xkey) % M
//           out = H(xval)
//           self.xkey = (self.xkey + out + 1) % M
//           return out
//       def random(self, nbits, xseed):
//           acc, produced = 0, 0
//           while produced < nbits:
//               acc = (acc << 160) + self.next(xseed); produced += 160
//           return acc % 2**nbits
//   g = Gen(); g.reseed(0x0123456789abcdef)
//   xs = 0xdeadbeefcafebabe0011223344556677
//   for v in (g.next(0), g.next(1), g.next(xs), g.random(512, 7), g.next(0)):
//       print(format(v, 'x'))
const char kReseed[] = "0123456789abcdef";
const char kXseed[] = "deadbeefcafebabe0011223344556677";

}  // namespace

TEST(RandomGeneratorTest, ReseededSequenceMatchesIndependentModel) {
    RandomGenerator generator;
    generator.reseed(BigInteger(kReseed));
    EXPECT_EQ(hexOf(generator.next(BigInteger(0))), "23228bca8f23af2c82da8f544283a7f4bdd57b1d");
    EXPECT_EQ(hexOf(generator.next(BigInteger(1))), "42e33bb48980bfdbb5ad26470263aa9c0d19ca4d");
    EXPECT_EQ(hexOf(generator.next(BigInteger(kXseed))),
              "5952cb555e8a1cbfece3ac558858f77c97fa32eb");
    EXPECT_EQ(hexOf(generator.random(512, BigInteger(7))),
              "f474e4a0b47a4907f3aaf3039155e96bc3ca9b905c68c5b56272c5f136aadc81d7f8c0b11bf228ea"
              "66c17a105f1c082f986f84269eeda8e4006aa77242caa18");
    EXPECT_EQ(hexOf(generator.next(BigInteger(0))), "94ccc43c70bc71826e2635f960f2888986596af5");
}

TEST(RandomGeneratorTest, RandomUsesWholeOutputsAndKeepsTheLowBits) {
    RandomGenerator a;
    RandomGenerator b;
    a.reseed(BigInteger(kReseed));
    b.reseed(BigInteger(kReseed));
    const BigInteger xseed(kXseed);

    // No bits: no output consumed.
    EXPECT_EQ(a.random(0, xseed), BigInteger());
    EXPECT_EQ(a.random(-5, xseed), BigInteger());

    // 161 bits take two outputs, the first most significant, cut to 161 bits.
    const BigInteger r = a.random(161, xseed);
    const BigInteger first = b.next(xseed);
    const BigInteger second = b.next(xseed);
    BigInteger limit;
    limit.setBit(161);
    EXPECT_TRUE(r < limit);
    EXPECT_EQ(r, ((first << 160) + second).mod(limit));
    EXPECT_EQ(a.next(xseed), b.next(xseed));

    // 160 bits are exactly one output.
    EXPECT_EQ(a.random(160, xseed), b.next(xseed));
}

TEST(RandomGeneratorTest, GeneratorsReseededAlikeAgree) {
    RandomGenerator a;
    RandomGenerator b;
    // Fresh generators differ even when made in the same clock tick.
    EXPECT_NE(a.random(160, BigInteger()), b.random(160, BigInteger()));

    a.reseed(BigInteger(kXseed));
    b.reseed(BigInteger(kXseed));
    for (int xseed : {0, 1, 2, 0, 99}) {
        EXPECT_EQ(a.next(BigInteger(xseed)), b.next(BigInteger(xseed))) << xseed;
    }
    EXPECT_EQ(a.random(1024, BigInteger(3)), b.random(1024, BigInteger(3)));
}

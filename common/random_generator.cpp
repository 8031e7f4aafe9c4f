#include "common/random_generator.h"

#include <cstdint>
#include <ctime>

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "common/sha1_digest.h"
#include "host/system.h"

namespace {

// 2^160, the modulus of the state; built once, then only read.
const BigInteger& twoTo160() {
    static const BigInteger value = BigInteger(1) << 160;
    return value;
}

void putLittleEndian(unsigned char* out, uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        out[i] = static_cast<unsigned char>(value >> (8 * i));
    }
}

}  // namespace

RandomGenerator::RandomGenerator() {
    Sha1Digest digest;
    unsigned char clock[8];
    putLittleEndian(clock, host::tickCount());
    putLittleEndian(clock + 4, static_cast<uint32_t>(std::time(nullptr)));
    digest.update(clock, sizeof clock);
    // The clock alone is guessable to within a few million values, and the outputs
    // become private exponents and keystream: mix in real randomness as well.
    unsigned char entropy[32];
    if (RAND_bytes(entropy, sizeof entropy) == 1) {
        digest.update(entropy, sizeof entropy);
    }
    OPENSSL_cleanse(entropy, sizeof entropy);
    xkey_ = BigInteger(digest.hexDigest().text()).hash();
}

RandomGenerator::~RandomGenerator() {
    xkey_.wipe();
}

void RandomGenerator::reseed(const BigInteger& x) {
    xkey_ = x.hash();
}

BigInteger RandomGenerator::next(const BigInteger& xseed) {
    // Intermediate values clear their storage when released, like every BigInteger.
    const BigInteger xval = (xseed.hash() + xkey_).mod(twoTo160());
    BigInteger out = xval.hash();
    xkey_ = (xkey_ + out + BigInteger(1)).mod(twoTo160());
    return out;
}

BigInteger RandomGenerator::random(int nbits, const BigInteger& xseed) {
    BigInteger acc;
    if (nbits <= 0) {
        return acc;
    }
    for (int produced = 0; produced < nbits; produced += 160) {
        acc <<= 160;
        acc += next(xseed);
    }
    BigInteger limit;
    limit.setBit(nbits);
    return acc.mod(limit);
}

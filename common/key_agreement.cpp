#include "common/key_agreement.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>

// RFC 3526, group 14: p = 2^2048 - 2^1984 - 1 + 2^64 * (floor(2^1918 * pi) + 124476).
const char kKeyAgreementGroup[] =
    "2048:"
    "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74"
    "020BBEA63B139B22514A08798E3404DDEF9519B3CD3A431B302B0A6DF25F1437"
    "4FE1356D6D51C245E485B576625E7EC6F44C42E9A637ED6B0BFF5CB6F406B7ED"
    "EE386BFB5A899FA5AE9F24117C4B1FE649286651ECE45B3DC2007CB8A163BF05"
    "98DA48361C55D39A69163FA8FD24CF5F83655D23DCA3AD961C62F356208552BB"
    "9ED529077096966D670C354E4ABC9804F1746C08CA18217C32905E462E36CE3B"
    "E39E772C180E86039B2783A2EC07A28FB5C55DF06F4C52C9DE2BCBF695581718"
    "3995497CEA956AE515D2261898FA051015728E5A8AACAA68FFFFFFFFFFFFFFFF"
    ":2";

KeyAgreement::KeyAgreement() = default;

KeyAgreement::~KeyAgreement() {
    wipe();
    p_.wipe();
    g_.wipe();
}

int KeyAgreement::fromText(const char* text) {
    if (text == nullptr) {
        return 0;
    }
    std::string_view rest(text);
    std::string parts[3];
    for (int i = 0; i < 3; ++i) {
        const size_t colon = rest.find(':');
        if ((colon == std::string_view::npos) != (i == 2)) {
            return 0;  // fewer or more than three parts
        }
        parts[i] = std::string(rest.substr(0, colon));
        rest.remove_prefix(colon == std::string_view::npos ? rest.size() : colon + 1);
    }
    BigInteger p(parts[1].c_str());
    BigInteger g(parts[2].c_str());
    // An exponent of no bits would make every public value and secret 1; one longer
    // than p adds nothing.
    const long bits = std::strtol(parts[0].c_str(), nullptr, 10);
    if (g >= p || bits < 1 || bits > p.numBits()) {
        return 0;
    }
    bits_ = static_cast<int>(bits);
    p_ = std::move(p);
    g_ = std::move(g);
    return 1;
}

NarrowString KeyAgreement::makePublic() {
    BigInteger x = random_.random(bits_, BigInteger(0));
    NarrowString text = makePublic(x);
    x.wipe();
    return text;
}

NarrowString KeyAgreement::makePublic(const BigInteger& x) {
    x_ = x;
    return g_.modExp(x_, p_).toHex();
}

int KeyAgreement::makeShared(const char* peerText, NarrowString& shared) {
    // Only 2..p-2 can be a peer's public value: 0, 1 and p-1 (and anything from p on)
    // would make the secret one of a few values everybody knows.
    const BigInteger peer(peerText);
    const BigInteger one(1);
    if (x_ == BigInteger(0) || peer <= one || peer + one >= p_) {
        return 0;
    }
    BigInteger secret = peer.modExp(x_, p_);
    shared = secret.toHex();
    secret.wipe();
    return 1;
}

void KeyAgreement::wipe() {
    x_.wipe();
}

PasswordCipher::PasswordCipher(const void* key, size_t keyLength) {
    // The SHA-1 digest of the key read as a number; taken in binary so that no text
    // copy of this key-equivalent value is left behind.
    unsigned char digest[SHA_DIGEST_LENGTH];
    unsigned int digestLength = SHA_DIGEST_LENGTH;
    if (SHA1(static_cast<const unsigned char*>(key), keyLength, digest) == nullptr) {
        digestLength = 0;
    }
    BigInteger seed = BigInteger::fromBytes(digest, digestLength);
    OPENSSL_cleanse(digest, sizeof digest);
    random_.reseed(seed);
    seed.wipe();
}

PasswordCipher::~PasswordCipher() {
    OPENSSL_cleanse(block_, sizeof block_);
    random_.reseed(BigInteger(0));
}

void PasswordCipher::apply(void* bytes, size_t count) {
    auto* data = static_cast<unsigned char*>(bytes);
    for (size_t i = 0; i < count; ++i) {
        if (position_ == 0) {
            nextBlock();
        }
        data[i] ^= block_[position_];
        position_ = (position_ + 1) % static_cast<int>(sizeof block_);
    }
}

void PasswordCipher::nextBlock() {
    // The minimal big-endian form from the first byte: a draw with leading zero bytes
    // leaves zeros at the end of the block.
    OPENSSL_cleanse(block_, sizeof block_);
    BigInteger draw = random_.random(160, BigInteger(0));
    (void)draw.toBytes(block_);
    draw.wipe();
}

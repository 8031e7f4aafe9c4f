/*
 * Makes Ed25519 keys, writes the public half as an INI section and signs messages in one step.
 * Keys and signatures have fixed sizes, so stack buffers hold them and any other size counts as
 * failure. Both outputs pass through lowerHex, which gives two digits for each byte and keeps
 * leading zeros.
 */
#include "tools/ed25519_keys.h"

#include <openssl/evp.h>

#include <memory>

#include "common/text_utils.h"

namespace {

constexpr size_t kPublicKeySize = 32;
constexpr size_t kSignatureSize = 64;

struct ContextDeleter {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

// The system's hex texts are lower-case; hexEncode writes upper case.
std::string lowerHex(const unsigned char* bytes, size_t size) {
    std::string hex = hexEncode(std::string_view(reinterpret_cast<const char*>(bytes), size));
    // Only 'A' to 'F' need changing; the digits 0 to 9 have no case. The byte 0xAF arrives as "AF"
    // and leaves as "af".
    for (char& c : hex) {
        if (c >= 'A' && c <= 'F')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return hex;
}

}  // namespace

bool generateEd25519Key(PrivateKey& key, std::string& error) {
    EVP_PKEY* made = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    if (made == nullptr) {
        error = cryptoFailure("cannot generate an Ed25519 key");
        return false;
    }
    key.reset(made);
    return true;
}

bool ed25519PublicKeyIni(const PrivateKey& key, const std::string& id, std::string& ini,
                         std::string& error) {
    unsigned char bytes[kPublicKeySize];
    size_t size = sizeof bytes;
    // `size` goes in as the buffer's capacity and comes back as the length written, so it is
    // checked again before the bytes are used.
    if (EVP_PKEY_get_raw_public_key(key.get(), bytes, &size) != 1 || size != kPublicKeySize) {
        error = cryptoFailure("cannot read the public key");
        return false;
    }
    ini = "[" + id + "]\ntype=ed25519\nkey=" + lowerHex(bytes, size) + "\n";
    return true;
}

bool signEd25519(const PrivateKey& key, const unsigned char* message, size_t length,
                 std::string& signatureHex, std::string& error) {
    const std::unique_ptr<EVP_MD_CTX, ContextDeleter> context(EVP_MD_CTX_new());
    unsigned char signature[kSignatureSize];
    // Holds the capacity before EVP_DigestSign and the signature's length after it. The 64 bytes
    // become 128 hex digits.
    size_t size = sizeof signature;
    // Ed25519 hashes the message itself: the signing takes no digest of its own.
    if (context == nullptr ||
        EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
        EVP_DigestSign(context.get(), signature, &size, message, length) != 1 ||
        size != kSignatureSize) {
        error = cryptoFailure("cannot sign");
        return false;
    }
    signatureHex = lowerHex(signature, size);
    return true;
}

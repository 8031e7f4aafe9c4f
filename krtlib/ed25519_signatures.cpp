/*
 * Turns signature lines and hexadecimal key texts into fixed-size byte arrays and verifies
 * signatures through libcrypto. Both parsers share one strict hex decoder and give nothing at the
 * first deviation, so an object they return is fully filled in. Verification compares no key ids
 * and looks at no expiry; the caller picks the key and judges its validity.
 */
#include "krtlib/ed25519_signatures.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <cctype>
#include <cstring>
#include <memory>
#include <string>

#include "common/text_utils.h"

namespace {

constexpr std::string_view kMarker = "EDSIG:";

// Lets unique_ptr free the libcrypto object on every way out of verifyEd25519.
struct KeyDeleter {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct ContextDeleter {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

// The bytes of exactly 2 * size hex digits, into `out`; false for any other text.
template <size_t size>
bool decodeExactly(std::string_view hex, std::array<unsigned char, size>& out) {
    std::string bytes;
    // The length is tested before decoding: for a 64-byte signature only a text of 128 characters
    // is decoded at all.
    if (hex.size() != 2 * size || !hexDecode(hex, bytes) || bytes.size() != size)
        return false;
    std::memcpy(out.data(), bytes.data(), size);
    return true;
}

}  // namespace

bool isValidKeyId(std::string_view id) {
    if (id.empty())
        return false;
    for (char c : id) {
        // isspace and iscntrl are undefined for negative values, which a plain char above 0x7F can
        // have.
        const unsigned char u = static_cast<unsigned char>(c);
        if (c == ':' || std::isspace(u) || std::iscntrl(u))
            return false;
    }
    return true;
}

std::optional<Ed25519Signature> Ed25519Signature::parse(std::string_view text) {
    // substr stops at the end of the text, so one shorter than the marker compares unequal instead
    // of throwing.
    if (text.substr(0, kMarker.size()) != kMarker)
        return std::nullopt;
    text.remove_prefix(kMarker.size());
    const size_t colon = text.find(':');
    if (colon == std::string_view::npos)
        return std::nullopt;
    // The id ends at the first colon; a further colon falls into the hex part and is refused
    // there.
    const std::string_view id = text.substr(0, colon);
    Ed25519Signature signature;
    if (!isValidKeyId(id) || !decodeExactly(text.substr(colon + 1), signature.bytes_) ||
        signature.keyId_.assign(id) != 0)
        return std::nullopt;
    return signature;
}

Ed25519PublicKey::Ed25519PublicKey(const char* id, const Bytes& bytes, const KeyValidity& validity)
    : id_(id), bytes_(bytes), validity_(validity) {}

std::optional<Ed25519PublicKey> Ed25519PublicKey::fromHex(const char* id, std::string_view hex,
                                                          const KeyValidity& validity) {
    Bytes bytes;
    if (id == nullptr || !decodeExactly(hex, bytes))
        return std::nullopt;
    return Ed25519PublicKey(id, bytes, validity);
}

bool verifyEd25519(const Ed25519PublicKey& key, const unsigned char* message, size_t length,
                   const Ed25519Signature::Bytes& signature) {
    // Stands in for a null message so that libcrypto gets a real address. There is one byte behind
    // it, so a null message must come with length 0.
    static const unsigned char nothing = 0;
    const std::unique_ptr<EVP_PKEY, KeyDeleter> publicKey(EVP_PKEY_new_raw_public_key(
        EVP_PKEY_ED25519, nullptr, key.bytes().data(), key.bytes().size()));
    const std::unique_ptr<EVP_MD_CTX, ContextDeleter> context(EVP_MD_CTX_new());
    // Ed25519 hashes the message itself: the verification takes no digest of its own.
    const bool valid =
        publicKey != nullptr && context != nullptr &&
        EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, publicKey.get()) == 1 &&
        EVP_DigestVerify(context.get(), signature.data(), signature.size(),
                         message != nullptr ? message : &nothing, length) == 1;
    // A refusal leaves its reasons queued on the thread; a later TLS call would read them
    // as its own.
    if (!valid)
        ERR_clear_error();
    return valid;
}

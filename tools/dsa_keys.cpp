/*
 * Makes DSA keys, prints their public half and signs digests, with libcrypto doing the arithmetic.
 * The caller holds the key pair in a PrivateKey: generateDsaKey fills it, and publicKeyIni and
 * signDigest only read it. Both of these turn libcrypto's big numbers into text through lowerHex,
 * so the key section and the signatures share one number format. Raw libcrypto pointers go into
 * owning wrappers soon after they are obtained, which lets the early returns leave without cleanup
 * code.
 */
#include "tools/dsa_keys.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/dsa.h>
#include <openssl/evp.h>

#include <cctype>
#include <vector>

namespace {

struct ContextDeleter {
    void operator()(EVP_PKEY_CTX* context) const { EVP_PKEY_CTX_free(context); }
};
using Context = std::unique_ptr<EVP_PKEY_CTX, ContextDeleter>;

struct NumberDeleter {
    void operator()(BIGNUM* number) const { BN_clear_free(number); }
};
using Number = std::unique_ptr<BIGNUM, NumberDeleter>;

struct SignatureDeleter {
    void operator()(DSA_SIG* signature) const { DSA_SIG_free(signature); }
};

// An empty result means that BN_bn2hex could not allocate its text. The number zero gives "0", so
// callers can take an empty string as failure without confusing it with a value.
std::string lowerHex(const BIGNUM* number) {
    char* text = BN_bn2hex(number);
    if (text == nullptr) {
        return {};
    }
    std::string hex(text);
    OPENSSL_free(text);
    for (char& c : hex) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    // BN_bn2hex writes whole bytes; the system's texts have no leading zeros.
    size_t first = hex.find_first_not_of('0');
    // With whole bytes, 0x0A3F arrives as "0a3f" and leaves as "a3f". Text made of zeros has no
    // first non-zero digit, hence the separate "0".
    return first == std::string::npos ? std::string("0") : hex.substr(first);
}

}  // namespace

// Works in two stages, because a DSA key is made within a set of domain parameters: first p, q and
// g are generated, then a key pair from them. `key` is replaced only after both stages succeed, so
// a failure leaves the caller's old key in place.
bool generateDsaKey(int pBits, int qBits, PrivateKey& key, std::string& error) {
    Context paramContext(EVP_PKEY_CTX_new_from_name(nullptr, "DSA", nullptr));
    EVP_PKEY* parameters = nullptr;
    if (paramContext == nullptr || EVP_PKEY_paramgen_init(paramContext.get()) <= 0 ||
        EVP_PKEY_CTX_set_dsa_paramgen_bits(paramContext.get(), pBits) <= 0 ||
        EVP_PKEY_CTX_set_dsa_paramgen_q_bits(paramContext.get(), qBits) <= 0 ||
        EVP_PKEY_paramgen(paramContext.get(), &parameters) <= 0) {
        error = cryptoFailure("cannot generate DSA parameters");
        return false;
    }
    PrivateKey ownedParameters(parameters);  // the parameters, held as a key
    Context keyContext(EVP_PKEY_CTX_new_from_pkey(nullptr, parameters, nullptr));
    EVP_PKEY* made = nullptr;
    if (keyContext == nullptr || EVP_PKEY_keygen_init(keyContext.get()) <= 0 ||
        EVP_PKEY_keygen(keyContext.get(), &made) <= 0) {
        error = cryptoFailure("cannot generate a DSA key");
        return false;
    }
    key.reset(made);
    return true;
}

bool publicKeyIni(const PrivateKey& key, const std::string& id, std::string& ini,
                  std::string& error) {
    const char* const names[] = {OSSL_PKEY_PARAM_FFC_P, OSSL_PKEY_PARAM_FFC_Q,
                                 OSSL_PKEY_PARAM_FFC_G, OSSL_PKEY_PARAM_PUB_KEY};
    const char* const keys[] = {"p", "q", "g", "y"};
    std::string text = "[" + id + "]\n";
    for (int i = 0; i < 4; ++i) {
        BIGNUM* value = nullptr;
        if (EVP_PKEY_get_bn_param(key.get(), names[i], &value) != 1) {
            error = cryptoFailure(std::string("cannot read the public value ") + keys[i]);
            return false;
        }
        // EVP_PKEY_get_bn_param allocated this number because `value` was null, so it has to be
        // freed on each pass, also when the loop returns early.
        Number owned(value);
        std::string hex = lowerHex(value);
        if (hex.empty()) {
            error = cryptoFailure("out of memory");
            return false;
        }
        text += std::string(keys[i]) + "=" + hex + "\n";
    }
    // The caller's `ini` is assigned only once all four values are in the text, so a failure never
    // leaves half a section there.
    ini = std::move(text);
    return true;
}

bool signDigest(const PrivateKey& key, const unsigned char* digest, size_t length,
                std::string& rHex, std::string& sHex, std::string& error) {
    Context context(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
    size_t size = 0;
    // The first EVP_PKEY_sign has no output buffer and only reports the largest size a signature
    // can take. Nothing is hashed here: naming SHA-1 tells libcrypto which digest the caller's
    // bytes are.
    if (context == nullptr || EVP_PKEY_sign_init(context.get()) <= 0 ||
        EVP_PKEY_CTX_set_signature_md(context.get(), EVP_sha1()) <= 0 ||
        EVP_PKEY_sign(context.get(), nullptr, &size, digest, length) <= 0) {
        error = cryptoFailure("cannot sign");
        return false;
    }
    std::vector<unsigned char> der(size);
    if (EVP_PKEY_sign(context.get(), der.data(), &size, digest, length) <= 0) {
        error = cryptoFailure("cannot sign");
        return false;
    }
    // The signature comes as a DER structure holding r and s, whose length varies with the two
    // numbers. The second signing call has set `size` to the real length, which may be below
    // der.size(), so decoding goes by `size`.
    const unsigned char* cursor = der.data();
    std::unique_ptr<DSA_SIG, SignatureDeleter> signature(
        d2i_DSA_SIG(nullptr, &cursor, static_cast<long>(size)));
    if (signature == nullptr) {
        error = cryptoFailure("cannot decode the signature");
        return false;
    }
    // r and s stay the property of `signature` and must not be freed here; they are valid as long
    // as it lives.
    const BIGNUM* r = nullptr;
    const BIGNUM* s = nullptr;
    DSA_SIG_get0(signature.get(), &r, &s);
    rHex = lowerHex(r);
    sHex = lowerHex(s);
    if (rHex.empty() || sHex.empty()) {
        error = "out of memory";
        return false;
    }
    return true;
}

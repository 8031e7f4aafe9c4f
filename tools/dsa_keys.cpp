/*
 * Wraps libcrypto's key calls so that a caller sees only DsaKey, strings and error messages.
 * generateDsaKey makes a key that privateKeyPem and publicKeyIni turn into text; loadPrivateKey
 * reads a PEM file back into a key for signDigest. Each libcrypto object goes into an owning
 * pointer, so early returns release it, and failure() turns the library's error queue into a
 * message. PEM text handed out stays with the caller, who can clear it with wipeText.
 */
#include "tools/dsa_keys.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/dsa.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cctype>
#include <vector>

namespace {

struct ContextDeleter {
    void operator()(EVP_PKEY_CTX* context) const { EVP_PKEY_CTX_free(context); }
};
using Context = std::unique_ptr<EVP_PKEY_CTX, ContextDeleter>;

struct BioDeleter {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
using Bio = std::unique_ptr<BIO, BioDeleter>;

// BN_clear_free overwrites the number before releasing it.
struct NumberDeleter {
    void operator()(BIGNUM* number) const { BN_clear_free(number); }
};
using Number = std::unique_ptr<BIGNUM, NumberDeleter>;

struct SignatureDeleter {
    void operator()(DSA_SIG* signature) const { DSA_SIG_free(signature); }
};

// `what`, followed by libcrypto's reason when it left one.
std::string failure(const std::string& what) {
    // Takes the oldest queued error and drops the rest, so that a later failure does not report a
    // stale reason.
    unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) {
        return what;
    }
    char reason[256];
    ERR_error_string_n(code, reason, sizeof reason);
    return what + " (" + reason + ")";
}

// An empty result means that the conversion failed; zero gives "0", so the two cannot be confused.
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
    // The bytes 0A 3F arrive here as "0a3f" and leave as "a3f".
    return first == std::string::npos ? std::string("0") : hex.substr(first);
}

}  // namespace

void DsaKeyDeleter::operator()(evp_pkey_st* key) const {
    EVP_PKEY_free(key);
}

void wipeText(std::string& text) {
    if (!text.empty()) {
        // OPENSSL_cleanse is used because a plain memset before the text is dropped could be
        // optimised away. It must run before clear(), which sets the size to zero.
        OPENSSL_cleanse(text.data(), text.size());
    }
    text.clear();
}

// Works in two stages: the domain parameters p, q and g first, then a key pair based on them.
// `key` changes only when both succeed.
bool generateDsaKey(int pBits, int qBits, DsaKey& key, std::string& error) {
    Context paramContext(EVP_PKEY_CTX_new_from_name(nullptr, "DSA", nullptr));
    EVP_PKEY* parameters = nullptr;
    // These calls return zero or a negative number on failure, hence the comparison with <= 0
    // throughout.
    if (paramContext == nullptr || EVP_PKEY_paramgen_init(paramContext.get()) <= 0 ||
        EVP_PKEY_CTX_set_dsa_paramgen_bits(paramContext.get(), pBits) <= 0 ||
        EVP_PKEY_CTX_set_dsa_paramgen_q_bits(paramContext.get(), qBits) <= 0 ||
        EVP_PKEY_paramgen(paramContext.get(), &parameters) <= 0) {
        error = failure("cannot generate DSA parameters");
        return false;
    }
    DsaKey ownedParameters(parameters);
    Context keyContext(EVP_PKEY_CTX_new_from_pkey(nullptr, parameters, nullptr));
    EVP_PKEY* made = nullptr;
    if (keyContext == nullptr || EVP_PKEY_keygen_init(keyContext.get()) <= 0 ||
        EVP_PKEY_keygen(keyContext.get(), &made) <= 0) {
        error = failure("cannot generate a DSA key");
        return false;
    }
    key.reset(made);
    return true;
}

bool privateKeyPem(const DsaKey& key, std::string& pem, std::string& error) {
    // A secure-memory BIO holds the text, so its buffer is cleared when the BIO is freed.
    Bio bio(BIO_new(BIO_s_secmem()));
    if (bio == nullptr || PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0,
                                                   nullptr, nullptr) != 1) {
        error = failure("cannot write the private key");
        return false;
    }
    char* data = nullptr;
    long length = BIO_get_mem_data(bio.get(), &data);
    // `data` points into the BIO and has no terminator, so the text is copied by length while the
    // BIO still lives.
    pem.assign(data, static_cast<size_t>(length));
    return true;
}

bool publicKeyIni(const DsaKey& key, const std::string& id, std::string& ini, std::string& error) {
    // The two arrays run in parallel: names[i] is what libcrypto calls the value and keys[i] what
    // the INI text calls it.
    const char* const names[] = {OSSL_PKEY_PARAM_FFC_P, OSSL_PKEY_PARAM_FFC_Q,
                                 OSSL_PKEY_PARAM_FFC_G, OSSL_PKEY_PARAM_PUB_KEY};
    const char* const keys[] = {"p", "q", "g", "y"};
    std::string text = "[" + id + "]\n";
    for (int i = 0; i < 4; ++i) {
        // Starting from null makes libcrypto allocate a new number, which `owned` then frees in
        // each round.
        BIGNUM* value = nullptr;
        if (EVP_PKEY_get_bn_param(key.get(), names[i], &value) != 1) {
            error = failure(std::string("cannot read the public value ") + keys[i]);
            return false;
        }
        Number owned(value);
        std::string hex = lowerHex(value);
        if (hex.empty()) {
            error = failure("out of memory");
            return false;
        }
        text += std::string(keys[i]) + "=" + hex + "\n";
    }
    // `ini` is assigned only after all four values were read, so a failure leaves it as it was.
    ini = std::move(text);
    return true;
}

bool loadPrivateKey(const std::string& path, DsaKey& key, std::string& error) {
    Bio bio(BIO_new_file(path.c_str(), "rb"));
    if (bio == nullptr) {
        error = failure("cannot open the key file '" + path + "'");
        return false;
    }
    EVP_PKEY* loaded = PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr);
    if (loaded == nullptr) {
        error = failure("'" + path + "' holds no PEM private key");
        return false;
    }
    // Owned before the type check, because PEM may hold another kind of key, such as RSA, which
    // must be freed on that path.
    DsaKey owned(loaded);
    if (EVP_PKEY_is_a(loaded, "DSA") != 1) {
        error = "'" + path + "' is not a DSA key";
        return false;
    }
    key = std::move(owned);
    return true;
}

bool signDigest(const DsaKey& key, const unsigned char* digest, size_t length, std::string& rHex,
                std::string& sHex, std::string& error) {
    Context context(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
    size_t size = 0;
    if (context == nullptr || EVP_PKEY_sign_init(context.get()) <= 0 ||
        EVP_PKEY_CTX_set_signature_md(context.get(), EVP_sha1()) <= 0 ||
        EVP_PKEY_sign(context.get(), nullptr, &size, digest, length) <= 0) {
        error = failure("cannot sign");
        return false;
    }
    // The first call gave only the largest possible size. The second sets `size` to the actual
    // length, which varies with r and s, and the decoder below uses that.
    std::vector<unsigned char> der(size);
    if (EVP_PKEY_sign(context.get(), der.data(), &size, digest, length) <= 0) {
        error = failure("cannot sign");
        return false;
    }
    // d2i_DSA_SIG moves the pointer it is given, so it gets a copy.
    const unsigned char* cursor = der.data();
    std::unique_ptr<DSA_SIG, SignatureDeleter> signature(
        d2i_DSA_SIG(nullptr, &cursor, static_cast<long>(size)));
    if (signature == nullptr) {
        error = failure("cannot decode the signature");
        return false;
    }
    // Both numbers belong to `signature` and must not be freed here.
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

#include "tools/private_keys.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

namespace {

struct BioDeleter {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
using Bio = std::unique_ptr<BIO, BioDeleter>;

}  // namespace

void PrivateKeyDeleter::operator()(evp_pkey_st* key) const {
    EVP_PKEY_free(key);
}

KeyType keyType(const PrivateKey& key) {
    return EVP_PKEY_is_a(key.get(), "ED25519") == 1 ? KeyType::Ed25519 : KeyType::Dsa;
}

std::string cryptoFailure(const std::string& what) {
    unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) {
        return what;
    }
    char reason[256];
    ERR_error_string_n(code, reason, sizeof reason);
    return what + " (" + reason + ")";
}

void wipeText(std::string& text) {
    if (!text.empty()) {
        OPENSSL_cleanse(text.data(), text.size());
    }
    text.clear();
}

bool privateKeyPem(const PrivateKey& key, std::string& pem, std::string& error) {
    Bio bio(BIO_new(BIO_s_secmem()));
    if (bio == nullptr || PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0,
                                                   nullptr, nullptr) != 1) {
        error = cryptoFailure("cannot write the private key");
        return false;
    }
    char* data = nullptr;
    long length = BIO_get_mem_data(bio.get(), &data);
    pem.assign(data, static_cast<size_t>(length));
    return true;
}

bool loadPrivateKey(const std::string& path, PrivateKey& key, std::string& error) {
    Bio bio(BIO_new_file(path.c_str(), "rb"));
    if (bio == nullptr) {
        error = cryptoFailure("cannot open the key file '" + path + "'");
        return false;
    }
    EVP_PKEY* loaded = PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr);
    if (loaded == nullptr) {
        error = cryptoFailure("'" + path + "' holds no PEM private key");
        return false;
    }
    PrivateKey owned(loaded);
    if (EVP_PKEY_is_a(loaded, "DSA") != 1 && EVP_PKEY_is_a(loaded, "ED25519") != 1) {
        error = "'" + path + "' is neither a DSA nor an Ed25519 key";
        return false;
    }
    key = std::move(owned);
    return true;
}

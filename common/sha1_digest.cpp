#include "common/sha1_digest.h"

#include <utility>

#include <openssl/evp.h>

void Sha1Digest::ContextDeleter::operator()(evp_md_ctx_st* context) const {
    EVP_MD_CTX_free(context);
}

Sha1Digest::Sha1Digest() : context_(EVP_MD_CTX_new()) {
    if (context_ && EVP_DigestInit_ex(context_.get(), EVP_sha1(), nullptr) != 1) {
        context_.reset();
    }
}

Sha1Digest::~Sha1Digest() = default;

void Sha1Digest::update(const void* bytes, std::ptrdiff_t length) {
    if (bytes == nullptr || length < 0 || state_ == kFinished) {
        return;
    }
    if (context_ && EVP_DigestUpdate(context_.get(), bytes, static_cast<size_t>(length)) != 1) {
        // A digest that missed input must not pass for the digest of that input.
        context_.reset();
    }
    state_ = kFed;
}

NarrowString Sha1Digest::hexDigest() {
    if (state_ == kFinished) {
        return hex_;
    }
    state_ = kFinished;
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (!context_ || EVP_DigestFinal_ex(context_.get(), d, &size) != 1 || size != 20) {
        context_.reset();
        return hex_;
    }
    context_.reset();
    NarrowString hex;
    if (hex.formatChecked(20,
                          "%02x%02x%02x%02x%02x%02x%02x%02x%02x%02x"
                          "%02x%02x%02x%02x%02x%02x%02x%02x%02x%02x",
                          d[0], d[1], d[2], d[3], d[4], d[5], d[6], d[7], d[8], d[9], d[10], d[11],
                          d[12], d[13], d[14], d[15], d[16], d[17], d[18], d[19]) == 0) {
        hex_ = std::move(hex);
    }
    return hex_;
}

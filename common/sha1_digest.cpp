#include "common/sha1_digest.h"

#include <new>
#include <utility>

// The digest functions of their own, as the system has always used them: the generic
// digest interface would load the library's provider machinery, about 2 MB of memory in
// every process, for this one algorithm.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/crypto.h>
#include <openssl/sha.h>

void Sha1Digest::ContextDeleter::operator()(SHAstate_st* context) const {
    OPENSSL_cleanse(context, sizeof *context);
    delete context;
}

Sha1Digest::Sha1Digest() : context_(new (std::nothrow) SHA_CTX) {
    if (context_ && SHA1_Init(context_.get()) != 1) {
        context_.reset();
    }
}

Sha1Digest::~Sha1Digest() = default;

void Sha1Digest::update(const void* bytes, std::ptrdiff_t length) {
    if (bytes == nullptr || length < 0 || state_ == kFinished) {
        return;
    }
    if (context_ && SHA1_Update(context_.get(), bytes, static_cast<size_t>(length)) != 1) {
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
    unsigned char d[SHA_DIGEST_LENGTH];
    if (!context_ || SHA1_Final(d, context_.get()) != 1) {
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

#include "common/sha256_digest.h"

#include <openssl/evp.h>

#include <string_view>

namespace {

// Fetched once for the process: looking the algorithm up again for every file of a
// verify would cost more than hashing a small file. Kept until the process ends.
const EVP_MD* sha256() {
    static const EVP_MD* const algorithm = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return algorithm;
}

}  // namespace

void Sha256Digest::ContextDeleter::operator()(evp_md_ctx_st* context) const {
    EVP_MD_CTX_free(context);
}

Sha256Digest::Sha256Digest() : context_(EVP_MD_CTX_new()) {
    ok_ = context_ != nullptr && sha256() != nullptr &&
          EVP_DigestInit_ex2(context_.get(), sha256(), nullptr) == 1;
}

Sha256Digest::~Sha256Digest() = default;

void Sha256Digest::update(const void* bytes, std::ptrdiff_t length) {
    if (bytes == nullptr || length < 0 || finished_ || !ok_)
        return;
    ok_ = EVP_DigestUpdate(context_.get(), bytes, static_cast<size_t>(length)) == 1;
}

bool Sha256Digest::finish(Bytes& digest) {
    if (!finished_) {
        finished_ = true;
        unsigned int size = 0;
        ok_ =
            ok_ && EVP_DigestFinal_ex(context_.get(), digest_.data(), &size) == 1 && size == kSize;
        context_.reset();
    }
    if (ok_)
        digest = digest_;
    return ok_;
}

NarrowString Sha256Digest::hexDigest() {
    NarrowString hex;
    Bytes bytes;
    if (!finish(bytes))
        return hex;
    static const char digits[] = "0123456789abcdef";
    char text[2 * kSize];
    for (size_t i = 0; i < kSize; ++i) {
        text[2 * i] = digits[bytes[i] >> 4];
        text[2 * i + 1] = digits[bytes[i] & 0xF];
    }
    if (hex.assign(std::string_view(text, sizeof text)) != 0)
        hex.clear();
    return hex;
}

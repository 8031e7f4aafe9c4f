// Sha256Digest: an incremental SHA-256 digest (FIPS 180-4) through libcrypto's generic
// digest interface, which uses the processor's SHA instructions where it has them. It
// ends in the 32 digest bytes or in their 64 lower-case hex digits, the form of a file
// entry's SHA256Sum.
//
// A digest is fresh until fed and finished once its bytes or its text have been asked
// for; after that it takes no more input and keeps answering the same result.
// Thread safety: none; one digest belongs to one thread at a time. Distinct digests may
// be used on different threads at once.
#pragma once

#include <array>
#include <cstddef>
#include <memory>

#include "common/narrow_string.h"
#include "common/object.h"

struct evp_md_ctx_st;

class Sha256Digest : public Object {
  public:
    static constexpr size_t kSize = 32;
    using Bytes = std::array<unsigned char, kSize>;

    // A fresh digest of no bytes. When the library or memory fails the digest stays
    // usable but finishes with nothing.
    Sha256Digest();
    ~Sha256Digest() override;
    Sha256Digest(const Sha256Digest&) = delete;
    Sha256Digest& operator=(const Sha256Digest&) = delete;

    // Feeds `length` bytes. Ignored when `bytes` is null, `length` is negative or the
    // digest is finished.
    void update(const void* bytes, std::ptrdiff_t length);

    // Finishes the digest (once). True with the 32 digest bytes in `digest`; false when
    // the library or memory failed at any point, so that a digest that missed input never
    // passes for the digest of that input.
    [[nodiscard]] bool finish(Bytes& digest);

    // Finishes the digest (once) and answers its 64 lower-case hex digits; empty on failure.
    [[nodiscard]] NarrowString hexDigest();

  private:
    struct ContextDeleter {
        void operator()(evp_md_ctx_st* context) const;
    };

    std::unique_ptr<evp_md_ctx_st, ContextDeleter> context_;
    bool finished_ = false;
    bool ok_ = false;
    Bytes digest_{};
};

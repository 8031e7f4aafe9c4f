// Sha1Digest: an incremental SHA-1 digest that ends in the 40-digit lower-case hex text
// the system uses for digests and file sums.
//
// A digest is fresh until fed, fed until finished, and finished once hexDigest() has
// been asked for; after that it takes no more input and keeps answering the same text.
// Thread safety: none; one digest belongs to one thread at a time. Distinct digests may
// be used on different threads at once.
#pragma once

#include <cstddef>
#include <memory>

#include "common/narrow_string.h"
#include "common/object.h"

struct SHAstate_st;

class Sha1Digest : public Object {
  public:
    enum State : int { kFresh = 0, kFed = 1, kFinished = 2 };

    // A fresh digest of no bytes. When memory runs out the digest stays usable but
    // answers an empty hexDigest().
    Sha1Digest();
    ~Sha1Digest() override;
    Sha1Digest(const Sha1Digest&) = delete;
    Sha1Digest& operator=(const Sha1Digest&) = delete;

    // Feeds `length` bytes and moves a fresh digest to kFed. Ignored when `bytes` is
    // null, `length` is negative or the digest is already finished.
    void update(const void* bytes, std::ptrdiff_t length);

    // Finishes the digest (once) and answers its 40 lower-case hex digits, two per
    // digest byte in digest order. Later calls answer the same text. Failure (the
    // digest library or memory fails): an empty string.
    [[nodiscard]] NarrowString hexDigest();

    [[nodiscard]] State state() const { return state_; }

  private:
    struct ContextDeleter {
        void operator()(SHAstate_st* context) const;
    };

    std::unique_ptr<SHAstate_st, ContextDeleter> context_;
    State state_ = kFresh;
    NarrowString hex_;
};

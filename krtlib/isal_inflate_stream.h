// IsalInflateStream: an InflateStream that decodes with ISA-L (IsalDecoder) and answers
// as zlib's gzip file functions do.
//
// What gzread answers for a damaged stream depends on how far its inflate has got when
// the read comes: zlib inflates into its own buffer of twice the 64 KiB it was given, filled
// as far as it goes, for small reads and after a member, and straight into the caller's
// buffer for larger ones, stopping at a member's end. A read fails when its inflate reaches
// the damage, which zlib also notices in the symbol just behind a full buffer. This stream
// has the data decoded ahead on a thread of its own (IsalReadAhead) and keeps zlib's
// account of those buffers beside it: a read fails exactly when zlib's would, wherever the
// thread has got to.
//
// Thread safety: none; one stream is used by one thread at a time (it decodes on a thread
// of its own, which it stops when it is rewound or destroyed).
#pragma once

#include <cstdint>
#include <memory>

#include "krtlib/inflate_stream.h"
#include "krtlib/isal_read_ahead.h"

class IsalInflateStream final : public InflateStream {
  public:
    // A stream on `descriptor`, taken over; nullptr (descriptor closed) when memory runs
    // out.
    [[nodiscard]] static std::unique_ptr<InflateStream> open(int descriptor);

    [[nodiscard]] int32_t read(void* buffer, int32_t length) override;
    [[nodiscard]] int64_t seek(int64_t offset) override;
    [[nodiscard]] int rewind() override;
    [[nodiscard]] bool failedOnIo() const override { return failure_ == DecodeEnd::ReadFailed; }

  private:
    explicit IsalInflateStream(std::unique_ptr<IsalReadAhead> ahead) : ahead_(std::move(ahead)) {}

    // What zlib's buffer would hold at the position.
    [[nodiscard]] int64_t buffered() const { return filled_ - position_; }
    // At the end of the decoded data as last seen, and the stream ended there without
    // damage.
    [[nodiscard]] bool atEnd() const;
    // What zlib's inflate gives for `length` bytes (at most kFill) at the position: that
    // many, or up to the member's or the stream's end; 0 only at the stream's end (zlib
    // goes on past a member that ends where the request starts, empty ones too). The
    // count, or -1 when it reaches damage or a failed read (then stored).
    [[nodiscard]] int64_t request(int64_t length);
    // zlib filling its own buffer: 0, or -1 as request.
    [[nodiscard]] int fill();
    // Skips `count` bytes by filling, as zlib does for a forward seek.
    [[nodiscard]] int skip(int64_t count);
    // Copies `count` decoded bytes from the position on to `out` (none: skips them) and
    // moves past them.
    void take(uint8_t* out, int64_t count);

    std::unique_ptr<IsalReadAhead> ahead_;
    IsalReadAhead::Extent seen_;           // what the last request saw decoded
    int64_t position_ = 0;                 // the next byte the caller gets
    int64_t filled_ = 0;                   // the end of what zlib's own buffer would hold
    int64_t pendingSkip_ = 0;              // a forward seek the next read makes
    bool lookPending_ = true;              // at the start or after a member: zlib fills its buffer
    DecodeEnd failure_ = DecodeEnd::None;  // the damage or failed read a request reached
};

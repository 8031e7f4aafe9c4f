#include "krtlib/isal_inflate_stream.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace {

// zlib's own buffer: twice the 64 KiB the payload reader gives it (gzbuffer). Reads
// smaller than this go through it; larger ones are inflated straight into the caller's
// buffer.
constexpr int64_t kFill = 128 * 1024;
static_assert(kFill <= IsalReadAhead::kHeld, "a request must fit what the reader may hold");

bool isFailure(DecodeEnd end) {
    return end == DecodeEnd::Damaged || end == DecodeEnd::ReadFailed;
}

}  // namespace

std::unique_ptr<InflateStream> IsalInflateStream::open(int descriptor) {
    std::unique_ptr<IsalDecoder> decoder = IsalDecoder::open(descriptor);
    if (!decoder)
        return nullptr;
    std::unique_ptr<IsalReadAhead> ahead = IsalReadAhead::make(std::move(decoder));
    if (!ahead)
        return nullptr;
    return std::unique_ptr<InflateStream>(new (std::nothrow) IsalInflateStream(std::move(ahead)));
}

int32_t IsalInflateStream::read(void* buffer, int32_t length) {
    if (failure_ != DecodeEnd::None)
        return -1;
    if (length <= 0)
        return 0;
    if (pendingSkip_ > 0) {
        const int64_t count = pendingSkip_;
        pendingSkip_ = 0;
        if (skip(count) != 0)
            return -1;
    }
    uint8_t* out = static_cast<uint8_t*>(buffer);
    int64_t got = 0;
    // zlib inflates the rest of a large read straight into the caller's buffer in one
    // request; it is made here a fill's worth at a time, failing where that one would.
    bool direct = false;
    while (got < length) {
        const int64_t wanted = length - got;
        if (buffered() > 0) {
            const int64_t count = std::min(wanted, buffered());
            take(out + got, count);
            got += count;
        } else if (atEnd()) {
            break;
        } else if (lookPending_ || (!direct && wanted < kFill)) {
            direct = false;
            if (fill() != 0)
                return -1;
        } else {
            direct = true;
            const int64_t count = request(std::min(wanted, kFill));
            if (count < 0)
                return -1;
            filled_ = position_ + count;
            take(out + got, count);
            got += count;
        }
    }
    return static_cast<int32_t>(got);
}

int64_t IsalInflateStream::seek(int64_t offset) {
    if (failure_ != DecodeEnd::None)
        return -1;
    int64_t ahead = offset - position_;
    pendingSkip_ = 0;
    if (ahead < 0) {
        if (offset < 0 || rewind() != 0)
            return -1;
        ahead = offset;
    }
    const int64_t count = std::min(ahead, buffered());
    take(nullptr, count);
    pendingSkip_ = ahead - count;
    return offset;
}

int IsalInflateStream::rewind() {
    if (failure_ != DecodeEnd::None || ahead_->restart() != 0)
        return -1;
    seen_ = IsalReadAhead::Extent();
    position_ = 0;
    filled_ = 0;
    pendingSkip_ = 0;
    lookPending_ = true;
    return 0;
}

bool IsalInflateStream::atEnd() const {
    return position_ == seen_.decodedEnd && seen_.end != DecodeEnd::None && !isFailure(seen_.end);
}

int64_t IsalInflateStream::request(int64_t length) {
    const int64_t limit = position_ + length;
    // Decoded past the limit too: damage right behind it fails the request. A member that
    // ends where the request starts is behind it: the request looks at the next one.
    seen_ = ahead_->waitFor(position_, limit);
    if (seen_.memberEnd >= 0 && seen_.memberEnd <= limit) {
        lookPending_ = true;
        return seen_.memberEnd - position_;
    }
    if (isFailure(seen_.end) && seen_.decodedEnd <= limit) {
        failure_ = seen_.end;
        return -1;
    }
    return std::min(limit, seen_.decodedEnd) - position_;
}

int IsalInflateStream::fill() {
    lookPending_ = false;
    const int64_t count = request(kFill);
    if (count < 0)
        return -1;
    filled_ = position_ + count;
    return 0;
}

int IsalInflateStream::skip(int64_t count) {
    while (count > 0) {
        if (buffered() > 0) {
            const int64_t skipped = std::min(count, buffered());
            take(nullptr, skipped);
            count -= skipped;
        } else if (atEnd()) {
            break;
        } else if (fill() != 0) {
            return -1;
        }
    }
    return 0;
}

void IsalInflateStream::take(uint8_t* out, int64_t count) {
    if (out != nullptr)
        ahead_->copy(position_, out, count);
    position_ += count;
    // What zlib's buffer would still hold stays.
    ahead_->release(position_);
}

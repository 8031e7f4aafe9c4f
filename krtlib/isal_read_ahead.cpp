#include "krtlib/isal_read_ahead.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <system_error>

namespace {

constexpr int64_t kMinimumRoom = static_cast<int64_t>(IsalDecoder::kMinimumRoom);
// What the reader may hold, room for a piece, and as much again for the thread to run
// ahead while the reader is busy with the data (a larger ring gains little and costs
// resident memory).
constexpr int64_t kRing = IsalReadAhead::kHeld + 2 * kMinimumRoom;
// A piece that starts near the ring's end runs on into this tail and is then wrapped to
// the ring's start.
constexpr int64_t kTail = kMinimumRoom;

}  // namespace

std::unique_ptr<IsalReadAhead> IsalReadAhead::make(std::unique_ptr<IsalDecoder> decoder) {
    std::unique_ptr<uint8_t[]> ring(new (std::nothrow) uint8_t[kRing + kTail]);
    if (!ring)
        return nullptr;
    return std::unique_ptr<IsalReadAhead>(new (std::nothrow)
                                              IsalReadAhead(std::move(decoder), std::move(ring)));
}

IsalReadAhead::IsalReadAhead(std::unique_ptr<IsalDecoder> decoder, std::unique_ptr<uint8_t[]> ring)
    : decoder_(std::move(decoder)), ring_(std::move(ring)) {}

IsalReadAhead::~IsalReadAhead() {
    stop();
}

IsalReadAhead::Extent IsalReadAhead::waitFor(int64_t from, int64_t limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    // Started on first use, so that a stream opened and never read costs no thread.
    if (!thread_.joinable() && !inline_ && end_ == DecodeEnd::None) {
        try {
            thread_ = std::thread(&IsalReadAhead::run, this);
        } catch (const std::system_error&) {
            inline_ = true;
        }
    }
    // Nothing before the reader's position is needed: the thread gets room for a piece.
    released_ = std::max(released_, from);
    while (!memberEnds_.empty() && memberEnds_.front() <= from)
        memberEnds_.pop_front();
    while (end_ == DecodeEnd::None && decodedEnd_ <= limit && memberEnds_.empty()) {
        if (inline_)
            (void)decodeOne(lock);
        else
            changed_.wait(lock);
    }
    Extent extent;
    extent.decodedEnd = decodedEnd_;
    extent.memberEnd = memberEnds_.empty() ? -1 : memberEnds_.front();
    extent.end = end_;
    return extent;
}

void IsalReadAhead::copy(int64_t offset, uint8_t* out, int64_t count) const {
    const int64_t at = offset % kRing;
    const int64_t first = std::min(count, kRing - at);
    std::memcpy(out, ring_.get() + at, static_cast<size_t>(first));
    std::memcpy(out + first, ring_.get(), static_cast<size_t>(count - first));
}

void IsalReadAhead::release(int64_t offset) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (offset <= released_)
            return;
        released_ = offset;
        // The thread waits for room for a whole piece: woken before, it would only wait
        // again, once for every small read of the reader.
        if (kRing - (decodedEnd_ - released_) < kMinimumRoom)
            return;
    }
    changed_.notify_all();
}

int IsalReadAhead::restart() {
    stop();
    stopping_ = false;
    inline_ = false;
    decodedEnd_ = 0;
    released_ = 0;
    memberEnds_.clear();
    end_ = DecodeEnd::None;
    return decoder_->restart();
}

void IsalReadAhead::run() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (decodeOne(lock)) {
    }
}

bool IsalReadAhead::decodeOne(std::unique_lock<std::mutex>& lock) {
    // The reader holds at most kHeld bytes while it waits, so inline there is always room.
    while (!stopping_ && kRing - (decodedEnd_ - released_) < kMinimumRoom)
        changed_.wait(lock);
    if (stopping_ || end_ != DecodeEnd::None)
        return false;
    const int64_t free = kRing - (decodedEnd_ - released_);
    const int64_t at = decodedEnd_ % kRing;
    const int64_t room = kRing - at >= kMinimumRoom ? std::min(kRing - at, free) : kMinimumRoom;
    lock.unlock();
    const DecodedPiece piece = decoder_->decode(ring_.get() + at, static_cast<size_t>(room));
    const int64_t pastRing = at + static_cast<int64_t>(piece.size) - kRing;
    if (pastRing > 0)
        std::memcpy(ring_.get(), ring_.get() + kRing, static_cast<size_t>(pastRing));
    lock.lock();
    decodedEnd_ += static_cast<int64_t>(piece.size);
    if (piece.memberEnd)
        memberEnds_.push_back(decodedEnd_);
    end_ = piece.end;
    changed_.notify_all();
    return end_ == DecodeEnd::None;
}

void IsalReadAhead::stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable())
        thread_.join();
}

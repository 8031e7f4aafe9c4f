/*
 * Buffers bytes between a caller and a connected socket, with one class for each direction. The
 * reader refills its buffer once it is used up; the writer sends its buffer when it needs room or
 * is flushed. Bytes left in the writer's buffer go out only through a flush, so one must follow
 * the last write.
 */
#include "common/socket_streams.h"

#include <algorithm>
#include <cstring>

#include "common/sockets.h"

namespace {

// The code of a failed socket call, taken right after it.
int failureCode() {
    // A failure without a system error must not yield 0, which callers take for success.
    const int error = host::lastSocketError();
    return error != 0 ? error : kStreamTimedOut;
}

// Waits up to `limitMilliseconds` (negative: without limit) for `event`. 0, or the
// error code of the time-out or failure.
int waitFor(host::Socket socket, host::SocketEvent event, int64_t limitMilliseconds) {
    const int ready = host::waitSocket(socket, event, limitMilliseconds);
    if (ready > 0)
        return 0;
    return ready == 0 ? kStreamTimedOut : failureCode();
}

}  // namespace

// At least one byte, because receiving into an empty buffer would look like the end of the stream.
SocketReader::SocketReader(host::Socket socket, size_t bufferSize)
    : socket_(socket), buffer_(std::max<size_t>(bufferSize, 1)) {}

bool SocketReader::refill() {
    if (atEnd_)
        return false;
    // Drops whatever the buffer holds, so this may be called only when nothing is available.
    position_ = filled_ = 0;
    // The socket may be non-blocking: receive only once something has arrived.
    const int64_t limit = timeoutMilliseconds_ > 0 ? timeoutMilliseconds_ : -1;
    // The limit applies to each refill and not to a whole line or block, so a slow sender can
    // stretch a read well beyond it.
    if (int code = waitFor(socket_, host::kReadable, limit); code != 0) {
        error_ = code;
        atEnd_ = true;
        return false;
    }
    const long received = receiveSome(socket_, buffer_.data(), buffer_.size());
    // A count of 0 is the peer's orderly end: the end flag is set but the error stays 0, which
    // lets callers tell it from a failure.
    if (received <= 0) {
        if (received < 0)
            error_ = failureCode();
        atEnd_ = true;
        return false;
    }
    filled_ = static_cast<size_t>(received);
    return true;
}

bool SocketReader::readLine(std::string& line, size_t limit) {
    line.clear();
    while (line.size() < limit) {
        if (available() == 0 && !refill())
            break;
        const char* start = buffer_.data() + position_;
        // The search stops at the limit: with limit 4, "abcdef\n" comes as "abcd" and then "ef\n".
        const size_t span = std::min(available(), limit - line.size());
        const void* feed = std::memchr(start, '\n', span);
        const size_t take = feed ? static_cast<const char*>(feed) - start + 1 : span;
        line.append(start, take);
        position_ += take;
        if (feed)
            break;
    }
    return !line.empty();
}

size_t SocketReader::readBlock(char* buffer, size_t size) {
    size_t done = 0;
    while (done < size) {
        if (available() == 0 && !refill())
            break;
        const size_t take = std::min(available(), size - done);
        std::memcpy(buffer + done, buffer_.data() + position_, take);
        position_ += take;
        done += take;
    }
    return done;
}

// With an empty buffer, write would loop forever without room for a byte.
SocketWriter::SocketWriter(host::Socket socket, size_t bufferSize)
    : socket_(socket), buffer_(std::max<size_t>(bufferSize, 1)) {}

size_t SocketWriter::write(std::string_view text) {
    if (error_ != 0)
        return 0;
    size_t done = 0;
    while (done < text.size()) {
        // Flushes only when more room is needed: with a buffer of 4, "abcdef" sends "abcd" and
        // leaves "ef" pending, while "abcd" alone stays pending whole.
        if (pending_ == buffer_.size() && !flush())
            return 0;
        const size_t take = std::min(buffer_.size() - pending_, text.size() - done);
        std::memcpy(buffer_.data() + pending_, text.data() + done, take);
        pending_ += take;
        done += take;
    }
    return done;
}

bool SocketWriter::flush() {
    size_t sent = 0;
    while (error_ == 0 && sent < pending_) {
        error_ = waitFor(socket_, host::kWritable, kFlushTimeoutMilliseconds);
        if (error_ != 0)
            break;
        // May send only part; the loop then waits again, with a new time limit, and goes on behind
        // the bytes already sent.
        const long count = sendAll(socket_, buffer_.data() + sent, pending_ - sent);
        if (count <= 0)
            error_ = failureCode();
        else
            sent += static_cast<size_t>(count);
    }
    // Unsent bytes are dropped after a failure too; the stored error keeps later writes from
    // sending anything behind the gap.
    pending_ = 0;
    return error_ == 0;
}

#include "common/socket_streams.h"

#include <algorithm>
#include <cstring>

#include "common/sockets.h"

namespace {

// A wait is cut into slices of at most this long, so that a stop is noticed soon.
constexpr int64_t kSliceMilliseconds = 200;

using std::chrono::milliseconds;
using std::chrono::steady_clock;

int64_t millisecondsUntil(SteadyTime moment) {
    const auto left = std::chrono::duration_cast<milliseconds>(moment - steady_clock::now());
    return std::max<int64_t>(left.count(), 0);
}

}  // namespace

int socketFailureCode() {
    const int error = host::lastSocketError();
    return error != 0 ? error : kStreamTimedOut;
}

WaitEnd waitEnd(const StreamLimits& limits) {
    WaitEnd end{limits.deadline, kStreamPastDeadline};
    if (limits.waitMilliseconds > 0) {
        const SteadyTime waitEnd = steady_clock::now() + milliseconds(limits.waitMilliseconds);
        if (!end.at || waitEnd < *end.at)
            end = WaitEnd{waitEnd, kStreamTimedOut};
    }
    return end;
}

int64_t millisecondsLeft(const WaitEnd& end) {
    return end.at ? millisecondsUntil(*end.at) : -1;
}

int waitWithin(host::Socket socket, host::SocketEvent event, const StreamLimits& limits) {
    const WaitEnd end = waitEnd(limits);
    for (;;) {
        if (limits.stopped && limits.stopped())
            return kStreamStopped;
        int64_t slice = limits.stopped ? kSliceMilliseconds : -1;
        if (end.at) {
            const int64_t left = millisecondsLeft(end);
            slice = slice < 0 ? left : std::min(slice, left);
        }
        const int ready = host::waitSocket(socket, event, slice);
        if (ready > 0)
            return 0;
        if (ready < 0)
            return socketFailureCode();
        if (end.at && steady_clock::now() >= *end.at)
            return end.code;
    }
}

std::string describeStreamError(int error) {
    switch (error) {
        case kStreamTimedOut:
            return "timed out";
        case kStreamPastDeadline:
            return "took longer than allowed";
        case kStreamStopped:
            return "stopped";
        case kStreamTlsFailed:
            return "TLS failure";
        default:
            return host::describeSocketError(error);
    }
}

long PlainChannel::receive(char* buffer, size_t size, const StreamLimits& limits, int& error) {
    if ((error = waitWithin(socket_, host::kReadable, limits)) != 0)
        return -1;
    const long received = receiveSome(socket_, buffer, size);
    if (received < 0)
        error = socketFailureCode();
    return received;
}

long PlainChannel::send(const char* data, size_t size, const StreamLimits& limits, int& error) {
    if ((error = waitWithin(socket_, host::kWritable, limits)) != 0)
        return -1;
    const long sent = sendAll(socket_, data, size);
    if (sent <= 0) {
        error = socketFailureCode();
        return -1;
    }
    return sent;
}

SocketReader::SocketReader(ByteChannel& channel, size_t bufferSize)
    : channel_(channel), buffer_(std::max<size_t>(bufferSize, 1)) {}

bool SocketReader::refill() {
    if (atEnd_)
        return false;
    position_ = filled_ = 0;
    const long received = channel_.receive(buffer_.data(), buffer_.size(), limits_, error_);
    if (received <= 0) {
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
        const size_t got = readSome(buffer + done, size - done);
        if (got == 0)
            break;
        done += got;
    }
    return done;
}

size_t SocketReader::readSome(char* buffer, size_t size) {
    if (available() == 0 && !refill())
        return 0;
    const size_t take = std::min(available(), size);
    std::memcpy(buffer, buffer_.data() + position_, take);
    position_ += take;
    return take;
}

SocketWriter::SocketWriter(ByteChannel& channel, size_t bufferSize)
    : channel_(channel), buffer_(std::max<size_t>(bufferSize, 1)) {}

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
        const long count = channel_.send(buffer_.data() + sent, pending_ - sent, limits_, error_);
        if (count > 0)
            sent += static_cast<size_t>(count);
        else if (error_ == 0)
            error_ = kStreamTimedOut;
    }
    pending_ = 0;
    return error_ == 0;
}

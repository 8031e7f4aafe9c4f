#include "common/line_transport.h"

#include <chrono>
#include <cstring>
#include <new>
#include <string>

#include "common/network_layer.h"
#include "common/sockets.h"
#include "common/text_utils.h"

namespace {

// Waits up to the limit for bytes to arrive and takes those that have, up to and
// including the first line feed and at most `room` of them: what follows the line stays
// for the next read, as if it were read one byte at a time. The count taken; 0 on
// time-out or at the end of the stream; -1 on failure.
long receiveLinePiece(host::Socket socket, char* piece, size_t room, int64_t limitMilliseconds) {
    const int ready = host::waitSocket(socket, host::kReadable, limitMilliseconds);
    if (ready <= 0)
        return ready;
    const long arrived = host::peekBytes(socket, piece, room);
    if (arrived <= 0)
        return arrived;
    const void* feed = std::memchr(piece, '\n', static_cast<size_t>(arrived));
    const size_t line =
        feed != nullptr ? static_cast<const char*>(feed) - piece + 1 : static_cast<size_t>(arrived);
    return receiveSome(socket, piece, line);
}

bool endsLine(const char* text, size_t length) {
    return length > 0 && text[length - 1] == '\n';
}

}  // namespace

int receiveLine(host::Socket socket, char* buffer, size_t size, int64_t limitMilliseconds) {
    if (!NetworkLayer::isStarted() || buffer == nullptr || size == 0)
        return -1;
    buffer[0] = '\0';
    size_t length = 0;
    while (length + 1 < size && !endsLine(buffer, length)) {
        const long received =
            receiveLinePiece(socket, buffer + length, size - 1 - length, limitMilliseconds);
        if (received <= 0) {
            buffer[0] = '\0';
            return received == 0 ? 0 : -1;
        }
        length += static_cast<size_t>(received);
    }
    buffer[length] = '\0';
    trimLine(buffer);
    return static_cast<int>(percentDecode(buffer));
}

ServerLineReader::Result ServerLineReader::next(host::Socket socket, char* buffer, size_t size,
                                                int64_t limitMilliseconds, int& length) {
    using Clock = std::chrono::steady_clock;
    if (!NetworkLayer::isStarted() || buffer == nullptr || size == 0)
        return Result::Failed;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(limitMilliseconds);
    size_t taken = 0;      // of the line in `buffer`
    bool tooLong = false;  // the line has outgrown the buffer: its bytes are dropped
    buffer[0] = '\0';
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        const bool dropping = skipping_ || tooLong;
        char* into = dropping ? buffer : buffer + taken;
        const size_t room = dropping ? size - 1 : size - 1 - taken;
        const long received = left > 0 ? receiveLinePiece(socket, into, room, left) : 0;
        if (received < 0)
            return Result::Failed;
        if (received == 0) {
            // Whatever came of this line is dropped; so is the rest of it, later.
            skipping_ = skipping_ || tooLong || taken > 0;
            buffer[0] = '\0';
            return Result::Silence;
        }
        const bool ended = into[received - 1] == '\n';
        if (dropping) {
            if (ended && skipping_) {
                skipping_ = false;
                continue;
            }
            if (ended) {
                buffer[0] = '\0';
                return Result::TooLong;
            }
            continue;
        }
        taken += static_cast<size_t>(received);
        if (ended) {
            buffer[taken] = '\0';
            trimLine(buffer);
            length = static_cast<int>(percentDecode(buffer));
            return Result::Line;
        }
        tooLong = taken + 1 >= size;
    }
}

int receiveWholeLine(host::Socket socket, std::string& line, int64_t limitMilliseconds,
                     size_t maxBytes) {
    line.clear();
    if (!NetworkLayer::isStarted())
        return -1;
    try {
        char piece[4096];
        while (!endsLine(line.data(), line.size())) {
            // One byte more than the line may hold tells a longer line.
            const size_t left = maxBytes - line.size();
            const size_t room = left < sizeof(piece) ? left + 1 : sizeof(piece);
            const long received = receiveLinePiece(socket, piece, room, limitMilliseconds);
            if (received <= 0 || static_cast<size_t>(received) > left) {
                line.clear();
                return received == 0 ? 0 : -1;
            }
            line.append(piece, static_cast<size_t>(received));
        }
        trimLine(line.data());
        line.resize(percentDecode(line.data()));
        return 1;
    } catch (const std::bad_alloc&) {
        line.clear();
        return -1;
    }
}

int sendLine(host::Socket socket, const char* text) {
    if (!NetworkLayer::isStarted() || text == nullptr)
        return -1;
    try {
        const std::string line = percentEncode(text) + '\n';
        const long sent = sendAll(socket, line.data(), line.size());
        if (sent == static_cast<long>(line.size()))
            return static_cast<int>(std::strlen(text));
        return static_cast<int>(sent);
    } catch (const std::bad_alloc&) {
        return -1;
    }
}

int sendReply(host::Socket socket, bool ok, const char* text) {
    if (text == nullptr)
        return -1;
    try {
        return sendLine(socket, (std::string(ok ? "OK " : "ERROR ") + text).c_str());
    } catch (const std::bad_alloc&) {
        return -1;
    }
}

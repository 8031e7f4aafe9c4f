// Buffered reading and writing over a connected stream, plain or under TLS, for the HTTP
// client.
//
// A ByteChannel moves the bytes: PlainChannel straight over the socket, TlsChannel
// (tls_channel.h) through a TLS session. Every transfer first waits for the socket, so
// the socket may be non-blocking; the waits keep to StreamLimits: a limit per wait, a
// deadline for the whole transfer, and a question polled while waiting whether the
// transfer is still wanted.
//
// Each stream has its own buffer, an error code (0 while all is well: otherwise the
// system's socket error or one of the kStream codes below) and an end flag. After an
// error the stream stays at its end.
//
// Thread safety: one channel and its streams are used by one thread at a time.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/network.h"

// The error code of a wait that ran out, or of a failure the system named no error for.
inline constexpr int kStreamTimedOut = 9999;
// The transfer's deadline passed.
inline constexpr int kStreamPastDeadline = 9998;
// The transfer was no longer wanted.
inline constexpr int kStreamStopped = 9997;
// The TLS layer failed; its channel tells why.
inline constexpr int kStreamTlsFailed = 9996;

using SteadyTime = std::chrono::steady_clock::time_point;

struct StreamLimits {
    int64_t waitMilliseconds = 0;        // each wait; 0 or less: without limit
    std::optional<SteadyTime> deadline;  // of the whole transfer
    std::function<bool()> stopped;       // polled while waiting; true ends the wait
};

// When a wait that starts now must end (none: without limit), and the error code it
// answers then: kStreamTimedOut when the limit per wait comes first, else
// kStreamPastDeadline.
struct WaitEnd {
    std::optional<SteadyTime> at;
    int code = kStreamTimedOut;
};
[[nodiscard]] WaitEnd waitEnd(const StreamLimits& limits);
// The milliseconds from now until `end` (none before now), or -1 for a wait without limit.
[[nodiscard]] int64_t millisecondsLeft(const WaitEnd& end);

// Waits until `event` holds for `socket`, within `limits`. 0, or the error code of the
// time-out, the deadline, the stop or the failure.
[[nodiscard]] int waitWithin(host::Socket socket, host::SocketEvent event,
                             const StreamLimits& limits);

// The error code of a failed socket call, taken right after it (kStreamTimedOut when the
// system kept none).
[[nodiscard]] int socketFailureCode();
// Words for a stream error code: the system's for a socket error, ours for the others.
[[nodiscard]] std::string describeStreamError(int error);

class ByteChannel {
  public:
    virtual ~ByteChannel() = default;
    // Waits within `limits` and receives what has arrived, at most `size` bytes: the
    // count; 0 at the end of the stream; -1 with `error` set on failure.
    virtual long receive(char* buffer, size_t size, const StreamLimits& limits, int& error) = 0;
    // Waits within `limits` and sends at least one byte: the count; -1 with `error` set.
    virtual long send(const char* data, size_t size, const StreamLimits& limits, int& error) = 0;
    // Words for an error code this channel reported.
    [[nodiscard]] virtual std::string describe(int error) const {
        return describeStreamError(error);
    }
};

// The bytes as they are, straight over the socket (not owned).
class PlainChannel : public ByteChannel {
  public:
    explicit PlainChannel(host::Socket socket) : socket_(socket) {}
    long receive(char* buffer, size_t size, const StreamLimits& limits, int& error) override;
    long send(const char* data, size_t size, const StreamLimits& limits, int& error) override;

  private:
    host::Socket socket_;
};

class SocketReader {
  public:
    SocketReader(ByteChannel& channel, size_t bufferSize);

    // How each refill waits; by default without any limit.
    void setLimits(StreamLimits limits) { limits_ = std::move(limits); }

    // Reads bytes up to and including a line feed, at most `limit` of them, into `line`
    // (the bytes as they came). At the end of the stream the line ends early. False when
    // not one byte was read.
    [[nodiscard]] bool readLine(std::string& line, size_t limit);
    // Reads `size` bytes, fewer only at the end of the stream. The count read.
    [[nodiscard]] size_t readBlock(char* buffer, size_t size);
    // Takes what the buffer holds and, when it holds nothing, what one refill brings: at
    // most `size` bytes. The count; 0 at the end of the stream or on an error.
    [[nodiscard]] size_t readSome(char* buffer, size_t size);

    [[nodiscard]] int error() const { return error_; }
    [[nodiscard]] bool atEnd() const { return atEnd_; }

  private:
    // Waits for data and receives what has arrived. False at the end or on an error.
    bool refill();
    [[nodiscard]] size_t available() const { return filled_ - position_; }

    ByteChannel& channel_;
    std::vector<char> buffer_;
    size_t position_ = 0;
    size_t filled_ = 0;
    StreamLimits limits_;
    int error_ = 0;
    bool atEnd_ = false;
};

class SocketWriter {
  public:
    // How long a flush waits for the socket to take more bytes, unless told otherwise.
    static constexpr int64_t kFlushTimeoutMilliseconds = 30000;

    SocketWriter(ByteChannel& channel, size_t bufferSize);

    // How each flush waits; the limit per wait is kFlushTimeoutMilliseconds by default.
    void setLimits(StreamLimits limits) { limits_ = std::move(limits); }

    // Buffers `text`, sending full buffers on the way. The count written; 0 on failure.
    [[nodiscard]] size_t write(std::string_view text);
    // Sends the buffered bytes. False on a time-out or failure (error() tells which).
    [[nodiscard]] bool flush();

    [[nodiscard]] int error() const { return error_; }
    // A writer ends with its first error.
    [[nodiscard]] bool atEnd() const { return error_ != 0; }

  private:
    ByteChannel& channel_;
    std::vector<char> buffer_;
    size_t pending_ = 0;
    StreamLimits limits_{kFlushTimeoutMilliseconds, std::nullopt, {}};
    int error_ = 0;
};

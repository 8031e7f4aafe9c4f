// Buffered reading and writing over a connected stream socket, for the HTTP client.
//
// Each stream has its own buffer, an error code (0 while all is well: otherwise the
// system's socket error, or kStreamTimedOut) and an end flag. Every transfer first
// waits for the socket, so the socket may be non-blocking. After an error the stream
// stays at its end.
//
// Thread safety: one stream is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "host/network.h"

// The error code of a wait that ran out, or of a failure the system named no error for.
inline constexpr int kStreamTimedOut = 9999;

class SocketReader {
  public:
    SocketReader(host::Socket socket, size_t bufferSize);

    // How long each refill waits for data to arrive; 0 (the default): without limit.
    void setTimeout(int64_t milliseconds) { timeoutMilliseconds_ = milliseconds; }

    // Reads bytes up to and including a line feed, at most `limit` of them, into `line`
    // (the bytes as they came). At the end of the stream the line ends early. False when
    // not one byte was read.
    [[nodiscard]] bool readLine(std::string& line, size_t limit);
    // Reads `size` bytes, fewer only at the end of the stream. The count read.
    [[nodiscard]] size_t readBlock(char* buffer, size_t size);

    [[nodiscard]] int error() const { return error_; }
    [[nodiscard]] bool atEnd() const { return atEnd_; }

  private:
    // Waits for data and receives what has arrived. False at the end or on an error.
    bool refill();
    [[nodiscard]] size_t available() const { return filled_ - position_; }

    host::Socket socket_;
    std::vector<char> buffer_;
    size_t position_ = 0;
    size_t filled_ = 0;
    int64_t timeoutMilliseconds_ = 0;
    int error_ = 0;
    bool atEnd_ = false;
};

class SocketWriter {
  public:
    // How long a flush waits for the socket to take more bytes.
    static constexpr int64_t kFlushTimeoutMilliseconds = 30000;

    SocketWriter(host::Socket socket, size_t bufferSize);

    // Buffers `text`, sending full buffers on the way. The count written; 0 on failure.
    [[nodiscard]] size_t write(std::string_view text);
    // Sends the buffered bytes. False on a time-out or failure (error() tells which).
    [[nodiscard]] bool flush();

    [[nodiscard]] int error() const { return error_; }
    // A writer ends with its first error.
    [[nodiscard]] bool atEnd() const { return error_ != 0; }

  private:
    host::Socket socket_;
    std::vector<char> buffer_;
    size_t pending_ = 0;
    int error_ = 0;
};

// The line transport of the command protocol: every line on the wire is percent-encoded
// (bytes outside 0x20..0x7E, and "%", as "%XX") and ends with one line feed.
//
// Every function answers -1 while the NetworkLayer is not started.
//
// Thread safety: one socket is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "host/network.h"

// Reads one line into `buffer` of `size` bytes, a byte at a time, waiting at most
// `limitMilliseconds` (negative: without limit) for each byte. The line ends after a
// line feed or after size - 1 bytes (a longer line arrives in pieces). It is cut at its
// first carriage return or line feed, loses its trailing spaces and tabs and is then
// percent-decoded in place (decoded zero bytes count). The length of the result; 0 on
// time-out or at the end of the stream, -1 on failure (the bytes of an unfinished line
// are dropped in both cases).
[[nodiscard]] int receiveLine(host::Socket socket, char* buffer, size_t size,
                              int64_t limitMilliseconds);

// Reads the lines of one connection for a server, so that no client can hold a line open
// or smuggle one in: each line must arrive whole within its time limit (a line that
// trickles in counts as silence), a line longer than the buffer is dropped whole, and the
// rest of a line dropped on time-out is dropped too when it comes, never read as a line
// of its own.
class ServerLineReader {
  public:
    enum class Result {
        Line,     // a line arrived: cut, trimmed and decoded as receiveLine does it
        Silence,  // nothing whole within the limit, or the end of the stream
        TooLong,  // a line longer than the buffer arrived and was dropped
        Failed,   // the connection failed
    };

    // Waits at most `limitMilliseconds` in all for the next line and puts it in `buffer`
    // of `size` bytes; `length` receives its length for Result::Line.
    [[nodiscard]] Result next(host::Socket socket, char* buffer, size_t size,
                              int64_t limitMilliseconds, int& length);

  private:
    bool skipping_ = false;  // the rest of a dropped line is still to come
};

// receiveLine without a buffer of fixed size, for a client whose reply lines may be
// long: reads up to the line feed, however far, unless the line with its line feed is
// longer than `maxBytes` bytes. 1 with the cut, trimmed and decoded line in `line`; 0 on
// time-out or at the end of the stream; -1 on failure or for a longer line (`line` is
// empty in these cases).
[[nodiscard]] int receiveWholeLine(host::Socket socket, std::string& line,
                                   int64_t limitMilliseconds, size_t maxBytes);

// Sends `text` percent-encoded and followed by a line feed. The length of `text` when
// all was sent; otherwise what the send gave (the bytes sent, or -1).
[[nodiscard]] int sendLine(host::Socket socket, const char* text);

// sendLine of "OK " + text when `ok`, else "ERROR " + text.
[[nodiscard]] int sendReply(host::Socket socket, bool ok, const char* text);

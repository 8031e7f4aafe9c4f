// Test support: reading one line off a socket as it came over the wire.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

#include "host/network.h"

namespace test_support {

// The next line's raw bytes, line feed included, taking nothing past it; what arrived
// when no more came within `limitMilliseconds` of a wait, or the peer closed. Takes what
// has arrived in one go rather than byte by byte, which keeps slow machines and emulators
// from missing a peer's time limit.
inline std::string readRawLine(host::Socket socket, int64_t limitMilliseconds) {
    std::string bytes;
    char piece[4096];
    while (bytes.empty() || bytes.back() != '\n') {
        if (host::waitSocket(socket, host::kReadable, limitMilliseconds) <= 0)
            break;
        const long arrived = host::peekBytes(socket, piece, sizeof(piece));
        if (arrived <= 0)
            break;
        const void* feed = std::memchr(piece, '\n', static_cast<size_t>(arrived));
        const long line = feed != nullptr ? static_cast<const char*>(feed) - piece + 1 : arrived;
        const long taken = host::receiveBytes(socket, piece, static_cast<size_t>(line));
        if (taken <= 0)
            break;
        bytes.append(piece, static_cast<size_t>(taken));
    }
    return bytes;
}

}  // namespace test_support

#include "common/line_transport.h"

#include <cstring>
#include <new>
#include <string>

#include "common/network_layer.h"
#include "common/sockets.h"
#include "common/text_utils.h"

int receiveLine(host::Socket socket, char* buffer, size_t size, int64_t limitMilliseconds) {
    if (!NetworkLayer::isStarted() || buffer == nullptr || size == 0)
        return -1;
    buffer[0] = '\0';
    size_t length = 0;
    while (length + 1 < size) {
        // A time-out (0) or a failed wait (-1) ends the line as a receive would.
        const int ready = host::waitSocket(socket, host::kReadable, limitMilliseconds);
        const long received = ready > 0 ? receiveSome(socket, buffer + length, 1) : ready;
        if (received <= 0) {
            buffer[0] = '\0';
            return received == 0 ? 0 : -1;
        }
        if (buffer[length++] == '\n')
            break;
    }
    buffer[length] = '\0';
    trimLine(buffer);
    return static_cast<int>(percentDecode(buffer));
}

int receiveWholeLine(host::Socket socket, std::string& line, int64_t limitMilliseconds,
                     size_t maxBytes) {
    line.clear();
    if (!NetworkLayer::isStarted())
        return -1;
    try {
        char byte = 0;
        while (byte != '\n') {
            const int ready = host::waitSocket(socket, host::kReadable, limitMilliseconds);
            const long received = ready > 0 ? receiveSome(socket, &byte, 1) : ready;
            if (received <= 0 || line.size() == maxBytes) {
                line.clear();
                return received == 0 ? 0 : -1;
            }
            line += byte;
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

#include "common/base64.h"

#include <climits>
#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::size_t encodedLength(std::size_t size) {
    return (size + 2) / 3 * 4;
}

// Encodes `size` bytes into `buffer` of `bufferSize` bytes and terminates it. The
// encoded length, or -1 when it does not fit with its terminator.
std::ptrdiff_t encodeInto(const unsigned char* in, std::size_t size, char* buffer,
                          std::size_t bufferSize) {
    const std::size_t length = encodedLength(size);
    if (buffer == nullptr || length >= bufferSize) {
        return -1;
    }
    char* out = buffer;
    for (std::size_t i = 0; i < size; i += 3, out += 4) {
        const std::size_t left = size - i;
        const unsigned group =
            (in[i] << 16) | (left > 1 ? in[i + 1] << 8 : 0) | (left > 2 ? in[i + 2] : 0);
        out[0] = kAlphabet[(group >> 18) & 0x3F];
        out[1] = kAlphabet[(group >> 12) & 0x3F];
        out[2] = left > 1 ? kAlphabet[(group >> 6) & 0x3F] : '=';
        out[3] = left > 2 ? kAlphabet[group & 0x3F] : '=';
    }
    buffer[length] = 0;
    return static_cast<std::ptrdiff_t>(length);
}

int sextetOf(char c) {
    const char* found = c == 0 ? nullptr : std::strchr(kAlphabet, c);
    return found == nullptr ? -1 : static_cast<int>(found - kAlphabet);
}

// Decodes `text` up to its end or its first "=" into `buffer` of `bufferSize` (at least
// 1) bytes and terminates it. The number of bytes, or -1 for a character outside the
// alphabet, a single dangling character, or no room for the bytes and the terminator.
std::ptrdiff_t decodeInto(std::string_view text, char* buffer, std::size_t bufferSize) {
    unsigned bits = 0;
    int pending = 0;  // bits collected but not yet emitted
    std::size_t characters = 0;
    std::size_t count = 0;
    for (const char c : text) {
        if (c == '=') {
            break;
        }
        const int sextet = sextetOf(c);
        if (sextet < 0) {
            return -1;
        }
        bits = (bits << 6) | static_cast<unsigned>(sextet);
        pending += 6;
        ++characters;
        if (pending >= 8) {
            pending -= 8;
            // One place always stays free for the terminator.
            if (count + 1 >= bufferSize) {
                return -1;
            }
            buffer[count++] = static_cast<char>((bits >> pending) & 0xFF);
        }
    }
    if (characters % 4 == 1) {
        return -1;
    }
    buffer[count] = 0;
    return static_cast<std::ptrdiff_t>(count);
}

}  // namespace

int base64Encode(const void* bytes, std::size_t size, char* buffer, std::size_t bufferSize) {
    if (size > INT_MAX / 2) {
        return -1;
    }
    return static_cast<int>(
        encodeInto(static_cast<const unsigned char*>(bytes), size, buffer, bufferSize));
}

int base64Encode(const char* text, char* buffer, std::size_t bufferSize) {
    return base64Encode(text, text == nullptr ? 0 : std::strlen(text), buffer, bufferSize);
}

std::string base64Encode(std::string_view bytes) {
    std::string encoded(encodedLength(bytes.size()) + 1, '\0');
    const std::ptrdiff_t length = encodeInto(reinterpret_cast<const unsigned char*>(bytes.data()),
                                             bytes.size(), encoded.data(), encoded.size());
    encoded.resize(static_cast<std::size_t>(length));
    return encoded;
}

int base64Decode(const char* text, char* buffer, std::size_t bufferSize) {
    if (text == nullptr || buffer == nullptr || bufferSize == 0) {
        return -1;
    }
    const std::ptrdiff_t count = decodeInto(text, buffer, bufferSize);
    return count > INT_MAX ? -1 : static_cast<int>(count);
}

bool base64Decode(std::string_view text, std::string& bytes) {
    // Four characters give at most three bytes; the rest leaves room for the terminator.
    std::string decoded(text.size() / 4 * 3 + 3, '\0');
    const std::ptrdiff_t count = decodeInto(text, decoded.data(), decoded.size());
    if (count < 0) {
        return false;
    }
    decoded.resize(static_cast<std::size_t>(count));
    bytes = std::move(decoded);
    return true;
}

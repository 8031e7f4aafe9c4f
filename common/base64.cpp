#include "common/base64.h"

#include <climits>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::size_t encodedLength(std::size_t size) {
    return (size + 2) / 3 * 4;
}

// Encodes `size` bytes into `out`, which holds encodedLength(size) characters.
void encode(const unsigned char* in, std::size_t size, char* out) {
    for (std::size_t i = 0; i < size; i += 3, out += 4) {
        const std::size_t left = size - i;
        const unsigned group =
            (in[i] << 16) | (left > 1 ? in[i + 1] << 8 : 0) | (left > 2 ? in[i + 2] : 0);
        out[0] = kAlphabet[(group >> 18) & 0x3F];
        out[1] = kAlphabet[(group >> 12) & 0x3F];
        out[2] = left > 1 ? kAlphabet[(group >> 6) & 0x3F] : '=';
        out[3] = left > 2 ? kAlphabet[group & 0x3F] : '=';
    }
}

int sextetOf(char c) {
    const char* found = c == 0 ? nullptr : std::strchr(kAlphabet, c);
    return found == nullptr ? -1 : static_cast<int>(found - kAlphabet);
}

// Decodes `text` up to its end or its first "="; calls `emit` for each byte. False for
// a character outside the alphabet or a single dangling character.
template <typename Emit>
bool decode(std::string_view text, Emit emit) {
    unsigned bits = 0;
    int pending = 0;  // bits collected but not yet emitted
    int characters = 0;
    for (const char c : text) {
        if (c == '=') {
            break;
        }
        const int sextet = sextetOf(c);
        if (sextet < 0) {
            return false;
        }
        bits = (bits << 6) | static_cast<unsigned>(sextet);
        pending += 6;
        ++characters;
        if (pending >= 8) {
            pending -= 8;
            if (!emit(static_cast<char>((bits >> pending) & 0xFF))) {
                return false;
            }
        }
    }
    return characters % 4 != 1;
}

}  // namespace

int base64Encode(const void* bytes, std::size_t size, char* buffer, std::size_t bufferSize) {
    const std::size_t length = encodedLength(size);
    if (buffer == nullptr || size > INT_MAX / 2 || length >= bufferSize) {
        return -1;
    }
    encode(static_cast<const unsigned char*>(bytes), size, buffer);
    buffer[length] = 0;
    return static_cast<int>(length);
}

int base64Encode(const char* text, char* buffer, std::size_t bufferSize) {
    return base64Encode(text, text == nullptr ? 0 : std::strlen(text), buffer, bufferSize);
}

std::string base64Encode(std::string_view bytes) {
    std::string encoded(encodedLength(bytes.size()), '\0');
    encode(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), encoded.data());
    return encoded;
}

int base64Decode(const char* text, char* buffer, std::size_t bufferSize) {
    if (text == nullptr || buffer == nullptr || bufferSize == 0) {
        return -1;
    }
    std::size_t count = 0;
    // One place always stays free for the terminator.
    const bool done = decode(text, [&](char byte) {
        if (count + 1 >= bufferSize || count >= INT_MAX) {
            return false;
        }
        buffer[count++] = byte;
        return true;
    });
    if (!done) {
        return -1;
    }
    buffer[count] = 0;
    return static_cast<int>(count);
}

bool base64Decode(std::string_view text, std::string& bytes) {
    std::string decoded;
    decoded.reserve(text.size() / 4 * 3 + 3);
    if (!decode(text, [&](char byte) {
            decoded += byte;
            return true;
        })) {
        return false;
    }
    bytes = std::move(decoded);
    return true;
}

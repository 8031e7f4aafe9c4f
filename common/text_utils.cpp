#include "common/text_utils.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>

namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";

template <typename Unit>
Unit* skipBlanksIn(Unit* text) {
    while (*text == ' ' || *text == '\t') {
        ++text;
    }
    return text;
}

template <typename Unit>
void trimLineIn(Unit* text) {
    if (text == nullptr) {
        return;
    }
    std::size_t length = 0;
    while (text[length] != 0 && text[length] != '\r' && text[length] != '\n') {
        ++length;
    }
    while (length > 0 && (text[length - 1] == ' ' || text[length - 1] == '\t')) {
        --length;
    }
    text[length] = 0;
}

// The value of a hex digit (either case), or -1.
int hexValue(char digit) {
    if (digit >= '0' && digit <= '9') {
        return digit - '0';
    }
    if (digit >= 'a' && digit <= 'f') {
        return digit - 'a' + 10;
    }
    if (digit >= 'A' && digit <= 'F') {
        return digit - 'A' + 10;
    }
    return -1;
}

// The byte of the hex pair at `pair`, or -1 when either digit is not hex.
int hexPair(const char* pair) {
    const int high = hexValue(pair[0]);
    if (high < 0) {
        return -1;
    }
    const int low = hexValue(pair[1]);
    return low < 0 ? -1 : high * 16 + low;
}

// Bytes sent as an escape: tested as a signed char, so 0x80-0xFF are below 32.
bool needsEscape(char byte) {
    const auto value = static_cast<signed char>(byte);
    return value < 32 || value > 126 || byte == '%';
}

void writeEscape(unsigned char byte, char* out) {
    out[0] = '%';
    out[1] = kHexDigits[byte >> 4];
    out[2] = kHexDigits[byte & 0x0F];
}

// Decodes the hex pairs of `hex` into `bytes` of `size`. The number of bytes, or -1 for
// an odd digit count, a non-hex digit or more than `size` bytes.
int decodeHex(std::string_view hex, unsigned char* bytes, std::size_t size) {
    if (hex.size() % 2 != 0) {
        return -1;
    }
    std::size_t count = 0;
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        const int byte = hexPair(hex.data() + i);
        if (byte < 0 || count >= size || count >= INT_MAX) {
            return -1;
        }
        bytes[count++] = static_cast<unsigned char>(byte);
    }
    return static_cast<int>(count);
}

// Encodes `bytes` into `buffer` of `size` (at least 1) bytes and terminates it. The
// encoded length, or -1 when the buffer filled first; it then holds what fit.
std::ptrdiff_t encodePercent(std::string_view bytes, char* buffer, std::size_t size) {
    std::size_t used = 0;
    for (const char byte : bytes) {
        // Room for what this byte needs plus the terminator.
        const std::size_t needed = needsEscape(byte) ? 4 : 2;
        if (size - used < needed) {
            buffer[used] = 0;
            return -1;
        }
        if (needed == 4) {
            writeEscape(static_cast<unsigned char>(byte), buffer + used);
            used += 3;
        } else {
            buffer[used++] = byte;
        }
    }
    buffer[used] = 0;
    return static_cast<std::ptrdiff_t>(used);
}

// Decodes the `length` bytes of `text` in place; returns the decoded length. Writing
// never overtakes reading, so the escapes ahead are still intact when they are read.
std::size_t decodePercent(char* text, std::size_t length) {
    std::size_t out = 0;
    for (std::size_t in = 0; in < length; ++out) {
        const int byte = text[in] == '%' && in + 2 < length ? hexPair(text + in + 1) : -1;
        if (byte >= 0) {
            text[out] = static_cast<char>(byte);
            in += 3;
        } else {
            text[out] = text[in++];
        }
    }
    return out;
}

// Decodes one UTF-8 sequence at `source[*i]`; `end` is the source length or -1.
// Returns false for a sequence the decoder refuses.
bool decodeUtf8Unit(const unsigned char* source, long long end, long long& i, char16_t& unit) {
    auto byteAt = [&](long long at) -> unsigned { return end >= 0 && at >= end ? 0 : source[at]; };
    auto isContinuation = [](unsigned byte) { return byte >= 0x80 && byte <= 0xBF; };
    const unsigned lead = source[i];
    if (lead < 0x80) {
        unit = static_cast<char16_t>(lead);
        i += 1;
        return true;
    }
    if (lead >= 0xC0 && lead <= 0xDF) {
        const unsigned next = byteAt(i + 1);
        if (next == 0) {
            return false;
        }
        unit = static_cast<char16_t>(((lead << 6) & 0x7FF) | (next & 0x3F));
        i += 2;
        return true;
    }
    if (lead >= 0xE0 && lead <= 0xEF) {
        const unsigned second = byteAt(i + 1);
        if (!isContinuation(second)) {
            return false;
        }
        const unsigned third = byteAt(i + 2);
        if (!isContinuation(third)) {
            return false;
        }
        unit = static_cast<char16_t>((lead << 12) | ((second & 0x3F) << 6) | (third & 0x3F));
        i += 3;
        return true;
    }
    return false;
}

}  // namespace

const char* skipBlanks(const char* text) {
    return skipBlanksIn(text);
}
char* skipBlanks(char* text) {
    return skipBlanksIn(text);
}
const char16_t* skipBlanks(const char16_t* text) {
    return skipBlanksIn(text);
}
char16_t* skipBlanks(char16_t* text) {
    return skipBlanksIn(text);
}

void trimLine(char* text) {
    trimLineIn(text);
}
void trimLine(char16_t* text) {
    trimLineIn(text);
}

void hexEncode(const void* bytes, std::size_t size, char* hex) {
    const auto* in = static_cast<const unsigned char*>(bytes);
    for (std::size_t i = 0; i < size; ++i) {
        hex[2 * i] = kHexDigits[in[i] >> 4];
        hex[2 * i + 1] = kHexDigits[in[i] & 0x0F];
    }
    hex[2 * size] = 0;
}

std::string hexEncode(std::string_view bytes) {
    std::string hex(2 * bytes.size(), '\0');
    hexEncode(bytes.data(), bytes.size(), hex.data());
    return hex;
}

int hexDecode(const char* hex, unsigned char* bytes, std::size_t size) {
    return hex == nullptr ? -1 : decodeHex(hex, bytes, size);
}

bool hexDecode(std::string_view hex, std::string& bytes) {
    std::string decoded(hex.size() / 2, '\0');
    const int count =
        decodeHex(hex, reinterpret_cast<unsigned char*>(decoded.data()), decoded.size());
    if (count < 0) {
        return false;
    }
    bytes = std::move(decoded);
    return true;
}

char* percentEncode(const char* text, char* buffer, std::size_t size) {
    if (buffer == nullptr || size == 0) {
        return nullptr;
    }
    const bool complete = encodePercent(text == nullptr ? "" : text, buffer, size) >= 0;
    return complete ? buffer : nullptr;
}

std::string percentEncode(std::string_view bytes) {
    // Three characters per byte at most, and the terminator: the encoding always fits.
    std::string encoded(3 * bytes.size() + 1, '\0');
    encoded.resize(static_cast<std::size_t>(encodePercent(bytes, encoded.data(), encoded.size())));
    return encoded;
}

std::size_t percentDecode(char* text) {
    if (text == nullptr) {
        return 0;
    }
    const std::size_t length = decodePercent(text, std::char_traits<char>::length(text));
    text[length] = 0;
    return length;
}

std::string percentDecode(std::string_view text) {
    std::string decoded(text);
    decoded.resize(decodePercent(decoded.data(), decoded.size()));
    return decoded;
}

int utf8ToUtf16(const char* source, int sourceLength, char16_t* destination, int destinationSize) {
    if (source == nullptr || sourceLength == 0) {
        return 0;
    }
    if (destination == nullptr || destinationSize <= 0) {
        return -1;
    }
    const auto* bytes = reinterpret_cast<const unsigned char*>(source);
    const long long end = sourceLength < 0 ? -1 : sourceLength;
    long long i = 0;
    int written = 0;
    while ((end < 0 || i < end) && bytes[i] != 0) {
        char16_t unit = 0;
        // The unit and the terminator after it must both fit.
        if (!decodeUtf8Unit(bytes, end, i, unit) || written + 1 >= destinationSize) {
            return -1;
        }
        destination[written++] = unit;
    }
    destination[written] = 0;
    return 0;
}

int wideTextToInteger(const char16_t* text) {
    if (text == nullptr) {
        return 0;
    }
    int sign = 0;
    if (*text == '+' || *text == '-') {
        sign = *text == '-' ? -1 : 1;
        ++text;
    }
    if (sign == 0 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        // Hexadecimal wraps at 32 bits, as the C library's "%x" scan does.
        uint32_t value = 0;
        for (const char16_t* p = text + 2; *p < 0x80 && hexValue(static_cast<char>(*p)) >= 0; ++p) {
            value = value * 16 + static_cast<uint32_t>(hexValue(static_cast<char>(*p)));
        }
        return static_cast<int>(value);
    }
    // Only the first 63 bytes of the text's ANSI form count. A unit outside ASCII becomes
    // bytes that end a number anyway, so the scan may stop there; a fixed buffer keeps
    // this free of allocation.
    char narrow[64];
    std::size_t length = 0;
    for (; length + 1 < sizeof narrow && text[length] > 0 && text[length] < 0x80; ++length) {
        narrow[length] = static_cast<char>(text[length]);
    }
    narrow[length] = 0;
    long long value = std::strtoll(narrow, nullptr, 10);
    value = std::max<long long>(INT32_MIN, std::min<long long>(INT32_MAX, value));
    return static_cast<int>(value * (sign == 0 ? 1 : sign));
}

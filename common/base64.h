// Base64 with the standard alphabet and "=" padding (RFC 4648), without line breaks.
//
// Thread safety: pure functions.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Encodes `size` bytes into `buffer` of `bufferSize` bytes, followed by a terminator.
// Success: the length of the encoding. Failure (it does not fit with its terminator):
// -1; `buffer` then holds nothing of value.
[[nodiscard]] int base64Encode(const void* bytes, std::size_t size, char* buffer,
                               std::size_t bufferSize);
// The same for the zero-terminated `text` (null encodes as empty).
[[nodiscard]] int base64Encode(const char* text, char* buffer, std::size_t bufferSize);
[[nodiscard]] std::string base64Encode(std::string_view bytes);

// Decodes the zero-terminated `text` into `buffer` of `bufferSize` bytes, followed by a
// terminator. The first "=" ends the data; padding may be absent. Success: the number
// of bytes decoded (they may contain zero bytes). Failure (a character outside the
// alphabet before the end, a dangling single character, no room for the bytes and
// the terminator): -1.
[[nodiscard]] int base64Decode(const char* text, char* buffer, std::size_t bufferSize);
// Success: true with the bytes in `bytes`. Failure: false, `bytes` unchanged.
[[nodiscard]] bool base64Decode(std::string_view text, std::string& bytes);

// Small text utilities: blanks and line ends, hex, the percent escapes of the line
// protocol, UTF-8 decoding and integer parsing of wide text.
//
// The bounded-buffer forms never write past the size they are given; the std::string
// forms are for callers that have no fixed buffer.
// Thread safety: pure functions (wideTextToInteger reads the C locale's digits only).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// A pointer past the leading spaces and tabs of `text`.
[[nodiscard]] const char* skipBlanks(const char* text);
[[nodiscard]] char* skipBlanks(char* text);
[[nodiscard]] const char16_t* skipBlanks(const char16_t* text);
[[nodiscard]] char16_t* skipBlanks(char16_t* text);

// Ends `text` at its first CR or LF, then removes the spaces and tabs that end what is
// left. In place; a null text is ignored.
void trimLine(char* text);
void trimLine(char16_t* text);

// Writes two upper-case hex digits per byte, high nibble first, then a terminator:
// `hex` must hold 2 * size + 1 characters.
void hexEncode(const void* bytes, std::size_t size, char* hex);
[[nodiscard]] std::string hexEncode(std::string_view bytes);

// Reads pairs of hex digits (either case) from the zero-terminated `hex` into `bytes`.
// Success: the number of bytes written. Failure (odd digit count, a non-hex digit, more
// than `size` bytes): -1; `bytes` may hold a partial result.
[[nodiscard]] int hexDecode(const char* hex, unsigned char* bytes, std::size_t size);
// Success: true with the bytes in `bytes`. Failure: false, `bytes` unchanged.
[[nodiscard]] bool hexDecode(std::string_view hex, std::string& bytes);

// Copies `text` into `buffer` of `size` bytes, writing control bytes, "%" and bytes
// 0x7F-0xFF as "%" and two upper-case hex digits. Success: `buffer`. Failure (the buffer
// filled before the text ended, or `size` is 0): null; the buffer then holds what fit,
// terminated (when `size` is at least 1).
char* percentEncode(const char* text, char* buffer, std::size_t size);
// The whole encoding of `bytes` (zero bytes included).
[[nodiscard]] std::string percentEncode(std::string_view bytes);

// In place: each "%" followed by two hex digits (either case) becomes that byte; any
// other "%" stays. Returns the decoded length, which counts decoded zero bytes; a null
// text gives 0.
std::size_t percentDecode(char* text);
// Decodes `text` into a new string (which may contain zero bytes).
[[nodiscard]] std::string percentDecode(std::string_view text);

// Decodes UTF-8 `source` of `sourceLength` bytes (-1: up to its terminator) into
// `destination` of `destinationSize` units, stopping at the end or at a zero byte. Only
// one-, two- and three-byte sequences are read; a two-byte sequence only checks that
// its second byte is not zero. Success: 0 with the units and a terminator written (a
// null or empty source writes nothing). Failure (null or zero-size destination, a lead
// byte 0x80-0xBF or 0xF0-0xFF, a bad or missing continuation byte, no room for a unit
// or the terminator): -1; the destination holds what was decoded so far.
[[nodiscard]] int utf8ToUtf16(const char* source, int sourceLength, char16_t* destination,
                              int destinationSize);

// Reads an integer from wide text: a leading "+" or "-" sets the sign, then the rest is
// read in decimal (leading white space skipped, saturating at the 32-bit limits, 0 when
// no digit follows). Without a sign, text that starts with "0x" or "0X" is read as
// unsigned hexadecimal instead. Only the first 63 bytes of the text count. Null gives 0.
[[nodiscard]] int wideTextToInteger(const char16_t* text);

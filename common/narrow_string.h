// NarrowString: a growable zero-terminated string of bytes in the ANSI code page
// (UTF-8 on this host).
//
// All operations of StringBuffer apply (capacity rule, 0/-1 results, never throws on
// memory failure). Wide text is converted with the host's code-page conversion; a null
// source empties the string.
// Thread safety: none; a string shared between threads needs its owner's lock.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <string_view>

#include "common/string_buffer.h"

class WideString;

class NarrowString : public StringBuffer<char, NarrowString> {
  public:
    NarrowString() = default;
    NarrowString(std::nullptr_t) {}  // NOLINT(google-explicit-constructor)
    // The constructors leave the string empty when memory runs out.
    NarrowString(const char* text);  // NOLINT(google-explicit-constructor): text literals
    NarrowString(std::string_view text);
    explicit NarrowString(const char16_t* wide);
    explicit NarrowString(std::u16string_view wide);
    explicit NarrowString(const WideString& wide);

    using StringBuffer::assign;
    // Converts wide text to the ANSI code page; a null text empties the string.
    // Success: 0; failure: -1 with the string unchanged.
    [[nodiscard]] int assign(const char16_t* wide);
    [[nodiscard]] int assign(std::u16string_view wide);
    [[nodiscard]] int assign(const WideString& wide);

    // Formats printf-style into the string: %s takes `const char*`, %ls and %lc wide
    // text and a wide unit. Success: the new length. Failure (a bad or "*" conversion,
    // no memory): -1 with the string unchanged.
    [[nodiscard]] int vformat(const char* format, va_list args);
    // Formats only when `format` holds exactly `expected` conversions (an odd run of
    // "%" is one, an even run none; a format ending in an odd run holds a broken one).
    // Success: 0. Failure (count differs, formatting fails): -1, string unchanged.
    [[nodiscard]] int formatChecked(int expected, const char* format, ...);
};

extern template class StringBuffer<char, NarrowString>;

// WideString: a growable zero-terminated string of UTF-16 code units.
//
// All operations of StringBuffer apply (capacity rule, 0/-1 results, never throws on
// memory failure). Narrow text is converted from the ANSI code page (UTF-8 on this
// host); a null source empties the string.
// Thread safety: none; a string shared between threads needs its owner's lock.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <string_view>

#include "common/string_buffer.h"

class NarrowString;

class WideString : public StringBuffer<char16_t, WideString> {
  public:
    WideString() = default;
    WideString(std::nullptr_t) {}  // NOLINT(google-explicit-constructor)
    // The constructors leave the string empty when memory runs out.
    WideString(const char16_t* text);  // NOLINT(google-explicit-constructor): text literals
    WideString(std::u16string_view text);
    explicit WideString(const char* narrow);
    explicit WideString(std::string_view narrow);
    explicit WideString(const NarrowString& narrow);

    using StringBuffer::assign;
    // Converts narrow text from the ANSI code page; a null text empties the string.
    // Success: 0; failure: -1 with the string unchanged.
    [[nodiscard]] int assign(const char* narrow);
    [[nodiscard]] int assign(std::string_view narrow);
    [[nodiscard]] int assign(const NarrowString& narrow);

    // Formats printf-style into the string: %s takes `const char16_t*` and %c a wide
    // unit; %hs and %hc take narrow text and a narrow character. Success: the new
    // length. Failure (a bad or "*" conversion, no memory): -1 with the string unchanged.
    [[nodiscard]] int vformat(const char16_t* format, va_list args);
    // Formats only when `format` holds exactly `expected` conversions (an odd run of
    // "%" is one, an even run none; a format ending in an odd run holds a broken one).
    // Success: 0. Failure (count differs, formatting fails): -1, string unchanged.
    [[nodiscard]] int formatChecked(int expected, const char16_t* format, ...);
};

extern template class StringBuffer<char16_t, WideString>;

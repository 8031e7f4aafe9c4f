// The ANSI code page of this host: narrow text is UTF-8, wide text is UTF-16.
//
// Conversions are lossless for valid input; an invalid UTF-8 sequence or an unpaired
// surrogate becomes U+FFFD (in UTF-8: EF BF BD), as a code-page conversion without a
// default character would substitute it.
// Thread safety: pure functions.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace host {

// Narrow (ANSI code page) to wide text.
std::u16string ansiToWide(std::string_view text);
// Wide text to narrow (ANSI code page).
std::string wideToAnsi(std::u16string_view text);
// The same, appended to `out` (for writers that gather many lines in one buffer).
// May throw std::bad_alloc.
void appendWideAsAnsi(std::string& out, std::u16string_view text);

// The length of the longest prefix of `text` of at most `limit` bytes that does not end
// inside a character, for cutting narrow text to fit a buffer. An invalid sequence counts
// as the one character (U+FFFD) that ansiToWide makes of it, so it is kept or cut whole.
size_t utf8PrefixLength(std::string_view text, size_t limit);

}  // namespace host

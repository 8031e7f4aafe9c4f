// The ANSI code page of this host: narrow text is UTF-8, wide text is UTF-16.
//
// Conversions are lossless for valid input; an invalid UTF-8 sequence or an unpaired
// surrogate becomes U+FFFD (in UTF-8: EF BF BD), as a code-page conversion without a
// default character would substitute it.
// Thread safety: pure functions.
#pragma once

#include <string>
#include <string_view>

namespace host {

// Narrow (ANSI code page) to wide text.
std::u16string ansiToWide(std::string_view text);
// Wide text to narrow (ANSI code page).
std::string wideToAnsi(std::u16string_view text);

}  // namespace host

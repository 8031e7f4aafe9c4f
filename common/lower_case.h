// lowerCaseUnit: one code unit lower-cased with the C library's rules for the current
// locale, the single definition behind string lower-casing and case-folded table keys.
//
// Thread safety: reads the current locale only.
#pragma once

#include <cctype>
#include <cwctype>

inline char lowerCaseUnit(char unit) {
    return static_cast<char>(std::tolower(static_cast<unsigned char>(unit)));
}

// A mapping outside the 16-bit range has no single unit, so the unit stays as it is.
inline char16_t lowerCaseUnit(char16_t unit) {
    const std::wint_t lower = std::towlower(static_cast<std::wint_t>(unit));
    return lower > 0xFFFF ? unit : static_cast<char16_t>(lower);
}

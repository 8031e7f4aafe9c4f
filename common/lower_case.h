// lowerCaseUnit: one code unit lower-cased with the C library's rules for the current
// locale, the single definition behind string lower-casing, case-folded table keys
// and comparisons that ignore case.
//
// Thread safety: reads the current locale only.
#pragma once

#include <cctype>
#include <cstdint>
#include <cwctype>
#include <string_view>

inline char lowerCaseUnit(char unit) {
    return static_cast<char>(std::tolower(static_cast<unsigned char>(unit)));
}

// A mapping outside the 16-bit range has no single unit, so the unit stays as it is
// (wint_t itself has only 16 bits on some hosts).
inline char16_t lowerCaseUnit(char16_t unit) {
    const uint32_t lower = static_cast<uint32_t>(std::towlower(static_cast<std::wint_t>(unit)));
    return lower > 0xFFFF ? unit : static_cast<char16_t>(lower);
}

// True when the two texts are equal after lower-casing each unit.
template <class Unit>
bool equalIgnoringCase(std::basic_string_view<Unit> a, std::basic_string_view<Unit> b) {
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (lowerCaseUnit(a[i]) != lowerCaseUnit(b[i]))
            return false;
    }
    return true;
}

inline bool equalIgnoringCase(std::string_view a, std::string_view b) {
    return equalIgnoringCase<char>(a, b);
}

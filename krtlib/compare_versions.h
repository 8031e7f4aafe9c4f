// Version strings and their comparison.
//
// A version is a sequence of components separated by "."; each component's value is
// the integer at its start. A component that contains "+" anywhere stands for its
// value or any greater one ("2.0+" is compatible with 2.5). Components are never
// compared as text.
// Thread safety: a pure function.
#pragma once

// Compares two versions: 1 when `a` is greater, -1 when it is smaller, 0 when they are
// equal or compatible. Only the components both versions have are compared (1.2 and
// 1.2.7 compare as 0). A null pointer is an absent version and compares as 0 with
// anything; an empty text is one empty component, worth 0.
[[nodiscard]] int CompareVersions(const char16_t* a, const char16_t* b);

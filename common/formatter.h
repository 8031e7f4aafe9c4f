// The printf-style formatter behind NarrowString::vformat and WideString::vformat, and
// the checked form behind their formatChecked, which counts conversions first.
//
// A "%" starts a conversion only when one of "dioxXucsfeEgGpn%" follows somewhere
// later; the conversion runs up to the first of them. Any other text, and a "%" with
// none of them after it, is copied unchanged. "%%" gives one "%", %n stores the
// current length through an int*, and every other conversion is formatted on its own by
// the C library's snprintf, so each result equals what snprintf gives for it. Text
// conversions follow the edition: %s is narrow text in the narrow edition and wide text
// (`const char16_t*`) in the wide one; "l" asks for wide text and "h" for narrow text
// in either edition; %c likewise. The edition's own narrow text goes to snprintf; any
// other text argument is converted to the edition's width, cut to `precision` units of
// the edition without splitting a character, and padded with spaces to `width` units of
// the edition (null reads as "(null)"). With a precision, text is read only as far as
// the output needs, so it need not be terminated when it holds that much.
// A "*" width or precision, a conversion of 128 characters or more, a conversion the
// C library does not know, or a length beyond the string limit fails.
// The Windows length prefixes I64, I32 and I are accepted as ll, none and z.
//
// Thread safety: reentrant; each call works on its own target.
#pragma once

#include <cstdarg>

class NarrowString;
class WideString;

// Formats `format` with `args` into `target`. Success: the new length of `target`.
// Failure: -1 with `target` unchanged. Either way `target` may have grown its buffer to
// at least 120 units.
[[nodiscard]] int formatString(NarrowString& target, const char* format, va_list args);
[[nodiscard]] int formatString(WideString& target, const char16_t* format, va_list args);

// Formats as formatString, but only when `format` holds exactly `expected` conversions
// (see countConversions). Success: 0. Failure (the count differs, formatting fails): -1
// with `target` unchanged.
[[nodiscard]] int formatStringChecked(NarrowString& target, int expected, const char* format,
                                      va_list args);
[[nodiscard]] int formatStringChecked(WideString& target, int expected, const char16_t* format,
                                      va_list args);

// The number of conversions in `format`: each maximal run of "%" of odd length counts
// one, a run of even length none. -1 when the format ends with a run of odd length or
// is null.
[[nodiscard]] int countConversions(const char* format);
[[nodiscard]] int countConversions(const char16_t* format);

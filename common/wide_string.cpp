/*
 * Adds narrow-text conversion and printf-style formatting to the shared string buffer. The narrow
 * constructors and assign overloads lead to the string_view overload, which converts the text and
 * passes it to the base class's wide assign; null sources are caught earlier and clear the string.
 */
#include "common/wide_string.h"

#include <new>

#include "common/formatter.h"
#include "common/narrow_string.h"
#include "host/text_encoding.h"

template class StringBuffer<char16_t, WideString>;

// A constructor has no result to return, so a failed assign is dropped.
WideString::WideString(const char16_t* text) {
    (void)assign(text);
}

WideString::WideString(std::u16string_view text) {
    (void)assign(text);
}

WideString::WideString(const char* narrow) {
    (void)assign(narrow);
}

WideString::WideString(std::string_view narrow) {
    (void)assign(narrow);
}

WideString::WideString(const NarrowString& narrow) {
    (void)assign(narrow);
}

int WideString::assign(const char* narrow) {
    if (narrow == nullptr) {
        clear();
        return 0;
    }
    // A string_view must not be built from a null pointer, hence the check above.
    return assign(std::string_view(narrow));
}

int WideString::assign(std::string_view narrow) {
    // The conversion builds its result in a std::u16string, which throws when memory
    // runs out; this class answers -1 instead.
    try {
        // The converted temporary lives until this full expression ends, so the view stays valid
        // throughout the call.
        return assign(std::u16string_view(host::ansiToWide(narrow)));
    } catch (const std::bad_alloc&) {
        return -1;
    }
}

int WideString::assign(const NarrowString& narrow) {
    if (narrow.textOrNull() == nullptr) {
        clear();
        return 0;
    }
    return assign(narrow.view());
}

int WideString::vformat(const char16_t* format, va_list args) {
    return formatString(*this, format, args);
}

int WideString::formatChecked(int expected, const char16_t* format, ...) {
    va_list args;
    va_start(args, format);
    const int result = formatStringChecked(*this, expected, format, args);
    va_end(args);
    return result;
}

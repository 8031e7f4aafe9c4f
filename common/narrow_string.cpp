/*
 * Brings wide and formatted text into the byte string. The wide overloads meet in the view
 * overload, which converts first and then stores through the inherited byte assign; the
 * constructors drop its result, as a failed one leaves the new string empty.
 */
#include "common/narrow_string.h"

#include <new>

#include "common/formatter.h"
#include "common/wide_string.h"
#include "host/text_encoding.h"

template class StringBuffer<char, NarrowString>;

NarrowString::NarrowString(const char* text) {
    (void)assign(text);
}

NarrowString::NarrowString(std::string_view text) {
    (void)assign(text);
}

NarrowString::NarrowString(const char16_t* wide) {
    (void)assign(wide);
}

NarrowString::NarrowString(std::u16string_view wide) {
    (void)assign(wide);
}

NarrowString::NarrowString(const WideString& wide) {
    (void)assign(wide);
}

int NarrowString::assign(const char16_t* wide) {
    // A view cannot be built from a null pointer, since it would measure the text through it.
    if (wide == nullptr) {
        clear();
        return 0;
    }
    return assign(std::u16string_view(wide));
}

int NarrowString::assign(std::u16string_view wide) {
    // The conversion builds its result in a std::string, which throws when memory runs
    // out; this class answers -1 instead.
    try {
        // The conversion finishes before the string is touched, so a throw leaves the old text in
        // place.
        return assign(std::string_view(host::wideToAnsi(wide)));
    } catch (const std::bad_alloc&) {
        return -1;
    }
}

int NarrowString::assign(const WideString& wide) {
    if (wide.textOrNull() == nullptr) {
        clear();
        return 0;
    }
    return assign(wide.view());
}

int NarrowString::vformat(const char* format, va_list args) {
    return formatString(*this, format, args);
}

int NarrowString::formatChecked(int expected, const char* format, ...) {
    va_list args;
    va_start(args, format);
    // Held in a variable because va_end must run before the function returns.
    const int result = formatStringChecked(*this, expected, format, args);
    va_end(args);
    return result;
}

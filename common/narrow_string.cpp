#include "common/narrow_string.h"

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
    if (wide == nullptr) {
        clear();
        return 0;
    }
    return assign(std::u16string_view(wide));
}

int NarrowString::assign(std::u16string_view wide) {
    return assign(std::string_view(host::wideToAnsi(wide)));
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
    const int count = countConversions(format);
    if (count < 0 || count != expected) {
        return -1;
    }
    va_list args;
    va_start(args, format);
    const int result = vformat(format, args);
    va_end(args);
    return result < 0 ? -1 : 0;
}

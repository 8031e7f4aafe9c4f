#include "common/formatter.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <type_traits>

#include "common/narrow_string.h"
#include "common/wide_string.h"
#include "host/text_encoding.h"

namespace {

constexpr char kConversionUnits[] = "dioxXucsfeEgGpn%";
constexpr std::size_t kMaxConversionLength = 128;
constexpr std::size_t kScratchSize = 4096;
constexpr uint32_t kInitialRoom = 120;

enum class Size { Default, Char, Short, Long, LongLong, LongDouble, IntMax, SizeT, PtrDiff };

// One conversion, parsed.
struct Conversion {
    std::string pattern;  // rebuilt for snprintf: "%", flags, width, precision, size, conversion
    char conversion = 0;
    Size size = Size::Default;
    bool leftAlign = false;
    int width = 0;
    int precision = -1;
};

template <typename Unit>
bool isConversionUnit(Unit unit) {
    return unit > 0 && unit < 0x80 &&
           std::strchr(kConversionUnits, static_cast<char>(unit)) != nullptr;
}

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// Reads decimal digits at `text[i]`; false when the number does not fit an int.
bool readNumber(const std::string& text, std::size_t& i, int& value) {
    value = 0;
    for (; isDigit(text[i]); ++i) {
        if (value > (INT_MAX - (text[i] - '0')) / 10) {
            return false;
        }
        value = value * 10 + (text[i] - '0');
    }
    return true;
}

struct SizePrefix {
    const char* text;
    Size size;
    const char* forLibrary;
};

// Windows prefixes first, so "I64" is not read as "I".
constexpr SizePrefix kSizePrefixes[] = {
    {"", Size::Default, ""},      {"hh", Size::Char, "hh"},      {"h", Size::Short, "h"},
    {"ll", Size::LongLong, "ll"}, {"l", Size::Long, "l"},        {"L", Size::LongDouble, "L"},
    {"q", Size::LongLong, "ll"},  {"j", Size::IntMax, "j"},      {"z", Size::SizeT, "z"},
    {"t", Size::PtrDiff, "t"},    {"I64", Size::LongLong, "ll"}, {"I32", Size::Default, ""},
    {"I", Size::SizeT, "z"},
};

const SizePrefix* findSizePrefix(const std::string& text) {
    for (const SizePrefix& prefix : kSizePrefixes) {
        if (text == prefix.text) {
            return &prefix;
        }
    }
    return nullptr;
}

bool sizeFits(char conversion, Size size) {
    switch (conversion) {
        case 'f':
        case 'e':
        case 'E':
        case 'g':
        case 'G':
            return size == Size::Default || size == Size::Long || size == Size::LongDouble;
        case 'c':
        case 's':
            return size == Size::Default || size == Size::Short || size == Size::Long;
        case 'p':
            return size == Size::Default;
        case '%':
            return true;
        default:
            return size != Size::LongDouble;
    }
}

// Parses "%[flags][width][.precision][size]conversion"; false for anything else.
bool parseNarrowConversion(const std::string& text, Conversion& c) {
    const std::size_t last = text.size() - 1;
    std::size_t i = 1;
    std::string flags;
    for (; i < last && std::strchr("-+ #0", text[i]) != nullptr; ++i) {
        c.leftAlign = c.leftAlign || text[i] == '-';
        flags += text[i];
    }
    if (!readNumber(text, i, c.width)) {
        return false;
    }
    if (text[i] == '.') {
        ++i;
        if (!readNumber(text, i, c.precision)) {
            return false;
        }
    }
    const SizePrefix* prefix = findSizePrefix(text.substr(i, last - i));
    c.conversion = text[last];
    if (prefix == nullptr || !sizeFits(c.conversion, prefix->size)) {
        return false;
    }
    c.size = prefix->size;
    c.pattern = "%" + flags;
    if (c.width > 0) {
        c.pattern += std::to_string(c.width);
    }
    if (c.precision >= 0) {
        c.pattern += "." + std::to_string(c.precision);
    }
    const bool textConversion = c.conversion == 'c' || c.conversion == 's';
    c.pattern += textConversion ? "" : prefix->forLibrary;
    c.pattern += c.conversion;
    return true;
}

// The conversion `text` (from "%" to its conversion unit) in narrow form; false when
// it is too long or holds a unit no conversion can contain.
template <typename Unit>
bool parseConversion(std::basic_string_view<Unit> text, Conversion& c) {
    // A bare conversion ("%d", "%s"), as most formats have: nothing to parse.
    if (text.size() == 2 && isConversionUnit(text[1])) {
        c.conversion = static_cast<char>(text[1]);
        c.pattern = {'%', c.conversion};
        return true;
    }
    if (text.size() >= kMaxConversionLength) {
        return false;
    }
    std::string narrow;
    for (const Unit unit : text) {
        if (unit <= 0 || unit >= 0x80) {
            return false;
        }
        narrow += static_cast<char>(unit);
    }
    return parseNarrowConversion(narrow, c);
}

bool isHighSurrogate(char16_t unit) {
    return unit >= 0xD800 && unit <= 0xDBFF;
}

bool isLowSurrogate(char16_t unit) {
    return unit >= 0xDC00 && unit <= 0xDFFF;
}

// A null text argument reads as "(null)" when the precision leaves room for it, as the
// C library does.
template <typename Unit>
const Unit* orNullText(const Unit* text, int precision) {
    static constexpr Unit kNull[] = {'(', 'n', 'u', 'l', 'l', ')', 0};
    if (text != nullptr) {
        return text;
    }
    return precision < 0 || precision >= 6 ? kNull : kNull + 6;
}

// The part of a text argument that can reach the output under `precision` (negative:
// all of it), read one whole character at a time: up to the terminator, or until the
// characters make `precision` units of the output. As with the C library, nothing after
// that is read, so an array without a terminator is safe when it holds that much.
//
// Narrow text for wide output. A character is a lead byte and the continuation bytes
// that follow it, up to the length the lead announces; this is how the code page
// conversion splits text, so converting the part gives the start of what converting
// everything would. It counts one unit, or two for a complete four-byte sequence, which
// never exceeds what the conversion makes of it.
std::string_view textArgument(const char* text, int precision) {
    text = orNullText(text, precision);
    const auto* bytes = reinterpret_cast<const unsigned char*>(text);
    std::size_t length = 0;
    long long units = 0;
    while ((precision < 0 || units < precision) && bytes[length] != 0) {
        const unsigned lead = bytes[length++];
        const std::size_t size = lead >= 0xF0 && lead <= 0xF4   ? 4
                                 : lead >= 0xE0 && lead <= 0xEF ? 3
                                 : lead >= 0xC2 && lead <= 0xDF ? 2
                                                                : 1;
        std::size_t taken = 1;
        for (; taken < size && bytes[length] >= 0x80 && bytes[length] <= 0xBF; ++taken) {
            ++length;
        }
        units += taken == 4 ? 2 : 1;
    }
    return std::string_view(text, length);
}

// Wide text for narrow output (`precision` counts bytes) or wide output (UTF-16 units).
// A surrogate pair is one character; in wide output one that would need the unit past
// the precision is left out without reading that unit.
std::u16string_view textArgument(const char16_t* text, int precision, bool narrowOutput) {
    text = orNullText(text, precision);
    std::size_t length = 0;
    long long used = 0;
    while ((precision < 0 || used < precision) && text[length] != 0) {
        const char16_t unit = text[length];
        if (isHighSurrogate(unit)) {
            if (!narrowOutput && used + 1 == precision) {
                break;
            }
            if (isLowSurrogate(text[length + 1])) {
                length += 2;
                used += narrowOutput ? 4 : 2;
                continue;
            }
        }
        ++length;
        used += !narrowOutput ? 1 : unit < 0x80 ? 1 : unit < 0x800 ? 2 : 3;
    }
    return std::u16string_view(text, length);
}

// `text` cut to at most `precision` units (all of it when negative), backing up to the
// start of a character so that no UTF-8 sequence or surrogate pair is split, as the C
// library never writes part of a multibyte character.
std::string_view cutAtCharacter(std::string_view text, int precision) {
    if (precision < 0 || text.size() <= static_cast<std::size_t>(precision)) {
        return text;
    }
    std::size_t end = static_cast<std::size_t>(precision);
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) {
        --end;
    }
    return text.substr(0, end);
}

std::u16string_view cutAtCharacter(std::u16string_view text, int precision) {
    if (precision < 0 || text.size() <= static_cast<std::size_t>(precision)) {
        return text;
    }
    std::size_t end = static_cast<std::size_t>(precision);
    const bool splitsPair = end > 0 && isLowSurrogate(text[end]) && isHighSurrogate(text[end - 1]);
    return text.substr(0, splitsPair ? end - 1 : end);
}

// Text in the edition's width: wide text in the ANSI code page, or UTF-16. (Narrow text
// for the narrow edition goes to the C library as it is.)
std::string toNarrow(std::u16string_view text) {
    return host::wideToAnsi(text);
}
std::u16string toWide(std::string_view text) {
    return host::ansiToWide(text);
}

// Formats one format string into a string of the same edition.
template <typename String, typename Unit>
class Formatter {
  public:
    using View = std::basic_string_view<Unit>;
    static constexpr bool kNarrow = std::is_same_v<Unit, char>;

    Formatter(String& out, va_list* args) : out_(out), args_(args) {}

    bool run(const Unit* format) {
        const Unit* p = format;
        while (*p != 0) {
            const Unit* end = p;
            if (*p == '%') {
                end = p + 1;
                while (*end != 0 && !isConversionUnit(*end)) {
                    ++end;
                }
                if (*end == 0) {
                    // No conversion follows: the rest is plain text.
                    return out_.append(View(p)) == 0;
                }
                Conversion c;
                if (!parseConversion(View(p, static_cast<std::size_t>(end - p + 1)), c) ||
                    !convert(c)) {
                    return false;
                }
                p = end + 1;
                continue;
            }
            while (*end != 0 && *end != '%') {
                ++end;
            }
            if (out_.append(View(p, static_cast<std::size_t>(end - p))) != 0) {
                return false;
            }
            p = end;
        }
        return true;
    }

  private:
    bool convert(const Conversion& c) {
        switch (c.conversion) {
            case '%': {
                static constexpr Unit kPercent[] = {'%', 0};
                return out_.append(kPercent) == 0;
            }
            case 'n':
                storeLength(c.size);
                return true;
            case 'd':
            case 'i':
                return printSigned(c);
            case 'o':
            case 'u':
            case 'x':
            case 'X':
                return printUnsigned(c);
            case 'p':
                return print(c, va_arg(*args_, void*));
            case 'c':
                return printCharacter(c);
            case 's':
                return printText(c);
            default:
                return c.size == Size::LongDouble ? print(c, va_arg(*args_, long double))
                                                  : print(c, va_arg(*args_, double));
        }
    }

    bool printSigned(const Conversion& c) {
        switch (c.size) {
            case Size::Long:
                return print(c, va_arg(*args_, long));
            case Size::LongLong:
                return print(c, va_arg(*args_, long long));
            case Size::IntMax:
                return print(c, va_arg(*args_, intmax_t));
            case Size::SizeT:
                return print(c, va_arg(*args_, std::make_signed_t<std::size_t>));
            case Size::PtrDiff:
                return print(c, va_arg(*args_, std::ptrdiff_t));
            default:
                return print(c, va_arg(*args_, int));
        }
    }

    bool printUnsigned(const Conversion& c) {
        switch (c.size) {
            case Size::Long:
                return print(c, va_arg(*args_, unsigned long));
            case Size::LongLong:
                return print(c, va_arg(*args_, unsigned long long));
            case Size::IntMax:
                return print(c, va_arg(*args_, uintmax_t));
            case Size::SizeT:
                return print(c, va_arg(*args_, std::size_t));
            case Size::PtrDiff:
                return print(c, va_arg(*args_, std::make_unsigned_t<std::ptrdiff_t>));
            default:
                return print(c, va_arg(*args_, unsigned int));
        }
    }

    void storeLength(Size size) {
        const int length = out_.length();
        switch (size) {
            case Size::Char:
                storeThrough(va_arg(*args_, signed char*), length);
                break;
            case Size::Short:
                storeThrough(va_arg(*args_, short*), length);
                break;
            case Size::Long:
                storeThrough(va_arg(*args_, long*), length);
                break;
            case Size::LongLong:
                storeThrough(va_arg(*args_, long long*), length);
                break;
            case Size::IntMax:
                storeThrough(va_arg(*args_, intmax_t*), length);
                break;
            case Size::SizeT:
                storeThrough(va_arg(*args_, std::size_t*), length);
                break;
            case Size::PtrDiff:
                storeThrough(va_arg(*args_, std::ptrdiff_t*), length);
                break;
            default:
                storeThrough(va_arg(*args_, int*), length);
                break;
        }
    }

    template <typename T>
    static void storeThrough(T* target, int length) {
        if (target != nullptr) {
            *target = static_cast<T>(length);
        }
    }

    // A character argument: the edition's own unit by default, "l" a wide unit and
    // "h" a narrow character. Both are promoted to int when passed.
    bool printCharacter(const Conversion& c) {
        const int value = va_arg(*args_, int);
        const bool wide = c.size == Size::Long || (!kNarrow && c.size == Size::Default);
        if (!wide) {
            if constexpr (kNarrow) {
                return print(c, value);
            } else {
                const char narrow = static_cast<char>(value);
                return appendPadded(c, host::ansiToWide(std::string_view(&narrow, 1)));
            }
        }
        const auto unit = static_cast<char16_t>(value);
        if constexpr (kNarrow) {
            return appendPadded(c, host::wideToAnsi(std::u16string_view(&unit, 1)));
        } else {
            return appendPadded(c, View(&unit, 1));
        }
    }

    // A text argument: the edition's own text by default, "l" wide text and "h"
    // narrow text.
    bool printText(const Conversion& c) {
        const bool wide = c.size == Size::Long || (!kNarrow && c.size == Size::Default);
        if (!wide) {
            const char* text = va_arg(*args_, const char*);
            if constexpr (kNarrow) {
                return print(c, text);
            } else {
                return appendText(c, text);
            }
        }
        return appendText(c, va_arg(*args_, const char16_t*));
    }

    // Text the C library does not format for this edition. It is converted first, so the
    // precision counts units of the output, as the C library's does.
    template <typename Source>
    bool appendText(const Conversion& c, const Source* text) {
        std::basic_string<Unit> converted;
        if constexpr (std::is_same_v<Source, char>) {
            converted = toWide(textArgument(text, c.precision));
        } else if constexpr (kNarrow) {
            converted = toNarrow(textArgument(text, c.precision, true));
        } else {
            // Wide text for wide output is appended from where it lies.
            return appendPadded(
                c, cutAtCharacter(textArgument(text, c.precision, false), c.precision));
        }
        return appendPadded(c, cutAtCharacter(View(converted), c.precision));
    }

    // Formats one value with the C library into the scratch buffer, or into a larger
    // one when the result needs it, and appends the result.
    template <typename T>
    bool print(const Conversion& c, T value) {
        if constexpr (std::is_integral_v<T>) {
            // A bare decimal needs no pattern read: the digits are what snprintf makes.
            if (c.pattern.size() == 2 &&
                (c.conversion == 'd' || c.conversion == 'i' || c.conversion == 'u')) {
                const std::to_chars_result digits =
                    std::to_chars(scratch_, scratch_ + sizeof scratch_, value);
                return appendNarrow(std::string_view(scratch_, digits.ptr - scratch_));
            }
        }
        const int length = std::snprintf(scratch_, sizeof scratch_, c.pattern.c_str(), value);
        if (length < 0) {
            return false;
        }
        const char* text = scratch_;
        const auto size = static_cast<std::size_t>(length) + 1;
        if (size > sizeof scratch_) {
            large_.reset(new (std::nothrow) char[size]);
            if (!large_ || std::snprintf(large_.get(), size, c.pattern.c_str(), value) != length) {
                return false;
            }
            text = large_.get();
        }
        return appendNarrow(std::string_view(text, static_cast<std::size_t>(length)));
    }

    bool appendNarrow(std::string_view text) {
        if constexpr (kNarrow) {
            return out_.append(text) == 0;
        } else {
            return out_.append(View(host::ansiToWide(text))) == 0;
        }
    }

    // Appends `text` padded with spaces to the conversion's width.
    bool appendPadded(const Conversion& c, View text) {
        const std::size_t width = static_cast<std::size_t>(c.width);
        const std::size_t padding = width > text.size() ? width - text.size() : 0;
        if (padding + text.size() > static_cast<std::size_t>(String::kMaxLength - out_.length())) {
            return false;
        }
        if (out_.reserve(static_cast<uint32_t>(out_.length() + padding + text.size())) != 0) {
            return false;
        }
        if (!c.leftAlign) {
            appendSpaces(padding);
        }
        (void)out_.append(text);
        if (c.leftAlign) {
            appendSpaces(padding);
        }
        return true;
    }

    // Room is reserved beforehand, so these appends cannot fail.
    void appendSpaces(std::size_t count) {
        static constexpr std::size_t kChunk = 32;
        Unit spaces[kChunk];
        std::fill(std::begin(spaces), std::end(spaces), Unit(' '));
        while (count > 0) {
            const std::size_t part = count < kChunk ? count : kChunk;
            (void)out_.append(View(spaces, part));
            count -= part;
        }
    }

    String& out_;
    va_list* args_;
    char scratch_[kScratchSize];
    std::unique_ptr<char[]> large_;
};

template <typename String, typename Unit>
int formatInto(String& target, const Unit* format, va_list args) {
    if (format == nullptr || target.reserve(kInitialRoom) != 0) {
        return -1;
    }
    // Formatting into a fresh string keeps the target intact on failure and lets an
    // argument point into the target's own text.
    String result;
    if (result.reserve(kInitialRoom) != 0) {
        return -1;
    }
    va_list copy;
    va_copy(copy, args);
    bool done = false;
    // Parsing and text conversion build std::strings, which throw when memory runs out;
    // the formatter answers -1 instead.
    try {
        done = Formatter<String, Unit>(result, &copy).run(format);
    } catch (const std::bad_alloc&) {
        done = false;
    }
    va_end(copy);
    if (!done || target.assign(result.view()) != 0) {
        return -1;
    }
    return target.length();
}

template <typename Unit>
int countConversionsOf(const Unit* format) {
    if (format == nullptr) {
        return -1;
    }
    int count = 0;
    for (const Unit* p = format; *p != 0;) {
        if (*p != '%') {
            ++p;
            continue;
        }
        std::size_t run = 0;
        for (; *p == '%'; ++p) {
            ++run;
        }
        if (run % 2 == 1) {
            if (*p == 0) {
                return -1;
            }
            ++count;
        }
    }
    return count;
}

template <typename String, typename Unit>
int formatCheckedInto(String& target, int expected, const Unit* format, va_list args) {
    const int count = countConversionsOf(format);
    if (count < 0 || count != expected) {
        return -1;
    }
    return formatInto(target, format, args) < 0 ? -1 : 0;
}

}  // namespace

int formatString(NarrowString& target, const char* format, va_list args) {
    return formatInto(target, format, args);
}

int formatString(WideString& target, const char16_t* format, va_list args) {
    return formatInto(target, format, args);
}

int countConversions(const char* format) {
    return countConversionsOf(format);
}

int countConversions(const char16_t* format) {
    return countConversionsOf(format);
}

int formatStringChecked(NarrowString& target, int expected, const char* format, va_list args) {
    return formatCheckedInto(target, expected, format, args);
}

int formatStringChecked(WideString& target, int expected, const char16_t* format, va_list args) {
    return formatCheckedInto(target, expected, format, args);
}

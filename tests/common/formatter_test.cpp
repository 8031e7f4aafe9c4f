/*
 * Checks the printf-style formatting of NarrowString (UTF-8) and WideString (UTF-16), where
 * possible by passing the same conversion to the C library and comparing the texts. formatChecked
 * first compares the number of conversions with the expected one and gives 0 or -1; vformat,
 * reached through two variadic helpers, makes no such comparison and gives the resulting length or
 * -1. Expected texts are written out where the library has no counterpart, as for surrogate pairs.
 * Tests that follow the library's multibyte conversion switch LC_CTYPE for their duration and are
 * skipped without a suitable locale.
 */
#include <algorithm>
#include <clocale>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/formatter.h"
#include "common/narrow_string.h"
#include "common/wide_string.h"

#pragma GCC diagnostic ignored "-Wformat-truncation"

namespace {

// Turns each byte into one UTF-16 unit, which is right for ASCII alone: the bytes of a longer
// UTF-8 character would become separate, wrong units.
std::u16string widen(const std::string& ascii) {
    return std::u16string(ascii.begin(), ascii.end());
}

// Reaches vformat without the conversion count of formatChecked, so tests can see what it does
// with formats that formatChecked would turn down.
int formatNarrow(NarrowString& target, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int result = target.vformat(format, args);
    va_end(args);
    return result;
}

int formatWide(WideString& target, const char16_t* format, ...) {
    va_list args;
    va_start(args, format);
    // The result is held over because va_end has to follow the use of `args` and precede the
    // return.
    const int result = target.vformat(format, args);
    va_end(args);
    return result;
}

// What the C library makes of one conversion. The second call writes into a buffer
// sized by the first, which the compiler's truncation check cannot see once the
// helper is inlined (hence the check is off for this whole file).
template <typename T>
std::string libraryFormat(const char* format, T value) {
    // A null buffer of size 0 makes snprintf measure only. It reports the length without the
    // terminator, hence the extra element below.
    const int length = std::snprintf(nullptr, 0, format, value);
    if (length < 0) {
        // No real conversion gives this text, so a format the library rejects shows up as a
        // mismatch.
        return "<format error>";
    }
    std::vector<char> buffer(static_cast<size_t>(length) + 1);
    std::snprintf(buffer.data(), buffer.size(), format, value);
    return std::string(buffer.data(), static_cast<size_t>(length));
}

// Both editions must give exactly what snprintf gives for a numeric conversion.
template <typename T>
void expectLikeLibrary(const char* format, T value) {
    // The format must hold exactly one conversion, as the count of 1 below demands. A failed
    // assertion leaves just this helper, so the caller's loops go on with the next combination.
    const std::string expected = libraryFormat(format, value);
    NarrowString narrow;
    ASSERT_EQ(narrow.formatChecked(1, format, value), 0) << format;
    EXPECT_EQ(std::string(narrow.view()), expected) << format;
    EXPECT_EQ(narrow.length(), static_cast<int>(expected.size())) << format;

    WideString wide;
    // Widening format and result byte by byte is enough because the conversions passed here give
    // ASCII text.
    const std::u16string wideFormat = widen(format);
    ASSERT_EQ(wide.formatChecked(1, wideFormat.c_str(), value), 0) << format;
    EXPECT_EQ(std::u16string(wide.view()), widen(expected)) << format;
}

// Pairs of "%%" are taken from the left and not counted: "%%%d" is a literal percent sign and one
// "%d", giving "%42". A "%" left without a partner at the end makes the call fail, whatever count
// was expected.
TEST(FormatChecked, CountsConversionsBeforeFormatting) {
    static const struct {
        const char* format;
        int expected;
        const char* result;  // null: fails and keeps the old text
    } cases[] = {
        {"100%% done: %d", 1, "100% done: 42"},
        {"%%%d", 1, "%42"},
        {"%d%", 1, nullptr},
        {"%s %s", 1, nullptr},
        {"%d", 2, nullptr},
        {"%d", 0, nullptr},
        {"plain", 0, "plain"},
        {"%%", 0, "%"},
        {"a%%%%b", 0, "a%%b"},
        {"", 0, ""},
        {"%", 0, nullptr},
        {"%%%", 1, nullptr},
    };
    for (const auto& c : cases) {
        NarrowString narrow("old");
        // The argument is always the integer 42, so "%s %s" must be refused before a conversion
        // reads it as a pointer. Formats without conversions ignore it.
        const int narrowResult = narrow.formatChecked(c.expected, c.format, 42);
        WideString wide(u"old");
        const std::u16string wideFormat = widen(c.format);
        const int wideResult = wide.formatChecked(c.expected, wideFormat.c_str(), 42);
        if (c.result == nullptr) {
            EXPECT_EQ(narrowResult, -1) << c.format << " expecting " << c.expected;
            EXPECT_EQ(std::string(narrow.view()), "old") << c.format;
            EXPECT_EQ(wideResult, -1) << c.format;
            EXPECT_EQ(std::u16string(wide.view()), u"old") << c.format;
        } else {
            EXPECT_EQ(narrowResult, 0) << c.format;
            EXPECT_EQ(std::string(narrow.view()), c.result) << c.format;
            EXPECT_EQ(wideResult, 0) << c.format;
            EXPECT_EQ(std::u16string(wide.view()), widen(c.result)) << c.format;
        }
    }
}

// "%%%%%d" is two literal pairs and one conversion, so it counts 1; "%%%" is a pair and a lone
// sign, so it gives -1. In "100% x" the space is a flag and "x" the letter, which makes one
// conversion.
TEST(FormatChecked, ConversionCount) {
    static const struct {
        const char* format;
        int count;
    } cases[] = {
        {"", 0},       {"abc", 0},  {"%d", 1},   {"%%", 0},  {"%%%d", 1},  {"%d %s", 2},
        {"%%%%%d", 1}, {"%d%", -1}, {"%%%", -1}, {"a%%", 0}, {"%5.2f", 1}, {"100% x", 1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(countConversions(c.format), c.count) << c.format;
        EXPECT_EQ(countConversions(widen(c.format).c_str()), c.count) << c.format;
    }
    // The cast chooses the narrow overload; a bare nullptr would fit the wide one equally well.
    EXPECT_EQ(countConversions(static_cast<const char*>(nullptr)), -1);
}

TEST(Formatter, IntegersLikeTheLibrary) {
    static const char* const formats[] = {
        "%d", "%i",  "%5d", "%-5d|", "%05d", "%+d", "% d",     "%.3d", "%8.3d", "%x",
        "%X", "%#x", "%#X", "%o",    "%#o",  "%u",  "%-#10x|", "%hd",  "%hhx",
    };
    // 255 and 65536 lie around the limits of the short sizes: "%hhx" keeps the low byte, so -42
    // gives d6, and "%hd" turns 65536 into 0. The smallest int is written as a difference because
    // 2147483648 does not fit an int.
    static const int values[] = {0, 7, -42, 255, 65536, -2147483647 - 1, 2147483647};
    for (const char* format : formats) {
        for (const int value : values) {
            expectLikeLibrary(format, value);
        }
    }
    expectLikeLibrary("%ld", -1234567890123L);
    expectLikeLibrary("%lld", 9223372036854775807LL);
    expectLikeLibrary("%llu", 18446744073709551615ULL);
    expectLikeLibrary("%zu", sizeof(long double));
    // The result has 5000 digits, 4995 of them leading zeros, so the output has to grow well
    // beyond the length of the number.
    expectLikeLibrary("%.5000d", 12345);
}

TEST(Formatter, WindowsSizePrefixes) {
    NarrowString s;
    // The first value needs more than 32 bits, so an argument read at the wrong size would change
    // the text. The expectation is written out because the library does not read these prefixes as
    // sizes.
    ASSERT_EQ(s.formatChecked(2, "%I64d/%I32u", -5000000000LL, 7u), 0);
    EXPECT_EQ(std::string(s.view()), "-5000000000/7");
}

TEST(Formatter, FloatsLikeTheLibrary) {
    static const char* const formats[] = {
        "%f",    "%.2f", "%10.3e", "%E",     "%g",    "%G",      "%-12g|",
        "%#.0f", "%+e",  "%.0e",   "%08.2f", "%.10g", "%.4000f",
    };
    // 1e300 has 301 digits before the point, so "%.4000f" gives 4302 characters for it.
    static const double values[] = {0.0, 3.14159, -0.0001234, 1e300, 123456789.0};
    for (const char* format : formats) {
        for (const double value : values) {
            expectLikeLibrary(format, value);
        }
    }
    // A long double is passed differently from a double, so it must be fetched from the arguments
    // as its own type.
    expectLikeLibrary("%Lf", 2.5L);
}

TEST(Formatter, PointersAndCharactersLikeTheLibrary) {
    int object = 0;
    // The address differs between runs and the spelling of a null pointer between libraries, so
    // the library's own output is the reference.
    expectLikeLibrary("%p", static_cast<void*>(&object));
    expectLikeLibrary("%p", static_cast<void*>(nullptr));
    static const char* const charFormats[] = {"%c", "%5c", "%-3c|"};
    for (const char* format : charFormats) {
        expectLikeLibrary(format, 'x');
    }
}

// Combines padding and cutting with empty, short and long text. For the 5000 characters, "%.4500s"
// cuts and "%6000s" puts 1000 blanks in front; for the empty text the latter gives 6000 blanks.
TEST(Formatter, NarrowTextLikeTheLibrary) {
    const std::string longText(5000, 'q');
    static const char* const formats[] = {"%s",     "%10s",    "%-10s|", "%.3s",
                                          "%10.2s", "%.4500s", "%6000s", "%.0s"};
    const char* const texts[] = {"hello", "", longText.c_str()};
    for (const char* format : formats) {
        for (const char* text : texts) {
            const std::string expected = libraryFormat(format, text);
            NarrowString s;
            ASSERT_EQ(s.formatChecked(1, format, text), 0) << format;
            EXPECT_EQ(std::string(s.view()), expected) << format << " of " << strlen(text);
        }
    }
}

// In a wide format "%s" and "%ls" both take UTF-16 text. Cutting comes before padding: "%5.3s" of
// "abcdef" leaves "abc" and then adds two blanks. A null text prints as "(null)", but as nothing,
// not as "(nu", when the precision is 3.
TEST(Formatter, WideEditionTakesWideText) {
    static const struct {
        const char16_t* format;
        const char16_t* text;
        const char16_t* expected;
    } cases[] = {
        {u"[%s]", u"caf\u00E9", u"[caf\u00E9]"}, {u"[%6s]", u"ab", u"[    ab]"},
        {u"[%-6s]", u"ab", u"[ab    ]"},         {u"[%.2s]", u"abcdef", u"[ab]"},
        {u"[%5.3s]", u"abcdef", u"[  abc]"},     {u"[%ls]", u"x", u"[x]"},
        {u"[%s]", nullptr, u"[(null)]"},         {u"[%.3s]", nullptr, u"[]"},
    };
    for (const auto& c : cases) {
        WideString s;
        ASSERT_EQ(s.formatChecked(1, c.format, c.text), 0) << NarrowString(c.format).text();
        EXPECT_EQ(std::u16string(s.view()), c.expected) << NarrowString(c.format).text();
    }
}

// The size prefix states the width of the argument whatever the edition: "h" means narrow and "l"
// wide. The text is converted between UTF-8 and UTF-16 on the way.
TEST(Formatter, TextOfTheOtherWidth) {
    WideString wide;
    ASSERT_EQ(wide.formatChecked(2, u"%hs=%c", "caf\xC3\xA9", u'\u00E9'), 0);
    EXPECT_EQ(std::u16string(wide.view()), u"caf\u00E9=\u00E9");
    ASSERT_EQ(wide.formatChecked(1, u"[%4hc]", 'z'), 0);
    EXPECT_EQ(std::u16string(wide.view()), u"[   z]");

    NarrowString narrow;
    // The width counts bytes of the result: the accented letter takes two in UTF-8, so a field of
    // 3 leaves one blank after it.
    ASSERT_EQ(narrow.formatChecked(2, "%ls|%-3lc|", u"caf\u00E9", u'\u00E9'), 0);
    EXPECT_EQ(std::string(narrow.view()), "caf\xC3\xA9|\xC3\xA9 |");
    ASSERT_EQ(narrow.formatChecked(1, "%hs", "plain"), 0);
    EXPECT_EQ(std::string(narrow.view()), "plain");
}

// Sets the C library's character classification for the test, which its multibyte
// conversions follow, and restores the previous one afterwards.
class CtypeLocale {
  public:
    // Passing null asks for the current setting without changing it. The name is copied because a
    // later setlocale call may overwrite the returned string, and it has to be saved before the
    // body changes the locale.
    explicit CtypeLocale(const char* name) : previous_(std::setlocale(LC_CTYPE, nullptr)) {
        // When the name is unknown, setlocale gives null and changes nothing; set() then tells the
        // test to skip.
        set_ = std::setlocale(LC_CTYPE, name) != nullptr;
    }
    ~CtypeLocale() { std::setlocale(LC_CTYPE, previous_.c_str()); }
    bool set() const { return set_; }

  private:
    std::string previous_;
    bool set_ = false;
};

TEST(Formatter, PrecisionOfWideTextCountsBytesLikeTheLibrary) {
    CtypeLocale utf8("C.UTF-8");
    if (!utf8.set()) {
        GTEST_SKIP() << "no C.UTF-8 locale";
    }
    // The texts are paired because the library's wchar_t holds a whole code point here, while a
    // char16_t text needs two units for one beyond U+FFFF.
    static const struct {
        const char16_t* ours;
        const wchar_t* library;
    } texts[] = {
        {u"caf\u00E9s", L"caf\u00E9s"},      // a two-byte character
        {u"\u20AC\u20AC", L"\u20AC\u20AC"},  // three bytes each
        {u"a\U0001F600b", L"a\U0001F600b"},  // four bytes from a surrogate pair
    };
    // The precision limits bytes and never leaves part of a character. In the first text "caf"
    // takes 3 bytes and the next letter 2, so a precision of 4 still gives "caf", which "%8.4ls"
    // pads with five blanks; 5 lets the letter in.
    static const char* const formats[] = {"[%.0ls]",   "[%.1ls]", "[%.2ls]", "[%.3ls]",
                                          "[%.4ls]",   "[%.5ls]", "[%.6ls]", "[%8.4ls]",
                                          "[%-8.5ls]", "[%ls]",   "[%-9ls]"};
    for (const auto& text : texts) {
        for (const char* format : formats) {
            const std::string expected = libraryFormat(format, text.library);
            NarrowString s;
            ASSERT_EQ(s.formatChecked(1, format, text.ours), 0) << format;
            EXPECT_EQ(std::string(s.view()), expected) << format << " of " << text.library[0];
        }
    }
}

TEST(Formatter, PrecisionOfNarrowTextCountsUnitsLikeTheLibrary) {
    CtypeLocale utf8("C.UTF-8");
    if (!utf8.set()) {
        GTEST_SKIP() << "no C.UTF-8 locale";
    }
    // Characters of one UTF-16 unit, where the library's wide characters are the same.
    static const char* const texts[] = {"caf\xC3\xA9s", "\xE2\x82\xAC\xE2\x82\xAC!"};
    // The same conversion has two spellings: narrow text in a wide format is "%hs" here and plain
    // "%s" in swprintf. Precision counts units of the result, so 4 takes the accented letter
    // although it is the fourth and fifth byte.
    static const struct {
        const char16_t* ours;
        const wchar_t* library;
    } formats[] = {
        {u"[%.0hs]", L"[%.0s]"},     {u"[%.1hs]", L"[%.1s]"}, {u"[%.2hs]", L"[%.2s]"},
        {u"[%.4hs]", L"[%.4s]"},     {u"[%.9hs]", L"[%.9s]"}, {u"[%6.2hs]", L"[%6.2s]"},
        {u"[%-6.4hs]", L"[%-6.4s]"},
    };
    for (const char* text : texts) {
        for (const auto& format : formats) {
            wchar_t buffer[64];
            // swprintf gives a negative number when the result does not fit or the text does not
            // convert, so the length is asserted before it is used.
            const int length = std::swprintf(buffer, 64, format.library, text);
            ASSERT_GE(length, 0) << text;
            // Each wchar_t becomes one char16_t, which loses nothing for characters of a single
            // unit.
            const std::u16string expected(buffer, buffer + length);
            WideString s;
            ASSERT_EQ(s.formatChecked(1, format.ours, text), 0) << text;
            EXPECT_EQ(std::u16string(s.view()), expected)
                << NarrowString(format.ours).text() << " of " << text;
        }
    }
}

TEST(Formatter, PrecisionNeverSplitsASurrogatePair) {
    // The library's wide characters hold a whole code point, so these have no library
    // counterpart: the cut backs up to the start of the pair.
    static const struct {
        // The text "a" plus an emoji is three units. A precision of 2 would end between the halves
        // of the pair and so falls back to "a"; 3 takes the whole pair. Padding is counted after
        // that, which gives "%4.2hs" three blanks.
        const char16_t* format;
        const char* text;
        const char16_t* expected;
    } narrowTexts[] = {
        {u"[%.1hs]", "a\xF0\x9F\x98\x80", u"[a]"},
        {u"[%.2hs]", "a\xF0\x9F\x98\x80", u"[a]"},
        {u"[%.3hs]", "a\xF0\x9F\x98\x80", u"[a\U0001F600]"},
        {u"[%4.2hs]", "a\xF0\x9F\x98\x80", u"[   a]"},
        {u"[%.1hs]", "\xE2\x82\xAC\xE2\x82\xAC", u"[\u20AC]"},
    };
    for (const auto& c : narrowTexts) {
        WideString s;
        ASSERT_EQ(s.formatChecked(1, c.format, c.text), 0) << c.text;
        EXPECT_EQ(std::u16string(s.view()), c.expected) << NarrowString(c.format).text();
    }
    // The pair comes first in this text, so a precision of 1 leaves nothing at all, and "%3.1s" is
    // three blanks.
    static const struct {
        const char16_t* format;
        const char16_t* expected;
    } wideTexts[] = {
        {u"[%.0s]", u"[]"},           {u"[%.1s]", u"[]"},
        {u"[%.2s]", u"[\U0001F600]"}, {u"[%.3s]", u"[\U0001F600x]"},
        {u"[%3.1s]", u"[   ]"},
    };
    for (const auto& c : wideTexts) {
        WideString s;
        ASSERT_EQ(s.formatChecked(1, c.format, u"\U0001F600x"), 0);
        EXPECT_EQ(std::u16string(s.view()), c.expected) << NarrowString(c.format).text();
    }
}

TEST(Formatter, PrecisionGivesTheStartOfTheWholeConversion) {
    // Invalid sequences included: reading only what the precision needs must not change
    // how the text converts.
    static const char* const narrowTexts[] = {
        "a\xE0\x80\x80"
        "b",
        "\xF0\x9F\x98z",
        "\xED\xA0\x80x",
        "\xC3",
        "\xF4\x90\x80\x80",
        "\xC0\xAFz",
        "\x80\x80q",
        "\xE2\x82\xAC\xF0\x9F\x98\x80z",
    };
    for (const char* text : narrowTexts) {
        WideString whole;
        // The conversion without a precision is the reference; each shorter result must be a start
        // of it.
        ASSERT_EQ(whole.formatChecked(1, u"%hs", text), 0);
        for (int precision = 0; precision <= 8; ++precision) {
            // The first `precision` units, less the first half of a pair that is cut.
            std::u16string expected(whole.view().substr(0, precision));
            // The cut is inside a pair when the unit just after it is a second half, DC00 to DFFF.
            // For the last text and precision 2, the first half stands at the end and its partner
            // follows, so it is dropped and one unit remains.
            if (expected.size() == static_cast<size_t>(precision) && precision > 0 &&
                whole.length() > precision && whole.view()[precision] >= 0xDC00 &&
                whole.view()[precision] <= 0xDFFF) {
                expected.pop_back();
            }
            const std::u16string format = u"%." + widen(std::to_string(precision)) + u"hs";
            WideString cut;
            ASSERT_EQ(cut.formatChecked(1, format.c_str(), text), 0);
            EXPECT_EQ(std::u16string(cut.view()), expected) << precision << " of " << text;
        }
    }
    // Halves of pairs standing alone or in the wrong order, each of which has to convert the same
    // way with and without a precision.
    static const char16_t* const wideTexts[] = {
        u"a\xD800"
        u"b",
        u"\xDC00\xD800\xDC00", u"\xD800", u"\u00E9\xDBFF\u20AC"};
    for (const char16_t* text : wideTexts) {
        NarrowString whole;
        ASSERT_EQ(whole.formatChecked(1, "%ls", text), 0);
        for (int precision = 0; precision <= 10; ++precision) {
            // The first `precision` bytes, less a character that is cut.
            size_t end = std::min<size_t>(precision, whole.view().size());
            // In UTF-8 the bytes after the first of a character have the top bits 10. Such a byte
            // right behind the cut means the character is split, so the end moves back to its
            // start: for the last text a precision of 1 gives 0 bytes.
            while (end < whole.view().size() && (whole.view()[end] & 0xC0) == 0x80) {
                --end;
            }
            const std::string format = "%." + std::to_string(precision) + "ls";
            NarrowString cut;
            ASSERT_EQ(cut.formatChecked(1, format.c_str(), text), 0);
            EXPECT_EQ(cut.view(), whole.view().substr(0, end))
                << precision << " of " << NarrowString(text).text();
        }
    }
}

TEST(Formatter, PrecisionReadsNoFurtherThanItNeeds) {
    // Arrays without a terminator, of just the size the precision takes (the sanitizer
    // build reports a read past them).
    const auto narrow = std::make_unique<char[]>(4);
    std::memcpy(narrow.get(), "AB\xC3\xA9", 4);
    const auto wide = std::make_unique<char16_t[]>(3);
    std::copy_n(u"a\u00E9\U0001F600", 3, wide.get());  // a, e-acute, the pair's first half

    WideString w;
    ASSERT_EQ(w.formatChecked(1, u"%.3hs", narrow.get()), 0);
    EXPECT_EQ(std::u16string(w.view()), u"AB\u00E9");
    // The third unit is the first half of a pair. It has to be dropped without fetching the fourth
    // unit, which lies outside the array.
    ASSERT_EQ(w.formatChecked(1, u"%.3s", wide.get()), 0);
    EXPECT_EQ(std::u16string(w.view()), u"a\u00E9");
    NarrowString n;
    // "a" and the accented letter fill the 3 bytes exactly, so the half pair after them must not
    // add anything.
    ASSERT_EQ(n.formatChecked(1, "%.3ls", wide.get()), 0);
    EXPECT_EQ(std::string(n.view()), "a\xC3\xA9");
    // One byte is left after "a", too little for the two-byte letter, so the conversion stops
    // there.
    ASSERT_EQ(n.formatChecked(1, "%.2ls", wide.get()), 0);
    EXPECT_EQ(std::string(n.view()), "a");
}

TEST(Formatter, LogLineExample) {
    WideString line;
    // Text and number are fetched in order from the same arguments. The backslashes of the path
    // come through unchanged because an argument is copied and not read as format.
    ASSERT_EQ(line.formatChecked(2, u"Transfs _removeFile(%s) failed: %d\n", u"C:\\x\\y.dll", 13),
              0);
    EXPECT_EQ(std::u16string(line.view()), u"Transfs _removeFile(C:\\x\\y.dll) failed: 13\n");
}

TEST(Formatter, StoresLengthForN) {
    NarrowString s;
    int length = -1;
    // "%n" produces no text but counts as a conversion, hence 3. `length` is stored twice, first 3
    // and then 9, for "abc", a blank and five digits; the later value remains.
    ASSERT_EQ(s.formatChecked(3, "abc%n %d%n", &length, 12345, &length), 0);
    EXPECT_EQ(std::string(s.view()), "abc 12345");
    EXPECT_EQ(length, 9);
    WideString w;
    int first = -1;
    // The stored length is the text before the "%n", not the final one: 2 of the 6 units.
    ASSERT_EQ(w.formatChecked(2, u"ab%ncd%s", &first, u"ef"), 0);
    EXPECT_EQ(first, 2);
    EXPECT_EQ(std::u16string(w.view()), u"abcdef");
}

// The letter need not follow the "%" directly. In "50% off" the conversion ends at the first "o",
// so 7 is printed there and "ff" remains, five characters in all.
TEST(Formatter, ConversionRunsToTheNextConversionLetter) {
    NarrowString s;
    // "% o" is a conversion: the space is a flag (which octal ignores) and "o" the letter.
    ASSERT_EQ(formatNarrow(s, "50% off", 7u), 5);
    EXPECT_EQ(std::string(s.view()), "507ff");
    // A "%" with no conversion letter after it is plain text.
    ASSERT_EQ(formatNarrow(s, "rate: 5%"), 8);
    EXPECT_EQ(std::string(s.view()), "rate: 5%");
    // vformat keeps a trailing "%" as text, whereas formatChecked refuses such a format because
    // its count is -1.
    ASSERT_EQ(formatNarrow(s, "%d tail 100%", 1), 11);
    EXPECT_EQ(std::string(s.view()), "1 tail 100%");
    WideString w;
    ASSERT_EQ(formatWide(w, u"%d%%!", 3), 3);
    EXPECT_EQ(std::u16string(w.view()), u"3%!");
}

TEST(Formatter, RefusedConversionsLeaveTheTarget) {
    // A conversion may be 127 characters long, counting the "%" and the letter. Repeated "-" flags
    // are valid and change nothing, so they serve to reach the limit.
    const std::string longest = "%" + std::string(125, '-') + "d";  // 127 characters
    const std::string tooLong = "%" + std::string(126, '-') + "d";  // 128 characters
    NarrowString s("old");
    // Widths and precisions taken from the arguments are refused, as are unknown characters inside
    // a conversion, a size that does not go with its letter and a null format.
    EXPECT_EQ(formatNarrow(s, "%*d", 5, 1), -1);
    EXPECT_EQ(formatNarrow(s, "%.*f", 2, 1.5), -1);
    EXPECT_EQ(formatNarrow(s, tooLong.c_str(), 1), -1);
    EXPECT_EQ(formatNarrow(s, "x %yd", 1), -1);
    EXPECT_EQ(formatNarrow(s, "%Lp", nullptr), -1);
    EXPECT_EQ(formatNarrow(s, nullptr), -1);
    // One check covers the six calls above, because text stored by one of them would not turn back
    // into "old". The "x " before the bad conversion must not have been stored either.
    EXPECT_EQ(std::string(s.view()), "old");
    WideString w(u"old");
    EXPECT_EQ(formatWide(w, u"%*d", 5, 1), -1);
    // A character beyond ASCII inside a conversion is refused and not skipped on the way to the
    // "d".
    EXPECT_EQ(formatWide(w, u"%\u00E9d", 1), -1);
    EXPECT_EQ(std::u16string(w.view()), u"old");

    ASSERT_EQ(formatNarrow(s, longest.c_str(), 1), 1);
    EXPECT_EQ(std::string(s.view()), "1");
}

TEST(Formatter, ReservesRoomAndMayReadItsOwnText) {
    NarrowString s;
    ASSERT_EQ(s.formatChecked(0, "x"), 0);
    // Even a single character reserves 128, so short texts that follow need no new memory.
    EXPECT_EQ(s.capacity(), 128u);
    ASSERT_EQ(s.assign("abc"), 0);
    // The argument is the target's own buffer. The result must be complete before that buffer is
    // overwritten or released; writing "<" straight into it would destroy the "a" still to be
    // read.
    ASSERT_EQ(s.formatChecked(1, "<%s>", s.text()), 0);
    EXPECT_EQ(std::string(s.view()), "<abc>");
    const std::string big(300, 'b');
    ASSERT_EQ(s.formatChecked(1, "%s", big.c_str()), 0);
    // 300 characters do not fit in 256, and the capacity goes on to 512 instead of the bare length
    // needed.
    EXPECT_EQ(s.capacity(), 512u);
    EXPECT_EQ(s.length(), 300);
}

}  // namespace

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/formatter.h"
#include "common/narrow_string.h"
#include "common/wide_string.h"

#pragma GCC diagnostic ignored "-Wformat-truncation"

namespace {

std::u16string widen(const std::string& ascii) {
    return std::u16string(ascii.begin(), ascii.end());
}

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
    const int result = target.vformat(format, args);
    va_end(args);
    return result;
}

// What the C library makes of one conversion. The second call writes into a buffer
// sized by the first, which the compiler's truncation check cannot see once the
// helper is inlined (hence the check is off for this whole file).
template <typename T>
std::string libraryFormat(const char* format, T value) {
    const int length = std::snprintf(nullptr, 0, format, value);
    if (length < 0) return "<format error>";
    std::vector<char> buffer(static_cast<size_t>(length) + 1);
    std::snprintf(buffer.data(), buffer.size(), format, value);
    return std::string(buffer.data(), static_cast<size_t>(length));
}

// Both editions must give exactly what snprintf gives for a numeric conversion.
template <typename T>
void expectLikeLibrary(const char* format, T value) {
    const std::string expected = libraryFormat(format, value);
    NarrowString narrow;
    ASSERT_EQ(narrow.formatChecked(1, format, value), 0) << format;
    EXPECT_EQ(std::string(narrow.view()), expected) << format;
    EXPECT_EQ(narrow.length(), static_cast<int>(expected.size())) << format;

    WideString wide;
    const std::u16string wideFormat = widen(format);
    ASSERT_EQ(wide.formatChecked(1, wideFormat.c_str(), value), 0) << format;
    EXPECT_EQ(std::u16string(wide.view()), widen(expected)) << format;
}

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
    EXPECT_EQ(countConversions(static_cast<const char*>(nullptr)), -1);
}

TEST(Formatter, IntegersLikeTheLibrary) {
    static const char* const formats[] = {
        "%d", "%i",  "%5d", "%-5d|", "%05d", "%+d", "% d",     "%.3d", "%8.3d", "%x",
        "%X", "%#x", "%#X", "%o",    "%#o",  "%u",  "%-#10x|", "%hd",  "%hhx",
    };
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
    expectLikeLibrary("%.5000d", 12345);
}

TEST(Formatter, WindowsSizePrefixes) {
    NarrowString s;
    ASSERT_EQ(s.formatChecked(2, "%I64d/%I32u", -5000000000LL, 7u), 0);
    EXPECT_EQ(std::string(s.view()), "-5000000000/7");
}

TEST(Formatter, FloatsLikeTheLibrary) {
    static const char* const formats[] = {
        "%f",    "%.2f", "%10.3e", "%E",     "%g",    "%G",      "%-12g|",
        "%#.0f", "%+e",  "%.0e",   "%08.2f", "%.10g", "%.4000f",
    };
    static const double values[] = {0.0, 3.14159, -0.0001234, 1e300, 123456789.0};
    for (const char* format : formats) {
        for (const double value : values) {
            expectLikeLibrary(format, value);
        }
    }
    expectLikeLibrary("%Lf", 2.5L);
}

TEST(Formatter, PointersAndCharactersLikeTheLibrary) {
    int object = 0;
    expectLikeLibrary("%p", static_cast<void*>(&object));
    expectLikeLibrary("%p", static_cast<void*>(nullptr));
    static const char* const charFormats[] = {"%c", "%5c", "%-3c|"};
    for (const char* format : charFormats) {
        expectLikeLibrary(format, 'x');
    }
}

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

TEST(Formatter, TextOfTheOtherWidth) {
    WideString wide;
    ASSERT_EQ(wide.formatChecked(2, u"%hs=%c", "caf\xC3\xA9", u'\u00E9'), 0);
    EXPECT_EQ(std::u16string(wide.view()), u"caf\u00E9=\u00E9");
    ASSERT_EQ(wide.formatChecked(1, u"[%4hc]", 'z'), 0);
    EXPECT_EQ(std::u16string(wide.view()), u"[   z]");

    NarrowString narrow;
    ASSERT_EQ(narrow.formatChecked(2, "%ls|%-3lc|", u"caf\u00E9", u'\u00E9'), 0);
    EXPECT_EQ(std::string(narrow.view()), "caf\xC3\xA9|\xC3\xA9 |");
    ASSERT_EQ(narrow.formatChecked(1, "%hs", "plain"), 0);
    EXPECT_EQ(std::string(narrow.view()), "plain");
}

TEST(Formatter, LogLineExample) {
    WideString line;
    ASSERT_EQ(line.formatChecked(2, u"Transfs _removeFile(%s) failed: %d\n", u"C:\\x\\y.dll", 13),
              0);
    EXPECT_EQ(std::u16string(line.view()), u"Transfs _removeFile(C:\\x\\y.dll) failed: 13\n");
}

TEST(Formatter, StoresLengthForN) {
    NarrowString s;
    int length = -1;
    ASSERT_EQ(s.formatChecked(3, "abc%n %d%n", &length, 12345, &length), 0);
    EXPECT_EQ(std::string(s.view()), "abc 12345");
    EXPECT_EQ(length, 9);
    WideString w;
    int first = -1;
    ASSERT_EQ(w.formatChecked(2, u"ab%ncd%s", &first, u"ef"), 0);
    EXPECT_EQ(first, 2);
    EXPECT_EQ(std::u16string(w.view()), u"abcdef");
}

TEST(Formatter, ConversionRunsToTheNextConversionLetter) {
    NarrowString s;
    // "% o" is a conversion: the space is a flag (which octal ignores) and "o" the letter.
    ASSERT_EQ(formatNarrow(s, "50% off", 7u), 5);
    EXPECT_EQ(std::string(s.view()), "507ff");
    // A "%" with no conversion letter after it is plain text.
    ASSERT_EQ(formatNarrow(s, "rate: 5%"), 8);
    EXPECT_EQ(std::string(s.view()), "rate: 5%");
    ASSERT_EQ(formatNarrow(s, "%d tail 100%", 1), 11);
    EXPECT_EQ(std::string(s.view()), "1 tail 100%");
    WideString w;
    ASSERT_EQ(formatWide(w, u"%d%%!", 3), 3);
    EXPECT_EQ(std::u16string(w.view()), u"3%!");
}

TEST(Formatter, RefusedConversionsLeaveTheTarget) {
    const std::string longest = "%" + std::string(125, '-') + "d";  // 127 characters
    const std::string tooLong = "%" + std::string(126, '-') + "d";  // 128 characters
    NarrowString s("old");
    EXPECT_EQ(formatNarrow(s, "%*d", 5, 1), -1);
    EXPECT_EQ(formatNarrow(s, "%.*f", 2, 1.5), -1);
    EXPECT_EQ(formatNarrow(s, tooLong.c_str(), 1), -1);
    EXPECT_EQ(formatNarrow(s, "x %yd", 1), -1);
    EXPECT_EQ(formatNarrow(s, "%Lp", nullptr), -1);
    EXPECT_EQ(formatNarrow(s, nullptr), -1);
    EXPECT_EQ(std::string(s.view()), "old");
    WideString w(u"old");
    EXPECT_EQ(formatWide(w, u"%*d", 5, 1), -1);
    EXPECT_EQ(formatWide(w, u"%\u00E9d", 1), -1);
    EXPECT_EQ(std::u16string(w.view()), u"old");

    ASSERT_EQ(formatNarrow(s, longest.c_str(), 1), 1);
    EXPECT_EQ(std::string(s.view()), "1");
}

TEST(Formatter, ReservesRoomAndMayReadItsOwnText) {
    NarrowString s;
    ASSERT_EQ(s.formatChecked(0, "x"), 0);
    EXPECT_EQ(s.capacity(), 128u);
    ASSERT_EQ(s.assign("abc"), 0);
    ASSERT_EQ(s.formatChecked(1, "<%s>", s.text()), 0);
    EXPECT_EQ(std::string(s.view()), "<abc>");
    const std::string big(300, 'b');
    ASSERT_EQ(s.formatChecked(1, "%s", big.c_str()), 0);
    EXPECT_EQ(s.capacity(), 512u);
    EXPECT_EQ(s.length(), 300);
}

}  // namespace

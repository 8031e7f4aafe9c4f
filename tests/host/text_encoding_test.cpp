#include "host/text_encoding.h"

#include <gtest/gtest.h>

#include <string>

namespace host {
namespace {

std::string hex(std::u16string_view text) {
    std::string out;
    char unit[8];
    for (const char16_t c : text) {
        snprintf(unit, sizeof unit, "%04X ", static_cast<unsigned>(c));
        out += unit;
    }
    return out;
}

std::string hex(std::string_view text) {
    std::string out;
    char byte[8];
    for (const char c : text) {
        snprintf(byte, sizeof byte, "%02X ", static_cast<unsigned char>(c));
        out += byte;
    }
    return out;
}

TEST(TextEncodingTest, ValidTextRoundTrips) {
    static const struct {
        const char* utf8;
        const char16_t* utf16;
    } cases[] = {
        {"", u""},
        {"C:\\WINDOWS\\vxqkrt.db", u"C:\\WINDOWS\\vxqkrt.db"},
        {"\x7F", u"\x7F"},
        {"\xC2\x80", u"\x0080"},
        {"caf\xC3\xA9", u"caf\u00E9"},
        {"\xDF\xBF", u"\u07FF"},
        {"\xE0\xA0\x80", u"\u0800"},
        {"\xE2\x82\xAC", u"\u20AC"},
        {"\xED\x9F\xBF", u"\uD7FF"},
        {"\xEE\x80\x80", u"\uE000"},
        {"\xEF\xBF\xBF", u"\uFFFF"},
        {"\xF0\x90\x80\x80", u"\xD800\xDC00"},
        {"a\xF0\x9F\x98\x80z", u"a\xD83D\xDE00z"},
        {"\xF4\x8F\xBF\xBF", u"\xDBFF\xDFFF"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(hex(ansiToWide(c.utf8)), hex(std::u16string_view(c.utf16))) << hex(c.utf8);
        EXPECT_EQ(hex(wideToAnsi(c.utf16)), hex(std::string_view(c.utf8))) << hex(c.utf8);
    }
}

TEST(TextEncodingTest, InvalidUtf8BecomesReplacementCharacters) {
    // One U+FFFD per maximal invalid subsequence; the byte that breaks a sequence
    // starts the next one.
    static const struct {
        const char* utf8;
        const char16_t* utf16;
    } cases[] = {
        {"\x80", u"\uFFFD"},
        {"a\xBF"
         "b",
         u"a\uFFFDb"},
        {"\xC0\xAF", u"\uFFFD\uFFFD"},            // overlong "/"
        {"\xC1\xBF", u"\uFFFD\uFFFD"},            // overlong
        {"\xE0\x80\x80", u"\uFFFD\uFFFD\uFFFD"},  // overlong
        {"\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},  // encoded surrogate
        {"\xF0\x80\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
        {"\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},  // beyond U+10FFFF
        {"\xF5\x80", u"\uFFFD\uFFFD"},
        {"\xFF", u"\uFFFD"},
        {"\xE2\x82", u"\uFFFD"},  // truncated at the end
        {"\xE2\x82"
         "A",
         u"\uFFFD"
         "A"},  // cut short by ASCII
        {"\xF0\x9F\x98", u"\uFFFD"},
        {"\xC3\xC3\xA9", u"\uFFFD\u00E9"},  // a new lead byte restarts
    };
    for (const auto& c : cases) {
        EXPECT_EQ(hex(ansiToWide(c.utf8)), hex(std::u16string_view(c.utf16))) << hex(c.utf8);
    }
}

TEST(TextEncodingTest, UnpairedSurrogatesBecomeReplacementCharacters) {
    static const struct {
        std::u16string utf16;
        const char* utf8;
    } cases[] = {
        {u"\xD83D", "\xEF\xBF\xBD"},
        {u"\xD83D"
         "A",
         "\xEF\xBF\xBD"
         "A"},
        {u"\xDE00", "\xEF\xBF\xBD"},
        {u"\xDE00\xD83D", "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {u"\xD83D\xD83D\xDE00", "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(hex(wideToAnsi(c.utf16)), hex(std::string_view(c.utf8))) << hex(c.utf16);
    }
}

TEST(TextEncodingTest, Utf8PrefixEndsOnACharacterBoundary) {
    // Characters of 1, 2, 3, 4 and 1 bytes; a cut falls on the last boundary in reach.
    const std::string text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z";
    const size_t boundaries[] = {0, 1, 3, 6, 10, 11};
    for (size_t limit = 0; limit <= text.size() + 1; ++limit) {
        size_t expected = 0;
        for (const size_t boundary : boundaries) {
            expected = boundary <= limit ? boundary : expected;
        }
        EXPECT_EQ(utf8PrefixLength(text, limit), expected) << limit;
    }
    // An invalid sequence is one character, as the conversion reads it.
    static const struct {
        const char* text;
        size_t limit;
        size_t expected;
    } cases[] = {
        {"\x80\x80\x80", 2, 2},  // stray continuation bytes stand alone
        {"\xE2\x82"
         "A",
         1, 0},
        {"\xE2\x82"
         "A",
         2, 2},                  // cut short by "A": the two bytes are one
        {"\xC3\xC3\xA9", 2, 1},  // a new lead byte ends the broken sequence
        {"\xF0\x9F\x98", 2, 0},  // truncated at the end
        {"\xFF\xFF", 1, 1},
        {"", 0, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(utf8PrefixLength(c.text, c.limit), c.expected) << hex(c.text) << c.limit;
    }
}

TEST(TextEncodingTest, EmbeddedNulIsKept) {
    const std::string narrow("a\0b", 3);
    const std::u16string wide(u"a\0b", 3);
    EXPECT_EQ(ansiToWide(narrow), wide);
    EXPECT_EQ(wideToAnsi(wide), narrow);
}

}  // namespace
}  // namespace host

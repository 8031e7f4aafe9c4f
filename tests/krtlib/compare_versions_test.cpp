#include "krtlib/compare_versions.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string narrow(const char16_t* text) {
    if (text == nullptr)
        return "(absent)";
    std::string out;
    for (; *text; ++text)
        out += static_cast<char>(*text);
    return out;
}

TEST(CompareVersions, Table) {
    static const struct {
        const char16_t* a;
        const char16_t* b;
        int expected;
    } cases[] = {
        {u"1.10", u"1.9", 1},
        {u"1.9", u"1.10", -1},
        {u"1.2", u"1.2.0.5", 0},
        {u"1.2.", u"1.2.3", -1},  // a trailing point is an empty component, worth 0
        {u"1..2", u"1.0.2", 0},   // empty components count
        {u"1.a", u"1.0", 0},
        {u"", u"1", -1},
        {u"", u"", 0},
        {nullptr, u"3.0", 0},
        {u"3.0", nullptr, 0},
        {u"2+", u"7", 0},
        {u"7", u"2+", 0},
        {u"7+", u"2", 1},
        {u"2.0+", u"2.5", 0},
        {u"2.5", u"2.0+", 0},
        {u"2.5+", u"2.0", 1},
        {u"4+.0", u"5.0", 0},  // the compatible first component decides
        {u"4+.0", u"3.0", 1},
        {u"1.0", u"1.+", 0},                 // "+" without digits is 0 or more
        {u" 3", u"3", 0},                    // leading blanks are allowed
        {u"-1", u"0", -1},                   // a sign is allowed
        {u"1.07", u"1.7", 0},                // numbers, not text
        {u"99999999999", u"2147483647", 0},  // saturates at the 32-bit limit
        {u"-99999999999", u"-2147483648", 0},
        {u"2147483648", u"2147483646", 1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CompareVersions(c.a, c.b), c.expected) << narrow(c.a) << " vs " << narrow(c.b);
    }
}

}  // namespace

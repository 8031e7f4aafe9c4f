/*
 * Checks that text is cut at runs of delimiters without yielding empty tokens, in narrow and
 * UTF-16 form. Whole results are gathered by a helper that calls next until it returns false; the
 * remaining tests call next themselves to see what happens between calls.
 */
#include "common/tokenizer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Callers name only the tokenizer; Unit is deduced from both pointers, so text and delimiters must
// share one character type.
template <typename Tokenizer, typename Unit>
std::vector<std::basic_string<Unit>> tokensOf(const Unit* text, const Unit* delimiters) {
    Tokenizer tokenizer(text, delimiters);
    std::vector<std::basic_string<Unit>> tokens;
    std::basic_string<Unit> token;
    while (tokenizer.next(token)) {
        tokens.push_back(token);
    }
    return tokens;
}

TEST(TokenizerTest, SplitsAtRunsOfDelimiters) {
    using Tokens = std::vector<std::string>;
    // Without delimiters, empty or null, "a:b" stays one token; null text gives none, like empty
    // text.
    static const struct {
        const char* text;
        const char* delimiters;
        Tokens expected;
    } cases[] = {
        {":DSASIG::x:", ":", {"DSASIG", "x"}},
        {"DSASIG:KRTA:1f:2e", ":", {"DSASIG", "KRTA", "1f", "2e"}},
        {"::::", ":", {}},
        {"", ":", {}},
        {"a b\tc  d", " \t", {"a", "b", "c", "d"}},
        {"whole", ":", {"whole"}},
        {"a:b", "", {"a:b"}},
        {"a:b", nullptr, {"a:b"}},
        {nullptr, ":", {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(tokensOf<Tokenizer>(c.text, c.delimiters), c.expected)
            << "text '" << (c.text ? c.text : "(null)") << "' delimiters '"
            << (c.delimiters ? c.delimiters : "(null)") << "'";
    }
}

TEST(TokenizerTest, EndEmptiesTheTokenAndStaysAtTheEnd) {
    Tokenizer tokenizer("x:", ":");
    std::string token;
    ASSERT_TRUE(tokenizer.next(token));
    EXPECT_EQ(token, "x");
    // A value left from before shows that the failing call itself clears the token.
    token = "stale";
    EXPECT_FALSE(tokenizer.next(token));
    EXPECT_EQ(token, "");
    EXPECT_FALSE(tokenizer.next(token));
}

TEST(TokenizerTest, KeepsItsOwnCopyOfTheText) {
    char text[] = "a;b";
    Tokenizer tokenizer(text, ";");
    // Changed before the first next, so a tokenizer reading the caller's buffer would return "z".
    text[0] = 'z';
    std::string token;
    ASSERT_TRUE(tokenizer.next(token));
    EXPECT_EQ(token, "a");
}

TEST(TokenizerTest, WideTokensIncludeUnitsBeyondAscii) {
    std::vector<std::u16string> expected = {u"caf\u00e9", u"\u4e2d"};
    EXPECT_EQ((tokensOf<WideTokenizer>(u"::caf\u00e9:\u4e2d::", u":")), expected);
}

}  // namespace

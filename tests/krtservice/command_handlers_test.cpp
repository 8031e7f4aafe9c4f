#include "krtservice/command_handlers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/text_encoding.h"
#include "krtlib/result_codes.h"
#include "tests/support/test_root.h"

namespace {

std::vector<std::string> split(const char* text, size_t wordLength) {
    WideSplitStringList arguments;
    EXPECT_TRUE(splitArguments(text, wordLength, arguments));
    std::vector<std::string> items;
    for (const char16_t* item : arguments)
        items.push_back(host::wideToAnsi(item));
    return items;
}

TEST(CommandHandlers, SplitsArgumentsAfterTheCommandWord) {
    static const struct {
        const char* text;
        size_t wordLength;
        std::vector<std::string> items;
    } cases[] = {
        {"install a.pkg;b.pkg", 7, {"a.pkg", "b.pkg"}},
        {"install   a;;b;", 7, {"a", "", "b", ""}},  // spaces skipped, empty items kept
        {"install ", 7, {""}},                       // an empty rest is one empty item
        {"install", 7, {}},
        {"installx a.pkg", 7, {}},                // no space after the word
        {"install\ta.pkg", 7, {}},                // only a space separates
        {"QUERY  tool ; x", 5, {"tool ", " x"}},  // items are not trimmed
        {"getreg caf\xC3\xA9", 6, {"caf\xC3\xA9"}},
        {"getreg ok\xF0\x9F\x98\x80rest", 6, {"ok"}},  // decoding stops at a 4-byte sequence
    };
    for (const auto& c : cases) {
        EXPECT_EQ(split(c.text, c.wordLength), c.items) << c.text;
    }
    EXPECT_EQ(split(nullptr, 7), std::vector<std::string>{});
}

class RepliesTest : public test_support::MachineTest {};  // records write the log

TEST_F(RepliesTest, ConsoleAndConnectionReplies) {
    EXPECT_EQ(connectionReply(KRT_ERR_OK, nullptr), "0;");
    EXPECT_EQ(consoleReply(KRT_ERR_NOTFOUND, nullptr), "7\n");

    KRTResultList results;
    ASSERT_EQ(results.add(KRT_RESULT(KRT_ERR_BADSIG, nullptr, nullptr, u"a.pkg", nullptr, 0)),
              StatusCode::Ok);
    EXPECT_EQ(connectionReply(KRT_ERR_BADSIG, &results), "26;26,,,a.pkg,,0;");
    EXPECT_EQ(consoleReply(KRT_ERR_BADSIG, &results), "26\n26,,,a.pkg,0\n");

    ASSERT_EQ(
        results.add(KRT_RESULT(KRT_ERR_OK, u"tool", u"1.0", nullptr, u"A, tool; really", 1234)),
        StatusCode::Ok);
    // Texts are not escaped; the console leaves the description out.
    EXPECT_EQ(connectionReply(KRT_ERR_OK, &results),
              "0;26,,,a.pkg,,0;0,tool,1.0,,A, tool; really,1234;");
    EXPECT_EQ(consoleReply(KRT_ERR_OK, &results), "0\n26,,,a.pkg,0\n0,tool,1.0,,1234\n");
}

}  // namespace

#include "common/string_list.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/common/status_printer.h"

namespace {

// Copies each string out, so the result compares by content and does not depend on the list
// afterwards.
template <typename Unit>
std::vector<std::basic_string<Unit>> itemsOf(const BasicStringList<Unit>& list) {
    std::vector<std::basic_string<Unit>> items;
    for (const Unit* item : list) {
        items.emplace_back(item);
    }
    return items;
}

using Items = std::vector<std::string>;

TEST(StringListTest, StoresItsOwnCopies) {
    StringList list;
    char text[] = "alpha";
    ASSERT_EQ(list.append(text), StatusCode::Ok);
    ASSERT_EQ(list.insert(0, ""), StatusCode::Ok);
    text[0] = 'X';
    EXPECT_NE(list.get(1), text);
    EXPECT_EQ(itemsOf(list), (Items{"", "alpha"}));
    EXPECT_EQ(list.append(nullptr), StatusCode::BadArgument);
}

TEST(SplitStringListTest, SplitsOnOneSeparatorKeepingEmptyPieces) {
    static const struct {
        const char* text;
        const char* separator;
        Items expected;
    } cases[] = {
        {"a;;b", ";", {"a", "", "b"}},
        {";a;", ";", {"", "a", ""}},
        {"", ";", {""}},
        {"plain", ";", {"plain"}},
        {"C:\\pkg\\a.krt;http://host/b.krb", ";", {"C:\\pkg\\a.krt", "http://host/b.krb"}},
        {"install!#PaRaM#!a.krt!#PaRaM#!!#PaRaM#!", "!#PaRaM#!", {"install", "a.krt", "", ""}},
        {"!#PaRaM!#PaRaM#!", "!#PaRaM#!", {"!#PaRaM", ""}},  // overlapping near-match
        {"aaa", "aa", {"", "a"}},
    };
    // The number of pieces is one more than the number of separators found, so empty text gives
    // one empty piece. In "!#PaRaM!#PaRaM#!" the match at 0 fails at the eighth character, and the
    // scan must still find the one starting there. In "aaa" the first "aa" is consumed, leaving
    // "a".
    for (const auto& c : cases) {
        SplitStringList list;
        EXPECT_EQ(list.split(c.text, c.separator), StatusCode::Ok) << "'" << c.text << "'";
        EXPECT_EQ(itemsOf(list), c.expected) << "'" << c.text << "' on '" << c.separator << "'";
    }
}

TEST(SplitStringListTest, SplitsOnSeveralSeparatorsInListOrder) {
    static const struct {
        const char* text;
        std::vector<const char*> separators;
        Items expected;
    } cases[] = {
        {"a;b,c", {";", ","}, {"a", "b", "c"}},
        {"a;,b", {";", ","}, {"a", "", "b"}},
        {"a,;b", {";", ","}, {"a", "", "b"}},
        // After a match only the separators later in the list are tried at the new
        // position before the scan restarts: "ab" matches after "a" here.
        {"xbaab", {"a", "ab"}, {"xb", "", ""}},
        {"xbaab", {"ab", "a"}, {"xb", "", ""}},
        {"1<>2<3>4", {"<>", "<", ">"}, {"1", "2", "3", "4"}},
    };
    // Order decides between separators that share a start. With "<>" first, "1<>2" gives "1" and
    // "2"; with "<" first it would also give an empty piece between them. In "xbaab" with "a"
    // before "ab", an immediate restart after the first match would take "a" again and leave "b".
    for (const auto& c : cases) {
        SplitStringList separators;
        for (const char* separator : c.separators) {
            ASSERT_EQ(separators.append(separator), StatusCode::Ok);
        }
        SplitStringList list;
        EXPECT_EQ(list.split(c.text, separators), StatusCode::Ok) << "'" << c.text << "'";
        EXPECT_EQ(itemsOf(list), c.expected) << "'" << c.text << "'";
    }
}

TEST(SplitStringListTest, SplitAppendsAndRefusesBadArguments) {
    SplitStringList list;
    ASSERT_EQ(list.split("a;b", {";"}), StatusCode::Ok);
    ASSERT_EQ(list.split("c", ";"), StatusCode::Ok);
    EXPECT_EQ(itemsOf(list), (Items{"a", "b", "c"}));

    EXPECT_EQ(list.split(nullptr, ";"), StatusCode::BadArgument);
    // The cast selects the overload that takes a single separator.
    EXPECT_EQ(list.split("x;y", static_cast<const char*>(nullptr)), StatusCode::BadArgument);
    EXPECT_EQ(list.split("x;y", ""), StatusCode::BadArgument);
    // One empty separator spoils the whole list. The check comes before any splitting, since the
    // count below is still 3.
    EXPECT_EQ(list.split("x;y", {";", ""}), StatusCode::BadArgument);
    EXPECT_EQ(list.split("x;y", StringList()), StatusCode::BadArgument);
    EXPECT_EQ(list.count(), 3);
}

TEST(SplitStringListTest, SplitMultiStopsAtTheEmptyPiece) {
    SplitStringList list;
    // The two zeros after "two" form the empty piece that ends the block, so "three" is not
    // reached.
    static const char block[] = "one\0two\0\0three\0";
    ASSERT_EQ(list.splitMulti(block), StatusCode::Ok);
    EXPECT_EQ(itemsOf(list), (Items{"one", "two"}));
    // A block that starts with an empty piece is valid and adds nothing.
    ASSERT_EQ(list.splitMulti("\0"), StatusCode::Ok);
    EXPECT_EQ(list.count(), 2);
    EXPECT_EQ(list.splitMulti(nullptr), StatusCode::BadArgument);
}

TEST(SplitStringListTest, RemoveEmptyKeepsTheOthersInOrder) {
    SplitStringList list;
    // Splits into seven pieces, five of them empty and some adjacent, so a removal that skipped
    // the neighbour of a removed item would show.
    ASSERT_EQ(list.split(";;a;;b;;", ";"), StatusCode::Ok);
    ASSERT_EQ(list.removeEmpty(), StatusCode::Ok);
    EXPECT_EQ(itemsOf(list), (Items{"a", "b"}));
}

TEST(SplitStringListTest, JoinRebuildsWhatSplitTookApart) {
    static const struct {
        const char* text;
        const char* separator;
    } cases[] = {
        {"a;;b", ";"},
        {";a;", ";"},
        {"x", ";"},
        {"a!#PaRaM#!b!#PaRaM#!", "!#PaRaM#!"},
    };
    for (const auto& c : cases) {
        SplitStringList list;
        ASSERT_EQ(list.split(c.text, c.separator), StatusCode::Ok) << c.text;
        const char* joined = list.join(c.separator);
        ASSERT_NE(joined, nullptr) << c.text;
        EXPECT_STREQ(joined, c.text);
    }
}

TEST(SplitStringListTest, JoinEdgeCases) {
    SplitStringList list;
    // An empty list joins to an empty string, which keeps null free to mean a refused separator.
    const char* empty = list.join(";");
    ASSERT_NE(empty, nullptr);
    EXPECT_STREQ(empty, "");

    ASSERT_EQ(list.split("a;b", ";"), StatusCode::Ok);
    ASSERT_STREQ(list.join(", "), "a, b");
    // A refused separator leaves the last result in the buffer.
    const char* last = list.join(", ");
    EXPECT_EQ(list.join(nullptr), nullptr);
    EXPECT_EQ(list.join(""), nullptr);
    EXPECT_STREQ(last, "a, b");
}

TEST(WideSplitStringListTest, SplitsAndJoinsUtf16) {
    WideSplitStringList list;
    ASSERT_EQ(list.split(u"caf\u00e9;;\u4e2d", u";"), StatusCode::Ok);
    EXPECT_EQ(itemsOf(list), (std::vector<std::u16string>{u"caf\u00e9", u"", u"\u4e2d"}));
    const char16_t* joined = list.join(u"!#PaRaM#!");
    ASSERT_NE(joined, nullptr);
    // Compared as std::u16string because EXPECT_STREQ does not accept char16_t pointers.
    EXPECT_EQ(std::u16string(joined), u"caf\u00e9!#PaRaM#!!#PaRaM#!\u4e2d");
    ASSERT_EQ(list.removeEmpty(), StatusCode::Ok);
    EXPECT_EQ(list.count(), 2);

    WideSplitStringList multi;
    // The literal's own terminator supplies the second zero that ends the block.
    static const char16_t block[] = u"a\0bc\0";
    ASSERT_EQ(multi.splitMulti(block), StatusCode::Ok);
    EXPECT_EQ(itemsOf(multi), (std::vector<std::u16string>{u"a", u"bc"}));
}

}  // namespace

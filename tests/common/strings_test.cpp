#include <climits>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "common/narrow_string.h"
#include "common/text_utils.h"
#include "common/wide_string.h"
#include "tests/support/failing_allocations.h"

namespace {

using test_support::withoutMemory;

// Copies the contents out, so that comparisons are by value and the result stays as it was when
// the string changes later.
std::string narrowOf(const NarrowString& s) {
    return std::string(s.view());
}
std::u16string wideOf(const WideString& s) {
    return std::u16string(s.view());
}

TEST(StringCapacity, GrowsToPowerOfTwoAboveLengthPlusTerminator) {
    // The capacity is the smallest power of two, at least 16, that is strictly greater than the
    // length plus the terminator. Length 14 needs 15 slots and gets 16. Length 15 needs 16 slots,
    // and as 16 is not greater than 16, it gets 32.
    static const struct {
        int length;
        uint32_t capacity;
    } cases[] = {
        {0, 16}, {1, 16}, {14, 16}, {15, 32}, {30, 32}, {31, 64}, {100, 128}, {127, 256},
    };
    for (const auto& c : cases) {
        // New strings in each round make the capacity the result of this one assignment and not of
        // a buffer kept from a shorter text.
        NarrowString narrow;
        ASSERT_EQ(narrow.assign(std::string(c.length, 'a')), 0) << c.length;
        EXPECT_EQ(narrow.capacity(), c.capacity) << "narrow length " << c.length;
        EXPECT_EQ(narrow.length(), c.length);

        WideString wide;
        ASSERT_EQ(wide.assign(std::u16string(c.length, u'a')), 0) << c.length;
        EXPECT_EQ(wide.capacity(), c.capacity) << "wide length " << c.length;
    }
}

// Appending uses a full buffer to its last slot, where assigning would already have taken the next
// size: 15 units reached by append() stay in 16 slots, while the table above shows 32 for 15 units
// that were assigned.
TEST(StringCapacity, AppendingGrowsOnlyWhenTheTerminatorNoLongerFits) {
    NarrowString narrow(std::string(14, 'a'));
    WideString wide(std::u16string(14, u'a'));
    ASSERT_EQ(narrow.capacity(), 16u);
    ASSERT_EQ(wide.capacity(), 16u);
    // 15 units and the terminator fill the 16 slots exactly.
    ASSERT_EQ(narrow.append("b"), 0);
    ASSERT_EQ(wide.append(u"b"), 0);
    EXPECT_EQ(narrow.capacity(), 16u);
    EXPECT_EQ(wide.capacity(), 16u);
    // Sixteen units and the terminator need 17 slots, so this append has to move the text to a
    // buffer of 32 and bring the first 15 units along.
    ASSERT_EQ(narrow.append("c"), 0);
    ASSERT_EQ(wide.append(u"c"), 0);
    EXPECT_EQ(narrow.capacity(), 32u);
    EXPECT_EQ(wide.capacity(), 32u);
    EXPECT_EQ(narrowOf(narrow), std::string(14, 'a') + "bc");
    EXPECT_EQ(wideOf(wide), std::u16string(14, u'a') + u"bc");
}

TEST(StringCapacity, NewStringAllocatesNothing) {
    NarrowString narrow;
    WideString wide;
    EXPECT_EQ(narrow.capacity(), 0u);
    EXPECT_EQ(narrow.textOrNull(), nullptr);
    // text() may be used on a string without a buffer: it gives a pointer to empty text, so
    // callers need no null check. Only textOrNull() tells that there is no buffer.
    ASSERT_NE(narrow.text(), nullptr);
    EXPECT_STREQ(narrow.text(), "");
    EXPECT_EQ(wide.capacity(), 0u);
    EXPECT_EQ(wide.textOrNull(), nullptr);
    ASSERT_NE(wide.text(), nullptr);
    // EXPECT_STREQ takes char and wchar_t text but not char16_t, so the check looks at the first
    // unit directly.
    EXPECT_EQ(wide.text()[0], u'\0');
}

TEST(StringCapacity, ReserveKeepsContentsAndNeverShrinks) {
    NarrowString s("hello");
    ASSERT_EQ(s.reserve(100), 0);
    EXPECT_EQ(s.capacity(), 128u);
    EXPECT_EQ(narrowOf(s), "hello");
    // Sixteen slots would be enough for this request, but a smaller request leaves the larger
    // buffer and its 128 slots in place.
    ASSERT_EQ(s.reserve(3), 0);
    EXPECT_EQ(s.capacity(), 128u);
}

TEST(StringCapacity, OversizedRequestsFailAndChangeNothing) {
    // Sizes at the edges of 32-bit arithmetic: 0xFFFFFFFF plus one wraps round to 0, the next
    // power of two above 0x80000000 does not fit in 32 bits, and 0x7FFFFFFF is the largest int,
    // the type in which lengths are given.
    static const uint32_t requests[] = {0xFFFFFFFFu, 0x80000000u, 0x7FFFFFFFu};
    for (const uint32_t request : requests) {
        NarrowString s("keep");
        const uint32_t capacity = s.capacity();
        EXPECT_EQ(s.reserve(request), -1) << request;
        EXPECT_EQ(s.capacity(), capacity) << request;
        EXPECT_EQ(narrowOf(s), "keep") << request;
    }
}

// Assigning null brings the string back to the state of a new one, with capacity 0. That differs
// from assigning "", which the next test shows to leave a buffer in place.
TEST(StringAssign, NullEmptiesAndReleasesTheBuffer) {
    NarrowString s("text");
    ASSERT_EQ(s.assign(static_cast<const char*>(nullptr)), 0);
    EXPECT_EQ(s.textOrNull(), nullptr);
    EXPECT_EQ(s.length(), 0);
    EXPECT_EQ(s.capacity(), 0u);

    WideString w(u"text");
    ASSERT_EQ(w.assign(nullptr), 0);
    EXPECT_EQ(w.textOrNull(), nullptr);
}

TEST(StringAssign, EmptyTextGivesAnOwnBuffer) {
    NarrowString s;
    ASSERT_EQ(s.assign(""), 0);
    EXPECT_NE(s.textOrNull(), nullptr);
    EXPECT_EQ(s.length(), 0);
}

TEST(StringAssign, SourceInsideOwnBufferIsSafe) {
    NarrowString s("abcdefghijklmnopqrstuvwxyz");
    const uint32_t capacity = s.capacity();
    // Source and destination are the same memory here, so the string must not release or clear its
    // buffer before it has read the source.
    ASSERT_EQ(s.assign(s.text()), 0);
    EXPECT_EQ(narrowOf(s), "abcdefghijklmnopqrstuvwxyz");
    // Index 20 is the letter 'u', so six letters move to the front. They would fit in 16 slots,
    // but the buffer of 32 made for 26 letters stays.
    ASSERT_EQ(s.assign(s.text() + 20), 0);
    EXPECT_EQ(narrowOf(s), "uvwxyz");
    EXPECT_EQ(s.capacity(), capacity);

    WideString w(u"0123456789");
    // The source is units 2 to 4 and the destination units 0 to 2, so the two overlap in unit 2
    // and the copy has to allow for that.
    ASSERT_EQ(w.assignN(w.text() + 2, 3), 0);
    EXPECT_EQ(wideOf(w), u"234");
}

TEST(StringAppend, SourceInsideOwnBufferSurvivesGrowth) {
    NarrowString s("0123456789");
    ASSERT_EQ(s.capacity(), 16u);
    // Ten units and ten more with the terminator need 21 slots, so the buffer grows while the
    // source still points into the old one. The source has to be read before that memory goes. Its
    // length must also be known before the first appended unit overwrites the terminator that
    // marks its end.
    ASSERT_EQ(s.append(s.text()), 0);
    EXPECT_EQ(narrowOf(s), "01234567890123456789");
    EXPECT_EQ(s.capacity(), 32u);
    ASSERT_EQ(s.append(s.text() + 15), 0);
    EXPECT_EQ(narrowOf(s), "0123456789012345678956789");
}

TEST(StringAppend, BoundedForms) {
    // One row serves both operations: `max` limits the units taken from `added`, which also ends
    // at its own terminator. With 10 allowed, "cdef" gives its four units. With 0, appendN() adds
    // nothing and assignN() leaves empty text.
    static const struct {
        const char* start;
        const char* added;
        int max;
        const char* appended;
        const char* assigned;
    } cases[] = {
        {"ab", "cdef", 2, "abcd", "cd"},
        {"ab", "cdef", 10, "abcdef", "cdef"},
        {"ab", "cdef", 0, "ab", ""},
        {"", "xyz", 1, "x", "x"},
    };
    for (const auto& c : cases) {
        NarrowString appended(c.start);
        ASSERT_EQ(appended.appendN(c.added, c.max), 0);
        EXPECT_EQ(narrowOf(appended), c.appended) << c.start << " + " << c.added << " / " << c.max;
        NarrowString assigned(c.start);
        ASSERT_EQ(assigned.assignN(c.added, c.max), 0);
        EXPECT_EQ(narrowOf(assigned), c.assigned) << c.added << " / " << c.max;
    }
}

TEST(StringUnits, UnitAtReadsUpToCapacity) {
    NarrowString s;
    EXPECT_EQ(s.unitAt(0), '\0');
    ASSERT_EQ(s.assign("abc"), 0);
    EXPECT_EQ(s.unitAt(1), 'b');
    EXPECT_EQ(s.unitAt(3), '\0');
    // "abc" has 16 slots, so 15 is the last index inside the buffer. It lies beyond the terminator
    // and still reads as zero. Index 16 and index -1 are outside and answer zero instead of
    // reading foreign memory.
    EXPECT_EQ(s.unitAt(15), '\0');
    EXPECT_EQ(s.unitAt(16), '\0');
    EXPECT_EQ(s.unitAt(-1), '\0');
}

// The length follows the first zero in the buffer. Writing at index 3 of "abc" replaces the
// terminator and makes the length 4, while a zero at index 1 cuts the text to "a". A unit written
// at index 6 is kept, but the zero at index 3 still ends the text.
TEST(StringUnits, SetUnitAt) {
    static const struct {
        int index;
        char value;
        const char* text;
        int length;
    } cases[] = {
        {3, 'd', "abcd", 4},  // at the end: extends
        {1, 'X', "aXc", 3},   // inside: replaces
        {1, '\0', "a", 1},    // zero inside: truncates
        {0, '\0', "", 0},     //
        {3, '\0', "abc", 3},  // zero at the end: nothing changes
        {6, 'z', "abc", 3},   // past the end: stored beyond the terminator
    };
    for (const auto& c : cases) {
        NarrowString s("abc");
        ASSERT_EQ(s.setUnitAt(c.index, c.value), 0) << c.index;
        // The value is printed as a number, because the rows that write zero would otherwise put a
        // raw zero byte into the message.
        EXPECT_EQ(narrowOf(s), c.text) << c.index << " " << int(c.value);
        EXPECT_EQ(s.length(), c.length) << c.index << " " << int(c.value);
        EXPECT_EQ(s.unitAt(c.index), c.value) << c.index;
    }
}

TEST(StringUnits, SetUnitAtGrowsAnEmptyString) {
    WideString w;
    ASSERT_EQ(w.setUnitAt(0, u'a'), 0);
    EXPECT_EQ(wideOf(w), u"a");
    // Index 20 lies outside the first buffer, so the string grows to 32 slots. The length stays 1,
    // because the slot after 'a' is still zero.
    ASSERT_EQ(w.setUnitAt(20, u'z'), 0);
    EXPECT_EQ(w.capacity(), 32u);
    EXPECT_EQ(w.length(), 1);
    EXPECT_EQ(w.unitAt(20), u'z');
    EXPECT_EQ(w.setUnitAt(-1, u'x'), -1);
}

TEST(StringUnits, EraseFirst) {
    NarrowString s("abc");
    ASSERT_EQ(s.eraseFirst(), 0);
    EXPECT_EQ(narrowOf(s), "bc");
    ASSERT_EQ(s.eraseFirst(), 0);
    ASSERT_EQ(s.eraseFirst(), 0);
    EXPECT_EQ(narrowOf(s), "");
    // Both kinds of empty string answer -1: this one, which has a buffer but no text left, and the
    // new one below, which has no buffer.
    EXPECT_EQ(s.eraseFirst(), -1);
    EXPECT_EQ(NarrowString().eraseFirst(), -1);
}

TEST(StringSearch, FindUnitAndSubstring) {
    // Positions count from zero, and the first match is the one reported: the backslash at 4 and
    // not the one at 7. "files" begins like the text at 8 but runs past its end, so it is not
    // found.
    const WideString w(u"path\\to\\file");
    EXPECT_EQ(w.find(u'\\'), 4);
    EXPECT_EQ(w.find(u'#'), -1);
    EXPECT_EQ(w.find(u"to"), 5);
    EXPECT_EQ(w.find(u"file"), 8);
    EXPECT_EQ(w.find(u"files"), -1);
    EXPECT_EQ(WideString().find(u'a'), -1);
    const NarrowString n("abcabc");
    EXPECT_EQ(n.find("ca"), 2);
    EXPECT_EQ(n.find('c'), 2);
}

// The operations treat a count that is too large differently. right(7) on six units gives empty
// text, while left(99) gives all six and mid(4, 10) gives the two that remain. A start at or past
// the end gives empty text.
TEST(StringSlices, RightLeftMid) {
    static const struct {
        const char* operation;
        int start;
        int count;
        const char* expected;
    } cases[] = {
        {"right", 0, 2, "ef"},     {"right", 0, 6, "abcdef"}, {"right", 0, 7, ""},
        {"right", 0, 0, ""},       {"left", 0, 2, "ab"},      {"left", 0, 6, "abcdef"},
        {"left", 0, 99, "abcdef"}, {"left", 0, 0, ""},        {"mid", 2, 3, "cde"},
        {"mid", 4, 10, "ef"},      {"mid", 6, 1, ""},         {"mid", 9, 1, ""},
        {"mid", 0, 6, "abcdef"},
    };
    const NarrowString s("abcdef");
    const WideString w(u"abcdef");
    for (const auto& c : cases) {
        // Held as a std::string, because == on the table's plain pointers would compare addresses
        // and not the words.
        const std::string op = c.operation;
        const NarrowString narrow = op == "right"  ? s.right(c.count)
                                    : op == "left" ? s.left(c.count)
                                                   : s.mid(c.start, c.count);
        EXPECT_EQ(narrowOf(narrow), c.expected) << op << "(" << c.start << ", " << c.count << ")";
        const WideString wide = op == "right"  ? w.right(c.count)
                                : op == "left" ? w.left(c.count)
                                               : w.mid(c.start, c.count);
        // The wide result is converted to narrow text, so that one column of expected values
        // serves both editions.
        EXPECT_EQ(NarrowString(wide).view(), c.expected) << "wide " << op << "(" << c.count << ")";
    }
    EXPECT_EQ(narrowOf(NarrowString("abc").right(5)), "");
    EXPECT_EQ(narrowOf(NarrowString("abc").left(5)), "abc");
}

TEST(StringTrim, TrailingThenAppend) {
    NarrowString s("ab \t");
    s.trimTrailing();
    EXPECT_EQ(narrowOf(s), "ab");
    EXPECT_EQ(s.length(), 2);
    // Shows that trimming also brings the stored length down. Had append() started at the old
    // length 4, the 'c' would stand behind the new terminator and the text would still read "ab".
    ASSERT_EQ(s.append("c"), 0);
    EXPECT_EQ(narrowOf(s), "abc");
}

TEST(StringTrim, LeadingAndTrailingBothWidths) {
    static const struct {
        const char* text;
        const char* leading;
        const char* trailing;
    } cases[] = {
        {"  a b  ", "a b  ", "  a b"},
        {"\t\r\n", "", ""},
        {"x", "x", "x"},
        {"", "", ""},
    };
    for (const auto& c : cases) {
        // The wide edition checks the leading trim and the narrow one the trailing trim, from the
        // same rows. Blanks between words stay, and text made only of blanks becomes empty.
        WideString lead(c.text);
        lead.trimLeading();
        EXPECT_EQ(NarrowString(lead).view(), c.leading) << '"' << c.text << '"';
        NarrowString trail(c.text);
        trail.trimTrailing();
        EXPECT_EQ(narrowOf(trail), c.trailing) << '"' << c.text << '"';
        EXPECT_EQ(trail.length(), static_cast<int>(std::string(c.trailing).size()));
    }
    // Trimming a string without a buffer must neither fail nor create a buffer.
    WideString never;
    never.trimLeading();
    never.trimTrailing();
    EXPECT_EQ(never.textOrNull(), nullptr);
}

TEST(StringCase, ToLowerNeedsABuffer) {
    NarrowString empty;
    // Without a buffer there is nothing to convert, and the answer is -1, not success.
    EXPECT_EQ(empty.toLower(), -1);
    NarrowString n("MiXeD 1");
    ASSERT_EQ(n.toLower(), 0);
    EXPECT_EQ(narrowOf(n), "mixed 1");
    WideString w(u"KRTHeader");
    ASSERT_EQ(w.toLower(), 0);
    EXPECT_EQ(wideOf(w), u"krtheader");
}

TEST(StringCompare, ExactAndIgnoringCase) {
    static const struct {
        // "Name" against "NAMES" changes sign between the columns. Compared exactly, 'a' (0x61) is
        // above 'A' (0x41) in the second place. With case ignored, the first text is the beginning
        // of the second and so sorts before it.
        const char* a;
        const char* b;
        int exact;   // sign
        int folded;  // sign
    } cases[] = {
        {"abc", "abc", 0, 0},  {"abc", "abd", -1, -1},   {"abc", "ab", 1, 1}, {"ab", "abc", -1, -1},
        {"ABC", "abc", -1, 0}, {"Name", "NAMES", 1, -1}, {"", "", 0, 0},      {"a", "", 1, 1},
    };
    // Reduces a result to -1, 0 or 1, because the table fixes only the direction and not the size
    // of the difference.
    auto sign = [](int v) { return (v > 0) - (v < 0); };
    for (const auto& c : cases) {
        const NarrowString n(c.a);
        EXPECT_EQ(sign(n.compare(c.b)), c.exact) << c.a << " vs " << c.b;
        EXPECT_EQ(sign(n.compareIgnoringCase(c.b)), c.folded) << c.a << " vs " << c.b;
        const WideString w(c.a);
        const WideString other(c.b);
        EXPECT_EQ(sign(w.compare(other.text())), c.exact) << "wide " << c.a << " vs " << c.b;
        EXPECT_EQ(sign(w.compareIgnoringCase(other.text())), c.folded) << "wide " << c.a;
    }
    EXPECT_EQ(NarrowString("a").compare(static_cast<const char*>(nullptr)), 1);
    // Bytes above 0x7F sort after ASCII, as unsigned units.
    EXPECT_GT(NarrowString("\xC3\xA9").compare("z"), 0);
}

TEST(StringNumbers, ToInteger) {
    // Base 0 takes the base from the prefix: "0x1F" is 16 + 15 = 31, and "017" is octal, 8 + 7 =
    // 15. Reading stops at the first unit that is no digit, text without digits gives 0, and
    // values outside the range of int stop at INT_MAX or INT_MIN.
    static const struct {
        const char* text;
        int base;
        int value;
    } cases[] = {
        {"42", 10, 42},
        {"-17", 10, -17},
        {"  12abc", 10, 12},
        {"0x1F", 0, 31},
        {"017", 0, 15},
        {"ff", 16, 255},
        {"", 10, 0},
        {"abc", 10, 0},
        {"99999999999", 10, INT_MAX},
        {"-99999999999", 10, INT_MIN},
        {"+8", 10, 8},
        {"1\xC4\xB1", 10, 1},  // U+0131 ends the number; it is not cut down to '1'
    };
    for (const auto& c : cases) {
        EXPECT_EQ(NarrowString(c.text).toInteger(c.base), c.value) << c.text << " base " << c.base;
        EXPECT_EQ(WideString(c.text).toInteger(c.base), c.value) << "wide " << c.text;
    }
}

TEST(StringConversion, BetweenWidths) {
    const WideString wide(u"caf\u00E9");
    const NarrowString narrow(wide);
    EXPECT_EQ(narrowOf(narrow), "caf\xC3\xA9");
    // Lengths count units and not characters: the last letter takes two bytes in narrow text,
    // which makes 5, and one unit in wide text, which makes 4.
    EXPECT_EQ(narrow.length(), 5);
    const WideString back(narrow);
    EXPECT_EQ(wideOf(back), u"caf\u00E9");
    EXPECT_EQ(back.length(), 4);

    NarrowString fromNull(static_cast<const char16_t*>(nullptr));
    EXPECT_EQ(fromNull.textOrNull(), nullptr);
    NarrowString target("old");
    // A wide string without a buffer counts as null text, so the target gives up its own buffer
    // instead of keeping an empty one.
    ASSERT_EQ(target.assign(WideString()), 0);
    EXPECT_EQ(target.textOrNull(), nullptr);
}

TEST(StringValue, CopyAndMove) {
    const NarrowString none;
    const NarrowString copyOfNone(none);
    EXPECT_EQ(copyOfNone.textOrNull(), nullptr);

    NarrowString original("value");
    NarrowString copy(original);
    // Changing the original after the copy proves that the two do not share a buffer.
    ASSERT_EQ(original.setUnitAt(0, 'V'), 0);
    EXPECT_EQ(narrowOf(copy), "value");
    EXPECT_TRUE(copy == "value");
    EXPECT_TRUE(original != copy);

    NarrowString moved(std::move(original));
    EXPECT_EQ(narrowOf(moved), "Value");
    copy = moved;
    EXPECT_TRUE(copy == moved);
    // The string must not release its buffer before reading from it, as source and target are one
    // object here.
    copy = copy;  // self-assignment keeps the text
    EXPECT_EQ(narrowOf(copy), "Value");
    copy = NarrowString();
    EXPECT_EQ(copy.textOrNull(), nullptr);
}

TEST(StringMemory, ConversionsAndFormattingAnswerMinusOneWhenMemoryRunsOut) {
    NarrowString narrow("old");
    WideString wide(u"old");
    // Each of these builds a std::string or std::u16string on the way, too long to be kept
    // inside the string object: text conversion, a long conversion pattern, and a number
    // widened for the wide edition.
    const char16_t* wideText = u"wide text long enough to need the heap";
    const char* narrowText = "narrow text long enough to need the heap";
    EXPECT_EQ(withoutMemory([&] { return narrow.assign(wideText); }), -1);
    EXPECT_EQ(withoutMemory([&] { return wide.assign(narrowText); }), -1);
    EXPECT_EQ(withoutMemory([&] { return narrow.formatChecked(1, "%ls", wideText); }), -1);
    EXPECT_EQ(withoutMemory([&] { return wide.formatChecked(1, u"%hs", narrowText); }), -1);
    // Repeating the '-' flag changes nothing in the output; it only makes the pattern long enough.
    EXPECT_EQ(withoutMemory([&] { return narrow.formatChecked(1, "%------------------5d", 1); }),
              -1);
    // The field width of 30 makes the text of the number long, although its value is short.
    EXPECT_EQ(withoutMemory([&] { return wide.formatChecked(1, u"%30.1f", 2.5); }), -1);
    // After all these failures both strings must still hold their old text, so a failing call may
    // not clear or shorten its target beforehand.
    EXPECT_EQ(narrowOf(narrow), "old");
    EXPECT_EQ(wideOf(wide), u"old");

    // Reading numbers needs no memory, however long the text.
    const NarrowString number("   -000000000000000000000073");
    EXPECT_EQ(withoutMemory([&] { return number.toInteger(10); }), -73);
    const WideString wideNumber(u"   -000000000000000000000073");
    EXPECT_EQ(withoutMemory([&] { return wideNumber.toInteger(10); }), -73);
    EXPECT_EQ(withoutMemory([] { return wideTextToInteger(u"-000000000000000000000073"); }), -73);

    // With memory back, the same calls succeed.
    ASSERT_EQ(narrow.formatChecked(1, "%ls", wideText), 0);
    EXPECT_EQ(narrowOf(narrow), "wide text long enough to need the heap");
}

}  // namespace

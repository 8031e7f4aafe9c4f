// The content of a feed index: what the writer lays out, what the reader takes back, and
// what it refuses; the times, versions and file names of the index.
#include "krtlib/feed_index.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/xml_document_builder.h"
#include "host/text_encoding.h"
#include "krtlib/package_header.h"

namespace {

// Feeds the whole text in one piece and hands the finished tree to the caller. A parse error is
// recorded with the text, and the function still returns what Finish gives.
std::unique_ptr<XmlNode> parseXml(const std::string& text) {
    XmlDocumentBuilder builder;
    EXPECT_EQ(builder.Feed(text.data(), text.size()), XML_OK) << text;
    return builder.Finish();
}

// An entry whose header is what the index keeps of the package header `document`.
FeedEntry entry(const std::string& document, const std::u16string& file, uint64_t size,
                char digit) {
    FeedEntry made;
    std::unique_ptr<XmlNode> header = parseXml(document);
    // The parsed document is destroyed when this function returns, so the entry has to hold a tree
    // of its own, which FeedEntryHeader makes from the raw pointer.
    made.header = FeedEntryHeader(header.get());
    made.file = file;
    made.size = size;
    made.sha256 = std::string(64, digit);
    return made;
}

// Many getters of a header return null for a missing value. Turning that into "(none)" makes a
// comparison fail with readable text where building a string from null would be undefined.
std::string narrow(const char16_t* text) {
    return text == nullptr ? "(none)" : host::wideToAnsi(text);
}

TEST(FeedIndexTest, WhatIsWrittenReadsBackAsItWas) {
    FeedIndex index;
    // 2^63 - 1, the highest version the reader takes. The second entry's size is UINT64_MAX, as
    // sizes use the whole unsigned range.
    index.version = 9223372036854775807u;
    index.expires = 1709210096;  // 2024-02-29T12:34:56Z
    // Holds what could get lost on the way: letters outside ASCII, escaped characters, a line
    // break inside a value and nested lists. InstallRoot and Files are there to be dropped, as an
    // index does not keep them.
    index.entries.push_back(entry(
        "<KRTHeader><Name>editor</Name><Version>2.1</Version>"
        "<Description>Grüße, 日本語 &amp; &lt;tags&gt;\nsecond line</Description>"
        "<InstallRoot>C:\\Tools</InstallRoot><Files><File><Name>a</Name></File></Files>"
        "<Dependencies><Package><Name>runtime</Name><Version>1.0</Version><Slave/></Package>"
        "<Package><Name>fonts</Name></Package></Dependencies>"
        "<Languages><Language><LangTag>de</LangTag><Name>editor</Name><Version>2.1</Version>"
        "</Language></Languages>"
        "<Platforms><Platform>NT-5.0-i386</Platform><Platform>NT-5.1-i386</Platform></Platforms>"
        "</KRTHeader>",
        u"editor-2.1.pkg", 123456789, 'a'));
    // Version stands before Name here, the reverse of the index's order, which the end of this
    // test looks at.
    index.entries.push_back(entry("<KRTHeader><Version>1</Version><Name>tiny</Name></KRTHeader>",
                                  u"sub/dir/tiny ü.pkg", UINT64_MAX, '0'));

    const std::string written = WriteFeedIndex(index);
    std::string why;
    const std::optional<FeedIndex> read = ParseFeedIndex(written, why);
    ASSERT_TRUE(read) << why << "\n" << written;
    EXPECT_EQ(read->version, index.version);
    EXPECT_EQ(read->expires, index.expires);
    ASSERT_EQ(read->entries.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(read->entries[i].file, index.entries[i].file) << i;
        EXPECT_EQ(read->entries[i].size, index.entries[i].size) << i;
        EXPECT_EQ(read->entries[i].sha256, index.entries[i].sha256) << i;
    }
    // Writing the parsed index again has to give the same bytes. This covers the header trees as a
    // whole, of which the lines below pick out only single values.
    EXPECT_EQ(WriteFeedIndex(*read), written);

    // The header answers as the package's would, without what an index does not keep.
    PackageHeader header(read->entries[0].header.get());
    // In the file these elements stand directly inside <Package>; the reader puts them under a
    // KRTHeader root again, so that PackageHeader can work on them. For an element, Text gives its
    // name.
    EXPECT_EQ(narrow(XmlNode::Text(header.GetElement())), "KRTHeader");
    EXPECT_EQ(narrow(header.GetName()), "editor");
    EXPECT_EQ(narrow(header.GetVersion()), "2.1");
    EXPECT_EQ(narrow(header.GetDescription()), "Grüße, 日本語 & <tags>\nsecond line");
    // Null means that the element is absent, not that it is empty.
    EXPECT_EQ(header.GetValue(u"InstallRoot"), nullptr);
    EXPECT_EQ(XmlNode::Find(header.GetElement(), u"Files"), nullptr);
    DependencyEntryList dependencies;
    // 0 is success here. The count is asserted before any get(), so a short list ends the test
    // before an entry that is not there is used.
    ASSERT_EQ(header.GetDependencies(dependencies), 0);
    ASSERT_EQ(dependencies.count(), 2);
    EXPECT_EQ(narrow(dependencies.get(0)->Name.text()), "runtime");
    // <Slave/> has no content; its presence alone sets the flag.
    EXPECT_TRUE(dependencies.get(0)->Slave);
    EXPECT_EQ(narrow(dependencies.get(1)->Name.text()), "fonts");
    LanguageEntryList languages;
    ASSERT_EQ(header.GetLanguages(languages), 0);
    ASSERT_EQ(languages.count(), 1);
    EXPECT_EQ(narrow(languages.get(0)->LangTag.text()), "de");
    // The path goes through the first Platform to the text node below it, since a value is a child
    // node of its element.
    EXPECT_EQ(narrow(XmlNode::Text(XmlNode::Find(header.GetElement(), u"Platforms/*/*"))),
              "NT-5.0-i386");
    // The second header kept its two values in the index's order.
    const XmlNode* tiny = read->entries[1].header.get();
    // The names of the first two children show the order, Name before Version, although the source
    // had them reversed.
    EXPECT_EQ(narrow(XmlNode::Text(XmlNode::FirstChild(tiny))), "Name");
    EXPECT_EQ(narrow(XmlNode::Text(XmlNode::NextSibling(XmlNode::FirstChild(tiny)))), "Version");
}

TEST(FeedIndexTest, TheWriterLaysTheIndexOutAsTheXmlWriterDoes) {
    FeedIndex index;
    index.version = 3;
    // Zero is the start of the Unix epoch and is written as a full time, not left out as if it
    // were unset.
    index.expires = 0;
    index.entries.push_back(
        entry("<KRTHeader><Name>a</Name><Version>1</Version></KRTHeader>", u"a.pkg", 7, 'f'));
    // The exact text matters because an index is signed as bytes. Each level adds a tab, a value
    // takes its own line, and the header's elements come before File, Size and SHA256. The feed
    // check test also relies on this layout when it looks for the version after two tabs.
    EXPECT_EQ(
        WriteFeedIndex(index),
        "<KRTFeed>\n\t<Version>\n\t\t3\n\t</Version>\n"
        "\t<Expires>\n\t\t1970-01-01T00:00:00Z\n\t</Expires>\n"
        "\t<Packages>\n\t\t<Package>\n"
        "\t\t\t<Name>\n\t\t\t\ta\n\t\t\t</Name>\n\t\t\t<Version>\n\t\t\t\t1\n\t\t\t</Version>\n"
        "\t\t\t<File>\n\t\t\t\ta.pkg\n\t\t\t</File>\n\t\t\t<Size>\n\t\t\t\t7\n\t\t\t</Size>\n"
        "\t\t\t<SHA256>\n\t\t\t\t" +
            std::string(64, 'f') +
            "\n\t\t\t</SHA256>\n"
            "\t\t</Package>\n\t</Packages>\n</KRTFeed>\n");
}

TEST(FeedIndexTest, AnEntryCopiesItsHeaderDeeply) {
    FeedEntry original =
        entry("<KRTHeader><Name>a</Name><Version>1</Version></KRTHeader>", u"a.pkg", 1, 'b');
    // Uses the copy constructor, while the assignment below goes to an entry that already exists;
    // both have to copy the tree.
    FeedEntry copy(original);
    FeedEntry assigned;
    assigned = original;
    // Changes the text node under Name in the original, after both copies were made. A copy that
    // shared the tree would now answer "changed".
    ASSERT_EQ(XmlNode::SetText(XmlNode::Find(original.header.get(), u"Name/*"), u"changed"),
              XML_OK);
    for (const FeedEntry* other : {&copy, &assigned}) {
        ASSERT_NE(other->header, nullptr);
        // Different pointers show that the trees are separate, and the unchanged name below shows
        // that their content is too.
        EXPECT_NE(other->header.get(), original.header.get());
        EXPECT_EQ(narrow(PackageHeader(other->header.get()).GetName()), "a");
        EXPECT_EQ(other->file, u"a.pkg");
        EXPECT_EQ(other->sha256, std::string(64, 'b'));
    }
}

// An index of one package in which `replace` takes the place of `what`.
std::string variant(const std::string& what, const std::string& replace) {
    // Written without any white space between the elements, so the reader is also tried on a
    // layout other than the writer's.
    std::string text =
        "<KRTFeed><Version>5</Version><Expires>2027-01-01T00:00:00Z</Expires><Packages>"
        "<Package><Name>a</Name><Version>1.0</Version><Description>d</Description>"
        "<File>a.pkg</File><Size>10</Size><SHA256>" +
        std::string(64, 'c') + "</SHA256></Package></Packages></KRTFeed>\n";
    // With nothing to replace, the result is the valid index itself.
    if (what.empty())
        return text;
    // Only the first match is replaced. "<Version>5" and "<Version>1.0" are told apart by their
    // values, as both the index and its package have a Version.
    const size_t at = text.find(what);
    // A `what` that does not occur would leave the index valid and the case pointless, so it is
    // reported.
    EXPECT_NE(at, std::string::npos) << what;
    return at == std::string::npos ? text : text.replace(at, what.size(), replace);
}

TEST(FeedIndexTest, ContentThatIsNoIndexIsRefusedWithItsReason) {
    std::string why;
    // The unchanged index has to be accepted first; otherwise the rows below could be refused for
    // a fault they all share.
    ASSERT_TRUE(ParseFeedIndex(variant("", ""), why)) << why;
    const std::string sum = std::string(64, 'c');
    // The numbers sit just past their limits: 9223372036854775808 is 2^63, one above the highest
    // version, and 18446744073709551616 is 2^64, one above the largest size. Packages are counted
    // from 1 in the reasons. Replacing only the opening root tag leaves the tags unmatched, which
    // already fails as XML.
    const struct {
        std::string what;
        std::string replace;
        const char* reason;  // a part of the reason
    } cases[] = {
        {"<Version>5</Version>", "", "KRTFeed has no Version"},
        {"</Expires>", "</Expires><Expires>2027-01-01T00:00:00Z</Expires>",
         "more than one Expires"},
        {"<Packages>", "<Packages></Packages><Packages>", "more than one Packages"},
        {"2027-01-01T00:00:00Z", "2027-02-30T00:00:00Z", "Expires is not a time"},
        {"2027-01-01T00:00:00Z", "2027-01-01T24:00:00Z", "Expires is not a time"},
        {"2027-01-01T00:00:00Z", "2027-01-01T00:00:00+01:00", "Expires is not a time"},
        {"<Version>5", "<Version>0", "Version is not a number"},
        {"<Version>5", "<Version>9223372036854775808", "Version is not a number"},
        {"<Version>5", "<Version>05", "Version is not a number"},
        {"<Version>5", "<Version>-5", "Version is not a number"},
        {"<Name>a</Name>", "", "Package 1 has no Name"},
        {"<Version>1.0</Version>", "", "Package 1 has no Version"},
        {"<Name>a</Name>", "<Name></Name>", "Package 1: Name has no value"},
        {"<Description>d</Description>", "<Description/><Description/>",
         "more than one Description"},
        {"<Size>10</Size>", "", "Package 1 has no Size"},
        {"<Size>10", "<Size>-1", "Size is not"},
        {"<Size>10", "<Size>18446744073709551616", "Size is not"},
        {sum, std::string(4, 'C') + std::string(60, 'c'), "SHA256 is not"},
        {sum, std::string(63, 'c'), "SHA256 is not"},
        {sum, std::string(65, 'c'), "SHA256 is not"},
        {"a.pkg", "../x.pkg", "File is not"},
        {"a.pkg", "/x.pkg", "File is not"},
        {"a.pkg", "a//b.pkg", "File is not"},
        {"a.pkg", "a\\b.pkg", "File is not"},
        {"a.pkg", "C:x.pkg", "File is not"},
        {"a.pkg", "sub/./a.pkg", "File is not"},
        {"<File>a.pkg</File>", "<File></File>", "File has no value"},
        {"<KRTFeed>", "<KRTBundle>", "not an XML document"},
        {"</KRTFeed>\n", "</KRTFeed><KRTFeed/>", "not an XML document"},
    };
    for (const auto& c : cases) {
        const std::string content = variant(c.what, c.replace);
        // Emptied for each row, so that the reason of an earlier row cannot satisfy this one.
        why.clear();
        EXPECT_FALSE(ParseFeedIndex(content, why)) << c.replace;
        EXPECT_NE(why.find(c.reason), std::string::npos) << c.replace << ": " << why;
    }
    // A root of another name is no index, even when it holds one's elements.
    std::string other = variant("", "");
    // Both tags are changed, 9 and 10 characters long, so the document stays well formed and is
    // refused for the name of its root alone.
    other.replace(other.find("<KRTFeed>"), 9, "<KRTIndex>");
    other.replace(other.find("</KRTFeed>"), 10, "</KRTIndex>");
    EXPECT_FALSE(ParseFeedIndex(other, why));
    EXPECT_EQ(why, "the document is not a KRTFeed");
}

TEST(FeedIndexTest, FileNamesAreRelativeComponentsWithoutSeparatorsOfWindows) {
    // Dots matter only when they are a whole component: "..a.pkg" is a plain name, while ".", ".."
    // and "sub/." are refused in any place. "a/" fails because an empty component follows the
    // slash. Blanks and letters outside ASCII are allowed, control characters such as 0x01, 0x7f
    // and a line break are not.
    static const struct {
        const char16_t* name;
        bool allowed;
    } cases[] = {
        {u"a.pkg", true},     {u"sub/dir/a.pkg", true}, {u"ü b.pkg", true},    {u"..a.pkg", true},
        {u"", false},         {u"../x.pkg", false},     {u"/x.pkg", false},    {u"a//b.pkg", false},
        {u"a\\b.pkg", false}, {u"C:x.pkg", false},      {u"a/", false},        {u".", false},
        {u"a/../b", false},   {u"a\x01.pkg", false},    {u"a\x7f.pkg", false}, {u"a\n.pkg", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(IsFeedFileName(c.name), c.allowed) << host::wideToAnsi(c.name);
}

TEST(FeedIndexTest, TimesAreUtcSecondsOfRealDays) {
    // Each row is used in both directions. The years test the leap rule, since 1600 has a 29
    // February and 2100 has not, and the signs, since times before 1970 are negative: one second
    // before the epoch is -1. The last two rows are the first and the last second that can be
    // written.
    static const struct {
        const char16_t* text;
        int64_t seconds;
    } times[] = {
        {u"1970-01-01T00:00:00Z", 0},
        {u"1969-12-31T23:59:59Z", -1},
        {u"2000-03-01T00:00:00Z", 951868800},
        {u"2024-02-29T12:34:56Z", 1709210096},
        {u"2100-03-01T00:00:00Z", 4107542400},
        {u"1600-02-29T00:00:00Z", -11670998400},
        {u"0001-01-01T00:00:00Z", -62135596800},
        {u"9999-12-31T23:59:59Z", 253402300799},
    };
    for (const auto& t : times) {
        EXPECT_EQ(ParseFeedTime(t.text), std::optional<int64_t>(t.seconds))
            << host::wideToAnsi(t.text);
        // The time is formatted as a narrow string, so it is widened before it is compared with
        // the table.
        EXPECT_EQ(host::ansiToWide(FeedTimeText(t.seconds)), t.text);
    }
    // Hours end at 23, and minutes and seconds at 59, so there is no 24:00 and no leap second. The
    // T and the Z have to be there in upper case. One text has a full-width zero in its hour,
    // which is a digit in Unicode but not one the format takes.
    static const char16_t* const refused[] = {
        u"2027-02-30T00:00:00Z", u"2023-02-29T00:00:00Z",
        u"2100-02-29T00:00:00Z", u"2027-13-01T00:00:00Z",
        u"2027-01-01T24:00:00Z", u"2027-01-01T00:60:00Z",
        u"2027-01-01T00:00:60Z", u"2027-01-01 00:00:00Z",
        u"2027-01-01T00:00:00",  u"2027-01-01T00:00:00z",
        u"0000-01-01T00:00:00Z", u"2027-01-01T0０:00:00Z",
        u"2027-1-01T00:00:00Z",  u"",
    };
    for (const char16_t* text : refused)
        EXPECT_FALSE(ParseFeedTime(text)) << host::wideToAnsi(text);
    // One second before year 1 and one second after year 9999. Neither fits a four-digit year from
    // 0001 on, and the result is an empty text.
    EXPECT_EQ(FeedTimeText(-62135596801), "");
    EXPECT_EQ(FeedTimeText(253402300800), "");
}

TEST(FeedIndexTest, VersionsRunFromOneToTheLargestSignedInteger) {
    EXPECT_EQ(ParseFeedVersion(u"1"), std::optional<uint64_t>(1));
    // 2^63 - 1, the upper end, is itself allowed.
    EXPECT_EQ(ParseFeedVersion(u"9223372036854775807"),
              std::optional<uint64_t>(9223372036854775807u));
    // 2^63 is the first number too large, and 2^64 does not even fit the unsigned type that holds
    // the result. A version has one spelling only, so a leading zero, a sign, a fraction and a
    // full-width digit are refused along with 0 and the empty text.
    for (const char16_t* text : {u"0", u"9223372036854775808", u"18446744073709551616", u"01",
                                 u"+1", u"-1", u"1.0", u"", u"１"})
        EXPECT_FALSE(ParseFeedVersion(text)) << host::wideToAnsi(text);
}

}  // namespace

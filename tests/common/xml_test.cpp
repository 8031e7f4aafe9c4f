#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/xml_document_builder.h"
#include "common/xml_node.h"
#include "common/xml_writer.h"
#include "host/file_system.h"
#include "host/text_encoding.h"
#include "tests/support/golden.h"
#include "tests/support/test_root.h"

namespace {

std::string narrow(const char16_t* text) {
    return text ? host::wideToAnsi(text) : std::string("(none)");
}

std::u16string wide(const std::string& text) {
    return host::ansiToWide(text);
}

// Parses a whole document given at once; null when the builder gives no root.
std::unique_ptr<XmlNode> parse(const std::string& text) {
    XmlDocumentBuilder builder;
    if (builder.Feed(text.data(), text.size()) != XML_OK)
        return nullptr;
    return builder.Finish();
}

// Collects the lines it is given, each followed by "\n"; fails from line `failAt` on.
class RecordingWriter : public XmlLineWriter {
  public:
    explicit RecordingWriter(int failAt = -1) : failAt_(failAt) {}
    int WriteLine(const char16_t* line) override {
        if (lines_ == failAt_)
            return XML_IO_ERROR;
        ++lines_;
        text += narrow(line) + "\n";
        return XML_OK;
    }
    std::string text;

  private:
    int failAt_;
    int lines_ = 0;
};

std::string written(const XmlNode* node, int depth = 0) {
    RecordingWriter writer;
    EXPECT_EQ(XmlNode::Write(node, writer, depth), XML_OK);
    return writer.text;
}

// An in-memory file: writes take at most `chunk` bytes per call (to exercise partial
// writes) and fail with ENOSPC beyond `capacity`; reads fail with EIO when told to.
class MemoryFile : public host::File {
  public:
    int read(void* buffer, size_t size, size_t& done) override {
        done = 0;
        if (readError)
            return EIO;
        done = std::min(size, data.size() - std::min(data.size(), position_));
        std::memcpy(buffer, data.data() + position_, done);
        position_ += done;
        return 0;
    }
    int write(const void* bytes, size_t size, size_t& done) override {
        ++writeCalls;
        done = std::min(size, chunk);
        if (data.size() + done > capacity) {
            done = capacity - data.size();
            data.append(static_cast<const char*>(bytes), done);
            return ENOSPC;
        }
        data.append(static_cast<const char*>(bytes), done);
        return 0;
    }
    int seek(int64_t offset, host::Whence whence, int64_t* position) override {
        if (whence == host::Whence::Current)
            offset += static_cast<int64_t>(position_);
        if (whence == host::Whence::End)
            offset += static_cast<int64_t>(data.size());
        position_ = static_cast<size_t>(offset);
        if (position)
            *position = offset;
        return 0;
    }
    int truncate(uint64_t) override { return 0; }
    int sync() override { return 0; }
    int status(host::FileStatus&) override { return 0; }
    int close() override { return 0; }
    int descriptor() const override { return -1; }

    std::string data;
    size_t chunk = SIZE_MAX;
    size_t capacity = SIZE_MAX;
    bool readError = false;
    int writeCalls = 0;

  private:
    size_t position_ = 0;
};

TEST(XmlBuilderTest, ValuesAreTheTrimmedContent) {
    static const struct {
        const char* document;
        const char* path;
        const char* expected;  // "(none)" when Find yields nothing
    } cases[] = {
        {"<H><Name>\n   pkg  \r\n\t</Name></H>", "Name/*", "pkg"},
        {"<H><D>  two\n  lines </D></H>", "D/*", "two\n  lines"},
        // Pieces around references end up in one text node.
        {"<H><D>  a &amp; b&#233; </D></H>", "D/*", "a & b\xC3\xA9"},
        {"<H><D><![CDATA[ <raw> ]]></D></H>", "D/*", "<raw>"},
        {"<H><Selectable/></H>", "Selectable", "Selectable"},
        {"<H><Selectable/></H>", "Selectable/*", "(none)"},
        {"<H><Version></Version></H>", "Version/*", "(none)"},
        {"<H><Version> \n </Version></H>", "Version/*", "(none)"},
        // Attributes, comments and processing instructions make no node.
        {"<H a='1'><!-- c --><?pi x?><N b='2'>v</N></H>", "*", "N"},
        {"<H a='1'><!-- c --><?pi x?><N b='2'>v</N></H>", "N/*", "v"},
        {"<?xml version='1.0' encoding='ISO-8859-1'?><H>\xE9</H>", "*", "\xC3\xA9"},
    };
    for (const auto& c : cases) {
        std::unique_ptr<XmlNode> root = parse(c.document);
        ASSERT_NE(root, nullptr) << c.document;
        EXPECT_EQ(narrow(XmlNode::Text(XmlNode::Find(root.get(), wide(c.path).c_str()))),
                  c.expected)
            << c.document << " " << c.path;
    }
}

// Mixed content keeps its order; text between elements is trimmed at both ends.
TEST(XmlBuilderTest, MixedContentAndWhiteSpaceBetweenElements) {
    std::unique_ptr<XmlNode> root = parse("<a>\n  x <b/>\n\n<c> </c>  y \n</a>");
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(written(root.get()), "<a>\n\tx\n\t<b>\n\t</b>\n\t<c>\n\t</c>\n\ty\n</a>\n");
}

TEST(XmlBuilderTest, InputFedInAnySplitGivesTheSameTree) {
    const std::string document =
        "<KRTHeader>\n <Name> p\xC3\xA9kg &amp; co </Name>\n <Files><File><Name>a</Name>"
        "</File></Files></KRTHeader>\n";
    const std::string whole = written(parse(document).get());
    XmlDocumentBuilder builder;
    for (char byte : document)
        ASSERT_EQ(builder.Feed(&byte, 1), XML_OK);
    std::unique_ptr<XmlNode> root = builder.Finish();
    EXPECT_EQ(written(root.get()), whole);
    EXPECT_EQ(narrow(XmlNode::Text(XmlNode::Find(root.get(), u"name/*"))), "p\xC3\xA9kg & co");
}

// A builder Reset after a document, also after one it refused, reads the next as a new
// builder would.
TEST(XmlBuilderTest, ResetStartsANewDocument) {
    XmlDocumentBuilder builder(3);
    const std::string first = "<a>\xC3\xA9<b/></a>";
    ASSERT_EQ(builder.Feed(first.data(), first.size()), XML_OK);
    EXPECT_EQ(written(builder.Finish().get()), written(parse(first).get()));
    builder.Reset();
    const std::string tooDeep = "<a><b><c><d/></c></b></a>";
    EXPECT_EQ(builder.Feed(tooDeep.data(), tooDeep.size()), XML_PARSE_ERROR);
    builder.Reset();
    const std::string half = "<a><b>";
    ASSERT_EQ(builder.Feed(half.data(), half.size()), XML_OK);
    builder.Reset();
    const std::string next = "<x> t <y/></x>";
    ASSERT_EQ(builder.Feed(next.data(), next.size()), XML_OK);
    EXPECT_EQ(written(builder.Finish().get()), "<x>\n\tt\n\t<y>\n\t</y>\n</x>\n");
}

TEST(XmlBuilderTest, BrokenAndUnfinishedDocumentsGiveNoRoot) {
    static const char* const documents[] = {
        "<H><N>v</N>",    // the root never closes
        "",               // no element at all
        "<H></X>",        // mismatched end tag
        "<H></H><J></J>"  // a second root
    };
    for (const char* document : documents) {
        XmlDocumentBuilder builder;
        (void)builder.Feed(document, std::strlen(document));
        EXPECT_EQ(builder.Finish(), nullptr) << document;
    }
    XmlDocumentBuilder builder;
    EXPECT_EQ(builder.Feed("<H></X>", 7), XML_PARSE_ERROR);
}

// `levels` elements, each inside the one before, around `inner`.
std::string nested(int levels, const std::string& inner = "v") {
    std::string document;
    for (int i = 0; i < levels; ++i)
        document += "<e>";
    document += inner;
    for (int i = 0; i < levels; ++i)
        document += "</e>";
    return document;
}

TEST(XmlBuilderTest, NestingDeeperThanTheLimitIsAParseError) {
    const int limit = XmlDocumentBuilder::kDefaultMaxDepth;
    static const struct {
        std::string document;
        int maxDepth;
        bool loads;
    } cases[] = {
        {nested(limit), limit, true},
        {nested(limit + 1), limit, false},
        {nested(limit, "<x/>"), limit, false},  // an empty element one level too deep
        {nested(limit - 1, "<x>t</x>"), limit, true},
        // Leaving an element gives its level back: many descents to the limit load.
        {"<r>" + nested(limit - 1) + nested(limit - 1) + nested(limit - 1) + "</r>", limit, true},
        {nested(3), 3, true},
        {nested(4), 3, false},
    };
    for (const auto& c : cases) {
        XmlDocumentBuilder builder(c.maxDepth);
        const int fed = builder.Feed(c.document.data(), c.document.size());
        std::unique_ptr<XmlNode> root = builder.Finish();
        EXPECT_EQ(fed, c.loads ? XML_OK : XML_PARSE_ERROR) << c.maxDepth << " " << c.document;
        EXPECT_EQ(root != nullptr, c.loads) << c.maxDepth << " " << c.document;
    }
    std::unique_ptr<XmlNode> root = parse(nested(limit));
    std::u16string path;
    for (int i = 1; i < limit; ++i)
        path += u"e/";
    EXPECT_EQ(narrow(XmlNode::Text(XmlNode::Find(root.get(), (path + u"*").c_str()))), "v");
}

class XmlFindTest : public ::testing::Test {
  protected:
    void SetUp() override {
        root_ = parse(
            "<KRTHeader><name>lower</name><Name>second</Name>"
            "<Files><File><Name>a</Name><Mode>644</Mode></File></Files></KRTHeader>");
        ASSERT_NE(root_, nullptr);
    }
    std::unique_ptr<XmlNode> root_;
};

TEST_F(XmlFindTest, PathRules) {
    static const struct {
        const char* path;
        const char* expected;  // text of the node found, "(none)" for none
        XmlNodeType type;
    } cases[] = {
        {"", "KRTHeader", NodeElement},
        {"Name", "name", NodeElement},  // the first match, ignoring case
        {"NAME/*", "lower", NodeText},
        {"Name/lower", "lower", NodeText},  // text nodes are compared too
        {"/Files//File/Mode/*/", "644", NodeText},
        {"Files/*/*", "Name", NodeElement},
        {"Files/Missing/*", "(none)", NodeNone},
        {"Name/*/*", "(none)", NodeNone},
        {"Nam", "(none)", NodeNone},
    };
    for (const auto& c : cases) {
        XmlNode* found = XmlNode::Find(root_.get(), wide(c.path).c_str());
        EXPECT_EQ(narrow(XmlNode::Text(found)), c.expected) << c.path;
        EXPECT_EQ(XmlNode::Type(found), c.type) << c.path;
    }
    EXPECT_EQ(XmlNode::Find(root_.get(), nullptr), root_.get());
    EXPECT_EQ(XmlNode::Find(nullptr, u""), nullptr);
}

TEST(XmlNodeTest, AbsentNodes) {
    EXPECT_EQ(XmlNode::Type(nullptr), NodeNone);
    EXPECT_EQ(XmlNode::Text(nullptr), nullptr);
    EXPECT_EQ(XmlNode::Parent(nullptr), nullptr);
    EXPECT_EQ(XmlNode::FirstChild(nullptr), nullptr);
    EXPECT_EQ(XmlNode::NextSibling(nullptr), nullptr);
    EXPECT_EQ(XmlNode::SetText(nullptr, u"x"), XML_MISSING);
    EXPECT_EQ(XmlNode::AppendText(nullptr, u"x"), XML_MISSING);
    XmlNode::TrimLeading(nullptr);
    XmlNode::TrimTrailing(nullptr);
    EXPECT_EQ(XmlNode::FindOrCreate(nullptr, u"x"), nullptr);
    EXPECT_EQ(XmlNode::AppendChild(nullptr, NodeElement, u"x"), nullptr);
    EXPECT_EQ(XmlNode::AppendNode(nullptr, XmlNode::Create(NodeElement, u"x")), nullptr);
    EXPECT_EQ(XmlNode::InsertAfter(nullptr, XmlNode::Create(NodeElement, u"x")), nullptr);
    EXPECT_EQ(XmlNode::Detach(nullptr), nullptr);
    EXPECT_EQ(XmlNode::Clone(nullptr), nullptr);
    RecordingWriter writer;
    EXPECT_EQ(XmlNode::Write(nullptr, writer, 0), XML_MISSING);
    EXPECT_EQ(writer.text, "");
}

TEST(XmlNodeTest, TextEdits) {
    std::unique_ptr<XmlNode> node = XmlNode::Create(NodeText, u" \t\v\f\r\n a b \n\r\t ");
    XmlNode::TrimLeading(node.get());
    EXPECT_EQ(narrow(XmlNode::Text(node.get())), "a b \n\r\t ");
    XmlNode::TrimTrailing(node.get());
    EXPECT_EQ(narrow(XmlNode::Text(node.get())), "a b");
    EXPECT_EQ(XmlNode::AppendText(node.get(), u"+c"), XML_OK);
    EXPECT_EQ(narrow(XmlNode::Text(node.get())), "a b+c");
    EXPECT_EQ(XmlNode::SetText(node.get(), u"new"), XML_OK);
    EXPECT_EQ(narrow(XmlNode::Text(node.get())), "new");
    std::unique_ptr<XmlNode> document = XmlNode::Create(NodeDocument, nullptr);
    EXPECT_EQ(narrow(XmlNode::Text(document.get())), "");
}

// Appending after detaching or inserting at the end must go behind the current last
// child, and links must stay consistent for the writer and the destructor.
TEST(XmlNodeTest, LinkingKeepsChildOrder) {
    std::unique_ptr<XmlNode> root = parse("<r><a/><b/><c/></r>");
    ASSERT_NE(root, nullptr);
    XmlNode* b = XmlNode::Find(root.get(), u"b");
    XmlNode* c = XmlNode::Find(root.get(), u"c");

    std::unique_ptr<XmlNode> detached = XmlNode::Detach(c);
    ASSERT_EQ(detached.get(), c);
    EXPECT_EQ(XmlNode::Parent(c), nullptr);
    EXPECT_EQ(XmlNode::NextSibling(b), nullptr);
    ASSERT_NE(XmlNode::AppendChild(root.get(), NodeElement, u"d"), nullptr);
    EXPECT_EQ(written(root.get()), "<r>\n\t<a>\n\t</a>\n\t<b>\n\t</b>\n\t<d>\n\t</d>\n</r>\n");

    // The first child: the parent's link moves on.
    std::unique_ptr<XmlNode> a = XmlNode::Detach(XmlNode::Find(root.get(), u"a"));
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(XmlNode::FirstChild(root.get()), b);

    // Insert after the last child, then append: the append goes behind the inserted one.
    XmlNode* d = XmlNode::Find(root.get(), u"d");
    EXPECT_EQ(XmlNode::InsertAfter(d, std::move(detached)), c);
    EXPECT_EQ(XmlNode::Parent(c), root.get());
    XmlNode* inserted = XmlNode::InsertAfter(b, std::move(a));
    EXPECT_EQ(inserted, XmlNode::NextSibling(b));
    XmlNode* appended = XmlNode::AppendNode(root.get(), XmlNode::Create(NodeText, u"t"));
    EXPECT_EQ(appended, XmlNode::NextSibling(c));
    EXPECT_EQ(written(root.get()),
              "<r>\n\t<b>\n\t</b>\n\t<a>\n\t</a>\n\t<d>\n\t</d>\n\t<c>\n\t</c>\n\tt\n</r>\n");

    // A node without a parent is not owned by a tree: nothing to hand over.
    EXPECT_EQ(XmlNode::Detach(root.get()), nullptr);
    EXPECT_EQ(XmlNode::FirstChild(root.get()), b);

    // Nodes linked by insertion and appending come out from the middle and the end.
    EXPECT_NE(XmlNode::Detach(inserted), nullptr);
    EXPECT_NE(XmlNode::Detach(appended), nullptr);
    EXPECT_NE(XmlNode::Detach(d), nullptr);
    EXPECT_EQ(written(root.get()), "<r>\n\t<b>\n\t</b>\n\t<c>\n\t</c>\n</r>\n");
    EXPECT_NE(XmlNode::AppendChild(root.get(), NodeElement, u"e"), nullptr);
    EXPECT_EQ(written(root.get()), "<r>\n\t<b>\n\t</b>\n\t<c>\n\t</c>\n\t<e>\n\t</e>\n</r>\n");
}

// Children read on demand from documents, counting the reads. With `stored`, element
// 0 has a stored form at depth 1 for writers that take encoded lines.
class DocumentSource : public XmlDeferredSource {
  public:
    std::unique_ptr<XmlNode> ReadElement(size_t item) override {
        ++reads;
        return failing ? nullptr : parse(documents.at(item));
    }
    int WriteElement(size_t, int depth, XmlLineWriter& writer) override {
        if (stored.empty() || depth != 1)
            return XML_MISSING;
        return writer.WriteEncoded(stored.data(), stored.size());
    }
    std::vector<std::string> documents;
    std::string stored;
    int reads = 0;
    bool failing = false;
};

TEST(XmlNodeTest, DeferredChildrenAreReadOnceWhenFirstAskedFor) {
    auto source = std::make_shared<DocumentSource>();
    source->documents = {"<h><n>one</n><m>x</m></h>"};
    std::unique_ptr<XmlNode> root = XmlNode::Create(NodeElement, u"r");
    XmlNode* h = XmlNode::AppendNode(root.get(), XmlNode::CreateDeferred(u"h", source, 0));
    size_t item = 9;
    EXPECT_EQ(XmlNode::DeferredSource(h, item), source.get());
    EXPECT_EQ(item, 0u);

    // A copy defers as well; nothing is read for it.
    std::unique_ptr<XmlNode> copy = XmlNode::Clone(root.get());
    EXPECT_EQ(source->reads, 0);

    EXPECT_EQ(narrow(XmlNode::Text(XmlNode::Find(h, u"n/*"))), "one");
    EXPECT_EQ(XmlNode::Parent(XmlNode::FirstChild(h)), h);
    EXPECT_EQ(XmlNode::DeferredSource(h, item), nullptr);
    EXPECT_EQ(narrow(XmlNode::Text(XmlNode::Find(h, u"m/*"))), "x");
    EXPECT_EQ(source->reads, 1);

    // Appending reads first, so new children come behind the read ones.
    ASSERT_NE(XmlNode::AppendChild(XmlNode::Find(copy.get(), u"h"), NodeElement, u"z"), nullptr);
    EXPECT_EQ(source->reads, 2);
    EXPECT_EQ(written(copy.get()),
              "<r>\n\t<h>\n\t\t<n>\n\t\t\tone\n\t\t</n>\n\t\t<m>\n\t\t\tx\n\t\t</m>\n"
              "\t\t<z>\n\t\t</z>\n\t</h>\n</r>\n");
}

TEST(XmlNodeTest, DeferredElementsGoOutInTheirStoredFormOrAreReadForIt) {
    auto source = std::make_shared<DocumentSource>();
    source->documents = {"<h><n>one</n></h>"};
    source->stored = "\t<h>stored as it lies\n";
    std::unique_ptr<XmlNode> root = XmlNode::Create(NodeElement, u"r");
    ASSERT_NE(XmlNode::AppendNode(root.get(), XmlNode::CreateDeferred(u"h", source, 0)), nullptr);

    XmlStringWriter encoded;
    ASSERT_EQ(XmlNode::Write(root.get(), encoded, 0), XML_OK);
    EXPECT_EQ(encoded.bytes(), "<r>\n\t<h>stored as it lies\n</r>\n");
    EXPECT_EQ(source->reads, 0);

    // A writer of lines only, or another depth: the children are read and written.
    EXPECT_EQ(written(root.get()), "<r>\n\t<h>\n\t\t<n>\n\t\t\tone\n\t\t</n>\n\t</h>\n</r>\n");
    EXPECT_EQ(source->reads, 1);
}

TEST(XmlNodeTest, DeferredChildrenThatCannotBeReadAreNeverTakenForNone) {
    auto source = std::make_shared<DocumentSource>();
    source->documents = {"<h><n>one</n></h>"};
    source->failing = true;
    std::unique_ptr<XmlNode> root = XmlNode::Create(NodeElement, u"r");
    XmlNode* h = XmlNode::AppendNode(root.get(), XmlNode::CreateDeferred(u"h", source, 0));

    EXPECT_EQ(XmlNode::FirstChild(h), nullptr);
    size_t item = 0;
    EXPECT_NE(XmlNode::DeferredSource(h, item), nullptr);
    // Nothing may go in front of children still to come, and writing it empty would
    // lose them.
    EXPECT_EQ(XmlNode::AppendChild(h, NodeElement, u"z"), nullptr);
    RecordingWriter writer;
    EXPECT_EQ(XmlNode::Write(root.get(), writer, 0), XML_IO_ERROR);

    source->failing = false;
    EXPECT_EQ(narrow(XmlNode::Text(XmlNode::Find(h, u"n/*"))), "one");
}

TEST(XmlNodeTest, FindOrCreateAppendsOnlyWhenMissing) {
    std::unique_ptr<XmlNode> root = parse("<r><Name>x</Name><z/></r>");
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(XmlNode::FindOrCreate(root.get(), u"NAME"), XmlNode::FirstChild(root.get()));
    XmlNode* created = XmlNode::FindOrCreate(root.get(), u"FileSize");
    EXPECT_EQ(narrow(XmlNode::Text(created)), "FileSize");
    EXPECT_EQ(XmlNode::Type(created), NodeElement);
    EXPECT_EQ(XmlNode::NextSibling(XmlNode::Find(root.get(), u"z")), created);
}

TEST(XmlNodeTest, CloneCopiesTheSubtreeAlone) {
    std::unique_ptr<XmlNode> root = parse("<r><h><Name>a</Name><F><G>g</G></F></h><next/></r>");
    ASSERT_NE(root, nullptr);
    XmlNode* h = XmlNode::FirstChild(root.get());
    std::unique_ptr<XmlNode> copy = XmlNode::Clone(h);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(XmlNode::Parent(copy.get()), nullptr);
    EXPECT_EQ(XmlNode::NextSibling(copy.get()), nullptr);
    EXPECT_EQ(written(copy.get()), written(h));
    // The copy shares nothing with the original.
    ASSERT_EQ(XmlNode::SetText(XmlNode::Find(copy.get(), u"Name/*"), u"changed"), XML_OK);
    EXPECT_EQ(narrow(XmlNode::Text(XmlNode::Find(h, u"Name/*"))), "a");
}

TEST(XmlNodeTest, IndexChildrenNotesMissingAndDuplicateKeys) {
    std::unique_ptr<XmlNode> files = parse(
        "<Files><File><Name>a</Name></File><File/><File><Name>A</Name></File>"
        "<File><Name>a</Name></File></Files>");
    ASSERT_NE(files, nullptr);
    XmlNode* first = XmlNode::FirstChild(files.get());
    {
        XmlNodeTable table;
        // The duplicate comes last, so it is the result.
        EXPECT_EQ(XmlNode::IndexChildren(files.get(), table, u"Name/*"), XML_DUPLICATE);
        EXPECT_EQ(table.count(), 2);
        EXPECT_EQ(table.find(u"a"), first);  // the first child wins
        EXPECT_NE(table.find(u"A"), nullptr);
    }
    {
        // Missing last: the result is the last of the two noted.
        std::unique_ptr<XmlNode> order = parse("<L><E><K>k</K></E><E><K>k</K></E><E/></L>");
        XmlNodeTable table;
        EXPECT_EQ(XmlNode::IndexChildren(order.get(), table, u"K/*"), XML_MISSING);
        EXPECT_EQ(table.count(), 1);
    }
    {
        // With a value given, every key maps to it.
        XmlNodeTable table;
        std::unique_ptr<XmlNode> owner = XmlNode::Create(NodeElement, u"KRTHeader");
        std::unique_ptr<XmlNode> unique = parse("<Files><F><N>x</N></F><F><N>y</N></F></Files>");
        EXPECT_EQ(XmlNode::IndexChildren(unique.get(), table, u"N/*", owner.get()), XML_OK);
        EXPECT_EQ(table.find(u"x"), owner.get());
        EXPECT_EQ(table.find(u"y"), owner.get());
    }
    XmlNodeTable table;
    EXPECT_EQ(XmlNode::IndexChildren(nullptr, table, u"Name/*"), XML_OK);
}

TEST(XmlWriteTest, EscapesTextAndIndentsWithTabs) {
    std::unique_ptr<XmlNode> root = parse(
        "<KRTHeaderSet><KRTHeader><Name>pkg</Name>"
        "<Description>a &amp; b &lt; c &gt; d ]]&gt; \xC3\xA9</Description>"
        "<Selectable/></KRTHeader></KRTHeaderSet>");
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(written(root.get()),
              "<KRTHeaderSet>\n"
              "\t<KRTHeader>\n"
              "\t\t<Name>\n"
              "\t\t\tpkg\n"
              "\t\t</Name>\n"
              "\t\t<Description>\n"
              "\t\t\ta &amp; b &lt; c > d ]]&gt; \xC3\xA9\n"
              "\t\t</Description>\n"
              "\t\t<Selectable>\n"
              "\t\t</Selectable>\n"
              "\t</KRTHeader>\n"
              "</KRTHeaderSet>\n");
    // A childless element at depth 2: two lines, each starting with two TABs.
    EXPECT_EQ(written(XmlNode::Find(root.get(), u"KRTHeader/Selectable"), 2),
              "\t\t<Selectable>\n\t\t</Selectable>\n");
}

// The matching writer agrees with the bytes the string writer makes, and with nothing
// else: a byte changed anywhere, in ASCII or not, a byte missing or one too many.
TEST(XmlWriteTest, MatchingWriterAcceptsExactlyWhatIsWritten) {
    std::unique_ptr<XmlNode> root =
        parse("<a>\xC3\xA9t\xE2\x82\xAC &amp; x<b>\xF0\x9F\x98\x80</b></a>");
    ASSERT_NE(root, nullptr);
    const std::string bytes = written(root.get());
    const auto matches = [&root](const std::string& expected) {
        XmlMatchingWriter writer(expected);
        return XmlNode::Write(root.get(), writer, 0) == XML_OK && writer.matchedAll();
    };
    EXPECT_TRUE(matches(bytes));
    EXPECT_FALSE(matches(bytes.substr(0, bytes.size() - 1)));
    EXPECT_FALSE(matches(bytes + "\n"));
    EXPECT_FALSE(matches(""));
    for (size_t at = 0; at < bytes.size(); ++at) {
        std::string changed = bytes;
        changed[at] = static_cast<char>(changed[at] ^ 0x01);
        EXPECT_FALSE(matches(changed)) << at;
    }
}

TEST(XmlWriteTest, TheFirstWriterFailureEndsTheWrite) {
    std::unique_ptr<XmlNode> root = parse("<a><b><c>t</c></b><d/></a>");
    ASSERT_NE(root, nullptr);
    for (int failAt = 0; failAt < 9; ++failAt) {
        RecordingWriter writer(failAt);
        EXPECT_EQ(XmlNode::Write(root.get(), writer, 0), XML_IO_ERROR) << failAt;
        EXPECT_EQ(std::count(writer.text.begin(), writer.text.end(), '\n'), failAt) << failAt;
    }
    RecordingWriter writer(9);
    EXPECT_EQ(XmlNode::Write(root.get(), writer, 0), XML_OK);
}

TEST(XmlWriteTest, FileWriterWritesUtf8InBlocksAndReportsFailures) {
    std::u16string line = u"\u00e9\u20ac\U0001F600";
    line += static_cast<char16_t>(0xD800);  // unpaired
    {
        MemoryFile file;
        file.chunk = 1000;  // every block needs several partial writes
        XmlFileWriter writer(file);
        EXPECT_EQ(writer.WriteLine(line.c_str()), XML_OK);
        EXPECT_EQ(writer.WriteLine(nullptr), XML_OK);
        EXPECT_EQ(writer.Flush(), XML_OK);
        EXPECT_EQ(file.data, "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xEF\xBF\xBD\n");

        // Many lines reach the file in few writes, and all of them after the flush.
        file.data.clear();
        file.chunk = SIZE_MAX;
        file.writeCalls = 0;
        const std::u16string text(99, u'x');
        for (int i = 0; i < 10000; ++i)
            ASSERT_EQ(writer.WriteLine(text.c_str()), XML_OK);
        EXPECT_EQ(writer.Flush(), XML_OK);
        EXPECT_EQ(file.data.size(), 10000u * 100u);
        EXPECT_LT(file.writeCalls, 100);
    }
    {
        MemoryFile file;
        file.capacity = 150000;
        XmlFileWriter writer(file);
        const std::u16string text(99, u'x');
        int status = XML_OK;
        for (int i = 0; i < 10000 && status == XML_OK; ++i)
            status = writer.WriteLine(text.c_str());
        EXPECT_EQ(status, XML_IO_ERROR);
        EXPECT_EQ(writer.WriteLine(u"later"), XML_IO_ERROR);
        EXPECT_EQ(writer.Flush(), XML_IO_ERROR);
        EXPECT_EQ(file.data.size(), 150000u);  // what was written before the failure stays
    }
    {
        // A failure met only by the final flush is reported there.
        MemoryFile file;
        file.capacity = 3;
        XmlFileWriter writer(file);
        EXPECT_EQ(writer.WriteLine(u"abcdef"), XML_OK);
        EXPECT_EQ(writer.Flush(), XML_IO_ERROR);
    }
}

// A document of the kind the database holds, written through the file writer in small
// pieces, against tests/golden/xml_writer_document.xml: escapes ("&", "<", the ">" of
// "]]>" only), quotes left alone, non-ASCII text in UTF-8 (an unpaired surrogate as
// U+FFFD), empty elements, text with blanks and line ends of its own, mixed content,
// nesting, LF line ends.
TEST(XmlWriteTest, DocumentMatchesItsGoldenFile) {
    std::unique_ptr<XmlNode> root = parse(
        "<KRTHeaderSet><KRTHeader><Name>vxqkrt-base</Name><Version>1.2.3</Version>"
        "<Description>Tools &amp; libraries: \"base\" &lt;core&gt; a > b ]]&gt; ]]]&gt; "
        "'quoted'</Description>"
        "<Summary>caf\xC3\xA9 \xE2\x82\xAC \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80</Summary>"
        "<Selectable/><Empty></Empty>"
        "<PostInstall>cmd /c echo %WINDIR% &amp;&amp; exit 0</PostInstall>"
        "<Notes>first line\n  second line</Notes>"
        "<Mixed>before<Inner>x</Inner>after</Mixed>"
        "<Files><File><Name>C:\\Program Files\\Base\\bin</Name><Mode>40755</Mode></File>"
        "<File><Name>C:\\Program Files\\Base\\bin\\tool.exe</Name><Mode>100755</Mode>"
        "<SHASum>0123456789abcdef0123456789abcdef01234567</SHASum></File></Files>"
        "</KRTHeader><KRTHeader><Name>second</Name><Version>0.9</Version></KRTHeader>"
        "</KRTHeaderSet>");
    ASSERT_NE(root, nullptr);
    // What the parser trims away, a tree can still hold.
    std::u16string odd = u" spaced\ttext ";
    odd += static_cast<char16_t>(0xDC00);  // unpaired
    XmlNode* raw = XmlNode::AppendChild(XmlNode::FirstChild(root.get()), NodeElement, u"Raw");
    ASSERT_NE(XmlNode::AppendChild(raw, NodeText, odd.c_str()), nullptr);

    MemoryFile file;
    file.chunk = 7;
    std::vector<uint64_t> positions;
    {
        XmlFileWriter writer(file);
        ASSERT_EQ(WriteDocument(root.get(), writer, positions), XML_OK);
        ASSERT_EQ(writer.Flush(), XML_OK);
    }
    test_support::expectGolden("xml_writer_document.xml", file.data);

    // Each header's lines begin where WriteDocument says; the last position is the end
    // of the last header.
    ASSERT_EQ(positions.size(), 3u);
    for (size_t i = 0; i < 2; ++i)
        EXPECT_EQ(file.data.compare(positions[i], 13, "\t<KRTHeader>\n"), 0) << i;
    EXPECT_EQ(file.data.substr(positions[2]), "</KRTHeaderSet>\n");
}

// Deep and wide trees go without recursion: a recursive free or copy of these would
// exhaust the stack.
TEST(XmlNodeTest, HugeTreesAreCopiedAndFreed) {
    std::unique_ptr<XmlNode> wideTree = XmlNode::Create(NodeElement, u"KRTHeaderSet");
    for (int i = 0; i < 300000; ++i)
        ASSERT_NE(XmlNode::AppendChild(wideTree.get(), NodeElement, u"KRTHeader"), nullptr);
    std::unique_ptr<XmlNode> deepTree = XmlNode::Create(NodeElement, u"d");
    XmlNode* at = deepTree.get();
    for (int i = 0; i < 300000; ++i)
        at = XmlNode::AppendChild(at, NodeElement, u"d");
    ASSERT_NE(XmlNode::AppendChild(at, NodeText, u"leaf"), nullptr);

    std::unique_ptr<XmlNode> copy = XmlNode::Clone(deepTree.get());
    ASSERT_NE(copy, nullptr);
    int depth = 0;
    const XmlNode* node = copy.get();
    for (; XmlNode::Type(node) == NodeElement; node = XmlNode::FirstChild(node))
        ++depth;
    EXPECT_EQ(depth, 300001);
    EXPECT_EQ(narrow(XmlNode::Text(node)), "leaf");
    copy.reset();
    deepTree.reset();
    wideTree.reset();
}

class XmlLoadTest : public test_support::MachineTest {
  protected:
    // Writes `bytes` to C:\doc.xml and opens it for reading at `offset`.
    std::unique_ptr<host::File> openWith(const std::string& bytes, int64_t offset = 0) {
        test_support::writeHostFile(onDriveC("doc.xml"), bytes);
        const host::OpenMode mode = host::OpenMode::readOnly();
        std::unique_ptr<host::File> file;
        EXPECT_EQ(host::openFile(u"C:\\doc.xml", mode, host::Share::DenyNone, file), 0);
        if (file) {
            EXPECT_EQ(file->seek(offset, host::Whence::Begin, nullptr), 0);
        }
        return file;
    }
    static int64_t positionOf(host::File& file) {
        int64_t position = -1;
        EXPECT_EQ(file.seek(0, host::Whence::Current, &position), 0);
        return position;
    }
};

TEST_F(XmlLoadTest, StopsBehindTheRootLineAndSkipsLeadingComments) {
    const std::string payload("\x1f\x8b\x08\x00\n</H>\n\xff\x00 rest", 16);
    static const struct {
        const char* prefix;    // bytes before the load starts (the offset)
        const char* document;  // read by the load
        const char* value;     // Find(root, "N/*")
    } cases[] = {
        {"", "<H>\n<N>v</N>\n</H>\n", "v"},
        {"", ";DSASIG KRTA 1 2\n; more\n<H><N>v</N></H>\n", "v"},
        {"", "<H><N>v</N></H>  \n", "v"},  // the rest of the end tag's line is read too
        {"", "<H><N>v</N></H>", "v"},      // no LF: the document ends with the file
        {"junk ahead;", "\r\n<H>\r\n<N>v</N>\r\n</H>\r\n", "v"},
        // After the first other line, ";" is ordinary content.
        {"", "<H>\n;x\n<N>v</N></H>\n", "v"},
    };
    for (const auto& c : cases) {
        const std::string document = c.document;
        const bool hasNewline = document.back() == '\n';
        const std::string after = hasNewline ? payload : "";
        std::unique_ptr<host::File> file =
            openWith(c.prefix + document + after, static_cast<int64_t>(std::strlen(c.prefix)));
        ASSERT_NE(file, nullptr);
        XmlDocumentBuilder builder;
        ASSERT_EQ(builder.LoadFromDescriptor(*file), XML_OK) << document;
        EXPECT_EQ(positionOf(*file), static_cast<int64_t>(std::strlen(c.prefix) + document.size()))
            << document;
        char buffer[32] = {};
        size_t done = 0;
        ASSERT_EQ(file->read(buffer, sizeof buffer, done), 0);
        EXPECT_EQ(std::string(buffer, done), after) << document;
        std::unique_ptr<XmlNode> root = builder.Finish();
        EXPECT_EQ(narrow(XmlNode::Text(XmlNode::Find(root.get(), u"N/*"))), c.value) << document;
    }
}

TEST_F(XmlLoadTest, SemicolonLineAfterTheFirstLineIsContent) {
    std::unique_ptr<host::File> file = openWith("<H>\n;x\n</H>\n");
    ASSERT_NE(file, nullptr);
    XmlDocumentBuilder builder;
    ASSERT_EQ(builder.LoadFromDescriptor(*file), XML_OK);
    std::unique_ptr<XmlNode> root = builder.Finish();
    EXPECT_EQ(narrow(XmlNode::Text(XmlNode::Find(root.get(), u"*"))), ";x");
}

TEST_F(XmlLoadTest, LongLinesAndLargeDocuments) {
    // A comment line far over the piece size is skipped whole; a long value on one line
    // arrives in pieces and ends up whole.
    const std::string value(5000, 'v');
    const std::string comment = ";" + std::string(3000, 'c') + "\n";
    std::string document = comment + "<H><D>" + value + "</D>\n<Set>\n";
    for (int i = 0; i < 3000; ++i)
        document += "<KRTHeader><Name>p" + std::to_string(i) + "</Name></KRTHeader>\n";
    document += "</Set></H>\n";
    std::unique_ptr<host::File> file = openWith(document + "PAYLOAD");
    ASSERT_NE(file, nullptr);
    XmlDocumentBuilder builder;
    ASSERT_EQ(builder.LoadFromDescriptor(*file), XML_OK);
    EXPECT_EQ(positionOf(*file), static_cast<int64_t>(document.size()));
    std::unique_ptr<XmlNode> root = builder.Finish();
    EXPECT_EQ(narrow(XmlNode::Text(XmlNode::Find(root.get(), u"D/*"))), value);
    XmlNodeTable table(97);
    EXPECT_EQ(XmlNode::IndexChildren(XmlNode::Find(root.get(), u"Set"), table, u"Name/*"), XML_OK);
    EXPECT_EQ(table.count(), 3000);
}

TEST_F(XmlLoadTest, RootClosedInsideALongLineStopsAfterItsPiece) {
    // Lines are read in pieces of at most 1023 bytes; the load stops behind the piece in
    // which the root element closed, whatever follows on the same line.
    const std::string line = "<H>v</H>" + std::string(2000, ' ') + "\n";
    std::unique_ptr<host::File> file = openWith(line + "PAY");
    ASSERT_NE(file, nullptr);
    XmlDocumentBuilder builder;
    ASSERT_EQ(builder.LoadFromDescriptor(*file), XML_OK);
    EXPECT_EQ(positionOf(*file), 1023);
    EXPECT_EQ(narrow(XmlNode::Text(XmlNode::Find(builder.Finish().get(), u"*"))), "v");

    // Junk without any line end is rejected at its first piece.
    file = openWith("not xml " + std::string(4000000, 'x'));
    ASSERT_NE(file, nullptr);
    XmlDocumentBuilder junk;
    EXPECT_EQ(junk.LoadFromDescriptor(*file), XML_PARSE_ERROR);
    EXPECT_LE(positionOf(*file), 64 * 1024 + 1023);  // read no further than one chunk
}

TEST_F(XmlLoadTest, HugeNestingStopsTheLoadAtTheLimit) {
    // 100,000 levels, one per line: the load gives up within its first read instead of
    // parsing (and building) the whole tower.
    std::string document;
    for (int i = 0; i < 100000; ++i)
        document += "<e>\n";
    std::unique_ptr<host::File> file = openWith(document);
    ASSERT_NE(file, nullptr);
    XmlDocumentBuilder builder;
    EXPECT_EQ(builder.LoadFromDescriptor(*file), XML_PARSE_ERROR);
    EXPECT_LE(positionOf(*file), 64 * 1024 + 1023);
    EXPECT_EQ(builder.Finish(), nullptr);
}

TEST_F(XmlLoadTest, FailuresAndUnfinishedDocuments) {
    {
        std::unique_ptr<host::File> file = openWith("<H>\n<N>v</N>\n");
        XmlDocumentBuilder builder;
        EXPECT_EQ(builder.LoadFromDescriptor(*file), XML_OK);
        EXPECT_EQ(builder.Finish(), nullptr);
    }
    {
        std::unique_ptr<host::File> file = openWith("");
        XmlDocumentBuilder builder;
        EXPECT_EQ(builder.LoadFromDescriptor(*file), XML_OK);
        EXPECT_EQ(builder.Finish(), nullptr);
    }
    {
        std::unique_ptr<host::File> file = openWith("<H>\n</X>\n");
        XmlDocumentBuilder builder;
        EXPECT_EQ(builder.LoadFromDescriptor(*file), XML_PARSE_ERROR);
        EXPECT_EQ(builder.Finish(), nullptr);
    }
    {
        MemoryFile file;
        file.data = "<H></H>\n";
        file.readError = true;
        XmlDocumentBuilder builder;
        EXPECT_EQ(builder.LoadFromDescriptor(file), XML_IO_ERROR);
    }
}

// A tree written and loaded again is the same tree, and writing it again gives the
// same bytes.
TEST_F(XmlLoadTest, WrittenDocumentsLoadBackUnchanged) {
    std::unique_ptr<XmlNode> original = parse(
        "<KRTHeaderSet><KRTHeader><Name>pkg</Name><Description>a &amp; b &lt;c&gt; ]]&gt;"
        "\n second line</Description><Selectable/><Files><File><Name>bin\\t.exe</Name>"
        "<Mode>100644</Mode></File></Files></KRTHeader><KRTHeader><Name>q</Name>"
        "</KRTHeader></KRTHeaderSet>");
    ASSERT_NE(original, nullptr);
    const host::OpenMode mode = host::OpenMode::createOrTruncate(0666);
    {
        std::unique_ptr<host::File> out;
        ASSERT_EQ(host::openFile(u"C:\\db.xml", mode, host::Share::DenyAll, out), 0);
        XmlFileWriter writer(*out);
        ASSERT_EQ(XmlNode::Write(original.get(), writer, 0), XML_OK);
        ASSERT_EQ(writer.Flush(), XML_OK);
    }
    const std::string bytes = test_support::readHostFile(onDriveC("db.xml"));
    EXPECT_EQ(bytes, written(original.get()));
    EXPECT_EQ(bytes.find('\r'), std::string::npos);

    std::unique_ptr<host::File> in = openWith(bytes);
    ASSERT_NE(in, nullptr);
    XmlDocumentBuilder builder;
    ASSERT_EQ(builder.LoadFromDescriptor(*in), XML_OK);
    std::unique_ptr<XmlNode> loaded = builder.Finish();
    ASSERT_NE(loaded, nullptr);
    EXPECT_EQ(written(loaded.get()), bytes);
    EXPECT_EQ(narrow(XmlNode::Text(XmlNode::Find(loaded.get(), u"KRTHeader/Description/*"))),
              "a & b <c> ]]>\n second line");
}

}  // namespace

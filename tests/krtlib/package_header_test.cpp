/*
 * Exercises PackageHeader as a view over a parsed XML element: loading it from a file, reading and
 * setting its values, turning its lists into records, and deciding who owns the element. Documents
 * reach a header either through a file on the test machine's drive C or through parse, whose tree
 * headerOf hands over with Take. Results are compared as narrow strings or as the lines the XML
 * writer produces. The tests that need the drive or the environment use the fixture, and the
 * others run without it.
 */
#include "krtlib/package_header.h"

#include <gtest/gtest.h>

#include <climits>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>

#include "common/xml_document_builder.h"
#include "common/xml_writer.h"
#include "host/file_system.h"
#include "host/text_encoding.h"
#include "krtlib/result_codes.h"
#include "tests/support/test_root.h"

namespace {

// Shows a null pointer as "(none)", so that an expectation can tell a missing value from one that
// is present but empty.
std::string narrow(const char16_t* text) {
    return text ? host::wideToAnsi(text) : std::string("(none)");
}

// The record fields are WideString objects and have no null state here: a field that was not given
// shows as "", not as "(none)".
std::string narrow(const WideString& text) {
    return host::wideToAnsi(text.view());
}

// Collects written lines, each followed by "\n".
class TextWriter : public XmlLineWriter {
  public:
    // Answers XML_OK for each line, so a failure seen by written comes from the element walk and
    // not from this sink.
    int WriteLine(const char16_t* line) override {
        text += narrow(line) + "\n";
        return XML_OK;
    }
    std::string text;
};

// Writes from level 0, so the root has no indent and each level below it adds one TAB; the
// expected strings in the tests count on that.
std::string written(const PackageHeader& header) {
    TextWriter writer;
    EXPECT_EQ(XmlNode::Write(header.GetElement(), writer, 0), XML_OK);
    return writer.text;
}

// A header element parsed from `document`, not owned by any header object.
std::unique_ptr<XmlNode> parse(const std::string& document) {
    XmlDocumentBuilder builder;
    // A rejected document is reported but does not stop the helper, because EXPECT lets it go on
    // to Finish. Tests that go on to use the tree directly check it for null themselves.
    EXPECT_EQ(builder.Feed(document.data(), document.size()), XML_OK) << document;
    return builder.Finish();
}

// A header that owns the parsed `document`.
std::unique_ptr<PackageHeader> headerOf(const std::string& document) {
    auto header = std::make_unique<PackageHeader>();
    // Take receives the tree by unique_ptr, so the parsed element lives as long as the header
    // returned here and the caller has nothing else to keep.
    header->Take(parse(document));
    return header;
}

class PackageHeaderFileTest : public test_support::MachineTest {
  protected:
    std::unique_ptr<host::File> openC(const std::u16string& path) {
        std::unique_ptr<host::File> file;
        // Share::DenyNone and read-only mode are enough, since the tests only read. A failed open
        // is recorded here without ending the test, so the caller has to check the pointer before
        // using it.
        EXPECT_EQ(host::openFile(path, host::OpenMode::readOnly(), host::Share::DenyNone, file), 0);
        return file;
    }
};

// The line starting with ";" in front of the root is skipped, blanks around text are trimmed ("
// pkg " reads as "pkg"), and the bytes behind the closing tag are not taken for XML.
TEST_F(PackageHeaderFileTest, LoadsFromAPathOnDriveC) {
    std::filesystem::create_directories(onDriveC("pkgs"));
    test_support::writeHostFile(onDriveC("pkgs/a.pkg"),
                                ";DSASIG KRTA 12 34\n<KRTHeader>\n <Name> pkg </Name>\n"
                                " <Version>1.2</Version>\n</KRTHeader>\n\x1f\x8b payload");
    PackageHeader header(u"C:\\pkgs\\a.pkg");
    EXPECT_EQ(header.status(), KRT_ERR_OK);
    EXPECT_TRUE(header.IsOwned());
    EXPECT_EQ(narrow(header.GetName()), "pkg");
    EXPECT_EQ(narrow(header.GetVersion()), "1.2");

    // A file that cannot be opened is KRT_ERR_IO, distinct from a corrupt one. The header then has
    // no element, yet its getters may still be called and answer null.
    PackageHeader missing(u"C:\\pkgs\\none.pkg");
    EXPECT_EQ(missing.status(), KRT_ERR_IO);
    EXPECT_EQ(missing.GetElement(), nullptr);
    EXPECT_EQ(missing.GetName(), nullptr);
}

TEST_F(PackageHeaderFileTest, LeavesTheFileJustBehindTheDocument) {
    // The payload must start at the byte after the newline that follows the closing tag, so a
    // reader can go on from the same file object. The comment line in front counts towards that
    // offset, which makes it the size of the whole string.
    const std::string document = ";comment\n<KRTBundle>\n<Name>b</Name>\n</KRTBundle>\n";
    test_support::writeHostFile(onDriveC("b.pkg"), document + "\x1f\x8b\x08 payload");
    std::unique_ptr<host::File> file = openC(u"C:\\b.pkg");
    ASSERT_NE(file, nullptr);
    PackageHeader header(*file);
    EXPECT_EQ(header.status(), KRT_ERR_OK);
    // Any root element is accepted.
    EXPECT_EQ(narrow(XmlNode::Text(header.GetElement())), "KRTBundle");
    // Starts at a value no file position can have, so a seek that reports success without storing
    // a position would be noticed.
    int64_t position = -1;
    ASSERT_EQ(file->seek(0, host::Whence::Current, &position), 0);
    EXPECT_EQ(position, static_cast<int64_t>(document.size()));
}

TEST_F(PackageHeaderFileTest, BrokenDocuments) {
    // Cut short before the root closes: corrupt, with an empty KRTHeader element.
    test_support::writeHostFile(onDriveC("cut.pkg"), "<KRTHeader>\n<Name>pkg</Name>\n<Files>");
    // The parser finds no error in what it was given, but the root is still open at the end of the
    // file. The Name already read is dropped with the rest, so no half-read header can be used by
    // mistake.
    PackageHeader cut(u"C:\\cut.pkg");
    EXPECT_EQ(cut.status(), KRT_ERR_CORRUPT);
    EXPECT_EQ(written(cut), "<KRTHeader>\n</KRTHeader>\n");
    EXPECT_EQ(cut.GetName(), nullptr);

    // Rejected by the parser: corrupt, with no element at all.
    test_support::writeHostFile(onDriveC("bad.pkg"), "<KRTHeader>\n</Name>\n");
    PackageHeader bad(u"C:\\bad.pkg");
    EXPECT_EQ(bad.status(), KRT_ERR_CORRUPT);
    EXPECT_EQ(bad.GetElement(), nullptr);
    // Without an element the getters fall back to neutral answers: size 0, restartable, matching
    // the platform, and an empty file list without an error. Callers must therefore look at
    // status() to learn that the load failed.
    EXPECT_EQ(bad.GetFileSize(), 0);
    EXPECT_TRUE(bad.IsRestartable());
    EXPECT_TRUE(bad.MatchesPlatform());
    FileEntryList files;
    EXPECT_EQ(bad.GetFiles(files), KRT_ERR_OK);
    // A setter has nothing to write into here and reports that with a nonzero result.
    EXPECT_EQ(bad.SetFileSize(1), 1);
}

TEST(PackageHeaderTest, ValuesAndFlags) {
    // Element names are matched without regard to case and the first match wins, so "name" hides
    // the later "Name". An empty Version element reads as null, the same as a missing one, while a
    // flag such as selectable counts by its mere presence.
    auto header = headerOf(
        "<KRTHeader><name>first</name><Name>second</Name><Version/>"
        "<Description> Tools &amp; more </Description><Filename>C:\\a.pkg</Filename>"
        "<PostInstall>run.bat /q</PostInstall><selectable/><UnRestartable/></KRTHeader>");
    EXPECT_EQ(narrow(header->GetName()), "first");
    EXPECT_EQ(narrow(header->GetVersion()), "(none)");
    EXPECT_EQ(narrow(header->GetDescription()), "Tools & more");
    EXPECT_EQ(narrow(header->GetFilename()), "C:\\a.pkg");
    EXPECT_EQ(narrow(header->GetValue(u"PostInstall")), "run.bat /q");
    EXPECT_EQ(narrow(header->GetValue(u"PreRemove")), "(none)");
    EXPECT_TRUE(header->IsSelectable());
    EXPECT_FALSE(header->IsLocalizable());
    EXPECT_FALSE(header->IsRestartable());  // present without content

    // A default-constructed header is not the same as a failed one: it has an empty KRTHeader
    // element and status OK, so it can be filled with the setters.
    PackageHeader empty;
    EXPECT_EQ(empty.status(), KRT_ERR_OK);
    EXPECT_EQ(written(empty), "<KRTHeader>\n</KRTHeader>\n");
    EXPECT_FALSE(empty.IsSelectable());
    EXPECT_TRUE(empty.IsRestartable());
    EXPECT_EQ(empty.GetName(), nullptr);
}

TEST(PackageHeaderTest, FileSizeIsReadInDecimal) {
    // Leading blanks and a sign are accepted and reading stops at the first character that is not
    // a decimal digit: "12abc" gives 12, and "0x10" gives 0 because it stops at the x. Values
    // outside 32 bits are held at the nearest limit instead of wrapping.
    static const struct {
        const char* value;  // null: no FileSize element
        int32_t expected;
    } cases[] = {
        {nullptr, 0},
        {"1234", 1234},
        {" \t+42", 42},
        {"-7", -7},
        {"12abc", 12},
        {"abc", 0},
        {"0x10", 0},
        {"99999999999", INT_MAX},
        {"-99999999999", INT_MIN},
    };
    for (const auto& c : cases) {
        const std::string document =
            c.value ? std::string("<KRTHeader><FileSize>") + c.value + "</FileSize></KRTHeader>"
                    : "<KRTHeader/>";
        EXPECT_EQ(headerOf(document)->GetFileSize(), c.expected) << document;
    }
}

TEST(PackageHeaderTest, SettersReplaceOrAppendAtTheEnd) {
    auto header = headerOf("<KRTHeader><FileSize>1</FileSize><Name>p</Name></KRTHeader>");
    // FileSize exists, so its text is replaced where it stands, in front of Name. Filename does
    // not exist yet and goes behind the last child. The order matters because headers are written
    // out in the order of their children.
    EXPECT_EQ(header->SetFileSize(-20), 0);
    EXPECT_EQ(header->SetFilename(u"C:\\p.pkg"), 0);
    EXPECT_EQ(written(*header),
              "<KRTHeader>\n\t<FileSize>\n\t\t-20\n\t</FileSize>\n\t<Name>\n\t\tp\n\t</Name>\n"
              "\t<Filename>\n\t\tC:\\p.pkg\n\t</Filename>\n</KRTHeader>\n");
    // An element without text gets one.
    auto bare = headerOf("<KRTHeader><filesize/></KRTHeader>");
    // The element found as "filesize" keeps its own spelling when it is written; a second,
    // differently spelled FileSize is not added. The value is the largest that an int32_t holds.
    EXPECT_EQ(bare->SetFileSize(2147483647), 0);
    EXPECT_EQ(bare->GetFileSize(), 2147483647);
    EXPECT_EQ(written(*bare),
              "<KRTHeader>\n\t<filesize>\n\t\t2147483647\n\t</filesize>\n</KRTHeader>\n");
}

TEST(PackageHeaderTest, Dependencies) {
    auto header = headerOf(
        "<KRTHeader><Dependencies>"
        "<Dependency><Name>a</Name><Version>1.0+</Version></Dependency>"
        "<Dependency><Version>2</Version><Slave/></Dependency>"
        "<Dependency><Name>c</Name><Slave/></Dependency>"
        "</Dependencies></KRTHeader>");
    // The second record has no Name, so the call reports corrupt, but the records before and after
    // it are still delivered: two out of three. Version is optional and comes back empty, and
    // Slave is true when its element is present.
    DependencyEntryList list;
    EXPECT_EQ(header->GetDependencies(list), KRT_ERR_CORRUPT);
    ASSERT_EQ(list.count(), 2);
    EXPECT_EQ(narrow(list.get(0)->Name), "a");
    EXPECT_EQ(narrow(list.get(0)->Version), "1.0+");
    EXPECT_FALSE(list.get(0)->Slave);
    EXPECT_EQ(narrow(list.get(1)->Name), "c");
    EXPECT_EQ(narrow(list.get(1)->Version), "");
    EXPECT_TRUE(list.get(1)->Slave);

    // No list: nothing and no error; records are appended behind what is there.
    EXPECT_EQ(PackageHeader().GetDependencies(list), KRT_ERR_OK);
    // The child is called D, not Dependency: the records are recognised by their place in the
    // list, and the element name of an entry does not matter.
    EXPECT_EQ(headerOf("<KRTHeader><Dependencies><D><Name>d</Name></D></Dependencies></KRTHeader>")
                  ->GetDependencies(list),
              KRT_ERR_OK);
    ASSERT_EQ(list.count(), 3);
    EXPECT_EQ(narrow(list.get(2)->Name), "d");
}

TEST(PackageHeaderTest, LanguagesAndLanguageDependencies) {
    auto header = headerOf(
        "<KRTHeader><Languages>"
        "<Language><LangTag>de</LangTag><Name>tool</Name><Version>2.1</Version></Language>"
        "<Language><LangTag>fr</LangTag><Name>lib</Name></Language>"
        "</Languages></KRTHeader>");
    LanguageEntryList languages;
    EXPECT_EQ(header->GetLanguages(languages), KRT_ERR_OK);
    ASSERT_EQ(languages.count(), 2);
    EXPECT_EQ(narrow(languages.get(0)->LangTag), "de");
    EXPECT_EQ(narrow(languages.get(1)->Version), "");

    // Each language entry is turned into a dependency on its Name and Version, with Slave set
    // although the document has no Slave element. The LangTag does not appear in the result.
    DependencyEntryList dependencies;
    EXPECT_EQ(header->GetLanguageDependencies(dependencies), KRT_ERR_OK);
    ASSERT_EQ(dependencies.count(), 2);
    EXPECT_EQ(narrow(dependencies.get(0)->Name), "tool");
    EXPECT_EQ(narrow(dependencies.get(0)->Version), "2.1");
    EXPECT_TRUE(dependencies.get(0)->Slave);
    EXPECT_EQ(narrow(dependencies.get(1)->Name), "lib");
    EXPECT_TRUE(dependencies.get(1)->Slave);

    // One entry without a LangTag: the language dependencies give nothing at all.
    auto broken = headerOf(
        "<KRTHeader><Languages><L><LangTag>de</LangTag><Name>a</Name></L>"
        "<L><Name>b</Name></L><L><LangTag>fr</LangTag><Name/></L></Languages></KRTHeader>");
    // The second entry lacks a LangTag and the third has an empty Name, which counts as missing,
    // so one of three is left. GetLanguages keeps that one, while the call below drops it too.
    LanguageEntryList some;
    EXPECT_EQ(broken->GetLanguages(some), KRT_ERR_CORRUPT);
    EXPECT_EQ(some.count(), 1);
    DependencyEntryList none;
    EXPECT_EQ(broken->GetLanguageDependencies(none), KRT_ERR_CORRUPT);
    EXPECT_EQ(none.count(), 0);
}

TEST(PackageHeaderTest, Predecessors) {
    auto header = headerOf(
        "<KRTHeader><Predecessors><P><Name>old</Name></P><P><Name></Name></P>"
        "<P><Name>older</Name></P></Predecessors></KRTHeader>");
    WideStringList names;
    // An entry whose Name is empty makes the result corrupt, but the names on both sides of it are
    // kept in document order.
    EXPECT_EQ(header->GetPredecessors(names), KRT_ERR_CORRUPT);
    ASSERT_EQ(names.count(), 2);
    EXPECT_EQ(narrow(names.get(0)), "old");
    EXPECT_EQ(narrow(names.get(1)), "older");
}

TEST(PackageHeaderTest, FilesAndTheirModes) {
    static const struct {
        const char* mode;  // null: no Mode element
        int32_t expected;  // the octal digits read by hand
    } cases[] = {
        {nullptr, 0},      {"644", 420},  // 6*64 + 4*8 + 4
        {"100644", 33188},                // 0100000 + 0644
        {"40755", 16877},                 // 040000 + 0755
        {" -17", -15},     {"758", 61},   // reading stops at the 8: 7*8 + 5
        {"", 0},
    };
    for (const auto& c : cases) {
        // Null leaves out the Mode element and "" makes an empty one; both must read as 0 without
        // making the file entry corrupt.
        const std::string mode = c.mode ? std::string("<Mode>") + c.mode + "</Mode>" : "";
        auto header = headerOf("<KRTHeader><Files><File><Name>bin\\a.exe</Name>" + mode +
                               "</File></Files></KRTHeader>");
        FileEntryList files;
        EXPECT_EQ(header->GetFiles(files), KRT_ERR_OK) << mode;
        ASSERT_EQ(files.count(), 1) << mode;
        EXPECT_EQ(files.get(0)->Mode, c.expected) << mode;
        EXPECT_EQ(narrow(files.get(0)->SHASum), "") << mode;
    }
    auto header = headerOf(
        "<KRTHeader><Files><File><Name>a</Name><SHASum>da39a3ee5e6b4b0d3255bfef95601890afd80709"
        "</SHASum></File><File><Mode>644</Mode></File></Files></KRTHeader>");
    FileEntryList files;
    // Name is what a file entry cannot do without: the second one has a mode but no name and is
    // left out, while the first is kept without a Mode.
    EXPECT_EQ(header->GetFiles(files), KRT_ERR_CORRUPT);
    ASSERT_EQ(files.count(), 1);
    EXPECT_EQ(narrow(files.get(0)->SHASum), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
}

TEST_F(PackageHeaderFileTest, PlatformMatch) {
    // Set before the HostConfig is constructed, because the table below is written for the
    // platform that results from it.
    environment_.set("VXQKRT_WINVER", "nt-5.0");
    HostConfig host;  // "win-nt-5.0-i386"
    ASSERT_EQ(host.status(), KRT_ERR_OK);
    static const struct {
        const char* platforms;  // the Platforms element, "" for none
        bool expected;
    } cases[] = {
        {"", true},
        {"<Platforms/>", false},
        {"<Platforms><P/><P></P></Platforms>", false},
        {"<Platforms><P>win-9x-95-i386</P></Platforms>", false},
        {"<Platforms><P/><P>win-9x-*-*</P><P>win-nt-5.0-i386</P></Platforms>", true},
        {"<Platforms><P>win-nt-4+.0-*</P></Platforms>", true},
        {"<platforms><P>*-*-*-*</P></platforms>", true},
    };
    for (const auto& c : cases) {
        // A header without Platforms fits everywhere, but a list that is present and has no usable
        // entry fits nowhere. Otherwise one matching entry is enough, wherever it stands. In
        // "win-nt-4+.0-*" the "4+" accepts the 5 of 5.0 and the "*" accepts i386.
        auto header = headerOf(std::string("<KRTHeader>") + c.platforms + "</KRTHeader>");
        EXPECT_EQ(header->MatchesPlatform(host), c.expected) << c.platforms;
    }
}

TEST(PackageHeaderTest, ElementOwnership) {
    std::unique_ptr<XmlNode> set = parse(
        "<KRTHeaderSet><KRTHeader><Name>a</Name></KRTHeader><KRTHeader><Name>b</Name>"
        "</KRTHeader></KRTHeaderSet>");
    ASSERT_NE(set, nullptr);
    // A plain pointer into the tree owned by set; it is kept to check later that the same node is
    // still in its place.
    XmlNode* second = XmlNode::NextSibling(XmlNode::FirstChild(set.get()));
    {
        // A reference leaves the element to its tree.
        PackageHeader reference(second);
        EXPECT_FALSE(reference.IsOwned());
        EXPECT_EQ(narrow(reference.GetName()), "b");

        // A copy owns a clone: changing it leaves the tree alone.
        PackageHeader copy(reference);
        EXPECT_TRUE(copy.IsOwned());
        EXPECT_EQ(copy.SetFileSize(5), 0);
        EXPECT_EQ(reference.GetFileSize(), 0);
        EXPECT_EQ(copy.GetFileSize(), 5);

        // Attach points the reference at another node of the same tree. Reset then gives it an
        // empty element of its own, so the name is gone from the header but not from the tree, as
        // the checks after the block show.
        reference.Attach(XmlNode::FirstChild(set.get()));
        EXPECT_EQ(narrow(reference.GetName()), "a");
        EXPECT_EQ(reference.Reset(), KRT_ERR_OK);
        EXPECT_TRUE(reference.IsOwned());
        EXPECT_EQ(reference.GetName(), nullptr);
    }
    // The tree is intact after the headers that referred into it are gone.
    EXPECT_EQ(narrow(XmlNode::Text(XmlNode::Find(set.get(), u"KRTHeader/Name/*"))), "a");
    EXPECT_EQ(XmlNode::NextSibling(XmlNode::FirstChild(set.get())), second);

    PackageHeader header(second);
    // Detach takes the node out of set and hands over its ownership, so the header that merely
    // referred to it becomes its owner. After Release there is no element, and unlike after a
    // failed load the status is still OK.
    header.Take(XmlNode::Detach(second));
    EXPECT_TRUE(header.IsOwned());
    EXPECT_EQ(narrow(header.GetName()), "b");
    header.Release();
    EXPECT_EQ(header.GetElement(), nullptr);
    EXPECT_EQ(header.status(), KRT_ERR_OK);
    EXPECT_EQ(header.GetName(), nullptr);
}

}  // namespace

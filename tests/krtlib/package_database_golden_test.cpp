// The bytes of the installed-package database against tests/golden: the KRTHeaderSet
// document in UTF-8, one TAB per level, LF line ends, headers in the order they were
// added, whether they were built in memory or loaded from the file.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "common/xml_document_builder.h"
#include "krtlib/package_database.h"
#include "tests/support/golden.h"
#include "tests/support/test_root.h"

namespace {

// Headers as the installer records them: the package file's name and size, files with
// their modes and sums, dependencies, a language pack, scripts, an empty element, text that
// needs escapes, non-ASCII text.
const char kHeaders[] =
    "<KRTHeaderSet>"
    "<KRTHeader><Name>vxqkrt-base</Name><Version>1.2.3</Version>"
    "<Description>Tools &amp; libraries &lt;core&gt; ]]&gt; caf\xC3\xA9 \xE2\x82\xAC "
    "\xE6\x97\xA5\xE6\x9C\xAC</Description>"
    "<Filename>C:\\Temp\\vxqkrt-base.krt</Filename><FileSize>2048</FileSize><Selectable/>"
    "<PostInstall>cmd /c echo %WINDIR% &gt; C:\\log.txt</PostInstall>"
    "<Files><File><Name>C:\\Program Files\\Base</Name><Mode>40755</Mode></File>"
    "<File><Name>C:\\Program Files\\Base\\tool.exe</Name>"
    "<SHASum>0123456789abcdef0123456789abcdef01234567</SHASum><Mode>100755</Mode></File>"
    "</Files><Devices><Device>USB\\VID_1234</Device></Devices></KRTHeader>"
    "<KRTHeader><Name>tools</Name><Version>2.0</Version>"
    "<Dependencies><Dependency><Name>vxqkrt-base</Name><Version>1.2</Version></Dependency>"
    "</Dependencies><Files></Files></KRTHeader>"
    "<KRTHeader><Name>obsolete</Name><Version>0.1</Version><Files/></KRTHeader>"
    "<KRTHeader><Name>tools-de</Name><Version>2.0</Version>"
    "<Languages><Language><LangTag>de</LangTag><Name>tools</Name><Version>2.0</Version>"
    "</Language></Languages><Description>Werkzeuge f\xC3\xBCr alle</Description><Files/>"
    "</KRTHeader>"
    "</KRTHeaderSet>";

// The root of the document `xml`; null when it does not parse.
std::unique_ptr<XmlNode> parse(const char* xml) {
    XmlDocumentBuilder builder;
    if (builder.Feed(xml, std::char_traits<char>::length(xml)) != XML_OK)
        return nullptr;
    return builder.Finish();
}

class PackageDatabaseGoldenTest : public test_support::MachineTest {
  protected:
    void SetUp() override {
        MachineTest::SetUp();
        std::filesystem::create_directories(onDriveC("WINDOWS"));
    }

    std::string database() const {
        return test_support::readHostFile(onDriveC("WINDOWS/vxqkrt.db"));
    }

    OperationLock lock_;  // a witness only: these tests run alone
};

// A database built in memory (one header taken out again) and saved; then loaded again
// through its index (the headers left alone go out as the lines they were read from),
// changed and saved once more.
TEST_F(PackageDatabaseGoldenTest, SavedDatabasesMatchTheirGoldenFiles) {
    std::unique_ptr<XmlNode> headers = parse(kHeaders);
    ASSERT_NE(headers, nullptr);
    {
        PackageDatabase db(lock_);
        for (XmlNode* e = XmlNode::FirstChild(headers.get()); e; e = XmlNode::NextSibling(e)) {
            ASSERT_EQ(db.AddHeader(PackageHeader(e)), 0);
        }
        PackageHeader taken;
        ASSERT_EQ(db.TakeByName(u"obsolete", taken), 0);
        ASSERT_EQ(db.Commit(), 0);
    }
    test_support::expectGolden("package_database.db", database());
    // The next load goes through the index the first operation left.
    ASSERT_TRUE(std::filesystem::exists(root_ + "/cache/vxqkrt.idx"));

    {
        PackageDatabase db(lock_);
        ASSERT_EQ(db.status(), 0);
        ASSERT_EQ(db.RemoveByName(u"tools-de"), 0);
        // As a header read from a package file is added: its file's name and size last.
        PackageHeader late;
        late.Take(parse("<KRTHeader><Name>late</Name><Version>1.0</Version><Files/></KRTHeader>"));
        ASSERT_EQ(late.SetFilename(u"C:\\Temp\\late.krt"), 0);
        ASSERT_EQ(late.SetFileSize(512), 0);
        ASSERT_EQ(db.AddHeader(late), 0);
        ASSERT_EQ(db.Commit(), 0);
    }
    test_support::expectGolden("package_database_changed.db", database());
}

}  // namespace

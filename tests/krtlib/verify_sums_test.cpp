// Verify with the two sums of a file entry: the SHA-256 sum decides where the header has
// one, the SHA-1 sum elsewhere, and the database and its index keep both.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/xml_document_builder.h"
#include "host/text_encoding.h"
#include "krtlib/krt_manager.h"
#include "krtlib/result_codes.h"
#include "tests/support/shell.h"
#include "tests/support/test_root.h"

namespace {

namespace fs = std::filesystem;
using test_support::shell;

class VerifySumsTest : public test_support::MachineTest {
  protected:
    void SetUp() override {
        MachineTest::SetUp();
        fs::create_directories(onDriveC("WINDOWS"));
        fs::create_directories(onDriveC("Pkg"));
        ASSERT_EQ(lock_.acquire(), KRT_ERR_OK);
    }
    void TearDown() override {
        (void)lock_.release();
        MachineTest::TearDown();
    }

    // The sum that sha1sum or sha256sum (`tool`) gives of `content`.
    std::string sum(const std::string& tool, const std::string& content) {
        test_support::writeHostFile(hostPath("sum.bin"), content);
        const std::string line = shell(tool + " '" + hostPath("sum.bin") + "'");
        return line.substr(0, line.find(' '));
    }

    // Saves the package `xml` as the only one of the database, as an install does.
    void record(const std::string& xml) {
        XmlDocumentBuilder builder;
        ASSERT_EQ(builder.Feed(xml.data(), xml.size()), XML_OK);
        PackageHeader header;
        header.Take(builder.Finish());
        PackageDatabase database(lock_);
        ASSERT_EQ(database.AddHeader(header), KRT_ERR_OK);
        ASSERT_EQ(database.Commit(), KRT_ERR_OK);
    }

    // Each record of a verify of "sums" as "code file".
    std::vector<std::string> verify() {
        KRTManager manager(lock_);
        manager.setVerifyThreads(2);
        KRTResultList results;
        (void)manager.Verify(u"sums", results, nullptr, true);
        std::vector<std::string> lines;
        for (const KRTResult* record : results)
            lines.push_back(std::to_string(record->code) + " " +
                            host::wideToAnsi(record->file.view()));
        return lines;
    }

    OperationLock lock_;
};

TEST_F(VerifySumsTest, TheSha256SumDecidesWhereTheHeaderHasOneAndTheSha1SumElsewhere) {
    const std::string original = "recorded content\n";
    const std::string sha1 = sum("sha1sum", original);
    const std::string sha256 = sum("sha256sum", original);
    std::string upper = sha256;
    for (char& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const std::string otherSha1 = sum("sha1sum", "other\n");
    const std::string otherSha256 = sum("sha256sum", "other\n");
    static const struct {
        const char* what;
        bool changed;  // the installed file differs from what was recorded
        int sha1;      // 0: none, 1: right, 2: of other bytes
        int sha256;    // 0: none, 1: right, 2: of other bytes, 3: upper case, 4: cut short
        int expected;
    } cases[] = {
        {"both sums, intact", false, 1, 1, KRT_ERR_OK},
        {"both sums, changed", true, 1, 1, KRT_ERR_CORRUPT},
        {"SHA-256 only, intact", false, 0, 1, KRT_ERR_OK},
        {"SHA-256 only, changed", true, 0, 1, KRT_ERR_CORRUPT},
        {"SHA-1 only, intact", false, 1, 0, KRT_ERR_OK},
        {"SHA-1 only, changed", true, 1, 0, KRT_ERR_CORRUPT},
        // The SHA-1 sum still matches: a file made to collide with it is found.
        {"SHA-256 of other bytes", false, 1, 2, KRT_ERR_CORRUPT},
        {"SHA-256 in upper case", false, 1, 3, KRT_ERR_CORRUPT},
        {"SHA-256 cut short", false, 1, 4, KRT_ERR_CORRUPT},
        // Only one sum is read: the stronger one.
        {"SHA-1 of other bytes", false, 2, 1, KRT_ERR_OK},
    };
    const std::string sha1Texts[] = {"", sha1, otherSha1};
    const std::string sha256Texts[] = {"", sha256, otherSha256, upper, sha256.substr(0, 63)};
    std::string files;
    std::vector<std::string> expected;
    for (size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        const std::string name = "C:\\Pkg\\f" + std::to_string(i);
        test_support::writeHostFile(onDriveC("Pkg/f" + std::to_string(i)),
                                    c.changed ? "recorded contenT\n" : original);
        files += "<File><Name>" + name + "</Name>";
        if (c.sha1 != 0)
            files += "<SHASum>" + sha1Texts[c.sha1] + "</SHASum>";
        if (c.sha256 != 0)
            files += "<SHA256Sum>" + sha256Texts[c.sha256] + "</SHA256Sum>";
        files += "</File>";
        if (c.expected != KRT_ERR_OK)
            expected.push_back(std::to_string(c.expected) + " " + name);
    }
    record("<KRTHeader><Name>sums</Name><Version>1.0</Version><Files>" + files +
           "</Files></KRTHeader>");
    ASSERT_NE(test_support::readHostFile(onDriveC("WINDOWS/vxqkrt.db")).find("<SHA256Sum>"),
              std::string::npos);
    // Read through the index the save left, twice: nothing of the sums is cached.
    EXPECT_EQ(verify(), expected);
    EXPECT_EQ(verify(), expected);
}

}  // namespace

#include "krtlib/diagnostic_log.h"

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <regex>
#include <string>

#include "tests/support/test_root.h"

namespace {

class DiagnosticLogTest : public test_support::MachineTest {
  protected:
    void SetUp() override {
        MachineTest::SetUp();
        environment_.unset("WINDIR");
    }
    std::string logPath() const { return onDriveC("WINDOWS/vxqkrt.log"); }
    std::string log() const { return test_support::readHostFile(logPath()); }
};

// "Mon Mar 06" for now, from the C library rather than the code under test.
std::string today() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char text[32];
    std::strftime(text, sizeof text, "%a %b %d", &local);
    return text;
}

TEST_F(DiagnosticLogTest, EntryShape) {
    const std::string before = today();
    LOG_DIAGNOSTIC(u"KRT::Install(%s) (%d)...\n", u"C:\\pkgs\\a.pkg", 1);
    const int line = __LINE__ - 1;
    const std::string after = today();

    const std::string text = log();
    const std::regex shape(
        "(Sun|Mon|Tue|Wed|Thu|Fri|Sat) (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) "
        "[0-3][0-9] [0-2][0-9]:[0-5][0-9]:[0-5][0-9] \\(diagnostic_log_test:" +
        std::to_string(line) + "\\) KRT::Install\\(C:\\\\pkgs\\\\a\\.pkg\\) \\(1\\)\\.\\.\\.\r\n");
    EXPECT_TRUE(std::regex_match(text, shape)) << text;
    const std::string date = text.substr(0, 10);
    EXPECT_TRUE(date == before || date == after) << text << " today: " << before;
}

TEST_F(DiagnosticLogTest, EntriesAppendWithCrLfAndAnsiText) {
    logDiagnostic("C:\\src\\krtlib\\krt_api.cpp", 109, u"first\n");
    logDiagnostic("krtlib/x.y.cpp", 7, u"Gr\u00f6\u00dfe %hs\nzwei\n", "narrow");
    logDiagnostic(nullptr, 0, u"no line end");

    const std::string text = log();
    const std::string first = text.substr(19, text.find('\n') + 1 - 19);
    EXPECT_EQ(first, " (krt_api:109) first\r\n");
    EXPECT_NE(text.find(" (x.y:7) Gr\xc3\xb6\xc3\x9f"
                        "e narrow\r\nzwei\r\n"),
              std::string::npos)
        << text;
    const std::string last = " (:0) no line end";
    ASSERT_GT(text.size(), last.size());
    EXPECT_EQ(text.substr(text.size() - last.size()), last) << text;
}

TEST_F(DiagnosticLogTest, MessageIsNeverReadAsAFormat) {
    static const struct {
        const char16_t* format;
        const char16_t* argument;
        const char* expected;
    } cases[] = {
        {u"get %s\n", u"http://host/a%20b%d%s%n.pkg", "get http://host/a%20b%d%s%n.pkg\r\n"},
        {u"100%% of %s\n", u"C:\\50%\\x", "100% of C:\\50%\\x\r\n"},
    };
    for (const auto& c : cases) {
        std::filesystem::remove(logPath());
        logDiagnostic("t.cpp", 1, c.format, c.argument);
        const std::string text = log();
        ASSERT_GT(text.size(), 26u) << c.expected;
        EXPECT_EQ(text.substr(26), c.expected);
    }
}

TEST_F(DiagnosticLogTest, NullFormatWritesNothing) {
    logDiagnostic(__FILE__, __LINE__, nullptr);
    EXPECT_FALSE(std::filesystem::exists(logPath()));
}

TEST_F(DiagnosticLogTest, LongMessageIsCut) {
    const std::u16string big(70000, u'a');
    logDiagnostic("t.cpp", 1, u"%s", big.c_str());
    EXPECT_EQ(log().size(), 19u + 7u + 65536u);  // time, " (t:1) ", message
}

TEST_F(DiagnosticLogTest, RotatesOnlyPastTheLimit) {
    static const struct {
        size_t size;
        bool rotated;
    } cases[] = {
        {1000000, false},
        {1000001, true},
    };
    for (const auto& c : cases) {
        std::filesystem::create_directories(onDriveC("WINDOWS"));
        test_support::writeHostFile(logPath(), std::string(c.size, 'x'));
        test_support::writeHostFile(logPath() + ".old", "older log");

        logDiagnostic("t.cpp", 1, u"next\n");

        const std::string current = log();
        const std::string old = test_support::readHostFile(logPath() + ".old");
        if (c.rotated) {
            EXPECT_EQ(old, std::string(c.size, 'x')) << c.size;
            EXPECT_EQ(current.size(), 19u + 7u + 6u) << c.size;
        } else {
            EXPECT_EQ(old, "older log") << c.size;
            EXPECT_EQ(current.size(), c.size + 19u + 7u + 6u) << c.size;
        }
        EXPECT_EQ(current.substr(current.size() - 13), " (t:1) next\r\n") << c.size;
    }
}

TEST_F(DiagnosticLogTest, UnwritableLogLosesTheEntryQuietly) {
    // The Windows directory is a plain file: nothing can be opened inside it.
    test_support::writeHostFile(onDriveC("WINDOWS"), "not a directory");
    logDiagnostic("t.cpp", 1, u"lost\n");
    EXPECT_EQ(test_support::readHostFile(onDriveC("WINDOWS")), "not a directory");
}

}  // namespace

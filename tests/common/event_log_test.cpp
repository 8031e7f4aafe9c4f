/*
 * Checks event source registration and event writing by reading back what they leave on disk:
 * registry values through the ini reader, and the log as a host file. The fixture sets up a test
 * machine for each case and starts the foundation on top of it.
 */
#include "common/event_log.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "common/foundation.h"
#include "common/ini_file.h"
#include "common/system_files.h"
#include "tests/support/test_root.h"

namespace {

using test_support::readHostFile;

class EventLogTest : public test_support::MachineTest {
  protected:
    void SetUp() override {
        MachineTest::SetUp();
        (void)FoundationStart();
    }
    void TearDown() override {
        // Undone in the reverse order of SetUp, so the foundation stops while the test machine
        // still exists.
        FoundationStop();
        MachineTest::TearDown();
    }

    std::string registryValue(const std::string& log, const char* key) {
        const std::string section =
            "SYSTEM\\CurrentControlSet\\Services\\EventLog\\" + log + "\\Src";
        std::string value;
        // The empty default makes a missing key read as "", which is how a refused registration
        // shows.
        IniGetString(section.c_str(), key, "", value, systemRegistryPath().c_str());
        return value;
    }
};

// Log names match in any case, but a path below a valid log is refused.
TEST_F(EventLogTest, SourcesRegisterOnlyInTheThreeLogs) {
    static const struct {
        const char* log;
        bool accepted;
    } cases[] = {
        {"System", true}, {"application", true}, {"SECURITY", true},
        {"Setup", false}, {"", false},           {"System\\x", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(registerEventSource(c.log, "Src", "C:\\bin\\src.exe"), c.accepted) << c.log;
        EXPECT_EQ(registryValue(c.log, "TypesSupported"), c.accepted ? "7" : "") << c.log;
        EXPECT_EQ(registryValue(c.log, "EventMessageFile"), c.accepted ? "C:\\bin\\src.exe" : "")
            << c.log;
    }
}

TEST_F(EventLogTest, EachEventIsOneTabSeparatedLine) {
    ASSERT_TRUE(writeEvent("System", "Src", kEventInformation, 0x4000025E, "Started\r\n"));
    ASSERT_TRUE(writeEvent("System", "Src", kEventError, 0xC0000065, "No sockets"));
    const std::string log = readHostFile(onDriveC("WINDOWS/system32/config/SysEvent.log"));
    // The whole file must match, so there are exactly two lines: the trailing "\r\n" of the first
    // message is dropped, not doubled.
    const std::regex expected(
        "\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\tSystem\tSrc\t4\t0x4000025E\tStarted\n"
        "\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\tSystem\tSrc\t1\t0xC0000065\tNo sockets\n");
    EXPECT_TRUE(std::regex_match(log, expected)) << log;
}

}  // namespace

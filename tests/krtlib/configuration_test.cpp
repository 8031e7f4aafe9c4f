/*
 * Exercises how the host's environment decides three results: the path of a file under the Windows
 * directory, the platform text, and whether a platform pattern matches. The tests steer this
 * through WINDIR and VXQKRT_WINVER, set before the call or the HostConfig that depends on them.
 * Table tests use a new ScopedEnvironment per row, so one row's setting does not leak into the
 * next; the others use the fixture's environment_. Some failures are checked in the log as well as
 * in the returned code.
 */
#include "krtlib/configuration.h"

#include <gtest/gtest.h>

#include <string>

#include "host/text_encoding.h"
#include "krtlib/result_codes.h"
#include "tests/support/test_root.h"

namespace {

// Null becomes "(null)", so a missing text can be compared and printed like any other; two nulls
// compare equal.
std::string narrow(const char16_t* text) {
    return text == nullptr ? "(null)" : host::wideToAnsi(text);
}

class ConfigurationTest : public test_support::MachineTest {
  protected:
    std::string logText() const {
        // Reads the log below C:\WINDOWS, so it fits only tests whose Windows directory is that
        // one.
        return test_support::readHostFile(onDriveC("WINDOWS/vxqkrt.log"));
    }
};

TEST_F(ConfigurationTest, ConfigPathJoinsTheWindowsDirectory) {
    // Unset and empty WINDIR both give C:\WINDOWS. Forward slashes become backslashes in both
    // parts, and a trailing slash is not doubled: "C:/Win/" with "sub/vxqkrt.log" gives
    // C:\Win\sub\vxqkrt.log.
    static const struct {
        const char* windir;  // null: not set
        const char16_t* name;
        const char16_t* expected;
    } cases[] = {
        {nullptr, u"vxqkrt.db", u"C:\\WINDOWS\\vxqkrt.db"},
        {"", u"vxqkrt.db", u"C:\\WINDOWS\\vxqkrt.db"},
        {"D:\\WinNT", u"vxqkrtreg.ini", u"D:\\WinNT\\vxqkrtreg.ini"},
        {"C:/Win/", u"sub/vxqkrt.log", u"C:\\Win\\sub\\vxqkrt.log"},
    };
    for (const auto& c : cases) {
        test_support::ScopedEnvironment environment;
        if (c.windir != nullptr)
            environment.set("WINDIR", c.windir);
        else
            environment.unset("WINDIR");
        WideString path;
        EXPECT_EQ(configPath(c.name, path), KRT_ERR_OK) << (c.windir ? c.windir : "(unset)");
        EXPECT_EQ(narrow(path.text()), narrow(c.expected)) << (c.windir ? c.windir : "(unset)");
    }
}

TEST_F(ConfigurationTest, ConfigPathTooLongFailsAndIsLogged) {
    environment_.unset("WINDIR");
    // The starting text shows that a failed call leaves its output as it was.
    WideString path(u"unchanged");
    const std::u16string longName(260 - 11, u'n');  // "C:\WINDOWS\" + 249 = 260 > 259
    EXPECT_EQ(configPath(longName.c_str(), path), KRT_ERR_INTERNAL);
    EXPECT_EQ(narrow(path.text()), "unchanged");
    // The start and end of the entry are sought separately, which leaves the text between them
    // open.
    EXPECT_NE(logText().find("(configuration:"), std::string::npos) << logText();
    EXPECT_NE(logText().find(") KRT_ERR_INTERNAL\r\n"), std::string::npos) << logText();

    // One character less fits exactly.
    const std::u16string fitting(259 - 11, u'n');
    EXPECT_EQ(configPath(fitting.c_str(), path), KRT_ERR_OK);
    EXPECT_EQ(path.length(), 259);
}

TEST_F(ConfigurationTest, ConfigPathWithoutUsableWindowsDirectoryFails) {
    // The log sits in the same directory, so this failure cannot be logged; it must
    // still come back (and not loop through the log).
    environment_.set("WINDIR", "C:\\" + std::string(300, 'w'));
    WideString path;
    // The directory alone has 303 characters, over the limit of 259 before any name is joined.
    EXPECT_EQ(configPath(u"vxqkrt.db", path), KRT_ERR_INTERNAL);
    EXPECT_TRUE(path.empty());
}

TEST_F(ConfigurationTest, PlatformTextPerHost) {
    // Two hosts share a text: 9x-me is reported as win-9x-98-i386, just like 9x-98.
    static const struct {
        const char* winver;  // null: not set (NT 5.0)
        int code;
        const char16_t* text;
    } cases[] = {
        {nullptr, KRT_ERR_OK, u"win-nt-5.0-i386"},  {"nt-4.0", KRT_ERR_OK, u"win-nt-4.0-i386"},
        {"nt-5.1", KRT_ERR_OK, u"win-nt-5.1-i386"}, {"9x-95", KRT_ERR_OK, u"win-9x-95-i386"},
        {"9x-98", KRT_ERR_OK, u"win-9x-98-i386"},   {"9x-me", KRT_ERR_OK, u"win-9x-98-i386"},
        {"os2-2.0", KRT_ERR_UNSUPPORTED, nullptr},
    };
    for (const auto& c : cases) {
        const char* label = c.winver ? c.winver : "(unset)";
        test_support::ScopedEnvironment environment;
        if (c.winver != nullptr)
            environment.set("VXQKRT_WINVER", c.winver);
        else
            environment.unset("VXQKRT_WINVER");

        WideString text(u"before");
        EXPECT_EQ(platformString(text), c.code) << label;
        EXPECT_EQ(narrow(text.text()), c.text ? narrow(c.text) : "before") << label;

        HostConfig host;
        // HostConfig reports its own code for a failed lookup: for os2-2.0 platformString returns
        // KRT_ERR_UNSUPPORTED, but the status is KRT_ERR_INTERNAL and the platform text is null.
        EXPECT_EQ(host.status(), c.code == KRT_ERR_OK ? KRT_ERR_OK : KRT_ERR_INTERNAL) << label;
        EXPECT_EQ(narrow(host.platformText()), narrow(c.text)) << label;
    }
}

TEST_F(ConfigurationTest, UnknownPlatformNeverMatchesAndIsLogged) {
    environment_.set("VXQKRT_WINVER", "unknown");
    HostConfig host;
    EXPECT_EQ(host.status(), KRT_ERR_INTERNAL);
    EXPECT_EQ(host.platformText(), nullptr);
    EXPECT_EQ(host.part(0), nullptr);
    // Even the pattern that matches every valid host must give 0 here, since this host has no
    // parts to compare.
    EXPECT_EQ(platformMatches(u"*-*-*-*", host), 0);
    EXPECT_NE(logText().find(") KRT_ERR_INTERNAL\r\n"), std::string::npos) << logText();
}

TEST_F(ConfigurationTest, PlatformPatterns) {
    // Hosts in the column order of `matches`.
    static const char* const kHosts[] = {"nt-4.0", "nt-5.0", "9x-95", "9x-98"};
    // A pattern needs exactly four parts, so three or five fail even when they are wildcards, and
    // letters are compared by case. "4+.0" accepts 4.0 and higher: it matches nt-5.0, where plain
    // "4.0" does not.
    static const struct {
        const char16_t* pattern;
        int matches[4];
    } cases[] = {
        {u"win-nt-*-i386", {1, 1, 0, 0}},   {u"win-*-*-*", {1, 1, 1, 1}},
        {u"*-*-*-*", {1, 1, 1, 1}},         {u"win-nt-4+.0-i386", {1, 1, 0, 0}},
        {u"win-nt-4.0-i386", {1, 0, 0, 0}}, {u"win-nt-5.0-i386", {0, 1, 0, 0}},
        {u"win-9x-*-i386", {0, 0, 1, 1}},   {u"win-9x-95-i386", {0, 0, 1, 0}},
        {u"win-9x-98-i386", {0, 0, 0, 1}},  {u"win-nt-4.0", {0, 0, 0, 0}},
        {u"win-*-*", {0, 0, 0, 0}},         {u"win-nt-4.0-i386-x", {0, 0, 0, 0}},
        {u"win-*-*-*-*", {0, 0, 0, 0}},     {u"WIN-nt-*-i386", {0, 0, 0, 0}},
        {u"win-NT-*-i386", {0, 0, 0, 0}},   {u"win-nt-*-I386", {0, 0, 0, 0}},
        {u"win-nt-*-x86", {0, 0, 0, 0}},    {u"", {0, 0, 0, 0}},
    };
    for (int h = 0; h < 4; ++h) {
        test_support::ScopedEnvironment environment;
        environment.set("VXQKRT_WINVER", kHosts[h]);
        HostConfig host;
        // Stops the test at a host that failed to build, because it would match nothing and the
        // rows expecting 0 would pass for the wrong reason.
        ASSERT_EQ(host.status(), KRT_ERR_OK) << kHosts[h];
        EXPECT_EQ(platformMatches(nullptr, host), 0) << kHosts[h];
        for (const auto& c : cases) {
            EXPECT_EQ(platformMatches(c.pattern, host), c.matches[h])
                << narrow(c.pattern) << " on " << kHosts[h];
        }
    }
}

TEST_F(ConfigurationTest, ProcessWideHostIsBuiltOnce) {
    const HostConfig& first = HostConfig::instance();
    EXPECT_EQ(&first, &HostConfig::instance());
    ASSERT_EQ(first.status(), KRT_ERR_OK);
    // The one-argument form uses the process-wide host. The wildcards leave family and version
    // open, so the check does not depend on which host that is.
    EXPECT_EQ(platformMatches(u"win-*-*-i386"), 1);
    // A platform text is itself a valid pattern, without wildcards, and must match its own host.
    EXPECT_EQ(platformMatches(first.platformText()), 1);
    EXPECT_EQ(platformMatches(u"win-*-*"), 0);
}

}  // namespace

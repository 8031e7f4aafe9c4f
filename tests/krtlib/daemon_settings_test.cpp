#include "krtlib/daemon_settings.h"

#include <gtest/gtest.h>

#include <string>

#include "common/foundation.h"
#include "common/ini_file.h"
#include "tests/support/test_root.h"

namespace {

// googletest builds a new fixture for each TEST_F, so the foundation starts and stops once per
// test, not once per table row.
class DaemonSettingsTest : public test_support::MachineTest {
  protected:
    // Each case writes its own file; the foundation keeps the INI cache for the test.
    void SetUp() override {
        MachineTest::SetUp();
        // A failed start is fatal: googletest then skips the test body but still calls TearDown,
        // which stops the foundation before the machine under it is taken down.
        ASSERT_EQ(FoundationStart(), 0);
    }
    void TearDown() override {
        (void)FoundationStop();
        MachineTest::TearDown();
    }
};

// The second row shows that a PortNumber in another section is not taken for the proxy's, so the
// port stays 0. The last row shows that a bad value costs only its own key: the undecodable
// password becomes empty and Timeout=x gives the default of 60.
TEST_F(DaemonSettingsTest, ReadsProxySettings) {
    static const struct {
        const char* file;  // null: no file
        const char* host;
        int port;
        const char* user;
        const char* password;
        int timeout;
    } cases[] = {
        {nullptr, "", 0, "", "", 60},
        {"[HTTPD Settings]\r\nPortNumber=54253\r\n", "", 0, "", "", 60},
        {"[HTTP Proxy Settings]\r\nProxyURL=proxy.example\r\nPortNumber=8080\r\n"
         "Proxy User=alice\r\nProxy Password=czNjcjN0\r\nTimeout=15\r\n",
         "proxy.example", 8080, "alice", "s3cr3t", 15},
        // Keys ignore case; "=" ends the Base64 data.
        {"[http proxy settings]\r\nproxyurl = 10.0.0.1 \r\nproxy password=cGFzcw==\r\n", "10.0.0.1",
         0, "", "pass", 60},
        {"[HTTP Proxy Settings]\r\nProxy Password=not base64!\r\nTimeout=x\r\n", "", 0, "", "", 60},
    };
    int index = 0;
    for (const auto& c : cases) {
        // A fresh name per case, so the cache never serves an earlier case's file.
        const std::string name = "vxqkrtd" + std::to_string(index++) + ".ini";
        // Nothing is written for a null text, so the path below names a file that does not exist
        // and the reader has to supply its defaults.
        if (c.file != nullptr)
            test_support::writeHostFile(onDriveC(name), c.file);
        const std::string path = "C:\\" + name;

        const ProxySettings settings = readProxySettings(path.c_str());
        // A std::string must not be built from a null pointer, so the row without a file needs a
        // label of its own.
        const std::string label = c.file ? c.file : "(no file)";
        EXPECT_EQ(settings.proxyHost, c.host) << label;
        EXPECT_EQ(settings.proxyPort, c.port) << label;
        EXPECT_EQ(settings.user, c.user) << label;
        EXPECT_EQ(settings.password, c.password) << label;
        EXPECT_EQ(settings.timeoutSeconds, c.timeout) << label;
        // No row sets this field or the three after it, so they are expected to be zero or empty
        // each time.
        EXPECT_EQ(settings.timeoutMicroseconds, 0) << label;
        EXPECT_EQ(settings.referer, "") << label;
        EXPECT_EQ(settings.authenticationScheme, 0) << label;
        EXPECT_EQ(settings.redirectDepth, 0) << label;
    }
}

TEST_F(DaemonSettingsTest, ReadsTheTrustedCaFileAndTheDownloadLimits) {
    static const struct {
        const char* file;  // null: no file
        const char* caFile;
        // The file gives megabytes and the setting holds bytes, hence the shift by 20:
        // MaxSizeMB=10 becomes 10485760. The default of 4096 becomes 4294967296, one more than 32
        // bits can hold, so the shift has to be done on a uint64_t.
        uint64_t maxBytes;
        int timeLimit;
    } cases[] = {
        {nullptr, "", uint64_t{4096} << 20, 1800},
        {"[TLS]\r\nCAFile=C:\\ca\\private.pem\r\n[Downloads]\r\nMaxSizeMB=10\r\nTimeLimit=90\r\n",
         "C:\\ca\\private.pem", uint64_t{10} << 20, 90},
        // 0 switches a limit off; what is no number or below 0 keeps the default.
        {"[Downloads]\r\nMaxSizeMB=0\r\nTimeLimit=0\r\n", "", 0, 0},
        {"[Downloads]\r\nMaxSizeMB=-1\r\nTimeLimit=soon\r\n", "", uint64_t{4096} << 20, 1800},
    };
    int index = 0;
    for (const auto& c : cases) {
        const std::string name = "downloads" + std::to_string(index++) + ".ini";
        if (c.file != nullptr)
            test_support::writeHostFile(onDriveC(name), c.file);
        const ProxySettings settings = readProxySettings(("C:\\" + name).c_str());
        const std::string label = c.file ? c.file : "(no file)";
        EXPECT_EQ(settings.caFile, c.caFile) << label;
        EXPECT_EQ(settings.maxBytes, c.maxBytes) << label;
        EXPECT_EQ(settings.timeLimitSeconds, c.timeLimit) << label;
    }
}

// Keys fall back one by one: the third row sets only MaxPending=1 and still gets 32 sessions and 3
// pending per address.
TEST_F(DaemonSettingsTest, ReadsSessionLimits) {
    static const struct {
        const char* file;  // null: no file
        int sessions;
        int pending;
        int perAddress;
    } cases[] = {
        {nullptr, 32, 8, 3},
        {"[Session Limits]\r\nMaxSessions=100\r\nMaxPending=20\r\nMaxPendingPerAddress=5\r\n", 100,
         20, 5},
        {"[session limits]\r\nmaxpending=1\r\n", 32, 1, 3},
        // Nothing below one: the service would serve nobody.
        {"[Session Limits]\r\nMaxSessions=0\r\nMaxPending=-4\r\nMaxPendingPerAddress=x\r\n", 32, 8,
         3},
    };
    int index = 0;
    for (const auto& c : cases) {
        const std::string name = "limits" + std::to_string(index++) + ".ini";
        if (c.file != nullptr)
            test_support::writeHostFile(onDriveC(name), c.file);
        const ConnectionLimits limits = readSessionLimits(("C:\\" + name).c_str());
        const std::string label = c.file ? c.file : "(no file)";
        EXPECT_EQ(limits.sessions, c.sessions) << label;
        EXPECT_EQ(limits.pending, c.pending) << label;
        EXPECT_EQ(limits.pendingPerAddress, c.perAddress) << label;
    }
}

// A positive value is capped at the core count, so 12 threads on 6 cores give 6 and 4 threads on 1
// core give 1. An absent, zero, negative or non-numeric value gives one thread per core.
TEST_F(DaemonSettingsTest, VerifyThreadsAreBoundedByTheCores) {
    static const struct {
        const char* file;  // null: no file
        int cores;
        int threads;
    } cases[] = {
        {nullptr, 6, 6},
        {"[Session Limits]\r\nMaxSessions=4\r\n", 6, 6},
        {"[Verify]\r\nThreads=2\r\n", 6, 2},
        {"[verify]\r\nthreads=1\r\n", 6, 1},
        {"[Verify]\r\nThreads=12\r\n", 6, 6},
        {"[Verify]\r\nThreads=0\r\n", 6, 6},
        {"[Verify]\r\nThreads=-3\r\n", 6, 6},
        {"[Verify]\r\nThreads=many\r\n", 6, 6},
        {"[Verify]\r\nThreads=4\r\n", 1, 1},
    };
    int index = 0;
    for (const auto& c : cases) {
        const std::string name = "verify" + std::to_string(index++) + ".ini";
        if (c.file != nullptr)
            test_support::writeHostFile(onDriveC(name), c.file);
        const std::string label = c.file ? c.file : "(no file)";
        // The core count is passed in, so the expected numbers do not depend on the machine
        // running the test.
        EXPECT_EQ(readVerifyThreads(("C:\\" + name).c_str(), c.cores), c.threads)
            << label << " on " << c.cores << " cores";
    }
}

TEST_F(DaemonSettingsTest, TextsAreCutTo259Bytes) {
    test_support::writeHostFile(onDriveC("vxqkrtd.ini"), "[HTTP Proxy Settings]\r\nProxyURL=" +
                                                             std::string(300, 'h') + "\r\n");
    // An overlong text is shortened rather than rejected: of the 300 letters written, the first
    // 259 come back.
    EXPECT_EQ(readProxySettings("C:\\vxqkrtd.ini").proxyHost, std::string(259, 'h'));
}

// Both sections have a key named PortNumber. Storing 54253 under HTTPD Settings must leave the
// proxy's 3128 alone, so both are read back.
TEST_F(DaemonSettingsTest, WritesThePortBesideOtherSettings) {
    test_support::writeHostFile(onDriveC("vxqkrtd.ini"),
                                "[HTTP Proxy Settings]\r\nProxyURL=proxy\r\nPortNumber=3128\r\n");
    ASSERT_TRUE(writeDaemonPort("C:\\vxqkrtd.ini"));
    IniCacheClear();  // read what reached the disk
    EXPECT_EQ(IniGetInt("HTTPD Settings", "PortNumber", 0, "C:\\vxqkrtd.ini"), 54253);
    EXPECT_EQ(readProxySettings("C:\\vxqkrtd.ini").proxyPort, 3128);
    EXPECT_FALSE(writeDaemonPort(nullptr));
}

// The strict side differs per switch: false for AcceptDSA and true for RequireSHA256Sums, so
// "sure" reads as false and "nope" as true. An empty value counts as absent instead and keeps the
// defaults, which are the lenient side of both.
TEST_F(DaemonSettingsTest, SignaturePolicyReadsItsSwitchesAndTakesTheStricterForAnyOtherValue) {
    static const struct {
        const char* file;  // null: no file
        bool acceptDsa;
        bool requireSha256Sums;
    } cases[] = {
        {nullptr, true, false},
        {"[Verify]\r\nThreads=2\r\n", true, false},
        {"[Signatures]\r\nAcceptDSA=\r\nRequireSHA256Sums=\r\n", true, false},
        {"[Signatures]\r\nAcceptDSA=Off\r\nRequireSHA256Sums=On\r\n", false, true},
        {"[signatures]\r\nacceptdsa = no \r\nrequiresha256sums=YES\r\n", false, true},
        {"[Signatures]\r\nAcceptDSA=0\r\nRequireSHA256Sums=1\r\n", false, true},
        {"[Signatures]\r\nAcceptDSA=Disable\r\nRequireSHA256Sums=Enable\r\n", false, true},
        {"[Signatures]\r\nAcceptDSA=True\r\nRequireSHA256Sums=False\r\n", true, false},
        // A value that is neither on nor off never lowers the bar.
        {"[Signatures]\r\nAcceptDSA=sure\r\nRequireSHA256Sums=nope\r\n", false, true},
    };
    int index = 0;
    for (const auto& c : cases) {
        const std::string name = "policy" + std::to_string(index++) + ".ini";
        if (c.file != nullptr)
            test_support::writeHostFile(onDriveC(name), c.file);
        const SignaturePolicy policy = readSignaturePolicy(("C:\\" + name).c_str());
        const std::string label = c.file ? c.file : "(no file)";
        EXPECT_EQ(policy.acceptDsa, c.acceptDsa) << label;
        EXPECT_EQ(policy.requireSha256Sums, c.requireSha256Sums) << label;
    }
}

}  // namespace

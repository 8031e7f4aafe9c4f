// Install of package URLs against real servers on 127.0.0.1: nginx over http and https
// with a test CA made here, tinyproxy as the proxy, vxqkrtd on the console with the
// settings of its vxqkrtd.ini.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/package_test_fixture.h"
#include "tests/support/web_servers.h"

namespace {

namespace fs = std::filesystem;
using test_support::Nginx;
using test_support::readHostFile;
using test_support::Sample;
using test_support::TestCa;
using test_support::TinyProxy;
using test_support::writeHostFile;

// Each test runs its own copy of vxqkrtd in C:\Tarvo, so that its vxqkrtd.ini is its own.
class HttpsInstallTest : public test_support::PackageTest {
  protected:
    // The tools are checked first, so a skipped test sets up nothing here. The package can be
    // built only after the base class's SetUp, and the CA file goes to the root of drive C because
    // the settings below name it there.
    void SetUp() override {
        if (!Nginx::available() || !TinyProxy::available() || !TestCa::available())
            GTEST_SKIP() << "scripts/deps.sh installs nginx, tinyproxy and openssl";
        PackageTest::SetUp();
        fs::create_directories(onDriveC("Tarvo"));
        program_ = onDriveC("Tarvo/vxqkrtd");
        fs::copy_file(builtProgram("krtservice/vxqkrtd"), program_);
        fs::copy_file(ca_.caPath(), onDriveC("ca.pem"));
        app_ = readHostFile(package(kApp));
    }

    // Writes vxqkrtd.ini: `text` holds its sections and lines.
    void writeSettings(const std::string& text) {
        // Every command is a new process, so new settings hold from the next command on. An empty
        // text leaves the test CA untrusted.
        writeHostFile(onDriveC("Tarvo/vxqkrtd.ini"), text);
    }
    // Ends with a line break so that a test can append another section directly.
    static constexpr const char* kTrustTheTestCa = "[TLS]\r\nCAFile=C:\\ca.pem\r\n";

    std::string log() const { return readHostFile(onDriveC("WINDOWS/vxqkrt.log")); }
    std::string query() { return vxqkrtd({"query"}).err; }
    std::string downloads() const { return hostPath("tmp/vxqkrtd-downloads"); }
    std::vector<std::string> downloadFiles() const {
        std::vector<std::string> names;
        // directory_iterator throws on a missing directory; here a directory that does not exist
        // counts as having no files.
        if (fs::is_directory(downloads())) {
            for (const auto& entry : fs::directory_iterator(downloads()))
                names.push_back(entry.path().filename().string());
        }
        return names;
    }
    // Waits (at most 10 s) until a download has written its first bytes.
    bool downloadUnderWay() const {
        for (int tries = 0; tries < 1000; ++tries) {
            for (const std::string& name : downloadFiles()) {
                std::error_code error;
                // The file may vanish between the listing and this call. file_size then returns
                // the largest value, which is above 0, so the error has to be checked as well.
                if (fs::file_size(downloads() + "/" + name, error) > 0 && !error)
                    return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    // The complete reply to a successful install of app_: the record repeats the URL as it was
    // given and ends with the package's size in bytes.
    std::string installed(const std::string& url) const {
        return "0\n0,app,1.0," + url + "," + std::to_string(app_.size()) + "\n";
    }

    const Sample kApp{"app", "1.0", {{"bin/app.exe", "app 1.0\n"}}};
    TestCa ca_;
    // The bytes of the signed package, which the tests put on their servers and installed()
    // measures.
    std::string app_;
};

TEST_F(HttpsInstallTest, HttpsTrustsTheNamedCaAndTheCertificatesNameOnly) {
    Nginx::Options options;
    options.https = ca_.issue({"localhost"});
    Nginx nginx(options);
    ASSERT_TRUE(nginx.running());
    nginx.put("/app.pkg", app_);
    const std::string byName = nginx.httpsUrl("/app.pkg", "localhost");

    // Each row breaks one condition: first the name is right but the CA is unknown, then the CA is
    // trusted but the URL uses an address the certificate does not name. The log is kept between
    // the rows, which works because the two messages differ.
    static const struct {
        bool trustCa;
        bool byAddress;  // the certificate names "localhost" only
        const char* logged;
    } failures[] = {
        {false, false, "certificate: unable to get local issuer certificate"},
        {true, true, "certificate: IP address mismatch"},
    };
    for (const auto& c : failures) {
        writeSettings(c.trustCa ? kTrustTheTestCa : "");
        const std::string url = c.byAddress ? nginx.httpsUrl("/app.pkg") : byName;
        EXPECT_EQ(install({url}), "7\n") << url;
        EXPECT_NE(log().find(c.logged), std::string::npos) << log();
    }
    EXPECT_EQ(query(), "0\n");
    EXPECT_EQ(nginx.accessLog(), "") << "no request crosses an unverified connection";

    writeSettings(kTrustTheTestCa);
    EXPECT_EQ(install({byName}), installed(byName));
    EXPECT_EQ(readHostFile(onDriveC("Pkgs/app/bin/app.exe")), "app 1.0\n");
    EXPECT_TRUE(downloadFiles().empty());
}

TEST_F(HttpsInstallTest, RedirectionsMayRiseToHttpsButNeverFallBack) {
    Nginx::Options options;
    options.https = ca_.issue({"localhost"});
    // /up leads from http to https and /down the other way. With absolute_redirect off, /moved
    // sends the bare path /up, so the client must resolve it against the URL it asked for.
    options.locations =
        "location = /up { return 301 https://localhost:$test_https_port/app.pkg; }\n"
        "location = /down { return 302 http://localhost:$test_http_port/app.pkg; }\n"
        "location = /moved { absolute_redirect off; return 307 /up; }\n";
    Nginx nginx(options);
    ASSERT_TRUE(nginx.running());
    nginx.put("/app.pkg", app_);
    writeSettings(kTrustTheTestCa);

    const std::string down = nginx.httpsUrl("/down", "localhost");
    EXPECT_EQ(install({down}), "7\n");
    EXPECT_NE(log().find("a redirection from https to http is refused"), std::string::npos);
    // The log puts the scheme before the request, and "https" does not match here because its s
    // stands between http and the space. The package was thus never asked for over plain http.
    EXPECT_EQ(nginx.accessLog().find("http \"GET /app.pkg"), std::string::npos);

    // A relative 307 to a 301 that leaves plain http for https.
    const std::string moved = nginx.httpUrl("/moved");
    // The record names the URL of the command, not the one where the redirections ended.
    EXPECT_EQ(install({moved}), installed(moved));
    // nginx logs a request when it has finished with it, which can be after the client is done, so
    // the line is waited for.
    EXPECT_TRUE(test_support::waitForLogLine(nginx.accessLogPath(), "https \"GET /app.pkg"));
}

TEST_F(HttpsInstallTest, HttpsGoesThroughTheProxysTunnelWithTheProxysCredentials) {
    Nginx::Options options;
    options.https = ca_.issue({"localhost"});
    Nginx nginx(options);
    TinyProxy proxy({"proxy-user", "s3cret", ""});
    ASSERT_TRUE(nginx.running());
    ASSERT_TRUE(proxy.running());
    nginx.put("/app.pkg", app_);
    const std::string proxySettings = "[HTTP Proxy Settings]\r\nProxyURL=127.0.0.1\r\nPortNumber=" +
                                      std::to_string(proxy.port()) + "\r\n";
    const std::string url = nginx.httpsUrl("/app.pkg", "localhost");

    // The first run has the proxy's address but no credentials, which shows that the proxy really
    // demands them before the second run supplies them.
    writeSettings(kTrustTheTestCa + proxySettings);
    EXPECT_EQ(install({url}), "7\n");
    EXPECT_NE(log().find("the proxy wants credentials (407"), std::string::npos) << log();

    // "s3cret" in Base64.
    writeSettings(kTrustTheTestCa + proxySettings +
                  "Proxy User=proxy-user\r\nProxy Password=czNjcmV0\r\n");
    EXPECT_EQ(install({url}), installed(url));
    // The CONNECT line proves that the second install went through the proxy and did not reach
    // nginx directly.
    EXPECT_NE(proxy.log().find("CONNECT localhost:" + std::to_string(nginx.httpsPort())),
              std::string::npos)
        << proxy.log();
    // The log still holds both runs, and the decoded password must appear in neither.
    EXPECT_EQ(log().find("s3cret"), std::string::npos);
}

TEST_F(HttpsInstallTest, AServerKilledMidBodyFailsTheDownloadAndLeavesNoFile) {
    Nginx::Options options;
    options.locations = "location /slow/ { limit_rate 200k; }\n";
    Nginx nginx(options);
    ASSERT_TRUE(nginx.running());
    // 4 MiB at 200k a second takes about 20 seconds, so the server can be killed well before the
    // body ends. The content need not be a package, since the download never completes.
    nginx.put("/slow/big.pkg", std::string(4 << 20, 'x'));

    StartedProgram run(program_, {"install", nginx.httpUrl("/slow/big.pkg")});
    ASSERT_TRUE(downloadUnderWay());
    ASSERT_EQ(::kill(nginx.pid(), SIGKILL), 0);
    nginx.stop();
    const ProgramRun done = run.finish();
    EXPECT_EQ(done.err, "7\n");
    // The message gives the full length of 4 << 20 = 4194304 bytes, so the body was recognised as
    // cut short and not taken for a complete file.
    EXPECT_NE(log().find("of 4194304 bytes"), std::string::npos) << log();
    EXPECT_TRUE(downloadFiles().empty());
}

TEST_F(HttpsInstallTest, TheSizeAndTimeLimitsFailADownloadWithTheirReason) {
    Nginx::Options options;
    options.locations = "location /slow/ { limit_rate 100k; }\n";
    Nginx nginx(options);
    ASSERT_TRUE(nginx.running());
    // (1 << 20) + 1 is 1048577 bytes, one more than MaxSizeMB=1 allows.
    nginx.put("/big.pkg", std::string((1 << 20) + 1, 'x'));
    // The 400 KiB of padding alone needs about 4 seconds at 100k a second, well over the limit of
    // 1 second.
    nginx.put("/slow/app.pkg", app_ + std::string(400 << 10, ' '));
    static const struct {
        const char* settings;
        const char* path;
        const char* logged;
    } cases[] = {
        {"[Downloads]\r\nMaxSizeMB=1\r\n", "/big.pkg",
         "the body of 1048577 bytes is larger than the limit of 1048576"},
        {"[Downloads]\r\nTimeLimit=1\r\n", "/slow/app.pkg",
         "not done within the time limit of 1 s"},
    };
    for (const auto& c : cases) {
        writeSettings(c.settings);
        EXPECT_EQ(install({nginx.httpUrl(c.path)}), "7\n") << c.path;
        EXPECT_NE(log().find(c.logged), std::string::npos) << log();
        EXPECT_TRUE(downloadFiles().empty()) << c.path;
    }
}

// An interrupted console command stops its download, deletes it and replies; then it
// ends by the signal, as it would have at once. The bar moves while the bytes arrive.
TEST_F(HttpsInstallTest, AnInterruptedDownloadIsDeletedAndAKilledOneByTheNextCommand) {
    Nginx::Options options;
    options.locations = "location /slow/ { limit_rate 100k; }\n";
    Nginx nginx(options);
    ASSERT_TRUE(nginx.running());
    // 8 MiB at 100k a second lasts over 80 seconds, longer than the waits below together, so each
    // signal arrives while the download is still running.
    nginx.put("/slow/big.pkg", std::string(8 << 20, 'x'));
    const std::string url = nginx.httpUrl("/slow/big.pkg");

    for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
        StartedProgram run(program_, {"install", url});
        ASSERT_TRUE(downloadUnderWay()) << signal;
        std::string shown;
        // Polls for at most 5 seconds until the bar has taken a step; the signal is sent only
        // after that, so the output seen comes from a running download.
        for (int tries = 0; tries < 500 && shown.find("\b->") == std::string::npos; ++tries) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            shown = run.outputSoFar();
        }
        EXPECT_NE(shown.find("\b->"), std::string::npos) << "the bar moves before the end";
        ASSERT_TRUE(run.signal(signal));
        const ProgramRun done = run.finish();
        // Death by a signal is reported as 128 plus its number, for example 130 for SIGINT. The
        // reply checked next is complete all the same, with the name and version left empty.
        EXPECT_EQ(done.exitCode, 128 + signal);
        EXPECT_EQ(done.err, "25\n25,,," + url + ",0\n") << signal;
        EXPECT_TRUE(downloadFiles().empty()) << signal;
    }

    {
        // SIGKILL cannot be caught, so this command has no chance to delete its file or to reply.
        StartedProgram run(program_, {"install", url});
        ASSERT_TRUE(downloadUnderWay());
        ASSERT_TRUE(run.signal(SIGKILL));
        EXPECT_EQ(run.finish().exitCode, 128 + SIGKILL);
    }
    // Exactly one file remains, because the three interrupted runs before left none. The query
    // that follows has nothing to do with downloads, yet it clears the leftover.
    EXPECT_EQ(downloadFiles().size(), 1u);
    EXPECT_EQ(query(), "0\n");
    EXPECT_TRUE(downloadFiles().empty());
}

}  // namespace

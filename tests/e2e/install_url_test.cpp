// Install of package URLs from the command line: vxqkrtd fetches them from scripted
// servers and a scripted proxy on 127.0.0.1, with the proxy settings of its vxqkrtd.ini.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tests/e2e/package_test_fixture.h"
#include "tests/support/http_server.h"

namespace {

using test_support::utf16le;

namespace fs = std::filesystem;
using test_support::HttpAnswer;
using test_support::HttpServer;
using test_support::okAnswer;
using test_support::readHostFile;
using test_support::redirectChain;
using test_support::requestedPath;
using test_support::Sample;
using test_support::writeHostFile;

// Each test runs its own copy of vxqkrtd in C:\Tarvo, so that its vxqkrtd.ini is its own.
class InstallUrlTest : public test_support::PackageTest {
  protected:
    void SetUp() override {
        PackageTest::SetUp();
        // The directory has to exist before the copy, because fs::copy_file does not create
        // missing parents and throws on failure.
        fs::create_directories(onDriveC("Tarvo"));
        program_ = onDriveC("Tarvo/vxqkrtd");
        fs::copy_file(builtProgram("krtservice/vxqkrtd"), program_);
    }

    // Writes the proxy section of vxqkrtd.ini with `lines` ("Key=value"), in UTF-16 as
    // the system writes its INI files, or in plain ASCII.
    void writeProxySettings(const std::vector<std::string>& lines, bool wide = true) {
        std::string text = "[HTTP Proxy Settings]\r\n";
        for (const std::string& line : lines)
            text += line + "\r\n";
        // FF FE is the little-endian byte order mark. It goes in front of the converted bytes,
        // since putting it into `text` first would send the mark itself through the conversion.
        writeHostFile(onDriveC("Tarvo/vxqkrtd.ini"), wide ? "\xFF\xFE" + utf16le(text) : text);
    }

    // What is left in the temporary directory, downloads included.
    std::vector<std::string> temporaryFiles() const {
        std::vector<std::string> names;
        // The walk descends into subdirectories but keeps bare file names, so an empty directory
        // left behind does not count. The order is whatever the file system gives, which is enough
        // for callers that only test for emptiness.
        for (const auto& entry : fs::recursive_directory_iterator(hostPath("tmp"))) {
            if (!entry.is_directory())
                names.push_back(entry.path().filename().string());
        }
        return names;
    }
    // The record of a package installed from `url`: it names the URL and the bytes fetched.
    static std::string fetched(const Sample& sample, const std::string& url, size_t bytes) {
        // For app 1.0 this gives "0,app,1.0,<url>,<bytes>", the leading 0 being the record's
        // result code. There is no line end; callers add it.
        return "0," + sample.name + "," + sample.version + "," + url + "," + std::to_string(bytes);
    }
    // The reply is read from standard error. With nothing installed it is just "0\n"; otherwise
    // one record per package follows the code.
    std::string query() { return vxqkrtd({"query"}).err; }

    // File paths are relative to the package's own root, so bin/app.exe arrives as
    // C:\Pkgs\app\bin\app.exe.
    const Sample app_{"app", "1.0", {{"bin/app.exe", "app 1.0\n"}}};
    const Sample lib_{"lib", "1.0", {{"lib.dll", "lib\n"}}};
};

TEST_F(InstallUrlTest, DownloadedPackagesInstallAndLeaveNoTemporaryFile) {
    const std::string app = readHostFile(package(app_));
    const std::string lib = package(lib_);
    // The handler holds `app` by reference, so `app` must be declared before the server and thus
    // outlive it.
    HttpServer server([&](const std::string&) { return HttpAnswer{okAnswer(app)}; });
    const std::string url = server.url("/pkgs/app.pkg");

    // lib comes first on the command line but second in the reply. Its record shows that a local
    // package is named by its path, with 0 for the bytes fetched.
    EXPECT_EQ(install({lib, url}),
              "0\n" + fetched(app_, url, app.size()) + "\n0,lib,1.0," + lib + ",0\n");
    EXPECT_EQ(readHostFile(onDriveC("Pkgs/app/bin/app.exe")), "app 1.0\n");
    // Comparing the complete list pins both the number of requests and their exact text: a retry
    // or one more header line fails here.
    EXPECT_EQ(server.requests(),
              std::vector<std::string>{"GET /pkgs/app.pkg HTTP/1.0\nHost: 127.0.0.1:" +
                                       std::to_string(server.port()) + "\n\n"});
    EXPECT_TRUE(temporaryFiles().empty());
}

TEST_F(InstallUrlTest, UrlsTheClientRefusesAnswerSeven) {
    HttpServer server([](const std::string&) { return HttpAnswer{okAnswer("x")}; });
    const std::string port = std::to_string(server.port());
    // In turn: a port with a letter after its digits, an empty host, and two spellings of the
    // scheme that are not lower case. The std::string around the second keeps all elements of one
    // type, which the braced list needs.
    for (const std::string& url :
         {"http://127.0.0.1:" + port + "x/a.pkg", std::string("http:///a.pkg"),
          "Http://127.0.0.1:" + port + "/a.pkg", "HTTP://127.0.0.1:" + port + "/a.pkg",
          // Headers or a second request smuggled in after the path.
          "http://127.0.0.1:" + port + "/a.pkg HTTP/1.0\r\nX-Injected: 1\r\n\r\nGET /b.pkg"}) {
        EXPECT_EQ(install({url}), "7\n") << url;
    }
    EXPECT_TRUE(server.requests().empty());
    EXPECT_TRUE(temporaryFiles().empty());
    // The log names the refused URL as it would travel, so its line break starts no line.
    const std::string log = readHostFile(onDriveC("WINDOWS/vxqkrt.log"));
    EXPECT_EQ(log.find("\nX-Injected"), std::string::npos) << log;
    // This check gives the one above its meaning, which would also pass if the URL were not logged
    // at all. Carriage return and line feed appear as %0D%0A, while the space before HTTP/1.0
    // stays as it is.
    EXPECT_NE(log.find("a.pkg HTTP/1.0%0D%0AX-Injected"), std::string::npos) << log;
}

TEST_F(InstallUrlTest, ProxyNamedInTheSettingsFileGetsTheWholeUrl) {
    const std::string app = readHostFile(package(app_));
    const std::string lib = readHostFile(package(lib_));
    // The origin answers 404, so a client that went around the proxy could not install anything.
    HttpServer origin([](const std::string&) { return HttpAnswer{"HTTP/1.0 404 Not Found\n\n"}; });
    HttpServer proxy([&](const std::string& request) {
        return HttpAnswer{okAnswer(request.find("app.pkg") != std::string::npos ? app : lib)};
    });
    const std::vector<std::string> settings = {"ProxyURL=localhost",
                                               "PortNumber=" + std::to_string(proxy.port())};
    writeProxySettings(settings, true);
    // The Host line names the origin, not the proxy.
    const std::string host = "127.0.0.1:" + std::to_string(origin.port());
    EXPECT_EQ(install({origin.url("/app.pkg")}),
              "0\n" + fetched(app_, origin.url("/app.pkg"), app.size()) + "\n");
    // The same settings again, now in plain ASCII: the second install has to find the proxy from
    // either encoding.
    writeProxySettings(settings, false);
    EXPECT_EQ(install({origin.url("/lib.pkg")}),
              "0\n" + fetched(lib_, origin.url("/lib.pkg"), lib.size()) + "\n");

    // Through a proxy the request line carries the absolute URL, where a direct request carries
    // only the path.
    EXPECT_EQ(proxy.requests(),
              (std::vector<std::string>{
                  "GET " + origin.url("/app.pkg") + " HTTP/1.0\nHost: " + host + "\n\n",
                  "GET " + origin.url("/lib.pkg") + " HTTP/1.0\nHost: " + host + "\n\n"}));
    EXPECT_TRUE(origin.requests().empty());
    // The query gives an empty URL and 0 bytes for downloaded packages too; the source appears
    // only in the install's own reply.
    EXPECT_EQ(query(), "0\n0,app,1.0,,0\n0,lib,1.0,,0\n");
    EXPECT_TRUE(temporaryFiles().empty());
}

TEST_F(InstallUrlTest, ProxyDemandIsAnsweredOnlyWhenTheSettingsNameAUser) {
    const std::string app = readHostFile(package(app_));
    // "proxy-user:pa:ss" in Base64.
    const std::string credentials = "cHJveHktdXNlcjpwYTpzcw==";
    HttpServer proxy([&](const std::string& request) {
        // The line breaks on both sides make the header match as a whole line, so longer or
        // altered credentials still get the 407.
        if (request.find("\nProxy-Authorization: Basic " + credentials + "\n") != std::string::npos)
            return HttpAnswer{okAnswer(app)};
        return HttpAnswer{
            "HTTP/1.0 407 Proxy Authentication Required\r\n"
            "Proxy-Authenticate: Basic realm=\"lab\"\r\n\r\n"};
    });
    std::vector<std::string> settings = {"ProxyURL=127.0.0.1",
                                         "PortNumber=" + std::to_string(proxy.port())};
    writeProxySettings(settings);
    // The .example domain is reserved and has no real hosts, so the package can only come through
    // the proxy. Without a user in the settings the 407 is final: one request, then code 7.
    EXPECT_EQ(install({"http://origin.example/app.pkg"}), "7\n");
    EXPECT_EQ(proxy.requests().size(), 1u);

    settings.push_back("Proxy User=proxy-user");
    settings.push_back("Proxy Password=cGE6c3M=");  // "pa:ss"
    writeProxySettings(settings);
    EXPECT_EQ(install({"http://origin.example/app.pkg"}),
              "0\n" + fetched(app_, "http://origin.example/app.pkg", app.size()) + "\n");
    // One request from the first install plus two from this one: the first is turned down with
    // 407, the second repeats it with the credentials.
    EXPECT_EQ(proxy.requests().size(), 3u);
    const std::string log = readHostFile(onDriveC("WINDOWS/vxqkrt.log"));
    EXPECT_EQ(log.find("pa:ss"), std::string::npos) << log;
    // The encoded pair is looked for as well, since Base64 is readable by anyone who decodes it.
    EXPECT_EQ(log.find(credentials), std::string::npos) << log;
    EXPECT_TRUE(temporaryFiles().empty());
}

TEST_F(InstallUrlTest, RedirectionsAreFollowedEightTimesInARowAndNoFurther) {
    const std::string app = readHostFile(package(app_));
    // The handler needs the server's own address to build its redirections, so the pointer is
    // declared first and filled afterwards. It is dereferenced only when a request arrives, after
    // the assignment.
    std::unique_ptr<HttpServer> server;
    server = std::make_unique<HttpServer>(
        [&](const std::string& request) { return redirectChain(*server, request, app); });
    EXPECT_EQ(install({server->url("/r/9")}), "7\n");
    EXPECT_EQ(query(), "0\n");
    // The record keeps the URL given on the command line, not the address where the chain ended.
    EXPECT_EQ(install({server->url("/r/8")}),
              "0\n" + fetched(app_, server->url("/r/8"), app.size()) + "\n");
    // Each install sends the first request and follows eight redirections, 1 + 8 = 9. For /r/8 the
    // ninth answer is the package; for /r/9 it is one more redirection, which is not followed.
    EXPECT_EQ(server->requests().size(), 9u + 9u);
    EXPECT_TRUE(temporaryFiles().empty());
}

TEST_F(InstallUrlTest, FailedDownloadAnswersSevenForTheWholeCommand) {
    const std::string app = readHostFile(package(app_));
    const std::string local = package(lib_);
    // The same good package also lies on disk for the /to-file case, so a client that followed the
    // redirection to a file: URL would find something it could install.
    writeHostFile(hostPath("pkgs/app.pkg"), app);
    // The short time-out makes the client give up on /stall before the server's delay ends.
    writeProxySettings({"Timeout=1"});
    const std::string closed = "http://127.0.0.1:" + std::to_string(test_support::closedPort());
    HttpServer server([&](const std::string& request) {
        const std::string path = requestedPath(request);
        if (path == "/good.pkg")
            return HttpAnswer{okAnswer(app)};
        if (path == "/404")
            return HttpAnswer{"HTTP/1.0 404 Not Found\r\n\r\n"};
        if (path == "/500")
            return HttpAnswer{"HTTP/1.1 500 Internal Server Error\r\n\r\n"};
        // 204 is a success status but brings no package, so it has to count as a failed download.
        if (path == "/204")
            return HttpAnswer{"HTTP/1.0 204 No Content\r\n\r\n"};
        if (path == "/to-closed")
            return HttpAnswer{"HTTP/1.0 302 Found\r\nLocation: " + closed + "/a.pkg\r\n\r\n"};
        if (path == "/to-file")
            return HttpAnswer{"HTTP/1.0 302 Found\r\nLocation: file://Z:" +
                              hostPath("pkgs/app.pkg") + "\r\n\r\n"};
        // A body cut short: the server stalls past the client's time-out.
        return HttpAnswer{okAnswer(app.substr(0, app.size() / 2)), 4000};
    });
    for (const std::string& failing :
         {server.url("/404"), server.url("/500"), server.url("/204"), server.url("/stall"),
          closed + "/a.pkg", server.url("/to-closed"), server.url("/to-file")}) {
        // The failing URL stands last, behind a local package and a download that are both good.
        // The empty query afterwards shows that neither was installed, and each round therefore
        // starts from an empty machine.
        EXPECT_EQ(install({local, server.url("/good.pkg"), failing}), "7\n") << failing;
        EXPECT_EQ(query(), "0\n") << failing;
        EXPECT_TRUE(temporaryFiles().empty()) << failing;
    }
}

TEST_F(InstallUrlTest, DownloadThatFailsTheSignatureGateIsNamedByItsUrlAndSize) {
    const std::string unsigned_ = readHostFile(buildUnsigned(app_));
    HttpServer server([&](const std::string& request) {
        return HttpAnswer{okAnswer(request.find("/empty") != std::string::npos ? "" : unsigned_)};
    });
    // Both packages are reported, so the gate does not stop at the first. Name and version stay
    // empty, as in "26,,,<url>,0". An empty body counts as a finished download of 0 bytes and gets
    // 26, not the 7 of a failed one.
    EXPECT_EQ(install({server.url("/app.pkg"), server.url("/empty")}),
              "26\n26,,," + server.url("/app.pkg") + "," + std::to_string(unsigned_.size()) +
                  "\n26,,," + server.url("/empty") + ",0\n");
    EXPECT_EQ(query(), "0\n");
    EXPECT_TRUE(temporaryFiles().empty());
}

}  // namespace

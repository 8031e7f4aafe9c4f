// fetchUrl against scripted servers and a scripted proxy on 127.0.0.1: the request bytes,
// the status line rules, redirections, proxy credentials, the body and its failures.
#include "common/http_client.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/http_server.h"
#include "tests/support/started_network.h"
#include "tests/support/test_root.h"

namespace {

namespace fs = std::filesystem;
using test_support::HttpAnswer;
using test_support::HttpServer;
using test_support::okAnswer;
using test_support::readHostFile;
using test_support::redirectChain;
using test_support::requestedPath;

// The request line of a request head.
std::string requestLine(const std::string& request) {
    return request.substr(0, request.find('\n'));
}

// Records its calls as "steps N" and "step N"; answers false to the step call number
// `refuse` (0: never).
class RecordingDownloadMonitor : public DownloadMonitor {
  public:
    explicit RecordingDownloadMonitor(int refuse = 0) : refuse_(refuse) {}
    void setPhaseSteps(int32_t steps) override {
        calls.push_back("steps " + std::to_string(steps));
    }
    bool step(int32_t steps) override {
        calls.push_back("step " + std::to_string(steps));
        return ++stepCalls_ != refuse_;
    }
    std::vector<std::string> calls;

  private:
    int refuse_;
    int stepCalls_ = 0;
};

class HttpClientTest : public test_support::MachineTest {
  protected:
    void SetUp() override {
        MachineTest::SetUp();
        fs::create_directories(onDriveC("dl"));
        settings_.timeoutSeconds = 5;
    }

    int fetch(const std::string& url, DownloadMonitor* monitor = nullptr,
              uint64_t expectedSize = 0) {
        return fetchUrl(url, kLocal, settings_, monitor, expectedSize, &report_);
    }
    std::string local() const { return readHostFile(onDriveC("dl/file.bin")); }
    bool localExists() const { return fs::exists(onDriveC("dl/file.bin")); }

    static constexpr const char* kLocal = "C:\\dl\\file.bin";
    test_support::StartedNetwork network_;
    ProxySettings settings_;
    FetchReport report_;
};

TEST_F(HttpClientTest, DirectRequestIsTheExactBytesWithBareLineFeeds) {
    HttpServer server([](const std::string&) { return HttpAnswer{okAnswer("content")}; });
    static const struct {
        const char* path;  // after "http://127.0.0.1:<port>"
        const char* referer;
        const char* request;
    } cases[] = {
        {"/dir/f.pkg", "", "GET /dir/f.pkg HTTP/1.0\nHost: 127.0.0.1:<port>\n\n"},
        {"", "", "GET / HTTP/1.0\nHost: 127.0.0.1:<port>\n\n"},
        {"/", "http://here/", "GET / HTTP/1.0\nReferer: http://here/\nHost: 127.0.0.1:<port>\n\n"},
    };
    for (const auto& c : cases) {
        settings_.referer = c.referer;
        ASSERT_EQ(fetch(server.url(c.path)), FETCH_OK) << c.path;
        std::string request = c.request;
        request.replace(request.find("<port>"), 6, std::to_string(server.port()));
        EXPECT_EQ(server.requests().back(), request) << c.path;
        EXPECT_EQ(local(), "content") << c.path;
    }
    EXPECT_EQ(server.requests().size(), 3u);
}

TEST_F(HttpClientTest, AProxyPortOutsideTheRangeIsRefused) {
    HttpServer proxy([](const std::string&) { return HttpAnswer{okAnswer("from proxy")}; });
    settings_.proxyHost = "127.0.0.1";
    for (int port : {0, -1, 65536 + proxy.port()}) {
        settings_.proxyPort = port;
        EXPECT_EQ(fetch("http://origin.example/a.pkg"), FETCH_FAILED) << port;
        EXPECT_FALSE(localExists()) << port;
    }
    // Wrapped around, the last one would have reached the proxy.
    EXPECT_TRUE(proxy.requests().empty());
}

TEST_F(HttpClientTest, ProxyGetsTheWholeUrlAndTheOriginIsNeverContacted) {
    HttpServer origin([](const std::string&) { return HttpAnswer{okAnswer("from origin")}; });
    HttpServer proxy([](const std::string&) { return HttpAnswer{okAnswer("from proxy")}; });
    settings_.proxyHost = "localhost";
    settings_.proxyPort = proxy.port();
    const std::string url = origin.url("/a.pkg");
    ASSERT_EQ(fetch(url), FETCH_OK);
    EXPECT_EQ(local(), "from proxy");
    ASSERT_EQ(fetch("ftp://files.example/b.pkg"), FETCH_OK);
    EXPECT_EQ(
        proxy.requests(),
        (std::vector<std::string>{
            "GET " + url + " HTTP/1.0\nHost: 127.0.0.1:" + std::to_string(origin.port()) + "\n\n",
            "GET ftp://files.example/b.pkg HTTP/1.0\nHost: files.example\n\n"}));
    EXPECT_TRUE(origin.requests().empty());
}

TEST_F(HttpClientTest, RefusedUrlsFailWithoutTouchingTheNetwork) {
    HttpServer server([](const std::string&) { return HttpAnswer{okAnswer("x")}; });
    const std::string port = std::to_string(server.port());
    for (const std::string& url :
         {"http://127.0.0.1:" + port + "x/a.pkg", std::string("http:///a.pkg"),
          "HTTP://127.0.0.1:" + port + "/a.pkg", "gopher://127.0.0.1:" + port + "/a.pkg",
          std::string("ftp://files.example/a.pkg"),  // ftp without a proxy: no host
          // A second request, or headers, smuggled into the request line.
          "http://127.0.0.1:" + port + "/a.pkg HTTP/1.0\r\nX-Injected: 1\r\n\r\nGET /b.pkg",
          "http://127.0.0.1:" + port + "/a.pkg\nHost: elsewhere"}) {
        EXPECT_EQ(fetch(url), FETCH_FAILED) << url;
        EXPECT_FALSE(localExists()) << url;
    }
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(HttpClientTest, StatusLinesDecideWhatBecomesTheFile) {
    static const struct {
        const char* response;
        int result;
        const char* file;  // null: no file left
    } cases[] = {
        {"HTTP/1.0 200 OK\n\nbody", FETCH_OK, "body"},
        {"http/1.1 \t 200\r\nContent-Type: x\r\n\r\nbody\r\n", FETCH_OK, "body\r\n"},
        {"HTTP/1.0 200 OK\r\n\r\n", FETCH_OK, ""},
        {"not a status line\nrest\n", FETCH_OK, "not a status line\nrest\n"},
        {"HTTP/1.0 302 Found\n\nmoved", FETCH_OK, "moved"},  // no Location: the body
        {"HTTP/1.0 404 Not Found\r\n\r\nmissing", FETCH_FAILED, nullptr},
        {"HTTP/1.1 500 Internal Server Error\r\n\r\n", FETCH_FAILED, nullptr},
        {"HTTP/1.0 206 Partial Content\r\n\r\nbody", FETCH_FAILED, nullptr},
        {"HTTP/1.0 407 Proxy Authentication Required\r\n\r\n", FETCH_FAILED, nullptr},
        {"HTTP/1.0 200 OK\r\nServer: cut", FETCH_FAILED, nullptr},  // no end of the head
        // A body that ends short of its declared length is cut off, not complete; one of
        // exactly that length is.
        {"HTTP/1.0 200 OK\r\nContent-Length: 10\r\n\r\nshort", FETCH_FAILED, nullptr},
        {"HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n", FETCH_OK, ""},
        {"HTTP/1.1 200 OK\r\ncontent-length: 4\r\n\r\nbody", FETCH_OK, "body"},
        {"", FETCH_FAILED, nullptr},
    };
    for (const auto& c : cases) {
        HttpServer server([&](const std::string&) { return HttpAnswer{c.response}; });
        EXPECT_EQ(fetch(server.url("/f")), c.result) << c.response;
        EXPECT_EQ(localExists(), c.file != nullptr) << c.response;
        if (c.file != nullptr) {
            EXPECT_EQ(local(), c.file) << c.response;
        }
    }
}

// Every redirection status is followed, and a Location that is no whole URL is taken
// relative to the URL it came from.
TEST_F(HttpClientTest, RedirectionsOfEveryKindAndRelativeLocationsAreFollowed) {
    std::unique_ptr<HttpServer> server;
    const auto moved = [](const char* status, const std::string& location) {
        return HttpAnswer{std::string("HTTP/1.1 ") + status + "\r\nLocation: " + location +
                          "\r\n\r\n"};
    };
    server = std::make_unique<HttpServer>([&](const std::string& request) {
        const std::string line = requestLine(request);
        if (line == "GET /a/start HTTP/1.0")
            return moved("303 See Other", "next");  // beside it
        if (line == "GET /a/next HTTP/1.0")
            return moved("307 Temporary Redirect", "/b/deeper?x=1");  // from the root
        if (line == "GET /b/deeper?x=1 HTTP/1.0")
            return moved("308 Permanent Redirect", "//127.0.0.1:" + std::to_string(server->port()) +
                                                       "/c/last");  // same scheme
        return HttpAnswer{okAnswer("arrived")};
    });
    ASSERT_EQ(fetch(server->url("/a/start")), FETCH_OK);
    EXPECT_EQ(local(), "arrived");
    std::vector<std::string> lines;
    for (const std::string& request : server->requests())
        lines.push_back(requestLine(request));
    EXPECT_EQ(lines,
              (std::vector<std::string>{"GET /a/start HTTP/1.0", "GET /a/next HTTP/1.0",
                                        "GET /b/deeper?x=1 HTTP/1.0", "GET /c/last HTTP/1.0"}));
}

TEST_F(HttpClientTest, EightRedirectionsInARowAreFollowedAndTheNinthFails) {
    std::unique_ptr<HttpServer> server;
    server = std::make_unique<HttpServer>(
        [&](const std::string& request) { return redirectChain(*server, request, "the end"); });
    ASSERT_EQ(fetch(server->url("/r/8")), FETCH_OK);
    EXPECT_EQ(local(), "the end");
    EXPECT_EQ(settings_.redirectDepth, 8);
    EXPECT_EQ(server->requests().size(), 9u);
    EXPECT_EQ(requestLine(server->requests().back()), "GET /r/0 HTTP/1.0");

    settings_.redirectDepth = 0;
    EXPECT_EQ(fetch(server->url("/r/9")), FETCH_FAILED);
    EXPECT_FALSE(localExists());
    // The ninth redirection is not followed: /r/0 is not asked for again.
    EXPECT_EQ(server->requests().size(), 18u);
    EXPECT_EQ(requestLine(server->requests().back()), "GET /r/1 HTTP/1.0");
}

TEST_F(HttpClientTest, RedirectionsThatLeadNowhereUsableFail) {
    test_support::writeHostFile(onDriveC("dl/secret.txt"), "local secret");
    const std::string closed = "http://127.0.0.1:" + std::to_string(test_support::closedPort());
    for (const std::string& location :
         {closed + "/a.pkg", std::string("file://C:/dl/secret.txt"), std::string("/relative"),
          std::string("ftp://files.example/a.pkg")}) {
        HttpServer server([&](const std::string&) {
            return HttpAnswer{"HTTP/1.0 302 Found\r\nLocation: " + location + "\r\n\r\n"};
        });
        EXPECT_EQ(fetch(server.url("/a.pkg")), FETCH_FAILED) << location;
        EXPECT_FALSE(localExists()) << location;
        settings_.redirectDepth = 0;
    }
}

// Told to stay with its server, the client follows a redirection on the same host and
// port and refuses one to another port or host, saying so.
TEST_F(HttpClientTest, RedirectionsToAnotherServerAreRefusedWhenAsked) {
    HttpServer other([](const std::string&) { return HttpAnswer{okAnswer("elsewhere")}; });
    std::unique_ptr<HttpServer> server;
    server = std::make_unique<HttpServer>([&](const std::string& request) {
        const std::string line = requestLine(request);
        if (line == "GET /here HTTP/1.0")
            return HttpAnswer{"HTTP/1.0 302 Found\r\nLocation: /there\r\n\r\n"};
        if (line == "GET /away HTTP/1.0")
            return HttpAnswer{"HTTP/1.0 302 Found\r\nLocation: " + other.url("/x") + "\r\n\r\n"};
        return HttpAnswer{okAnswer("same server")};
    });
    settings_.sameServerOnly = true;
    ASSERT_EQ(fetch(server->url("/here")), FETCH_OK);
    EXPECT_EQ(local(), "same server");
    settings_.redirectDepth = 0;
    EXPECT_EQ(fetch(server->url("/away")), FETCH_FAILED);
    EXPECT_FALSE(localExists());
    EXPECT_NE(report_.failure.find("a redirection to another server"), std::string::npos)
        << report_.failure;
    EXPECT_TRUE(other.requests().empty());
    settings_.redirectDepth = 0;
    settings_.sameServerOnly = false;
    ASSERT_EQ(fetch(server->url("/away")), FETCH_OK);
    EXPECT_EQ(local(), "elsewhere");
}

TEST_F(HttpClientTest, ProxyDemandIsAnsweredOnceWithBasicCredentialsWhenAUserIsSet) {
    int answered = 0;
    HttpServer proxy([&](const std::string& request) {
        const bool authorised =
            request.find("\nProxy-Authorization: Basic dXNlcjpww6Rzczp3b3Jk\n") !=
            std::string::npos;
        return HttpAnswer{authorised && answered++ == 0
                              ? okAnswer("through")
                              : "HTTP/1.0 407 Proxy Authentication Required\r\n"
                                "Proxy-Authenticate: Basic realm=\"proxy\"\r\n\r\n"};
    });
    settings_.proxyHost = "127.0.0.1";
    settings_.proxyPort = proxy.port();
    const std::string url = "http://origin.example/a.pkg";

    // No user: the demand fails the fetch and nothing is sent a second time.
    EXPECT_EQ(fetch(url), FETCH_FAILED);
    EXPECT_FALSE(localExists());
    ASSERT_EQ(proxy.requests().size(), 1u);
    EXPECT_EQ(proxy.requests()[0].find("Proxy-Authorization"), std::string::npos);

    settings_.user = "user";
    settings_.password = "p\xC3\xA4ss:word";
    ASSERT_EQ(fetch(url), FETCH_OK);
    EXPECT_EQ(local(), "through");
    ASSERT_EQ(proxy.requests().size(), 3u);
    EXPECT_EQ(proxy.requests()[2], "GET " + url +
                                       " HTTP/1.0\nHost: origin.example\n"
                                       "Proxy-Authorization: Basic dXNlcjpww6Rzczp3b3Jk\n\n");

    // Credentials that the proxy refuses again: one retry only.
    settings_.authenticationScheme = 0;
    EXPECT_EQ(fetch(url), FETCH_FAILED);
    EXPECT_EQ(proxy.requests().size(), 5u);
}

TEST_F(HttpClientTest, CredentialsAreNeverSentToAServerThatIsNoProxy) {
    HttpServer server([](const std::string&) {
        return HttpAnswer{"HTTP/1.0 407 Proxy Authentication Required\r\n\r\n"};
    });
    settings_.user = "user";
    settings_.password = "secret";
    EXPECT_EQ(fetch(server.url("/a.pkg")), FETCH_FAILED);
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].find("Proxy-Authorization"), std::string::npos);
}

TEST_F(HttpClientTest, BodyMovesInBlocksAndTheMonitorCountsThem) {
    std::string body;
    for (int i = 0; body.size() < 3 * kFetchBlockSize + 17; ++i)
        body += std::to_string(i) + ",";
    const std::string length = "Content-Length: " + std::to_string(body.size()) + "\r\n";
    HttpServer server([&](const std::string& request) {
        return HttpAnswer{okAnswer(body, requestedPath(request) == "/sized" ? length : "")};
    });

    RecordingDownloadMonitor sized;
    ASSERT_EQ(fetch(server.url("/sized"), &sized), FETCH_OK);
    EXPECT_EQ(local(), body);
    EXPECT_EQ(sized.calls, (std::vector<std::string>{"steps 3", "step 1", "step 1", "step 1"}));

    // Without a size the monitor hears only that none is known.
    RecordingDownloadMonitor unsized;
    ASSERT_EQ(fetch(server.url("/unsized"), &unsized), FETCH_OK);
    EXPECT_EQ(local(), body);
    EXPECT_EQ(unsized.calls, (std::vector<std::string>{"steps 0"}));

    // The caller's expectation counts when the server names no size.
    RecordingDownloadMonitor expected(2);
    EXPECT_EQ(fetch(server.url("/unsized"), &expected, 2 * kFetchBlockSize), FETCH_STOPPED);
    EXPECT_EQ(expected.calls, (std::vector<std::string>{"steps 2", "step 1", "step 1"}));
    EXPECT_FALSE(localExists());
}

TEST_F(HttpClientTest, BodyCutShortByATimeOutFailsAndLeavesNoFile) {
    HttpServer server([](const std::string&) {
        return HttpAnswer{okAnswer(std::string(kFetchBlockSize + 100, 'x')), 4000};
    });
    settings_.timeoutSeconds = 1;
    EXPECT_EQ(fetch(server.url("/slow")), FETCH_FAILED);
    EXPECT_FALSE(localExists());
}

// Every failure says why; a limit ends the body before it fills the disk.
TEST_F(HttpClientTest, AFailedFetchSaysWhy) {
    const std::string body(3 * kFetchBlockSize, 'x');
    HttpServer server([&](const std::string& request) {
        const std::string path = requestedPath(request);
        if (path == "/missing")
            return HttpAnswer{"HTTP/1.1 404 Not Found\r\n\r\n"};
        if (path == "/short")
            return HttpAnswer{"HTTP/1.0 200 OK\r\nContent-Length: 10\r\n\r\nabc"};
        if (path == "/declared")
            return HttpAnswer{
                okAnswer(body, "Content-Length: " + std::to_string(body.size()) + "\r\n")};
        if (path == "/undeclared")
            return HttpAnswer{"HTTP/1.0 200 OK\r\n\r\n" + body};
        if (path == "http://origin.example/proxy")
            return HttpAnswer{"HTTP/1.0 407 Proxy Authentication Required\r\n\r\n"};
        return HttpAnswer{"HTTP/1.0 200 OK\r\n\r\nab", 3000};
    });
    const std::string closed = "http://127.0.0.1:" + std::to_string(test_support::closedPort());
    static const struct {
        std::string url;
        uint64_t maxBytes;
        int timeLimit;
        std::string failure;
    } cases[] = {
        {server.url("/missing"), 0, 0, "HTTP status 404 Not Found"},
        {server.url("/short"), 0, 0, "the body ended after 3 of 10 bytes"},
        // Followed by the system's words for a refused connection.
        {closed + "/a", 0, 0, "cannot connect to 127.0.0.1:" + closed.substr(17) + ": "},
        {server.url("/declared"), kFetchBlockSize, 0,
         "the body of " + std::to_string(body.size()) + " bytes is larger than the limit of 10240"},
        {server.url("/undeclared"), kFetchBlockSize, 0,
         "the body is larger than the limit of 10240 bytes"},
        {server.url("/stall"), 0, 0, "the connection failed after 2 bytes: timed out"},
        {server.url("/stall"), 0, 1, "not done within the time limit of 1 s"},
        {"http://h/a b", 0, 0, "a URL with a control byte, a space or a byte above 0x7E"},
    };
    for (const auto& c : cases) {
        settings_.maxBytes = c.maxBytes;
        settings_.timeLimitSeconds = c.timeLimit;
        settings_.timeoutSeconds = c.timeLimit > 0 ? 10 : 1;
        EXPECT_EQ(fetch(c.url), FETCH_FAILED) << c.url;
        EXPECT_EQ(report_.failure.substr(0, c.failure.size()), c.failure) << c.url;
        EXPECT_GT(report_.failure.size(), c.failure.back() == ' ' ? c.failure.size() : 0) << c.url;
        EXPECT_FALSE(localExists()) << c.url;
    }
    // A proxy that wants credentials the settings do not have.
    settings_.proxyHost = "127.0.0.1";
    settings_.proxyPort = server.port();
    EXPECT_EQ(fetch("http://origin.example/proxy"), FETCH_FAILED);
    EXPECT_EQ(report_.failure, "the proxy wants credentials (407 Proxy Authentication Required)");
}

// A monitor that wants the download stopped is heard while nothing arrives.
TEST_F(HttpClientTest, AStopIsHeardWhileTheServerIsSilent) {
    class Stopping : public RecordingDownloadMonitor {
      public:
        bool stopRequested() override { return ++asked > 3; }
        int asked = 0;
    } monitor;
    HttpServer server([](const std::string&) {
        return HttpAnswer{"HTTP/1.0 200 OK\r\nContent-Length: 100\r\n\r\nab", 5000};
    });
    settings_.timeoutSeconds = 30;
    EXPECT_EQ(fetch(server.url("/a"), &monitor), FETCH_STOPPED);
    EXPECT_EQ(report_.failure, "stopped");
    EXPECT_GT(monitor.asked, 3);
    EXPECT_FALSE(localExists());
}

TEST_F(HttpClientTest, RefusedConnectionFails) {
    const std::string url = "http://127.0.0.1:" + std::to_string(test_support::closedPort()) + "/a";
    EXPECT_EQ(fetch(url), FETCH_FAILED);
    EXPECT_FALSE(localExists());
}

TEST_F(HttpClientTest, FileUrlCopiesTheLocalFile) {
    const std::string bytes("bin\0ary\r\n", 9);
    test_support::writeHostFile(onDriveC("dl/source.bin"), bytes);
    ASSERT_EQ(fetch("file://C:\\dl\\source.bin"), FETCH_OK);
    EXPECT_EQ(local(), bytes);
    EXPECT_EQ(fetch("file://C:\\dl\\missing.bin"), FETCH_FAILED);
    EXPECT_FALSE(localExists());
}

TEST_F(HttpClientTest, LocalFileThatCannotBeWrittenFails) {
    HttpServer server([](const std::string&) { return HttpAnswer{okAnswer("content")}; });
    fs::create_directories(onDriveC("dl/file.bin"));
    EXPECT_EQ(fetch(server.url("/a")), FETCH_FAILED);
    EXPECT_TRUE(server.requests().empty());
}

}  // namespace

/*
 * Table-driven checks of splitUrl, which takes a URL, a proxy host and a proxy port and fills a
 * SplitUrl. The first test pins down which peer to connect to and which path to ask for, or the
 * error code of a refused URL. The second covers the parts that stay the URL's own when a proxy is
 * given, and the third finds the exact length at which a part becomes too long. The tests share no
 * state, and a SplitUrl is read only after a result of URL_OK.
 */
#include "common/url.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(SplitUrlTest, KindsHostsPortsAndPaths) {
    static const struct {
        const char* url;
        // Empty means no proxy. An ftp URL is still Proxied then, with an empty host, because ftp
        // has no direct form here.
        const char* proxy;
        int result;
        UrlKind kind;
        // Host and port are those of the peer to connect to, so a Proxied or Tunnelled row names
        // the proxy and a File row has "" and 0.
        const char* host;
        uint16_t port;
        const char* path;
    } cases[] = {
        {"http://h/dir/f", "", URL_OK, UrlKind::Direct, "h", 80, "/dir/f"},
        {"http://h:8080", "", URL_OK, UrlKind::Direct, "h", 8080, "/"},
        {"http://h:8080/", "", URL_OK, UrlKind::Direct, "h", 8080, "/"},
        {"http://h", "", URL_OK, UrlKind::Direct, "h", 80, "/"},
        {"http://h:8080/a", "p", URL_OK, UrlKind::Proxied, "p", 3128, "http://h:8080/a"},
        {"ftp://h/a", "p", URL_OK, UrlKind::Proxied, "p", 3128, "ftp://h/a"},
        {"ftp://h/a", "", URL_OK, UrlKind::Proxied, "", 3128, "ftp://h/a"},
        {"https://h/dir/f", "", URL_OK, UrlKind::Direct, "h", 443, "/dir/f"},
        {"https://h:8443", "", URL_OK, UrlKind::Direct, "h", 8443, "/"},
        // Through a tunnel the proxy is connected to, and the server asked for its path.
        {"https://h:8443/a", "p", URL_OK, UrlKind::Tunnelled, "p", 3128, "/a"},
        {"file:///tmp/a.pkg", "p", URL_OK, UrlKind::File, "", 0, "/tmp/a.pkg"},
        {"file://", "", URL_OK, UrlKind::File, "", 0, "/"},
        {"HTTPS://h/a", "", URL_BAD_SCHEME, UrlKind::Direct, "", 0, ""},
        {"HTTP://h/a", "", URL_BAD_SCHEME, UrlKind::Direct, "", 0, ""},
        {"gopher://h/a", "", URL_BAD_SCHEME, UrlKind::Direct, "", 0, ""},
        {"http:///a", "", URL_NO_HOST, UrlKind::Direct, "", 0, ""},
        {"http://:80/a", "", URL_NO_HOST, UrlKind::Direct, "", 0, ""},
        {"http://h:/a", "", URL_NO_PORT, UrlKind::Direct, "", 0, ""},
        {"http://h:80x/a", "", URL_BAD_PORT, UrlKind::Direct, "", 0, ""},
        {"http://h:65536/a", "", URL_TOO_LONG, UrlKind::Direct, "", 0, ""},
        // Bytes that would end the request line, or are no part of one.
        {"http://h/a\r\nX-Injected: 1", "", URL_BAD_CHARACTER, UrlKind::Direct, "", 0, ""},
        {"http://h/a\nGET /b HTTP/1.0", "", URL_BAD_CHARACTER, UrlKind::Direct, "", 0, ""},
        {"http://h/a b", "", URL_BAD_CHARACTER, UrlKind::Direct, "", 0, ""},
        {"http://h/a\tb", "", URL_BAD_CHARACTER, UrlKind::Direct, "", 0, ""},
        {"http://h/a\x7F", "", URL_BAD_CHARACTER, UrlKind::Direct, "", 0, ""},
        {"http://h/caf\xC3\xA9", "", URL_BAD_CHARACTER, UrlKind::Direct, "", 0, ""},
        {"ftp://h/a\r\nb", "p", URL_BAD_CHARACTER, UrlKind::Direct, "", 0, ""},
        {"file:///tmp/with space.pkg", "", URL_OK, UrlKind::File, "", 0, "/tmp/with space.pkg"},
    };
    for (const auto& c : cases) {
        SplitUrl split;
        // The assertion ends the test at the first wrong code, so the parts of a URL that failed
        // to split are never compared.
        ASSERT_EQ(splitUrl(c.url, c.proxy, 3128, split), c.result) << c.url;
        // A refused URL is judged by its code alone; the kind, host, port and path columns of such
        // a row are not looked at.
        if (c.result != URL_OK)
            continue;
        EXPECT_EQ(split.kind, c.kind) << c.url;
        EXPECT_EQ(split.host, c.host) << c.url;
        EXPECT_EQ(split.port, c.port) << c.url;
        EXPECT_EQ(split.path, c.path) << c.url;
    }
}

// The Host line names the port only when it is not the scheme's; the certificate's name
// and the tunnel's end are the URL's own, whatever proxy is connected to.
TEST(SplitUrlTest, OriginAndServerAreTheUrlsOwn) {
    static const struct {
        const char* url;
        const char* proxy;
        const char* origin;
        const char* server;
        // The proxy port passed below is 3128, so a mix-up with the proxy's port would show up
        // here.
        uint16_t serverPort;
    } cases[] = {
        {"http://h/a", "", "h", "h", 80},
        {"http://h:80/a", "p", "h", "h", 80},
        {"http://h:8080/a", "", "h:8080", "h", 8080},
        {"https://h/a", "", "h", "h", 443},
        {"https://h:443/a", "p", "h", "h", 443},
        {"https://h:80/a", "p", "h:80", "h", 80},
        {"ftp://h:21/a", "p", "h", "h", 21},
    };
    for (const auto& c : cases) {
        SplitUrl split;
        ASSERT_EQ(splitUrl(c.url, c.proxy, 3128, split), URL_OK) << c.url;
        EXPECT_EQ(split.origin, c.origin) << c.url;
        EXPECT_EQ(split.server, c.server) << c.url;
        EXPECT_EQ(split.serverPort, c.serverPort) << c.url;
        EXPECT_EQ(split.secure, std::string(c.url).rfind("https", 0) == 0) << c.url;
    }
}

TEST(SplitUrlTest, PartsLongerThanTheirLimitAreRefused) {
    const std::string part(kMaxUrlPart, 'x');
    SplitUrl split;
    EXPECT_EQ(splitUrl("http://" + part + "/", "", 0, split), URL_OK);
    EXPECT_EQ(splitUrl("http://" + part + "x/", "", 0, split), URL_TOO_LONG);
    // The leading slash counts towards the path: "/" plus kMaxUrlPart - 1 characters just fits,
    // and one more does not.
    EXPECT_EQ(splitUrl("http://h/" + part.substr(1), "", 0, split), URL_OK);
    EXPECT_EQ(splitUrl("http://h/" + part, "", 0, split), URL_TOO_LONG);
    // Through a proxy the whole URL is the path.
    EXPECT_EQ(splitUrl("http://h/" + part.substr(9), "p", 1, split), URL_OK);
    EXPECT_EQ(splitUrl("http://h/" + part.substr(8), "p", 1, split), URL_TOO_LONG);
}

}  // namespace

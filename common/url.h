// Taking a download URL apart: which kind it is, and the host, port and path to ask.
//
// "http://" is fetched directly, or through the proxy when one is set; "https://" is
// fetched directly, or through a tunnel that the proxy opens to the server, and always
// under TLS with the server itself; "ftp://" always goes through the proxy (the proxy
// speaks it, this client does not); "file://" names a local file. The scheme prefixes
// are compared exactly: "HTTP://" is no URL here.
//
// Thread safety: plain functions and values.
#pragma once

#include <cstdint>
#include <string>

enum class UrlKind {
    Direct,     // "http://" or "https://" without a proxy
    Proxied,    // "http://" with a proxy, or "ftp://": the proxy fetches it
    Tunnelled,  // "https://" with a proxy: asked of the server through a CONNECT tunnel
    File,       // "file://"
};

struct SplitUrl {
    UrlKind kind = UrlKind::Direct;
    bool secure = false;  // "https://": spoken under TLS with the server
    std::string host;     // where to connect: the server, or the proxy
    uint16_t port = 0;
    std::string path;         // from its "/" on; the whole URL for a proxied one
    std::string server;       // the URL's own host: the name its certificate must carry
    uint16_t serverPort = 0;  // the URL's own port
    std::string origin;  // the URL's own host, and its port when not the scheme's: the Host line
};

// The refusals of splitUrl.
enum : int {
    URL_OK = 0,
    URL_BAD_SCHEME = 1,     // none of "http://", "https://", "ftp://" and "file://"
    URL_NO_HOST = 2,        // nothing between the scheme and ":" or "/"
    URL_TOO_LONG = 3,       // a host or path longer than kMaxUrlPart, or a port above 65535
    URL_NO_PORT = 4,        // ":" without digits
    URL_BAD_PORT = 5,       // the port digits followed by anything but "/" or the end
    URL_BAD_CHARACTER = 6,  // a URL to fetch holding a control byte, a space or a byte above
                            // 0x7E, which could end the request line and start lines of its own
};

// Host and path hold at most this many characters.
inline constexpr size_t kMaxUrlPart = 255;

// Takes `url` apart. A proxied URL gets the proxy's host and port and the whole URL as
// its path, whatever port it named itself; a tunnelled one the proxy's host and port and
// its own path; a missing port is the scheme's (80, 443, 21) and 0 for a file; a missing
// path is "/". URL_OK with `split` filled, or a refusal.
[[nodiscard]] int splitUrl(const std::string& url, const std::string& proxyHost, uint16_t proxyPort,
                           SplitUrl& split);

#include "common/url.h"

#include <algorithm>
#include <cctype>
#include <string_view>
#include <utility>

namespace {

constexpr std::string_view kHttp = "http://";
constexpr std::string_view kHttps = "https://";
constexpr std::string_view kFtp = "ftp://";
constexpr std::string_view kFile = "file://";

bool startsWith(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

// Reads the decimal port at the start of `rest` and consumes it.
int readPort(std::string_view& rest, uint16_t& port) {
    size_t digits = 0;
    uint32_t value = 0;
    while (digits < rest.size() && std::isdigit(static_cast<unsigned char>(rest[digits]))) {
        value = value * 10 + static_cast<uint32_t>(rest[digits] - '0');
        // Checking after each digit keeps the value small enough that the next multiplication
        // cannot overflow: 65536 is refused at its last digit.
        if (value > 65535)
            return URL_TOO_LONG;
        ++digits;
    }
    if (digits == 0)
        return URL_NO_PORT;
    port = static_cast<uint16_t>(value);
    rest.remove_prefix(digits);
    return URL_OK;
}

// Whether every byte of `url` may stand in a request line as it is.
bool sendable(std::string_view url) {
    return std::all_of(url.begin(), url.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte > 0x20 && byte < 0x7F;
    });
}

}  // namespace

int splitUrl(const std::string& url, const std::string& proxyHost, uint16_t proxyPort,
             SplitUrl& split) {
    std::string_view rest = url;
    SplitUrl result;
    uint16_t defaultPort = 80;
    if (startsWith(rest, kHttp)) {
        result.kind = proxyHost.empty() ? UrlKind::Direct : UrlKind::Proxied;
        rest.remove_prefix(kHttp.size());
    } else if (startsWith(rest, kHttps)) {
        result.kind = proxyHost.empty() ? UrlKind::Direct : UrlKind::Tunnelled;
        result.secure = true;
        defaultPort = 443;
        rest.remove_prefix(kHttps.size());
    } else if (startsWith(rest, kFtp)) {
        result.kind = UrlKind::Proxied;
        defaultPort = 21;
        rest.remove_prefix(kFtp.size());
    } else if (startsWith(rest, kFile)) {
        result.kind = UrlKind::File;
        rest.remove_prefix(kFile.size());
    } else {
        return URL_BAD_SCHEME;
    }
    // What goes into a request is refused before anything is sent; a local path is not
    // sent anywhere.
    if (result.kind != UrlKind::File && !sendable(url))
        return URL_BAD_CHARACTER;
    uint16_t ownPort = defaultPort;  // the port the URL itself names
    if (result.kind != UrlKind::File) {
        const size_t end = rest.find_first_of(":/");
        result.host = std::string(rest.substr(0, end));
        if (result.host.empty())
            return URL_NO_HOST;
        rest.remove_prefix(result.host.size());
        if (!rest.empty() && rest.front() == ':') {
            rest.remove_prefix(1);
            if (int code = readPort(rest, ownPort); code != URL_OK)
                return code;
            if (!rest.empty() && rest.front() != '/')
                return URL_BAD_PORT;
        }
        result.port = result.serverPort = ownPort;
        result.server = result.origin = result.host;
        if (ownPort != defaultPort)
            result.origin += ":" + std::to_string(ownPort);
    }
    result.path = rest.empty() ? "/" : std::string(rest);
    if (result.kind == UrlKind::Proxied || result.kind == UrlKind::Tunnelled) {
        result.host = proxyHost;
        result.port = proxyPort;
    }
    if (result.kind == UrlKind::Proxied)
        result.path = url;
    if (result.host.size() > kMaxUrlPart || result.path.size() > kMaxUrlPart)
        return URL_TOO_LONG;
    split = std::move(result);
    return URL_OK;
}

#include "common/http_client.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "common/base64.h"
#include "common/file_utils.h"
#include "common/lower_case.h"
#include "common/network_layer.h"
#include "common/socket_streams.h"
#include "common/sockets.h"
#include "common/url.h"
#include "host/text_encoding.h"

namespace {

constexpr size_t kStreamBufferSize = 4096;
constexpr size_t kMaxHeadLine = 10240;

enum class Answer {
    Plain,                // 200
    Redirect,             // 301, 302, 303, 307, 308
    ProxyAuthentication,  // 407
    NoStatusLine,         // the whole response is the body
};

// What the status line and the header lines said.
struct Head {
    Answer answer = Answer::Plain;
    std::string location;
    std::optional<uint64_t> contentLength;  // when the response declared it
    std::string firstLine;  // as received, for a response without a status line
};

bool startsWithIgnoringCase(std::string_view text, std::string_view prefix) {
    return equalIgnoringCase(text.substr(0, prefix.size()), prefix);
}

std::string_view skipBlanks(std::string_view text) {
    const size_t start = text.find_first_not_of(" \t");
    return start == std::string_view::npos ? std::string_view() : text.substr(start);
}

// The line cut at its first carriage return or line feed, without trailing blanks.
std::string_view trimmed(std::string_view line) {
    line = line.substr(0, line.find_first_of("\r\n"));
    const size_t end = line.find_last_not_of(" \t");
    return end == std::string_view::npos ? std::string_view() : line.substr(0, end + 1);
}

// The decimal number at the start of `text`; 0 when there is none.
uint64_t leadingNumber(std::string_view text) {
    uint64_t number = 0;
    for (char digit : text) {
        if (digit < '0' || digit > '9' || number > UINT64_MAX / 10 - 1)
            break;
        number = number * 10 + static_cast<uint64_t>(digit - '0');
    }
    return number;
}

// The status line: false for a code this client does not take.
bool parseStatusLine(std::string_view line, Answer& answer) {
    constexpr std::string_view kVersion = "HTTP/1.";
    if (!startsWithIgnoringCase(line, kVersion)) {
        answer = Answer::NoStatusLine;
        return true;
    }
    const size_t space = line.find(' ', kVersion.size());
    const std::string_view code = space == std::string_view::npos
                                      ? std::string_view()
                                      : skipBlanks(line.substr(space)).substr(0, 3);
    if (code == "200")
        answer = Answer::Plain;
    else if (code == "301" || code == "302" || code == "303" || code == "307" || code == "308")
        answer = Answer::Redirect;
    else if (code == "407")
        answer = Answer::ProxyAuthentication;
    else
        return false;
    return true;
}

// The value of header `name` in `line`, when the line is that header: what follows the
// first space after the name, without surrounding blanks.
bool headerValue(std::string_view line, std::string_view name, std::string_view& value) {
    if (!startsWithIgnoringCase(line, name))
        return false;
    const size_t space = line.find(' ', name.size());
    value = space == std::string_view::npos ? std::string_view() : skipBlanks(line.substr(space));
    return true;
}

// Reads the status line and, after a real one, the header lines up to the empty one.
bool readHead(SocketReader& reader, Head& head) {
    if (!reader.readLine(head.firstLine, kMaxHeadLine - 1) ||
        !parseStatusLine(trimmed(head.firstLine), head.answer))
        return false;
    if (head.answer == Answer::NoStatusLine)
        return true;
    for (std::string line;;) {
        if (!reader.readLine(line, kMaxHeadLine - 1))
            return false;
        const std::string_view text = skipBlanks(trimmed(line));
        if (text.empty())
            return true;
        std::string_view value;
        if (head.answer == Answer::Redirect && headerValue(text, "Location:", value)) {
            head.location = std::string(value);
        } else if (head.answer == Answer::Plain && headerValue(text, "Content-length:", value)) {
            head.contentLength = leadingNumber(value);
        }
        // A proxy's "Proxy-Authenticate:" challenge is read past: Basic is all we send.
    }
}

// `reference` (a Location) resolved against the URL it came from: a whole URL stands as
// it is; "//host/path" keeps the scheme, "/path" the scheme and the server, and any other
// path replaces the last segment of the base's path.
std::string resolveReference(const std::string& base, const std::string& reference) {
    const size_t scheme = base.find("://");
    if (reference.find("://") != std::string::npos || scheme == std::string::npos)
        return reference;
    if (reference.rfind("//", 0) == 0)
        return base.substr(0, scheme + 1) + reference;
    const size_t pathStart = base.find('/', scheme + 3);
    const std::string server = base.substr(0, pathStart);
    if (!reference.empty() && reference.front() == '/')
        return server + reference;
    std::string path = pathStart == std::string::npos ? "/" : base.substr(pathStart);
    path = path.substr(0, path.find_first_of("?#"));
    return server + path.substr(0, path.rfind('/') + 1) + reference;
}

host::SocketHandle openConnection(const SplitUrl& split, const ProxySettings& settings) {
    host::Endpoint remote;
    if (resolveAddress(split.host.c_str(), split.port, remote) != 0)
        return {};
    host::SocketHandle socket(host::openSocket(host::SocketKind::Stream));
    if (!socket.valid() || connectWithTimeout(socket.get(), remote, settings.timeoutSeconds,
                                              settings.timeoutMicroseconds) != 0)
        return {};
    return socket;
}

std::string proxyAuthorization(const ProxySettings& settings) {
    if (settings.authenticationScheme != 1)
        return std::string();
    return "Basic " + base64Encode(settings.user + ":" + settings.password);
}

bool sendRequest(SocketWriter& writer, const SplitUrl& split, const ProxySettings& settings) {
    if (writer.write("GET " + split.path + " HTTP/1.0\n") == 0)
        return false;
    if (!settings.referer.empty())
        (void)writer.write("Referer: " + settings.referer + "\n");
    // The server the URL names, with its port unless it is the scheme's own: a server on
    // another port that redirects to itself by its Host would otherwise send us to 80.
    (void)writer.write("Host: " + split.origin + "\n");
    if (settings.authenticationScheme != 0)
        (void)writer.write("Proxy-Authorization: " + proxyAuthorization(settings) + "\n");
    (void)writer.write("\n");
    return writer.flush();
}

int32_t blockCount(uint64_t bytes) {
    return static_cast<int32_t>(std::min<uint64_t>(bytes / kFetchBlockSize, INT32_MAX));
}

// Moves the body into `file` block by block, starting with `start` (bytes already read).
// A body that ends before the length its response declared is no download.
int receiveBody(SocketReader& reader, FileStream& file, std::string_view start,
                DownloadMonitor* monitor, uint64_t expectedSize,
                std::optional<uint64_t> declared) {
    if (monitor != nullptr)
        monitor->setPhaseSteps(blockCount(expectedSize));
    const bool counting = monitor != nullptr && expectedSize > 0;
    if (file.write(start.data(), start.size()) != start.size())
        return FETCH_FAILED;
    uint64_t total = start.size();
    int32_t reported = 0;
    std::vector<char> block(kFetchBlockSize);
    for (size_t got = kFetchBlockSize; got == kFetchBlockSize;) {
        got = reader.readBlock(block.data(), block.size());
        if (file.write(block.data(), got) != got || file.flush() != 0)
            return FETCH_FAILED;
        total += got;
        if (counting && blockCount(total) > reported) {
            const int32_t growth = blockCount(total) - reported;
            reported += growth;
            if (!monitor->step(growth))
                return FETCH_STOPPED;
        }
    }
    if (reader.error() != 0 || (declared && total != *declared))
        return FETCH_FAILED;
    return FETCH_OK;
}

int copyLocalFile(const std::string& path, FileStream& file) {
    return copyFileToStream(host::ansiToWide(path), file, kBinaryCopy) == 0 ? FETCH_OK
                                                                            : FETCH_FAILED;
}

// Fetches `url` into the open `file`, following redirections and a proxy's demand for
// credentials.
int fetchInto(std::string url, FileStream& file, ProxySettings& settings, DownloadMonitor* monitor,
              uint64_t expectedSize) {
    // A proxy's port that does not fit would wrap around to another one.
    if (!settings.proxyHost.empty() && (settings.proxyPort < 1 || settings.proxyPort > 65535))
        return FETCH_FAILED;
    for (bool redirected = false;;) {
        SplitUrl split;
        if (splitUrl(url, settings.proxyHost, static_cast<uint16_t>(settings.proxyPort), split) !=
            URL_OK)
            return FETCH_FAILED;
        // A server may not send us to the local file system.
        if (split.kind == UrlKind::File)
            return redirected ? FETCH_FAILED : copyLocalFile(split.path, file);

        host::SocketHandle socket = openConnection(split, settings);
        if (!socket.valid())
            return FETCH_FAILED;
        SocketReader reader(socket.get(), kStreamBufferSize);
        SocketWriter writer(socket.get(), kStreamBufferSize);
        reader.setTimeout(int64_t{settings.timeoutSeconds} * 1000 +
                          settings.timeoutMicroseconds / 1000);
        Head head;
        if (!sendRequest(writer, split, settings) || !readHead(reader, head))
            return FETCH_FAILED;

        switch (head.answer) {
            case Answer::Redirect:
                if (head.location.empty())
                    break;
                if (settings.redirectDepth >= kMaxRedirects)
                    return FETCH_FAILED;
                ++settings.redirectDepth;
                url = resolveReference(url, head.location);
                redirected = true;
                continue;
            case Answer::ProxyAuthentication:
                // Credentials go to a proxy only, once.
                if (split.kind != UrlKind::Proxied || settings.authenticationScheme != 0 ||
                    settings.user.empty())
                    return FETCH_FAILED;
                settings.authenticationScheme = 1;
                continue;
            case Answer::Plain:
                if (head.contentLength.value_or(0) > 0)
                    expectedSize = *head.contentLength;
                break;
            case Answer::NoStatusLine:
                break;
        }
        const std::string_view start =
            head.answer == Answer::NoStatusLine ? std::string_view(head.firstLine) : "";
        return receiveBody(reader, file, start, monitor, expectedSize, head.contentLength);
    }
}

}  // namespace

int fetchUrl(const std::string& url, const std::string& localPath, ProxySettings& settings,
             DownloadMonitor* monitor, uint64_t expectedSize) {
    std::unique_ptr<FileStream> file = openCreating(localPath, "wb");
    int result = file ? fetchInto(url, *file, settings, monitor, expectedSize) : FETCH_FAILED;
    if (file && file->close() != 0 && result == FETCH_OK)
        result = FETCH_FAILED;
    if (result != FETCH_OK)
        (void)host::removeFile(std::string_view(localPath));
    return result;
}

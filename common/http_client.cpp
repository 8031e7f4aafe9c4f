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
#include "common/tls_channel.h"
#include "common/url.h"
#include "host/file_system.h"
#include "host/text_encoding.h"

namespace {

constexpr size_t kStreamBufferSize = 4096;
constexpr size_t kMaxHeadLine = 10240;

enum class Answer {
    Plain,                // 200
    Redirect,             // 301, 302, 303, 307, 308
    ProxyAuthentication,  // 407
    NoStatusLine,         // the whole response is the body
    Refused,              // any other status
};

// What the status line and the header lines said.
struct Head {
    Answer answer = Answer::Plain;
    std::string status;  // the status line's code and words, for a refusal
    std::string location;
    std::optional<uint64_t> contentLength;  // when the response declared it
    std::string firstLine;                  // as received, for a response without a status line
};

// substr stops at the end of the text, so a text shorter than the prefix is compared whole and
// does not match.
bool startsWithIgnoringCase(std::string_view text, std::string_view prefix) {
    return equalIgnoringCase(text.substr(0, prefix.size()), prefix);
}

std::string_view skipBlanks(std::string_view text) {
    const size_t start = text.find_first_not_of(" \t");
    return start == std::string_view::npos ? std::string_view() : text.substr(start);
}

// The line cut at its first carriage return or line feed, without trailing blanks.
std::string_view trimmed(std::string_view line) {
    // Without a line ending find_first_of gives npos, and substr then keeps the whole line.
    line = line.substr(0, line.find_first_of("\r\n"));
    const size_t end = line.find_last_not_of(" \t");
    return end == std::string_view::npos ? std::string_view() : line.substr(0, end + 1);
}

// The decimal number at the start of `text`; 0 when there is none.
uint64_t leadingNumber(std::string_view text) {
    uint64_t number = 0;
    for (char digit : text) {
        // The bound stops the loop while number * 10 + 9 still fits in 64 bits, so an overlong
        // number is cut short instead of wrapping round. "512 bytes" gives 512.
        if (digit < '0' || digit > '9' || number > UINT64_MAX / 10 - 1)
            break;
        number = number * 10 + static_cast<uint64_t>(digit - '0');
    }
    return number;
}

// `text` with every byte outside printable ASCII replaced, at most `limit` bytes of it:
// what a server sent, made fit for a log line.
std::string printable(std::string_view text, size_t limit = 120) {
    std::string result(text.substr(0, limit));
    for (char& c : result)
        c = c >= 0x20 && c < 0x7F ? c : '?';
    return result;
}

// The status line.
void parseStatusLine(std::string_view line, Head& head) {
    constexpr std::string_view kVersion = "HTTP/1.";
    if (!startsWithIgnoringCase(line, kVersion)) {
        head.answer = Answer::NoStatusLine;
        return;
    }
    const size_t space = line.find(' ', kVersion.size());
    const std::string_view status =
        space == std::string_view::npos ? std::string_view() : skipBlanks(line.substr(space));
    const std::string_view code = status.substr(0, 3);
    head.status = printable(status);
    if (code == "200")
        head.answer = Answer::Plain;
    else if (code == "301" || code == "302" || code == "303" || code == "307" || code == "308")
        head.answer = Answer::Redirect;
    else if (code == "407")
        head.answer = Answer::ProxyAuthentication;
    else
        head.answer = Answer::Refused;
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
    if (!reader.readLine(head.firstLine, kMaxHeadLine - 1))
        return false;
    parseStatusLine(trimmed(head.firstLine), head);
    if (head.answer == Answer::NoStatusLine || head.answer == Answer::Refused)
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

// Scheme 1 is Basic: user and password joined by a colon, in Base64. That is an encoding, not
// encryption, so the proxy connection carries them readably.
std::string proxyAuthorization(const ProxySettings& settings) {
    if (settings.authenticationScheme != 1)
        return std::string();
    return "Basic " + base64Encode(settings.user + ":" + settings.password);
}

// Rounds down, so a partly filled last block is not counted, and caps the result to fit the
// monitor's 32-bit steps.
int32_t blockCount(uint64_t bytes) {
    return static_cast<int32_t>(std::min<uint64_t>(bytes / kFetchBlockSize, INT32_MAX));
}

std::string urlRefusal(int code) {
    switch (code) {
        case URL_BAD_SCHEME:
            return "not an http://, https://, ftp:// or file:// URL";
        case URL_NO_HOST:
            return "no host";
        case URL_TOO_LONG:
            return "a part too long";
        case URL_NO_PORT:
            return "no port after the colon";
        case URL_BAD_PORT:
            return "a port followed by other characters";
        default:
            return "a control byte, a space or a byte above 0x7E";
    }
}

// The free space is looked at again after every this many bytes.
constexpr uint64_t kSpaceCheckInterval = uint64_t{32} << 20;

// One request and its response: the socket and the channel (plain, or TLS over the
// socket) with their streams.
struct Exchange {
    host::SocketHandle socket;
    std::unique_ptr<ByteChannel> channel;
    std::unique_ptr<SocketReader> reader;
    std::unique_ptr<SocketWriter> writer;

    void speak(std::unique_ptr<ByteChannel> over, const StreamLimits& limits) {
        channel = std::move(over);
        reader = std::make_unique<SocketReader>(*channel, kStreamBufferSize);
        writer = std::make_unique<SocketWriter>(*channel, kStreamBufferSize);
        reader->setLimits(limits);
        StreamLimits flushLimits = limits;
        flushLimits.waitMilliseconds = SocketWriter::kFlushTimeoutMilliseconds;
        writer->setLimits(flushLimits);
    }
};

// One fetch: its settings, its file and what it reports, across the redirections and
// the proxy's demand for credentials.
class Download {
  public:
    Download(ProxySettings& settings, FileStream& file, std::string directory,
             DownloadMonitor* monitor, uint64_t expectedSize, FetchReport& report)
        : settings_(settings),
          file_(file),
          directory_(std::move(directory)),
          monitor_(monitor),
          expectedSize_(expectedSize),
          report_(report) {
        limits_.waitMilliseconds =
            int64_t{settings.timeoutSeconds} * 1000 + settings.timeoutMicroseconds / 1000;
        if (settings.timeLimitSeconds > 0)
            limits_.deadline =
                std::chrono::steady_clock::now() + std::chrono::seconds(settings.timeLimitSeconds);
        if (monitor != nullptr)
            limits_.stopped = [monitor] { return monitor->stopRequested(); };
    }

    int run(std::string url);

  private:
    // A value of open(): the same URL is to be asked for once more.
    static constexpr int kAskAgain = -1;

    int fail(std::string why) {
        report_.failure = std::move(why);
        return FETCH_FAILED;
    }
    // The failure or stop of a stream of `exchange` while `doing`.
    int streamFailure(const Exchange& exchange, int error, const std::string& doing);
    int open(const SplitUrl& split, Exchange& exchange);
    int connect(const SplitUrl& split, Exchange& exchange);
    int tunnel(const SplitUrl& split, Exchange& exchange);
    int answerProxyDemand(const Head& head);
    bool sendRequest(SocketWriter& writer, const SplitUrl& split);
    int receiveBody(const Exchange& exchange, std::string_view start,
                    std::optional<uint64_t> declared);
    int store(const char* bytes, size_t count);
    int checkSpace(uint64_t needed);
    int copyLocalFile(const std::string& path);

    ProxySettings& settings_;
    FileStream& file_;
    std::string directory_;  // the local file's, whose free space counts
    DownloadMonitor* monitor_;
    uint64_t expectedSize_;
    FetchReport& report_;
    StreamLimits limits_;
    std::unique_ptr<TlsTrust> trust_;  // loaded at the first https URL
    // The body under way: its declared length (0: not declared), the blocks told to the
    // monitor, and where the free space is looked at next.
    uint64_t declared_ = 0;
    int32_t reported_ = 0;
    uint64_t nextSpaceCheck_ = kSpaceCheckInterval;
};

int Download::streamFailure(const Exchange& exchange, int error, const std::string& doing) {
    if (error == kStreamStopped) {
        report_.failure = "stopped";
        return FETCH_STOPPED;
    }
    if (error == kStreamPastDeadline)
        return fail("not done within the time limit of " +
                    std::to_string(settings_.timeLimitSeconds) + " s");
    return fail(doing + ": " + exchange.channel->describe(error));
}

int Download::connect(const SplitUrl& split, Exchange& exchange) {
    const std::string where = split.host + ":" + std::to_string(split.port);
    host::Endpoint remote;
    if (resolveAddress(split.host.c_str(), split.port, remote) != 0)
        return fail("cannot resolve " + split.host);
    exchange.socket = host::SocketHandle(host::openSocket(host::SocketKind::Stream));
    if (!exchange.socket.valid())
        return fail("cannot open a socket: " + host::describeSocketError(socketFailureCode()));
    if (!NetworkLayer::isStarted() ||
        host::connectWithin(exchange.socket.get(), remote, millisecondsLeft(waitEnd(limits_))) != 0)
        return fail("cannot connect to " + where + ": " + describeStreamError(socketFailureCode()));
    exchange.speak(std::make_unique<PlainChannel>(exchange.socket.get()), limits_);
    return FETCH_OK;
}

// A proxy's demand for credentials is answered once, with Basic credentials, when the
// settings name a user: kAskAgain, the scheme then set; else the fetch fails.
int Download::answerProxyDemand(const Head& head) {
    if (settings_.authenticationScheme != 0 || settings_.user.empty())
        return fail("the proxy wants credentials (" + head.status + ")");
    settings_.authenticationScheme = 1;
    return kAskAgain;
}

// Asks the proxy for a tunnel to the server, with the proxy's credentials when they are
// due; the server hears nothing of them.
int Download::tunnel(const SplitUrl& split, Exchange& exchange) {
    const std::string target = split.server + ":" + std::to_string(split.serverPort);
    SocketWriter& writer = *exchange.writer;
    (void)writer.write("CONNECT " + target + " HTTP/1.0\nHost: " + target + "\n");
    if (settings_.authenticationScheme != 0)
        (void)writer.write("Proxy-Authorization: " + proxyAuthorization(settings_) + "\n");
    (void)writer.write("\n");
    if (!writer.flush())
        return streamFailure(exchange, writer.error(), "asking the proxy for a tunnel");
    Head head;
    if (!readHead(*exchange.reader, head))
        return streamFailure(exchange, exchange.reader->error(), "reading the proxy's answer");
    if (head.answer == Answer::ProxyAuthentication)
        return answerProxyDemand(head);
    if (head.answer != Answer::Plain)
        return fail("the proxy opened no tunnel to " + target + " (" +
                    (head.status.empty() ? "no status line" : head.status) + ")");
    return FETCH_OK;
}

int Download::open(const SplitUrl& split, Exchange& exchange) {
    if (int result = connect(split, exchange); result != FETCH_OK)
        return result;
    if (!split.secure)
        return FETCH_OK;
    if (split.kind == UrlKind::Tunnelled) {
        if (int result = tunnel(split, exchange); result != FETCH_OK)
            return result;
    }
    if (!trust_) {
        trust_ = std::make_unique<TlsTrust>();
        if (std::string failure = trust_->load(TlsOptions{settings_.caFile}); !failure.empty()) {
            trust_.reset();
            return fail(failure);
        }
    }
    std::string failure;
    auto tls = TlsChannel::open(exchange.socket.get(), split.server, *trust_, limits_, failure);
    if (!tls)
        return fail("TLS with " + split.server + ": " + failure);
    exchange.speak(std::move(tls), limits_);
    return FETCH_OK;
}

bool Download::sendRequest(SocketWriter& writer, const SplitUrl& split) {
    if (writer.write("GET " + split.path + " HTTP/1.0\n") == 0)
        return false;
    if (!settings_.referer.empty())
        (void)writer.write("Referer: " + settings_.referer + "\n");
    // The server the URL names, with its port unless it is the scheme's own: a server on
    // another port that redirects to itself by its Host would otherwise send us to 80.
    (void)writer.write("Host: " + split.origin + "\n");
    // The proxy's credentials are for a proxy that fetches, never for a server.
    if (settings_.authenticationScheme != 0 && split.kind == UrlKind::Proxied)
        (void)writer.write("Proxy-Authorization: " + proxyAuthorization(settings_) + "\n");
    (void)writer.write("\n");
    return writer.flush();
}

int Download::checkSpace(uint64_t needed) {
    uint64_t free = 0;
    if (needed == 0 || host::freeSpace(host::ansiToWide(directory_), free) != 0 || free >= needed)
        return FETCH_OK;
    return fail("needs " + std::to_string(needed) + " bytes more, and " + directory_ + " has " +
                std::to_string(free) + " free");
}

// Moves the body into the file block by block, starting with `start` (bytes already
// read). A body that ends before the length its response declared is no download.
int Download::receiveBody(const Exchange& exchange, std::string_view start,
                          std::optional<uint64_t> declared) {
    const uint64_t limit = settings_.maxBytes;
    if (declared && limit > 0 && *declared > limit)
        return fail("the body of " + std::to_string(*declared) +
                    " bytes is larger than the limit of " + std::to_string(limit));
    declared_ = declared.value_or(0);
    if (int result = checkSpace(declared_); result != FETCH_OK)
        return result;
    if (monitor_ != nullptr)
        monitor_->setPhaseSteps(blockCount(expectedSize_));
    if (int result = store(start.data(), start.size()); result != FETCH_OK)
        return result;
    std::vector<char> block(kFetchBlockSize);
    for (size_t got = kFetchBlockSize; got == kFetchBlockSize;) {
        got = exchange.reader->readBlock(block.data(), block.size());
        if (int result = store(block.data(), got); result != FETCH_OK)
            return result;
    }
    const uint64_t total = report_.bytes;
    if (exchange.reader->error() != 0)
        return streamFailure(exchange, exchange.reader->error(),
                             "the connection failed after " + std::to_string(total) + " bytes");
    if (declared && total != *declared)
        return fail("the body ended after " + std::to_string(total) + " of " +
                    std::to_string(*declared) + " bytes");
    return FETCH_OK;
}

// Writes `count` bytes of the body, within the limits, and tells the monitor.
int Download::store(const char* bytes, size_t count) {
    if (count == 0)
        return FETCH_OK;
    uint64_t& total = report_.bytes;
    total += count;
    if (settings_.maxBytes > 0 && total > settings_.maxBytes)
        return fail("the body is larger than the limit of " + std::to_string(settings_.maxBytes) +
                    " bytes");
    if (file_.write(bytes, count) != count)
        return fail("cannot write the local file (error " + std::to_string(file_.error()) + ")");
    if (total >= nextSpaceCheck_) {
        nextSpaceCheck_ = total + kSpaceCheckInterval;
        if (int result = checkSpace(declared_ > total ? declared_ - total : 0); result != FETCH_OK)
            return result;
    }
    if (monitor_ == nullptr || expectedSize_ == 0 || blockCount(total) <= reported_)
        return FETCH_OK;
    const int32_t growth = blockCount(total) - reported_;
    reported_ += growth;
    if (monitor_->step(growth))
        return FETCH_OK;
    report_.failure = "stopped";
    return FETCH_STOPPED;
}

int Download::copyLocalFile(const std::string& path) {
    if (copyFileToStream(host::ansiToWide(path), file_, kBinaryCopy) != 0)
        return fail("cannot copy the local file " + path);
    return FETCH_OK;
}

int Download::run(std::string url) {
    // A proxy's port that does not fit would wrap around to another one.
    if (!settings_.proxyHost.empty() && (settings_.proxyPort < 1 || settings_.proxyPort > 65535))
        return fail("the proxy port " + std::to_string(settings_.proxyPort) +
                    " is outside 1-65535");
    bool secureOnly = false;  // once under TLS, never out of it again
    std::string firstServer;  // "host:port" of the URL first asked
    for (bool redirected = false;;) {
        SplitUrl split;
        if (int code = splitUrl(url, settings_.proxyHost,
                                static_cast<uint16_t>(settings_.proxyPort), split);
            code != URL_OK)
            return fail(std::string(redirected ? "redirected to a URL with " : "a URL with ") +
                        urlRefusal(code));
        const std::string server = split.server + ":" + std::to_string(split.serverPort);
        if (!redirected)
            firstServer = server;
        else if (settings_.sameServerOnly && server != firstServer)
            return fail("a redirection to another server (" + server + ") is refused");
        // A server may not send us to the local file system.
        if (split.kind == UrlKind::File)
            return redirected ? fail("a redirection to a local file is refused")
                              : copyLocalFile(split.path);
        if (secureOnly && !split.secure)
            return fail("a redirection from https to http is refused");
        secureOnly = split.secure;

        Exchange exchange;
        if (int result = open(split, exchange); result != FETCH_OK) {
            if (result == kAskAgain)
                continue;
            return result;
        }
        if (!sendRequest(*exchange.writer, split))
            return streamFailure(exchange, exchange.writer->error(), "sending the request");
        Head head;
        if (!readHead(*exchange.reader, head))
            return streamFailure(exchange, exchange.reader->error(), "reading the answer");

        switch (head.answer) {
            case Answer::Refused:
                return fail("HTTP status " + head.status);
            case Answer::Redirect:
                if (head.location.empty())
                    break;
                if (settings_.redirectDepth >= kMaxRedirects)
                    return fail("more than " + std::to_string(kMaxRedirects) + " redirections");
                ++settings_.redirectDepth;
                url = resolveReference(url, head.location);
                redirected = true;
                continue;
            case Answer::ProxyAuthentication:
                // A server that is no proxy gets no proxy's credentials.
                if (split.kind != UrlKind::Proxied)
                    return fail("HTTP status " + head.status);
                if (int result = answerProxyDemand(head); result != kAskAgain)
                    return result;
                continue;
            case Answer::Plain:
                if (head.contentLength.value_or(0) > 0)
                    expectedSize_ = *head.contentLength;
                break;
            case Answer::NoStatusLine:
                break;
        }
        const std::string_view start =
            head.answer == Answer::NoStatusLine ? std::string_view(head.firstLine) : "";
        return receiveBody(exchange, start, head.contentLength);
    }
}

// The directory part of a Windows path.
std::string directoryOf(const std::string& path) {
    const size_t slash = path.find_last_of("\\/");
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

}  // namespace

int fetchUrl(const std::string& url, const std::string& localPath, ProxySettings& settings,
             DownloadMonitor* monitor, uint64_t expectedSize, FetchReport* report) {
    FetchReport ownReport;
    FetchReport& told = report != nullptr ? *report : ownReport;
    told = FetchReport();
    std::unique_ptr<FileStream> file = openCreating(localPath, "wb");
    int result = FETCH_FAILED;
    if (!file) {
        told.failure = "cannot create the local file " + localPath;
    } else {
        result =
            Download(settings, *file, directoryOf(localPath), monitor, expectedSize, told).run(url);
        if (file->close() != 0 && result == FETCH_OK) {
            told.failure =
                "cannot write the local file (error " + std::to_string(file->error()) + ")";
            result = FETCH_FAILED;
        }
    }
    if (result != FETCH_OK)
        (void)host::removeFile(std::string_view(localPath));
    return result;
}

// The real servers of tests/support/web_servers.h, driven with raw sockets and libssl:
// nginx serves the files and redirects it is given over http and https, its certificate
// verifies with the test CA and the host name and only then, tinyproxy tunnels CONNECT
// to it and lets only its BasicAuth credentials through, and stopping leaves nothing behind.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/web_servers.h"

namespace {

using test_support::CertificateFiles;
using test_support::Nginx;
using test_support::TestCa;
using test_support::TinyProxy;

// A cap of 1 MiB that keeps a runaway peer from filling memory. The read loops test it before each
// read, so a result can pass it by less than one buffer.
constexpr size_t kMaxResponse = 1 << 20;
// 17 bytes with the newline. The Content-Length and access log expectations below spell out that
// 17, so they must change along with this text.
const std::string kHello = "hello from nginx\n";

// A connection to 127.0.0.1, closed with the object; reads and writes give up after 10 s.
class Connection {
  public:
    // Failure is not thrown but kept for connected(), which callers check before they send.
    // SOCK_CLOEXEC keeps the descriptor out of programs that are executed while the connection is
    // open.
    explicit Connection(uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        // Set before connect, because on Linux the send timeout bounds the connect as well. After
        // a timeout recv returns -1, which ends the read loops below just as a closed connection
        // does.
        timeval limit{10, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~Connection() { ::close(fd_); }
    // A copy would close the same descriptor a second time, perhaps after the number had been
    // given to another file.
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    bool connected() const { return connected_; }
    int fd() const { return fd_; }

    // Repeats until the kernel has taken the whole string, since one call may accept only part of
    // it. False means an error or a timeout, and some of the bytes may already have gone out.
    bool send(const std::string& bytes) {
        for (size_t sent = 0; sent < bytes.size();) {
            const ssize_t count =
                ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (count <= 0)
                return false;
            sent += static_cast<size_t>(count);
        }
        return true;
    }
    // Up to the empty line that ends a response's head, and no further: what follows
    // belongs to the tunnel.
    std::string readHead() {
        // Reading one byte at a time leaves whatever follows the empty line in the socket, for
        // tlsExchange or readToEnd to pick up. If the peer closes, stalls or passes the cap first,
        // the partial head is returned, and the callers notice by its status.
        std::string head;
        char byte;
        while (head.size() < kMaxResponse && head.find("\r\n\r\n") == std::string::npos &&
               ::recv(fd_, &byte, 1, 0) == 1)
            head += byte;
        return head;
    }
    // Relies on the peer closing the connection, which getRequest asks for with "Connection:
    // close". An error or a timeout also ends the loop, so a response cut short looks like a
    // complete one until its content is compared. After readHead it returns the body alone.
    std::string readToEnd() {
        std::string bytes;
        char buffer[4096];
        ssize_t count;
        while (bytes.size() < kMaxResponse && (count = ::recv(fd_, buffer, sizeof buffer, 0)) > 0)
            bytes.append(buffer, static_cast<size_t>(count));
        return bytes;
    }

  private:
    int fd_;
    bool connected_ = false;
};

// The target is a path when talking to nginx directly and a whole URL when asking a proxy. Each
// line in extraHeaders must bring its own "\r\n", because the next header is appended straight
// after it.
std::string getRequest(const std::string& target, const std::string& host,
                       const std::string& extraHeaders = "") {
    return "GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\n" + extraHeaders +
           "Connection: close\r\n\r\n";
}

// "HTTP/1.1 301 Moved Permanently\r\n..." gives 301; 0 when it is no status line.
int statusOf(const std::string& response) {
    // "HTTP/1.1 " takes 9 characters and the code 3 more, hence the minimum of 12 and the offset
    // of 9. atoi stops at the space after the digits.
    if (response.compare(0, 7, "HTTP/1.") != 0 || response.size() < 12)
        return 0;
    return std::atoi(response.c_str() + 9);
}

// Cuts at the first empty line and returns the rest as it was received, with no decoding of a
// transfer encoding. A response whose head never ended gives an empty body.
std::string bodyOf(const std::string& response) {
    const size_t end = response.find("\r\n\r\n");
    return end == std::string::npos ? "" : response.substr(end + 4);
}

std::string basicCredentials(const std::string& user, const std::string& password) {
    const std::string plain = user + ":" + password;
    // Base64 turns each started group of 3 bytes into 4 characters, and EVP_EncodeBlock adds a
    // terminating NUL that needs room too. For 13 bytes that is 4 * 5 + 1 = 21.
    std::string encoded(4 * ((plain.size() + 2) / 3) + 1, '\0');
    const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                                       reinterpret_cast<const unsigned char*>(plain.data()),
                                       static_cast<int>(plain.size()));
    // The returned length leaves out the NUL, so this trims it off; otherwise it would end up
    // inside the header line.
    encoded.resize(static_cast<size_t>(length));
    return "Basic " + encoded;
}

struct TlsResult {
    bool handshake = false;
    // X509_V_OK is 0, so the initial -1 cannot be mistaken for a verified certificate.
    long verifyResult = -1;  // X509_V_OK or the reason the certificate was refused
    std::string response;    // to the request sent once the handshake succeeded
};

// A TLS handshake over `connection` that trusts only `caPath` (none when empty) and checks
// the certificate for `host`, a DNS name or an IP address; then `request` and its response.
TlsResult tlsExchange(Connection& connection, const std::string& caPath, const std::string& host,
                      const std::string& request) {
    TlsResult result;
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context(SSL_CTX_new(TLS_client_method()),
                                                              SSL_CTX_free);
    // A client's default is to carry on after a failed verification. With SSL_VERIFY_PEER the
    // handshake itself fails, which is what the callers expect of a certificate that is refused.
    SSL_CTX_set_verify(context.get(), SSL_VERIFY_PEER, nullptr);
    // The system's default CA paths are never loaded, so without a caPath the context has no
    // trusted issuer at all.
    if (!caPath.empty()) {
        EXPECT_EQ(SSL_CTX_load_verify_locations(context.get(), caPath.c_str(), nullptr), 1);
    }
    std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(context.get()), SSL_free);
    // Only the return value of inet_pton matters, to tell an address from a name; the converted
    // bytes are not used.
    unsigned char address[16];
    // An address is matched against the certificate's IP entries, not its DNS names, and server
    // name indication does not allow address literals, so none is sent in this branch.
    if (::inet_pton(AF_INET, host.c_str(), address) == 1) {
        EXPECT_EQ(X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()), host.c_str()), 1);
    } else {
        // This only tells the server which name is wanted. The check of the certificate against
        // that name is switched on separately by SSL_set1_host.
        EXPECT_EQ(SSL_set_tlsext_host_name(ssl.get(), host.c_str()), 1);
        EXPECT_EQ(SSL_set1_host(ssl.get(), host.c_str()), 1);
    }
    // SSL_set_fd does not take over the descriptor: freeing the SSL leaves it open, and the
    // Connection still closes it.
    SSL_set_fd(ssl.get(), connection.fd());
    result.handshake = SSL_connect(ssl.get()) == 1;
    // Read whether or not the handshake succeeded, since after a refusal this is what carries the
    // reason.
    result.verifyResult = SSL_get_verify_result(ssl.get());
    // A refused certificate leaves entries in the thread's OpenSSL error queue, and several cases
    // provoke one on purpose. Emptying the queue keeps them from being taken for errors of a later
    // call.
    ERR_clear_error();
    if (!result.handshake)
        return result;
    // Without partial writes enabled, SSL_write on a blocking socket reports success only once the
    // whole request is written, so no loop is needed.
    EXPECT_EQ(SSL_write(ssl.get(), request.data(), static_cast<int>(request.size())),
              static_cast<int>(request.size()));
    char buffer[4096];
    int count;
    while (result.response.size() < kMaxResponse &&
           (count = SSL_read(ssl.get(), buffer, sizeof buffer)) > 0)
        result.response.append(buffer, static_cast<size_t>(count));
    return result;
}

// Skipping in SetUp keeps the test body from running, so the bodies can start servers without
// checking for the programs themselves. The SIGPIPE setting holds for the whole process; it
// matters for SSL_write, which has no counterpart to the MSG_NOSIGNAL that Connection::send
// passes.
class WebServersTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!Nginx::available() || !TinyProxy::available() || !TestCa::available())
            GTEST_SKIP() << "nginx, tinyproxy or openssl is missing (scripts/deps.sh)";
        // A server that closes first must fail a write, not end the test program.
        ::signal(SIGPIPE, SIG_IGN);
    }
};

// Sends one request per path over plain http and compares the raw responses, then checks the
// access log.
TEST_F(WebServersTest, NginxServesFilesAndLocationsOverHttp) {
    TestCa ca;
    Nginx::Options options;
    options.https = ca.issue({"localhost", "127.0.0.1"});
    // The /moved and /ports cases below pass only if $test_http_port and $test_https_port expand
    // to the ports that the Nginx object reports.
    options.locations =
        "location = /moved { return 301 https://localhost:$test_https_port/hello.txt; }\n"
        "location = /ports { return 200 \"$scheme $test_http_port $test_https_port\"; }\n";
    Nginx nginx(options);
    ASSERT_TRUE(nginx.running());
    // 7 is odd, so i * 7 % 256 runs through all 256 byte values, NUL included, before it repeats.
    // 70000 bytes are more than 17 fills of the 4096-byte read buffer, so the body has to be put
    // together from many reads.
    std::string binary;
    for (int i = 0; i < 70000; ++i)
        binary += static_cast<char>(i * 7 % 256);
    nginx.put("/hello.txt", kHello);
    nginx.put("/sub/data.bin", binary);

    const std::string host = "127.0.0.1:" + std::to_string(nginx.httpPort());
    const std::string ports =
        std::to_string(nginx.httpPort()) + " " + std::to_string(nginx.httpsPort());
    struct Case {
        std::string path;
        // The 301 and 404 rows leave the body empty, because the page the server sends with them
        // is not compared.
        int status;
        std::string body;    // checked when not empty
        std::string header;  // a line the head must hold, when not empty
    } cases[] = {
        {"/hello.txt", 200, kHello, "Content-Length: 17\r\n"},
        {"/sub/data.bin", 200, binary, "Content-Type: application/octet-stream\r\n"},
        {"/moved", 301, "", "Location: " + nginx.httpsUrl("/hello.txt", "localhost") + "\r\n"},
        {"/ports", 200, "http " + ports, ""},
        {"/missing.txt", 404, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        // A fresh connection for each case, since every request asks the server to close when it
        // has answered.
        Connection connection(nginx.httpPort());
        ASSERT_TRUE(connection.connected());
        ASSERT_TRUE(connection.send(getRequest(c.path, host)));
        const std::string response = connection.readToEnd();
        EXPECT_EQ(statusOf(response), c.status) << response.substr(0, 200);
        if (!c.body.empty()) {
            // Compared inside EXPECT_TRUE so that a mismatch prints only the size; EXPECT_EQ would
            // dump both bodies, up to 70000 binary bytes.
            EXPECT_TRUE(bodyOf(response) == c.body) << bodyOf(response).size() << " bytes";
        }
        if (!c.header.empty()) {
            // The expected lines include their "\r\n", so "Content-Length: 17" cannot match a
            // length of 170.
            EXPECT_NE(response.find(c.header), std::string::npos) << response.substr(0, 400);
        }
    }
    // The client may have its response before nginx has written the log line, so the log is waited
    // for rather than read once.
    EXPECT_TRUE(test_support::waitForLogLine(
        nginx.accessLogPath(),
        "127.0.0.1 http \"GET /hello.txt HTTP/1.1\" 200 17 host=\"" + host + "\""))
        << nginx.accessLog();
    EXPECT_TRUE(test_support::waitForLogLine(nginx.accessLogPath(), "\"GET /missing.txt"));
}

// Tries each way a certificate can fail, along with the two ways it should pass, and expects the
// exact verification code, so a refusal for the wrong reason fails the test too.
TEST_F(WebServersTest, HttpsCertificateVerifiesOnlyWithTheTestCaAndItsNames) {
    TestCa ca;
    // The client never loads this CA. Its certificate carries the right names, which leaves the
    // issuer as the only ground for refusing it.
    TestCa stranger("stranger CA");
    const CertificateFiles trusted = ca.issue({"localhost", "127.0.0.1"});
    const CertificateFiles untrusted = stranger.issue({"localhost", "127.0.0.1"});
    // Issued by the CA the client does load, so here the name alone is wrong.
    const CertificateFiles otherName = ca.issue({"other.invalid"});
    auto httpsOnly = [](const CertificateFiles& files) {
        Nginx::Options options;
        options.http = false;
        options.https = files;
        return options;
    };
    Nginx good(httpsOnly(trusted));
    Nginx strangers(httpsOnly(untrusted));
    Nginx misnamed(httpsOnly(otherName));
    ASSERT_TRUE(good.running() && strangers.running() && misnamed.running());
    for (Nginx* nginx : {&good, &strangers, &misnamed})
        nginx->put("/hello.txt", kHello);

    struct Case {
        const char* what;
        Nginx* server;
        bool loadCa;
        std::string host;
        long verifyResult;
    } cases[] = {
        {"trusted, by name", &good, true, "localhost", X509_V_OK},
        {"trusted, by address", &good, true, "127.0.0.1", X509_V_OK},
        {"CA not loaded", &good, false, "localhost", X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY},
        {"another CA", &strangers, true, "localhost", X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY},
        {"another name", &misnamed, true, "localhost", X509_V_ERR_HOSTNAME_MISMATCH},
        {"another address", &good, true, "127.0.0.2", X509_V_ERR_IP_ADDRESS_MISMATCH},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Connection connection(c.server->httpsPort());
        ASSERT_TRUE(connection.connected());
        const TlsResult result = tlsExchange(connection, c.loadCa ? ca.caPath() : "", c.host,
                                             getRequest("/hello.txt", c.host));
        EXPECT_EQ(result.verifyResult, c.verifyResult)
            << X509_verify_cert_error_string(result.verifyResult);
        // The name and address checks are part of the verification, so a mismatch breaks off the
        // handshake just as an unknown issuer does.
        EXPECT_EQ(result.handshake, c.verifyResult == X509_V_OK);
        if (result.handshake) {
            EXPECT_EQ(statusOf(result.response), 200);
            EXPECT_EQ(bodyOf(result.response), kHello);
        }
    }
    EXPECT_TRUE(test_support::waitForLogLine(good.accessLogPath(),
                                             "127.0.0.1 https \"GET /hello.txt HTTP/1.1\" 200"))
        << good.accessLog();
}

// Opens a tunnel with CONNECT and runs TLS with nginx through the same socket. The proxy's log and
// nginx's log must both show their part of the exchange.
TEST_F(WebServersTest, TinyProxyTunnelsConnectToNginxHttps) {
    TestCa ca;
    Nginx::Options options;
    options.http = false;
    options.https = ca.issue({"localhost"});
    Nginx nginx(options);
    TinyProxy proxy;
    ASSERT_TRUE(nginx.running() && proxy.running());
    nginx.put("/hello.txt", kHello);

    // An ephemeral port, far from the 443 and 563 that a ConnectPort list usually holds.
    const std::string target = "127.0.0.1:" + std::to_string(nginx.httpsPort());
    Connection connection(proxy.port());
    ASSERT_TRUE(connection.connected());
    ASSERT_TRUE(connection.send("CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n"));
    // readToEnd would not do here: the proxy keeps the tunnel open, so it would wait for the
    // timeout.
    const std::string head = connection.readHead();
    ASSERT_EQ(statusOf(head), 200) << head;
    // The certificate names only localhost while the tunnel was asked for by address, so the name
    // to verify is given separately from the CONNECT target.
    const TlsResult result =
        tlsExchange(connection, ca.caPath(), "localhost", getRequest("/hello.txt", "localhost"));
    ASSERT_TRUE(result.handshake) << X509_verify_cert_error_string(result.verifyResult);
    EXPECT_EQ(bodyOf(result.response), kHello);
    EXPECT_TRUE(test_support::waitForLogLine(proxy.logPath(), "CONNECT " + target + " HTTP/1.1"))
        << proxy.log();
    EXPECT_TRUE(
        test_support::waitForLogLine(nginx.accessLogPath(), "\"GET /hello.txt HTTP/1.1\" 200"));
}

// Sends a GET and a CONNECT, each with no credentials, with a wrong password and with the right
// one, then counts what arrived at nginx.
TEST_F(WebServersTest, TinyProxyWithBasicAuthLetsOnlyTheCredentialsThrough) {
    TestCa ca;
    Nginx::Options options;
    // Both listeners are needed: the GET cases go to the http port, the CONNECT cases to the https
    // port. The certificate is for the address because the tunnelled exchange verifies 127.0.0.1.
    options.https = ca.issue({"127.0.0.1"});
    Nginx nginx(options);
    TinyProxy::Options proxyOptions;
    proxyOptions.user = "tester";
    proxyOptions.password = "s3cret";
    TinyProxy proxy(proxyOptions);
    ASSERT_TRUE(nginx.running() && proxy.running());
    nginx.put("/hello.txt", kHello);

    const std::string right =
        "Proxy-Authorization: " + basicCredentials("tester", "s3cret") + "\r\n";
    const std::string wrong =
        "Proxy-Authorization: " + basicCredentials("tester", "guess") + "\r\n";
    const std::string origin = "127.0.0.1:" + std::to_string(nginx.httpPort());
    const std::string tunnel = "127.0.0.1:" + std::to_string(nginx.httpsPort());
    // The credentials are either empty or a complete header line with its "\r\n"; the last "\r\n"
    // is then the empty line that ends the head.
    auto connect = [&](const std::string& credentials) {
        return "CONNECT " + tunnel + " HTTP/1.1\r\nHost: " + tunnel + "\r\n" + credentials + "\r\n";
    };
    // tinyproxy asks for credentials with 407, but refuses wrong ones with 401 and the
    // origin server's header, WWW-Authenticate.
    struct Case {
        const char* what;
        std::string request;
        int status;
        std::string challenge;  // the head's line that asks for credentials
    } cases[] = {
        {"GET, no credentials", getRequest(nginx.httpUrl("/hello.txt"), origin), 407,
         "Proxy-Authenticate: Basic realm="},
        {"GET, wrong password", getRequest(nginx.httpUrl("/hello.txt"), origin, wrong), 401,
         "WWW-Authenticate: Basic realm="},
        {"GET, credentials", getRequest(nginx.httpUrl("/hello.txt"), origin, right), 200, ""},
        {"CONNECT, no credentials", connect(""), 407, "Proxy-Authenticate: Basic realm="},
        {"CONNECT, wrong password", connect(wrong), 401, "WWW-Authenticate: Basic realm="},
        {"CONNECT, credentials", connect(right), 200, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Connection connection(proxy.port());
        ASSERT_TRUE(connection.connected());
        ASSERT_TRUE(connection.send(c.request));
        // Only the head is taken, for GET as well, so that the body or the tunnel's bytes are
        // still in the socket for the branches below.
        const std::string head = connection.readHead();
        EXPECT_EQ(statusOf(head), c.status) << head;
        if (!c.challenge.empty()) {
            // The "\r\n" in front ties the match to the start of a header line.
            EXPECT_NE(head.find("\r\n" + c.challenge), std::string::npos) << head;
        } else if (c.request.compare(0, 3, "GET") == 0) {
            // The head has already been consumed, so what remains must be exactly the file.
            EXPECT_EQ(connection.readToEnd(), kHello);
        } else {
            const TlsResult result =
                tlsExchange(connection, ca.caPath(), "127.0.0.1", getRequest("/hello.txt", tunnel));
            EXPECT_EQ(bodyOf(result.response), kHello);
        }
    }
    // Only the requests with the credentials reached nginx.
    ASSERT_TRUE(test_support::waitForLogLine(nginx.accessLogPath(), " http \"GET /hello.txt"));
    ASSERT_TRUE(test_support::waitForLogLine(nginx.accessLogPath(), " https \"GET /hello.txt"));
    // Read only after both lines have been seen, or the count could run before nginx had written
    // them. Two of the six cases carry the right credentials, one over http and one through the
    // tunnel, hence two lines.
    const std::string log = nginx.accessLog();
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2) << log;
}

TEST_F(WebServersTest, StoppedServersLeaveNoProcessPortOrDirectory) {
    // Declared outside the block so that the values outlive the servers they were taken from.
    std::vector<pid_t> pids;
    std::vector<uint16_t> ports;
    std::vector<std::string> directories;
    {
        // Connections still open when the servers stop (they outlive them) hold up nothing.
        std::unique_ptr<Connection> toNginx, toProxy;
        TestCa ca;
        Nginx::Options options;
        options.https = ca.issue({"localhost"});
        Nginx nginx(options);
        TinyProxy proxy;
        ASSERT_TRUE(nginx.running() && proxy.running());
        pids = {nginx.pid(), proxy.pid()};
        ports = {nginx.httpPort(), nginx.httpsPort(), proxy.port()};
        // The CA reports only the path of its certificate, so its directory is found as that
        // file's parent.
        directories = {nginx.directory(), proxy.directory(),
                       std::filesystem::path(ca.caPath()).parent_path().string()};
        toNginx = std::make_unique<Connection>(nginx.httpPort());
        toProxy = std::make_unique<Connection>(proxy.port());
        // Shows that the ports did accept connections while the servers ran; without it the
        // refusals checked at the end would prove little.
        ASSERT_TRUE(toNginx->connected() && toProxy->connected());
        for (const std::string& directory : directories)
            ASSERT_TRUE(std::filesystem::is_directory(directory)) << directory;
    }
    for (pid_t pid : pids) {
        // A successful kill leaves errno alone, so an ESRCH left from the previous pid could
        // otherwise pass for this one's.
        errno = 0;
        // Signal 0 delivers nothing and only asks whether the process exists. An exited child that
        // has not been waited for still exists, so this also requires the servers to have been
        // reaped. ESRCH is checked because -1 could also mean a lack of permission.
        EXPECT_EQ(::kill(pid, 0), -1) << pid;
        EXPECT_EQ(errno, ESRCH) << pid;
    }
    // The temporary Connection tries the port once and closes its socket at the end of the
    // statement.
    for (uint16_t port : ports)
        EXPECT_FALSE(Connection(port).connected()) << port;
    for (const std::string& directory : directories)
        EXPECT_FALSE(std::filesystem::exists(directory)) << directory;
}

}  // namespace

// Test support: real servers from Debian's packages on 127.0.0.1, as peers for the HTTP
// client: nginx (http and https), tinyproxy (a forwarding proxy with CONNECT), and a
// test certificate authority made with the openssl command line for the https side.
//
// Each object owns a temporary directory of its own (configuration, logs, keys) and
// removes it when destroyed. A server listens on free ephemeral ports, is started
// before its constructor returns (ready to accept, or running() is false and the test
// has a failure saying why) and is stopped by its process identifier in the destructor,
// so nothing outlives a failed test. Every wait is bounded in time.
//
// Tests skip when a program is missing:
//     if (!Nginx::available()) GTEST_SKIP() << "no nginx (scripts/deps.sh installs it)";
// Thread safety: for single-threaded test bodies; the servers themselves serve any
// number of client threads.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/test_root.h"

extern char** environ;

namespace test_support {

namespace web_servers_detail {

constexpr auto kStartLimit = std::chrono::seconds(10);
constexpr auto kStopLimit = std::chrono::seconds(5);
constexpr auto kPollInterval = std::chrono::milliseconds(20);
// Another program may take a port between our probe and the server's bind: the server
// then fails to start and is tried again on new ports, this many times in all.
constexpr int kStartAttempts = 4;

// A fresh directory under the system's temporary directory, removed with its contents.
class TemporaryDirectory {
  public:
    explicit TemporaryDirectory(const std::string& prefix) {
        std::string pattern =
            (std::filesystem::temp_directory_path() / (prefix + ".XXXXXX")).string();
        if (::mkdtemp(pattern.data()) != nullptr) {
            path_ = pattern;
        } else {
            ADD_FAILURE() << "mkdtemp " << pattern << ": " << std::strerror(errno);
        }
    }
    ~TemporaryDirectory() {
        std::error_code ignored;
        if (!path_.empty()) {
            std::filesystem::remove_all(path_, ignored);
        }
    }
    TemporaryDirectory(const TemporaryDirectory&) = delete;
    TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;

    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

inline bool isExecutable(const char* path) {
    return ::access(path, X_OK) == 0;
}

// `count` different ports on 127.0.0.1 that were free a moment ago: the system gives
// them out for binds to port 0 and takes them back when the sockets close.
inline std::vector<uint16_t> freeLoopbackPorts(size_t count) {
    std::vector<uint16_t> ports;
    std::vector<int> sockets;
    for (size_t i = 0; i < count; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (fd < 0) {
            break;
        }
        sockets.push_back(fd);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            break;
        }
        ports.push_back(ntohs(address.sin_port));
    }
    for (int fd : sockets) {
        ::close(fd);
    }
    EXPECT_EQ(ports.size(), count) << "no free port on 127.0.0.1: " << std::strerror(errno);
    ports.resize(count, 0);
    return ports;
}

inline bool acceptsConnections(uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    const bool connected =
        ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
}

// Runs a program to its end (its arguments as they are, no shell); its exit status, or
// -1. What it wrote to standard error goes to `errors`.
inline int runProgram(const std::vector<std::string>& args, std::string& errors) {
    Child child;
    if (!child.start(args)) {
        errors = "cannot start " + args.front();
        return -1;
    }
    while (!child.readLine().empty()) {
    }
    const int status = child.wait();
    errors = child.errors();
    return status;
}

// A server program in the foreground: its standard input is /dev/null, its output goes
// to a file. Stopped with SIGTERM, and SIGKILL when it is still there after kStopLimit.
class ServerProcess {
  public:
    ServerProcess() = default;
    ~ServerProcess() { stop(); }
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    bool start(const std::vector<std::string>& args, const std::string& outputPath) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outputPath.c_str(),
                                         O_WRONLY | O_CREAT | O_APPEND, 0600);
        posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
        std::vector<char*> argv;
        for (const std::string& arg : args) {
            argv.push_back(const_cast<char*>(arg.c_str()));
        }
        argv.push_back(nullptr);
        const int rc = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) {
            pid_ = -1;
        }
        return rc == 0;
    }

    // Waits until the server has written its own process identifier to `pidFile` (both
    // programs do so only once their sockets listen, so a port held by another program
    // does not pass) and every port accepts a connection. False when the server ended
    // or the time ran out.
    bool waitReady(const std::string& pidFile, const std::vector<uint16_t>& ports) {
        const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
        while (running() && std::chrono::steady_clock::now() < deadline) {
            bool ready = std::atoi(readHostFile(pidFile).c_str()) == pid_;
            for (size_t i = 0; ready && i < ports.size(); ++i) {
                ready = acceptsConnections(ports[i]);
            }
            if (ready) {
                return true;
            }
            std::this_thread::sleep_for(kPollInterval);
        }
        return false;
    }

    // Whether the process is still there; reaps it when it has ended.
    bool running() {
        if (pid_ <= 0) {
            return false;
        }
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == 0) {
            return true;
        }
        pid_ = -1;
        return false;
    }

    pid_t pid() const { return pid_; }

    void stop() {
        if (!running()) {
            return;
        }
        ::kill(pid_, SIGTERM);
        const auto deadline = std::chrono::steady_clock::now() + kStopLimit;
        while (running() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(kPollInterval);
        }
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            int status = 0;
            ::waitpid(pid_, &status, 0);
            pid_ = -1;
        }
    }

  private:
    pid_t pid_ = -1;
};

}  // namespace web_servers_detail

// A certificate and its private key, PEM files.
struct CertificateFiles {
    std::string certificate;
    std::string key;
};

// A self-signed certificate authority (EC P-256) that issues server certificates.
// For negative tests: a second TestCa stands for an authority nobody trusts, and issue()
// with other names gives a certificate for the wrong host.
class TestCa {
  public:
    static constexpr const char* kOpenssl = "/usr/bin/openssl";
    static bool available() { return web_servers_detail::isExecutable(kOpenssl); }

    explicit TestCa(const std::string& commonName = "vxqkrt test CA") : directory_("vxqkrt-ca") {
        caPath_ = directory_.file("ca.pem");
        caKey_ = directory_.file("ca.key");
        ok_ = openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                       "-nodes", "-keyout", caKey_, "-out", caPath_, "-days", "30", "-subj",
                       "/CN=" + commonName, "-addext", "basicConstraints=critical,CA:TRUE",
                       "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
    }
    TestCa(const TestCa&) = delete;
    TestCa& operator=(const TestCa&) = delete;

    // Whether the authority was made (a failure has been reported otherwise).
    bool ok() const { return ok_; }
    // The authority's certificate, the file a client trusts.
    const std::string& caPath() const { return caPath_; }

    // A server certificate for `names`, each an IP address ("127.0.0.1", "::1") or a DNS
    // name ("localhost"), all in its subjectAltName; the first is also its common name.
    // Empty paths when openssl failed (reported as a test failure).
    CertificateFiles issue(const std::vector<std::string>& names) {
        const std::string stem = directory_.file("leaf" + std::to_string(++issued_));
        CertificateFiles files{stem + ".pem", stem + ".key"};
        std::string altNames;
        for (const std::string& name : names) {
            altNames += (altNames.empty() ? "" : ",") +
                        std::string(isAddress(name) ? "IP:" : "DNS:") + name;
        }
        writeHostFile(stem + ".ext",
                      "basicConstraints=critical,CA:FALSE\n"
                      "keyUsage=critical,digitalSignature,keyEncipherment\n"
                      "extendedKeyUsage=serverAuth\n"
                      "subjectAltName=" +
                          altNames + "\n");
        const std::string commonName = names.empty() ? "unnamed" : names.front();
        const bool made = ok_ &&
                          openssl({"req", "-new", "-newkey", "ec", "-pkeyopt",
                                   "ec_paramgen_curve:P-256", "-nodes", "-keyout", files.key,
                                   "-out", stem + ".csr", "-subj", "/CN=" + commonName}) &&
                          openssl({"x509", "-req", "-in", stem + ".csr", "-CA", caPath_, "-CAkey",
                                   caKey_, "-CAcreateserial", "-out", files.certificate, "-days",
                                   "30", "-extfile", stem + ".ext"});
        return made ? files : CertificateFiles{};
    }

  private:
    static bool isAddress(const std::string& name) {
        unsigned char address[16];
        return ::inet_pton(AF_INET, name.c_str(), address) == 1 ||
               ::inet_pton(AF_INET6, name.c_str(), address) == 1;
    }

    static bool openssl(std::vector<std::string> args) {
        args.insert(args.begin(), kOpenssl);
        std::string errors;
        const int status = web_servers_detail::runProgram(args, errors);
        EXPECT_EQ(status, 0) << "openssl " << args[1] << ": " << errors;
        return status == 0;
    }

    web_servers_detail::TemporaryDirectory directory_;
    std::string caPath_;
    std::string caKey_;
    int issued_ = 0;
    bool ok_ = false;
};

// nginx serving a document root that the test fills, over http, https or both.
//
// It runs as one process (master_process off), so it never changes user and reads the
// test's private directories when the tests run as root. Each line of the access log:
//     127.0.0.1 https "GET /a.txt HTTP/1.1" 200 3 host="localhost:PORT" range="-" agent="-"
class Nginx {
  public:
    static constexpr const char* kProgram = "/usr/sbin/nginx";
    static bool available() { return web_servers_detail::isExecutable(kProgram); }

    struct Options {
        bool http = true;
        // The https listener (TLS 1.2 and 1.3) presents this; none when empty.
        CertificateFiles https;
        // Raw configuration added to the server block, e.g.
        //     location /old { return 301 https://127.0.0.1:$test_https_port/new; }
        //     location /slow/ { limit_rate 50k; }
        // $test_http_port and $test_https_port hold the listeners' ports ("0" for a
        // listener that is off); $scheme tells which listener has the request.
        std::string locations;
    };

    explicit Nginx(Options options) : options_(std::move(options)), directory_("vxqkrt-nginx") {
        std::filesystem::create_directories(root());
        if (!options_.http && options_.https.certificate.empty()) {
            // A server block without a listen line would take port 80.
            ADD_FAILURE() << "nginx needs an http or an https listener";
            return;
        }
        for (int attempt = 0; attempt < web_servers_detail::kStartAttempts; ++attempt) {
            const std::vector<uint16_t> ports = web_servers_detail::freeLoopbackPorts(
                (options_.http ? 1 : 0) + (options_.https.certificate.empty() ? 0 : 1));
            httpPort_ = options_.http ? ports.front() : 0;
            httpsPort_ = options_.https.certificate.empty() ? 0 : ports.back();
            writeHostFile(directory_.file("nginx.conf"), configuration());
            // -e: nginx writes to its built-in error log before it reads the configuration.
            if (process_.start({kProgram, "-p", directory_.path() + "/", "-c",
                                directory_.file("nginx.conf"), "-e", directory_.file("error.log")},
                               directory_.file("output.log")) &&
                process_.waitReady(directory_.file("nginx.pid"), ports)) {
                return;
            }
            process_.stop();
        }
        ADD_FAILURE() << "nginx did not start:\n"
                      << readHostFile(directory_.file("output.log"))
                      << readHostFile(directory_.file("error.log"));
    }
    ~Nginx() { stop(); }
    Nginx(const Nginx&) = delete;
    Nginx& operator=(const Nginx&) = delete;

    bool running() { return process_.running(); }
    pid_t pid() const { return process_.pid(); }
    void stop() { process_.stop(); }

    // The document root: the test puts its files here (see put()).
    std::string root() const { return directory_.file("www"); }
    // Writes `bytes` to `path` under the document root ("/dir/a.bin"), making directories.
    void put(const std::string& path, const std::string& bytes) const {
        const std::filesystem::path file = root() + path;
        std::filesystem::create_directories(file.parent_path());
        writeHostFile(file.string(), bytes);
    }

    uint16_t httpPort() const { return httpPort_; }
    uint16_t httpsPort() const { return httpsPort_; }
    // "http://HOST:PORT" followed by `path`; HOST may be a name that resolves to
    // 127.0.0.1, such as "localhost".
    std::string httpUrl(const std::string& path = "", const std::string& host = "127.0.0.1") const {
        return "http://" + host + ":" + std::to_string(httpPort_) + path;
    }
    std::string httpsUrl(const std::string& path = "",
                         const std::string& host = "127.0.0.1") const {
        return "https://" + host + ":" + std::to_string(httpsPort_) + path;
    }

    // The access log: nginx writes a request's line once it has finished with it, which
    // may be just after the client has read the whole answer (see waitForLogLine).
    std::string accessLogPath() const { return directory_.file("access.log"); }
    std::string accessLog() const { return readHostFile(accessLogPath()); }
    std::string errorLog() const { return readHostFile(directory_.file("error.log")); }
    const std::string& directory() const { return directory_.path(); }

  private:
    std::string configuration() const {
        const std::string dir = directory_.path() + "/";
        std::string text;
        text += "daemon off;\n";
        text += "master_process off;\n";
        text += "pid " + dir + "nginx.pid;\n";
        text += "error_log " + dir + "error.log info;\n";
        text += "events { worker_connections 128; }\n";
        text += "http {\n";
        text +=
            "  log_format test '$remote_addr $scheme \"$request\" $status $body_bytes_sent "
            "host=\"$http_host\" range=\"$http_range\" agent=\"$http_user_agent\"';\n";
        text += "  access_log " + dir + "access.log test;\n";
        // The built-in temporary paths are under /var/lib/nginx, which only root may
        // write, and nginx makes them at start-up whether or not it uses them.
        for (const char* kind : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"}) {
            text += "  " + std::string(kind) + "_temp_path " + dir + kind + ";\n";
        }
        text += "  types { text/html html; text/plain txt; application/octet-stream bin; }\n";
        text += "  default_type application/octet-stream;\n";
        text += "  map \"\" $test_http_port { default " + std::to_string(httpPort_) + "; }\n";
        text += "  map \"\" $test_https_port { default " + std::to_string(httpsPort_) + "; }\n";
        text += "  server {\n";
        if (httpPort_ != 0) {
            text += "    listen 127.0.0.1:" + std::to_string(httpPort_) + ";\n";
        }
        if (httpsPort_ != 0) {
            text += "    listen 127.0.0.1:" + std::to_string(httpsPort_) + " ssl;\n";
            text += "    ssl_certificate " + options_.https.certificate + ";\n";
            text += "    ssl_certificate_key " + options_.https.key + ";\n";
            text += "    ssl_protocols TLSv1.2 TLSv1.3;\n";
        }
        text += "    root " + root() + ";\n";
        text += options_.locations + "\n";
        text += "  }\n}\n";
        return text;
    }

    Options options_;
    web_servers_detail::TemporaryDirectory directory_;
    uint16_t httpPort_ = 0;
    uint16_t httpsPort_ = 0;
    // Declared last: stopped before the directory is removed.
    web_servers_detail::ServerProcess process_;
};

// tinyproxy on 127.0.0.1, for clients on 127.0.0.1. CONNECT goes to any port (the
// configuration has no ConnectPort line). Its log names each request it takes:
//     CONNECT   Jan 02 18:14:17.998 [11079]: Request (file descriptor 5): CONNECT 127.0.0.1:443
//     HTTP/1.1
class TinyProxy {
  public:
    static constexpr const char* kProgram = "/usr/bin/tinyproxy";
    static bool available() { return web_servers_detail::isExecutable(kProgram); }

    struct Options {
        // With a user, every request needs "Proxy-Authorization: Basic ..." for them.
        std::string user;
        std::string password;
        // Raw configuration lines added at the end.
        std::string extra;
    };

    explicit TinyProxy(Options options = {})
        : options_(std::move(options)), directory_("vxqkrt-tinyproxy") {
        for (int attempt = 0; attempt < web_servers_detail::kStartAttempts; ++attempt) {
            port_ = web_servers_detail::freeLoopbackPorts(1).front();
            writeHostFile(directory_.file("tinyproxy.conf"), configuration());
            // -d: stays in the foreground, so the process we started is the server.
            if (process_.start({kProgram, "-d", "-c", directory_.file("tinyproxy.conf")},
                               directory_.file("output.log")) &&
                process_.waitReady(directory_.file("tinyproxy.pid"), {port_})) {
                return;
            }
            process_.stop();
        }
        ADD_FAILURE() << "tinyproxy did not start:\n"
                      << readHostFile(directory_.file("output.log")) << log();
    }
    ~TinyProxy() { stop(); }
    TinyProxy(const TinyProxy&) = delete;
    TinyProxy& operator=(const TinyProxy&) = delete;

    bool running() { return process_.running(); }
    pid_t pid() const { return process_.pid(); }
    void stop() { process_.stop(); }

    uint16_t port() const { return port_; }
    // "http://127.0.0.1:PORT", the proxy's address for a client's settings.
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

    std::string logPath() const { return directory_.file("tinyproxy.log"); }
    std::string log() const { return readHostFile(logPath()); }
    const std::string& directory() const { return directory_.path(); }

  private:
    std::string configuration() const {
        // No User or Group: tinyproxy keeps the user that started it (it warns that it
        // should be set), so root can write the log in the private directory.
        std::string text;
        text += "Port " + std::to_string(port_) + "\n";
        text += "Listen 127.0.0.1\n";
        text += "Allow 127.0.0.1\n";
        text += "Timeout 30\n";
        text += "MaxClients 32\n";
        text += "LogLevel Info\n";
        text += "LogFile \"" + logPath() + "\"\n";
        text += "PidFile \"" + directory_.file("tinyproxy.pid") + "\"\n";
        if (!options_.user.empty()) {
            text += "BasicAuth " + options_.user + " " + options_.password + "\n";
        }
        return text + options_.extra + "\n";
    }

    Options options_;
    web_servers_detail::TemporaryDirectory directory_;
    uint16_t port_ = 0;
    web_servers_detail::ServerProcess process_;
};

// Waits until the file at `path` (a server's log) holds `text`; bounded by kStartLimit.
inline bool waitForLogLine(const std::string& path, const std::string& text) {
    const auto deadline = std::chrono::steady_clock::now() + web_servers_detail::kStartLimit;
    while (readHostFile(path).find(text) == std::string::npos) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(web_servers_detail::kPollInterval);
    }
    return true;
}

}  // namespace test_support

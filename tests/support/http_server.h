// Test support: a scripted HTTP server (or proxy) on 127.0.0.1, on a port of its own.
//
// A thread accepts one connection at a time, reads the request head up to its empty line
// (bare or with carriage returns), records its bytes, sends what the script answers and
// closes the connection, holding it open first when the answer says so (until the client
// closes its end). Every wait is bounded, and the thread ends when the server is
// destroyed.
// Thread safety: requests() may be read from the test thread while the server runs.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/network.h"

namespace test_support {

struct HttpAnswer {
    std::string bytes;         // sent as they are
    int holdMilliseconds = 0;  // then the connection stays open this long before it closes
};

class HttpServer {
  public:
    // Answers each request (its head's bytes) with what `script` gives.
    using Script = std::function<HttpAnswer(const std::string& request)>;

    explicit HttpServer(Script script) : script_(std::move(script)) {
        listener_.reset(host::openSocket(host::SocketKind::Stream));
        host::Endpoint local{0x7F000001, 0};
        EXPECT_EQ(host::bindSocket(listener_.get(), local), 0);
        EXPECT_EQ(host::listenSocket(listener_.get(), 8), 0);
        EXPECT_EQ(host::localEndpoint(listener_.get(), local), 0);
        port_ = local.port;
        thread_ = std::thread([this] { serve(); });
    }
    ~HttpServer() {
        stop_ = true;
        thread_.join();
    }
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    uint16_t port() const { return port_; }
    // "http://127.0.0.1:<port>" followed by `path`.
    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }
    std::vector<std::string> requests() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return requests_;
    }

  private:
    static constexpr int kPollMilliseconds = 20;
    static constexpr size_t kMaxHead = 64 * 1024;
    static constexpr auto kReadLimit = std::chrono::seconds(10);

    void serve() {
        while (!stop_) {
            if (host::waitSocket(listener_.get(), host::kReadable, kPollMilliseconds) <= 0)
                continue;
            host::SocketHandle connection(host::acceptConnection(listener_.get()));
            if (connection.valid())
                answer(connection.get());
        }
    }

    void answer(host::Socket connection) {
        const std::string request = readHead(connection);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            requests_.push_back(request);
        }
        const HttpAnswer reply = script_(request);
        for (size_t sent = 0; sent < reply.bytes.size();) {
            const long count =
                host::sendBytes(connection, reply.bytes.data() + sent, reply.bytes.size() - sent);
            if (count <= 0)
                return;
            sent += static_cast<size_t>(count);
        }
        hold(connection, reply.holdMilliseconds);
    }

    // Keeps the connection open for `milliseconds`, or until the client closes its end.
    void hold(host::Socket connection, int milliseconds) {
        const auto until =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
        char byte;
        while (!stop_ && std::chrono::steady_clock::now() < until) {
            if (host::waitSocket(connection, host::kReadable, kPollMilliseconds) > 0 &&
                host::receiveBytes(connection, &byte, 1) <= 0)
                return;
        }
    }

    static bool headEnds(const std::string& bytes) {
        return bytes.size() >= 2 &&
               (bytes.compare(bytes.size() - 2, 2, "\n\n") == 0 ||
                (bytes.size() >= 4 && bytes.compare(bytes.size() - 4, 4, "\r\n\r\n") == 0));
    }

    std::string readHead(host::Socket connection) {
        std::string bytes;
        const auto until = std::chrono::steady_clock::now() + kReadLimit;
        char byte = 0;
        while (!stop_ && !headEnds(bytes) && bytes.size() < kMaxHead &&
               std::chrono::steady_clock::now() < until) {
            if (host::waitSocket(connection, host::kReadable, kPollMilliseconds) <= 0)
                continue;
            if (host::receiveBytes(connection, &byte, 1) != 1)
                break;
            bytes += byte;
        }
        return bytes;
    }

    Script script_;
    host::SocketHandle listener_;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    std::vector<std::string> requests_;
    std::thread thread_;
};

// A port on 127.0.0.1 that nothing listens on: one the system just gave out and took back.
inline uint16_t closedPort() {
    host::SocketHandle socket(host::openSocket(host::SocketKind::Stream));
    host::Endpoint local{0x7F000001, 0};
    EXPECT_EQ(host::bindSocket(socket.get(), local), 0);
    EXPECT_EQ(host::localEndpoint(socket.get(), local), 0);
    return local.port;
}

// The path of a request for a relative path ("GET /a HTTP/1.0" gives "/a").
inline std::string requestedPath(const std::string& request) {
    const size_t start = request.find(' ') + 1;
    return request.substr(start, request.find(' ', start) - start);
}

// A plain answer: "HTTP/1.0 200 OK", then `headers` (each ending with its line end), an
// empty line and `body`.
inline std::string okAnswer(const std::string& body, const std::string& headers = "") {
    return "HTTP/1.0 200 OK\r\n" + headers + "\r\n" + body;
}

// For a server whose "/r/N" redirects to "/r/N-1" (301 and 302 by turns, the header name
// in lower case) until "/r/0", which answers with `body`.
inline HttpAnswer redirectChain(const HttpServer& server, const std::string& request,
                                const std::string& body) {
    const int left = std::stoi(requestedPath(request).substr(3));
    if (left == 0)
        return {okAnswer(body)};
    return {std::string(left % 2 ? "HTTP/1.0 301 Moved" : "HTTP/1.1 302 Found") +
            "\r\nlocation:  " + server.url("/r/" + std::to_string(left - 1)) + "\r\n\r\n"};
}

}  // namespace test_support

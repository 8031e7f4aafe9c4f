// Fuzz target: HTTP responses as the download of a package URL reads them. A server on
// loopback answers the client's requests with the input: its first byte picks the way
// (0: direct, 1: through a proxy, 2: through a proxy with a user, which may be asked
// for credentials), and the rest is cut at each line "@@" into the answers to the first,
// second, ... request (redirections and the proxy's 407 make more than one). A request
// beyond the answers gets the connection closed at once. The process has a network
// namespace of its own, so that a redirection elsewhere than loopback reaches nothing.
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/http_client.h"
#include "common/network_layer.h"
#include "common/proxy_settings.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/loopback.h"

namespace {

// Answers one connection at a time with the next of the current answers.
class ScriptedServer {
  public:
    ScriptedServer() {
        listener_ = fuzz::listenLoopback(port_);
        if (listener_ < 0)
            std::abort();
        std::thread([this] { serve(); }).detach();
    }

    uint16_t port() const { return port_; }

    void setAnswers(std::vector<std::string> answers) {
        std::lock_guard<std::mutex> lock(mutex_);
        answers_ = std::move(answers);
        next_ = 0;
    }

  private:
    void serve() {
        for (;;) {
            const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection < 0)
                continue;
            readHead(connection);
            std::string answer;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (next_ < answers_.size())
                    answer = answers_[next_];
                ++next_;
            }
            (void)fuzz::sendAll(connection, answer);
            ::close(connection);
        }
    }

    // Reads the request up to its empty line, so that closing the connection after the
    // answer resets nothing the client has still to read.
    static void readHead(int connection) {
        std::string head;
        char byte;
        while (head.size() < 65536 && fuzz::readable(connection, 5000) &&
               ::recv(connection, &byte, 1, 0) == 1) {
            head += byte;
            if (head.size() >= 2 && head.compare(head.size() - 2, 2, "\n\n") == 0)
                return;
            if (head.size() >= 4 && head.compare(head.size() - 4, 4, "\r\n\r\n") == 0)
                return;
        }
    }

    int listener_ = -1;
    uint16_t port_ = 0;
    std::mutex mutex_;
    std::vector<std::string> answers_;
    size_t next_ = 0;
};

// Hears the download's progress and lets it go on.
class CountingMonitor : public DownloadMonitor {
  public:
    void setPhaseSteps(int32_t steps) override { expected_ = steps; }
    bool step(int32_t steps) override {
        done_ += steps;
        return true;
    }

  private:
    int32_t expected_ = 0;
    int64_t done_ = 0;
};

ScriptedServer& server() {
    static ScriptedServer* instance = [] {
        (void)fuzz::machineRoot();
        if (NetworkLayer::start() != 0)
            std::abort();
        return new ScriptedServer();
    }();
    return *instance;
}

}  // namespace

// A redirection may send the client to any address: the whole process works in a
// network of its own, where only its loopback exists.
extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
    fuzz::isolateNetwork();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string localPath = fuzz::windowsPath(fuzz::hostPath("download.pkg"));
    if (size == 0)
        return 0;
    ScriptedServer& scripted = server();
    std::vector<std::string> answers;
    for (std::string_view piece : fuzz::splitInput(fuzz::asText(data + 1, size - 1), "\n@@\n"))
        answers.emplace_back(piece);
    scripted.setAnswers(std::move(answers));
    const std::string port = std::to_string(scripted.port());
    ProxySettings settings;
    settings.timeoutSeconds = 10;
    std::string url = "http://127.0.0.1:" + port + "/pkgs/app.pkg";
    if (data[0] % 3 != 0) {
        settings.proxyHost = "127.0.0.1";
        settings.proxyPort = scripted.port();
        url = "http://depot.example/pkgs/app.pkg";
    }
    if (data[0] % 3 == 2) {
        settings.user = "fuzz";
        settings.password = "secret";
    }
    CountingMonitor monitor;
    (void)fetchUrl(url, localPath, settings, &monitor, 0);
    return 0;
}

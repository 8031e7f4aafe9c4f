// Fuzz target: the command protocol as the service serves it. The input is what a
// client sends on one connection (lines of commands, key texts, login fields, in any
// encoding); the command server with the package commands registered handles it on its
// listener thread, over loopback, with a login callback that refuses every account.
#include <openssl/crypto.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <string>
#include <string_view>

#include "common/command_server.h"
#include "common/login_session.h"
#include "common/network_layer.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/loopback.h"
#include "krtservice/command_handlers.h"

namespace {

// The number of descriptors the process holds open.
size_t openDescriptors() {
    std::error_code ignored;
    const std::filesystem::directory_iterator entries("/proc/self/fd", ignored);
    return static_cast<size_t>(std::distance(begin(entries), end(entries)));
}

// Sends `bytes` on a new connection and waits until the server has closed it.
void converse(int port, std::string_view bytes) {
    const int client = fuzz::connectLoopback(static_cast<uint16_t>(port));
    if (client < 0) {
        // The listener has gone, or the process is out of descriptors: say which.
        const int error = errno;
        std::fprintf(stderr, "connecting to the server failed: %s (%zu descriptors open)\n",
                     std::strerror(error), openDescriptors());
        std::abort();
    }
    (void)fuzz::sendAll(client, bytes);
    ::shutdown(client, SHUT_WR);
    // The server ends the connection itself: after quit, or when it finds the stream
    // ended. Waiting long here means the server hangs on the input.
    (void)fuzz::readUntilClosed(client, 1 << 20, 30000);
    ::close(client);
}

int refuseLogin(int /*target*/, const LoginFields& /*fields*/) {
    return 0;
}

// The server, started once for the process. A connection whose client has closed its end
// is ended on the second idle poll, so the long poll interval never makes anyone wait.
CommandServer& server() {
    static CommandServer* started = [] {
        (void)fuzz::machineRoot();
        // The crypto library's one-time set-up (its configuration, its error state) is
        // done on this thread, where it stays reachable, rather than on the listener's.
        (void)OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr);
        if (NetworkLayer::start() != 0)
            std::abort();
        static CommandServer instance(VersionRecord{20, 1, 1, 1438, 2}, 20000, refuseLogin);
        if (registerPackageCommands(instance) != 0 || instance.Start(0) <= 0)
            std::abort();
        // What the listener thread sets up on its first connection is kept for the
        // thread's life: done here, it is not taken for a leak of the first input.
        converse(instance.port(), "key 02\nquit\n");
        return &instance;
    }();
    return *started;
}

}  // namespace

// The server only listens on loopback, but a command that got past the login could name
// any address: the process works in a network of its own.
extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
    fuzz::isolateNetwork();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    converse(server().port(), fuzz::asText(data, size));
    return 0;
}

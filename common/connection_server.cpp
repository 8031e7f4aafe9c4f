#include "common/connection_server.h"

#include "common/line_transport.h"
#include "common/sockets.h"

namespace {

constexpr uint32_t kFinishMilliseconds = 5000;

bool isPort(int port) {
    return port >= 0 && port <= 0xFFFF;
}

}  // namespace

int ConnectionServer::Start(int port) {
    if (listener_)
        return -1;
    Semaphore listening(0);
    port_ = port;
    if (startThread([this, &listening] { return ListenerThread(listening); }, listener_) != 0) {
        listener_.reset();
        return -1;
    }
    (void)listening.wait();
    return port_;
}

int ConnectionServer::ListenerThread(Semaphore& listening) {
    host::SocketHandle listener(isPort(port_) ? openListener(static_cast<uint16_t>(port_.load()))
                                              : host::kNoSocket);
    host::Endpoint local;
    const bool ok = listener.valid() && host::localEndpoint(listener.get(), local) == 0;
    port_ = ok ? local.port : -2;
    // Start returns, and `listening` is gone, once it is released.
    (void)listening.release();
    if (!ok)
        return 0;
    while (!stopRequested()) {
        const int ready = host::waitSocket(listener.get(), host::kReadable, -1);
        // A wait that fails would fail again at once; spinning on it helps nobody.
        if (stopRequested() || ready < 0)
            break;
        host::SocketHandle connection(host::acceptConnection(listener.get()));
        if (connection.valid())
            handleConnection(connection.get());
    }
    return 0;
}

int ConnectionServer::Stop(uint32_t limitMilliseconds) {
    stop_ = 1;
    // The listener sees the flag once this connection wakes it; it never serves it.
    if (port_ > 0) {
        host::SocketHandle wakeUp(connectTo("127.0.0.1", static_cast<uint16_t>(port_.load())));
        if (wakeUp.valid())
            (void)sendLine(wakeUp.get(), "quit");
    }
    if (!listener_)
        return -1;
    int exitCode = 0;
    return waitThread(listener_, limitMilliseconds, exitCode);
}

void ConnectionServer::finish() {
    if (Stop(kFinishMilliseconds) == 1) {
        int exitCode = 0;
        (void)waitThread(listener_, exitCode);
    }
}

#include "common/sockets.h"

#include "common/network_layer.h"

namespace {

constexpr uint32_t kLimitedBroadcast = 0xFFFFFFFFu;
// Clients that connect at once wait to be accepted rather than be dropped and retry.
constexpr int kBacklog = host::kLongestBacklog;

// More than 15 one-bits at the low end: a subnet of 65536 addresses or more.
bool endsInManyOnes(uint32_t address) {
    constexpr uint32_t kLowBits = 0xFFFFu;
    return (address & kLowBits) == kLowBits;
}

// A socket of `kind` with address reuse on, bound to `port` of every local address.
host::SocketHandle bound(host::SocketKind kind, uint16_t port) {
    host::SocketHandle socket(host::openSocket(kind));
    // Address reuse has to be set before the bind, since it has no effect on one already made.
    if (!socket.valid() || host::reuseAddress(socket.get()) != 0 ||
        host::bindSocket(socket.get(), host::Endpoint{0, port}) != 0)
        socket.reset();
    return socket;
}

// A wait of 0 only polls. A failed poll is negative and so counts as pending too, which makes the
// callers give up.
bool exceptionPending(host::Socket socket) {
    return host::waitSocket(socket, host::kException, 0) != 0;
}

}  // namespace

host::Socket openListener(uint16_t port) {
    if (!NetworkLayer::isStarted())
        return host::kNoSocket;
    host::SocketHandle socket = bound(host::SocketKind::Stream, port);
    if (!socket.valid() || host::listenSocket(socket.get(), kBacklog) != 0)
        return host::kNoSocket;
    return socket.release();
}

host::Socket openDatagramPort(uint16_t port) {
    if (!NetworkLayer::isStarted())
        return host::kNoSocket;
    return bound(host::SocketKind::Datagram, port).release();
}

int enableBroadcast(host::Socket socket) {
    if (!NetworkLayer::isStarted())
        return -1;
    if (!NetworkLayer::settings().allowBroadcasts)
        return 0;
    return host::allowBroadcast(socket);
}

host::Socket connectTo(const char* host, uint16_t port) {
    host::Endpoint remote;
    // Resolving comes first, so an unknown host costs no socket.
    if (resolveAddress(host != nullptr ? host : "localhost", port, remote) != 0)
        return host::kNoSocket;
    host::SocketHandle socket(host::openSocket(host::SocketKind::Stream));
    if (!socket.valid() || host::connectSocket(socket.get(), remote) != 0)
        return host::kNoSocket;
    return socket.release();
}

int connectWithTimeout(host::Socket socket, const host::Endpoint& remote, int seconds,
                       int microseconds) {
    if (!NetworkLayer::isStarted())
        return -1;
    // Fractions of a millisecond are dropped: 2 seconds and 500000 microseconds give 2500, while
    // 999 microseconds alone give 0. Widening before the multiplication keeps large second counts
    // from overflowing.
    const int64_t limit = int64_t{seconds} * 1000 + microseconds / 1000;
    return host::connectWithin(socket, remote, limit);
}

host::Socket openDatagramSocket(const char* host, uint16_t port) {
    host::Endpoint ignored;
    if (resolveAddress(host != nullptr ? host : "localhost", port, ignored) != 0)
        return host::kNoSocket;
    return host::openSocket(host::SocketKind::Datagram);
}

bool isLargeSubnetDestination(uint32_t destination, const std::vector<Subnet>& subnets) {
    if (destination != kLimitedBroadcast)
        return endsInManyOnes(destination);
    for (const Subnet& subnet : subnets) {
        if (endsInManyOnes(subnet.highest))
            return true;
    }
    return false;
}

long sendDatagram(host::Socket socket, const void* data, size_t length,
                  const host::Endpoint& destination) {
    if (!NetworkLayer::isStarted())
        return -1;
    // The setting is tested first, so the local subnets are fetched only when the guard is on.
    if (!NetworkLayer::settings().allowLargeSubnets &&
        isLargeSubnetDestination(destination.address, NetworkLayer::localSubnets()))
        return -1;
    return host::sendDatagramTo(socket, data, length, destination);
}

long sendAll(host::Socket socket, const void* data, size_t length) {
    if (!NetworkLayer::isStarted())
        return -1;
    const char* bytes = static_cast<const char*>(data);
    size_t sent = 0;
    while (sent < length) {
        // Ends the call with -1 even when earlier rounds have sent bytes, so that result does not
        // mean nothing went out.
        if (exceptionPending(socket))
            return -1;
        const long count = host::sendBytes(socket, bytes + sent, length - sent);
        // A non-blocking socket with no room left also ends here, so callers must compare the
        // count with the length and send the rest themselves.
        if (count <= 0)
            break;
        sent += static_cast<size_t>(count);
    }
    // A length of 0 never enters the loop and answers -1 as well.
    return sent > 0 ? static_cast<long>(sent) : -1;
}

// Does not wait for data itself; on a non-blocking socket the caller first waits until it is
// readable, as SocketReader does.
long receiveSome(host::Socket socket, void* buffer, size_t size) {
    if (!NetworkLayer::isStarted() || exceptionPending(socket))
        return -1;
    return host::receiveBytes(socket, buffer, size);
}

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "host/network.h"

namespace host {

namespace {

uint32_t hostOrder(const sockaddr* address) {
    return ntohl(reinterpret_cast<const sockaddr_in*>(address)->sin_addr.s_addr);
}

sockaddr_in socketAddress(const Endpoint& endpoint) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(endpoint.address);
    address.sin_port = htons(endpoint.port);
    return address;
}

Endpoint endpointOf(const sockaddr_in& address) {
    return {ntohl(address.sin_addr.s_addr), ntohs(address.sin_port)};
}

// The ordinary answers of a working name service; EAI_ADDRFAMILY is the "no address of
// this family" form of EAI_NODATA that the C library may give for an IPv4 look-up.
LookupResult lookupResultOf(int error) {
    // The two guarded codes are extensions that not every C library defines. Whatever is not
    // listed, such as EAI_MEMORY or EAI_SYSTEM, counts as a failure of the look-up itself.
    switch (error) {
        case EAI_NONAME:
        case EAI_AGAIN:
        case EAI_FAIL:
#ifdef EAI_NODATA
        case EAI_NODATA:
#endif
#ifdef EAI_ADDRFAMILY
        case EAI_ADDRFAMILY:
#endif
            return LookupResult::NotFound;
        default:
            return LookupResult::Failed;
    }
}

// Takes the first IPv4 address and ignores further ones. `address` is written only when the result
// is Found.
LookupResult systemLookUp(const char* name, uint32_t& address) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    // Without a socket type the list would repeat each address once per type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int error = getaddrinfo(name, nullptr, &hints, &found);
    if (error != 0)
        return lookupResultOf(error);
    LookupResult result = LookupResult::NotFound;
    if (found != nullptr && found->ai_addr != nullptr && found->ai_family == AF_INET) {
        address = hostOrder(found->ai_addr);
        result = LookupResult::Found;
    }
    freeaddrinfo(found);
    return result;
}

// Null means the system's own look-up. Atomic, because one thread may replace it while others look
// up names.
std::atomic<HostResolver> resolver{nullptr};

// Waits for a connect that a signal interrupted to finish, and takes its outcome.
int finishConnect(Socket socket) {
    // An interrupted connect goes on in the background, and a second connect would only report
    // EALREADY. So this waits, without a limit, until the socket is writable and then reads the
    // outcome from SO_ERROR.
    pollfd entry{socket, POLLOUT, 0};
    int ready;
    do {
        ready = poll(&entry, 1, -1);
    } while (ready < 0 && errno == EINTR);
    int error = 0;
    socklen_t size = sizeof(error);
    if (ready < 0 || getsockopt(socket, SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0)
        return -1;
    return 0;
}

// On a stream, 0 means that the peer has finished sending; -1 is an error.
long receiveWith(Socket socket, void* buffer, size_t size, int flags) {
    ssize_t received;
    do {
        received = recv(socket, buffer, size, flags);
    } while (received < 0 && errno == EINTR);
    return received < 0 ? -1 : static_cast<long>(received);
}

}  // namespace

// Appends to `interfaces` and leaves it alone on failure. An interface with two IPv4 addresses
// gives two entries.
int listInterfaces(std::vector<InterfaceAddress>& interfaces) {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0)
        return errno;
    std::vector<InterfaceAddress> found;
    for (const ifaddrs* item = list; item != nullptr; item = item->ifa_next) {
        // The list also holds entries without an address and entries of other families, which
        // hostOrder could not read.
        if (item->ifa_addr == nullptr || item->ifa_netmask == nullptr ||
            item->ifa_addr->sa_family != AF_INET)
            continue;
        if ((item->ifa_flags & IFF_UP) == 0 || (item->ifa_flags & IFF_LOOPBACK) != 0)
            continue;
        found.push_back({hostOrder(item->ifa_addr), hostOrder(item->ifa_netmask)});
    }
    freeifaddrs(list);
    interfaces.insert(interfaces.end(), found.begin(), found.end());
    return 0;
}

std::optional<uint32_t> parseIPv4(const char* text) {
    in_addr address{};
    if (text == nullptr || inet_aton(text, &address) == 0)
        return std::nullopt;
    return ntohl(address.s_addr);
}

LookupResult lookUpHost(const char* name, uint32_t& address) {
    // The pointer is loaded once, so a change by another thread between the test and the call
    // cannot make it null.
    if (HostResolver replacement = resolver.load())
        return replacement(name, address);
    return systemLookUp(name, address);
}

// Null brings the system look-up back. A look-up already under way may still run the previous
// function after this returns.
void setHostResolver(HostResolver replacement) {
    resolver.store(replacement);
}

Socket openSocket(SocketKind kind) {
    const int type = kind == SocketKind::Stream ? SOCK_STREAM : SOCK_DGRAM;
    // Maintenance scripts are started from the threads that hold sockets; they must not
    // inherit them.
    const int socket = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    return socket < 0 ? kNoSocket : socket;
}

// Has an effect on a bind only when set before it.
int reuseAddress(Socket socket) {
    const int on = 1;
    return setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) == 0 ? 0 : -1;
}

// Without this option the system refuses datagrams to a broadcast address with EACCES.
int allowBroadcast(Socket socket) {
    const int on = 1;
    return setsockopt(socket, SOL_SOCKET, SO_BROADCAST, &on, sizeof(on)) == 0 ? 0 : -1;
}

// With port 0 the system picks a free port, which localEndpoint then tells.
int bindSocket(Socket socket, const Endpoint& local) {
    const sockaddr_in address = socketAddress(local);
    return bind(socket, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0 ? 0 : -1;
}

int listenSocket(Socket socket, int backlog) {
    return listen(socket, backlog == kLongestBacklog ? SOMAXCONN : backlog) == 0 ? 0 : -1;
}

int connectSocket(Socket socket, const Endpoint& remote) {
    const sockaddr_in address = socketAddress(remote);
    if (connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0)
        return 0;
    return errno == EINTR ? finishConnect(socket) : -1;
}

int connectWithin(Socket socket, const Endpoint& remote, int64_t limitMilliseconds) {
    const int flags = fcntl(socket, F_GETFL);
    if (flags < 0 || fcntl(socket, F_SETFL, flags | O_NONBLOCK) != 0)
        return -1;
    const sockaddr_in address = socketAddress(remote);
    if (connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0)
        return 0;
    if (errno != EINPROGRESS && errno != EINTR)
        return -1;
    if (const int ready = waitSocket(socket, kWritable, limitMilliseconds); ready != kWritable) {
        if (ready == 0)
            errno = ETIMEDOUT;
        return -1;
    }
    // A refused connect also reads as writable; its outcome is the socket's error.
    int error = 0;
    socklen_t size = sizeof(error);
    if (getsockopt(socket, SOL_SOCKET, SO_ERROR, &error, &size) != 0)
        return -1;
    if (error != 0) {
        errno = error;
        return -1;
    }
    return 0;
}

Socket acceptConnection(Socket listener) {
    int socket;
    do {
        // The flag is set in the same step as the accept, which leaves no moment in which a
        // program started by another thread could inherit the connection.
        socket = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    } while (socket < 0 && errno == EINTR);
    return socket < 0 ? kNoSocket : socket;
}

int localEndpoint(Socket socket, Endpoint& local) {
    sockaddr_in address{};
    socklen_t size = sizeof(address);
    if (getsockname(socket, reinterpret_cast<sockaddr*>(&address), &size) != 0 ||
        address.sin_family != AF_INET)
        return -1;
    local = endpointOf(address);
    return 0;
}

int peerEndpoint(Socket socket, Endpoint& peer) {
    sockaddr_in address{};
    socklen_t size = sizeof(address);
    if (getpeername(socket, reinterpret_cast<sockaddr*>(&address), &size) != 0 ||
        address.sin_family != AF_INET)
        return -1;
    peer = endpointOf(address);
    return 0;
}

// Returns the requested events that hold, 0 when the limit passes first, or -1 on an error.
int waitSocket(Socket socket, unsigned events, int64_t limitMilliseconds) {
    pollfd entry{socket, 0, 0};
    if (events & kReadable)
        entry.events |= POLLIN;
    if (events & kWritable)
        entry.events |= POLLOUT;
    if (events & kException)
        entry.events |= POLLPRI;
    // A negative limit waits forever. poll takes an int, so larger values are capped: 3000000000
    // becomes 2147483647, where a plain cast could turn negative and wait forever.
    const int limit = limitMilliseconds < 0           ? -1
                      : limitMilliseconds > INT32_MAX ? INT32_MAX
                                                      : static_cast<int>(limitMilliseconds);
    int ready;
    do {
        ready = poll(&entry, 1, limit);
    } while (ready < 0 && errno == EINTR);
    // POLLNVAL means that the descriptor is not open; poll reports it as an event, not as a
    // failure.
    if (ready < 0 || (entry.revents & POLLNVAL) != 0)
        return -1;
    unsigned result = 0;
    // A closed or failed socket reads at once (the receive then tells which), as with
    // select.
    if ((events & kReadable) && (entry.revents & (POLLIN | POLLHUP | POLLERR)))
        result |= kReadable;
    // Errors count as writable too, so that connectWithin wakes up for a refused connection.
    if ((events & kWritable) && (entry.revents & (POLLOUT | POLLHUP | POLLERR)))
        result |= kWritable;
    if ((events & kException) && (entry.revents & POLLPRI))
        result |= kException;
    return static_cast<int>(result);
}

// May send less than `size`; the caller sends the rest. MSG_NOSIGNAL turns a connection closed by
// the peer into an EPIPE error instead of a SIGPIPE, which would end the process by default.
long sendBytes(Socket socket, const void* data, size_t size) {
    ssize_t sent;
    do {
        sent = send(socket, data, size, MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    return sent < 0 ? -1 : static_cast<long>(sent);
}

long receiveBytes(Socket socket, void* buffer, size_t size) {
    return receiveWith(socket, buffer, size, 0);
}

// The bytes stay queued, so the next receive gets them again.
long peekBytes(Socket socket, void* buffer, size_t size) {
    return receiveWith(socket, buffer, size, MSG_PEEK);
}

std::string describeSocketError(int error) {
    char text[256] = "";
    // The GNU form answers its own text, which need not be the buffer.
    return ::strerror_r(error, text, sizeof(text));
}

int lastSocketError() {
    return errno;
}

long sendDatagramTo(Socket socket, const void* data, size_t size, const Endpoint& remote) {
    const sockaddr_in address = socketAddress(remote);
    ssize_t sent;
    do {
        sent = sendto(socket, data, size, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&address),
                      sizeof(address));
    } while (sent < 0 && errno == EINTR);
    return sent < 0 ? -1 : static_cast<long>(sent);
}

// One call takes one datagram; what does not fit into the buffer is lost. Here 0 is an empty
// datagram, not an end. `sender` is set only on success.
long receiveDatagram(Socket socket, void* buffer, size_t size, Endpoint& sender) {
    sockaddr_in address{};
    socklen_t addressSize = sizeof(address);
    ssize_t received;
    do {
        received =
            recvfrom(socket, buffer, size, 0, reinterpret_cast<sockaddr*>(&address), &addressSize);
    } while (received < 0 && errno == EINTR);
    if (received < 0)
        return -1;
    sender = endpointOf(address);
    return static_cast<long>(received);
}

// The peer sees the end of the data, while receiving on this socket still works.
int shutdownSending(Socket socket) {
    return shutdown(socket, SHUT_WR) == 0 ? 0 : -1;
}

int shutdownReceiving(Socket socket) {
    return shutdown(socket, SHUT_RD) == 0 ? 0 : -1;
}

// Not repeated on EINTR: on Linux the descriptor is already released, and its number may belong to
// another thread by then.
int closeSocket(Socket socket) {
    return close(socket) == 0 ? 0 : -1;
}

}  // namespace host

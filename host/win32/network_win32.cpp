// The network stack of Windows: Winsock, started once on first use.
#include <winsock2.h>
#include <windows.h>
#include <ws2tcpip.h>

#include <atomic>
#include <cerrno>

#include "host/network.h"

namespace host {
namespace {

// Winsock is started for the life of the process.
bool winsockReady() {
    // Initialized once even when several threads arrive together. The outcome is kept, so a failed
    // start is not tried again.
    static const bool ready = [] {
        WSADATA data{};
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    return ready;
}

SOCKET raw(Socket socket) {
    return static_cast<SOCKET>(static_cast<intptr_t>(socket));
}

// Socket handles fit in 32 bits, also in 64-bit processes.
Socket wrap(SOCKET socket) {
    if (socket == INVALID_SOCKET)
        return kNoSocket;
    // Maintenance scripts are started from threads that hold sockets; they must not
    // inherit them.
    SetHandleInformation(reinterpret_cast<HANDLE>(socket), HANDLE_FLAG_INHERIT, 0);
    return static_cast<Socket>(socket);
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

LookupResult lookupResultOf(int error) {
    // These codes mean that the name service gave no address for the name; anything else counts as
    // a failure of the lookup itself.
    switch (error) {
        case WSAHOST_NOT_FOUND:
        case WSATRY_AGAIN:
        case WSANO_RECOVERY:
        case WSANO_DATA:
            return LookupResult::NotFound;
        default:
            return LookupResult::Failed;
    }
}

LookupResult systemLookUp(const char* name, uint32_t& address) {
    if (!winsockReady())
        return LookupResult::Failed;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    // Naming one socket type keeps getaddrinfo from listing the same address once per type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int error = getaddrinfo(name, nullptr, &hints, &found);
    if (error != 0)
        return lookupResultOf(error);
    LookupResult result = LookupResult::NotFound;
    // Only the first entry is used. `address` is written only when the result is Found.
    if (found != nullptr && found->ai_addr != nullptr && found->ai_family == AF_INET) {
        address = ntohl(reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr.s_addr);
        result = LookupResult::Found;
    }
    freeaddrinfo(found);
    return result;
}

// Null means the system's own lookup. It is atomic because lookUpHost() may read it on one thread
// while setHostResolver() changes it on another.
std::atomic<HostResolver> resolver{nullptr};

// One part of a numeric address: decimal, octal with a leading 0, hex with 0x.
bool parsePart(const char*& text, uint64_t& value) {
    // The prefix decides the base: "10" reads as 10, "010" as 8 and "0x10" as 16. `text` is left
    // at the first character that is no digit, for parseIPv4() to judge.
    int base = 10;
    if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text += 2;
    } else if (text[0] == '0') {
        base = 8;
    }
    const char* start = text;
    value = 0;
    for (;; ++text) {
        int digit;
        const char c = *text;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (base == 16 && c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else if (base == 16 && c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        else
            break;
        // Catches 8 and 9 in an octal part, so "08" is refused rather than read as 0 followed by
        // something else.
        if (digit >= base)
            return false;
        value = value * static_cast<unsigned>(base) + static_cast<unsigned>(digit);
        // Checked after each digit, so `value` is at most 32 bits wide before the next
        // multiplication and cannot wrap its 64 bits.
        if (value > 0xFFFFFFFFull)
            return false;
    }
    return text != start || base == 8;
}

long receiveWith(Socket socket, void* buffer, size_t size, int flags) {
    // Winsock takes the length as an int, so a larger buffer is filled only in part. A result of 0
    // on a stream means that the peer has finished sending.
    const int chunk = size > 0x40000000 ? 0x40000000 : static_cast<int>(size);
    const int received = recv(raw(socket), static_cast<char*>(buffer), chunk, flags);
    return received < 0 ? -1 : static_cast<long>(received);
}

}  // namespace

int listInterfaces(std::vector<InterfaceAddress>& interfaces) {
    if (!winsockReady())
        return EIO;
    // The ioctl needs some socket to be asked through; this one is never bound and is closed
    // before the result is examined, so no path leaks it.
    const SOCKET probe = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (probe == INVALID_SOCKET)
        return EIO;
    // Room for 64 interfaces. With more than that the call fails, and the function answers EIO
    // instead of a partial list.
    INTERFACE_INFO list[64];
    DWORD size = 0;
    const int rc = WSAIoctl(probe, SIO_GET_INTERFACE_LIST, nullptr, 0, list, sizeof(list), &size,
                            nullptr, nullptr);
    closesocket(probe);
    if (rc != 0)
        return EIO;
    // `size` is the number of bytes filled in, which gives the number of entries. Results are
    // appended, so what `interfaces` already held stays.
    for (size_t i = 0; i < size / sizeof(INTERFACE_INFO); ++i) {
        const INTERFACE_INFO& item = list[i];
        if ((item.iiFlags & IFF_UP) == 0 || (item.iiFlags & IFF_LOOPBACK) != 0 ||
            item.iiAddress.Address.sa_family != AF_INET)
            continue;
        interfaces.push_back({ntohl(item.iiAddress.AddressIn.sin_addr.s_addr),
                              ntohl(item.iiNetmask.AddressIn.sin_addr.s_addr)});
    }
    return 0;
}

// As inet_aton reads it; the system's own parser cannot tell 255.255.255.255 from an
// error.
std::optional<uint32_t> parseIPv4(const char* text) {
    if (text == nullptr)
        return std::nullopt;
    uint64_t parts[4] = {};
    int count = 0;
    for (;;) {
        // The count is tested first, which keeps `parts[count]` inside the array when a fifth part
        // follows, as in "1.2.3.4.5". A trailing dot fails too, because parsePart() then finds no
        // digit.
        if (count == 4 || !parsePart(text, parts[count]))
            return std::nullopt;
        ++count;
        if (*text != '.')
            break;
        ++text;
    }
    // Trailing white space is allowed, as inet_aton allows it.
    if (*text != '\0' && *text != ' ' && *text != '\t' && *text != '\n')
        return std::nullopt;
    uint64_t address = parts[count - 1];
    // The last part fills all the bytes that the earlier ones leave. In "127.1" there are two
    // parts, so the last may reach 0xFFFFFF, and the result is 127 << 24 | 1 = 0x7F000001. With
    // four parts the limit is 0xFF.
    const uint64_t lastLimit = 0xFFFFFFFFull >> (8 * (count - 1));
    if (address > lastLimit)
        return std::nullopt;
    for (int i = 0; i < count - 1; ++i) {
        if (parts[i] > 0xFF)
            return std::nullopt;
        address |= parts[i] << (24 - 8 * i);
    }
    return static_cast<uint32_t>(address);
}

LookupResult lookUpHost(const char* name, uint32_t& address) {
    // Loaded once into a local, so the pointer tested is also the one called, even if it is
    // replaced meanwhile. A replacement takes over entirely, with no fallback to the system.
    if (HostResolver replacement = resolver.load())
        return replacement(name, address);
    return systemLookUp(name, address);
}

void setHostResolver(HostResolver replacement) {
    resolver.store(replacement);
}

Socket openSocket(SocketKind kind) {
    // The functions that take a Socket do not check Winsock themselves; they rely on the socket
    // having been opened here.
    if (!winsockReady())
        return kNoSocket;
    const int type = kind == SocketKind::Stream ? SOCK_STREAM : SOCK_DGRAM;
    return wrap(::socket(AF_INET, type, 0));
}

int reuseAddress(Socket socket) {
    const BOOL on = TRUE;
    return setsockopt(raw(socket), SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&on),
                      sizeof(on)) == 0
               ? 0
               : -1;
}

int allowBroadcast(Socket socket) {
    const BOOL on = TRUE;
    return setsockopt(raw(socket), SOL_SOCKET, SO_BROADCAST, reinterpret_cast<const char*>(&on),
                      sizeof(on)) == 0
               ? 0
               : -1;
}

int bindSocket(Socket socket, const Endpoint& local) {
    const sockaddr_in address = socketAddress(local);
    return bind(raw(socket), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0
               ? 0
               : -1;
}

int listenSocket(Socket socket, int backlog) {
    return listen(raw(socket), backlog == kLongestBacklog ? SOMAXCONN : backlog) == 0 ? 0 : -1;
}

int connectSocket(Socket socket, const Endpoint& remote) {
    const sockaddr_in address = socketAddress(remote);
    return connect(raw(socket), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0
               ? 0
               : -1;
}

int connectWithin(Socket socket, const Endpoint& remote, int64_t limitMilliseconds) {
    u_long on = 1;
    if (ioctlsocket(raw(socket), FIONBIO, &on) != 0)
        return -1;
    const sockaddr_in address = socketAddress(remote);
    if (connect(raw(socket), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0)
        return 0;
    if (WSAGetLastError() != WSAEWOULDBLOCK)
        return -1;
    if (const int ready = waitSocket(socket, kWritable, limitMilliseconds); ready != kWritable) {
        if (ready == 0)
            WSASetLastError(WSAETIMEDOUT);
        return -1;
    }
    int error = 0;
    int size = sizeof(error);
    if (getsockopt(raw(socket), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &size) != 0)
        return -1;
    if (error != 0) {
        WSASetLastError(error);
        return -1;
    }
    return 0;
}

Socket acceptConnection(Socket listener) {
    // The peer's address is not asked for. wrap() is needed here as well, so that the new socket
    // is not inherited by child processes.
    return wrap(accept(raw(listener), nullptr, nullptr));
}

int localEndpoint(Socket socket, Endpoint& local) {
    sockaddr_in address{};
    int size = sizeof(address);
    // After a bind to port 0 this is how the port chosen by the system is learned.
    if (getsockname(raw(socket), reinterpret_cast<sockaddr*>(&address), &size) != 0 ||
        address.sin_family != AF_INET)
        return -1;
    local = endpointOf(address);
    return 0;
}

int peerEndpoint(Socket socket, Endpoint& peer) {
    sockaddr_in address{};
    int size = sizeof(address);
    if (getpeername(raw(socket), reinterpret_cast<sockaddr*>(&address), &size) != 0 ||
        address.sin_family != AF_INET)
        return -1;
    peer = endpointOf(address);
    return 0;
}

// A connect that failed shows in the exception set on Windows; it reads as writable
// here, as on POSIX, and the socket's error tells the outcome.
int waitSocket(Socket socket, unsigned events, int64_t limitMilliseconds) {
    fd_set readable, writable, exceptional;
    FD_ZERO(&readable);
    FD_ZERO(&writable);
    FD_ZERO(&exceptional);
    const SOCKET s = raw(socket);
    if (events & kReadable)
        FD_SET(s, &readable);
    if (events & kWritable)
        FD_SET(s, &writable);
    FD_SET(s, &exceptional);
    timeval limit{};
    if (limitMilliseconds >= 0) {
        const int64_t capped = limitMilliseconds > INT32_MAX ? INT32_MAX : limitMilliseconds;
        limit.tv_sec = static_cast<long>(capped / 1000);
        limit.tv_usec = static_cast<long>(capped % 1000) * 1000;
    }
    const int ready =
        select(0, &readable, &writable, &exceptional, limitMilliseconds >= 0 ? &limit : nullptr);
    if (ready < 0)
        return -1;
    unsigned result = 0;
    const bool failed = FD_ISSET(s, &exceptional);
    if ((events & kReadable) && FD_ISSET(s, &readable))
        result |= kReadable;
    if ((events & kWritable) && (FD_ISSET(s, &writable) || failed))
        result |= kWritable;
    if ((events & kException) && failed)
        result |= kException;
    if (result == 0 && failed && (events & kReadable))
        result |= kReadable;
    return static_cast<int>(result);
}

long sendBytes(Socket socket, const void* data, size_t size) {
    // One call may send less than `size`, through this cap or because the stack takes only part;
    // the caller has to send the rest.
    const int chunk = size > 0x40000000 ? 0x40000000 : static_cast<int>(size);
    const int sent = send(raw(socket), static_cast<const char*>(data), chunk, 0);
    return sent < 0 ? -1 : static_cast<long>(sent);
}

long receiveBytes(Socket socket, void* buffer, size_t size) {
    return receiveWith(socket, buffer, size, 0);
}

long peekBytes(Socket socket, void* buffer, size_t size) {
    // The bytes stay queued, so the next receiveBytes() returns them again.
    return receiveWith(socket, buffer, size, MSG_PEEK);
}

std::string describeSocketError(int error) {
    char text[256] = "";
    const DWORD length =
        FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                       static_cast<DWORD>(error), 0, text, sizeof(text), nullptr);
    std::string words(text, length);
    // The system's messages end in a full stop and a line break.
    while (!words.empty() && (words.back() == '\n' || words.back() == '\r' || words.back() == '.'))
        words.pop_back();
    return words.empty() ? "error " + std::to_string(error) : words;
}

int lastSocketError() {
    // Winsock keeps this value per thread, so ask on the thread whose call failed, before it makes
    // another socket call.
    return WSAGetLastError();
}

long sendDatagramTo(Socket socket, const void* data, size_t size, const Endpoint& remote) {
    const sockaddr_in address = socketAddress(remote);
    const int sent = sendto(raw(socket), static_cast<const char*>(data), static_cast<int>(size), 0,
                            reinterpret_cast<const sockaddr*>(&address), sizeof(address));
    return sent < 0 ? -1 : static_cast<long>(sent);
}

// A datagram longer than the buffer is cut, as on POSIX, not refused.
long receiveDatagram(Socket socket, void* buffer, size_t size, Endpoint& sender) {
    sockaddr_in address{};
    int addressSize = sizeof(address);
    int received = recvfrom(raw(socket), static_cast<char*>(buffer), static_cast<int>(size), 0,
                            reinterpret_cast<sockaddr*>(&address), &addressSize);
    // Winsock fills the buffer and then reports an error when the datagram is longer. With a
    // buffer of 512 bytes, a datagram of 1500 gives 512 and the remainder is lost.
    if (received < 0 && WSAGetLastError() == WSAEMSGSIZE)
        received = static_cast<int>(size);
    if (received < 0)
        return -1;
    sender = endpointOf(address);
    return static_cast<long>(received);
}

int shutdownSending(Socket socket) {
    // The peer sees the end of the stream, while this side can still receive until closeSocket().
    return shutdown(raw(socket), SD_SEND) == 0 ? 0 : -1;
}

int shutdownReceiving(Socket socket) {
    return shutdown(raw(socket), SD_RECEIVE) == 0 ? 0 : -1;
}

int closeSocket(Socket socket) {
    return closesocket(raw(socket)) == 0 ? 0 : -1;
}

}  // namespace host

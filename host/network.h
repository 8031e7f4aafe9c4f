// The host's network stack: its IPv4 interfaces, the numeric address syntax of its
// socket library, name look-ups and IPv4 sockets.
//
// Sockets are plain small numbers (Socket); every operation answers -1 (or kNoSocket)
// on failure and leaves the detailed error with the system. Sending never raises a
// signal when the peer has gone: the send fails instead.
//
// Thread safety: all functions may be called from any thread; one socket is used by one
// thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace host {

// One IPv4 interface: its address and network mask, in host byte order.
struct InterfaceAddress {
    uint32_t address = 0;
    uint32_t mask = 0;
};

// Appends the IPv4 interfaces of this host that are up, loopback interfaces left out,
// in the order the system lists them. 0, or the errno of the failed query (nothing
// appended).
[[nodiscard]] int listInterfaces(std::vector<InterfaceAddress>& interfaces);

// Reads a numeric IPv4 address ("a.b.c.d", each part decimal, octal with a leading 0 or
// hex with 0x; fewer parts fill the last one to the right, as the socket library reads
// them). The address in host byte order, or nothing when the text is not one.
[[nodiscard]] std::optional<uint32_t> parseIPv4(const char* text);

// How a name look-up ended. NotFound covers the ordinary answers of a working name
// service (no such host, try again later, no recovery, no address); Failed is anything
// else (the resolver itself is broken: out of memory, a system error, ...).
enum class LookupResult { Found, NotFound, Failed };

// The first IPv4 address of host `name`, in host byte order.
[[nodiscard]] LookupResult lookUpHost(const char* name, uint32_t& address);

// Tests: every later lookUpHost is answered by `resolver` instead of the system's name
// service; null puts the system's back.
using HostResolver = LookupResult (*)(const char* name, uint32_t& address);
void setHostResolver(HostResolver resolver);

using Socket = int;
inline constexpr Socket kNoSocket = -1;

enum class SocketKind { Stream, Datagram };

// An IPv4 address and port, both in host byte order.
struct Endpoint {
    uint32_t address = 0;
    uint16_t port = 0;
};

// The conditions a socket can be waited for (a bit set).
enum SocketEvent : unsigned {
    kReadable = 1,  // data, a connection to accept, the end of the stream or an error
    kWritable = 2,
    kException = 4,  // out-of-band data is pending
};

// A new IPv4 socket, or kNoSocket.
[[nodiscard]] Socket openSocket(SocketKind kind);
// Lets the socket bind to an address that an earlier socket left in use. 0 or -1.
[[nodiscard]] int reuseAddress(Socket socket);
// Lets a datagram socket send to broadcast addresses. 0 or -1.
[[nodiscard]] int allowBroadcast(Socket socket);
// 0 or -1.
[[nodiscard]] int bindSocket(Socket socket, const Endpoint& local);
// The longest listen backlog the system allows.
inline constexpr int kLongestBacklog = -1;
// `backlog` connections may wait to be accepted (kLongestBacklog: as many as the system
// lets wait). 0 or -1.
[[nodiscard]] int listenSocket(Socket socket, int backlog);
// Waits until connected, as long as the system lets it. 0 or -1.
[[nodiscard]] int connectSocket(Socket socket, const Endpoint& remote);
// Switches the socket to non-blocking mode for good and connects, waiting at most
// `limitMilliseconds` (negative: without limit) for the connection to be made. 0 when
// connected; -1 when refused, failed or not made in time (lastSocketError tells which).
[[nodiscard]] int connectWithin(Socket socket, const Endpoint& remote, int64_t limitMilliseconds);
// The next connection waiting on a listening socket, or kNoSocket.
[[nodiscard]] Socket acceptConnection(Socket listener);
// The address the socket is bound to. 0 or -1.
[[nodiscard]] int localEndpoint(Socket socket, Endpoint& local);
// The address of the peer a stream socket is connected to. 0 or -1.
[[nodiscard]] int peerEndpoint(Socket socket, Endpoint& peer);
// Waits up to `limitMilliseconds` (negative: without limit) until one of `events`
// holds. The events that hold (a SocketEvent set), 0 on time-out, -1 on failure.
[[nodiscard]] int waitSocket(Socket socket, unsigned events, int64_t limitMilliseconds);

// Sends what the system takes at once (at least one byte unless it fails). The count
// sent, or -1.
[[nodiscard]] long sendBytes(Socket socket, const void* data, size_t size);
// Receives what has arrived, at most `size` bytes: the count, 0 at the end of the
// stream, -1 on failure.
[[nodiscard]] long receiveBytes(Socket socket, void* buffer, size_t size);
// receiveBytes that leaves the bytes waiting: the next receive gets them again.
[[nodiscard]] long peekBytes(Socket socket, void* buffer, size_t size);
// The system's error number of the last socket call of this thread that failed; read it
// right after the failure. 0 when the system kept none.
[[nodiscard]] int lastSocketError();
// The system's words for a socket error number, such as "Connection refused".
[[nodiscard]] std::string describeSocketError(int error);
// Sends one datagram. The count sent, or -1.
[[nodiscard]] long sendDatagramTo(Socket socket, const void* data, size_t size,
                                  const Endpoint& remote);
// Receives one datagram, at most `size` bytes of it (the rest is dropped), and its
// sender. The count received, or -1.
[[nodiscard]] long receiveDatagram(Socket socket, void* buffer, size_t size, Endpoint& sender);
// Ends the sending half of a stream: the peer reads the end of the stream. 0 or -1.
[[nodiscard]] int shutdownSending(Socket socket);
// Ends the receiving half: a thread waiting to receive on the socket finds the end of the
// stream (at once on POSIX; at its next wait where the system does not wake it). 0 or -1.
[[nodiscard]] int shutdownReceiving(Socket socket);
// 0, or -1 for a socket that is not open.
int closeSocket(Socket socket);

// Owns one socket and closes it when dropped.
class SocketHandle {
  public:
    SocketHandle() = default;
    explicit SocketHandle(Socket socket) : socket_(socket) {}
    SocketHandle(SocketHandle&& other) noexcept : socket_(other.release()) {}
    SocketHandle& operator=(SocketHandle&& other) noexcept {
        reset(other.release());
        return *this;
    }
    SocketHandle(const SocketHandle&) = delete;
    SocketHandle& operator=(const SocketHandle&) = delete;
    ~SocketHandle() { reset(); }

    [[nodiscard]] Socket get() const { return socket_; }
    [[nodiscard]] bool valid() const { return socket_ != kNoSocket; }
    // Gives the socket up without closing it.
    [[nodiscard]] Socket release() {
        Socket socket = socket_;
        socket_ = kNoSocket;
        return socket;
    }
    void reset(Socket socket = kNoSocket) {
        if (socket_ != kNoSocket)
            (void)closeSocket(socket_);
        socket_ = socket;
    }

  private:
    Socket socket_ = kNoSocket;
};

}  // namespace host

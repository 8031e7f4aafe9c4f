// Fuzzing support: plain loopback sockets for the targets that talk to the program over
// TCP, the way a peer would. Every wait is bounded.
// Thread safety: plain functions on sockets the caller owns.
#pragma once

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace fuzz {

// A socket connected to 127.0.0.1:`port`, or -1 with errno telling why.
inline int connectLoopback(uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        const int error = errno;  // for the caller's report
        ::close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

// A socket listening on 127.0.0.1 with a free port, which goes to `port`; or -1.
inline int listenLoopback(uint16_t& port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, 8) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        if (fd >= 0)
            ::close(fd);
        return -1;
    }
    port = ntohs(address.sin_port);
    return fd;
}

// Whether `fd` becomes readable within `milliseconds`.
inline bool readable(int fd, int milliseconds) {
    pollfd entry{fd, POLLIN, 0};
    return ::poll(&entry, 1, milliseconds) > 0;
}

// Sends all of `bytes`; false when the peer is gone.
inline bool sendAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent <= 0)
            return false;
        bytes.remove_prefix(static_cast<size_t>(sent));
    }
    return true;
}

// Reads until the peer closes, a read fails, `limit` bytes have come or nothing arrives
// for `milliseconds`. What was read.
inline std::string readUntilClosed(int fd, size_t limit, int milliseconds) {
    std::string text;
    char buffer[4096];
    while (text.size() < limit && readable(fd, milliseconds)) {
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0)
            break;
        text.append(buffer, static_cast<size_t>(got));
    }
    return text;
}

// Moves the calling thread, and every thread it starts later, into a network namespace
// of its own whose only interface is its loopback, brought up. For targets whose input
// may name any address (a redirection): nothing they send can leave the host. Aborts
// when that cannot be done (it needs root), rather than fuzz with the host's network.
// Call it before any other thread is started.
inline void isolateNetwork() {
    if (::unshare(CLONE_NEWNET) != 0) {
        std::fprintf(stderr, "no network namespace of its own (%s): run as root\n",
                     std::strerror(errno));
        std::abort();
    }
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq request{};
    std::strcpy(request.ifr_name, "lo");
    if (fd < 0 || ::ioctl(fd, SIOCGIFFLAGS, &request) != 0) {
        std::perror("loopback flags");
        std::abort();
    }
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
    if (::ioctl(fd, SIOCSIFFLAGS, &request) != 0) {
        std::perror("loopback up");
        std::abort();
    }
    ::close(fd);
}

}  // namespace fuzz

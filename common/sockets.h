// The few socket recipes the system needs, on top of the NetworkLayer: a listening
// stream socket, a bound datagram port, a connection to a host, an unbound datagram
// socket, datagrams with the large-subnet guard, and stream sends and receives that
// first check the socket's exception condition.
//
// Every function answers -1 (kNoSocket) without touching anything while the
// NetworkLayer is not started. A recipe that fails part way closes what it opened.
//
// Thread safety: the functions may be called from any thread; one socket is used by one
// thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/local_networks.h"
#include "host/network.h"

// A stream socket listening on `port` of every local address (address reuse on,
// backlog 5); port 0 takes a free one. The socket, or kNoSocket.
[[nodiscard]] host::Socket openListener(uint16_t port);
// A datagram socket bound to `port` of every local address (address reuse on). The
// socket, or kNoSocket.
[[nodiscard]] host::Socket openDatagramPort(uint16_t port);
// A stream socket connected to `host` (null: "localhost") and `port`, waiting as long as
// the connect takes. The socket, or kNoSocket.
[[nodiscard]] host::Socket connectTo(const char* host, uint16_t port);
// Connects `socket` to `remote` without blocking, waiting at most `seconds` and
// `microseconds` for the connection; the socket stays non-blocking. 0 when connected,
// -1 when refused, failed or not made in time.
[[nodiscard]] int connectWithTimeout(host::Socket socket, const host::Endpoint& remote, int seconds,
                                     int microseconds);
// An unbound datagram socket, made only when `host` (null: "localhost") resolves; the
// address itself is not kept. The socket, or kNoSocket.
[[nodiscard]] host::Socket openDatagramSocket(const char* host, uint16_t port);

// Switches on the broadcast option of a datagram socket; with AllowBroadcasts off the
// request is skipped and reported as done. 0, or -1.
[[nodiscard]] int enableBroadcast(host::Socket socket);

// Whether a datagram to `destination` would reach a whole large subnet: the limited
// broadcast address while one of `subnets` has a broadcast address ending in more than 15
// one-bits, or any address that itself ends in more than 15 one-bits.
[[nodiscard]] bool isLargeSubnetDestination(uint32_t destination,
                                            const std::vector<Subnet>& subnets);
// Sends one datagram; unless AllowLargeSubnets is on, a large-subnet destination is
// refused and nothing is sent. The bytes sent, or -1.
[[nodiscard]] long sendDatagram(host::Socket socket, const void* data, size_t length,
                                const host::Endpoint& destination);

// Sends all `length` bytes, checking before each send that no exception condition is
// pending (one that is fails with -1). Stops at the first send that takes nothing. The
// bytes sent when that is above 0, else -1.
[[nodiscard]] long sendAll(host::Socket socket, const void* data, size_t length);
// Receives what has arrived, at most `size` bytes, after the same exception check. The
// count, 0 at the end of the stream, -1 on failure.
[[nodiscard]] long receiveSome(host::Socket socket, void* buffer, size_t size);

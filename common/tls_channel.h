// TlsChannel: a TLS client session over a connected stream socket, for https downloads.
//
// TLS 1.2 or later only. The server's certificate must chain to a certificate the system
// trusts (host/trust_store.h) or one of an extra PEM bundle the caller names, and must be
// made out to the server's name (its DNS name, sent as SNI, or its IPv4 address). The
// session reads and writes through the socket with the waits of the stream layer, so a
// non-blocking socket, the limits per wait, the deadline and the stop all hold under TLS.
//
// A stream that ends without the server's TLS close is an error, not an end: a
// connection cut by an attacker cannot pass for the end of the body.
//
// Thread safety: one channel is used by one thread at a time; channels are independent.
#pragma once

#include <memory>
#include <string>

#include "common/socket_streams.h"

struct TlsOptions {
    std::string caFile;  // a PEM bundle trusted beside the system's; empty: none
};

// The certificates to verify servers against: the system's and the options' own. Made
// once for all the connections of one download.
class TlsTrust {
  public:
    TlsTrust();
    ~TlsTrust();
    TlsTrust(const TlsTrust&) = delete;
    TlsTrust& operator=(const TlsTrust&) = delete;

    // Loads the system's trusted certificates and `options.caFile`. Empty on success,
    // else why not.
    [[nodiscard]] std::string load(const TlsOptions& options);

  private:
    friend class TlsChannel;
    struct Context;
    std::unique_ptr<Context> context_;
};

class TlsChannel : public ByteChannel {
  public:
    ~TlsChannel() override;

    // Makes a session with the server `serverName` over `socket` (connected, not owned),
    // verified against `trust`; the handshake waits within `limits`. The channel, or
    // null with the reason in `failure` (for a refused certificate: "certificate: " and
    // what was wrong with it).
    [[nodiscard]] static std::unique_ptr<TlsChannel> open(host::Socket socket,
                                                          const std::string& serverName,
                                                          const TlsTrust& trust,
                                                          const StreamLimits& limits,
                                                          std::string& failure);

    long receive(char* buffer, size_t size, const StreamLimits& limits, int& error) override;
    long send(const char* data, size_t size, const StreamLimits& limits, int& error) override;
    // For kStreamTlsFailed, what the TLS layer said about its last failure.
    [[nodiscard]] std::string describe(int error) const override;

  private:
    struct Session;
    explicit TlsChannel(std::unique_ptr<Session> session);
    std::unique_ptr<Session> session_;
};

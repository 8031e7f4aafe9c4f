// Test support: a client of the command protocol that shows the raw wire, and a login
// callback that knows one account.
// Thread safety: one client per thread; the login callback records into process-wide
// values.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "common/key_agreement.h"
#include "common/line_transport.h"
#include "common/login_session.h"
#include "common/sockets.h"
#include "common/text_utils.h"
#include "host/network.h"
#include "tests/support/raw_line.h"

namespace test_support {

// The one account the test login callback accepts; it logs on without impersonating.
inline constexpr const char* kTestUser = "tester";
inline constexpr const char* kTestPassword = "s3cret\n%!#PaRaM#!";

inline int testLogin(int /*target*/, const LoginFields& fields) {
    return std::string(fields.user) == kTestUser && std::string(fields.password) == kTestPassword
               ? 1
               : 0;
}

class ProtocolClient {
  public:
    explicit ProtocolClient(int port)
        : socket_(connectTo("127.0.0.1", static_cast<uint16_t>(port))) {
        EXPECT_TRUE(socket_.valid());
        EXPECT_EQ(agreement_.fromText(kKeyAgreementGroup), 1);
    }
    // A client that connects from `source`, another loopback address (host byte order,
    // 0x7F000002 for 127.0.0.2), to the server on 127.0.0.1.
    ProtocolClient(int port, uint32_t source) : socket_(connectFrom(port, source)) {
        EXPECT_TRUE(socket_.valid());
        EXPECT_EQ(agreement_.fromText(kKeyAgreementGroup), 1);
    }

    static host::Socket connectFrom(int port, uint32_t source) {
        host::SocketHandle socket(host::openSocket(host::SocketKind::Stream));
        const host::Endpoint local{source, 0};
        const host::Endpoint server{0x7F000001, static_cast<uint16_t>(port)};
        if (!socket.valid() || host::bindSocket(socket.get(), local) != 0 ||
            host::connectSocket(socket.get(), server) != 0)
            return host::kNoSocket;
        return socket.release();
    }

    // Sends raw bytes, without encoding or a line feed of their own.
    void sendRaw(const std::string& bytes) { EXPECT_TRUE(trySending(bytes)); }
    // The same for a client that may have been dropped: whether all was sent.
    bool trySending(const std::string& bytes) {
        return host::sendBytes(socket_.get(), bytes.data(), bytes.size()) ==
               static_cast<long>(bytes.size());
    }

    void send(const std::string& line) { EXPECT_GE(sendLine(socket_.get(), line.c_str()), 0); }

    // The next line as it came over the wire, line feed included; empty when none came
    // within `limitMilliseconds` or the server closed the connection first.
    std::string readRaw(int64_t limitMilliseconds = 10000) {
        return readRawLine(socket_.get(), limitMilliseconds);
    }

    // Ends the client's sending half; the server reads the end of the stream.
    void closeSending() { EXPECT_EQ(host::shutdownSending(socket_.get()), 0); }

    std::string ask(const std::string& line) {
        send(line);
        return readRaw();
    }

    // Whether the server has closed the connection (within a few seconds).
    bool closedByServer() {
        char byte;
        return host::waitSocket(socket_.get(), host::kReadable, 5000) > 0 &&
               host::receiveBytes(socket_.get(), &byte, 1) == 0;
    }

    // Agrees a key with the server; the reply line is "OK " and the server's value.
    void exchangeKeys() {
        const NarrowString own = agreement_.makePublic();
        const std::string reply = ask("key " + std::string(own.view()));
        ASSERT_EQ(reply.substr(0, 3), "OK ");
        ASSERT_EQ(agreement_.makeShared(reply.c_str() + 3, secret_), 1);
    }

    // The login line of `user` and `password`, enciphered with the agreed key.
    std::string loginLine(const std::string& user, const std::string& password) const {
        std::string enciphered = password;
        PasswordCipher cipher(secret_.text(), static_cast<size_t>(secret_.length()));
        cipher.apply(enciphered.data(), enciphered.size());
        const std::string separator = "!#PaRaM#!";
        return "login " + user + separator + percentEncode(enciphered) + separator + "domain" +
               separator + separator + std::to_string(password.size());
    }

    // Agrees a key and logs on as the test account.
    void logIn() {
        exchangeKeys();
        ASSERT_EQ(ask(loginLine(kTestUser, kTestPassword)), "OK Login successful\n");
    }

  private:
    host::SocketHandle socket_;
    KeyAgreement agreement_;
    NarrowString secret_;
};

}  // namespace test_support

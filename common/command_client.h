// CommandClient: the client side of the command protocol. open connects to a command
// server, agrees a key with it, logs on with the password enciphered under that key and
// asks for the server's version; command then sends one line at a time and receives its
// reply line.
//
// The copy of the password, the agreed secret and the private exponent are wiped as
// soon as the login line is sent; nothing here logs a password or keeps it.
//
// Thread safety: a client belongs to one thread at a time; distinct clients are
// independent.
#pragma once

#include <cstdint>
#include <string>

#include "common/key_agreement.h"
#include "common/login_session.h"
#include "common/narrow_string.h"
#include "common/object.h"
#include "common/version_record.h"
#include "host/network.h"

class CommandClient : public Object {
  public:
    // What open answers.
    enum OpenResult : int {
        kOpened = 0,
        kNoConnection = -1,  // the host did not resolve or did not accept the connection
        kLoginRefused = 1,   // the login line was not answered "OK"
        kNoVersion = 2,      // the version was not answered "OK" and four numbers
        kKeyFailed = 3,      // the key line was not sent or its answer holds no usable value
    };
    // What command answers.
    enum CommandResult : int {
        kReplied = 0,
        // Not open, the line was not sent whole, or no whole reply line came within the
        // limit. The connection is closed, since a late reply would be taken for the
        // reply of the next line.
        kExchangeFailed = -1,
        // The encoded line is longer than the server receives as one line: it would take
        // the rest for another command. Nothing was sent.
        kLineTooLong = -2,
    };

    CommandClient();
    // Closes the connection (see close).
    ~CommandClient() override;
    CommandClient(const CommandClient&) = delete;
    CommandClient& operator=(const CommandClient&) = delete;

    // Closes any earlier connection, connects to `host` (null: "localhost") and `port`,
    // exchanges keys, logs on with the user, password, domain and spare field of `login`
    // and reads the server's version into `version`. Each reply is awaited at most
    // `limitTenths` tenths of a second (negative: without limit), and so is each reply of
    // command later. An OpenResult; on anything but kOpened the connection is closed.
    [[nodiscard]] int open(const char* host, uint16_t port, const LoginFields& login,
                           VersionRecord& version, int limitTenths);

    // Sends `line` and receives the server's reply line into `reply` (percent-decoded; it
    // may hold zero bytes). A CommandResult; `reply` is empty unless kReplied.
    [[nodiscard]] int command(const char* line, std::string& reply);

    // Says "quit" to the server, without waiting for its answer, and closes the
    // connection. Nothing when none is open.
    void close();

    [[nodiscard]] bool isOpen() const { return socket_.valid(); }

  private:
    // The key line and its answer: true with the agreed secret in `secret`.
    [[nodiscard]] bool exchangeKeys(NarrowString& secret);
    // The login line, the password enciphered with `secret`: true when answered "OK".
    [[nodiscard]] bool logIn(const LoginFields& login, const NarrowString& secret);
    [[nodiscard]] bool readVersion(VersionRecord& version);

    host::SocketHandle socket_;
    KeyAgreement agreement_;
    int64_t limitMilliseconds_ = -1;
};

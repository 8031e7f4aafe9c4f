// CommandServer: the command protocol's server. One client at a time sends lines (the
// line transport of line_transport.h); each line is looked up in the command table by
// case-insensitive prefix and dispatched.
//
// The table starts with the built-in rows login, quit, key, version and biteme; the
// package commands are registered behind them. Until a login succeeds only key, login
// and quit are served (every other line is answered "ERROR Not authenticated"); after
// it, registered handlers run with the socket and the whole line and write their own
// replies. Each connection has its own LoginSession, so key texts and secrets never pass
// from one connection to the next; the impersonation of a login ends with its
// connection. A connection that stays silent is closed after 20000 ms of idle polls
// before login and 300000 ms after it (counted in poll intervals).
//
// Thread safety: register commands and set the poll interval before Start; everything
// else runs on the listener thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "common/command_handler.h"
#include "common/connection_server.h"
#include "common/login_session.h"
#include "common/version_record.h"

class CommandServer final : public ConnectionServer {
  public:
    // A server with the built-in rows that reports `version`, waits `pollInterval`
    // milliseconds per receive and hands `login` to the LoginSession of each connection.
    CommandServer(const VersionRecord& version, uint32_t pollInterval, LoginCallback login);
    // Stops the server first (see finish).
    ~CommandServer() override;

    // Appends a row. 0, or -1 when the row cannot be added.
    [[nodiscard]] int RegisterCommand(const char* name, CommandHandler handler);
    void SetPollInterval(uint32_t milliseconds) { pollInterval_ = milliseconds; }

  protected:
    void handleConnection(host::Socket socket) override;

  private:
    friend class ClientConnection;

    struct CommandEntry {
        std::string name;
        CommandHandler handler = nullptr;
    };

    // The first row whose name, ignoring case, begins `line`; null when none does.
    [[nodiscard]] const CommandEntry* findCommand(const char* line) const;

    std::vector<CommandEntry> commands_;
    std::atomic<uint32_t> pollInterval_;
    const VersionRecord version_;
    const LoginCallback login_;
};

// CommandServer: the command protocol's server. Each client has a session of its own
// (connection_server.h) that sends lines (the line transport of line_transport.h); each
// line is looked up in the command table by case-insensitive prefix and dispatched.
//
// The table starts with the built-in rows login, quit, key, version and biteme; the
// package commands are registered behind them. Until a login succeeds only key, login
// and quit are served (every other line is answered "ERROR Not authenticated"); after
// it, registered handlers run with the socket and the whole line and write their own
// replies. Each connection has its own LoginSession, so key texts and secrets never pass
// from one connection to the next; the impersonation of a login is its session thread's
// and ends with its connection. Handlers of several sessions may run at once: the
// package commands meet at the operation lock.
//
// Time limits: a connection that stays silent is closed after 20000 ms of idle polls
// before login and 300000 ms after it (counted in poll intervals); a line counts only
// when it arrives whole within one poll interval. A connection must log on within the
// time in which a silent one is closed, whatever it sends meanwhile, and is closed at its
// third failed login. A line longer than the buffer is answered "ERROR Line too long"
// and nothing of it runs.
//
// Thread safety: register commands, set the poll interval, the limits and the log before
// Start; everything else runs on the listener and session threads.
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

    // Where the server tells of connections it refuses or drops: one line with the
    // peer's address and the reason, never what the peer sent.
    using ConnectionLog = void (*)(const std::string& line);

    // Appends a row. 0, or -1 when the row cannot be added.
    [[nodiscard]] int RegisterCommand(const char* name, CommandHandler handler);
    void SetPollInterval(uint32_t milliseconds) { pollInterval_ = milliseconds; }
    void SetConnectionLog(ConnectionLog log) { log_ = log; }

  protected:
    void handleConnection(Session& session) override;
    void refuseConnection(host::Socket socket, const host::Endpoint& peer) override;

  private:
    friend class ClientConnection;

    struct CommandEntry {
        std::string name;
        CommandHandler handler = nullptr;
    };

    // The first row whose name, ignoring case, begins `line`; null when none does.
    [[nodiscard]] const CommandEntry* findCommand(const char* line) const;
    void logConnection(const host::Endpoint& peer, const char* what) const;

    std::vector<CommandEntry> commands_;
    std::atomic<uint32_t> pollInterval_;
    const VersionRecord version_;
    const LoginCallback login_;
    std::atomic<ConnectionLog> log_{nullptr};
};

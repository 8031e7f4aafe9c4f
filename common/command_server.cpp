/*
 * Holds one client's conversation on a connected socket: receive a line, find its row in the
 * command table, answer, and repeat until something ends it. ClientConnection keeps what belongs
 * to the conversation (login session, line buffer, idle time) and reads the table, poll interval
 * and version from the CommandServer, which must outlive it. The login state selects the method
 * that handles a row, so a registered handler is reached only after a login.
 */
#include "common/command_server.h"

#include <new>
#include <string>
#include <string_view>

#include "common/line_transport.h"
#include "common/lower_case.h"

namespace {

constexpr size_t kLineSize = 4096;
// Both limits are in milliseconds, like the poll interval they are compared with: 20 seconds
// before a login and 5 minutes after it.
constexpr uint32_t kIdleLimitBeforeLogin = 20000;
constexpr uint32_t kIdleLimitAfterLogin = 300000;

// Sits in the table like a registered handler, so a client that has not logged in gets "Not
// authenticated" instead.
int bitemeCommand(ReplyTarget target, const char* /*commandText*/) {
    (void)sendReply(target, true, "but we're really not that well acquainted.");
    return 1;
}

}  // namespace

// One client's conversation, on the listener thread.
class ClientConnection {
  public:
    ClientConnection(const CommandServer& server, host::Socket socket)
        : server_(server), socket_(socket), session_(server.login_) {}
    // The impersonation of a login ends with the connection, however it ends.
    ~ClientConnection() { session_.revertLogin(); }

    void run() {
        while (serveOne()) {
        }
    }

  private:
    // Receives and answers one line. False when the connection ends.
    bool serveOne() {
        // Tested before each receive, which waits for at most one poll interval, so an idle
        // connection notices a shutdown within about that time.
        if (server_.stopRequested()) {
            reply(true, "Server received shutdown notification...  Closing connection.");
            return false;
        }
        // Emptied first so that a receive that brings nothing cannot leave the previous command in
        // the buffer.
        buffer_[0] = '\0';
        const uint32_t pollInterval = server_.pollInterval_;
        const int length = receiveLine(socket_, buffer_, sizeof(buffer_), pollInterval);
        if (length < 0)
            return false;
        if (length == 0) {
            // Nothing arrived, or the peer has closed its end: count it as idle time.
            const bool loggedIn = session_.loggedIn();
            // Idle time is counted in whole poll intervals. With an interval of 500 and no login,
            // 40 empty receives bring idle_ to 20000 and the next one closes the connection.
            if (idle_ >= (loggedIn ? kIdleLimitAfterLogin : kIdleLimitBeforeLogin)) {
                reply(false, "Connection idle for too long.  Closing...");
                return false;
            }
            idle_ += pollInterval;
            return true;
        }
        // Any line that arrives restarts the count, even one that is not recognised.
        idle_ = 0;
        return dispatch();
    }

    bool dispatch() {
        const CommandServer::CommandEntry* row = server_.findCommand(buffer_);
        if (row == nullptr) {
            reply(false, session_.loggedIn() ? "Command not recognized\n" : "Not authenticated");
            return true;
        }
        // Handled ahead of the login test so that a client can leave in either state.
        if (equalIgnoringCase(row->name, "quit")) {
            reply(true, "Exiting");
            return false;
        }
        if (session_.loggedIn()) {
            runLoggedIn(*row);
        } else {
            runBeforeLogin(*row);
        }
        return true;
    }

    void runLoggedIn(const CommandServer::CommandEntry& row) {
        // Answered here because its row has no handler. Of the built-in rows without one, "key"
        // falls through to "Command not valid", as does a command registered with a null handler.
        if (equalIgnoringCase(row.name, "version")) {
            const VersionRecord& version = server_.version_;
            const std::string text =
                std::to_string(version.major) + "." + std::to_string(version.minor) + "." +
                std::to_string(version.build) + "." + std::to_string(version.revision);
            reply(true, text.c_str());
        } else if (row.handler != nullptr) {
            (void)row.handler(socket_, buffer_);
        } else if (equalIgnoringCase(row.name, "login")) {
            reply(false, "Already logged in");
        } else {
            reply(false, "Command not valid");
        }
    }

    void runBeforeLogin(const CommandServer::CommandEntry& row) {
        if (equalIgnoringCase(row.name, "login")) {
            const bool ok = session_.loginLine(socket_, buffer_);
            reply(ok, ok ? "Login successful" : "Login failed");
        } else if (equalIgnoringCase(row.name, "key")) {
            // CommandClient reads this text, from the fourth character of the reply on, as the
            // server's number for the key agreement.
            reply(true, session_.keyLine(buffer_).c_str());
        } else {
            // Handlers are not looked at here, so all other commands get this same refusal.
            reply(false, "Not authenticated");
        }
    }

    // A reply that cannot be sent is let go; the next receive tells.
    void reply(bool ok, const char* text) { (void)sendReply(socket_, ok, text); }

    const CommandServer& server_;
    const host::Socket socket_;
    LoginSession session_;
    char buffer_[kLineSize];
    uint32_t idle_ = 0;
};

// A null handler marks a command that ClientConnection answers itself. These rows come first in
// the table and so win over anything registered later.
CommandServer::CommandServer(const VersionRecord& version, uint32_t pollInterval,
                             LoginCallback login)
    : commands_{{"login", nullptr},
                {"quit", nullptr},
                {"key", nullptr},
                {"version", nullptr},
                {"biteme", bitemeCommand}},
      pollInterval_(pollInterval),
      version_(version),
      login_(login) {}

CommandServer::~CommandServer() {
    finish();
}

// A name that is already present is accepted, but findCommand() stops at the earlier row and the
// new handler is not reached.
int CommandServer::RegisterCommand(const char* name, CommandHandler handler) {
    if (name == nullptr)
        return -1;
    try {
        commands_.push_back({name, handler});
        return 0;
    } catch (const std::bad_alloc&) {
        return -1;
    }
}

// Matches the start of the line and takes the first row that fits, so "LOGIN bob" finds "login". A
// name that begins with an earlier one is hidden by it: a line for a registered "keyring" would
// find "key".
const CommandServer::CommandEntry* CommandServer::findCommand(const char* line) const {
    const std::string_view text(line);
    for (const CommandEntry& row : commands_) {
        if (text.size() >= row.name.size() &&
            equalIgnoringCase(text.substr(0, row.name.size()), row.name))
            return &row;
    }
    return nullptr;
}

void CommandServer::handleConnection(host::Socket socket) {
    try {
        // The temporary lives until run() returns or throws. In both cases its destructor reverts
        // the login before this function goes on.
        ClientConnection(*this, socket).run();
    } catch (const std::bad_alloc&) {
        // The connection ends; the server goes on with the next one.
    }
}

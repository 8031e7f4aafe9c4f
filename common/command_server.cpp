#include "common/command_server.h"

#include <chrono>
#include <new>
#include <string>
#include <string_view>

#include "common/line_transport.h"
#include "common/lower_case.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kLineSize = 4096;
constexpr uint32_t kIdleLimitBeforeLogin = 20000;
constexpr uint32_t kIdleLimitAfterLogin = 300000;
constexpr int kLoginAttempts = 3;
constexpr char kIdleReply[] = "Connection idle for too long.  Closing...";
constexpr char kEvicted[] = "dropped: its place went to a connection from another address";

// Sits in the table like a registered handler, so a client that has not logged in gets "Not
// authenticated" instead.
int bitemeCommand(ReplyTarget target, const char* /*commandText*/) {
    (void)sendReply(target, true, "but we're really not that well acquainted.");
    return 1;
}

// How long a silent connection that has not logged on lasts: it is closed at the first
// empty poll that finds the idle limit reached.
std::chrono::milliseconds loginTime(uint32_t pollInterval) {
    const uint32_t poll = pollInterval > 0 ? pollInterval : 1;
    const uint64_t polls = (kIdleLimitBeforeLogin + poll - 1) / poll + 1;
    return std::chrono::milliseconds(polls * poll);
}

}  // namespace

// One client's conversation, on its session thread.
class ClientConnection {
  public:
    ClientConnection(const CommandServer& server, Session& session)
        : server_(server),
          session_(session),
          socket_(session.socket()),
          login_(server.login_),
          loginBy_(Clock::now() + loginTime(server.pollInterval_)) {}
    // The impersonation of a login ends with the connection, however it ends.
    ~ClientConnection() { login_.revertLogin(); }

    void run() {
        while (serveOne()) {
        }
    }

  private:
    // Receives and answers one line. False when the connection ends.
    bool serveOne() {
        if (server_.stopRequested()) {
            reply(true, "Server received shutdown notification...  Closing connection.");
            return false;
        }
        if (session_.evicted())
            return drop(kEvicted);
        const uint32_t pollInterval = server_.pollInterval_;
        int64_t limit = pollInterval;
        if (!login_.loggedIn()) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(loginBy_ - Clock::now())
                    .count();
            if (left <= 0)
                return drop("dropped: no login in time");
            limit = left < limit ? left : limit;
        }
        int length = 0;
        switch (reader_.next(socket_, buffer_, sizeof(buffer_), limit, length)) {
            case ServerLineReader::Result::Failed:
                return session_.evicted() ? drop(kEvicted) : false;
            case ServerLineReader::Result::Silence:
                return idle(pollInterval);
            case ServerLineReader::Result::TooLong:
                idle_ = 0;
                reply(false, "Line too long");
                return true;
            case ServerLineReader::Result::Line:
                break;
        }
        // An empty line is as good as silence.
        if (length == 0)
            return idle(pollInterval);
        idle_ = 0;
        return dispatch();
    }

    // Nothing arrived, or the peer has closed its end: counted as idle time.
    bool idle(uint32_t pollInterval) {
        const bool loggedIn = login_.loggedIn();
        if (idle_ >= (loggedIn ? kIdleLimitAfterLogin : kIdleLimitBeforeLogin))
            return drop("dropped: idle for too long");
        idle_ += pollInterval;
        return true;
    }

    bool drop(const char* why) {
        server_.logConnection(session_.peer(), why);
        reply(false, kIdleReply);
        return false;
    }

    bool dispatch() {
        const CommandServer::CommandEntry* row = server_.findCommand(buffer_);
        if (row == nullptr) {
            reply(false, login_.loggedIn() ? "Command not recognized\n" : "Not authenticated");
            return true;
        }
        if (equalIgnoringCase(row->name, "quit")) {
            reply(true, "Exiting");
            return false;
        }
        if (login_.loggedIn()) {
            runLoggedIn(*row);
            return true;
        }
        return runBeforeLogin(*row);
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

    // False when the connection ends.
    bool runBeforeLogin(const CommandServer::CommandEntry& row) {
        if (equalIgnoringCase(row.name, "login")) {
            const bool ok = login_.loginLine(socket_, buffer_);
            // Counted before the client hears of it, which may connect again at once.
            if (ok)
                session_.loggedOn();
            reply(ok, ok ? "Login successful" : "Login failed");
            if (!ok && ++failedLogins_ >= kLoginAttempts) {
                server_.logConnection(session_.peer(), "closed after three failed logins");
                return false;
            }
        } else if (equalIgnoringCase(row.name, "key")) {
            reply(true, login_.keyLine(buffer_).c_str());
        } else {
            reply(false, "Not authenticated");
        }
        return true;
    }

    // A reply that cannot be sent is let go; the next receive tells.
    void reply(bool ok, const char* text) { (void)sendReply(socket_, ok, text); }

    const CommandServer& server_;
    Session& session_;
    const host::Socket socket_;
    LoginSession login_;
    const Clock::time_point loginBy_;
    ServerLineReader reader_;
    char buffer_[kLineSize];
    uint32_t idle_ = 0;
    int failedLogins_ = 0;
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

void CommandServer::handleConnection(Session& session) {
    ClientConnection(*this, session).run();
}

void CommandServer::refuseConnection(host::Socket socket, const host::Endpoint& peer) {
    logConnection(peer, "refused: too many connections");
    (void)sendReply(socket, false, kIdleReply);
}

void CommandServer::logConnection(const host::Endpoint& peer, const char* what) const {
    if (const ConnectionLog log = log_.load()) {
        try {
            log("Connection from " + dottedAddress(peer) + " " + what);
        } catch (const std::bad_alloc&) {
            // The line is lost; the connection is handled all the same.
        }
    }
}

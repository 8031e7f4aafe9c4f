// The command server over real loopback connections: the replies before and after login,
// the idle limits, clients served at once within their limits, lines that are too long or
// too slow, and stopping.
#include "common/command_server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/line_transport.h"
#include "common/sockets.h"
#include "tests/support/protocol_client.h"
#include "tests/support/started_network.h"

namespace {

using test_support::ProtocolClient;

constexpr VersionRecord kVersion{20, 2, 3, 4, 5};

// A registered command that answers with the line it was given.
int echoCommand(ReplyTarget target, const char* text) {
    (void)sendLine(target, text);
    return 1;
}

// Each test gets its own server with echo registered but not yet listening, so a test can choose
// the poll interval or check the state before the first start.
class CommandServerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        server_ = std::make_unique<CommandServer>(kVersion, 5000, test_support::testLogin);
        ASSERT_EQ(server_->RegisterCommand("echo", echoCommand), 0);
    }

    // Starts the server on a free port.
    void start(uint32_t pollInterval = 5000) {
        // The interval is set before the listener starts, so the first connection already counts
        // its idle time in these steps.
        server_->SetPollInterval(pollInterval);
        port_ = server_->Start(0);
        // Failed starts answer negative numbers, -1 or -2 in the last test, so one comparison
        // covers them.
        ASSERT_GT(port_, 0);
    }

    // Members are destroyed in reverse order, so the server goes away while the network is still
    // started.
    test_support::StartedNetwork network_;
    std::unique_ptr<CommandServer> server_;
    int port_ = 0;
};

// Known and unknown words get the same refusal, so the reply does not tell a client which commands
// exist until it has logged in.
TEST_F(CommandServerTest, BeforeLoginOnlyKeyLoginAndQuitAreServed) {
    start();
    ProtocolClient client(port_);
    static const struct {
        const char* line;
        const char* reply;
    } cases[] = {
        {"version", "ERROR Not authenticated\n"},
        {"biteme", "ERROR Not authenticated\n"},
        {"echo hello", "ERROR Not authenticated\n"},
        {"frobnicate", "ERROR Not authenticated\n"},
        {"ver", "ERROR Not authenticated\n"},
        // No key agreed on this connection: nothing can be deciphered.
        {"login tester!#PaRaM#!x!#PaRaM#!!#PaRaM#!!#PaRaM#!1", "ERROR Login failed\n"},
    };
    // All lines share one connection: neither a refusal nor a failed login closes it.
    for (const auto& c : cases) {
        EXPECT_EQ(client.ask(c.line), c.reply) << c.line;
    }
    // "keyboard" begins with key.
    const std::string key = client.ask("keyboard");
    EXPECT_EQ(key.substr(0, 3), "OK ");
    // From index 3 on, the first character that is not a lower-case hex digit must be the last one
    // of the reply. For "OK 1f\n" that is index 5 of 6 characters; a space or an upper-case digit
    // would be found earlier.
    EXPECT_EQ(key.find_first_not_of("0123456789abcdef", 3), key.size() - 1) << key;
    // Like "keyboard", this matches by its beginning, and in either case.
    EXPECT_EQ(client.ask("QUITTING"), "OK Exiting\n");
    EXPECT_TRUE(client.closedByServer());
}

TEST_F(CommandServerTest, AfterLoginTheTableDecides) {
    start();
    ProtocolClient client(port_);
    // The keys must be agreed before loginLine is used, because the server can only decipher a
    // login with the secret of this connection.
    client.exchangeKeys();
    // A wrong password costs neither the connection nor the agreed secret: the next login succeeds
    // without a new key exchange.
    EXPECT_EQ(client.ask(client.loginLine("tester", "wrong")), "ERROR Login failed\n");
    EXPECT_EQ(client.ask(client.loginLine(test_support::kTestUser, test_support::kTestPassword)),
              "OK Login successful\n");
    // A line matches when it begins with a command's name, ignoring case, so "versionx" is served
    // while "ver" is too short. A newline or percent sign inside a reply is sent as %0A or %25,
    // which leaves the raw newline to mark the end of the reply.
    static const struct {
        const char* line;
        const char* reply;
    } cases[] = {
        {"version", "OK 2.3.4.5\n"},
        {"VERSION", "OK 2.3.4.5\n"},
        {"versionx", "OK 2.3.4.5\n"},
        {"ver", "ERROR Command not recognized%0A\n"},
        {"frobnicate", "ERROR Command not recognized%0A\n"},
        {"key 1234", "ERROR Command not valid\n"},
        {"login tester!#PaRaM#!x!#PaRaM#!!#PaRaM#!!#PaRaM#!1", "ERROR Already logged in\n"},
        {"biteme", "OK but we're really not that well acquainted.\n"},
        {"echo a%b", "echo a%25b\n"},  // the handler gets the whole decoded line
        {"ECHO x", "ECHO x\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(client.ask(c.line), c.reply) << c.line;
    }
    EXPECT_EQ(client.ask("quit"), "OK Exiting\n");
    EXPECT_TRUE(client.closedByServer());
}

// The second client repeats a login line that worked before but exchanges no keys. It would be let
// in if the server kept the secret, and "version" would be served if it kept the login.
TEST_F(CommandServerTest, ANewConnectionStartsWithoutTheSecretOfTheLastOne) {
    start();
    std::string login;
    {
        ProtocolClient first(port_);
        first.exchangeKeys();
        login = first.loginLine(test_support::kTestUser, test_support::kTestPassword);
        EXPECT_EQ(first.ask(login), "OK Login successful\n");
        EXPECT_EQ(first.ask("quit"), "OK Exiting\n");
    }
    ProtocolClient second(port_);
    EXPECT_EQ(second.ask(login), "ERROR Login failed\n");
    EXPECT_EQ(second.ask("version"), "ERROR Not authenticated\n");
}

// Empty lines count as idle polls (nothing was said), which shows the limits without
// waiting for them: 20000 ms before login and 300000 ms after it, in steps of the poll
// interval; the step that reaches the limit is still allowed. The farewell must come at
// once, not after one more poll interval.
TEST_F(CommandServerTest, IdleLimitsCountPollIntervals) {
    // With steps of 5000 ms, four empty lines make exactly 20000 ms and are allowed, and the fifth
    // passes the limit. After login, 60 lines make 300000 ms and the 61st closes.
    start(5000);
    static const struct {
        bool loggedIn;
        int emptyLines;
        bool closed;
    } cases[] = {
        {false, 4, false},
        {false, 5, true},
        {true, 60, false},
        {true, 61, true},
    };
    for (const auto& c : cases) {
        ProtocolClient client(port_);
        if (c.loggedIn)
            client.logIn();
        for (int i = 0; i < c.emptyLines; ++i)
            client.send("");
        if (c.closed) {
            // The wait of 3000 ms is shorter than one poll interval, so a farewell delayed until
            // the next poll would fail here.
            EXPECT_EQ(client.readRaw(3000), "ERROR Connection idle for too long.  Closing...\n")
                << c.emptyLines;
            EXPECT_TRUE(client.closedByServer());
        } else {
            EXPECT_EQ(client.ask("quit"), "OK Exiting\n") << c.emptyLines;
        }
    }
}

TEST_F(CommandServerTest, AClientThatClosesItsEndIsDroppedAtOnce) {
    // At 15000 ms a poll, the idle limit would take two polls before login and 21 after it, so a
    // prompt farewell must come from noticing the closed end.
    start(15000);
    for (bool loggedIn : {false, true}) {
        ProtocolClient client(port_);
        if (loggedIn)
            client.logIn();
        client.send("echo unseen");  // unseen before login; after it, answered first
        if (loggedIn)
            EXPECT_EQ(client.readRaw(), "echo unseen\n");
        else
            EXPECT_EQ(client.readRaw(), "ERROR Not authenticated\n");
        // Only the sending direction is closed, so the client can still receive the farewell.
        client.closeSending();
        EXPECT_EQ(client.readRaw(), "ERROR Connection idle for too long.  Closing...\n");
    }
}

TEST_F(CommandServerTest, ClientsAreServedAtOnceEachInItsOwnSession) {
    start();
    ProtocolClient first(port_);
    EXPECT_EQ(first.ask("version"), "ERROR Not authenticated\n");
    ProtocolClient second(port_);
    second.logIn();
    EXPECT_EQ(second.ask("biteme"), "OK but we're really not that well acquainted.\n");
    // The first is still not logged on: logins are the sessions' own.
    EXPECT_EQ(first.ask("biteme"), "ERROR Not authenticated\n");
    EXPECT_EQ(first.ask("quit"), "OK Exiting\n");
    EXPECT_EQ(second.ask("quit"), "OK Exiting\n");
}

// Connections not logged on yet are limited: 8 in all, 3 from one address. One beyond a
// limit is closed at once with the idle farewell; a login makes room.
// What the server tells of the connections it refuses and drops.
std::vector<std::string>& connectionLog() {
    static std::vector<std::string> lines;
    return lines;
}
std::mutex connectionLogGuard;
void recordConnection(const std::string& line) {
    const std::lock_guard<std::mutex> hold(connectionLogGuard);
    connectionLog().push_back(line);
}

// Connections not logged on yet are limited: 3 from one address, 8 in all. One beyond
// its address's limit is closed at once with the idle farewell. When all 8 places are
// taken, one from an address holding fewer of them takes the place of the oldest of the
// address holding the most; a login makes room.
TEST_F(CommandServerTest, ConnectionsBeyondTheLimitsAreClosedAtOnce) {
    connectionLog().clear();
    server_->SetConnectionLog(recordConnection);
    // A short poll: where the system does not wake a session whose place is taken, it
    // goes at its next poll.
    start(500);
    const std::string farewell = "ERROR Connection idle for too long.  Closing...\n";
    const auto refused = [&](uint32_t source) {
        ProtocolClient client(port_, source);
        EXPECT_EQ(client.readRaw(3000), farewell) << std::hex << source;
        EXPECT_TRUE(client.closedByServer());
    };
    std::vector<std::unique_ptr<ProtocolClient>> open;
    const auto connect = [&](uint32_t source) {
        open.push_back(std::make_unique<ProtocolClient>(port_, source));
        // Answered: admitted and served.
        EXPECT_EQ(open.back()->ask("version"), "ERROR Not authenticated\n") << std::hex << source;
    };
    for (int i = 0; i < 3; ++i)
        connect(0x7F000002);
    refused(0x7F000002);
    for (uint32_t source : {0x7F000003u, 0x7F000003u, 0x7F000003u, 0x7F000004u, 0x7F000004u})
        connect(source);
    refused(0x7F000003);  // the 9th, and the 4th from its address
    // A new address takes the place of the oldest from 127.0.0.2.
    connect(0x7F000005);
    EXPECT_EQ(open.front()->readRaw(3000), farewell);
    EXPECT_TRUE(open.front()->closedByServer());
    // A session that logs on no longer counts against them: no place is taken.
    open[1]->logIn();
    connect(0x7F000006);
    EXPECT_EQ(open[1]->ask("biteme"), "OK but we're really not that well acquainted.\n");
    EXPECT_EQ(open[2]->ask("version"), "ERROR Not authenticated\n");
    const std::lock_guard<std::mutex> hold(connectionLogGuard);
    EXPECT_EQ(connectionLog(),
              (std::vector<std::string>{
                  "Connection from 127.0.0.2 refused: too many connections",
                  "Connection from 127.0.0.3 refused: too many connections",
                  "Connection from 127.0.0.2 dropped: its place went to a connection from "
                  "another address"}));
}

// Clients that come at once from addresses of their own take turns: with every pending
// place held by another address, a newcomer waits unserved until one comes free.
TEST_F(CommandServerTest, ClientsBeyondThePendingPlacesWaitTheirTurn) {
    start();
    std::vector<std::unique_ptr<ProtocolClient>> first;
    for (uint32_t i = 0; i < 8; ++i) {
        first.push_back(std::make_unique<ProtocolClient>(port_, 0x7F000010 + i));
        EXPECT_EQ(first.back()->ask("version"), "ERROR Not authenticated\n") << i;
    }
    ProtocolClient waiting(port_, 0x7F000020);
    waiting.send("version");
    EXPECT_EQ(waiting.readRaw(300), "");
    first.front()->logIn();
    EXPECT_EQ(waiting.readRaw(3000), "ERROR Not authenticated\n");
    // None of the eight lost its place.
    for (auto& client : first)
        EXPECT_EQ(client->ask("biteme").substr(0, 2), client == first.front() ? "OK" : "ER");
}

// With every session taken, a new connection waits in the listen backlog until one ends.
TEST_F(CommandServerTest, ConnectionsBeyondTheSessionsWaitForOneToEnd) {
    server_->SetLimits({2, 8, 3});
    start();
    ProtocolClient first(port_);
    first.logIn();
    ProtocolClient second(port_, 0x7F000002);
    second.logIn();
    ProtocolClient third(port_, 0x7F000003);
    third.send("version");
    EXPECT_EQ(third.readRaw(300), "");
    EXPECT_EQ(second.ask("quit"), "OK Exiting\n");
    EXPECT_EQ(third.readRaw(3000), "ERROR Not authenticated\n");
    EXPECT_EQ(first.ask("biteme"), "OK but we're really not that well acquainted.\n");
}

TEST_F(CommandServerTest, TheThirdFailedLoginIsTheLastReply) {
    connectionLog().clear();
    server_->SetConnectionLog(recordConnection);
    start();
    ProtocolClient client(port_);
    client.exchangeKeys();
    for (int attempt = 1; attempt <= 3; ++attempt)
        EXPECT_EQ(client.ask(client.loginLine("tester", "wrong")), "ERROR Login failed\n");
    EXPECT_TRUE(client.closedByServer());
    // Named by its address only: nothing the client sent is written down.
    const std::lock_guard<std::mutex> hold(connectionLogGuard);
    EXPECT_EQ(connectionLog(), std::vector<std::string>{
                                   "Connection from 127.0.0.1 closed after three failed logins"});
}

TEST_F(CommandServerTest, ALineLongerThanTheBufferRunsNothingOfIt) {
    start();
    ProtocolClient client(port_);
    client.logIn();
    static const struct {
        const char* what;
        std::string line;
    } cases[] = {
        {"5000 bytes", std::string(5000, 'A')},
        // Split at the buffer, its tail would have been a command of its own.
        {"a tail of its own", std::string(4095, 'A') + "quit"},
        {"an echo far too long", "echo " + std::string(70000, 'e')},
    };
    for (const auto& c : cases) {
        client.sendRaw(c.line + "\n");
        EXPECT_EQ(client.readRaw(), "ERROR Line too long\n") << c.what;
        EXPECT_EQ(client.ask("echo next"), "echo next\n") << c.what;
    }
    // The longest line that fits still runs.
    const std::string longest = "echo " + std::string(4094 - 5, 'x');
    EXPECT_EQ(client.ask(longest), longest + "\n");
}

// A line that does not arrive whole within one poll interval counts as silence, and the
// rest of it, when it comes, is no line of its own.
TEST_F(CommandServerTest, ALineThatTricklesInIsSilence) {
    start(300);
    ProtocolClient client(port_);
    client.logIn();
    client.sendRaw("ec");
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    client.sendRaw("ho never\n");
    EXPECT_EQ(client.ask("echo after"), "echo after\n");
}

TEST_F(CommandServerTest, StopEndsTheConnectionOfEveryWaitingClient) {
    start(100);
    // As many as may be served at once, seven of them not logged on (an eighth would leave
    // no room for the next connection, which is not logged on either when it comes).
    std::vector<std::unique_ptr<ProtocolClient>> clients;
    for (uint32_t i = 0; i < 32; ++i) {
        clients.push_back(std::make_unique<ProtocolClient>(port_, 0x7F000002 + i));
        // Answered, so that its session is there before the stop.
        if (i % 5 != 0)
            clients.back()->logIn();
        else
            EXPECT_EQ(clients.back()->ask("version"), "ERROR Not authenticated\n");
    }
    EXPECT_EQ(server_->Stop(5000), 0);
    for (auto& client : clients) {
        EXPECT_EQ(client->readRaw(),
                  "OK Server received shutdown notification...  Closing connection.\n");
        EXPECT_TRUE(client->closedByServer());
    }
    EXPECT_EQ(connectTo("127.0.0.1", static_cast<uint16_t>(port_)), host::kNoSocket);
    EXPECT_EQ(server_->Stop(100), -1);  // no listener thread any more
}

TEST_F(CommandServerTest, StartAnswersTheListeningPortOrTheFailure) {
    EXPECT_EQ(server_->port(), -1);
    EXPECT_EQ(server_->Stop(100), -1);
    // This listener has to stay open until Start has been tried, as it is what makes the port
    // unavailable.
    host::SocketHandle taken(openListener(0));
    ASSERT_TRUE(taken.valid());
    host::Endpoint local;
    ASSERT_EQ(host::localEndpoint(taken.get(), local), 0);
    EXPECT_EQ(server_->Start(local.port), -2);
    EXPECT_EQ(server_->port(), -2);
    // After a failed start Stop answers 0, unlike the -1 it gave before any start.
    EXPECT_EQ(server_->Stop(5000), 0);

    CommandServer other(kVersion, 5000, test_support::testLogin);
    const int port = other.Start(0);
    ASSERT_GT(port, 0);
    EXPECT_EQ(other.port(), port);
    EXPECT_EQ(other.Start(0), -1);  // already running
    // The refused second start must leave the running listener as it was, so the port still serves
    // a client.
    ProtocolClient client(port);
    EXPECT_EQ(client.ask("quit"), "OK Exiting\n");
}

}  // namespace

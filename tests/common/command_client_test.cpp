// The client side of the command protocol: against the real command server over
// loopback, and against a scripted server that shows each step's failure and what the
// client puts on the wire.
#include "common/command_client.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/command_server.h"
#include "common/line_transport.h"
#include "common/sockets.h"
#include "common/text_utils.h"
#include "tests/support/protocol_client.h"
#include "tests/support/raw_line.h"
#include "tests/support/started_network.h"

namespace {

constexpr VersionRecord kVersion{20, 1, 1, 1438, 2};
// How long a scripted server's reply is awaited (tenths of a second): one it leaves out is
// waited for that long, and one it sends must arrive within it on a loaded machine, also
// under an emulator.
constexpr int kScriptLimit = 10;
const std::string kSeparator = "!#PaRaM#!";

LoginFields loginOf(const std::string& user, const std::string& password,
                    const std::string& domain = "", const std::string& spare = "") {
    LoginFields login;
    std::strncpy(login.user, user.c_str(), 255);
    std::strncpy(login.password, password.c_str(), 255);
    std::strncpy(login.domain, domain.c_str(), 255);
    std::strncpy(login.spare, spare.c_str(), 255);
    return login;
}

bool operator==(const VersionRecord& a, const VersionRecord& b) {
    return a.size == b.size && a.major == b.major && a.minor == b.minor && a.build == b.build &&
           a.revision == b.revision;
}

// Answers with the line it was given.
int echoCommand(ReplyTarget target, const char* text) {
    (void)sendLine(target, text);
    return 1;
}

// Every byte but zero, forty times: far more than the server's receive buffer holds.
std::string bigText() {
    std::string text;
    for (int i = 0; i < 40; ++i)
        for (int byte = 1; byte < 256; ++byte)
            text += static_cast<char>(byte);
    return text;
}

int bigCommand(ReplyTarget target, const char* /*text*/) {
    (void)sendLine(target, bigText().c_str());
    return 1;
}

class CommandClientTest : public ::testing::Test {
  protected:
    void SetUp() override {
        server_ = std::make_unique<CommandServer>(kVersion, 5000, test_support::testLogin);
        ASSERT_EQ(server_->RegisterCommand("echo", echoCommand), 0);
        ASSERT_EQ(server_->RegisterCommand("big", bigCommand), 0);
        port_ = static_cast<uint16_t>(server_->Start(0));
        ASSERT_GT(port_, 0);
    }

    int open(CommandClient& client, const LoginFields& login) {
        return client.open("127.0.0.1", port_, login, version_, 50);
    }

    test_support::StartedNetwork network_;
    std::unique_ptr<CommandServer> server_;
    uint16_t port_ = 0;
    VersionRecord version_{0, 0, 0, 0, 0};
};

TEST_F(CommandClientTest, OpensASessionAndExchangesCommandLines) {
    CommandClient client;
    // The test password holds a line feed, "%" and the field separator.
    ASSERT_EQ(open(client, loginOf(test_support::kTestUser, test_support::kTestPassword, "dom")),
              CommandClient::kOpened);
    EXPECT_TRUE(client.isOpen());
    EXPECT_TRUE(version_ == kVersion);

    std::string reply;
    EXPECT_EQ(client.command("biteme", reply), CommandClient::kReplied);
    EXPECT_EQ(reply, "OK but we're really not that well acquainted.");
    EXPECT_EQ(client.command("big", reply), CommandClient::kReplied);
    EXPECT_EQ(reply, bigText());
    const std::string text = "echo a%\n\t\xC3\xA9!";
    EXPECT_EQ(client.command(text.c_str(), reply), CommandClient::kReplied);
    EXPECT_EQ(reply, text);

    // 4095 bytes on the wire, line feed included, is what the server reads as one line.
    const std::string longest = "echo " + std::string(4089, 'x');
    EXPECT_EQ(client.command(longest.c_str(), reply), CommandClient::kReplied);
    EXPECT_EQ(reply, longest);
    for (const std::string& tooLong : {longest + "x", "echo " + std::string(1364, '%')}) {
        EXPECT_EQ(client.command(tooLong.c_str(), reply), CommandClient::kLineTooLong);
        EXPECT_EQ(reply, "");
    }
    // Nothing of those reached the server: the next reply is the next line's.
    EXPECT_EQ(client.command("echo next", reply), CommandClient::kReplied);
    EXPECT_EQ(reply, "echo next");

    client.close();
    EXPECT_FALSE(client.isOpen());
    EXPECT_EQ(client.command("biteme", reply), CommandClient::kExchangeFailed);
}

TEST_F(CommandClientTest, RefusedLoginsCloseTheConnection) {
    static const struct {
        const char* user;
        const char* password;
    } refusals[] = {
        {test_support::kTestUser, "s3cret"},
        {test_support::kTestUser, ""},
        {"other", test_support::kTestPassword},
    };
    CommandClient client;
    for (const auto& r : refusals) {
        EXPECT_EQ(open(client, loginOf(r.user, r.password)), CommandClient::kLoginRefused)
            << r.user << " " << r.password;
        EXPECT_FALSE(client.isOpen());
    }
    // The same client opens again with the right password.
    EXPECT_EQ(open(client, loginOf(test_support::kTestUser, test_support::kTestPassword)),
              CommandClient::kOpened);
}

TEST(CommandClientConnectTest, AClosedPortOrAnUnknownHostGivesNoConnection) {
    test_support::StartedNetwork network;
    uint16_t port = 0;
    {
        host::SocketHandle listener(openListener(0));
        host::Endpoint local;
        ASSERT_EQ(host::localEndpoint(listener.get(), local), 0);
        port = local.port;
    }
    CommandClient client;
    VersionRecord version{0, 0, 0, 0, 0};
    const LoginFields login = loginOf("tester", "x");
    EXPECT_EQ(client.open("127.0.0.1", port, login, version, 10), CommandClient::kNoConnection);
    EXPECT_EQ(client.open("300.1.2.3", port, login, version, 10), CommandClient::kNoConnection);
    EXPECT_FALSE(client.isOpen());
    EXPECT_TRUE(version == (VersionRecord{0, 0, 0, 0, 0}));
}

// Accepts one connection and answers each line with the next reply of its script (raw
// wire text; nothing for a reply left out), recording the lines as they arrived. When
// the script ends it records what else comes until the client closes.
class ScriptedServer {
  public:
    explicit ScriptedServer(std::vector<std::optional<std::string>> script)
        : script_(std::move(script)), listener_(openListener(0)) {
        host::Endpoint local;
        EXPECT_EQ(host::localEndpoint(listener_.get(), local), 0);
        port_ = local.port;
        thread_ = std::thread([this] { serve(); });
    }
    ~ScriptedServer() { finish(); }

    uint16_t port() const { return port_; }

    // Waits until the client has closed (a few seconds at most); the lines received.
    const std::vector<std::string>& finish() {
        if (thread_.joinable())
            thread_.join();
        return received_;
    }

  private:
    void serve() {
        if (host::waitSocket(listener_.get(), host::kReadable, 5000) <= 0)
            return;
        host::SocketHandle connection(host::acceptConnection(listener_.get()));
        for (size_t i = 0; i < script_.size() + 4; ++i) {
            const std::string line = test_support::readRawLine(connection.get(), 5000);
            if (line.empty())
                return;
            received_.push_back(line);
            if (i < script_.size() && script_[i]) {
                const std::string reply = *script_[i] + "\n";
                EXPECT_EQ(host::sendBytes(connection.get(), reply.data(), reply.size()),
                          static_cast<long>(reply.size()));
            }
        }
    }

    std::vector<std::optional<std::string>> script_;
    host::SocketHandle listener_;
    uint16_t port_ = 0;
    std::thread thread_;
    std::vector<std::string> received_;
};

TEST(CommandClientScriptTest, EachStepFailsWithItsOwnCode) {
    test_support::StartedNetwork network;
    const std::optional<std::string> silence;
    const std::string key = "OK 1234abcd";
    const std::string login = "OK Login successful";
    static const VersionRecord none{0, 0, 0, 0, 0};
    const struct {
        const char* what;
        std::vector<std::optional<std::string>> script;
        int result;
        VersionRecord version;
    } cases[] = {
        {"key refused", {"ERROR no"}, CommandClient::kKeyFailed, none},
        {"key of zero", {"OK 0"}, CommandClient::kKeyFailed, none},
        {"key of one", {"OK 1"}, CommandClient::kKeyFailed, none},
        {"key without value", {"OK"}, CommandClient::kKeyFailed, none},
        {"key unanswered", {silence}, CommandClient::kKeyFailed, none},
        {"login refused", {key, "ERROR Login failed"}, CommandClient::kLoginRefused, none},
        {"login unanswered", {key, silence}, CommandClient::kLoginRefused, none},
        {"version", {key, login, "OK 1.1.1438.2"}, CommandClient::kOpened, {20, 1, 1, 1438, 2}},
        {"version with more parts",
         {key, login, "OK 7.8.9.10.11"},
         CommandClient::kOpened,
         {20, 7, 8, 9, 10}},
        {"three parts", {key, login, "OK 1.2.3"}, CommandClient::kNoVersion, none},
        {"error", {key, login, "ERROR OK 1.2.3.4"}, CommandClient::kNoVersion, none},
        {"no OK", {key, login, "1.2.3.4"}, CommandClient::kNoVersion, none},
        {"version unanswered", {key, login, silence}, CommandClient::kNoVersion, none},
    };
    for (const auto& c : cases) {
        ScriptedServer server(c.script);
        VersionRecord version = none;
        {
            CommandClient client;
            EXPECT_EQ(client.open("127.0.0.1", server.port(), loginOf("tester", "pw", "dom", "sp"),
                                  version, kScriptLimit),
                      c.result)
                << c.what;
            EXPECT_EQ(client.isOpen(), c.result == CommandClient::kOpened) << c.what;
        }
        EXPECT_TRUE(version == c.version) << c.what;
        const std::vector<std::string>& lines = server.finish();
        ASSERT_GE(lines.size(), 2u) << c.what;
        // The key line's own line feed travels encoded before the closing one.
        EXPECT_EQ(lines[0].substr(0, 4), "key ") << c.what;
        EXPECT_EQ(lines[0].find_first_not_of("0123456789abcdef", 4), lines[0].size() - 4)
            << c.what << ": " << lines[0];
        EXPECT_EQ(lines[0].substr(lines[0].size() - 4), "%0A\n") << c.what;
        if (c.script.size() >= 2) {
            // login tester, the enciphered password (two bytes, encoded by the client and
            // then on the wire), dom, sp and the password's length.
            const std::string& line = lines[1];
            const size_t first = line.find(kSeparator);
            const size_t second = line.find(kSeparator, first + 1);
            ASSERT_NE(second, std::string::npos) << line;
            EXPECT_EQ(line.substr(0, first), "login tester");
            const std::string password = line.substr(first + 9, second - first - 9);
            EXPECT_EQ(percentDecode(percentDecode(password)).size(), 2u) << line;
            EXPECT_EQ(line.substr(second),
                      kSeparator + "dom" + kSeparator + "sp" + kSeparator + "2\n");
        }
        if (c.script.size() >= 3) {
            EXPECT_EQ(lines[2], "VERSION\n") << c.what;
        }
        // Whatever the outcome, the client says quit when it lets the connection go.
        EXPECT_EQ(lines.back(), "quit\n") << c.what;
        EXPECT_EQ(lines.size(), c.script.size() + 1) << c.what;
    }
}

TEST(CommandClientScriptTest, AnUnansweredCommandClosesTheConnection) {
    test_support::StartedNetwork network;
    ScriptedServer server({"OK 1234abcd", "OK Login successful", "OK 1.1.1438.2",
                           "0;0,a%2Cb,1.0,,d%3Be,0;", std::nullopt});
    CommandClient client;
    VersionRecord version{0, 0, 0, 0, 0};
    ASSERT_EQ(
        client.open("127.0.0.1", server.port(), loginOf("tester", "pw"), version, kScriptLimit),
        CommandClient::kOpened);
    std::string reply;
    EXPECT_EQ(client.command("query", reply), CommandClient::kReplied);
    EXPECT_EQ(reply, "0;0,a,b,1.0,,d;e,0;");
    EXPECT_EQ(client.command("query", reply), CommandClient::kExchangeFailed);
    EXPECT_EQ(reply, "");
    EXPECT_FALSE(client.isOpen());
    EXPECT_EQ(server.finish().back(), "quit\n");
}

}  // namespace

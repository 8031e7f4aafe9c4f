/*
 * Plays the client's side of the key exchange and login lines against a LoginSession and checks
 * what reaches its logon callback. The key line must come first, because it gives both sides the
 * secret that enciphers the password. Most tests plug in recordLogin, which stores each call in
 * one shared Recorder and returns a chosen answer. The last two use LogonCallback with a temporary
 * account, and read the owner of newly made files to learn which user a thread is acting as.
 */
#include "common/login_session.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/key_agreement.h"
#include "common/text_utils.h"
#include "host/account.h"
#include "tests/support/throwaway_account.h"

namespace {

// Stands between the five fields of a login line. Four of them are expected, no more and no fewer.
const std::string kSeparator = "!#PaRaM#!";

// What recordLogin was given, call by call, with calls and targets growing in step. The answer is
// the callback's result: 1 accepts the login, 0 refuses it.
struct Recorder {
    std::vector<LoginFields> calls;
    std::vector<int> targets;
    int answer = 1;
};

// The callback is a plain function with no context argument, so it and the tests have to meet in
// one static object.
Recorder& recorder() {
    static Recorder instance;
    return instance;
}

int recordLogin(int target, const LoginFields& fields) {
    recorder().calls.push_back(fields);
    recorder().targets.push_back(target);
    return recorder().answer;
}

// The client's half of the exchange, built as the command client builds it.
class Client {
  public:
    // The group has to be the one the session uses, or the two sides would work out different
    // secrets.
    Client() { EXPECT_EQ(agreement_.fromText(kKeyAgreementGroup), 1); }

    // Sends the client's public value and combines the session's reply with its own private part.
    // It returns void because ASSERT_EQ can only leave a void function; the secret is kept in the
    // member for later login lines.
    void exchangeKeys(LoginSession& session) {
        const NarrowString own = agreement_.makePublic();
        // The client's line carries its own line feed; the hexadecimal reader stops there.
        const std::string line = "key " + std::string(own.view()) + "\n";
        const std::string reply = session.keyLine(line.c_str());
        ASSERT_EQ(agreement_.makeShared(reply.c_str(), secret_), 1);
    }

    // A new cipher is built for each call, so every password starts at the beginning of the key
    // stream. Applying it twice with the same secret gives the input back, so this deciphers as
    // well.
    std::string encipher(std::string bytes) const {
        PasswordCipher cipher(secret_.text(), static_cast<size_t>(secret_.length()));
        cipher.apply(bytes.data(), bytes.size());
        return bytes;
    }

    // Sends the true length, counted in password bytes before percent-encoding makes the text
    // longer.
    std::string loginLine(const std::string& user, const std::string& password,
                          const std::string& domain = "", const std::string& spare = "") const {
        return loginLine(user, password, domain, spare, std::to_string(password.size()));
    }
    // Takes the length as text so that a test can send a wrong one. The password is enciphered
    // first and percent-encoded second, because enciphered bytes may be zeros or line feeds that
    // would cut the line short.
    std::string loginLine(const std::string& user, const std::string& password,
                          const std::string& domain, const std::string& spare,
                          const std::string& length) const {
        return "login " + user + kSeparator + percentEncode(encipher(password)) + kSeparator +
               domain + kSeparator + spare + kSeparator + length;
    }

  private:
    KeyAgreement agreement_;
    NarrowString secret_;
};

class LoginSessionTest : public ::testing::Test {
  protected:
    // The recorder outlives each test, so calls and a changed answer would otherwise carry over to
    // the next one.
    void SetUp() override { recorder() = Recorder(); }

    // Copies a fixed number of bytes, since a password may contain zeros. At least one call must
    // have been recorded.
    std::string recordedPassword(size_t length) const {
        return std::string(recorder().calls.back().password, length);
    }
};

TEST_F(LoginSessionTest, KeyExchangeThenLoginDeliversTheDecipheredFields) {
    LoginSession session(recordLogin);
    Client client;
    client.exchangeKeys(session);
    // A password whose enciphered form holds a zero byte, a line feed and "%" (and the
    // characters the line transport stops at) arrives whole.
    static const char kEnciphered[] = "\0\n%41\r\xff%";
    // Works backwards: enciphering the wanted wire bytes gives the password that will turn into
    // them. The size leaves out the literal's closing zero but keeps the one at the front, which
    // makes 8 bytes.
    const std::string password = client.encipher(std::string(kEnciphered, sizeof kEnciphered - 1));
    const std::string line =
        client.loginLine("alice", password, "WORKGROUP", std::string(300, 's'));
    // Confirms that the awkward bytes are really on the line. The "%" of "%41" travels as "%25",
    // so decoding gives "%41" again and not "A".
    ASSERT_NE(line.find("%00%0A%2541%0D%FF%25"), std::string::npos);

    // Puts a tab after the space that follows the command word, to show that a run of blanks is
    // skipped before the user name.
    ASSERT_TRUE(session.loginLine(7, ("login \t" + line.substr(6)).c_str()));
    EXPECT_TRUE(session.loggedIn());
    ASSERT_EQ(recorder().calls.size(), 1u);
    const LoginFields& fields = recorder().calls[0];
    EXPECT_EQ(recorder().targets[0], 7);
    EXPECT_STREQ(fields.user, "alice");
    // Compares the whole array: 8 password bytes, then 248 zeros, with nothing left over behind
    // the password.
    EXPECT_EQ(recordedPassword(sizeof fields.password),
              password + std::string(256 - password.size(), '\0'));
    EXPECT_STREQ(fields.domain, "WORKGROUP");
    EXPECT_EQ(std::string(fields.spare), std::string(255, 's'));  // cut to 255 bytes
}

TEST_F(LoginSessionTest, MalformedLoginLinesFailWithoutALogon) {
    static const struct {
        const char* what;
        std::string tail;  // after "login "
    } cases[] = {
        {"four fields", "bob" + kSeparator + "x" + kSeparator + "d" + kSeparator + "1"},
        {"six fields", "bob" + kSeparator + "x" + kSeparator + "d" + kSeparator + "s" + kSeparator +
                           "1" + kSeparator + "1"},
        {"no fields", ""},
        {"length above 255",
         "bob" + kSeparator + "x" + kSeparator + kSeparator + kSeparator + "256"},
        {"negative length", "bob" + kSeparator + "x" + kSeparator + kSeparator + kSeparator + "-1"},
    };
    for (const auto& c : cases) {
        // Every case gets its own session with a finished key exchange, so a missing secret cannot
        // be the reason for the refusal.
        LoginSession session(recordLogin);
        Client client;
        client.exchangeKeys(session);
        EXPECT_FALSE(session.loginLine(1, ("login " + c.tail).c_str())) << c.what;
        EXPECT_FALSE(session.loggedIn()) << c.what;
    }
    EXPECT_TRUE(recorder().calls.empty());
}

TEST_F(LoginSessionTest, ShortLengthDeciphersOnlyThePrefix) {
    LoginSession session(recordLogin);
    Client client;
    client.exchangeKeys(session);
    const std::string password = "correct horse";
    const std::string enciphered = client.encipher(password);
    // The password has 13 bytes but the line says 12. The session deciphers the first 12, and the
    // last arrives as it was sent, still enciphered.
    ASSERT_TRUE(session.loginLine(
        1, client.loginLine("bob", password, "", "", std::to_string(password.size() - 1)).c_str()));
    ASSERT_EQ(recorder().calls.size(), 1u);
    EXPECT_EQ(recordedPassword(password.size()),
              password.substr(0, password.size() - 1) + enciphered.back());
}

TEST_F(LoginSessionTest, LoginNeedsAKeyExchangeOfTheSameSession) {
    LoginSession exchanged(recordLogin);
    Client client;
    client.exchangeKeys(exchanged);
    const std::string line = client.loginLine("bob", "secret");

    LoginSession fresh(recordLogin);
    EXPECT_FALSE(fresh.loginLine(1, line.c_str()));
    // A peer value of 0 gives no secret, so this session stands no better than one that never saw
    // a key line.
    LoginSession unusableKey(recordLogin);
    (void)unusableKey.keyLine("key 0");
    EXPECT_FALSE(unusableKey.loginLine(1, line.c_str()));
    EXPECT_TRUE(recorder().calls.empty());

    // The same line works in the session it was made for, which shows that the two refusals came
    // from the missing secret and not from the text.
    EXPECT_TRUE(exchanged.loginLine(1, line.c_str()));
}

TEST_F(LoginSessionTest, KeyLineWithoutAUsablePeerValueKeepsTheSecret) {
    LoginSession session(recordLogin);
    Client client;
    client.exchangeKeys(session);
    std::vector<std::string> replies;
    // None of these lines brings a usable peer value, yet each is answered with a public value
    // greater than 1. The first two answers differ, so the value is not simply repeated.
    for (const char* line : {"key 0", "key", "key zz", "key 1"}) {
        replies.push_back(session.keyLine(line));
        EXPECT_GT(BigInteger(replies.back().c_str()), BigInteger(1)) << line;
    }
    EXPECT_NE(replies[0], replies[1]);

    // The client still enciphers with the first secret, so the password comes out right only if
    // the session kept it too.
    ASSERT_TRUE(session.loginLine(1, client.loginLine("bob", "secret").c_str()));
    // Seven bytes take in the zero after "secret", so stray bytes behind it would show.
    EXPECT_EQ(recordedPassword(7), std::string("secret\0", 7));
}

TEST_F(LoginSessionTest, RefusedLoginMayBeRetriedAndASuccessfulOneEndsLoggingIn) {
    LoginSession session(recordLogin);
    Client client;
    client.exchangeKeys(session);
    const std::string line = client.loginLine("bob", "secret");
    recorder().answer = 0;
    EXPECT_FALSE(session.loginLine(1, line.c_str()));
    EXPECT_FALSE(session.loggedIn());
    recorder().answer = 1;
    EXPECT_TRUE(session.loginLine(1, line.c_str()));
    // Refused by the session itself: the recorder stays at two calls, the refused one and the
    // accepted one.
    EXPECT_FALSE(session.loginLine(1, line.c_str()));  // already logged in
    EXPECT_EQ(recorder().calls.size(), 2u);
    session.revertLogin();
    EXPECT_FALSE(session.loggedIn());
}

// The system's callback against the real PAM and a throwaway account.
class LogonCallbackTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!test_support::ThrowawayAccount::canCreate()) {
            GTEST_SKIP() << "needs root to make a local account";
        }
        account_ = std::make_unique<test_support::ThrowawayAccount>();
        ASSERT_TRUE(account_->ready());
        directory_ = std::filesystem::temp_directory_path() /
                     ("vxq_logon_" + std::to_string(::getpid()) + "_" + account_->name());
        std::filesystem::create_directory(directory_);
        // The account under test has to create files in a directory that root made, hence the open
        // permissions. The sticky bit keeps users from removing each other's files.
        std::filesystem::permissions(
            directory_, std::filesystem::perms::all | std::filesystem::perms::sticky_bit);
    }
    void TearDown() override { std::filesystem::remove_all(directory_); }

    // The owner of a file made now by the calling thread.
    uid_t ownerOfNewFile(const std::string& name) const {
        // Creates the file and reads back its owner, which shows the identity the kernel applies
        // to this thread. Any failure gives the uid -1, which matches no owner the tests expect.
        const std::string path = (directory_ / name).string();
        std::FILE* file = std::fopen(path.c_str(), "w");
        if (file == nullptr) {
            return static_cast<uid_t>(-1);
        }
        std::fclose(file);
        struct stat status {};
        return ::stat(path.c_str(), &status) == 0 ? status.st_uid : static_cast<uid_t>(-1);
    }

    std::unique_ptr<test_support::ThrowawayAccount> account_;
    std::filesystem::path directory_;
};

TEST_F(LogonCallbackTest, SessionLogsTheAccountOnForItsThreadUntilItEnds) {
    const uid_t user = account_->id("-u");
    uid_t during = 0;
    uid_t after = 0;
    bool loggedIn = false;
    // The logon changes the identity of the calling thread, so it runs on a thread of its own and
    // leaves the test's main thread as root. The inner block ends the session before the second
    // file is made, which shows that destroying it gives the identity back.
    std::thread listener([&] {
        {
            LoginSession session(LogonCallback);
            Client client;
            client.exchangeKeys(session);
            loggedIn = session.loginLine(
                1, client.loginLine(account_->name(), account_->password(), "DOMAIN").c_str());
            during = ownerOfNewFile("during");
        }
        after = ownerOfNewFile("after");
    });
    listener.join();
    EXPECT_TRUE(loggedIn);
    EXPECT_EQ(during, user);
    EXPECT_EQ(after, 0u);
    EXPECT_EQ(ownerOfNewFile("main"), 0u);
}

TEST_F(LogonCallbackTest, WrongPasswordIsRefusedWithoutImpersonation) {
    LoginFields fields;
    std::strcpy(fields.user, account_->name().c_str());
    std::strcpy(fields.password, (account_->password() + "x").c_str());
    int result = -1;
    // Starts at a value other than root's 0, and the result at one that is neither success nor
    // refusal, so both checks depend on what the thread stored.
    uid_t owner = 1;
    std::thread listener([&] {
        result = LogonCallback(1, fields);
        owner = ownerOfNewFile("refused");
    });
    listener.join();
    EXPECT_EQ(result, 0);
    EXPECT_EQ(owner, 0u);
}

}  // namespace

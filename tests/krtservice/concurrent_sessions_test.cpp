// Sessions of two accounts at once: each command runs with its own account's rights while
// the other session is in the middle of one, and the package commands of both meet at the
// operation lock.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "tests/krtservice/account_connection.h"
#include "tests/support/protocol_client.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using test_support::readHostFile;
using test_support::ThrowawayAccount;

class ConcurrentSessionsTest : public test_support::AccountConnectionTest {
  protected:
    void SetUp() override {
        AccountConnectionTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        other_ = std::make_unique<ThrowawayAccount>();
        ASSERT_TRUE(other_->ready());
        for (const ThrowawayAccount* account : {account_.get(), other_.get()}) {
            fs::create_directories(onDriveC(directoryOf(*account)));
            ASSERT_EQ(::chown(onDriveC(directoryOf(*account)).c_str(), account->id("-u"),
                              account->id("-g")),
                      0);
        }
    }

    static std::string directoryOf(const ThrowawayAccount& account) {
        return "Users/" + account.name();
    }

    // A package of `account`'s whose PostInstall script notes when it ran, and as whom,
    // and takes `seconds` doing it (inside the operation lock, as every script does).
    std::string slowPackage(const ThrowawayAccount& account, const std::string& name, int seconds) {
        const std::string root = "C:\\Users\\" + account.name() + "\\" + name;
        const std::string notes = onDriveC(directoryOf(account)) + "/" + name;
        const std::string script = "#!/bin/sh\ndate +%s%N > " + notes + ".start\nsleep " +
                                   std::to_string(seconds) + "\nid -u > " + notes +
                                   ".uid\ndate +%s%N > " + notes + ".end\n";
        return package({name,
                        "1.0",
                        {{"bin/run.sh", script}, {"data.txt", name + "\n"}},
                        "<PostInstall>" + root + "\\bin\\run.sh</PostInstall>",
                        root});
    }

    std::unique_ptr<test_support::ProtocolClient> logOn(const ThrowawayAccount& account) {
        auto client = std::make_unique<test_support::ProtocolClient>(port_);
        client->exchangeKeys();
        EXPECT_EQ(client->ask(client->loginLine(account.name(), account.password())),
                  "OK Login successful\n");
        return client;
    }

    // The time a script noted, in nanoseconds.
    long long noted(const ThrowawayAccount& account, const std::string& file) {
        return std::atoll(readHostFile(onDriveC(directoryOf(account)) + "/" + file).c_str());
    }

    unsigned ownerOf(const std::string& path) {
        struct stat status {};
        EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
        return status.st_uid;
    }

    // Asks on `client` from another thread; the reply comes through the future.
    static std::future<std::string> askAside(test_support::ProtocolClient& client,
                                             const std::string& line) {
        return std::async(std::launch::async, [&client, line] { return client.ask(line); });
    }

    std::unique_ptr<ThrowawayAccount> other_;
};

TEST_F(ConcurrentSessionsTest, EachSessionHasItsOwnRightsAndPackageCommandsTakeTurns) {
    const std::string first = slowPackage(*account_, "first", 2);
    const std::string second = slowPackage(*other_, "second", 2);
    const std::string third = slowPackage(*account_, "third", 1);
    auto one = logOn(*account_);
    auto two = logOn(*other_);

    // While the first session's install runs its script, the second one is answered at
    // once where no package command is involved, and its query waits for the lock.
    std::future<std::string> installing = askAside(*one, "install " + first);
    const std::string started = onDriveC(directoryOf(*account_)) + "/first.start";
    const auto limit = Clock::now() + std::chrono::seconds(20);
    while (!fs::exists(started) && Clock::now() < limit)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(fs::exists(started));
    const auto asked = Clock::now();
    EXPECT_EQ(two->ask("version"), "OK 1.1.1438.2\n");
    EXPECT_EQ(two->ask("biteme"), "OK but we're really not that well acquainted.\n");
    EXPECT_LT(Clock::now() - asked, std::chrono::seconds(1));
    EXPECT_EQ(two->ask("query"), "0;0,first,1.0,,first package,0;\n");
    EXPECT_TRUE(fs::exists(onDriveC(directoryOf(*account_)) + "/first.end"));
    EXPECT_EQ(installing.get(), "0;0,first,1.0," + first + ",first package,0;\n");

    // Two installs at once take turns: one script ends before the other starts.
    std::future<std::string> mine = askAside(*one, "install " + third);
    std::future<std::string> theirs = askAside(*two, "install " + second);
    EXPECT_EQ(mine.get(), "0;0,third,1.0," + third + ",third package,0;\n");
    EXPECT_EQ(theirs.get(), "0;0,second,1.0," + second + ",second package,0;\n");
    const bool thirdFirst = noted(*account_, "third.start") < noted(*other_, "second.start");
    if (thirdFirst)
        EXPECT_LE(noted(*account_, "third.end"), noted(*other_, "second.start"));
    else
        EXPECT_LE(noted(*other_, "second.end"), noted(*account_, "third.start"));

    // Each with its own account's rights, whatever the other session did meanwhile.
    for (const auto& [account, name] : {std::pair{account_.get(), "first"},
                                        {other_.get(), "second"},
                                        {account_.get(), "third"}}) {
        const std::string directory = onDriveC(directoryOf(*account)) + "/";
        EXPECT_EQ(readHostFile(directory + name + ".uid"), std::to_string(account->id("-u")) + "\n")
            << name;
        EXPECT_EQ(ownerOf(directory + name + "/data.txt"), account->id("-u")) << name;
    }
    EXPECT_EQ(one->ask("quit"), "OK Exiting\n");
    EXPECT_EQ(two->ask("quit"), "OK Exiting\n");
}

}  // namespace

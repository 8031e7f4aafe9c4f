// The command server's idle limit and login deadline waited out in real time.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "common/command_server.h"
#include "tests/support/protocol_client.h"
#include "tests/support/started_network.h"

namespace {

// A silent client is dropped once its idle polls reach the limit: after 20 s before login.
TEST(CommandServerSlowTest, SilentClientIsDroppedAfterTheIdleLimit) {
    test_support::StartedNetwork network;
    CommandServer server(VersionRecord{20, 1, 1, 1438, 2}, 1000, test_support::testLogin);
    const int port = server.Start(0);
    ASSERT_GT(port, 0);
    test_support::ProtocolClient client(port);
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(client.readRaw(30000), "ERROR Connection idle for too long.  Closing...\n");
    EXPECT_GE(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(20000));
    EXPECT_TRUE(client.closedByServer());
}

// Clients that never log on, each in its own way, hold nobody else up and are dropped at
// the login deadline: with a poll interval of 5 s, when a silent one would be (25 s).
TEST(CommandServerSlowTest, HostileClientsAreDroppedAtTheLoginDeadlineAndHoldNobodyUp) {
    using Clock = std::chrono::steady_clock;
    test_support::StartedNetwork network;
    CommandServer server(VersionRecord{20, 1, 1, 1438, 2}, 5000, test_support::testLogin);
    const int port = server.Start(0);
    ASSERT_GT(port, 0);
    const auto begin = Clock::now();
    test_support::ProtocolClient silent(port, 0x7F000002);
    test_support::ProtocolClient trickling(port, 0x7F000003);
    test_support::ProtocolClient chatty(port, 0x7F000004);
    // They talk until they are dropped (a bounded number of times).
    std::thread talk([&] {
        bool open = true;
        for (int second = 0; second < 40 && open; ++second) {
            if (second % 2 == 0)
                open = trickling.trySending("t");
            if (second % 4 == 0)
                open = chatty.trySending("junk\n") && open;
            std::this_thread::sleep_for(std::chrono::seconds(1));
        }
    });

    test_support::ProtocolClient legitimate(port);
    legitimate.logIn();
    EXPECT_EQ(legitimate.ask("biteme"), "OK but we're really not that well acquainted.\n");
    EXPECT_LT(Clock::now() - begin, std::chrono::seconds(2));

    const std::string farewell = "ERROR Connection idle for too long.  Closing...\n";
    EXPECT_EQ(silent.readRaw(40000), farewell);
    EXPECT_EQ(trickling.readRaw(40000), farewell);
    std::string line = chatty.readRaw(40000);
    while (line == "ERROR Not authenticated\n")
        line = chatty.readRaw(40000);
    EXPECT_EQ(line, farewell);
    const auto dropped = Clock::now() - begin;
    EXPECT_GE(dropped, std::chrono::seconds(24));
    EXPECT_LT(dropped, std::chrono::seconds(32));
    for (auto* client : {&silent, &trickling, &chatty})
        EXPECT_TRUE(client->closedByServer());
    talk.join();
    // The one that logged on is still served.
    EXPECT_EQ(legitimate.ask("quit"), "OK Exiting\n");
}

}  // namespace

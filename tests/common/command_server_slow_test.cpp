// The command server's idle limit waited out in real time.
#include <gtest/gtest.h>

#include <chrono>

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

}  // namespace

// The network layer: its use count, the settings file, name resolution with its switch
// and back-off, and the datagram guard. Traffic goes to loopback only.
#include "common/network_layer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/line_transport.h"
#include "common/lookup_backoff.h"
#include "common/sockets.h"
#include "host/network.h"
#include "tests/support/started_network.h"
#include "tests/support/test_root.h"

namespace {

using test_support::StartedNetwork;

// Must be constexpr, because FakeResolver::kAddress is computed from it at compile time.
constexpr uint32_t address(uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
    return a << 24 | b << 16 | c << 8 | d;
}

// A name service for the tests: records what it is asked and gives one answer.
struct FakeResolver {
    // Static because the resolver is installed as a plain function. The values therefore last from
    // test to test until SetUp resets them.
    static inline std::vector<std::string> asked;
    static inline host::LookupResult answer = host::LookupResult::NotFound;
    static constexpr uint32_t kAddress = address(10, 9, 8, 7);

    static host::LookupResult resolve(const char* name, uint32_t& found) {
        asked.push_back(name);
        // The address is written only on success; with other answers the caller's value stays as
        // it was.
        if (answer == host::LookupResult::Found)
            found = kAddress;
        return answer;
    }
};

class NetworkLayerTest : public test_support::TestRoot {
  protected:
    void SetUp() override {
        TestRoot::SetUp();
        FakeResolver::asked.clear();
        FakeResolver::answer = host::LookupResult::NotFound;
        // Installed before a test starts the layer, so that no name in these tests is looked up on
        // a real network.
        host::setHostResolver(FakeResolver::resolve);
    }
    void TearDown() override {
        host::setHostResolver(nullptr);
        TestRoot::TearDown();
    }

    // A settings file with `body` under [Settings]; each call writes a new file.
    std::string settingsFile(const std::string& body) {
        // The counter gives each call its own file name, so a test can hold two settings files at
        // once without the second replacing the first.
        const std::string path = hostPath("vxpts" + std::to_string(++files_) + ".ini");
        test_support::writeHostFile(path, "[Settings]\r\n" + body + "\r\n");
        return path;
    }

    int files_ = 0;
};

TEST_F(NetworkLayerTest, NothingWorksUntilStartedAndNestedStartsOnlyCount) {
    // Opened straight from the host layer, which works without a start. The failures of sendLine
    // and receiveLine below therefore come from the stopped layer and not from a bad socket.
    host::SocketHandle socket(host::openSocket(host::SocketKind::Stream));
    ASSERT_TRUE(socket.valid());
    // Collects what each call returns while the layer is stopped. It runs before the first start
    // and again after the last stop, since both states must behave alike.
    auto expectStopped = [&] {
        EXPECT_FALSE(NetworkLayer::isStarted());
        EXPECT_EQ(parseAddress("10.1.2.3"), 0xFFFFFFFFu);
        EXPECT_FALSE(isLocalAddress(kAlwaysLocalAddress));
        host::Endpoint endpoint;
        EXPECT_EQ(resolveAddress("127.0.0.1", 1, endpoint), -1);
        EXPECT_EQ(openListener(0), host::kNoSocket);
        EXPECT_EQ(openDatagramPort(0), host::kNoSocket);
        EXPECT_EQ(sendLine(socket.get(), "x"), -1);
        char line[16];
        EXPECT_EQ(receiveLine(socket.get(), line, sizeof(line), 0), -1);
    };
    expectStopped();
    // With the count at zero there is nothing to stop, and the call reports that with -1.
    EXPECT_EQ(NetworkLayer::stop(), -1);

    ASSERT_EQ(NetworkLayer::start(""), 0);
    ASSERT_EQ(NetworkLayer::start(""), 0);
    // Two starts make the count 2. This stop lowers it to 1 and the layer keeps working; the
    // second one brings it to 0 and shuts it down.
    EXPECT_EQ(NetworkLayer::stop(), 0);
    EXPECT_TRUE(NetworkLayer::isStarted());
    EXPECT_EQ(parseAddress("10.1.2.3"), address(10, 1, 2, 3));
    EXPECT_EQ(parseAddress("ten"), 0xFFFFFFFFu);
    EXPECT_TRUE(isLocalAddress(kAlwaysLocalAddress));
    EXPECT_EQ(NetworkLayer::stop(), 0);
    expectStopped();
}

TEST_F(NetworkLayerTest, SettingsSwitchOffOnlyForTheOffWords) {
    // The two switches have opposite defaults. DNSLookup is on and gives way only to Disable, 0,
    // Off or False in either case, so "No" leaves it on. AllowLargeSubnets is off, and text such
    // as "yes please" turns it on because it is not an off word. A blank value counts as no value.
    static const struct {
        const char* line;
        bool dnsLookup;
        bool allowLargeSubnets;
    } cases[] = {
        {"", true, false},  // defaults
        {"DNSLookup=Disable", false, false},
        {"DNSLookup=disable", false, false},
        {"DNSLookup=0", false, false},
        {"DNSLookup=OFF", false, false},
        {"dnslookup=False", false, false},
        {"DNSLookup=No", true, false},  // not an off word
        {"DNSLookup=", true, false},    // empty: the default
        {"AllowLargeSubnets=Enable", true, true},
        {"AllowLargeSubnets=yes please", true, true},
        {"AllowLargeSubnets=  ", true, false},
    };
    for (const auto& c : cases) {
        const NetworkSettings settings = readNetworkSettings(settingsFile(c.line).c_str());
        EXPECT_EQ(settings.dnsLookup, c.dnsLookup) << c.line;
        EXPECT_EQ(settings.allowLargeSubnets, c.allowLargeSubnets) << c.line;
        // No line in the table names these two, so they must keep their default of on.
        EXPECT_TRUE(settings.arpRouteExecution) << c.line;
        EXPECT_TRUE(settings.allowBroadcasts) << c.line;
    }
    const NetworkSettings off =
        readNetworkSettings(settingsFile("ArpRouteExecution=off\r\nAllowBroadcasts=FALSE").c_str());
    EXPECT_FALSE(off.arpRouteExecution);
    EXPECT_FALSE(off.allowBroadcasts);
}

TEST_F(NetworkLayerTest, SettingsAreReadAtTheFirstStartOnly) {
    const std::string first = settingsFile("DNSLookup=Off");
    const std::string second = settingsFile("DNSLookup=On");
    ASSERT_EQ(NetworkLayer::start(first.c_str()), 0);
    // Only raises the count; the second file is not read, so the look-up stays off.
    ASSERT_EQ(NetworkLayer::start(second.c_str()), 0);
    EXPECT_FALSE(NetworkLayer::settings().dnsLookup);
    EXPECT_EQ(NetworkLayer::stop(), 0);
    // The second stop is needed to reach zero. Only then does the next start read its settings
    // file.
    EXPECT_EQ(NetworkLayer::stop(), 0);
    StartedNetwork again(second);
    EXPECT_TRUE(NetworkLayer::settings().dnsLookup);
}

TEST_F(NetworkLayerTest, ResolvesNumericFormsAndLocalhostWithoutALookUp) {
    StartedNetwork network;
    static const struct {
        const char* host;
        int result;
        uint32_t address;
        bool lookedUp;
    } cases[] = {
        {"10.1.2.3", 0, address(10, 1, 2, 3), false},
        {"255.255.255.255", 0, 0xFFFFFFFFu, false},
        {"0.0.0.0", 0, 0, false},
        {"127.0.0.1", 0, address(127, 0, 0, 1), false},
        {"LOCALHOST", 0, address(127, 0, 0, 1), false},
        {"256.1.2.3", -1, 0, false},  // numeric but invalid: no look-up either
        {"1..2.3", -1, 0, false},
        {"10.1", -1, 0, true},  // not four numbers: a name
        {"pkgs.example", -1, 0, true},
    };
    for (const auto& c : cases) {
        FakeResolver::asked.clear();
        host::Endpoint endpoint{1, 1};
        EXPECT_EQ(resolveAddress(c.host, 8080, endpoint), c.result) << c.host;
        EXPECT_EQ(FakeResolver::asked.size(), c.lookedUp ? 1u : 0u) << c.host;
        if (c.result == 0) {
            EXPECT_EQ(endpoint.address, c.address) << c.host;
            EXPECT_EQ(endpoint.port, 8080) << c.host;
        }
    }
    FakeResolver::answer = host::LookupResult::Found;
    host::Endpoint endpoint;
    ASSERT_EQ(resolveAddress("pkgs.example", 80, endpoint), 0);
    EXPECT_EQ(endpoint.address, FakeResolver::kAddress);
}

TEST_F(NetworkLayerTest, WithDnsLookupOffOnlyNumericAddressesAndLocalhostResolve) {
    StartedNetwork network(settingsFile("DNSLookup=Disable"));
    // The resolver would now find the name, so the failure below can only come from the switch.
    FakeResolver::answer = host::LookupResult::Found;
    host::Endpoint endpoint;
    EXPECT_EQ(resolveAddress("pkgs.example", 80, endpoint), -1);
    EXPECT_EQ(resolveAddress("LOCALHOST", 80, endpoint), 0);
    EXPECT_EQ(endpoint.address, address(127, 0, 0, 1));
    EXPECT_EQ(resolveAddress("10.1.2.3", 80, endpoint), 0);
    EXPECT_EQ(endpoint.address, address(10, 1, 2, 3));
    EXPECT_TRUE(FakeResolver::asked.empty());
}

TEST_F(NetworkLayerTest, AnUnusualLookUpFailureBlocksLaterLookUps) {
    host::Endpoint endpoint;
    {
        StartedNetwork network;
        // Ordinary failures never block.
        EXPECT_EQ(resolveAddress("a.example", 80, endpoint), -1);
        EXPECT_EQ(resolveAddress("b.example", 80, endpoint), -1);
        EXPECT_EQ(FakeResolver::asked.size(), 2u);

        // Failed stands for a look-up that went wrong, unlike NotFound, which is an ordinary
        // answer and left the two names above free to be asked for.
        FakeResolver::answer = host::LookupResult::Failed;
        EXPECT_EQ(resolveAddress("broken.example", 80, endpoint), -1);
        // The name could now be found, so the next failure shows that the back-off refused it
        // before the resolver was asked. The count of 3 confirms this.
        FakeResolver::answer = host::LookupResult::Found;
        EXPECT_EQ(resolveAddress("c.example", 80, endpoint), -1);
        EXPECT_EQ(FakeResolver::asked.size(), 3u);  // c.example was not asked for
        EXPECT_EQ(resolveAddress("127.0.0.1", 80, endpoint), 0);
        // Connecting by name goes through the same back-off, so it fails without a look-up as
        // well.
        EXPECT_EQ(connectTo("c.example", 80), host::kNoSocket);
        EXPECT_EQ(FakeResolver::asked.size(), 3u);
    }
    // The back-off belongs to the started period of the layer.
    StartedNetwork network;
    // The new start begins without the earlier failure, and the name resolves.
    EXPECT_EQ(resolveAddress("c.example", 80, endpoint), 0);
}

TEST(LookupBackoffTest, LowersTheCountOnceAMinuteAfterTheLastFailure) {
    LookupBackoff backoff;
    EXPECT_FALSE(backoff.refuses("a.example", 0));
    backoff.record(host::LookupResult::Failed, 1000);
    EXPECT_TRUE(backoff.refuses("a.example", 1000));
    EXPECT_FALSE(backoff.refuses("127.0.0.1", 1000));
    // At 60999 only 59999 ms have passed since the failure at 1000, so the count stays at 1. At
    // 61000 the full 60000 ms are over, the count drops to 0 and the name is let through. Numeric
    // addresses are not held back at any count.
    EXPECT_TRUE(backoff.refuses("a.example", 60999));
    EXPECT_FALSE(backoff.refuses("a.example", 61000));

    backoff.record(host::LookupResult::Failed, 1000);
    backoff.record(host::LookupResult::Failed, 2000);
    // The count is 2 and the last failure was at 2000. This call comes 60000 ms later and lowers
    // the count to 1, which still refuses; the next call, 1 ms on, lowers it to 0. Each call takes
    // off at most one.
    EXPECT_TRUE(backoff.refuses("a.example", 62000));  // two failures: two minutes' calls
    EXPECT_FALSE(backoff.refuses("a.example", 62001));

    backoff.record(host::LookupResult::Failed, 3000);
    // An ordinary answer clears the count at once, so a call 1 ms later is allowed without waiting
    // out the minute.
    backoff.record(host::LookupResult::NotFound, 3001);
    EXPECT_FALSE(backoff.refuses("a.example", 3002));

    // Across a wrap of the tick count.
    backoff.record(host::LookupResult::Failed, 0xFFFFF000u);
    // 0xFFFFF000 lies 4096 ticks before the wrap, so this sum comes out as 55903. Elapsed time has
    // to be an unsigned difference, which still gives 59999; comparing the ticks directly would go
    // wrong here.
    EXPECT_TRUE(backoff.refuses("a.example", 0xFFFFF000u + 59999u));
    EXPECT_FALSE(backoff.refuses("a.example", 0xFFFFF000u + 60000u));
}

TEST(SocketsTest, LargeSubnetDestinations) {
    const std::vector<Subnet> large = {{address(192, 0, 2, 0), address(192, 0, 2, 255)},
                                       {address(10, 1, 0, 0), address(10, 1, 255, 255)}};
    const std::vector<Subnet> small = {{address(192, 0, 2, 0), address(192, 0, 2, 255)}};
    static const struct {
        uint32_t destination;
        bool onLarge;
        bool onSmall;
    } cases[] = {
        {address(10, 1, 255, 255), true, true},    // 16 one-bits
        {address(10, 1, 127, 255), false, false},  // 15
        {address(10, 1, 2, 3), false, false},
        {0xFFFFFFFFu, true, false},  // decided by the local subnets
    };
    for (const auto& c : cases) {
        EXPECT_EQ(isLargeSubnetDestination(c.destination, large), c.onLarge) << c.destination;
        EXPECT_EQ(isLargeSubnetDestination(c.destination, small), c.onSmall) << c.destination;
    }
    EXPECT_FALSE(isLargeSubnetDestination(0xFFFFFFFFu, {}));
}

// Whether a datagram arrives at `socket` within a short time.
bool datagramArrives(host::Socket socket) {
    // Waits at most 200 ms, which bounds the time a test spends on a datagram that is not meant to
    // come.
    if (host::waitSocket(socket, host::kReadable, 200) != host::kReadable)
        return false;
    char buffer[16];
    host::Endpoint sender;
    return host::receiveDatagram(socket, buffer, sizeof(buffer), sender) > 0;
}

TEST_F(NetworkLayerTest, DatagramsToLargeSubnetsAreRefusedUnlessAllowed) {
    for (bool allowed : {false, true}) {
        StartedNetwork network(settingsFile(allowed ? "AllowLargeSubnets=Enable" : ""));
        // Port 0 lets the system choose a free port, so the real number has to be read back before
        // anything can be sent to it.
        host::SocketHandle receiver(openDatagramPort(0));
        ASSERT_TRUE(receiver.valid());
        host::Endpoint local;
        ASSERT_EQ(host::localEndpoint(receiver.get(), local), 0);
        host::SocketHandle sender(openDatagramSocket("127.0.0.1", local.port));
        ASSERT_TRUE(sender.valid());

        // Every address of 127/8 reaches this host.
        const host::Endpoint wide{address(127, 0, 255, 255), local.port};
        EXPECT_EQ(sendDatagram(sender.get(), "ping", 4, wide), allowed ? 4 : -1);
        EXPECT_EQ(datagramArrives(receiver.get()), allowed);
        // With 15 one-bits at the end this address passes in both rounds. Its arrival proves that
        // the receiver works, so the silence after a refusal is the guard's doing.
        const host::Endpoint narrow{address(127, 0, 127, 255), local.port};
        EXPECT_EQ(sendDatagram(sender.get(), "ping", 4, narrow), 4);
        EXPECT_TRUE(datagramArrives(receiver.get()));
    }
}

}  // namespace

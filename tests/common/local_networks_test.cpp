// The host's subnets as the exemption check sees them, and numeric address parsing.
#include "common/local_networks.h"

#include <gtest/gtest.h>

#include <vector>

#include "host/network.h"
#include "tests/support/started_network.h"

namespace {

// Packs the first part into the top byte, so address(192, 0, 2, 2) is 0xC0000202. Parts are not
// range-checked: one above 255 would run into its neighbour.
constexpr uint32_t address(uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
    return a << 24 | b << 16 | c << 8 | d;
}

TEST(LocalNetworksTest, SubnetsSpanNetworkToBroadcastAndSkipBadMasksAndRepeats) {
    const std::vector<host::InterfaceAddress> interfaces = {
        {address(192, 0, 2, 2), address(255, 255, 255, 0)},
        {address(10, 1, 2, 3), 0},                              // no mask
        {address(10, 1, 2, 3), address(255, 0, 255, 0)},        // holes in the mask
        {address(192, 0, 2, 77), address(255, 255, 255, 0)},    // the same subnet again
        {address(172, 16, 5, 9), address(255, 255, 255, 255)},  // a point-to-point link
    };
    const std::vector<Subnet> subnets = subnetsOf(interfaces);
    ASSERT_EQ(subnets.size(), 2u);
    EXPECT_EQ(subnets[0].lowest, address(192, 0, 2, 0));
    EXPECT_EQ(subnets[0].highest, address(192, 0, 2, 255));
    EXPECT_EQ(subnets[1].lowest, address(172, 16, 5, 9));
    EXPECT_EQ(subnets[1].highest, address(172, 16, 5, 9));
}

TEST(LocalNetworksTest, KeepsAtMost32Subnets) {
    std::vector<host::InterfaceAddress> interfaces;
    // Each i gives a different /16 network, so only the limit can shorten the list. The first 32
    // stay, i = 0 to 31, which makes the last one 10.31.0.0.
    for (uint32_t i = 0; i < 40; ++i)
        interfaces.push_back({address(10, i, 0, 1), address(255, 255, 0, 0)});
    const std::vector<Subnet> subnets = subnetsOf(interfaces);
    ASSERT_EQ(subnets.size(), 32u);
    EXPECT_EQ(subnets.back().lowest, address(10, 31, 0, 0));
}

TEST(LocalNetworksTest, TheSpecialAddressAndTheHostsOwnAreLocal) {
    // Needed before the checks: isLocalAddress answers false for the special address too while the
    // network layer is stopped.
    test_support::StartedNetwork network;
    EXPECT_TRUE(isLocalAddress(kAlwaysLocalAddress));
    EXPECT_FALSE(isLocalAddress(address(127, 0, 0, 1)));  // loopback is left out
    std::vector<host::InterfaceAddress> interfaces;
    ASSERT_EQ(host::listInterfaces(interfaces), 0);
    for (const host::InterfaceAddress& item : interfaces) {
        // An interface without a mask yields no subnet, so its address need not count as local.
        if (item.mask != 0) {
            EXPECT_TRUE(isLocalAddress(item.address)) << std::hex << item.address;
        }
    }
}

TEST(ParseIPv4Test, ReadsNumericAddressesAsTheSocketLibraryDoes) {
    static const struct {
        const char* text;
        bool valid;
        uint32_t value;
    } cases[] = {
        {"192.0.0.192", true, address(192, 0, 0, 192)},
        {"10.1", true, address(10, 0, 0, 1)},  // the last part fills the rest
        {"0x7f.1", true, address(127, 0, 0, 1)},
        {"010.0.0.1", true, address(8, 0, 0, 1)},  // a leading zero means octal
        {"256.1.1.1", false, 0},
        {"lab.example", false, 0},
        {"", false, 0},
    };
    for (const auto& c : cases) {
        const auto parsed = host::parseIPv4(c.text);
        EXPECT_EQ(parsed.has_value(), c.valid) << c.text;
        // Guards the dereference; a mismatch in validity has been reported just above.
        if (parsed && c.valid) {
            EXPECT_EQ(*parsed, c.value) << c.text;
        }
    }
}

}  // namespace

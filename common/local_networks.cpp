/*
 * Reduces the host's interfaces to distinct address ranges, then tests an address against both
 * ends of each range, so masks matter only while the list is built.
 */
#include "common/local_networks.h"

#include <algorithm>

#include "common/network_layer.h"

namespace {

constexpr size_t kMaxSubnets = 32;

// A mask is valid when it is not zero and its ones run from the top bit down.
bool validMask(uint32_t mask) {
    // Adding 1 carries through an unbroken run of low ones: mask 0xFFFFFF00 gives 0xFF & 0x100 =
    // 0, but 0xFF00FF00 leaves 0x00FF0000.
    const uint32_t hostBits = ~mask;
    return mask != 0 && (hostBits & (hostBits + 1)) == 0;
}

bool sameSubnet(const Subnet& a, const Subnet& b) {
    return a.lowest == b.lowest && a.highest == b.highest;
}

}  // namespace

std::vector<Subnet> subnetsOf(const std::vector<host::InterfaceAddress>& interfaces) {
    std::vector<Subnet> subnets;
    for (const host::InterfaceAddress& item : interfaces) {
        // Counts kept subnets only; skipped and repeated interfaces use up no room.
        if (subnets.size() == kMaxSubnets)
            break;
        if (!validMask(item.mask))
            continue;
        const Subnet subnet{item.address & item.mask, item.address | ~item.mask};
        auto same = [&subnet](const Subnet& other) { return sameSubnet(subnet, other); };
        if (std::none_of(subnets.begin(), subnets.end(), same))
            subnets.push_back(subnet);
    }
    return subnets;
}

bool isLocalAddress(uint32_t address) {
    if (!NetworkLayer::isStarted())
        return false;
    if (address == kAlwaysLocalAddress)
        return true;
    const std::vector<Subnet> subnets = NetworkLayer::localSubnets();
    return std::any_of(subnets.begin(), subnets.end(), [address](const Subnet& subnet) {
        return address >= subnet.lowest && address <= subnet.highest;
    });
}

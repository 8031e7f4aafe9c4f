#include "common/local_networks.h"

#include <algorithm>
#include <mutex>

namespace {

constexpr size_t kMaxSubnets = 32;

// A mask is valid when it is not zero and its ones run from the top bit down.
bool validMask(uint32_t mask) {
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
    if (address == kAlwaysLocalAddress)
        return true;
    static std::mutex guard;
    static std::vector<Subnet> subnets;
    std::lock_guard<std::mutex> hold(guard);
    if (subnets.empty()) {
        std::vector<host::InterfaceAddress> interfaces;
        if (host::listInterfaces(interfaces) == 0)
            subnets = subnetsOf(interfaces);
    }
    return std::any_of(subnets.begin(), subnets.end(), [address](const Subnet& subnet) {
        return address >= subnet.lowest && address <= subnet.highest;
    });
}

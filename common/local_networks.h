// LocalNetworks: the IPv4 networks this host is attached to, and whether an address
// belongs to one of them.
//
// The NetworkLayer keeps the list, made from the host's interfaces: for each interface
// that is up and not a loopback, the lowest (address AND mask) and highest (address OR
// NOT mask) address of its subnet. Interfaces with an invalid mask (zero, or ones that do
// not run from the top bit down) and repeated subnets are left out, and at most 32 are
// kept.
//
// Thread safety: all functions may be called from any thread.
#pragma once

#include <cstdint>
#include <vector>

#include "host/network.h"

// The address that counts as local on every host whose NetworkLayer is started
// (192.0.0.192, host byte order).
constexpr uint32_t kAlwaysLocalAddress = 0xC00000C0u;

struct Subnet {
    uint32_t lowest = 0;
    uint32_t highest = 0;
};

// The subnets of `interfaces`, as the list keeps them (invalid masks and repeats left
// out, at most 32).
[[nodiscard]] std::vector<Subnet> subnetsOf(const std::vector<host::InterfaceAddress>& interfaces);

// Whether `address` (host byte order) is 192.0.0.192 or lies in one of this host's
// subnets. Never while the NetworkLayer is not started: there is no list then.
[[nodiscard]] bool isLocalAddress(uint32_t address);

// Finding the package services of a network: a version request datagram to each address
// asked, and the answers collected until a time limit.
//
// Thread safety: one call at a time per thread; the network layer must be started.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct DiscoveryTarget {
    std::string host;  // a name or dotted address, as given
    uint16_t port = 0;
};

// One service that answered.
struct DiscoveredService {
    std::string host;     // the target that was asked, or the sender's address for a broadcast
    std::string address;  // the sender's dotted address
    uint16_t port = 0;
    std::string displayName;
    std::string version;  // "major.minor.build.revision"
};

// The broadcast address of each local IPv4 network.
[[nodiscard]] std::vector<std::string> localBroadcastAddresses();

// Sends the request to every target (`broadcast`: the socket may reach broadcast
// addresses) and collects the answers for `limitMilliseconds`, one per sender, in the
// order they came. Targets that do not resolve are named in `unresolved`.
[[nodiscard]] std::vector<DiscoveredService> discover(const std::vector<DiscoveryTarget>& targets,
                                                      bool broadcast, int limitMilliseconds,
                                                      std::vector<std::string>& unresolved);

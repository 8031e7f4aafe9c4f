/*
 * Asks all targets from one datagram socket and then listens on that socket until a single
 * deadline, so a silent target does not hold up the others. discover filters what arrives through
 * readAnswer and a set of senders already heard. localBroadcastAddresses supplies texts that can
 * serve as target hosts when `broadcast` is set.
 */
#include "tools/discovery.h"

#include <chrono>
#include <cstdio>
#include <set>
#include <utility>

#include "common/network_layer.h"
#include "common/sockets.h"

namespace {

// Any content is answered; this one says what it is for.
constexpr char kRequest[] = "version?";
constexpr size_t kAnswerLimit = 1024;

std::string dotted(uint32_t address) {
    char text[16];
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", address >> 24, (address >> 16) & 0xFF,
                  (address >> 8) & 0xFF, address & 0xFF);
    return text;
}

// "Display name;1;major;minor;build;revision": false for anything else.
bool readAnswer(const std::string& text, DiscoveredService& service) {
    std::vector<std::string> fields;
    size_t start = 0;
    for (size_t end; (end = text.find(';', start)) != std::string::npos; start = end + 1)
        fields.push_back(text.substr(start, end - start));
    fields.push_back(text.substr(start));
    if (fields.size() != 6 || fields[0].empty())
        return false;
    service.displayName = fields[0];
    service.version = fields[2] + "." + fields[3] + "." + fields[4] + "." + fields[5];
    return true;
}

}  // namespace

std::vector<std::string> localBroadcastAddresses() {
    std::vector<std::string> addresses;
    for (const Subnet& subnet : NetworkLayer::localSubnets())
        addresses.push_back(dotted(subnet.highest));
    return addresses;
}

std::vector<DiscoveredService> discover(const std::vector<DiscoveryTarget>& targets, bool broadcast,
                                        int limitMilliseconds,
                                        std::vector<std::string>& unresolved) {
    std::vector<DiscoveredService> found;
    host::SocketHandle socket(openDatagramPort(0));
    // Sending to a broadcast address is refused until the socket option is set. A failure here
    // returns an empty list, just as when nobody answers.
    if (!socket.valid() || (broadcast && enableBroadcast(socket.get()) != 0))
        return found;
    // Who was asked directly is named as given; other senders by their address.
    std::vector<std::pair<host::Endpoint, std::string>> asked;
    for (const DiscoveryTarget& target : targets) {
        host::Endpoint destination;
        if (resolveAddress(target.host.c_str(), target.port, destination) != 0) {
            unresolved.push_back(target.host);
            continue;
        }
        // A failed send is ignored: that target simply brings no answer. The length leaves out the
        // terminating zero, so 8 bytes are sent.
        asked.emplace_back(destination, target.host);
        (void)sendDatagram(socket.get(), kRequest, sizeof kRequest - 1, destination);
    }
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(limitMilliseconds);
    std::set<std::pair<uint32_t, uint16_t>> seen;
    for (;;) {
        // The time left is worked out anew each round, so stray or repeated datagrams cannot
        // prolong the search.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0 || host::waitSocket(socket.get(), host::kReadable, left) <= 0)
            break;
        char buffer[kAnswerLimit];
        host::Endpoint sender;
        const long received = host::receiveDatagram(socket.get(), buffer, sizeof buffer, sender);
        DiscoveredService service;
        // The sender is recorded last, so a malformed datagram does not block a later valid answer
        // from the same address and port.
        if (received <= 0 ||
            !readAnswer(std::string(buffer, static_cast<size_t>(received)), service) ||
            !seen.insert({sender.address, sender.port}).second)
            continue;
        service.address = dotted(sender.address);
        service.port = sender.port;
        service.host = service.address;
        // If two targets resolved to the same endpoint, the later name wins.
        for (const auto& [endpoint, name] : asked) {
            if (endpoint.address == sender.address && endpoint.port == sender.port)
                service.host = name;
        }
        found.push_back(std::move(service));
    }
    return found;
}

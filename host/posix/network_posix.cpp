#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cerrno>

#include "host/network.h"

namespace host {

namespace {

uint32_t hostOrder(const sockaddr* address) {
    return ntohl(reinterpret_cast<const sockaddr_in*>(address)->sin_addr.s_addr);
}

}  // namespace

int listInterfaces(std::vector<InterfaceAddress>& interfaces) {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0)
        return errno;
    std::vector<InterfaceAddress> found;
    for (const ifaddrs* item = list; item != nullptr; item = item->ifa_next) {
        if (item->ifa_addr == nullptr || item->ifa_netmask == nullptr ||
            item->ifa_addr->sa_family != AF_INET)
            continue;
        if ((item->ifa_flags & IFF_UP) == 0 || (item->ifa_flags & IFF_LOOPBACK) != 0)
            continue;
        found.push_back({hostOrder(item->ifa_addr), hostOrder(item->ifa_netmask)});
    }
    freeifaddrs(list);
    interfaces.insert(interfaces.end(), found.begin(), found.end());
    return 0;
}

std::optional<uint32_t> parseIPv4(const char* text) {
    in_addr address{};
    if (text == nullptr || inet_aton(text, &address) == 0)
        return std::nullopt;
    return ntohl(address.s_addr);
}

}  // namespace host

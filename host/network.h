// What the host's network stack tells about itself: its IPv4 interfaces and the
// numeric address syntax of its socket library.
//
// Thread safety: both functions may be called from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace host {

// One IPv4 interface: its address and network mask, in host byte order.
struct InterfaceAddress {
    uint32_t address = 0;
    uint32_t mask = 0;
};

// Appends the IPv4 interfaces of this host that are up, loopback interfaces left out,
// in the order the system lists them. 0, or the errno of the failed query (nothing
// appended).
[[nodiscard]] int listInterfaces(std::vector<InterfaceAddress>& interfaces);

// Reads a numeric IPv4 address ("a.b.c.d", each part decimal, octal with a leading 0 or
// hex with 0x; fewer parts fill the last one to the right, as the socket library reads
// them). The address in host byte order, or nothing when the text is not one.
[[nodiscard]] std::optional<uint32_t> parseIPv4(const char* text);

}  // namespace host

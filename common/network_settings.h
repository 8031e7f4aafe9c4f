// NetworkSettings: the four switches of the network settings file ("vxpts.ini" next to
// the executable, section "Settings").
//
// A value switches its key off when it is, ignoring case, "Disable", "0", "Off" or
// "False"; any other value switches it on; an empty or missing value keeps the default.
//
// Thread safety: readNetworkSettings may be called from any thread.
#pragma once

struct NetworkSettings {
    bool dnsLookup = true;           // DNSLookup: off, only numeric addresses and localhost
    bool arpRouteExecution = true;   // ArpRouteExecution: no effect in the service
    bool allowLargeSubnets = false;  // AllowLargeSubnets: off, sendDatagram guards
    bool allowBroadcasts = true;     // AllowBroadcasts
};

// The settings of the INI file at `path` (a missing file gives the defaults).
[[nodiscard]] NetworkSettings readNetworkSettings(const char* path);

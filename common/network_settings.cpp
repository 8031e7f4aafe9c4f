/*
 * Reads each switch as text and turns it into a bool, with the defaults taken from the member
 * initialisers of NetworkSettings.
 */
#include "common/network_settings.h"

#include "common/ini_file.h"
#include "common/lower_case.h"

namespace {

bool readSwitch(const char* key, bool defaultValue, const char* path) {
    char value[128] = {};
    // The empty fallback makes a missing key look like an empty value, and both keep the default.
    if (IniGetString("Settings", key, "", value, sizeof(value), path) == 0)
        return defaultValue;
    // The whole value must match, so "00" or "No" switches the key on.
    for (const char* off : {"Disable", "0", "Off", "False"}) {
        if (equalIgnoringCase(value, off))
            return false;
    }
    return true;
}

}  // namespace

NetworkSettings readNetworkSettings(const char* path) {
    const NetworkSettings defaults;
    NetworkSettings settings;
    settings.dnsLookup = readSwitch("DNSLookup", defaults.dnsLookup, path);
    settings.arpRouteExecution = readSwitch("ArpRouteExecution", defaults.arpRouteExecution, path);
    settings.allowLargeSubnets = readSwitch("AllowLargeSubnets", defaults.allowLargeSubnets, path);
    settings.allowBroadcasts = readSwitch("AllowBroadcasts", defaults.allowBroadcasts, path);
    return settings;
}

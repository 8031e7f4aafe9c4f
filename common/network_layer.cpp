/*
 * Keeps one lock-guarded state for the process and turns host texts into addresses with it. The
 * first start fills the state under the lock and the last stop empties its subnet list; between
 * them other starts and stops only move the count. Resolution tries the cheap forms first, and a
 * name look-up passes the switch and the back-off before it reaches the host's resolver.
 */
#include "common/network_layer.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <new>
#include <optional>
#include <string>

#include "common/foundation.h"
#include "common/lookup_backoff.h"
#include "common/lower_case.h"
#include "common/module_directory.h"
#include "common/path_utils.h"
#include "host/system.h"

namespace {

constexpr uint32_t kNoAddress = 0xFFFFFFFFu;
constexpr uint32_t kLoopback = 0x7F000001u;

// What one started period of the layer holds.
struct LayerState {
    NetworkSettings settings;
    std::vector<Subnet> subnets;
    LookupBackoff backoff;
};

std::mutex& layerLock() {
    static std::mutex lock;
    return lock;
}

LayerState& state() {
    static LayerState layer;
    return layer;
}

// Changed only under layerLock; atomic because isStarted reads it without the lock.
std::atomic<int> useCount{0};

std::vector<Subnet> listSubnets() {
    std::vector<host::InterfaceAddress> interfaces;
    if (host::listInterfaces(interfaces) != 0)
        return {};
    return subnetsOf(interfaces);
}

std::string defaultSettingsPath() {
    const NarrowString directory = ModuleDirectory::narrow();
    // Joining to an empty directory would give the relative path "vxpts.ini", so no path is given
    // instead.
    if (directory.length() == 0)
        return std::string();
    return joinPath(directory.view(), "vxpts.ini").value_or(std::string());
}

// Four runs of decimal digits joined by dots; the runs themselves are checked by the
// numeric reader.
bool isDottedDecimal(const char* text) {
    int dots = 0;
    for (const char* c = text; *c != '\0'; ++c) {
        if (*c == '.') {
            ++dots;
        } else if (*c < '0' || *c > '9') {
            return false;
        }
    }
    return dots == 3;
}

// The look-up of a host name under the DNSLookup switch and the back-off. (A name that
// does not resolve but looks numeric is not looked up again by address: the host's
// resolver already reads every numeric form the socket library knows.)
bool lookUp(const char* name, uint32_t& address) {
    {
        std::lock_guard<std::mutex> hold(layerLock());
        // These refusals come before the back-off is asked, because refuses() may also lower its
        // failure count.
        if (!state().settings.dnsLookup || std::strcmp(name, "192.0.0.192") == 0 ||
            std::strcmp(name, "0.0.0.0") == 0)
            return false;
        if (state().backoff.refuses(name, host::tickCount()))
            return false;
    }
    // The look-up may take long; other threads need not wait for it.
    const host::LookupResult result = host::lookUpHost(name, address);
    std::lock_guard<std::mutex> hold(layerLock());
    // The tick is read again, so the back-off period runs from the end of a slow look-up, not from
    // its start.
    state().backoff.record(result, host::tickCount());
    return result == host::LookupResult::Found;
}

}  // namespace

int NetworkLayer::start() {
    // Building the default path can itself run out of memory, before the other overload's own
    // handler is in force.
    try {
        return start(defaultSettingsPath().c_str());
    } catch (const std::bad_alloc&) {
        return -1;
    }
}

int NetworkLayer::start(const char* settingsPath) {
    std::lock_guard<std::mutex> hold(layerLock());
    // A nested start ignores its settingsPath; the settings of the first start stay in force.
    if (useCount > 0) {
        ++useCount;
        return 0;
    }
    if (FoundationStart() != 0)
        return -1;
    try {
        // Clears the settings and the failure count of an earlier period, which stop() leaves
        // behind.
        state() = LayerState();
        state().settings = readNetworkSettings(settingsPath);
        state().subnets = listSubnets();
    } catch (const std::bad_alloc&) {
        (void)FoundationStop();
        return -1;
    }
    // Set last, so a failure above leaves the count at 0 and the next start tries again from the
    // beginning.
    useCount = 1;
    return 0;
}

int NetworkLayer::stop() {
    std::lock_guard<std::mutex> hold(layerLock());
    if (useCount < 1)
        return -1;
    if (--useCount > 0)
        return 0;
    state().subnets.clear();
    (void)FoundationStop();
    return 0;
}

bool NetworkLayer::isStarted() {
    return useCount > 0;
}

NetworkSettings NetworkLayer::settings() {
    std::lock_guard<std::mutex> hold(layerLock());
    return useCount > 0 ? state().settings : NetworkSettings();
}

std::vector<Subnet> NetworkLayer::localSubnets() {
    std::lock_guard<std::mutex> hold(layerLock());
    if (useCount < 1)
        return {};
    // The listing runs with the lock held, so other users of the state wait for it.
    if (state().subnets.empty())
        state().subnets = listSubnets();
    return state().subnets;
}

uint32_t parseAddress(const char* text) {
    if (!NetworkLayer::isStarted())
        return kNoAddress;
    return host::parseIPv4(text).value_or(kNoAddress);
}

int resolveAddress(const char* host, uint16_t port, host::Endpoint& address) {
    address = host::Endpoint();
    if (!NetworkLayer::isStarted() || host == nullptr)
        return -1;
    // A text of this shape is settled here: when the numeric reader refuses it, no name look-up
    // follows.
    if (isDottedDecimal(host)) {
        const std::optional<uint32_t> numeric = host::parseIPv4(host);
        if (!numeric)
            return -1;
        address.address = *numeric;
    } else if (equalIgnoringCase(host, "localhost")) {
        address.address = kLoopback;
    } else if (!lookUp(host, address.address)) {
        return -1;
    }
    address.port = port;
    return 0;
}

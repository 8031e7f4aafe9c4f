// NetworkLayer: the process-wide state every socket user shares, and the resolution of
// host texts to addresses.
//
// The layer is use-counted: the first start takes a use of the foundation, reads the
// network settings and lists the local networks; nested starts and stops only move the
// count; the last stop drops the list and gives the foundation's use back. The settings
// and the look-up back-off belong to one started period (a run starts the layer once).
// While the layer is not started every socket operation of the layer fails with -1,
// parseAddress answers 255.255.255.255 and no address counts as local.
//
// Addresses are in host byte order throughout.
//
// Thread safety: all functions may be called from any thread.
#pragma once

#include <cstdint>
#include <vector>

#include "common/local_networks.h"
#include "common/network_settings.h"
#include "host/network.h"

class NetworkLayer {
  public:
    NetworkLayer() = delete;

    // Takes one use; the first reads the settings from "vxpts.ini" in ModuleDirectory.
    // 0, or -1 when the foundation does not start (the layer stays stopped).
    [[nodiscard]] static int start();
    // The same, with the settings read from the INI file at `settingsPath`.
    [[nodiscard]] static int start(const char* settingsPath);
    // Gives one use back: 0, or -1 when the layer is not started.
    static int stop();

    [[nodiscard]] static bool isStarted();
    // The settings read at the first start (the defaults when not started).
    [[nodiscard]] static NetworkSettings settings();
    // The subnets of the local interfaces; listed again when the last attempt found
    // none. Empty when not started.
    [[nodiscard]] static std::vector<Subnet> localSubnets();
};

// The address of a numeric text (the socket library's forms: "10.1.2.3", "10.1", ...);
// 255.255.255.255 for any other text and while the layer is not started.
[[nodiscard]] uint32_t parseAddress(const char* text);

// The address of `host` with `port`: four dot-separated decimal numbers are read as they
// are, "localhost" (any case) is 127.0.0.1, any other text is looked up by name when
// the DNSLookup switch allows it and the look-up back-off does not refuse it.
// 0 with `address` filled; -1 when the text does not resolve or the layer is not
// started.
[[nodiscard]] int resolveAddress(const char* host, uint16_t port, host::Endpoint& address);

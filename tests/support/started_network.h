// Test support: the network layer started for the life of an object.
// Thread safety: for test bodies; the layer is process-wide.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "common/network_layer.h"

namespace test_support {

// Starts the NetworkLayer with the settings of the INI file at `settingsPath` (none:
// the defaults) and stops it again.
class StartedNetwork {
  public:
    explicit StartedNetwork(const std::string& settingsPath = std::string()) {
        EXPECT_EQ(NetworkLayer::start(settingsPath.c_str()), 0);
    }
    ~StartedNetwork() { EXPECT_EQ(NetworkLayer::stop(), 0); }
    StartedNetwork(const StartedNetwork&) = delete;
    StartedNetwork& operator=(const StartedNetwork&) = delete;
};

}  // namespace test_support

// LookupBackoff: keeps a broken name service from stalling every operation.
//
// A look-up that fails for an unusual reason (not one of the ordinary "not found" kinds)
// is counted; while the count is above 0 every look-up fails at once, except of the text
// "127.0.0.1". Once a minute has passed since the last counted failure, each look-up
// that comes lowers the count by one. A look-up that succeeds or fails in the ordinary
// way clears the count.
//
// Thread safety: none; the owner serialises the calls.
#pragma once

#include <cstdint>

#include "host/network.h"

class LookupBackoff {
  public:
    static constexpr uint32_t kPeriodMilliseconds = 60000;

    // Whether a look-up of `host` at tick `now` (milliseconds) must fail without asking.
    [[nodiscard]] bool refuses(const char* host, uint32_t now);
    // Counts the outcome of a look-up made at tick `now`.
    void record(host::LookupResult result, uint32_t now);

  private:
    int failures_ = 0;
    uint32_t lastFailure_ = 0;
};

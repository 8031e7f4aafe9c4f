#include "common/lookup_backoff.h"

#include <cstring>

bool LookupBackoff::refuses(const char* host, uint32_t now) {
    // Unsigned difference: right across a wrap of the tick count.
    if (failures_ > 0 && now - lastFailure_ >= kPeriodMilliseconds)
        --failures_;
    return failures_ > 0 && std::strcmp(host, "127.0.0.1") != 0;
}

void LookupBackoff::record(host::LookupResult result, uint32_t now) {
    if (result != host::LookupResult::Failed) {
        failures_ = 0;
        return;
    }
    ++failures_;
    lastFailure_ = now;
}

// VersionRecord: the version a server reports about itself.
//
// Thread safety: a plain value.
#pragma once

#include <cstdint>

struct VersionRecord {
    int32_t size = 20;  // of the record, as it was laid out: five 32-bit numbers
    int32_t major = 0;
    int32_t minor = 0;
    int32_t build = 0;
    int32_t revision = 0;
};

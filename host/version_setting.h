// The host version given by $VXQKRT_WINVER ("nt-4.0", "nt-5.1", "9x-95", "9x-98",
// "9x-me"; any other value is an unknown platform, platformId 0), so that tests can play
// other hosts.
// Thread safety: reads the environment only.
#pragma once

#include "host/system.h"

namespace host {

// True with `info` set when $VXQKRT_WINVER is set and not empty.
[[nodiscard]] bool versionFromSetting(VersionInfo& info);

}  // namespace host

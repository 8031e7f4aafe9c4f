// The process-wide paths that the entry prepares before it runs anything.
//
// DaemonIniPath is "vxqkrtd.ini" next to the executable, in wide text and as an ANSI
// copy (what the settings readers take).
// Thread safety: prepared once by the entry on the main thread, read-only afterwards.
#pragma once

#include "common/wide_string.h"

// Builds the paths from the executable's directory. Answers false when they cannot be
// built (the paths are then empty).
bool prepareDaemonPaths();

const WideString& DaemonIniPath();
const char* DaemonIniPathAnsi();

// What each platform decides when a Windows path is mapped to a host path (paths.h):
// where on the host the path's components start. paths.cpp does the rest, the same on
// every host: it splits the path at its drive and appends the resolved components.
//
// Thread safety: as paths.h.
#pragma once

#include <string>

#include "host/windows_path.h"

namespace host {

// The separator of host paths.
extern const char kHostSeparator;

// The start of a host path.
struct HostStart {
    std::string prefix;    // what the components follow: "/", a drive's directory, "" ...
    bool rooted = false;   // whether ".." stops at the prefix (it is its own parent)
    bool onDrive = false;  // whether the prefix is the directory of a drive A:-Y:
};

// Where the components of `path` start on this host.
HostStart hostStart(const windows_path::DrivePath& path);

}  // namespace host

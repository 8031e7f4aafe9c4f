// The mapping of Windows paths to host paths that every platform shares; where a path
// starts on the host is the platform's own (path_mapping.h).
#include "host/paths.h"

#include <utility>

#include "host/path_mapping.h"
#include "host/text_encoding.h"
#include "host/windows_path.h"

namespace host {

bool toHostPath(std::string_view windowsPath, std::string& hostPath, bool& driveRoot) {
    windows_path::DrivePath path;
    if (!windows_path::splitDrive(windowsPath, path))
        return false;
    HostStart start = hostStart(path);
    const size_t components =
        windows_path::appendResolved(path.rest, kHostSeparator, start.rooted, start.prefix);
    driveRoot = start.onDrive && components == 0;
    hostPath = std::move(start.prefix);
    return true;
}

bool toHostPath(std::u16string_view windowsPath, std::string& hostPath) {
    bool driveRoot = false;
    return toHostPath(std::string_view(wideToAnsi(windowsPath)), hostPath, driveRoot);
}

bool toHostPath(std::string_view windowsPath, std::string& hostPath) {
    bool driveRoot = false;
    return toHostPath(windowsPath, hostPath, driveRoot);
}

bool toHostPath(std::u16string_view windowsPath, std::string& hostPath, bool& driveRoot) {
    return toHostPath(std::string_view(wideToAnsi(windowsPath)), hostPath, driveRoot);
}

}  // namespace host

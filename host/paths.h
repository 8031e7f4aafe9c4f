// The Windows namespace of the emulated machine and its place on the host.
//
// Drive X: lives in the host directory $VXQKRT_ROOT/drive_x. Drive C: always exists
// (drive_c is created on first use); another drive exists only when its directory does,
// and nothing here creates it. Z: and rooted paths without a drive are the host's own root, so
// every host file is reachable; relative paths stay relative to the working directory. UNC paths
// are not supported. Backslashes and slashes both separate components.
//
// Thread safety: all functions may be called from any thread.
#pragma once

#include <string>
#include <string_view>

namespace host {

// The host directory that holds the emulated machine: $VXQKRT_ROOT, else
// /var/lib/vxqkrt for root, else $HOME/.local/share/vxqkrt.
std::string rootDirectory();

// Maps a Windows path (UTF-16 or UTF-8) to a host path (UTF-8). Answers false for a
// path that has no host form (UNC paths, drive letters outside A-Z).
//
// "." and ".." are resolved on the Windows path, as Windows resolves full paths: ".."
// takes away the component before it and is dropped at the root of a drive, of Z: or of
// a rooted path ("C:\..\..\etc" is C:\etc), so a drive path never leaves its drive
// directory; a relative path keeps the leading ".." that it cannot resolve.
[[nodiscard]] bool toHostPath(std::u16string_view windowsPath, std::string& hostPath);
[[nodiscard]] bool toHostPath(std::string_view windowsPath, std::string& hostPath);
// As above; `driveRoot` tells whether the path names a drive A:-Y: itself ("D:", "D:\",
// "D:\a\.."), whose directory the file functions never create, remove or replace.
[[nodiscard]] bool toHostPath(std::u16string_view windowsPath, std::string& hostPath,
                              bool& driveRoot);
[[nodiscard]] bool toHostPath(std::string_view windowsPath, std::string& hostPath, bool& driveRoot);

// The form in which the host finds the file `windowsPath` names, for telling paths apart:
// paths with equal forms name the same file (links aside), whatever their spelling (drive
// letter case, "." and ".." segments, repeated or trailing separators, a drive reached
// through Z:). A path with no host form is answered as written, in UTF-8.
std::string comparablePath(std::u16string_view windowsPath);

// Maps a host path back: X:\... for a path under a drive directory of the root,
// Z:\... for any other absolute path; a relative path keeps its form with
// backslashes.
std::u16string toWindowsPath(std::string_view hostPath);

// The Windows directory: C:\WINDOWS, or the Windows form of $WINDIR when set.
std::u16string windowsDirectory();

// The directory for files derived from others, which anyone may delete at any time
// (indexes): $VXQKRT_ROOT/cache on this host, outside the emulated drives, in Windows
// form. It need not exist yet.
std::u16string cacheDirectory();

// The full Windows path of the running executable.
std::u16string moduleFileName();

// The process's working directory in Windows form.
std::u16string currentDirectory();

// The directory for temporary files, in Windows form: $TMP when it names an existing
// directory, else $TMPDIR when it does, else `preferred` when it is given and exists,
// else the host's /tmp.
std::u16string temporaryDirectory(std::u16string_view preferred);

}  // namespace host

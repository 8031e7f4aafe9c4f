// Windows paths on Windows: the drives are the real ones, unless $VXQKRT_ROOT names a
// directory that stands in for the machine (as a Wine prefix does), whose drive_x
// folders are then the drives A:-Y:. Z: always stays the real Z:.
#include <windows.h>

#include <mutex>
#include <string>

#include "host/path_mapping.h"
#include "host/paths.h"
#include "host/system.h"
#include "host/text_encoding.h"
#include "host/win32/win32_text.h"
#include "host/windows_path.h"

namespace host {
namespace {

namespace wp = windows_path;

std::string normalizedRoot() {
    const std::string root = rootDirectory();
    if (root.empty())
        return root;
    const std::string_view drive = wp::drivePart(root);
    std::string out(drive);
    if (!drive.empty() || wp::isSeparator(root[0]))
        out += '\\';
    wp::appendResolved(std::string_view(root).substr(drive.size()), '\\', true, out);
    return wp::withoutTrailingSeparators(out);
}

// Expects a lower-case `letter`; toWindowsPath looks for the same "\drive_" to reverse this
// mapping.
std::string driveDirectory(const std::string& root, char letter) {
    return root + "\\drive_" + letter;
}

void makeDirectories(const std::string& directory) {
    // Starts behind "C:\" and creates each longer prefix in turn, since CreateDirectoryW makes
    // only the last level. For "C:\a\b" that is "C:\a" at i = 4 and "C:\a\b" at i = 6. Levels that
    // already exist just fail, and the result is ignored because ensureDirectory looks again
    // afterwards.
    for (size_t i = 3; i <= directory.size(); ++i) {
        if (i == directory.size() || directory[i] == '\\')
            CreateDirectoryW(win32::widen(directory.substr(0, i)).c_str(), nullptr);
    }
}

// Every path on C: is mapped through here; the directory last made is remembered.
void ensureDirectory(const std::string& directory) {
    static std::mutex guard;
    static std::string known;
    std::lock_guard<std::mutex> hold(guard);
    // Spares the file system query on repeated calls. A directory removed after it was remembered
    // is not noticed here.
    if (directory == known)
        return;
    if (GetFileAttributesW(win32::widen(directory).c_str()) == INVALID_FILE_ATTRIBUTES) {
        makeDirectories(directory);
        // A directory that could not be made is not remembered, so the next call tries again.
        if (GetFileAttributesW(win32::widen(directory).c_str()) == INVALID_FILE_ATTRIBUTES)
            return;
    }
    known = directory;
}

bool equalIgnoringAsciiCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (wp::lowerLetter(a[i]) != wp::lowerLetter(b[i]))
            return false;
    }
    return true;
}

// Whether drive `drive` and `rest` name the stand-in machine's directory itself or a
// path inside it: that is a host path already (the tests' own files live there).
bool insideRoot(char drive, std::string_view rest, const std::string& root) {
    const std::string normalized = wp::withoutTrailingSeparators(wp::fullPath(drive, rest));
    return normalized.size() >= root.size() &&
           equalIgnoringAsciiCase(std::string_view(normalized).substr(0, root.size()), root) &&
           (normalized.size() == root.size() || normalized[root.size()] == '\\');
}

// Runs a call that answers the length without the terminator on success, or the size it needs when
// the buffer is too small. Failure gives an empty string.
std::wstring systemText(DWORD (*call)(DWORD, LPWSTR)) {
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = call(static_cast<DWORD>(buffer.size()), buffer.data());
        if (length == 0)
            return {};
        if (length < buffer.size()) {
            buffer.resize(length);
            return buffer;
        }
        // Loops instead of trusting the second call, because the value can grow between the two
        // calls.
        buffer.resize(length + 1);
    }
}

}  // namespace

std::string rootDirectory() {
    const auto root = environmentVariable("VXQKRT_ROOT");
    return root ? *root : std::string();
}

const char kHostSeparator = '\\';

HostStart hostStart(const wp::DrivePath& path) {
    if (path.letter == 0)
        return {path.rooted ? "\\" : "", path.rooted, false};
    // The current directory of a drive is its root.
    const std::string root = normalizedRoot();
    if (root.empty() || path.letter == 'z' || insideRoot(path.letter, path.rest, root))
        return {{wp::upperLetter(path.letter), ':', '\\'}, true, true};
    std::string directory = driveDirectory(root, path.letter);
    if (path.letter == 'c')
        ensureDirectory(directory);
    return {std::move(directory), true, true};
}

std::string comparablePath(std::u16string_view windowsPath) {
    std::string hostPath;
    if (!toHostPath(windowsPath, hostPath))
        return wideToAnsi(windowsPath);
    // Names differing only in case name the same file.
    std::wstring wide = win32::widen(wp::withoutTrailingSeparators(std::move(hostPath)));
    CharLowerBuffW(wide.data(), static_cast<DWORD>(wide.size()));
    return win32::narrow(wide);
}

std::u16string toWindowsPath(std::string_view hostPath) {
    const char drive = wp::driveLetter(hostPath);
    if (drive == 0) {
        std::string out = !hostPath.empty() && wp::isSeparator(hostPath[0]) ? "\\" : "";
        wp::appendResolved(hostPath, '\\', !out.empty(), out);
        return ansiToWide(out);
    }
    const std::string normalized = wp::fullPath(drive, hostPath.substr(2));
    const std::string root = normalizedRoot();
    if (!root.empty()) {
        const std::string prefix = root + "\\drive_";
        const bool below = normalized.size() > prefix.size() &&
                           equalIgnoringAsciiCase(normalized.substr(0, prefix.size()), prefix);
        if (below) {
            const char letter = wp::lowerLetter(normalized[prefix.size()]);
            const std::string rest = normalized.substr(prefix.size() + 1);
            if (letter >= 'a' && letter < 'z' && (rest.empty() || rest[0] == '\\'))
                return ansiToWide(wp::fullPath(letter, rest));
        }
    }
    return ansiToWide(normalized);
}

// Windows itself sets WINDIR to its directory; a stand-in machine may set its own.
std::u16string windowsDirectory() {
    if (const auto windir = environmentVariable("WINDIR"); windir && !windir->empty())
        return ansiToWide(*windir);
    const std::wstring system = systemText(
        [](DWORD size, LPWSTR buffer) -> DWORD { return GetWindowsDirectoryW(buffer, size); });
    return system.empty() ? u"C:\\WINDOWS" : ansiToWide(win32::narrow(system));
}

// Answers a Windows path and does not create the directory.
std::u16string cacheDirectory() {
    const std::string root = normalizedRoot();
    if (!root.empty())
        return toWindowsPath(root + "\\cache");
    // Beside the Windows directory's own caches, outside the user profiles.
    const auto data = environmentVariable("ProgramData");
    if (data && !data->empty())
        return toWindowsPath(*data + "\\vxqkrt\\cache");
    return windowsDirectory() + u"\\Temp\\vxqkrt";
}

std::u16string moduleFileName() {
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length =
            GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (length == 0)
            return {};
        if (length < buffer.size()) {
            buffer.resize(length);
            return toWindowsPath(win32::narrow(buffer));
        }
        buffer.resize(buffer.size() * 2);
    }
}

std::u16string currentDirectory() {
    const std::wstring here = systemText(
        [](DWORD size, LPWSTR buffer) -> DWORD { return GetCurrentDirectoryW(size, buffer); });
    return toWindowsPath(win32::narrow(here));
}

// The environment goes first, in the order of the list, then `preferred`, then Temp below the
// Windows directory, which is returned without checking that it exists.
std::u16string temporaryDirectory(std::u16string_view preferred) {
    // Candidates are read as Windows paths and tested at their mapped place. A file with that name
    // does not count, nor does a path toHostPath refuses.
    auto existingDirectory = [](const std::string& candidate, std::string& hostPath) {
        if (candidate.empty() || !toHostPath(std::string_view(candidate), hostPath))
            return false;
        const DWORD attributes = GetFileAttributesW(win32::widen(hostPath).c_str());
        return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
    };
    std::string hostPath;
    for (const char* name : {"TMP", "TMPDIR", "TEMP"}) {
        if (auto value = environmentVariable(name); value && existingDirectory(*value, hostPath))
            return toWindowsPath(hostPath);
    }
    if (existingDirectory(wideToAnsi(preferred), hostPath))
        return toWindowsPath(hostPath);
    return windowsDirectory() + u"\\Temp";
}

}  // namespace host

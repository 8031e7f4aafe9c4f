// Windows paths on Windows: the drives are the real ones, unless $VXQKRT_ROOT names a
// directory that stands in for the machine (as a Wine prefix does), whose drive_x
// folders are then the drives A:-Y:. Z: always stays the real Z:.
#include <windows.h>

#include <mutex>
#include <vector>

#include "host/paths.h"
#include "host/system.h"
#include "host/text_encoding.h"
#include "host/win32/win32_text.h"

namespace host {
namespace {

// Both slash kinds count on input; appendComponents writes only backslashes, so later code can
// test for '\\' alone.
bool isSeparator(char c) {
    return c == '\\' || c == '/';
}

bool isAsciiLetter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Changes ASCII letters only, independent of the locale; other bytes pass through unchanged.
char toLower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

char toUpper(char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

// Appends the components of `path` to `out` with backslashes, resolved lexically as
// Windows resolves full paths: empty components and "." vanish, ".." takes away the
// component before it and is dropped at the root of a `rooted` path; a relative path
// keeps the ".." it cannot resolve and becomes "." when nothing is left. A trailing
// separator is kept once. Answers the number of components appended.
size_t appendComponents(std::string_view path, bool rooted, std::string& out) {
    std::vector<std::string_view> components;
    // Counts the leading ".." entries of a relative path. They sit at the front of the list and a
    // later ".." must not remove them: "..\..\a" keeps both, while "a\..\..\b" becomes "..\b".
    size_t kept = 0;
    // Tells an empty path, which appends nothing, from one whose components cancelled out: ""
    // stays empty, but "a\.." becomes ".".
    bool any = false;
    size_t start = 0;
    while (start < path.size()) {
        size_t end = start;
        while (end < path.size() && !isSeparator(path[end]))
            ++end;
        const std::string_view component = path.substr(start, end - start);
        any = any || !component.empty();
        if (component == "..") {
            // Only ordinary components above the kept ".." entries can be taken away. The list
            // starts empty on each call, so ".." never eats into what `out` already held, such as
            // a drive folder.
            if (components.size() > kept) {
                components.pop_back();
            } else if (!rooted) {
                components.push_back(component);
                ++kept;
            }
        } else if (!component.empty() && component != ".") {
            components.push_back(component);
        }
        // Steps over the separator. At the last component this passes the end of the path, which
        // ends the loop.
        start = end + 1;
    }
    if (components.empty() && any && !rooted)
        components.push_back(".");
    for (const std::string_view component : components) {
        // Adds a separator only where one is missing, so `out` may come in as "C:\", as
        // "C:\pfx\drive_c" or empty.
        if (!out.empty() && out.back() != '\\')
            out += '\\';
        out.append(component);
    }
    // Tied to having components, so a bare root does not get a second backslash.
    if (!components.empty() && isSeparator(path.back()))
        out += '\\';
    return components.size();
}

// Stops at "\" and at "C:\", because without its backslash "C:" would no longer name the root of
// the drive. Expects backslashes only.
std::string withoutTrailingSeparators(std::string path) {
    while (path.size() > 1 && path.back() == '\\' && path[path.size() - 2] != ':')
        path.pop_back();
    return path;
}

std::string normalizedRoot() {
    std::string root = rootDirectory();
    if (root.empty())
        return root;
    std::string out;
    const bool drive = root.size() >= 2 && root[1] == ':';
    if (drive) {
        out = root.substr(0, 2);
        out += '\\';
        // The drive is already in `out`, so only the part after the colon goes through the
        // component splitter.
        root.erase(0, 2);
    } else if (isSeparator(root[0])) {
        out = "\\";
    }
    appendComponents(root, true, out);
    return withoutTrailingSeparators(out);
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
        if (toLower(a[i]) != toLower(b[i]))
            return false;
    }
    return true;
}

// Whether drive `drive` and `rest` name the stand-in machine's directory itself or a
// path inside it: that is a host path already (the tests' own files live there).
bool insideRoot(char drive, std::string_view rest, const std::string& root) {
    // The path is normalized the same way as the root, so that "c:/pfx/x/../y" compares as
    // "C:\pfx\y".
    std::string normalized{toUpper(drive), ':', '\\'};
    appendComponents(rest, true, normalized);
    normalized = withoutTrailingSeparators(normalized);
    // The character behind the matching prefix must be a separator or the end. With the root
    // "C:\pfx", "C:\pfx\a" is inside but "C:\pfx2" is not.
    return normalized.size() >= root.size() &&
           equalIgnoringAsciiCase(std::string_view(normalized).substr(0, root.size()), root) &&
           (normalized.size() == root.size() || normalized[root.size()] == '\\');
}

// Builds the Windows path from a drive letter in either case and the text behind "drive_x"; an
// empty `rest` gives the root, such as "C:\".
std::u16string windowsForm(char drive, std::string_view rest) {
    std::string out{toUpper(drive), ':', '\\'};
    std::string tail;
    appendComponents(rest, true, tail);
    return ansiToWide(out + tail);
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

bool toHostPath(std::u16string_view windowsPath, std::string& hostPath) {
    bool driveRoot = false;
    // The converted string is a temporary that lives until the call returns, long enough for the
    // view made of it.
    return toHostPath(std::string_view(wideToAnsi(windowsPath)), hostPath, driveRoot);
}

bool toHostPath(std::string_view windowsPath, std::string& hostPath) {
    bool driveRoot = false;
    return toHostPath(windowsPath, hostPath, driveRoot);
}

bool toHostPath(std::u16string_view windowsPath, std::string& hostPath, bool& driveRoot) {
    return toHostPath(std::string_view(wideToAnsi(windowsPath)), hostPath, driveRoot);
}

// The overload that does the work; the others convert their text and come here. On false,
// `hostPath` and `driveRoot` are left as they were. With the root "C:\pfx", "c:/Temp/../x" becomes
// "C:\pfx\drive_c\x". Relative paths stay relative, and an empty path succeeds with an empty
// result.
bool toHostPath(std::string_view windowsPath, std::string& hostPath, bool& driveRoot) {
    std::string_view path = windowsPath;
    if (path.size() >= 2 && isSeparator(path[0]) && isSeparator(path[1]))
        return false;  // UNC
    std::string out;
    bool rooted = false;
    bool onDrive = false;
    if (path.size() >= 2 && path[1] == ':') {
        if (!isAsciiLetter(path[0]))
            return false;
        const char drive = toLower(path[0]);
        path.remove_prefix(2);
        const std::string root = normalizedRoot();
        // These paths keep their drive. The check for paths inside the root also keeps a path that
        // is already mapped from being mapped a second time.
        if (root.empty() || drive == 'z' || insideRoot(drive, path, root)) {
            out = {toUpper(drive), ':', '\\'};
        } else {
            out = driveDirectory(root, drive);
            // Only C: is made on demand; the folder of another drive is not created here.
            if (drive == 'c')
                ensureDirectory(out);
        }
        // The current directory of a drive is its root.
        rooted = onDrive = true;
    } else if (!path.empty() && isSeparator(path[0])) {
        out = "\\";
        rooted = true;
    }
    const size_t components = appendComponents(path, rooted, out);
    // True for "C:", "C:\" and "C:\a\..", where nothing is left below the drive; a bare "\" does
    // not count, as it names no drive.
    driveRoot = onDrive && components == 0;
    hostPath = std::move(out);
    return true;
}

// A key for comparing paths, not for opening them: "C:\Dir\" and "c:/dir" give the same text. A
// path that toHostPath refuses comes back converted but otherwise unchanged, with its case kept.
std::string comparablePath(std::u16string_view windowsPath) {
    std::string hostPath;
    if (!toHostPath(windowsPath, hostPath))
        return wideToAnsi(windowsPath);
    // Names differing only in case name the same file.
    std::wstring wide = win32::widen(withoutTrailingSeparators(std::move(hostPath)));
    // Works on wide text so that letters beyond ASCII are lowered too.
    CharLowerBuffW(wide.data(), static_cast<DWORD>(wide.size()));
    return win32::narrow(wide);
}

// The reverse of toHostPath. With the root "C:\pfx", "C:\pfx\drive_c\x" becomes "C:\x". A host
// path outside the drive folders is only normalized and keeps its real drive letter.
std::u16string toWindowsPath(std::string_view hostPath) {
    const bool drive = hostPath.size() >= 2 && hostPath[1] == ':' && isAsciiLetter(hostPath[0]);
    // Without a drive letter no drive folder can be recognized, so the path is only cleaned up,
    // rooted when it starts with a separator.
    if (!drive) {
        std::string out = !hostPath.empty() && isSeparator(hostPath[0]) ? "\\" : "";
        appendComponents(hostPath, !out.empty(), out);
        return ansiToWide(out);
    }
    std::string normalized{toUpper(hostPath[0]), ':', '\\'};
    appendComponents(hostPath.substr(2), true, normalized);
    const std::string root = normalizedRoot();
    if (!root.empty()) {
        const std::string prefix = root + "\\drive_";
        // Strictly longer, so that a letter is sure to follow the prefix.
        const bool below = normalized.size() > prefix.size() &&
                           equalIgnoringAsciiCase(normalized.substr(0, prefix.size()), prefix);
        if (below) {
            const char letter = toLower(normalized[prefix.size()]);
            const std::string rest = normalized.substr(prefix.size() + 1);
            // The letter must be the whole rest of the folder name: "drive_c\x" matches,
            // "drive_cd" does not. Z is left out because toHostPath never maps it to a folder.
            if (letter >= 'a' && letter < 'z' && (rest.empty() || rest[0] == '\\'))
                return windowsForm(letter, rest);
        }
    }
    return ansiToWide(normalized);
}

// Windows itself sets WINDIR to its directory; a stand-in machine may set its own.
std::u16string windowsDirectory() {
    if (const auto windir = environmentVariable("WINDIR"); windir && !windir->empty())
        return ansiToWide(*windir);
    // GetWindowsDirectoryW takes the buffer before the size, so the lambda swaps them into the
    // order systemText uses.
    const std::wstring system =
        systemText([](DWORD size, LPWSTR buffer) -> DWORD { return GetWindowsDirectoryW(buffer, size); });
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
        const DWORD length = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (length == 0)
            return {};
        if (length < buffer.size()) {
            buffer.resize(length);
            return toWindowsPath(win32::narrow(buffer));
        }
        // GetModuleFileNameW cuts the name short and answers the buffer size, not the size it
        // needs, so systemText cannot serve here and the buffer is doubled until the name fits.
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

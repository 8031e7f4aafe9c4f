// Windows paths of the emulated machine mapped onto the host's directory tree.
#include <limits.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <vector>

#include "host/path_mapping.h"
#include "host/paths.h"
#include "host/system.h"
#include "host/text_encoding.h"
#include "host/windows_path.h"

namespace host {
namespace {

namespace wp = windows_path;

std::string withoutTrailingSlashes(std::string path) {
    while (path.size() > 1 && path.back() == '/') {
        path.pop_back();
    }
    return path;
}

std::string homeDirectory() {
    if (auto home = environmentVariable("HOME"); home && !home->empty()) {
        return *home;
    }
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 &&
        found != nullptr && found->pw_dir != nullptr) {
        return found->pw_dir;
    }
    return "/";
}

std::string driveDirectory(const std::string& root, char letter) {
    std::string directory = withoutTrailingSlashes(root);
    if (directory != "/") {
        directory += '/';
    }
    directory += "drive_";
    directory += letter;
    return directory;
}

// Creates `directory` and its missing parents; losing a race to another creator is fine.
void makeDirectories(const std::string& directory) {
    for (size_t i = 1; i <= directory.size(); ++i) {
        if (i == directory.size() || directory[i] == '/') {
            const std::string prefix = directory.substr(0, i);
            if (::mkdir(prefix.c_str(), 0777) != 0 && errno != EEXIST) {
                return;
            }
        }
    }
}

// Every path on C: is mapped through here, so the directory last found or made is
// remembered rather than looked up again for each path.
void ensureDirectory(const std::string& directory) {
    static std::mutex guard;
    static std::string known;
    std::lock_guard<std::mutex> hold(guard);
    if (directory == known)
        return;
    struct stat info {};
    if (::stat(directory.c_str(), &info) != 0) {
        makeDirectories(directory);
        if (::stat(directory.c_str(), &info) != 0)
            return;
    }
    known = directory;
}

// The part of `path` below the drive directory `drive` of `root`, or nothing.
std::optional<std::string_view> belowDrive(std::string_view path, std::string_view root,
                                           char letter) {
    std::string prefix = driveDirectory(std::string(root), letter);
    if (path.substr(0, prefix.size()) != prefix) {
        return std::nullopt;
    }
    std::string_view rest = path.substr(prefix.size());
    if (!rest.empty() && rest.front() != '/') {
        return std::nullopt;
    }
    return rest;
}

// Normalized absolute forms of the root under which drive directories are recognized:
// the root as configured and, when it differs, as the kernel resolves it (getcwd and
// /proc/self/exe answer resolved paths).
std::vector<std::string> rootForms() {
    std::vector<std::string> forms;
    std::string lexical = "/";
    wp::appendResolved(rootDirectory(), '/', true, lexical);
    lexical = withoutTrailingSlashes(lexical);
    forms.push_back(lexical);
    char resolved[PATH_MAX];
    if (::realpath(lexical.c_str(), resolved) != nullptr && lexical != resolved) {
        forms.emplace_back(resolved);
    }
    return forms;
}

}  // namespace

std::string rootDirectory() {
    if (auto root = environmentVariable("VXQKRT_ROOT"); root && !root->empty()) {
        return *root;
    }
    if (::geteuid() == 0) {
        return "/var/lib/vxqkrt";
    }
    return withoutTrailingSlashes(homeDirectory()) + "/.local/share/vxqkrt";
}

namespace {

// The host directory of drive `letter` of the machine in use. Every path on a drive is
// mapped through here, so the answer for a set VXQKRT_ROOT is kept while it reads the
// same; without it, the root is worked out each time.
std::string driveDirectoryOf(char letter) {
    const char* root = std::getenv("VXQKRT_ROOT");
    if (root == nullptr || *root == '\0')
        return driveDirectory(rootDirectory(), letter);
    thread_local std::string lastRoot;
    thread_local char lastLetter = 0;
    thread_local std::string lastDirectory;
    if (letter != lastLetter || lastRoot != root) {
        lastDirectory = driveDirectory(root, letter);
        lastRoot = root;
        lastLetter = letter;
    }
    return lastDirectory;
}

}  // namespace

const char kHostSeparator = '/';

HostStart hostStart(const wp::DrivePath& path) {
    if (path.letter == 'z') {
        // Z: is the host's root; "Z:a" is relative to the current directory of Z:,
        // which is the working directory.
        return {path.rooted ? "/" : path.rest.empty() ? "." : "", path.rooted, false};
    }
    if (path.letter != 0) {
        // The current directory of every other drive is its root.
        std::string directory = driveDirectoryOf(path.letter);
        // Only C: comes into being on use; another drive exists when someone made
        // its directory, and mapping must not make it.
        if (path.letter == 'c') {
            ensureDirectory(directory);
        }
        return {std::move(directory), true, true};
    }
    return {path.rooted ? "/" : "", path.rooted, false};
}

std::string comparablePath(std::u16string_view windowsPath) {
    std::string hostPath;
    if (!toHostPath(windowsPath, hostPath)) {
        return wideToAnsi(windowsPath);
    }
    return withoutTrailingSlashes(std::move(hostPath));
}

std::u16string toWindowsPath(std::string_view hostPath) {
    if (hostPath.empty() || hostPath[0] != '/') {
        std::string relative;
        wp::appendResolved(hostPath, '\\', false, relative);
        return ansiToWide(relative);
    }
    std::string normalized = "/";
    wp::appendResolved(hostPath, '/', true, normalized);
    // Drive Z is the host's root itself; its directory under the root stays a host path.
    for (const std::string& root : rootForms()) {
        for (char letter = 'a'; letter < 'z'; ++letter) {
            if (auto rest = belowDrive(normalized, root, letter)) {
                return ansiToWide(wp::fullPath(letter, *rest));
            }
        }
    }
    return ansiToWide(wp::fullPath('z', normalized));
}

std::u16string windowsDirectory() {
    const auto windir = environmentVariable("WINDIR");
    if (!windir || windir->empty()) {
        return u"C:\\WINDOWS";
    }
    const std::string& value = *windir;
    const bool windowsShaped =
        !wp::drivePart(value).empty() || value.find('\\') != std::string::npos;
    return windowsShaped ? ansiToWide(value) : toWindowsPath(value);
}

std::u16string cacheDirectory() {
    return toWindowsPath(rootDirectory() + "/cache");
}

std::u16string moduleFileName() {
    std::vector<char> buffer(PATH_MAX);
    for (;;) {
        const ssize_t length = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
        if (length < 0) {
            return {};
        }
        if (static_cast<size_t>(length) < buffer.size()) {
            return toWindowsPath(std::string_view(buffer.data(), static_cast<size_t>(length)));
        }
        buffer.resize(buffer.size() * 2);
    }
}

std::u16string currentDirectory() {
    std::vector<char> buffer(PATH_MAX);
    while (::getcwd(buffer.data(), buffer.size()) == nullptr) {
        if (errno != ERANGE) {
            return {};
        }
        buffer.resize(buffer.size() * 2);
    }
    return toWindowsPath(buffer.data());
}

std::u16string temporaryDirectory(std::u16string_view preferred) {
    // Each candidate may be given in Windows or host form; both map to the host.
    auto existingDirectory = [](const std::string& candidate, std::string& hostPath) {
        struct stat info {};
        return !candidate.empty() && toHostPath(std::string_view(candidate), hostPath) &&
               ::stat(hostPath.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
    };
    std::string hostPath;
    for (const char* name : {"TMP", "TMPDIR"}) {
        if (auto value = environmentVariable(name); value && existingDirectory(*value, hostPath)) {
            return toWindowsPath(hostPath);
        }
    }
    if (existingDirectory(wideToAnsi(preferred), hostPath)) {
        return toWindowsPath(hostPath);
    }
    return toWindowsPath("/tmp");
}

}  // namespace host

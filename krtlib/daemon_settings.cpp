#include "krtlib/daemon_settings.h"

#include <string>
#include <utility>

#include "common/base64.h"
#include "common/ini_file.h"
#include "common/path_utils.h"

namespace {

constexpr const char* kProxySection = "HTTP Proxy Settings";
constexpr int kDefaultTimeoutSeconds = 60;

// A text setting, cut to the 259 bytes the settings hold.
std::string readText(const char* key, const char* path, const char* section = kProxySection) {
    char buffer[kMaxPath + 1] = {};
    const uint32_t length = IniGetString(section, key, "", buffer, sizeof buffer, path);
    return std::string(buffer, length);
}

// A limit of [Downloads]: 0 switches it off, a missing or negative value keeps `fallback`.
int readLimit(const char* key, int fallback, const char* path) {
    const int value = IniGetInt("Downloads", key, fallback, path);
    return value >= 0 ? value : fallback;
}

}  // namespace

ProxySettings readProxySettings(const char* daemonIniPath) {
    ProxySettings settings;
    settings.proxyHost = readText("ProxyURL", daemonIniPath);
    settings.proxyPort = IniGetInt(kProxySection, "PortNumber", 0, daemonIniPath);
    settings.user = readText("Proxy User", daemonIniPath);
    std::string password;
    if (base64Decode(readText("Proxy Password", daemonIniPath), password))
        settings.password = std::move(password);
    settings.timeoutSeconds =
        IniGetInt(kProxySection, "Timeout", kDefaultTimeoutSeconds, daemonIniPath);
    settings.timeoutMicroseconds = 0;
    settings.caFile = readText("CAFile", daemonIniPath, "TLS");
    const ProxySettings defaults;
    const int megabytes =
        readLimit("MaxSizeMB", static_cast<int>(defaults.maxBytes >> 20), daemonIniPath);
    settings.maxBytes = static_cast<uint64_t>(megabytes) << 20;
    settings.timeLimitSeconds = readLimit("TimeLimit", defaults.timeLimitSeconds, daemonIniPath);
    return settings;
}

ConnectionLimits readSessionLimits(const char* daemonIniPath) {
    static const char kSection[] = "Session Limits";
    const ConnectionLimits defaults;
    const auto read = [daemonIniPath](const char* key, int fallback) {
        const int value = IniGetInt(kSection, key, fallback, daemonIniPath);
        return value >= 1 ? value : fallback;
    };
    ConnectionLimits limits;
    limits.sessions = read("MaxSessions", defaults.sessions);
    limits.pending = read("MaxPending", defaults.pending);
    limits.pendingPerAddress = read("MaxPendingPerAddress", defaults.pendingPerAddress);
    return limits;
}

int readVerifyThreads(const char* daemonIniPath, int cores) {
    const int value = IniGetInt("Verify", "Threads", cores, daemonIniPath);
    return value >= 1 && value < cores ? value : cores;
}

bool writeDaemonPort(const char* daemonIniPath) {
    return IniWriteInt("HTTPD Settings", "PortNumber", kDaemonPort, daemonIniPath);
}

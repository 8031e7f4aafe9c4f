#include "krtlib/daemon_settings.h"

#include <string>
#include <utility>

#include "common/base64.h"
#include "common/ini_file.h"
#include "common/lower_case.h"
#include "common/module_directory.h"
#include "common/path_utils.h"
#include "host/account.h"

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

// A switch of [Signatures]: `fallback` when missing or empty, `strict` when unreadable.
bool readPolicySwitch(const char* key, bool fallback, bool strict, const char* path) {
    const std::string value = readText(key, path, "Signatures");
    if (value.empty())
        return fallback;
    for (const char* on : {"1", "On", "True", "Yes", "Enable"}) {
        if (equalIgnoringCase(value, on))
            return true;
    }
    for (const char* off : {"0", "Off", "False", "No", "Disable"}) {
        if (equalIgnoringCase(value, off))
            return false;
    }
    return strict;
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

SignaturePolicy readSignaturePolicy(const char* daemonIniPath) {
    const SignaturePolicy defaults;
    SignaturePolicy policy;
    policy.acceptDsa = readPolicySwitch("AcceptDSA", defaults.acceptDsa, false, daemonIniPath);
    policy.requireSha256Sums =
        readPolicySwitch("RequireSHA256Sums", defaults.requireSha256Sums, true, daemonIniPath);
    return policy;
}

std::string daemonIniBesideProgram() {
    const NarrowString directory = ModuleDirectory::narrow();
    if (directory.length() == 0)
        return std::string();
    return joinPath(directory.view(), "vxqkrtd.ini").value_or("");
}

SignaturePolicy ownSignaturePolicy() {
    const host::ServiceIdentity own;
    return readSignaturePolicy(daemonIniBesideProgram().c_str());
}

bool writeDaemonPort(const char* daemonIniPath) {
    return IniWriteInt("HTTPD Settings", "PortNumber", kDaemonPort, daemonIniPath);
}

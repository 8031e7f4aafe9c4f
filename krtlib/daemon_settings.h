// The daemon's settings file, "vxqkrtd.ini" next to the executable: the HTTP proxy that
// downloads go through, and the port the daemon announces.
//
// [HTTP Proxy Settings] holds ProxyURL, PortNumber, "Proxy User", "Proxy Password"
// (Base64) and Timeout (seconds, of each wait); [TLS] CAFile names a PEM bundle of
// certificates trusted for https beside the system's; [Downloads] holds MaxSizeMB (4096)
// and TimeLimit (1800 seconds for a whole download), 0 for no limit; [HTTPD Settings] PortNumber is
// written at every daemon start and never read; [Session Limits] holds how many clients the command
// port serves at once: MaxSessions (32), MaxPending (8, not logged on yet) and
// MaxPendingPerAddress (3, not logged on yet from one address); [Verify] Threads is how
// many threads hash the files of a verify (one per core); [Signatures] says which
// signatures and file sums an install accepts (SignaturePolicy).
//
// Thread safety: all functions may be called from any thread (the INI cache serialises
// file access), and from several processes at once: writers of one INI file take turns
// and read it anew before they change it (ini_file.h), so writing the port needs no
// operation lock and loses no setting that another process writes meanwhile.
#pragma once

#include <string>

#include "common/connection_server.h"
#include "common/proxy_settings.h"

// The TCP and UDP port of the daemon.
inline constexpr int kDaemonPort = 54253;

// Reads the proxy settings from `daemonIniPath` (ANSI): ProxyURL as the proxy host,
// PortNumber (default 0), "Proxy User", "Proxy Password" decoded from Base64 (a value
// that is not Base64 gives no password), Timeout in seconds (default 60); each text at
// most 259 bytes; [TLS] CAFile; the limits of [Downloads]. No referer, no authorisation
// scheme, no redirections. A missing file, section or key gives its default: no proxy,
// port 0, 60 seconds, no CA file, 4 GiB, 30 minutes.
ProxySettings readProxySettings(const char* daemonIniPath);

// Reads [Session Limits] from `daemonIniPath` (ANSI); a missing file, section or key, or
// a value below 1, gives its default.
ConnectionLimits readSessionLimits(const char* daemonIniPath);

// Reads Threads of [Verify] from `daemonIniPath` (ANSI): how many threads hash the files
// of a verify, at most `cores`. A missing file, section or key, or a value below 1,
// gives `cores`; 1 hashes on the verifying thread alone.
int readVerifyThreads(const char* daemonIniPath, int cores);

// [Signatures]: what an install accepts. A switch is on for "1", "On", "True", "Yes" or
// "Enable" and off for "0", "Off", "False", "No" or "Disable" (case ignored); missing or
// empty, it keeps its default; any other value is read as the stricter setting, so that
// a mistyped value never lowers the bar.
struct SignaturePolicy {
    // AcceptDSA: packages and exemption files signed with DSA (the form of every file
    // signed before Ed25519) are accepted. Off, they are refused as untrusted signatures.
    bool acceptDsa = true;
    // RequireSHA256Sums: every file of a package to be installed must carry a SHA256Sum
    // in its header; a package with a file that has none is refused as untrusted
    // (KRT_ERR_BADSIG), since its signature then vouches only for SHA-1 sums.
    bool requireSha256Sums = false;
};

// Reads [Signatures] from `daemonIniPath` (ANSI) as SignaturePolicy says; a missing file
// or section gives the defaults.
SignaturePolicy readSignaturePolicy(const char* daemonIniPath);

// "vxqkrtd.ini" next to the executable, the path the settings readers take; empty when
// the executable's directory is unknown.
std::string daemonIniBesideProgram();

// readSignaturePolicy of the vxqkrtd.ini next to the executable, read with the service's
// own rights (the file is the service's own, whoever the calling thread impersonates).
SignaturePolicy ownSignaturePolicy();

// Writes kDaemonPort as PortNumber of [HTTPD Settings] into `daemonIniPath`.
// Success: true. Failure (no path, the file cannot be written): false.
bool writeDaemonPort(const char* daemonIniPath);

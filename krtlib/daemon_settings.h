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
// many threads hash the files of a verify (one per core).
//
// Thread safety: all functions may be called from any thread (the INI cache serialises
// file access), and from several processes at once: writers of one INI file take turns
// and read it anew before they change it (ini_file.h), so writing the port needs no
// operation lock and loses no setting that another process writes meanwhile.
#pragma once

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

// Writes kDaemonPort as PortNumber of [HTTPD Settings] into `daemonIniPath`.
// Success: true. Failure (no path, the file cannot be written): false.
bool writeDaemonPort(const char* daemonIniPath);

// fetchUrl: copies what a URL names into a local file. "http://", "https://" and
// "ftp://" URLs are asked for with an HTTP/1.0 GET, directly or through the proxy of the
// ProxySettings (https through a CONNECT tunnel, under TLS with the server itself),
// following redirections; a "file://" URL is copied from the local file system.
//
// The client reports whether the copy worked and, when it did not, why; checking what
// was fetched is the caller's business. Request lines end with a bare line feed, as the
// servers and proxies this client was made for expect.
//
// Thread safety: one fetch at a time per caller; a fetch uses only its own socket,
// streams and file. Needs the NetworkLayer started for anything but "file://".
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/proxy_settings.h"

// Told how a download is coming along, in blocks of kFetchBlockSize bytes.
class DownloadMonitor {
  public:
    virtual ~DownloadMonitor() = default;
    // The number of blocks the body is expected to take (0 when unknown).
    virtual void setPhaseSteps(int32_t steps) = 0;
    // `steps` more blocks have arrived. False asks the download to stop.
    virtual bool step(int32_t steps) = 0;
    // Asked again and again while the download waits for the network: true stops it.
    virtual bool stopRequested() { return false; }
};

// The results of fetchUrl.
enum : int {
    FETCH_OK = 0,
    FETCH_FAILED = 6,
    FETCH_STOPPED = 8,  // the monitor asked to stop
};

// What became of a fetch beyond its result.
struct FetchReport {
    std::string failure;  // why it failed or stopped, in words; empty on success
    uint64_t bytes = 0;   // of the body, written to the local file
};

// The body is moved in blocks of this size.
inline constexpr size_t kFetchBlockSize = 10240;
// Redirections followed in a row; one more fails the fetch.
inline constexpr int kMaxRedirects = 8;

// Fetches `url` into the file at `localPath` (a Windows path, created or emptied).
//
// A 200 answer's body is the content; a 301, 302, 303, 307 or 308 with a "Location:" is
// followed (a relative one resolved against the URL it came from) to another URL of the
// network, never to a "file://" one and never from https to plain http (with
// `settings.sameServerOnly`, only to the host and port first asked), counting
// `settings.redirectDepth` up; a proxy's 407 is answered once with Basic credentials when
// the settings name a proxy user (the scheme is then set to Basic), and fails otherwise.
// A response without an "HTTP/1." status line is the content as it stands. A body shorter
// than its "Content-Length:", larger than `settings.maxBytes` or the free space of the
// local file's directory, or not done within `settings.timeLimitSeconds`, fails.
// The monitor (may be null) hears of the body's progress while its size is known:
// `expectedSize`, or a positive "Content-length:".
//
// FETCH_OK with the content in the file; FETCH_STOPPED when the monitor asked to stop;
// FETCH_FAILED for anything else (a refused URL, a failed connection or TLS handshake,
// another status, a stream error or time-out, a limit, a file that cannot be written).
// On failure or stop the local file is deleted. `report`, when given, says why.
[[nodiscard]] int fetchUrl(const std::string& url, const std::string& localPath,
                           ProxySettings& settings, DownloadMonitor* monitor, uint64_t expectedSize,
                           FetchReport* report = nullptr);

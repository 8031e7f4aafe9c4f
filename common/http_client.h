// fetchUrl: copies what a URL names into a local file. "http://" and "ftp://" URLs are
// asked for with an HTTP/1.0 GET, directly or through the proxy of the ProxySettings,
// following redirections; a "file://" URL is copied from the local file system.
//
// The client reports only whether the copy worked: checking what was fetched is the
// caller's business. Request lines end with a bare line feed, as the servers and proxies
// this client was made for expect.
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
};

// The results of fetchUrl.
enum : int {
    FETCH_OK = 0,
    FETCH_FAILED = 6,
    FETCH_STOPPED = 8,  // the monitor asked to stop
};

// The body is moved in blocks of this size.
inline constexpr size_t kFetchBlockSize = 10240;
// Redirections followed in a row; one more fails the fetch.
inline constexpr int kMaxRedirects = 8;

// Fetches `url` into the file at `localPath` (a Windows path, created or emptied).
//
// A 200 answer's body is the content; a 301 or 302 with a "Location:" is followed to
// another "http://" or "ftp://" URL (never to a "file://" one), counting
// `settings.redirectDepth` up; a proxy's 407 is answered once with Basic credentials
// when the settings name a proxy user (the scheme is then set to Basic), and fails
// otherwise. A response without an "HTTP/1." status line is the content as it stands.
// The monitor (may be null) hears of the body's progress while its size is known:
// `expectedSize`, or a positive "Content-length:".
//
// FETCH_OK with the content in the file; FETCH_STOPPED when the monitor asked to stop;
// FETCH_FAILED for anything else (a refused URL, a failed connection, another status,
// a stream error or time-out, a file that cannot be written). On failure or stop the
// local file is deleted.
[[nodiscard]] int fetchUrl(const std::string& url, const std::string& localPath,
                           ProxySettings& settings, DownloadMonitor* monitor,
                           uint64_t expectedSize);

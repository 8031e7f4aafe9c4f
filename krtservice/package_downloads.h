// PackageDownloads: the package files that one install command fetches by URL.
//
// The files live in a directory of the service's own inside the temporary directory,
// "vxqkrtd-downloads": made with the service's identity, which alone may list it or make
// anything in it (others may only pass through to a file they own). Each URL is fetched
// there by the service into a file of its own, created exclusively and readable by its
// owner only, and then given to the account the command runs for, so that the install
// reads it with that account's rights as it reads any file the account names. The proxy
// and TLS settings and the limits are read afresh from the daemon's settings file.
//
// The files are deleted when the object goes, whatever became of the command. Their
// names carry the process that made them, so that the files of a process that was
// killed are found and removed by removeAbandonedDownloads.
//
// Thread safety: one object belongs to one command on one thread; removeAbandonedDownloads
// may run beside other commands' downloads (it leaves the files of running processes).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/http_client.h"

class KRTResultList;

class PackageDownloads {
  public:
    // Reads the settings from the INI file at `settingsPath` (ANSI).
    explicit PackageDownloads(std::string settingsPath);
    ~PackageDownloads();
    PackageDownloads(const PackageDownloads&) = delete;
    PackageDownloads& operator=(const PackageDownloads&) = delete;

    // Fetches the network URL `url` into a fresh file, telling `monitor` (may be null) of
    // its progress. FETCH_OK with the file's name (Windows form) in `file`; otherwise
    // FETCH_FAILED, or FETCH_STOPPED when the monitor stopped it, logged with the reason.
    [[nodiscard]] int fetch(const std::string& url, DownloadMonitor* monitor, std::u16string& file);

    // Records name the URL a file came from instead of the file, which is gone by the time
    // the reply is read, and carry its downloaded size where they carried none.
    void nameOrigins(KRTResultList& results) const;

  private:
    struct Download {
        std::u16string file;
        std::string url;
        uint64_t bytes = 0;
    };

    std::string settingsPath_;
    std::vector<Download> downloads_;
};

// The directory downloads go to, in Windows form.
[[nodiscard]] std::u16string downloadDirectory();

// Removes the files in the download directory whose process no longer runs.
void removeAbandonedDownloads();

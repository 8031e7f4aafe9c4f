// PackageDownloads: the package files that one install command fetches by URL.
//
// Each URL is fetched into a temporary file of its own, created exclusively and readable
// by its owner only (the temporary directory may be shared), with the proxy settings read
// afresh from the daemon's settings file. The files are deleted when the object goes,
// whatever became of the command.
//
// Thread safety: one object belongs to one command on one thread; it creates and deletes
// the files with the rights that thread has (a connection's user).
#pragma once

#include <optional>
#include <string>
#include <vector>

class PackageDownloads {
  public:
    // Reads the proxy settings from the INI file at `settingsPath` (ANSI).
    explicit PackageDownloads(std::string settingsPath);
    ~PackageDownloads();
    PackageDownloads(const PackageDownloads&) = delete;
    PackageDownloads& operator=(const PackageDownloads&) = delete;

    // Fetches `url` into a fresh temporary file. The file's name (Windows form), or nothing
    // when no file could be made or the download failed (the reason is logged).
    std::optional<std::u16string> fetch(const std::string& url);

  private:
    std::string settingsPath_;
    std::vector<std::u16string> files_;
};

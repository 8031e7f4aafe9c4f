// PackageCache: the package files fetched from feeds, kept by their SHA-256, so that a
// later install of the same file (another command, another account, an undo) needs no
// download.
//
// "packages\<sha256>.pkg" in the host's cache directory. The directory is the service's
// own: made with its identity and writable by nobody else, so what lies in it was put
// there by the service; a file is put in place only once its size and SHA-256 are those
// the feed's index names, and is readable by every account, whose install reads it with
// its own rights (package files are published, not secret). The cache holds at most
// CacheSizeMB of [Feeds] in vxqkrtd.ini (2048 by default; 0: nothing is kept beyond the
// command): after each fetch the files used longest ago go until the rest fits.
//
// Thread safety: Fetch may run on several threads at once (each fetch has a file of its
// own until its rename); the object itself is shared only between them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

class PackageCache {
  public:
    PackageCache();

    // The cached file of `sha256` when it is there with `size` bytes (then marked as
    // used now), or nothing.
    [[nodiscard]] std::optional<std::u16string> Find(const std::string& sha256,
                                                     uint64_t size) const;
    // Fetches `url` into the cache as the file of `sha256` with `size` bytes, taking no
    // more than `size`. True with its path in `path`; false with the reason in `why`.
    [[nodiscard]] bool Fetch(const std::string& url, const std::string& sha256, uint64_t size,
                             std::u16string& path, std::string& why) const;
    // Removes the files used longest ago until the cache fits its size; `keep` (the
    // files of the command under way) stay whatever their age.
    void Trim(const std::vector<std::u16string>& keep) const;

  private:
    [[nodiscard]] bool prepare(std::string& why) const;
    [[nodiscard]] std::u16string pathOf(const std::string& sha256) const;

    std::u16string directory_;
    uint64_t limit_;
};

#include "krtservice/package_cache.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <vector>

#include "common/http_client.h"
#include "common/ini_file.h"
#include "common/sha256_digest.h"
#include "host/account.h"
#include "host/file_system.h"
#include "host/paths.h"
#include "host/process.h"
#include "host/text_encoding.h"
#include "krtlib/daemon_settings.h"
#include "krtlib/result_codes.h"
#include "krtlib/state_files.h"

namespace {

constexpr uint32_t kReadable = 0644;
constexpr int kDefaultSizeMb = 2048;
constexpr int64_t kDayNanos = int64_t{24} * 3600 * 1000000000;

std::atomic<uint32_t> fetches{0};

// The SHA-256 of the file at `path`, or empty when it cannot be read.
std::string sha256OfFile(const std::u16string& path) {
    std::unique_ptr<host::File> file;
    if (host::openFile(std::u16string_view(path), host::OpenMode::readOnly().notFollowingLinks(),
                       host::Share::DenyNone, file) != 0)
        return {};
    Sha256Digest digest;
    std::vector<char> piece(256 * 1024);
    for (;;) {
        size_t got = 0;
        if (file->read(piece.data(), piece.size(), got) != 0)
            return {};
        if (got == 0)
            break;
        digest.update(piece.data(), static_cast<std::ptrdiff_t>(got));
    }
    return std::string(digest.hexDigest().view());
}

int64_t nowNanos() {
    return static_cast<int64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                    std::chrono::system_clock::now().time_since_epoch())
                                    .count());
}

}  // namespace

PackageCache::PackageCache() : directory_(host::cacheDirectory() + u"\\packages") {
    const int megabytes =
        IniGetInt("Feeds", "CacheSizeMB", kDefaultSizeMb, daemonIniBesideProgram().c_str());
    limit_ = megabytes > 0 ? static_cast<uint64_t>(megabytes) << 20 : 0;
}

std::u16string PackageCache::pathOf(const std::string& sha256) const {
    return directory_ + u"\\" + host::ansiToWide(sha256) + u".pkg";
}

bool PackageCache::prepare(std::string& why) const {
    const host::ServiceIdentity own;
    (void)host::makeDirectory(std::u16string_view(host::cacheDirectory()));
    (void)host::makeDirectory(std::u16string_view(directory_));
    if (CheckStateDirectory(directory_) != KRT_ERR_OK) {
        why = "the cache directory is not the service's own";
        return false;
    }
    return true;
}

std::optional<std::u16string> PackageCache::Find(const std::string& sha256, uint64_t size) const {
    const host::ServiceIdentity own;
    const std::u16string path = pathOf(sha256);
    host::FileStatus status;
    if (CheckStateDirectory(directory_) != KRT_ERR_OK ||
        host::statLink(std::u16string_view(path), status) != 0 || !status.isRegular() ||
        status.size != size)
        return std::nullopt;
    (void)host::setFileTimes(std::u16string_view(path), nowNanos(), status.modifiedNanos);
    return path;
}

bool PackageCache::Fetch(const std::string& url, const std::string& sha256, uint64_t size,
                         std::u16string& path, std::string& why) const {
    if (!prepare(why))
        return false;
    const host::ServiceIdentity own;
    const std::u16string part = directory_ + u"\\" + host::ansiToWide(sha256) + u"." +
                                host::ansiToWide(std::to_string(host::currentProcess().pid)) +
                                u"-" + host::ansiToWide(std::to_string(++fetches)) + u".part";
    ProxySettings settings = readProxySettings(daemonIniBesideProgram().c_str());
    settings.sameServerOnly = true;
    settings.maxBytes = size;
    FetchReport report;
    // Made empty and the service's alone first: the fetch keeps its mode, so nobody reads
    // a byte of it before it has been checked.
    if (!CreateOwnerOnlyFile(part)) {
        why = "no file can be made in the cache";
        return false;
    }
    if (fetchUrl(url, host::wideToAnsi(part), settings, nullptr, size, &report) != FETCH_OK) {
        why = report.failure;
        return false;
    }
    const auto refuse = [&](std::string reason) {
        (void)host::removeFile(std::u16string_view(part));
        why = std::move(reason);
        return false;
    };
    host::FileStatus status;
    if (host::statLink(std::u16string_view(part), status) != 0 || status.size != size)
        return refuse(std::to_string(status.size) + " bytes where the index names " +
                      std::to_string(size));
    if (sha256OfFile(part) != sha256)
        return refuse("its SHA-256 is not the one the index names");
    path = pathOf(sha256);
    if (host::changeMode(std::u16string_view(part), kReadable) != 0 ||
        host::renameFile(std::u16string_view(part), std::u16string_view(path)) != 0)
        return refuse("it cannot be put in the cache");
    return true;
}

void PackageCache::Trim(const std::vector<std::u16string>& keep) const {
    const host::ServiceIdentity own;
    std::vector<std::u16string> names;
    if (CheckStateDirectory(directory_) != KRT_ERR_OK ||
        host::listDirectory(std::u16string_view(directory_), names) != 0)
        return;
    struct Cached {
        std::u16string path;
        host::FileStatus status;
    };
    std::vector<Cached> files;
    uint64_t total = 0;
    const auto endsWith = [](const std::u16string& name, std::u16string_view end) {
        return name.size() >= end.size() &&
               name.compare(name.size() - end.size(), end.size(), end) == 0;
    };
    for (const std::u16string& name : names) {
        Cached cached{directory_ + u"\\" + name, {}};
        if (host::statLink(std::u16string_view(cached.path), cached.status) != 0 ||
            !cached.status.isRegular())
            continue;
        // What a fetch that was killed left half-way goes a day later.
        if (endsWith(name, u".part") && cached.status.modifiedNanos < nowNanos() - kDayNanos)
            (void)host::removeFile(std::u16string_view(cached.path));
        if (!endsWith(name, u".pkg"))
            continue;
        total += cached.status.size;
        files.push_back(std::move(cached));
    }
    std::sort(files.begin(), files.end(), [](const Cached& a, const Cached& b) {
        return a.status.accessedNanos < b.status.accessedNanos;
    });
    for (const Cached& file : files) {
        if (total <= limit_)
            break;
        if (std::find(keep.begin(), keep.end(), file.path) != keep.end())
            continue;
        if (host::removeFile(std::u16string_view(file.path)) == 0)
            total -= file.status.size;
    }
}

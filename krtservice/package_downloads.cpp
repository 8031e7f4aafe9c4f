#include "krtservice/package_downloads.h"

#include <utility>

#include "common/file_utils.h"
#include "common/http_client.h"
#include "common/text_utils.h"
#include "host/file_system.h"
#include "host/text_encoding.h"
#include "krtlib/daemon_settings.h"
#include "krtlib/diagnostic_log.h"

PackageDownloads::PackageDownloads(std::string settingsPath)
    : settingsPath_(std::move(settingsPath)) {}

PackageDownloads::~PackageDownloads() {
    for (const std::u16string& file : files_)
        (void)host::removeFile(std::u16string_view(file));
}

std::optional<std::u16string> PackageDownloads::fetch(const std::string& url) {
    // Logged as it travels on the wire: a line break in it cannot start a log line.
    const std::u16string wideUrl = host::ansiToWide(percentEncode(url));
    std::optional<std::u16string> file = createTempFile();
    if (!file) {
        LOG_DIAGNOSTIC(u"Cannot fetch %s: no temporary file\n", wideUrl.c_str());
        return std::nullopt;
    }
    files_.push_back(*file);
    ProxySettings settings = readProxySettings(settingsPath_.c_str());
    const int result = fetchUrl(url, host::wideToAnsi(*file), settings, nullptr, 0);
    if (result != FETCH_OK) {
        LOG_DIAGNOSTIC(u"Cannot fetch %s (%d)\n", wideUrl.c_str(), result);
        return std::nullopt;
    }
    return file;
}

#include "krtservice/package_downloads.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <memory>
#include <utility>

#include "common/text_utils.h"
#include "host/account.h"
#include "host/file_system.h"
#include "host/ownership.h"
#include "host/paths.h"
#include "host/process.h"
#include "host/text_encoding.h"
#include "krtlib/daemon_settings.h"
#include "krtlib/diagnostic_log.h"
#include "krtlib/krt_result.h"
#include "krtlib/result_codes.h"
#include "krtlib/state_files.h"

namespace {

constexpr char16_t kDirectoryName[] = u"vxqkrtd-downloads";
constexpr char16_t kSuffix[] = u".download";
// Others may pass through to the file they own, but neither list nor change the directory.
constexpr uint32_t kDirectoryMode = 0711;

std::atomic<uint32_t> nextNumber{0};

// "<pid>-<start>-": the start of the names of this process's files.
std::u16string processPrefix(const host::ProcessIdentity& process) {
    return host::ansiToWide(std::to_string(process.pid) + "-" + std::to_string(process.started) +
                            "-");
}

// The process that made the file `name`, when the name is one of ours.
std::optional<host::ProcessIdentity> maker(const std::u16string& name) {
    const std::u16string_view suffix(kSuffix);
    if (name.size() <= suffix.size() ||
        name.compare(name.size() - suffix.size(), suffix.size(), suffix.data()) != 0)
        return std::nullopt;
    const std::string text = host::wideToAnsi(name);
    host::ProcessIdentity process;
    unsigned long long started = 0;
    unsigned number = 0;
    if (std::sscanf(text.c_str(), "%d-%llu-%u.", &process.pid, &started, &number) != 3 ||
        process.pid <= 0)
        return std::nullopt;
    process.started = started;
    return process;
}

// Makes the download directory when it is missing; KRT_ERR_OK when it is the service's
// own (else refused and logged).
int prepareDirectory(const std::u16string& directory) {
    if (host::makeDirectory(std::u16string_view(directory)) == 0)
        (void)host::changeMode(std::u16string_view(directory), kDirectoryMode);
    return CheckStateDirectory(directory);
}

// Creates a fresh, empty, owner-only file in `directory`: its name, or nothing.
std::optional<std::u16string> createDownloadFile(const std::u16string& directory) {
    const host::OpenMode mode = host::OpenMode::createNew(0600);
    const std::u16string prefix = directory + u"\\" + processPrefix(host::currentProcess());
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::u16string name =
            prefix + host::ansiToWide(std::to_string(nextNumber++)) + kSuffix;
        std::unique_ptr<host::File> file;
        if (host::openFile(std::u16string_view(name), mode, host::Share::DenyNone, file) == 0)
            return name;
    }
    return std::nullopt;
}

}  // namespace

std::u16string downloadDirectory() {
    std::u16string directory = host::temporaryDirectory({});
    if (!directory.empty() && directory.back() != u'\\')
        directory += u'\\';
    return directory + kDirectoryName;
}

void removeAbandonedDownloads() {
    const host::ServiceIdentity own;
    const std::u16string directory = downloadDirectory();
    std::vector<std::u16string> names;
    if (CheckStateDirectory(directory) != KRT_ERR_OK ||
        host::listDirectory(std::u16string_view(directory), names) != 0)
        return;
    for (const std::u16string& name : names) {
        const std::optional<host::ProcessIdentity> process = maker(name);
        if (process && !host::processRunning(*process))
            (void)host::removeFile(std::u16string_view(directory + u"\\" + name));
    }
}

PackageDownloads::PackageDownloads(std::string settingsPath)
    : settingsPath_(std::move(settingsPath)) {}

PackageDownloads::~PackageDownloads() {
    const host::ServiceIdentity own;
    for (const Download& download : downloads_)
        (void)host::removeFile(std::u16string_view(download.file));
}

int PackageDownloads::fetch(const std::string& url, DownloadMonitor* monitor,
                            std::u16string& file) {
    // Logged as it travels on the wire: a line break in it cannot start a log line.
    const std::u16string wideUrl = host::ansiToWide(percentEncode(url));
    // The account the command runs for, before the service's rights are taken back.
    const host::Account* account = host::impersonatedAccount();
    const std::optional<host::Account> user =
        account ? std::optional<host::Account>(*account) : std::nullopt;
    const host::ServiceIdentity own;
    const std::u16string directory = downloadDirectory();
    // The service reads no local file for a user: only the network is fetched from here.
    if (url.rfind("http://", 0) != 0 && url.rfind("https://", 0) != 0) {
        LOG_DIAGNOSTIC(u"Cannot fetch %s: not an http:// or https:// URL\n", wideUrl.c_str());
        return FETCH_FAILED;
    }
    std::optional<std::u16string> made;
    if (prepareDirectory(directory) != KRT_ERR_OK || !(made = createDownloadFile(directory))) {
        LOG_DIAGNOSTIC(u"Cannot fetch %s: no file in %s\n", wideUrl.c_str(), directory.c_str());
        return FETCH_FAILED;
    }
    downloads_.push_back(Download{*made, url, 0});
    ProxySettings settings = readProxySettings(settingsPath_.c_str());
    FetchReport report;
    const int result = fetchUrl(url, host::wideToAnsi(*made), settings, monitor, 0, &report);
    downloads_.back().bytes = report.bytes;
    if (result != FETCH_OK) {
        LOG_DIAGNOSTIC(u"Cannot fetch %s: %s\n", wideUrl.c_str(),
                       host::ansiToWide(report.failure).c_str());
        return result;
    }
    if (user && host::giveToAccount(std::u16string_view(*made), *user) != 0) {
        LOG_DIAGNOSTIC(u"Cannot fetch %s: %s cannot be given to %s\n", wideUrl.c_str(),
                       made->c_str(), host::ansiToWide(user->name).c_str());
        return FETCH_FAILED;
    }
    file = *made;
    return FETCH_OK;
}

void PackageDownloads::nameOrigins(KRTResultList& results) const {
    for (KRTResult* record : results) {
        const auto download = std::find_if(
            downloads_.begin(), downloads_.end(),
            [&](const Download& d) { return record->file.view() == std::u16string_view(d.file); });
        if (download == downloads_.end())
            continue;
        record->file = WideString(host::ansiToWide(download->url).c_str());
        if (record->size == 0)
            record->size = static_cast<int32_t>(std::min<uint64_t>(download->bytes, INT32_MAX));
    }
}

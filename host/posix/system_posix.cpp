// Version, identity, clock and environment of the host process.
#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <string_view>

#include "host/system.h"

extern char** environ;

namespace host {
namespace {

// Reads a decimal number at the front of `text` and removes it; false when there is none
// or it does not fit.
bool takeNumber(std::string_view& text, unsigned& value) {
    size_t length = 0;
    unsigned long long number = 0;
    while (length < text.size() && text[length] >= '0' && text[length] <= '9') {
        number = number * 10 + static_cast<unsigned>(text[length] - '0');
        if (number > 0xFFFFFFFFull) {
            return false;
        }
        ++length;
    }
    if (length == 0) {
        return false;
    }
    value = static_cast<unsigned>(number);
    text.remove_prefix(length);
    return true;
}

// "nt-X.Y" with decimal numbers X and Y.
bool parseNtVersion(std::string_view text, VersionInfo& info) {
    constexpr std::string_view kPrefix = "nt-";
    if (text.substr(0, kPrefix.size()) != kPrefix) {
        return false;
    }
    text.remove_prefix(kPrefix.size());
    unsigned major = 0;
    unsigned minor = 0;
    if (!takeNumber(text, major) || text.empty() || text[0] != '.') {
        return false;
    }
    text.remove_prefix(1);
    if (!takeNumber(text, minor) || !text.empty()) {
        return false;
    }
    info = VersionInfo{2, major, minor};
    return true;
}

}  // namespace

bool versionInfo(VersionInfo& info) {
    const auto setting = environmentVariable("VXQKRT_WINVER");
    if (!setting || setting->empty()) {
        info = VersionInfo{};
        return true;
    }
    static const struct {
        std::string_view name;
        unsigned major;
        unsigned minor;
    } k9xReleases[] = {{"9x-95", 4, 0}, {"9x-98", 4, 10}, {"9x-me", 4, 90}};
    for (const auto& release : k9xReleases) {
        if (*setting == release.name) {
            info = VersionInfo{1, release.major, release.minor};
            return true;
        }
    }
    if (!parseNtVersion(*setting, info)) {
        info = VersionInfo{0, 0, 0};
    }
    return true;
}

int processId() {
    return static_cast<int>(::getpid());
}

uint32_t tickCount() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    const uint64_t milliseconds =
        static_cast<uint64_t>(now.tv_sec) * 1000 + static_cast<uint64_t>(now.tv_nsec) / 1000000;
    return static_cast<uint32_t>(milliseconds);
}

void sleepMilliseconds(uint32_t milliseconds) {
    if (milliseconds == 0) {
        ::sched_yield();
        return;
    }
    timespec remaining{};
    remaining.tv_sec = static_cast<time_t>(milliseconds / 1000);
    remaining.tv_nsec = static_cast<long>(milliseconds % 1000) * 1000000;
    while (::nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
    }
}

LocalTime localTime() {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    tm fields{};
    ::localtime_r(&now.tv_sec, &fields);
    LocalTime result;
    result.year = fields.tm_year + 1900;
    result.month = fields.tm_mon + 1;
    result.day = fields.tm_mday;
    result.hour = fields.tm_hour;
    result.minute = fields.tm_min;
    result.second = fields.tm_sec;
    result.milliseconds = static_cast<int>(now.tv_nsec / 1000000);
    result.weekday = fields.tm_wday;
    return result;
}

std::optional<std::string> environmentVariable(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) {
        return std::nullopt;
    }
    return std::string(value);
}

std::vector<std::string> environmentBlock() {
    std::vector<std::string> entries;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        entries.emplace_back(*entry);
    }
    return entries;
}

void setUserLocale() {
    std::setlocale(LC_ALL, "");
}

}  // namespace host

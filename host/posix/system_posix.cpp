// Version, identity, clock and environment of the host process.
#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <string_view>

#include "host/system.h"
#include "host/version_setting.h"

// Answers questions about the host process and its clock straight from POSIX and C library calls,
// in functions that do not depend on one another. The one state kept between calls is the
// per-thread broken-down time in localTime.
extern char** environ;

namespace host {

bool versionInfo(VersionInfo& info) {
    // Without a usable setting the defaults replace `info` whole, so the call succeeds either way.
    if (!versionFromSetting(info)) {
        info = VersionInfo{};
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
    // Wraps to 0 after 2^32 ms, about 49.7 days; unsigned subtraction of two ticks still gives the
    // right interval across one wrap.
    return static_cast<uint32_t>(milliseconds);
}

void sleepMilliseconds(uint32_t milliseconds) {
    if (milliseconds == 0) {
        ::sched_yield();
        return;
    }
    timespec remaining{};
    remaining.tv_sec = static_cast<time_t>(milliseconds / 1000);
    // 2500 ms becomes 2 s and 500000000 ns; the remainder keeps tv_nsec below the 10^9 that
    // nanosleep rejects.
    remaining.tv_nsec = static_cast<long>(milliseconds % 1000) * 1000000;
    // A signal leaves the unslept time in `remaining`, so the next round sleeps only the rest.
    while (::nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
    }
}

LocalTime localTime() {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    // The broken-down time changes only with the second; the diagnostic log asks for it
    // once an entry, thousands of times a second.
    thread_local time_t second = -1;
    thread_local tm fields{};
    if (now.tv_sec != second) {
        ::localtime_r(&now.tv_sec, &fields);
        second = now.tv_sec;
    }
    LocalTime result;
    // tm counts years from 1900 and months from 0: 124 and 0 become 2024 and 1.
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

CalendarDate utcDate() {
    const time_t now = ::time(nullptr);
    tm fields{};
    ::gmtime_r(&now, &fields);
    return CalendarDate{fields.tm_year + 1900, fields.tm_mon + 1, fields.tm_mday};
}

int64_t utcSeconds() {
    return static_cast<int64_t>(::time(nullptr));
}

std::optional<std::string> environmentVariable(const char* name) {
    const char* value = std::getenv(name);
    // An unset variable gives nullopt, a set but empty one an empty string.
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

// Changes the whole process's locale; if setlocale fails, the old one stays and nobody is told.
void setUserLocale() {
    std::setlocale(LC_ALL, "");
}

}  // namespace host

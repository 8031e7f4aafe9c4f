// Facts about the running system and process: version, identity, clock, environment.
//
// Thread safety: all functions may be called from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace host {

// The version information of the emulated Windows host.
struct VersionInfo {
    int platformId = 2;  // 1: Windows 9x family, 2: NT family, anything else: unknown
    unsigned major = 5;
    unsigned minor = 0;
};

// The NT family, version 5.0 on POSIX and the system's own version on Windows, unless
// $VXQKRT_WINVER says otherwise: "nt-4.0",
// "nt-5.1", "9x-95" (4.0), "9x-98" (4.10), "9x-me" (4.90). Any other value reads as an
// unknown platform (platformId 0). Answers false when the information is unavailable.
[[nodiscard]] bool versionInfo(VersionInfo& info);

// The process identifier.
int processId();

// Milliseconds of a monotonic clock (wraps like a 32-bit tick count).
uint32_t tickCount();

// Sleeps for `milliseconds` (0 yields the processor).
void sleepMilliseconds(uint32_t milliseconds);

// The local calendar time.
struct LocalTime {
    int year = 0;   // e.g. 2026
    int month = 0;  // 1..12
    int day = 0;    // 1..31
    int hour = 0;
    int minute = 0;
    int second = 0;
    int milliseconds = 0;
    int weekday = 0;  // 0 = Sunday
};
LocalTime localTime();

// A day of the calendar.
struct CalendarDate {
    int year = 0;   // e.g. 2026
    int month = 0;  // 1..12
    int day = 0;    // 1..31
};
// Today in UTC, the same day wherever the machine is.
CalendarDate utcDate();
// The current time in whole seconds since 1970-01-01 00:00:00 UTC.
int64_t utcSeconds();

// An environment variable, or nothing when it is not set.
std::optional<std::string> environmentVariable(const char* name);

// The whole environment of the process, one "NAME=value" entry per variable.
std::vector<std::string> environmentBlock();

// Sets the process locale from the user's environment.
void setUserLocale();

}  // namespace host

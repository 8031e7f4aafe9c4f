// Version, identity, clock and environment of a Windows process.
#include <windows.h>

#include <clocale>

#include "host/system.h"
#include "host/version_setting.h"
#include "host/win32/win32_text.h"

namespace host {

bool versionInfo(VersionInfo& info) {
    if (versionFromSetting(info))
        return true;
    OSVERSIONINFOW version{};
    version.dwOSVersionInfoSize = sizeof(version);
    if (!GetVersionExW(&version))
        return false;
    const int platform = version.dwPlatformId == VER_PLATFORM_WIN32_NT        ? 2
                         : version.dwPlatformId == VER_PLATFORM_WIN32_WINDOWS ? 1
                                                                              : 0;
    info = VersionInfo{platform, version.dwMajorVersion, version.dwMinorVersion};
    return true;
}

int processId() {
    return static_cast<int>(GetCurrentProcessId());
}

// Milliseconds since the system started, wrapping to 0 after about 49.7 days. Unsigned subtraction
// still gives the right interval across the wrap: from 0xFFFFFFF0 to 0x10 is 32.
uint32_t tickCount() {
    return GetTickCount();
}

void sleepMilliseconds(uint32_t milliseconds) {
    Sleep(milliseconds);
}

LocalTime localTime() {
    SYSTEMTIME now{};
    GetLocalTime(&now);
    LocalTime result;
    result.year = now.wYear;
    result.month = now.wMonth;
    result.day = now.wDay;
    result.hour = now.wHour;
    result.minute = now.wMinute;
    result.second = now.wSecond;
    result.milliseconds = now.wMilliseconds;
    // Counted from 0 for Sunday, while the month above runs from 1 to 12.
    result.weekday = now.wDayOfWeek;
    return result;
}

CalendarDate utcDate() {
    SYSTEMTIME now{};
    GetSystemTime(&now);
    return CalendarDate{now.wYear, now.wMonth, now.wDay};
}

int64_t utcSeconds() {
    // A FILETIME counts 100-nanosecond intervals since 1601-01-01 UTC.
    constexpr int64_t kIntervalsTo1970 = 116444736000000000;
    FILETIME now{};
    GetSystemTimeAsFileTime(&now);
    const int64_t intervals =
        static_cast<int64_t>((static_cast<uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime);
    return (intervals - kIntervalsTo1970) / 10000000;
}

// The wide environment, so that values outside the ANSI code page survive.
std::optional<std::string> environmentVariable(const char* name) {
    const std::wstring wideName = win32::widen(name);
    std::wstring value(256, L'\0');
    for (;;) {
        SetLastError(ERROR_SUCCESS);
        const DWORD length = GetEnvironmentVariableW(wideName.c_str(), value.data(),
                                                     static_cast<DWORD>(value.size()));
        if (length == 0) {
            if (GetLastError() == ERROR_ENVVAR_NOT_FOUND)
                return std::nullopt;
            return std::string();
        }
        if (length < value.size()) {
            value.resize(length);
            return win32::narrow(value);
        }
        value.resize(length);
    }
}

// Entries that begin with "=" are the system's record of each drive's directory.
std::vector<std::string> environmentBlock() {
    std::vector<std::string> entries;
    wchar_t* block = GetEnvironmentStringsW();
    if (block == nullptr)
        return entries;
    // The block is a run of null-terminated entries, and an empty one ends it.
    for (const wchar_t* entry = block; *entry != L'\0'; entry += wcslen(entry) + 1) {
        if (entry[0] != L'=')
            entries.push_back(win32::narrow(entry));
    }
    FreeEnvironmentStringsW(block);
    return entries;
}

void setUserLocale() {
    std::setlocale(LC_ALL, "");
}

}  // namespace host

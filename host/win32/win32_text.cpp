// Text and error conversions shared by the Win32 host layer.
#include "host/win32/win32_text.h"

#include <cerrno>

#include "host/file_system.h"
#include "host/text_encoding.h"

namespace host::win32 {
namespace {

// FILETIME of 1970-01-01 00:00 UTC.
constexpr int64_t kUnixEpoch = 116444736000000000;

}  // namespace

// wchar_t has 16 bits on Windows, so the UTF-16 units are copied one by one and surrogate pairs
// stay intact.
std::wstring widen(std::string_view text) {
    const std::u16string wide = ansiToWide(text);
    return std::wstring(wide.begin(), wide.end());
}

std::string narrow(std::wstring_view text) {
    return wideToAnsi(
        std::u16string_view(reinterpret_cast<const char16_t*>(text.data()), text.size()));
}

// Several system errors share one errno value, so the mapping cannot be reversed.
int errnoOf(DWORD error) {
    switch (error) {
        case ERROR_SUCCESS:
            return 0;
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_NAME:
        case ERROR_INVALID_DRIVE:
        case ERROR_BAD_NETPATH:
        case ERROR_BAD_PATHNAME:
        case ERROR_MOD_NOT_FOUND:
            return ENOENT;
        case ERROR_ACCESS_DENIED:
        case ERROR_WRITE_PROTECT:
        // Windows gives this error for an attempt to remove the current directory.
        case ERROR_CURRENT_DIRECTORY:
            return EACCES;
        case ERROR_SHARING_VIOLATION:
        case ERROR_LOCK_VIOLATION:
            // A file in use or locked elsewhere gets this constant of the host layer instead of a
            // standard errno name.
            return kSharingViolation;
        case ERROR_FILE_EXISTS:
        case ERROR_ALREADY_EXISTS:
            return EEXIST;
        case ERROR_DISK_FULL:
        case ERROR_HANDLE_DISK_FULL:
            return ENOSPC;
        case ERROR_DIR_NOT_EMPTY:
            return ENOTEMPTY;
        case ERROR_DIRECTORY:
            return ENOTDIR;
        case ERROR_INVALID_HANDLE:
            return EBADF;
        case ERROR_NOT_ENOUGH_MEMORY:
        case ERROR_OUTOFMEMORY:
            return ENOMEM;
        case ERROR_INVALID_PARAMETER:
            return EINVAL;
        case ERROR_BAD_EXE_FORMAT:
        case ERROR_EXE_MACHINE_TYPE_MISMATCH:
            return ENOEXEC;
        case ERROR_FILENAME_EXCED_RANGE:
            return ENAMETOOLONG;
        case ERROR_NOT_SAME_DEVICE:
            return EXDEV;
        default:
            return EIO;
    }
}

// Call it directly after the failed system call; a CloseHandle in between could replace the error.
int lastErrno() {
    return errnoOf(GetLastError());
}

int64_t nanosSince1970(const FILETIME& time) {
    const int64_t ticks = static_cast<int64_t>((static_cast<uint64_t>(time.dwHighDateTime) << 32) |
                                               time.dwLowDateTime);
    return (ticks - kUnixEpoch) * 100;
}

FILETIME fileTimeOf(int64_t nanos) {
    // The division drops what is finer than 100 nanoseconds: 250 becomes 2 intervals and reads
    // back as 200.
    const uint64_t ticks = static_cast<uint64_t>(nanos / 100 + kUnixEpoch);
    FILETIME time;
    // The cast keeps the low 32 bits; the shift below supplies the high ones.
    time.dwLowDateTime = static_cast<DWORD>(ticks);
    time.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
    return time;
}

}  // namespace host::win32

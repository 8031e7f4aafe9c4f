// Helpers of the Win32 host layer: UTF-8 host paths and texts as the wide strings the
// system calls take, and the system's error codes as the errno values of the interfaces.
//
// Thread safety: pure functions.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

namespace host::win32 {

// UTF-8 to the wide text of the system calls.
std::wstring widen(std::string_view text);
// Wide text of the system to UTF-8.
std::string narrow(std::wstring_view text);
// The errno value that stands for system error `error` (EIO for the unknown ones).
int errnoOf(DWORD error);
// errnoOf(GetLastError()).
int lastErrno();
// 100-nanosecond intervals since 1601 to nanoseconds since 1970, and back.
int64_t nanosSince1970(const FILETIME& time);
FILETIME fileTimeOf(int64_t nanos);

}  // namespace host::win32

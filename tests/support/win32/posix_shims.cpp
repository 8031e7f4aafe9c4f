// setenv, unsetenv and mkdtemp over the Windows C runtime and system.
#include "tests/support/win32/posix_shims.h"

#include <windows.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" int setenv(const char* name, const char* value, int overwrite) {
    // With `overwrite` zero an existing variable keeps its value, and that counts as success.
    if (!overwrite && std::getenv(name) != nullptr)
        return 0;
    // The runtime's copy and the process environment both change.
    return _putenv_s(name, value) == 0 ? 0 : -1;
}

extern "C" int unsetenv(const char* name) {
    // The Windows runtime removes a variable when it is given an empty value.
    return _putenv_s(name, "") == 0 ? 0 : -1;
}

extern "C" char* mkdtemp(char* pattern) {
    const size_t length = std::strlen(pattern);
    // The length is tested first, so that the comparison never starts before the beginning of
    // `pattern`.
    if (length < 6 || std::strcmp(pattern + length - 6, "XXXXXX") != 0) {
        errno = EINVAL;
        return nullptr;
    }
    static const char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    unsigned seed = GetTickCount() ^ (GetCurrentProcessId() << 16);
    for (int attempt = 0; attempt < 100; ++attempt) {
        for (size_t i = length - 6; i < length; ++i) {
            // The seed carries on from one attempt to the next, so a retry goes on to other
            // letters instead of repeating the name just refused.
            seed = seed * 1103515245u + 12345u;
            pattern[i] = kLetters[(seed >> 16) % (sizeof kLetters - 1)];
        }
        if (CreateDirectoryA(pattern, nullptr))
            return pattern;
        // Only a name already taken is worth another try; another error, such as a missing parent
        // directory, ends the loop at once.
        if (GetLastError() != ERROR_ALREADY_EXISTS)
            break;
    }
    errno = EEXIST;
    return nullptr;
}

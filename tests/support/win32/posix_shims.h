// The few POSIX calls the portable tests use that the Windows C runtime lacks; forced
// into every test source of the Windows build.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif
int setenv(const char* name, const char* value, int overwrite);
int unsetenv(const char* name);
char* mkdtemp(char* pattern);
#ifdef __cplusplus
}
#endif

#include <time.h>

// The reentrant local time, which the Windows runtime calls localtime_s.
inline struct tm* localtime_r(const time_t* time, struct tm* fields) {
    return localtime_s(fields, time) == 0 ? fields : nullptr;
}

/*
 * A mutex-guarded count lets only the change from 0 to 1 set the locale and only the change back
 * to 0 clear the INI cache.
 */
#include "common/foundation.h"

#include <mutex>

#include "common/ini_file.h"
#include "host/system.h"

namespace {

std::mutex& useLock() {
    static std::mutex lock;
    return lock;
}

int useCount = 0;

}  // namespace

int FoundationStart() {
    std::lock_guard<std::mutex> lock(useLock());
    if (useCount++ == 0)
        host::setUserLocale();
    return 0;
}

int FoundationStop() {
    std::lock_guard<std::mutex> lock(useLock());
    if (useCount == 0)
        return -1;
    if (--useCount == 0)
        IniCacheClear();
    return 0;
}

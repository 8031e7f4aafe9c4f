// lock_holder RESOURCE HOLD [TIMEOUT_MS]: takes the lock on RESOURCE from a process of
// its own, says "locked" on standard output, holds it for HOLD milliseconds (or, when
// HOLD is "stdin", until its standard input ends) and gives it back.
// Exit status 0 when all went well, 1 when the lock could not be taken or released,
// 2 for bad arguments.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/lock_file.h"
#include "host/system.h"

int main(int argc, char** argv) {
    if (argc < 3 || argc > 4) {
        std::fprintf(stderr, "usage: lock_holder RESOURCE HOLD_MS|stdin [TIMEOUT_MS]\n");
        return 2;
    }
    const bool untilInputEnds = std::strcmp(argv[2], "stdin") == 0;
    auto holdMs = static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 10));
    auto timeoutMs = argc == 4 ? static_cast<uint32_t>(std::strtoul(argv[3], nullptr, 10)) : 0;
    if (!acquireLock(argv[1], timeoutMs)) {
        return 1;
    }
    std::fputs("locked\n", stdout);
    std::fflush(stdout);
    if (untilInputEnds) {
        while (std::getchar() != EOF) {
        }
    } else {
        host::sleepMilliseconds(holdMs);
    }
    return releaseLock(argv[1]) ? 0 : 1;
}

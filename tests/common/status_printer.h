// Prints a StatusCode by name in test failure messages.
// Thread safety: stateless.
#pragma once

#include <iterator>
#include <ostream>

#include "common/status_code.h"

inline void PrintTo(StatusCode code, std::ostream* out) {
    static const char* const names[] = {"Ok", "OutOfMemory", "BadArgument", "NotFound",
                                        "AlreadyPresent"};
    int value = static_cast<int>(code);
    if (value >= 0 && value < static_cast<int>(std::size(names))) {
        *out << names[value];
    } else {
        *out << "StatusCode(" << value << ")";
    }
}

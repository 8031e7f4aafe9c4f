// Repeating a system call that a signal interrupted.
// Thread safety: pure.
#pragma once

#include <cerrno>

namespace host {

// Calls `call` until it answers anything but -1 with EINTR, and answers that.
template <typename Call>
auto retryOnInterrupt(Call call) {
    decltype(call()) result;
    do {
        result = call();
    } while (result == -1 && errno == EINTR);
    return result;
}

}  // namespace host

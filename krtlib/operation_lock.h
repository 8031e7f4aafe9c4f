// The system-wide operation lock.
//
// Every package operation runs inside this lock, held on the resource "vxqkrt.lck" in
// the configuration directory (the lock file itself is "vxqkrt._ck"). It serialises
// operations between the threads of one process and between processes: the service and
// a console command meet here, and the second waits up to 30000 ms. Code that must run
// under the lock takes the held OperationLock as a parameter.
//
// Thread safety: one OperationLock object is used by one thread.
#pragma once

#include <cstdint>
#include <string>

class OperationLock {
  public:
    static constexpr uint32_t kTimeoutMs = 30000;

    OperationLock() = default;
    OperationLock(const OperationLock&) = delete;
    OperationLock& operator=(const OperationLock&) = delete;
    // Gives the lock back when it is still held.
    ~OperationLock();

    // Takes the lock, waiting up to kTimeoutMs for another holder. Answers 0;
    // KRT_ERR_BUSY when the wait ran out (logged as "KRT_ERR_BUSY"); KRT_ERR_INTERNAL
    // when the lock's path cannot be formed; KRT_ERR_PERMISSIONS when the state
    // directories or the lock file are not the service's own (state_files.h, logged).
    [[nodiscard]] int acquire();
    // Gives the lock back. Answers 0, or KRT_ERR_INTERNAL when it was not held or the
    // path cannot be formed (both logged).
    int release();

  private:
    std::string resource_;  // the lock's path, as it was taken
    bool held_ = false;
};

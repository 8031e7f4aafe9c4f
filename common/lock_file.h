// Named locks between processes (and threads), held as open lock files.
//
// A lock on a resource path is an open handle on its lock file that denies all
// sharing; the lock file's name is the resource's with the first letter of its
// extension turned into "_" (an empty extension counts as ".lck"). The lock is the
// handle, not the file: a file left behind by a process that ended blocks nobody.
// Locks are not re-entrant: a second acquireLock of a resource this process holds
// waits out its time-out and fails.
//
// Thread safety: all functions may be called from any thread; the process's list of
// held locks is guarded by one mutex.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// The lock file of `resource`: 'C:\WINNT\vxqkrt.lck' -> 'C:\WINNT\vxqkrt._ck',
// 'D:\data\pkgs' -> 'D:\data\pkgs._ck'.
std::string lockFileName(std::string_view resource);

// Opens the lock file of `resource` for writing with all sharing denied, waiting up to
// `timeoutMs` for another holder to let go (no directory is created). Answers true when
// the lock is now held, false when it could not be taken in time or at all.
[[nodiscard]] bool acquireLock(std::string_view resource, uint32_t timeoutMs);

// Gives up the newest lock held on `resource` (compared ignoring case) and deletes its
// lock file. Answers true when such a lock was held, false when there was none.
[[nodiscard]] bool releaseLock(std::string_view resource);

// The clean-up that a remove leaves until after its reply: the backups of the files it
// removed, which its commit only has to delete. Recovery deletes them (KRT::Recover),
// under the operation lock like any other operation, while the caller already has the
// answer: in the service on a thread of its own, on the console in a detached process of
// this program started with kCleanupOption, so that the command ends with its reply. A
// clean-up that never ran (the service stopped, the process killed) is done by the next
// operation, whose recovery comes first.
//
// Thread safety: scheduling may be called from any thread; start and stop from the
// service's main thread.
#pragma once

#include <cstdint>

#include "common/command_handler.h"

// The argument that makes vxqkrtd a clean-up process.
inline constexpr const char* kCleanupOption = "--finish-cleanup";

// Starts the service's clean-up thread: 0, or -1 when no thread can be made (a remove then
// cleans up on its own thread after the reply).
[[nodiscard]] int startCleanupThread();
// Ends the clean-up thread, after the clean-up it is doing (waiting up to `limitMs`).
void stopCleanupThread(uint32_t limitMs);

// After the reply of a remove run with Cleanup::Deferred: has what it left deleted, when
// it left anything.
void cleanUpAfterReply(ReplyTarget target);

// The clean-up process's work; its exit code: 0, or 1 when recovery failed.
[[nodiscard]] int runCleanupProcess();

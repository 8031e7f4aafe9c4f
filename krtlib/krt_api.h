// The operation entry points: the only way into the package operations.
//
// Each entry point writes its start line to the diagnostic log, checks its arguments,
// takes the operation lock (waiting up to 30000 ms), builds a fresh KRTManager (or,
// for the registry, a RegistryStore), runs one operation, destroys it, gives the lock
// back, writes its completion line and answers the operation's result code. Records
// are appended to the caller's `results`; `monitor` may be null.
//
// Answers: the operation's code; KRT_ERR_ARGUMENT for a missing argument (no lock
// taken, no completion line); KRT_ERR_BUSY when the lock was not obtained in time.
// Thread safety: may be called from any thread; the lock serialises the operations.
#pragma once

#include "common/string_list.h"
#include "common/wide_string.h"
#include "krtlib/krt_result.h"
#include "krtlib/package_history.h"
#include "krtlib/pinned_files.h"
#include "krtlib/progress_monitor.h"
#include "krtlib/recovery.h"

namespace KRT {

// The operations that change packages record an entry in the history
// (package_history.h) only when given `history`, the command they run for: the console
// and the service pass it, and a library caller that passes none changes no history.

// Installs package files and bundles. An empty list answers 0 at once. With `pins`, the
// files are read through them only (KRTManager::Install).
[[nodiscard]] int Install(const WideStringList& files, KRTResultList& results,
                          ProgressMonitor* monitor, const PinnedFiles* pins = nullptr,
                          const HistoryRequest* history = nullptr);
// Removes the named packages. An empty list answers 0 at once. With Cleanup::Deferred,
// the backups of the removed files are left on the disk with the journal, for the
// caller to have deleted after its answer through Recover (or by the next operation).
[[nodiscard]] int Remove(const WideStringList& names, KRTResultList& results,
                         ProgressMonitor* monitor, Cleanup cleanup = Cleanup::BeforeAnswer,
                         const HistoryRequest* history = nullptr);
// Removes a package and everything only it needed; `cleanup` as for Remove.
[[nodiscard]] int SmartRemove(const char16_t* name, KRTResultList& results,
                              ProgressMonitor* monitor, Cleanup cleanup = Cleanup::BeforeAnswer,
                              const HistoryRequest* history = nullptr);
// The history's entries that read, oldest first (PackageHistory::Read), under the lock.
[[nodiscard]] int History(std::vector<HistoryEntry>& entries);
// Lists one installed package, or all when `name` is null.
[[nodiscard]] int Query(const char16_t* name, KRTResultList& results);
// Verifies one installed package, or all when `name` is null; a package that is not
// installed is reported as a record.
[[nodiscard]] int Verify(const char16_t* name, KRTResultList& results, ProgressMonitor* monitor);
// Reads a value of the private registry into `value`.
[[nodiscard]] int GetRegistryValue(const char16_t* name, WideString& value);
// Writes a value of the private registry.
[[nodiscard]] int SetRegistryValue(const char16_t* name, const WideString& value);

// Finishes a transaction that a crash interrupted, or deletes what a deferred clean-up
// left (recovery.h), under the operation lock; the other operations that change or read
// the installed state do this first on their own.
// 0, the lock's failure, or KRT_ERR_IO when the journal cannot be read.
[[nodiscard]] int Recover(RecoveryOutcome& outcome);

}  // namespace KRT

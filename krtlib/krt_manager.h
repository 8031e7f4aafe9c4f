// KRTManager: the object one package operation works on.
//
// The entry points build one inside the operation lock for each call and destroy it
// before the lock is given back, so every operation starts from what is on disk.
//
// This build keeps no installed-package database yet: every operation sees an empty
// installed set. Query and verify answer as they do for an empty set, remove and smart
// remove report each named package as not installed, and install answers
// KRT_ERR_UNSUPPORTED because package files cannot be read yet.
//
// Thread safety: one manager is used by one thread.
#pragma once

#include <cstdint>

#include "common/object.h"
#include "common/string_list.h"
#include "krtlib/krt_result.h"
#include "krtlib/operation_lock.h"
#include "krtlib/progress_monitor.h"

class KRTManager : public Object {
  public:
    // Only a holder of the operation lock may build a manager.
    explicit KRTManager(const OperationLock& lock);

    // Lists the installed package `name`, or all when it is null. Answers 0, or
    // KRT_ERR_NOTFOUND with one record for a name that is not installed.
    [[nodiscard]] int Query(const char16_t* name, KRTResultList& results);
    // Verifies the installed package `name`, or all when it is null. A name that is not
    // installed answers KRT_ERR_NOTFOUND, with a record when `reportMissing` is set.
    [[nodiscard]] int Verify(const char16_t* name, KRTResultList& results, ProgressMonitor* monitor,
                             bool reportMissing);
    // Removes the named packages. Answers 0 or the last failure.
    [[nodiscard]] int Remove(const WideStringList& names, KRTResultList& results,
                             ProgressMonitor* monitor);
    // Removes `name` with everything only it needed.
    [[nodiscard]] int SmartRemove(const char16_t* name, KRTResultList& results,
                                  ProgressMonitor* monitor);
    // Installs the package files and bundles `files`.
    [[nodiscard]] int Install(const WideStringList& files, KRTResultList& results,
                              ProgressMonitor* monitor);
};

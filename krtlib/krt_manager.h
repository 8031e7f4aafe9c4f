// KRTManager: the object one package operation works on.
//
// It owns the installed-package database, loaded from disk when the manager is built,
// and the private registry store that script commands are expanded with. The entry
// points build one inside the operation lock for each call and destroy it before the
// lock is given back, so every operation starts from what is on disk; a database that
// was changed and neither committed nor rolled back is saved on destruction.
//
// A database that could not be read is not taken for an empty one: the operations
// answer its status (KRT_ERR_INTERNAL) instead of listing or changing nothing.
//
// Query and verify are complete. Install, remove and smart remove come with the file
// transactions and the package reader: until then remove and smart remove report a name
// that is not installed, and otherwise answer KRT_ERR_UNSUPPORTED.
//
// Thread safety: one manager is used by one thread.
#pragma once

#include <cstdint>

#include "common/object.h"
#include "common/string_list.h"
#include "krtlib/krt_result.h"
#include "krtlib/operation_lock.h"
#include "krtlib/package_database.h"
#include "krtlib/package_header.h"
#include "krtlib/progress_monitor.h"
#include "krtlib/registry_store.h"

class KRTManager : public Object {
  public:
    // Only a holder of the operation lock may build a manager.
    explicit KRTManager(const OperationLock& lock);

    // Lists the installed package `name` as (0, Name, Version, -, Description, 0), or
    // every installed package in database order when `name` is null. Answers 0, or
    // KRT_ERR_NOTFOUND with the record (7, name, -, -, -, 0).
    [[nodiscard]] int Query(const char16_t* name, KRTResultList& results);
    // Verifies the installed package `name`, or all in database order when it is null
    // (one phase of one step per package; a monitor that answers false ends it with
    // KRT_ERR_CANCELLED). A name that is not installed answers KRT_ERR_NOTFOUND, with a
    // record when `reportMissing` is set. Answers 0 or the last failure.
    [[nodiscard]] int Verify(const char16_t* name, KRTResultList& results, ProgressMonitor* monitor,
                             bool reportMissing);
    // Checks every file of one installed package against its kind, mode and file sum,
    // recording each failing file; when all verify, runs the package's PostVerify script.
    // Answers 0, the last failing file's code, or the script's code.
    [[nodiscard]] int VerifyPackage(PackageHeader& header, KRTResultList& results);
    // Runs the header's script `scriptName` ("PreRemove", "PostInstall", "PostVerify"):
    // 0 when it has none or it exits with 0; KRT_ERR_SCRIPTFAILED (recorded) when it
    // fails; the expansion's code (recorded) when a registry reference is not found.
    [[nodiscard]] int RunScript(const PackageHeader& header, const char16_t* scriptName,
                                KRTResultList& results);

    [[nodiscard]] int Remove(const WideStringList& names, KRTResultList& results,
                             ProgressMonitor* monitor);
    [[nodiscard]] int SmartRemove(const char16_t* name, KRTResultList& results,
                                  ProgressMonitor* monitor);
    [[nodiscard]] int Install(const WideStringList& files, KRTResultList& results,
                              ProgressMonitor* monitor);

      // The operation lock this manager works under, for objects that load the database
    // on their own (the selection of an install).
    [[nodiscard]] const OperationLock& lock() const { return lock_; }
    [[nodiscard]] PackageDatabase& database() { return database_; }
    [[nodiscard]] RegistryStore& registry() { return registry_; }

private:
    const OperationLock& lock_;
    PackageDatabase database_;
    RegistryStore registry_;
};

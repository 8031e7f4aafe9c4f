#include "krtlib/krt_api.h"

#include <new>

#include "krtlib/diagnostic_log.h"
#include "krtlib/krt_manager.h"
#include "krtlib/operation_lock.h"
#include "krtlib/recovery.h"
#include "krtlib/registry_store.h"
#include "krtlib/result_codes.h"

namespace {

// How a missing name appears in the log.
const char16_t* shown(const char16_t* name) {
    return name != nullptr ? name : u"(null)";
}

// Runs `operation` inside the operation lock (it builds what it works on, a KRTManager
// or a RegistryStore, and destroys it before the lock is given back), then lets `done`
// write the completion line. A lock that is not taken answers its code at once,
// without a completion line.
//
// With `recover`, a transaction that a crash interrupted is finished first; when its
// journal cannot be read the operation is not run and answers KRT_ERR_IO.
template <class Operation, class Done>
int runLocked(Operation operation, Done done, bool recover = false) {
    OperationLock lock;
    if (int code = lock.acquire(); code != KRT_ERR_OK)
        return code;
    int code;
    try {
        RecoveryOutcome outcome;
        code = recover ? RecoverTransaction(lock, outcome) : KRT_ERR_OK;
        if (code == KRT_ERR_OK)
            code = operation(lock);
    } catch (const std::bad_alloc&) {
        // What the operation changed was taken back while it was left.
        LOG_DIAGNOSTIC(u"KRT_ERR_MEMORY\n");
        code = KRT_ERR_MEMORY;
    }
    (void)lock.release();
    done(code);
    return code;
}

// The start lines of a list operation, one per element with its 1-based position.
void logListStart(const char16_t* format, const WideStringList& items) {
    for (int i = 0; i < items.count(); ++i)
        LOG_DIAGNOSTIC(format, items.get(i), i + 1);
}

}  // namespace

// Each entry point keeps the log open from its start line to its completion line.
namespace KRT {

int Install(const WideStringList& files, KRTResultList& results, ProgressMonitor* monitor,
            const PinnedFiles* pins, const HistoryRequest* history) {
    const DiagnosticLogScope logOpen;
    logListStart(u"KRT::Install(%s) (%d)...\n", files);
    if (files.count() == 0)
        return KRT_ERR_OK;
    return runLocked(
        [&](const OperationLock& lock) {
            KRTManager manager(lock);
            manager.setHistory(history);
            return manager.Install(files, results, monitor, pins);
        },
        [](int code) { LOG_DIAGNOSTIC(u"KRT::Install(%s) Done %d\n", u"list", code); }, true);
}

int Remove(const WideStringList& names, KRTResultList& results, ProgressMonitor* monitor,
           Cleanup cleanup, const HistoryRequest* history) {
    const DiagnosticLogScope logOpen;
    logListStart(u"KRT::Remove(%s) (%d)...\n", names);
    if (names.count() == 0)
        return KRT_ERR_OK;
    return runLocked(
        [&](const OperationLock& lock) {
            KRTManager manager(lock);
            manager.setCleanup(cleanup);
            manager.setHistory(history);
            return manager.Remove(names, results, monitor);
        },
        [](int code) { LOG_DIAGNOSTIC(u"KRT::Remove(%s) Done %d\n", u"list", code); }, true);
}

int SmartRemove(const char16_t* name, KRTResultList& results, ProgressMonitor* monitor,
                Cleanup cleanup, const HistoryRequest* history) {
    const DiagnosticLogScope logOpen;
    LOG_DIAGNOSTIC(u"KRT::SmartRemove(%s)...\n", shown(name));
    if (name == nullptr)
        return KRT_ERR_ARGUMENT;
    return runLocked(
        [&](const OperationLock& lock) {
            KRTManager manager(lock);
            manager.setCleanup(cleanup);
            manager.setHistory(history);
            return manager.SmartRemove(name, results, monitor);
        },
        [&](int code) { LOG_DIAGNOSTIC(u"KRT::SmartRemove(%s) Done %d\n", name, code); }, true);
}

int Query(const char16_t* name, KRTResultList& results) {
    const DiagnosticLogScope logOpen;
    LOG_DIAGNOSTIC(u"KRT::Query(%s)...\n", shown(name));
    return runLocked(
        [&](const OperationLock& lock) { return KRTManager(lock).Query(name, results); },
        [&](int code) { LOG_DIAGNOSTIC(u"KRT::Query(%s) Done %d\n", shown(name), code); }, true);
}

int Verify(const char16_t* name, KRTResultList& results, ProgressMonitor* monitor) {
    const DiagnosticLogScope logOpen;
    LOG_DIAGNOSTIC(u"KRT::Verify(%s)...\n", shown(name));
    return runLocked(
        [&](const OperationLock& lock) {
            return KRTManager(lock).Verify(name, results, monitor, true);
        },
        [&](int code) { LOG_DIAGNOSTIC(u"KRT::Verify(%s) Done %d\n", shown(name), code); }, true);
}

int GetRegistryValue(const char16_t* name, WideString& value) {
    const DiagnosticLogScope logOpen;
    LOG_DIAGNOSTIC(u"KRT::GetRegistryValue(%s)...\n", shown(name));
    if (name == nullptr)
        return KRT_ERR_ARGUMENT;
    // Values may be secrets: only names are logged.
    return runLocked(
        [&](const OperationLock&) {
            RegistryStore store;
            const int code = store.CheckCallerAccess(false);
            return code != KRT_ERR_OK ? code : store.GetValue(name, value);
        },
        [&](int code) { LOG_DIAGNOSTIC(u"KRT::GetRegistryValue(%s) Done %d\n", name, code); });
}

int SetRegistryValue(const char16_t* name, const WideString& value) {
    const DiagnosticLogScope logOpen;
    LOG_DIAGNOSTIC(u"KRT::SetRegistryValue(%s)...\n", shown(name));
    if (name == nullptr)
        return KRT_ERR_ARGUMENT;
    return runLocked(
        [&](const OperationLock&) {
            RegistryStore store;
            const int code = store.CheckCallerAccess(true);
            return code != KRT_ERR_OK ? code : store.SetValue(name, value.text());
        },
        [&](int code) { LOG_DIAGNOSTIC(u"KRT::SetRegistryValue(%s) Done %d\n", name, code); });
}

int History(std::vector<HistoryEntry>& entries) {
    const DiagnosticLogScope logOpen;
    LOG_DIAGNOSTIC(u"KRT::History()...\n");
    return runLocked([&](const OperationLock& lock) { return PackageHistory::Read(lock, entries); },
                     [](int code) { LOG_DIAGNOSTIC(u"KRT::History() Done %d\n", code); }, true);
}

int Recover(RecoveryOutcome& outcome) {
    const DiagnosticLogScope logOpen;
    return runLocked([&](const OperationLock& lock) { return RecoverTransaction(lock, outcome); },
                     [](int) {});
}

}  // namespace KRT

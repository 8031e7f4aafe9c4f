#include "krtlib/krt_manager.h"

#include "krtlib/diagnostic_log.h"
#include "krtlib/result_codes.h"

namespace {

// The record of a package that is not installed.
int notInstalled(const char16_t* name, KRTResultList& results) {
    (void)results.add(KRT_RESULT(KRT_ERR_NOTFOUND, name, nullptr, nullptr, nullptr, 0));
    return KRT_ERR_NOTFOUND;
}

}  // namespace

KRTManager::KRTManager(const OperationLock& /*lock*/) {}

int KRTManager::Query(const char16_t* name, KRTResultList& results) {
    return name == nullptr ? KRT_ERR_OK : notInstalled(name, results);
}

int KRTManager::Verify(const char16_t* name, KRTResultList& results, ProgressMonitor* monitor,
                       bool reportMissing) {
    if (name != nullptr) {
        return reportMissing ? notInstalled(name, results) : KRT_ERR_NOTFOUND;
    }
    if (monitor != nullptr) {
        const int32_t weights[] = {10};
        (void)monitor->beginPhases(weights, 1);
        (void)monitor->setPhaseSteps(0);
    }
    return KRT_ERR_OK;
}

int KRTManager::Remove(const WideStringList& names, KRTResultList& results,
                       ProgressMonitor* /*monitor*/) {
    if (names.count() == 0)
        return KRT_ERR_ARGUMENT;
    for (int i = 0; i < names.count(); ++i)
        (void)notInstalled(names.get(i), results);
    return KRT_ERR_NOTFOUND;
}

int KRTManager::SmartRemove(const char16_t* name, KRTResultList& results,
                            ProgressMonitor* /*monitor*/) {
    if (name == nullptr)
        return KRT_ERR_ARGUMENT;
    return notInstalled(name, results);
}

int KRTManager::Install(const WideStringList& files, KRTResultList& /*results*/,
                        ProgressMonitor* /*monitor*/) {
    if (files.count() == 0)
        return KRT_ERR_OK;
    LOG_DIAGNOSTIC(u"Package files cannot be read by this build\n");
    return KRT_ERR_UNSUPPORTED;
}

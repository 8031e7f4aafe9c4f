#include "krtlib/stop_checks.h"

#include "krtlib/result_codes.h"

namespace {

bool cancelled(KRTResultList& results) {
    // A record that cannot be stored still stops the operation: the result code tells.
    (void)results.add(KRT_RESULT(KRT_ERR_CANCELLED, nullptr, nullptr, nullptr, nullptr, 0));
    return false;
}

}  // namespace

bool checkStep(ProgressMonitor* monitor, KRTResultList& results) {
    if (monitor == nullptr || monitor->step(1)) {
        return true;
    }
    return cancelled(results);
}

bool checkPhase(ProgressMonitor* monitor, KRTResultList& results) {
    if (monitor == nullptr || monitor->nextPhase()) {
        return true;
    }
    return cancelled(results);
}

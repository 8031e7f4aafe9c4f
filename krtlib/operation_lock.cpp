/*
 * Takes and gives back the operation lock by path: acquire forms the path and keeps it in
 * resource_, which release, called directly or by the destructor, uses again.
 */
#include "krtlib/operation_lock.h"

#include "common/lock_file.h"
#include "common/wide_string.h"
#include "host/text_encoding.h"
#include "krtlib/configuration.h"
#include "krtlib/diagnostic_log.h"
#include "krtlib/result_codes.h"

namespace {

// The lock's resource path in the configuration directory, or nothing (logged).
bool lockResource(std::string& resource) {
    WideString path;
    if (configPath(u"vxqkrt.lck", path) != KRT_ERR_OK) {
        LOG_DIAGNOSTIC(u"KRT_ERR_INTERNAL\n");
        return false;
    }
    resource = host::wideToAnsi(path.view());
    return true;
}

}  // namespace

OperationLock::~OperationLock() {
    if (held_)
        release();
}

int OperationLock::acquire() {
    if (!lockResource(resource_))
        return KRT_ERR_INTERNAL;
    if (!acquireLock(resource_, kTimeoutMs)) {
        LOG_DIAGNOSTIC(u"KRT_ERR_BUSY");
        return KRT_ERR_BUSY;
    }
    // Set only after the lock is taken, so destroying an object whose acquire failed releases
    // nothing.
    held_ = true;
    return KRT_ERR_OK;
}

int OperationLock::release() {
    // Tests held_ first, so a call without the lock never reaches releaseLock.
    bool released = held_ && releaseLock(resource_);
    // Cleared even on failure, so the destructor does not try a second time.
    held_ = false;
    if (!released) {
        LOG_DIAGNOSTIC(u"KRT_ERR_INTERNAL\n");
        return KRT_ERR_INTERNAL;
    }
    return KRT_ERR_OK;
}

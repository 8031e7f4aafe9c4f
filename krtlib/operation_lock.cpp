#include "krtlib/operation_lock.h"

#include "common/lock_file.h"
#include "common/wide_string.h"
#include "host/account.h"
#include "host/text_encoding.h"
#include "krtlib/configuration.h"
#include "krtlib/diagnostic_log.h"
#include "krtlib/result_codes.h"
#include "krtlib/state_files.h"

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
    const host::ServiceIdentity own;
    if (!lockResource(resource_))
        return KRT_ERR_INTERNAL;
    // Everything under the lock trusts what the state directories hold.
    if (int code = CheckStateDirectories(); code != KRT_ERR_OK)
        return code;
    if (int code = CheckStateFile(host::ansiToWide(lockFileName(resource_))); code != KRT_ERR_OK)
        return code;
    if (!acquireLock(resource_, kTimeoutMs)) {
        LOG_DIAGNOSTIC(u"KRT_ERR_BUSY");
        return KRT_ERR_BUSY;
    }
    held_ = true;
    return KRT_ERR_OK;
}

int OperationLock::release() {
    const host::ServiceIdentity own;
    bool released = held_ && releaseLock(resource_);
    held_ = false;
    if (!released) {
        LOG_DIAGNOSTIC(u"KRT_ERR_INTERNAL\n");
        return KRT_ERR_INTERNAL;
    }
    return KRT_ERR_OK;
}

/*
 * Runs a service main on a thread of its own while a listener turns stop requests into calls of
 * the registered handler. One process-wide record carries the service name and handler between the
 * two. The name is set before the thread starts and cleared after it ends, and registration
 * succeeds only in between.
 */
#include "common/service_dispatcher.h"

#include <memory>
#include <mutex>

#include "common/lower_case.h"
#include "common/threads.h"
#include "host/stop_control.h"
#include "host/system.h"

namespace {

// What the dispatcher of this process knows while it runs.
struct Dispatcher {
    std::mutex mutex;
    std::string service;  // as the manager spells it; empty while no dispatcher runs
    ControlHandler handler;
    // Separate from mutex, so a slow status write holds up neither registration nor a stop.
    std::mutex reports;
};

Dispatcher& dispatcher() {
    static Dispatcher instance;
    return instance;
}

// Copies the handler and calls it with the lock released, so the handler may itself call
// registerControlHandler without deadlock. A stop that arrives before registration is dropped.
void deliverStop() {
    ControlHandler handler;
    {
        std::lock_guard<std::mutex> lock(dispatcher().mutex);
        handler = dispatcher().handler;
    }
    if (handler) {
        handler(kControlStop);
    }
}

void setService(std::string service) {
    std::lock_guard<std::mutex> lock(dispatcher().mutex);
    dispatcher().service = std::move(service);
    dispatcher().handler = nullptr;
}

}  // namespace

int runServiceDispatcher(std::string_view serviceName, const std::function<void()>& serviceMain) {
    const auto service = host::environmentVariable(kServiceVariable);
    if (!service || !equalIgnoringCase(*service, serviceName)) {
        return 0;
    }
    host::StopControlListener listener;
    if (listener.start(deliverStop) != 0) {
        return 0;
    }
    setService(*service);
    std::unique_ptr<ThreadHandle> mainThread;
    int exitCode = 0;
    // Capturing serviceMain by reference works because waitThread keeps this call from returning
    // first. If the thread cannot start, the wait is skipped and the answer is 0.
    const bool ran = startThread(
                         [&serviceMain] {
                             serviceMain();
                             return 0;
                         },
                         mainThread) == 0 &&
                     waitThread(mainThread, exitCode) == 0;
    listener.stop();
    setService({});
    return ran ? 1 : 0;
}

int registerControlHandler(std::string_view serviceName, ControlHandler handler,
                           ServiceStatusHandle& handle) {
    std::lock_guard<std::mutex> lock(dispatcher().mutex);
    if (dispatcher().service.empty() || !equalIgnoringCase(dispatcher().service, serviceName)) {
        return kErrorNotConnected;
    }
    dispatcher().handler = std::move(handler);
    // Carries the spelling from the environment variable, which ServiceManager::start took from
    // the record, so both sides name the status alike.
    handle = ServiceStatusHandle(dispatcher().service);
    return 0;
}

int reportServiceStatus(const ServiceStatusHandle& handle, ServiceStatus status) {
    if (handle.name().empty()) {
        return kErrorNotConnected;
    }
    std::lock_guard<std::mutex> lock(dispatcher().reports);
    status.process = host::currentProcess();
    return writeServiceStatus(handle.name(), status, true);
}

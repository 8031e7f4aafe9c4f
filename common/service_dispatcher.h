// The service's side of the service control manager. A process that the manager started
// as a service (service_manager.h) hands its main thread to runServiceDispatcher, whose
// service main registers a control handler and reports the service's status through the
// handle it gets back.
//
// Stop controls sent to the process arrive on a thread of the dispatcher, which calls the
// registered handler with kControlStop; the handler may do anything a thread may.
//
// Thread safety: runServiceDispatcher runs once, on the main thread. The other functions
// may be called from any thread; reports are written one at a time, in the order made.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "common/service_status.h"

using ControlHandler = std::function<void(uint32_t control)>;

// The service whose status a registered service reports.
class ServiceStatusHandle {
  public:
    ServiceStatusHandle() = default;
    explicit ServiceStatusHandle(std::string name) : name_(std::move(name)) {}
    [[nodiscard]] const std::string& name() const { return name_; }

  private:
    std::string name_;
};

// When the manager started this process as service `serviceName` (compared ignoring
// case), runs `serviceMain` on a thread of its own, passes the stop controls sent to the
// process to the registered handler meanwhile, and answers 1 once `serviceMain` has
// returned. Answers 0 at once when the process was not started as that service (for
// example by hand), or the controls cannot be received.
[[nodiscard]] int runServiceDispatcher(std::string_view serviceName,
                                       const std::function<void()>& serviceMain);

// Registers `handler` for the service the dispatcher runs. 0 with `handle` set, or
// kErrorNotConnected when no dispatcher runs service `serviceName`.
[[nodiscard]] int registerControlHandler(std::string_view serviceName, ControlHandler handler,
                                         ServiceStatusHandle& handle);

// Makes `status`, with this process as the service's process, the service's status and
// appends it to its history (service_status.h). 0, kErrorNotConnected for an empty
// handle, or the errno value of a failed write.
[[nodiscard]] int reportServiceStatus(const ServiceStatusHandle& handle, ServiceStatus status);

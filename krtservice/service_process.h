// The service run: the service main that the dispatcher calls, the control handler, and
// the run with its workers, which start and stop the daemon and keep the service control
// manager informed meanwhile.
//
// The reported states: start pending (three times), running, then after the stop control
// stop pending (on every control, and at least every 500 ms while the daemon stops) and
// stopped (twice). Each pending report carries a higher checkpoint than the one before.
// A daemon that does not stop within the stop limit ends the process at once with exit
// code -1, without a stopped report; the manager then sees the process gone.
//
// Thread safety: serviceMain runs on the dispatcher's service thread, controlHandler on
// its control thread; reports are made one at a time.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "common/service_dispatcher.h"
#include "common/service_status.h"
#include "common/threads.h"

// What the service needs of the manager.
class ServiceConnection {
  public:
    virtual ~ServiceConnection() = default;
    // Registers the control handler. 0, or nonzero when the service is not connected.
    [[nodiscard]] virtual int registerHandler(ControlHandler handler) = 0;
    // Hands one status report to the manager. 0, or nonzero when it was not taken.
    [[nodiscard]] virtual int report(const ServiceStatus& status) = 0;
};

// The connection of the dispatcher this process runs under.
class DispatcherConnection : public ServiceConnection {
  public:
    explicit DispatcherConnection(std::string serviceName) : name_(std::move(serviceName)) {}
    int registerHandler(ControlHandler handler) override;
    int report(const ServiceStatus& status) override;

  private:
    std::string name_;
    ServiceStatusHandle handle_;
};

// The daemon's start and stop, as the workers call them.
struct DaemonWorkers {
    std::function<int()> start;
    std::function<int()> stop;
};

class ServiceProcess {
  public:
    static constexpr uint32_t kStopLimitMs = 60000;

    ServiceProcess(ServiceConnection& connection, DaemonWorkers workers,
                   uint32_t stopLimitMs = kStopLimitMs);
    ServiceProcess(const ServiceProcess&) = delete;
    ServiceProcess& operator=(const ServiceProcess&) = delete;

    // Registers the control handler (nothing more when that fails), reports start
    // pending and runs the service, then reports stopped.
    void serviceMain();
    // The stop control makes the state stop pending and releases the stop signal; every
    // control reports the current state.
    void controlHandler(uint32_t control);

  private:
    [[nodiscard]] int reportStatus(uint32_t state, uint32_t exitCode, uint32_t waitHint);
    [[nodiscard]] int reportLocked(uint32_t state, uint32_t exitCode, uint32_t waitHint);
    void run();
    int startWorker();
    int stopWorker();
    int pendingReporter();

    ServiceConnection& connection_;
    DaemonWorkers workers_;
    const uint32_t stopLimitMs_;
    std::mutex statusMutex_;
    ServiceStatus status_;     // the last report
    uint32_t checkpoint_ = 1;  // the next pending report's checkpoint
    Semaphore stopSignal_;
    std::atomic<int> pending_{1};
};

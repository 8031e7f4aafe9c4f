/*
 * Runs the daemon as a service and reports each state change to the manager. The service thread
 * registers the handler, starts the daemon on a worker and then sleeps on the stop signal, which
 * the control handler releases. A second worker stops the daemon while a third keeps reporting
 * stop pending. All reports pass through one locked status record, which also holds the state that
 * the control handler repeats to the manager.
 */
#include "krtservice/service_process.h"

#include <cstdlib>
#include <memory>

#include "common/event_log.h"
#include "krtservice/daemon.h"
#include "krtservice/event_reporter.h"
#include "krtservice/message_table.h"

namespace {

constexpr uint32_t kWaitHintMs = 3000;
constexpr uint32_t kPendingIntervalMs = 500;
constexpr uint32_t kPendingReporterWaitMs = 2000;

struct ResultEvent {
    int result;
    uint32_t event;
};

// The pairs are searched by the daemon's result code. The workers return 0 whatever happened, so
// these events are the only trace of a failed start or stop here.
const ResultEvent kStartEvents[] = {
    {0, kEventStarted},
    {kDaemonNetworkError, kEventNetworkError},
    {kDaemonNoMemory, kEventNoMemory},
    {kDaemonStartFailed, kEventStartFailed},
};

const ResultEvent kStopEvents[] = {
    {0, kEventStopped},
    {kDaemonNoMemory, kEventNoMemory},
    {kDaemonStopFailed, kEventStopFailed},
};

// Reports the event of `result`; a result without an event reports nothing. These events
// are information whatever their severity.
template <size_t N>
void reportResult(const ResultEvent (&events)[N], int result) {
    for (const ResultEvent& entry : events) {
        if (entry.result == result) {
            EventReporter::report(kEventInformation, entry.event);
        }
    }
}

// Ends the process without clean-up, as a service does whose stop cannot finish: no
// stopped report follows, and the manager sees the process gone.
[[noreturn]] void abandonProcess() {
    // _Exit runs no destructors or exit handlers, so a worker that is still stuck in the daemon
    // cannot hold up the end of the process.
    std::_Exit(-1);
}

}  // namespace

int DispatcherConnection::registerHandler(ControlHandler handler) {
    return registerControlHandler(name_, std::move(handler), handle_);
}

int DispatcherConnection::report(const ServiceStatus& status) {
    return reportServiceStatus(handle_, status);
}

ServiceProcess::ServiceProcess(ServiceConnection& connection, DaemonWorkers workers,
                               uint32_t stopLimitMs)
    : connection_(connection), workers_(std::move(workers)), stopLimitMs_(stopLimitMs) {}

void ServiceProcess::serviceMain() {
    // Registration comes first, because the connection sends its reports through the handle used
    // for registering.
    if (connection_.registerHandler([this](uint32_t control) { controlHandler(control); }) != 0) {
        return;
    }
    if (reportStatus(kServiceStartPending, 0, kWaitHintMs) == 0) {
        run();
    }
    (void)reportStatus(kServiceStopped, 0, 0);
}

void ServiceProcess::controlHandler(uint32_t control) {
    // The lock is not recursive, so the code below calls reportLocked and not reportStatus, which
    // would lock again.
    std::lock_guard<std::mutex> lock(statusMutex_);
    if (control == kControlStop) {
        status_.state = kServiceStopPending;
        (void)stopSignal_.release();
    }
    (void)reportLocked(status_.state, 0, 0);
}

int ServiceProcess::reportStatus(uint32_t state, uint32_t exitCode, uint32_t waitHint) {
    std::lock_guard<std::mutex> lock(statusMutex_);
    return reportLocked(state, exitCode, waitHint);
}

// Under the lock, so that reports reach the manager in the order of their checkpoints.
int ServiceProcess::reportLocked(uint32_t state, uint32_t exitCode, uint32_t waitHint) {
    // Rejected before status_ changes, so the last good report stays in place for the control
    // handler.
    if (state < kServiceStopped || state > kServiceRunning) {
        return -1;
    }
    const bool pending = state == kServiceStartPending || state == kServiceStopPending;
    status_.state = state;
    // No stop is accepted while the start is pending; every other state accepts it.
    status_.controlsAccepted = state == kServiceStartPending ? 0 : kAcceptStop;
    status_.exitCode = exitCode;
    status_.serviceExitCode = 0;
    // Without controls in between, the three start pending reports carry 1, 2 and 3, running
    // carries 0, and the first stop pending carries 4. The counter is never reset.
    status_.checkpoint = pending ? checkpoint_++ : 0;
    status_.waitHint = waitHint;
    return connection_.report(status_) == 0 ? 0 : -1;
}

void ServiceProcess::run() {
    (void)reportStatus(kServiceStartPending, 0, kWaitHintMs);
    (void)reportStatus(kServiceStartPending, 0, kWaitHintMs);
    std::unique_ptr<ThreadHandle> starter;
    if (startThread([this] { return startWorker(); }, starter) != 0) {
        return;
    }
    int exitCode = 0;
    if (waitThread(starter, exitCode) != 0) {
        abandonProcess();
    }
    // Running also after a failed start: the event log tells of the failure.
    (void)reportStatus(kServiceRunning, 0, kWaitHintMs);
    (void)stopSignal_.wait();

    (void)reportStatus(kServiceStopPending, 0, kWaitHintMs);
    // Set before the stop worker starts, so that it is already up when the daemon's stop runs.
    ShutdownFlag = 1;
    std::unique_ptr<ThreadHandle> reporter;
    (void)startThread([this] { return pendingReporter(); }, reporter);
    std::unique_ptr<ThreadHandle> stopper;
    // The stop runs on its own thread so that this wait can be given a limit. A thread that cannot
    // be started ends the process just as a timeout does.
    if (startThread([this] { return stopWorker(); }, stopper) != 0 ||
        waitThread(stopper, stopLimitMs_, exitCode) != 0) {
        abandonProcess();
    }
    // Ends the reporter's loop. The reporter may be in its 500 ms sleep, so the 2000 ms wait below
    // leaves room for it to finish before stopped is reported.
    pending_ = 0;
    (void)reportStatus(kServiceStopPending, 0, kWaitHintMs);
    if (reporter) {
        (void)waitThread(reporter, kPendingReporterWaitMs, exitCode);
    }
    (void)reportStatus(kServiceStopPending, 0, kWaitHintMs);
    (void)reportStatus(kServiceStopPending, 0, kWaitHintMs);
    (void)reportStatus(kServiceStopped, 0, kWaitHintMs);
}

int ServiceProcess::startWorker() {
    reportResult(kStartEvents, workers_.start());
    return 0;
}

int ServiceProcess::stopWorker() {
    reportResult(kStopEvents, workers_.stop());
    return 0;
}

int ServiceProcess::pendingReporter() {
    // One report every 500 ms renews the 3000 ms wait hint about six times before it could run
    // out.
    while (pending_ == 1) {
        (void)reportStatus(kServiceStopPending, 0, kWaitHintMs);
        (void)sleepFor(kPendingIntervalMs);
    }
    return 0;
}

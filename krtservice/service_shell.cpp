/*
 * Turns the first command-line argument into one action on the service control manager, or runs
 * the process as the service when there is no argument. The actions print their outcome and return
 * nothing, so starting asks the manager again whether its own install worked. Starting, stopping
 * and removing first make a request and then poll, because the manager can accept a request before
 * the change is complete. Removing goes through the stop action first unless the service is
 * already stopped.
 */
#include "krtservice/service_shell.h"

#include <cstdio>
#include <string>

#include "common/service_manager.h"
#include "common/threads.h"
#include "host/paths.h"
#include "host/text_encoding.h"
#include "krtservice/daemon.h"
#include "krtservice/service_options.h"
#include "krtservice/service_process.h"

namespace {

// 240 polls with 500 ms of sleep after each give a change about 120 seconds.
constexpr int kPolls = 240;
constexpr int kPollIntervalMs = 500;
// The quoted program path must stay shorter than this.
constexpr size_t kMaxQuotedPath = 512;

// Polls the service's state until it is `state`; false after the last poll.
bool waitForState(const ServiceManager& manager, const char* name, uint32_t state) {
    for (int poll = 0; poll < kPolls; ++poll) {
        ServiceStatus status;
        // A failed query counts as "not yet" and is tried again, so a passing error does not end
        // the wait.
        if (manager.status(name, status) == 0 && status.state == state) {
            return true;
        }
        (void)sleepFor(kPollIntervalMs);
    }
    return false;
}

void installService(const ServiceManager& manager, const ServiceNames& names) {
    const std::u16string program = host::moduleFileName();
    if (program.empty()) {
        std::printf("Unable to install %s\n", names.displayName);
        return;
    }
    // The 2 stands for the quotes added below. A path of 509 UTF-16 units makes 511 and passes;
    // one of 510 makes 512 and is refused.
    if (program.size() + 2 >= kMaxQuotedPath) {
        std::printf("Unable to install %s: path too long\n", names.displayName);
        return;
    }
    ServiceConfig config;
    config.displayName = names.displayName;
    // Without the quotes, a path with blanks such as one under "Program Files" could be split at
    // the blank and taken for a shorter program name with arguments.
    config.imagePath = "\"" + host::wideToAnsi(program) + "\"";
    config.startType = kStartAutomatic;
    config.dependencies = names.dependencies;
    if (const int rc = manager.create(names.serviceName, config); rc != 0) {
        std::printf("CreateService failed, error %d.\n", rc);
        return;
    }
    std::printf("%s installed.\n", names.displayName);
}

void startService(const ServiceManager& manager, const ServiceNames& names) {
    if (!manager.exists(names.serviceName)) {
        installService(manager, names);
        // installService has already printed its own reason for a failure; this second look
        // decides only whether there is a service to start.
        if (!manager.exists(names.serviceName)) {
            std::printf("%s not installed.\n", names.displayName);
            return;
        }
    }
    ServiceStatus status;
    (void)manager.status(names.serviceName, status);
    // A service that is still starting is not started again, but its outcome is awaited below like
    // that of a fresh start. Only a running one ends here.
    if (status.state == kServiceStartPending || status.state == kServiceRunning) {
        std::printf("%s already started.\n", names.displayName);
        if (status.state == kServiceRunning) {
            return;
        }
    } else if (const int rc = manager.start(names.serviceName); rc != 0) {
        std::printf("%s not started, error %d\n", names.displayName, rc);
        return;
    }
    if (waitForState(manager, names.serviceName, kServiceRunning)) {
        std::printf("%s started.\n", names.displayName);
    } else {
        std::printf("%s not started.\n", names.displayName);
    }
}

void stopService(const ServiceManager& manager, const ServiceNames& names) {
    ServiceStatus status;
    if (manager.status(names.serviceName, status) != 0) {
        std::printf("%s not installed.\n", names.displayName);
        return;
    }
    // Only a running service is sent the stop request. One that is already stopping skips it and
    // goes straight to the wait, and any other state, start pending included, is answered as not
    // running.
    if (status.state == kServiceRunning) {
        if (const int rc = manager.stop(names.serviceName); rc != 0) {
            std::printf("%s not stopped, %d.\n", names.displayName, rc);
            return;
        }
    } else if (status.state != kServiceStopPending) {
        std::printf("%s not running.\n", names.displayName);
        return;
    }
    if (waitForState(manager, names.serviceName, kServiceStopped)) {
        std::printf("%s stopped.\n", names.displayName);
    } else {
        std::printf("%s not stopped.\n", names.displayName);
    }
}

void removeService(const ServiceManager& manager, const ServiceNames& names) {
    ServiceStatus status;
    if (manager.status(names.serviceName, status) != 0) {
        std::printf("%s not installed.\n", names.displayName);
        return;
    }
    if (status.state != kServiceStopped) {
        // The outcome is printed but not returned, so the removal below is attempted even when the
        // stop failed.
        stopService(manager, names);
    }
    if (manager.remove(names.serviceName) != 0) {
        std::printf("DeleteService failed.\n");
        return;
    }
    // Windows only marks a service for deletion and drops it once it has stopped and its open
    // handles are closed, so success is printed when the name is really gone.
    for (int poll = 0; poll < kPolls; ++poll) {
        if (!manager.exists(names.serviceName)) {
            std::printf("%s removed.\n", names.displayName);
            return;
        }
        (void)sleepFor(kPollIntervalMs);
    }
    std::printf("%s not removed.\n", names.displayName);
}

// The run as the service.
int runService(const ServiceNames& names) {
    DispatcherConnection connection(names.serviceName);
    ServiceProcess process(connection, DaemonWorkers{DaemonStart, DaemonStop});
    // The lambda holds a reference to process, which in turn refers to connection; both live in
    // this frame and must outlast the service main.
    return runServiceDispatcher(names.serviceName, [&process] { process.serviceMain(); });
}

}  // namespace

int runServiceShell(const ServiceNames& names, int argc, char** argv) {
    const ServiceOption option = argc > 1 ? parseServiceOption(argv[1]) : ServiceOption::None;
    using Action = void (*)(const ServiceManager&, const ServiceNames&);
    Action action = nullptr;
    switch (option) {
        case ServiceOption::Version:
            printVersion(names.displayName);
            return 0;
        case ServiceOption::Help:
            printUsage();
            return 0;
        case ServiceOption::None:
            // None stands both for a missing argument and for an unknown word, and argc tells them
            // apart: "-foo" prints the usage, while no argument runs the service.
            if (argc > 1) {
                printUsage();
                return 0;
            }
            return runService(names);
        case ServiceOption::Install:
            action = installService;
            break;
        case ServiceOption::Start:
            action = startService;
            break;
        case ServiceOption::Stop:
            action = stopService;
            break;
        case ServiceOption::Remove:
            action = removeService;
            break;
    }
    // Opened only for the four actions that need it, so version, help and the service run do not
    // depend on access to the manager. Every case that reaches this point has set action.
    ServiceManager manager;
    if (manager.open() != 0) {
        std::printf("OpenSCManager failed.\n");
        return 0;
    }
    action(manager, names);
    return 0;
}

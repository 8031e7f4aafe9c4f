// vxqsc: the administrator's tool for the services of the emulated machine: lists them,
// shows one, starts and stops them, and starts the automatic ones at boot.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/foundation.h"
#include "common/service_manager.h"
#include "common/threads.h"

namespace {

// These values are the exit statuses that the usage text promises to callers, so a change here
// needs the same change in kUsage.
constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

// How long start, stop and boot wait for the outcome: 480 polls, 250 ms apart.
constexpr int kPolls = 480;
// 480 polls at 250 ms make 120 s, the two minutes named in the usage text; change either constant
// and that text must follow.
constexpr int kPollIntervalMs = 250;

constexpr char kUsage[] = R"(Usage: vxqsc COMMAND [NAME]

Commands:
  list         The recorded services, one per line: name, state and display name.
  query NAME   The service's state, process, checkpoint, wait hint, start type and
               program.
  start NAME   Starts the service and waits until it runs (at most two minutes).
  stop NAME    Stops the service and waits until it has stopped (at most two minutes).
  boot         Starts every service whose start type is automatic and that is not
               running, and waits until they run.

The machine is the one of $VXQKRT_ROOT (default /var/lib/vxqkrt for root,
~/.local/share/vxqkrt otherwise).
Exit status: 0 success, 1 failure, 2 usage error.
)";

// Gives the word for a state. A value outside the four cases becomes "unknown", which is why query
// prints the number next to it.
const char* stateName(uint32_t state) {
    switch (state) {
        case kServiceStopped:
            return "stopped";
        case kServiceStartPending:
            return "start pending";
        case kServiceStopPending:
            return "stop pending";
        case kServiceRunning:
            return "running";
        default:
            return "unknown";
    }
}

const char* startTypeName(uint32_t startType) {
    switch (startType) {
        case kStartAutomatic:
            return "automatic";
        case kStartOnDemand:
            return "on demand";
        case kStartDisabled:
            return "disabled";
        default:
            return "unknown";
    }
}

// Looks the code up by a linear scan of a fixed table. A code without an entry yields "failed";
// fail() prints the number as well, so such an error can still be told apart.
const char* errorText(int error) {
    static const struct {
        int code;
        const char* text;
    } kErrors[] = {
        {kErrorFileNotFound, "the program does not exist"},
        {kErrorAccessDenied, "access denied"},
        {kErrorNotEnoughMemory, "not enough memory"},
        {kErrorInvalidName, "not a valid service name"},
        {kErrorBadProgramFormat, "the program cannot be run"},
        {kErrorRegistryWrite, "the registry cannot be written"},
        {kErrorServiceAlreadyRunning, "the service is already running"},
        {kErrorServiceDisabled, "the service is disabled"},
        {kErrorServiceMissing, "no such service"},
        {kErrorCannotAcceptControl, "the service cannot accept the control now"},
        {kErrorServiceNotActive, "the service is not running"},
        {kErrorProcessFailed, "the program could not be started"},
    };
    for (const auto& entry : kErrors) {
        if (entry.code == error) {
            return entry.text;
        }
    }
    return "failed";
}

// Reports on stderr and returns the failure status, so a caller can print and leave with a single
// return statement.
int fail(const std::string& name, int error) {
    std::fprintf(stderr, "vxqsc: %s: %s (error %d)\n", name.c_str(), errorText(error), error);
    return kExitFailure;
}

// Polls until every service of `names` is in `state`; prints each one's outcome.
bool waitForState(const ServiceManager& manager, const std::vector<std::string>& names,
                  uint32_t state) {
    // The names not yet in the wanted state; each poll shrinks this copy. An empty `names` skips
    // both loops and counts as success, which boot relies on when it had nothing to start.
    std::vector<std::string> waiting = names;
    for (int poll = 0; poll < kPolls && !waiting.empty(); ++poll) {
        // The first poll comes without a pause, so a service already in the state is reported at
        // once. A full wait thus has 479 pauses, about 119.75 s, plus the time of the status
        // calls.
        if (poll > 0) {
            (void)sleepFor(kPollIntervalMs);
        }
        std::vector<std::string> still;
        for (const std::string& name : waiting) {
            ServiceStatus status;
            // A failed status call counts as "not there yet" and is tried again at the next poll;
            // only the wanted state takes a name off the list.
            if (manager.status(name, status) == 0 && status.state == state) {
                std::printf("%s: %s\n", name.c_str(), stateName(state));
            } else {
                still.push_back(name);
            }
        }
        waiting = std::move(still);
    }
    // Whatever is left ran out of polls. The status is read once more, so that the message names a
    // current state.
    for (const std::string& name : waiting) {
        ServiceStatus status;
        (void)manager.status(name, status);
        std::fprintf(stderr, "vxqsc: %s: still %s\n", name.c_str(), stateName(status.state));
    }
    return waiting.empty();
}

int list(const ServiceManager& manager) {
    for (const std::string& name : manager.list()) {
        ServiceRecord record;
        ServiceStatus status;
        // A service whose record or status cannot be read is left out without a message, and the
        // exit status stays 0.
        if (manager.find(name, record) == 0 && manager.status(name, status) == 0) {
            std::printf("%s\t%s\t%s\n", name.c_str(), stateName(status.state),
                        record.config.displayName.c_str());
        }
    }
    return kExitOk;
}

// Reads both the record and the status before printing anything, so a failure leaves stdout empty.
int query(const ServiceManager& manager, const std::string& name) {
    ServiceRecord record;
    ServiceStatus status;
    if (const int rc = manager.find(name, record); rc != 0) {
        return fail(name, rc);
    }
    if (const int rc = manager.status(name, status); rc != 0) {
        return fail(name, rc);
    }
    std::printf("name:        %s\n", record.name.c_str());
    std::printf("display:     %s\n", record.config.displayName.c_str());
    std::printf("state:       %u %s\n", status.state, stateName(status.state));
    std::printf("process:     %d\n", status.process.pid);
    std::printf("checkpoint:  %u\n", status.checkpoint);
    std::printf("wait hint:   %u ms\n", status.waitHint);
    std::printf("start type:  %u %s\n", record.config.startType,
                startTypeName(record.config.startType));
    std::printf("program:     %s\n", record.config.imagePath.c_str());
    return kExitOk;
}

int start(const ServiceManager& manager, const std::string& name) {
    if (const int rc = manager.start(name); rc != 0) {
        return fail(name, rc);
    }
    // A zero from manager.start() does not settle the outcome: the exit status is 0 only once the
    // running state has been seen.
    return waitForState(manager, {name}, kServiceRunning) ? kExitOk : kExitFailure;
}

int stop(const ServiceManager& manager, const std::string& name) {
    if (const int rc = manager.stop(name); rc != 0) {
        return fail(name, rc);
    }
    return waitForState(manager, {name}, kServiceStopped) ? kExitOk : kExitFailure;
}

// Starts everything first and waits afterwards for all together, so the services share one
// two-minute limit instead of having one each.
int boot(const ServiceManager& manager) {
    int exitCode = kExitOk;
    std::vector<std::string> started;
    for (const std::string& name : manager.list()) {
        ServiceRecord record;
        if (manager.find(name, record) != 0 || record.config.startType != kStartAutomatic) {
            continue;
        }
        ServiceStatus status;
        // Anything but stopped is passed over, including a service still in start pending, and is
        // not waited for below. If the status cannot be read, the start is tried anyway.
        if (manager.status(name, status) == 0 && status.state != kServiceStopped) {
            continue;
        }
        if (const int rc = manager.start(name); rc != 0) {
            // One failed start does not end the loop; the failure is kept for the exit status
            // while the remaining services get their turn.
            exitCode = fail(name, rc);
        } else {
            started.push_back(name);
        }
    }
    // Success needs both parts: if three services start and run but a fourth was refused, the wait
    // returns true and exitCode still gives 1.
    return waitForState(manager, started, kServiceRunning) ? exitCode : kExitFailure;
}

int run(int argc, char** argv) {
    const std::string command = argc > 1 ? argv[1] : "";
    const bool named = command == "query" || command == "start" || command == "stop";
    const bool bare = command == "list" || command == "boot";
    // The argument count must match exactly: "start" without a name and "list foo" both end in the
    // usage text with status 2.
    if (!(named && argc == 3) && !(bare && argc == 2)) {
        // Help that was asked for goes to stdout with status 0, while the same text after a
        // mistake goes to stderr. No manager has been opened at this point.
        const bool help = command == "--help" || command == "-h" || command == "help";
        std::fputs(kUsage, help ? stdout : stderr);
        return help ? kExitOk : kExitUsage;
    }
    ServiceManager manager;
    if (const int rc = manager.open(); rc != 0) {
        std::fprintf(stderr, "vxqsc: the service manager cannot be opened (error %d)\n", rc);
        return kExitFailure;
    }
    if (command == "list") {
        return list(manager);
    }
    if (command == "boot") {
        return boot(manager);
    }
    // The count check above guarantees argv[2] here, since list and boot have already returned.
    const std::string name = argv[2];
    if (command == "query") {
        return query(manager, name);
    }
    return command == "start" ? start(manager, name) : stop(manager, name);
}

}  // namespace

// The manager is a local of run(), so it is destroyed before FoundationStop() is called. Keep that
// nesting, and return from run() rather than exiting, so that the stop call is reached.
int main(int argc, char** argv) {
    (void)FoundationStart();
    const int exitCode = run(argc, argv);
    FoundationStop();
    return exitCode;
}

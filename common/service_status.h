// What a service and the service control manager tell each other: states, controls,
// start types, the manager's answers, and the status reports of a running service.
//
// A service's status is one line of "key=value" pairs in
// system32\config\services\<name>.status of the Windows directory:
//   state=4 controls=1 exit=0 service_exit=0 checkpoint=0 wait_hint=3000 pid=812 started=4711
// ("started" tells the process apart from a later one with the same number). Each report
// replaces the file whole (a new file renamed over it), so a reader never sees half a
// report, and is also appended to <name>.history, which holds the reports of the current
// run in their order.
//
// Thread safety: the functions may be called from any thread; writes of one service's
// status must not overlap (its reporter serialises them).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "host/process.h"

// States.
inline constexpr uint32_t kServiceStopped = 1;
inline constexpr uint32_t kServiceStartPending = 2;
inline constexpr uint32_t kServiceStopPending = 3;
inline constexpr uint32_t kServiceRunning = 4;

// The environment variable that names the service a process was started as.
inline constexpr const char* kServiceVariable = "VXQKRT_SCM_SERVICE";

// Controls, and the bit of the controls a service accepts.
inline constexpr uint32_t kControlStop = 1;
inline constexpr uint32_t kAcceptStop = 1;

// Start types.
inline constexpr uint32_t kStartAutomatic = 2;
inline constexpr uint32_t kStartOnDemand = 3;
inline constexpr uint32_t kStartDisabled = 4;

// The manager's answers besides 0: system error codes, which the service options print.
inline constexpr int kErrorFileNotFound = 2;
inline constexpr int kErrorAccessDenied = 5;
inline constexpr int kErrorNotEnoughMemory = 8;
inline constexpr int kErrorInvalidName = 123;
inline constexpr int kErrorBadProgramFormat = 193;
inline constexpr int kErrorRegistryWrite = 1013;
inline constexpr int kErrorServiceAlreadyRunning = 1056;
inline constexpr int kErrorServiceDisabled = 1058;
inline constexpr int kErrorServiceMissing = 1060;
inline constexpr int kErrorCannotAcceptControl = 1061;
inline constexpr int kErrorServiceNotActive = 1062;
inline constexpr int kErrorNotConnected = 1063;
inline constexpr int kErrorProcessFailed = 1067;
inline constexpr int kErrorServiceExists = 1073;

struct ServiceStatus {
    uint32_t state = kServiceStopped;
    uint32_t controlsAccepted = 0;
    uint32_t exitCode = 0;
    uint32_t serviceExitCode = 0;
    uint32_t checkpoint = 0;
    uint32_t waitHint = 0;
    host::ProcessIdentity process;  // the service's process; none while stopped
};

// A service name that can name a record and its files: not empty, at most 256
// characters, no separator, no square bracket (it ends a registry section's name), no
// control character, not "." or "..".
[[nodiscard]] bool isValidServiceName(std::string_view name);

// The status as one line, without its line end.
std::string formatServiceStatus(const ServiceStatus& status);
// Reads a line made by formatServiceStatus; unknown keys are skipped. False when a
// known key has no number or the state is missing.
[[nodiscard]] bool parseServiceStatus(std::string_view line, ServiceStatus& status);

// The status and history files of service `name` (a valid name, spelt as recorded).
std::u16string serviceStatusPath(std::string_view name);
std::u16string serviceHistoryPath(std::string_view name);

// Makes `status` the status of service `name`; with `appendHistory`, also appends it to
// the history. 0, or an errno value (the status file is then as before).
[[nodiscard]] int writeServiceStatus(std::string_view name, const ServiceStatus& status,
                                     bool appendHistory);

// The status of service `name` as the manager sees it: a service without a status file,
// and one whose recorded process no longer runs, is stopped (with no process); one that
// has reported stopped while its process still runs is still stop pending.
ServiceStatus readServiceStatus(std::string_view name);

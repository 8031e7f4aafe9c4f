// The service shell: the service options of the command line (install, start, stop,
// remove, version, help), and the run as the service when there is no argument.
//
// The options print what happened on standard output, using the display name, and end
// with exit code 0 whatever the outcome. Start installs a missing service first; remove
// stops a running one first; start, stop and remove wait for their outcome with up to
// 240 polls, 500 ms apart.
//
// Thread safety: runs on the main thread.
#pragma once

#include <string>
#include <vector>

struct ServiceNames {
    const char* serviceName;
    const char* displayName;
    std::vector<std::string> dependencies;
};

// Performs the option that the first argument selects and answers the exit code: 0 for
// every option; without an argument, the result of the run as the service (1 after the
// service ran, 0 when the process was not started as the service, as when it is started
// by hand).
[[nodiscard]] int runServiceShell(const ServiceNames& names, int argc, char** argv);

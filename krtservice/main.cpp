// vxqkrtd: the package manager's executable.
//
// A first argument that names a package command runs that command at once (console
// mode); anything else is a service option.
#include <cstdio>
#include <new>
#include <string>

#include "common/foundation.h"
#include "common/lower_case.h"
#include "common/network_layer.h"
#include "krtservice/command_handlers.h"
#include "krtservice/daemon_paths.h"
#include "krtservice/service_options.h"

namespace {

// The command text of console mode: the first argument and, when there are more, a
// space and the others joined with ";".
std::string commandText(int argc, char** argv) {
    std::string text = argv[1];
    for (int i = 2; i < argc; ++i) {
        text += i == 2 ? " " : ";";
        text += argv[i];
    }
    return text;
}

// Runs the package command named by the first argument. Answers false when the first
// argument names none.
bool runConsoleCommand(int argc, char** argv) {
    if (argc < 2)
        return false;
    for (const PackageCommand& command : kPackageCommands) {
        if (equalIgnoringCase(argv[1], command.word)) {
            (void)command.handler(ConsoleTarget, commandText(argc, argv).c_str());
            return true;
        }
    }
    return false;
}

// The service's own options are not part of this build yet; say so rather than
// pretend that the run did something. Like every service option, it ends with 0.
void notAvailable(const char* what) {
    std::fprintf(stderr, "vxqkrtd: %s is not available in this build\n", what);
}

int runServiceShell(int argc, char** argv) {
    switch (argc > 1 ? parseServiceOption(argv[1]) : ServiceOption::None) {
        case ServiceOption::Version:
            printVersion(kDisplayName);
            return 0;
        case ServiceOption::Install:
        case ServiceOption::Start:
        case ServiceOption::Stop:
        case ServiceOption::Remove:
            notAvailable(argv[1]);
            return 0;
        case ServiceOption::None:
            // Started without arguments, the program waits to be run as the service; no
            // service control manager is waiting for this process, so the run ends here.
            if (argc <= 1)
                return 0;
            printUsage();
            return 0;
        case ServiceOption::Help:
            printUsage();
            return 0;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    (void)FoundationStart();
    (void)prepareDaemonPaths();
    // A layer that does not start shows later: every socket operation fails.
    (void)NetworkLayer::start();
    int exitCode;
    try {
        exitCode = runConsoleCommand(argc, argv) ? 0 : runServiceShell(argc, argv);
    } catch (const std::bad_alloc&) {
        std::fputs("vxqkrtd: out of memory\n", stderr);
        exitCode = 1;
    }
    NetworkLayer::stop();
    FoundationStop();
    return exitCode;
}

// vxqkrtd: the package manager's executable.
#include <cstdio>

#include "common/foundation.h"
#include "krtservice/service_options.h"

namespace {

// Package commands and the service's own options are not part of this build yet; say
// so rather than pretend that the run did something.
int notAvailable(const char* what) {
    std::fprintf(stderr, "vxqkrtd: %s is not available in this build\n", what);
    return 1;
}

int run(int argc, char** argv) {
    if (argc > 1 && isPackageCommand(argv[1]))
        return notAvailable(argv[1]);
    switch (argc > 1 ? parseServiceOption(argv[1]) : ServiceOption::None) {
        case ServiceOption::Version:
            printVersion(kDisplayName);
            return 0;
        case ServiceOption::Install:
        case ServiceOption::Start:
        case ServiceOption::Stop:
        case ServiceOption::Remove:
            return notAvailable(argv[1]);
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
    int exitCode = run(argc, argv);
    FoundationStop();
    return exitCode;
}

// vxqkrtd: the package manager's executable.
#include "common/foundation.h"
#include "krtservice/service_options.h"

int main(int argc, char** argv) {
    (void)FoundationStart();
    switch (argc > 1 ? parseServiceOption(argv[1]) : ServiceOption::None) {
    case ServiceOption::Version:
        printVersion(kDisplayName);
        break;
    case ServiceOption::None:
        // Started without arguments, the program waits to be run as the service; no
        // service control manager is waiting for this process, so the run ends here.
        if (argc <= 1) break;
        printUsage();
        break;
    default:
        printUsage();
        break;
    }
    FoundationStop();
    return 0;
}

/*
 * Maps a command-line word to a service option through one table, and prints the version and usage
 * texts.
 */
#include "krtservice/service_options.h"

#include <cstdio>
#include <cstring>

#include "common/lower_case.h"

namespace {

const struct {
    const char* word;
    ServiceOption option;
} kOptions[] = {
    {"install", ServiceOption::Install}, {"start", ServiceOption::Start},
    {"stop", ServiceOption::Stop},       {"remove", ServiceOption::Remove},
    {"version", ServiceOption::Version}, {"help", ServiceOption::Help},
};

}  // namespace

ServiceOption parseServiceOption(const char* argument) {
    if (argument == nullptr)
        return ServiceOption::None;
    // Skips any mix and number of these characters: " --stop" loses three and leaves "stop". A
    // lone "-" leaves an empty word, which matches no entry and so selects None.
    argument += std::strspn(argument, " /-");
    for (const auto& entry : kOptions) {
        if (equalIgnoringCase(argument, entry.word))
            return entry.option;
    }
    return ServiceOption::None;
}

void printVersion(const char* displayName) {
    std::printf("\n\t%s: %s\n\n", displayName, kVersionString);
    // Flushed so that the text is out at once even when standard output is a file or pipe and
    // therefore buffered.
    std::fflush(stdout);
}

void printUsage() {
    std::fprintf(stderr,
                 "usage: %s [ -install | -start | -remove | -stop | -help | -version ]\n"
                 "\t-install:        Install service into NT Service Control Manager\n"
                 "\t-start:          Start service on NT\n"
                 "\t-stop:           Stop service on NT\n"
                 "\t-remove:         Remove  service from NT Service Control Manager\n"
                 "\t-version:        Print version information\n"
                 "\t-help:           Print this message\n",
                 "vxqkrtd");
}

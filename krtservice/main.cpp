// vxqkrtd: the package manager's executable.
//
// A first argument that names a package command runs that command at once (console
// mode); anything else is a service option.
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "common/foundation.h"
#include "common/lower_case.h"
#include "common/network_layer.h"
#include "krtservice/command_handlers.h"
#include "krtservice/daemon_paths.h"
#include "krtservice/deferred_cleanup.h"
#include "krtservice/event_reporter.h"
#include "krtservice/feed_commands.h"
#include "krtservice/history_command.h"
#include "krtservice/package_downloads.h"
#include "krtservice/service_options.h"
#include "krtservice/service_shell.h"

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

// The command of the console named `word`, or null.
const PackageCommand* consoleCommand(const char* word) {
    const auto find = [word](const auto& table) -> const PackageCommand* {
        for (const PackageCommand& command : table) {
            if (equalIgnoringCase(word, command.word))
                return &command;
        }
        return nullptr;
    };
    if (const PackageCommand* command = find(kPackageCommands))
        return command;
    if (const PackageCommand* command = find(kFeedCommands))
        return command;
    return find(kHistoryCommands);
}

// Runs the package command named by the first argument. Answers false when the first
// argument names none.
bool runConsoleCommand(int argc, char** argv) {
    const PackageCommand* command = argc >= 2 ? consoleCommand(argv[1]) : nullptr;
    if (command == nullptr)
        return false;
    // What an earlier command could not delete because it was killed.
    removeAbandonedDownloads();
    (void)command->handler(ConsoleTarget, commandText(argc, argv).c_str());
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    (void)FoundationStart();
    (void)prepareDaemonPaths();
    // A layer that does not start shows later: every socket operation fails.
    (void)NetworkLayer::start();
    int exitCode;
    try {
        if (argc == 2 && std::strcmp(argv[1], kCleanupOption) == 0) {
            exitCode = runCleanupProcess();
        } else if (runConsoleCommand(argc, argv)) {
            exitCode = 0;
        } else {
            EventReporter::setUp(kServiceName, argv[0]);
            exitCode = runServiceShell(
                ServiceNames{kServiceName, kDisplayName, {"+TDI", "Tcpip", "Afd", "EventLog"}},
                argc, argv);
        }
    } catch (const std::bad_alloc&) {
        std::fputs("vxqkrtd: out of memory\n", stderr);
        exitCode = 1;
    }
    NetworkLayer::stop();
    FoundationStop();
    return exitCode;
}

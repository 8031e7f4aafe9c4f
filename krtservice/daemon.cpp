#include "krtservice/daemon.h"

#include <cstdio>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "common/command_server.h"
#include "common/event_log.h"
#include "common/login_session.h"
#include "common/network_layer.h"
#include "common/sockets.h"
#include "common/threads.h"
#include "host/text_encoding.h"
#include "krtlib/daemon_settings.h"
#include "krtlib/diagnostic_log.h"
#include "krtlib/krt_api.h"
#include "krtlib/result_codes.h"
#include "krtservice/command_handlers.h"
#include "krtservice/daemon_paths.h"
#include "krtservice/deferred_cleanup.h"
#include "krtservice/event_reporter.h"
#include "krtservice/feed_commands.h"
#include "krtservice/history_command.h"
#include "krtservice/message_table.h"
#include "krtservice/package_downloads.h"
#include "krtservice/service_options.h"

namespace {

constexpr uint16_t kDaemonPort = 54253;
constexpr uint32_t kFirstPollInterval = 5000;
constexpr uint32_t kPollInterval = 15000;
constexpr uint32_t kResponderStopLimit = 4000;
constexpr uint32_t kServerStopLimit = 20000;
// A request is answered whatever it holds; only its first bytes are read.
constexpr size_t kRequestBytes = 4;
constexpr size_t kReceiveBuffer = 1024;

std::unique_ptr<CommandServer> commandServer;
std::unique_ptr<ThreadHandle> responderThread;

// "Tarvo Package Manager;1;1;1;1438;2": the display name, 1, and the version.
std::string versionReply() {
    const VersionRecord& v = kVersionRecord;
    char text[256];
    std::snprintf(text, sizeof text, "%s;%d;%d;%d;%d;%d", kDisplayName, 1, v.major, v.minor,
                  v.build, v.revision);
    return text;
}

// Answers every datagram to the daemon's port with the version reply, until the
// service stops (DaemonStop wakes it with a datagram of its own).
int VersionResponder() {
    const std::string reply = versionReply();
    host::SocketHandle port(openDatagramPort(kDaemonPort));
    if (!port.valid()) {
        EventReporter::report(kEventError, kEventSocketsFailed);
        return 0;
    }
    std::vector<char> buffer(kReceiveBuffer);
    while (ShutdownFlag == 0) {
        const int ready = host::waitSocket(port.get(), host::kReadable | host::kException, -1);
        // A wait that fails would fail again at once: the responder ends instead of spinning.
        if (ready < 0)
            break;
        if ((ready & host::kReadable) == 0 || (ready & host::kException) != 0)
            continue;
        host::Endpoint sender;
        const long received =
            host::receiveDatagram(port.get(), buffer.data(), kRequestBytes, sender);
        if (ShutdownFlag != 0)
            break;
        // Without a datagram there is no sender to answer.
        if (received > 0)
            (void)sendDatagram(port.get(), reply.data(), reply.size(), sender);
    }
    return 0;
}

// Wakes the responder from its wait, so that it sees the shutdown flag.
void wakeResponder() {
    host::SocketHandle socket(openDatagramSocket("localhost", kDaemonPort));
    host::Endpoint destination;
    if (!socket.valid() || resolveAddress("localhost", kDaemonPort, destination) != 0)
        return;
    const char wakeUp[2] = {'*', '\0'};
    (void)sendDatagram(socket.get(), wakeUp, sizeof wakeUp, destination);
}

// Refused and dropped connections, by their address only.
void logConnection(const std::string& line) {
    const std::u16string text = host::ansiToWide(line);
    LOG_DIAGNOSTIC(u"%s\n", text.c_str());
}

int startCommandServer() {
    try {
        commandServer =
            std::make_unique<CommandServer>(kVersionRecord, kFirstPollInterval, LogonCallback);
    } catch (const std::bad_alloc&) {
        return kDaemonNoMemory;
    }
    commandServer->SetPollInterval(kPollInterval);
    commandServer->SetLimits(readSessionLimits(DaemonIniPathAnsi()));
    commandServer->SetConnectionLog(logConnection);
    (void)registerPackageCommands(*commandServer);
    (void)registerFeedCommands(*commandServer);
    (void)registerHistoryCommands(*commandServer);
    return commandServer->Start(kDaemonPort) == kDaemonPort ? 0 : kDaemonNetworkError;
}

}  // namespace

int DaemonStart() {
    // A transaction that a crash of an earlier run interrupted is finished before any
    // client can look at the installed state (the details are in the diagnostic log).
    RecoveryOutcome recovered;
    if (KRT::Recover(recovered) == KRT_ERR_OK && recovered.found && !recovered.committed)
        EventReporter::report(kEventInformation, recovered.rolledForward
                                                     ? kEventTransactionCompleted
                                                     : kEventTransactionRolledBack);
    // What an earlier run could not delete because it was killed.
    removeAbandonedDownloads();
    // Written, never read: it tells others the port; its failure does not stop the start.
    (void)writeDaemonPort(DaemonIniPathAnsi());
    if (startThread(VersionResponder, responderThread) != 0)
        return kDaemonNetworkError;
    // Without the thread a remove cleans up on its own after its reply.
    (void)startCleanupThread();
    return startCommandServer();
}

int DaemonStop() {
    wakeResponder();
    int exitCode = 0;
    if (responderThread)
        (void)waitThread(responderThread, kResponderStopLimit, exitCode);
    if (commandServer) {
        (void)commandServer->Stop(kServerStopLimit);
        commandServer.reset();
    }
    stopCleanupThread(kServerStopLimit);
    return 0;
}

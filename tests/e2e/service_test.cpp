// The service as an administrator runs it: the service options of vxqkrtd, the service's
// status history and event log, and vxqsc, each in an emulated machine of its own.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/ini_file.h"
#include "tests/e2e/run_program.h"
#include "tests/e2e/service_fixture.h"
#include "tests/support/test_root.h"
#include "tests/support/throwaway_account.h"

namespace {

using test_support::fields;
using test_support::kService;
using test_support::lines;
using test_support::readHostFile;
using test_support::ServiceTest;
using test_support::statusValue;

// Used for both datagrams and stream connections. It is also the PortNumber the service is
// expected to write to its settings file.
constexpr uint16_t kDaemonPort = 54253;

// A socket of the test on 127.0.0.1, closed when it goes.
class TestSocket {
  public:
    // Close-on-exec keeps the socket out of the programs the test starts. A service that inherited
    // it would hold the port or connection open after the test closed its own end. If the socket
    // cannot be made, fd_ is -1 and the later calls report failure.
    explicit TestSocket(int type) : fd_(::socket(AF_INET, type | SOCK_CLOEXEC, 0)) {}
    ~TestSocket() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    // A copy would close the same descriptor a second time.
    TestSocket(const TestSocket&) = delete;
    TestSocket& operator=(const TestSocket&) = delete;

    static sockaddr_in loopback(uint16_t port) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return address;
    }
    bool connect(uint16_t port) {
        const sockaddr_in address = loopback(port);
        return ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    }
    // A datagram port bound without address reuse keeps everybody else off it; a stream
    // port that listens does so anyway.
    bool bind(uint16_t port, bool reuse) {
        // Address reuse lets the stream port be bound while connections of an earlier test still
        // linger in TIME_WAIT.
        const int on = 1;
        if (reuse)
            (void)::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        const sockaddr_in address = loopback(port);
        return ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    }
    bool listen() { return ::listen(fd_, 1) == 0; }
    // With MSG_NOSIGNAL a connection closed by the peer makes this false instead of ending the
    // test process with SIGPIPE. A partial send counts as failure too.
    bool send(const std::string& bytes) {
        return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
               static_cast<ssize_t>(bytes.size());
    }
    bool sendTo(const std::string& bytes, uint16_t port) {
        const sockaddr_in address = loopback(port);
        return ::sendto(fd_, bytes.data(), bytes.size(), 0,
                        reinterpret_cast<const sockaddr*>(&address),
                        sizeof address) == static_cast<ssize_t>(bytes.size());
    }
    // What arrives within `limitMs` (one datagram, or a stream up to its first line feed).
    std::string receive(int limitMs) {
        std::string text;
        pollfd wait{fd_, POLLIN, 0};
        char buffer[512];
        // The limit holds for each wait and starts anew after data has arrived. When it runs out,
        // the text so far is returned, which may be empty.
        while (::poll(&wait, 1, limitMs) == 1) {
            const ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
            // 0 means that the peer closed the connection, a negative value is an error. Both end
            // the loop and keep what came before.
            if (got <= 0)
                break;
            text.append(buffer, static_cast<size_t>(got));
            if (text.back() == '\n' || text.find('\n') == std::string::npos)
                break;
        }
        return text;
    }

  private:
    int fd_;
};

TEST_F(ServiceTest, OptionsPrintWhatHappened) {
    // The steps form one sequence on one machine, and each relies on the state the one before it
    // left, so their order matters. They show that -start installs a missing service first and
    // that -remove stops a running one first. They also cover the spellings with one dash, two
    // dashes, a slash or none, in either case.
    static const struct {
        const char* option;
        const char* out;
    } steps[] = {
        {"-stop", "Tarvo Package Manager not installed.\n"},
        {"-start", "Tarvo Package Manager installed.\nTarvo Package Manager started.\n"},
        {"/START", "Tarvo Package Manager already started.\n"},
        {"-install", "CreateService failed, error 1073.\n"},
        {"-stop", "Tarvo Package Manager stopped.\n"},
        {"stop", "Tarvo Package Manager not running.\n"},
        {"start", "Tarvo Package Manager started.\n"},
        {"-remove", "Tarvo Package Manager stopped.\nTarvo Package Manager removed.\n"},
        {"--remove", "Tarvo Package Manager not installed.\n"},
        {"-install", "Tarvo Package Manager installed.\n"},
        {"-remove", "Tarvo Package Manager removed.\n"},
    };
    for (const auto& step : steps) {
        const ProgramRun run = vxqkrtd({step.option});
        // The exit code is 0 even for steps that report a failure, such as installing twice. Only
        // the printed text tells the outcomes apart.
        EXPECT_EQ(run.exitCode, 0) << step.option;
        EXPECT_EQ(run.out, step.out) << step.option;
        EXPECT_EQ(run.err, "") << step.option;
    }
    EXPECT_TRUE(processesOfThisMachine().empty());
}

TEST_F(ServiceTest, RunLeavesItsStatusHistoryEventsAndSettings) {
    ASSERT_EQ(vxqkrtd({"-start"}).out,
              "Tarvo Package Manager installed.\nTarvo Package Manager started.\n");
    ASSERT_EQ(vxqkrtd({"-stop"}).out, "Tarvo Package Manager stopped.\n");

    // The history is read after the stop, when it covers the whole run of the service, one status
    // for each line.
    const std::vector<std::string> history =
        lines(readHostFile(configFile("services/TarvoPkgMngr.history")));
    // Holds the states with repeats in a row folded into one, so 2 2 2 4 3 3 3 3 1 becomes 2 4 3
    // 1: start pending, running, stop pending, stopped.
    std::vector<long> folded;
    long lastCheckpoint = 0;
    size_t startPending = 0;
    size_t stopPending = 0;
    for (const std::string& line : history) {
        const long state = statusValue(line, "state");
        if (folded.empty() || folded.back() != state) {
            folded.push_back(state);
        }
        const long checkpoint = statusValue(line, "checkpoint");
        // Pending states must carry a rising checkpoint, the settled ones 0. lastCheckpoint is not
        // reset in between, so the count goes on through the stop: after three start pending lines
        // the first stop pending line has at least 4.
        if (state == 2 || state == 3) {
            EXPECT_GT(checkpoint, lastCheckpoint) << line;
            lastCheckpoint = checkpoint;
        } else {
            EXPECT_EQ(checkpoint, 0) << line;
        }
        startPending += state == 2 ? 1 : 0;
        stopPending += state == 3 ? 1 : 0;
        // One process must have reported all of it, from the first start pending to stopped.
        EXPECT_EQ(statusValue(line, "pid"), statusValue(history.front(), "pid")) << line;
    }
    EXPECT_EQ(folded, (std::vector<long>{2, 4, 3, 1}))
        << readHostFile(configFile("services/TarvoPkgMngr.history"));
    EXPECT_EQ(startPending, 3u);
    EXPECT_GE(stopPending, 4u);

    const std::vector<std::string> events = lines(readHostFile(configFile("SysEvent.log")));
    ASSERT_EQ(events.size(), 2u);
    // The fields after the time stamp: log, source, type, event id and text. Type 4 is an
    // informational event.
    const std::vector<std::vector<std::string>> expected = {
        {"System", kService, "4", "0x4000025E", "Tarvo Package Manager Startup"},
        {"System", kService, "4", "0x4000025F", "Tarvo Package Manager Stopped"},
    };
    for (size_t i = 0; i < events.size(); ++i) {
        std::vector<std::string> event = fields(events[i], '\t');
        ASSERT_EQ(event.size(), 6u) << events[i];
        // The time differs from run to run, so only its length is checked before the field is
        // dropped for the comparison.
        EXPECT_EQ(event[0].size(), 19u) << events[i];  // YYYY-MM-DD hh:mm:ss
        event.erase(event.begin());
        EXPECT_EQ(event, expected[i]);
    }

    // The emulated registry is an INI file in which the full key path serves as the section name.
    const std::string record = "SYSTEM\\CurrentControlSet\\Services\\TarvoPkgMngr";
    EXPECT_EQ(registryValue(record, "DisplayName"), "Tarvo Package Manager");
    EXPECT_EQ(registryValue(record, "ImagePath"), "\"C:\\Tarvo\\vxqkrtd\"");
    EXPECT_EQ(registryValue(record, "Start"), "2");
    EXPECT_EQ(registryValue(record, "DependOnService"), "+TDI;Tcpip;Afd;EventLog");
    const std::string source =
        "SYSTEM\\CurrentControlSet\\Services\\EventLog\\System\\TarvoPkgMngr";
    EXPECT_EQ(registryValue(source, "TypesSupported"), "7");
    EXPECT_EQ(registryValue(source, "EventMessageFile"), "C:\\Tarvo\\vxqkrtd.exe");
    // This file lies next to the machine's copy of the program, and the test has not written it.
    // The value therefore comes from the service's run.
    std::string port;
    IniGetString("HTTPD Settings", "PortNumber", "", port, "C:\\Tarvo\\vxqkrtd.ini");
    EXPECT_EQ(port, "54253");
}

TEST_F(ServiceTest, EventsSpeakTheInstallersLanguage) {
    environment_.set("LANG", "de_DE.UTF-8");
    ASSERT_EQ(vxqkrtd({"-start"}).out,
              "Tarvo Package Manager installed.\nTarvo Package Manager started.\n");
    // The stop command runs in the C locale, yet the stop event must be German as well. The texts
    // follow the environment of the install and start, not that of the command which ends the
    // service. The lines vxqkrtd prints stay English in both.
    environment_.set("LANG", "C");
    ASSERT_EQ(vxqkrtd({"-stop"}).out, "Tarvo Package Manager stopped.\n");
    const std::vector<std::string> events = lines(readHostFile(configFile("SysEvent.log")));
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(fields(events[0], '\t').back(), "Tarvo Package Manager gestartet");
    EXPECT_EQ(fields(events[1], '\t').back(), "Tarvo Package Manager beendet");
}

TEST_F(ServiceTest, BootStartsTheAutomaticServicesOnly) {
    ASSERT_EQ(vxqkrtd({"-install"}).out, "Tarvo Package Manager installed.\n");
    // A second record of the same program that starts only on demand.
    const char* registry = "C:\\WINDOWS\\system32\\config\\system.ini";
    const char* manual = "SYSTEM\\CurrentControlSet\\Services\\Manual";
    // The record holds just a name, a start type and a program. It has no display name, which is
    // why the third column for Manual is empty in the list below.
    ASSERT_TRUE(IniWriteString(manual, "Name", "Manual", registry));
    ASSERT_TRUE(IniWriteString(manual, "Start", "3", registry));
    ASSERT_TRUE(IniWriteString(manual, "ImagePath", "\"C:\\Tarvo\\vxqkrtd\"", registry));

    const ProgramRun boot = vxqsc({"boot"});
    EXPECT_EQ(boot.exitCode, 0) << boot.err;
    EXPECT_EQ(boot.out, "TarvoPkgMngr: running\n");
    // A missing status file shows that boot did not start the service at all, rather than starting
    // it and letting it end.
    EXPECT_FALSE(std::filesystem::exists(configFile("services/Manual.status")));

    const ProgramRun list = vxqsc({"list"});
    EXPECT_EQ(list.out, "Manual\tstopped\t\nTarvoPkgMngr\trunning\tTarvo Package Manager\n");
    // The service is asked for in lower case and must be found, with the answer giving the name as
    // registered.
    const std::vector<std::string> query = lines(vxqsc({"query", "tarvopkgmngr"}).out);
    // The size is asserted first because the checks below index up to the last line.
    ASSERT_EQ(query.size(), 8u);
    EXPECT_EQ(query[0], "name:        TarvoPkgMngr");
    EXPECT_EQ(query[2], "state:       4 running");
    EXPECT_NE(query[3], "process:     0");
    EXPECT_EQ(query[6], "start type:  2 automatic");
    EXPECT_EQ(query[7], "program:     \"C:\\Tarvo\\vxqkrtd\"");

    // Nothing to do once it runs.
    const ProgramRun again = vxqsc({"boot"});
    EXPECT_EQ(again.exitCode, 0);
    EXPECT_EQ(again.out, "");
    const ProgramRun stop = vxqsc({"stop", kService});
    EXPECT_EQ(stop.exitCode, 0) << stop.err;
    EXPECT_EQ(stop.out, "TarvoPkgMngr: stopped\n");
    // vxqsc treats stopping a stopped service as an error with exit code 1, unlike vxqkrtd -stop,
    // which just prints that it is not running and returns 0.
    const ProgramRun stopAgain = vxqsc({"stop", kService});
    EXPECT_EQ(stopAgain.exitCode, 1);
    EXPECT_EQ(stopAgain.err, "vxqsc: TarvoPkgMngr: the service is not running (error 1062)\n");
    // The service is stopped by now, so there is no "stopped" line before this one.
    EXPECT_EQ(vxqkrtd({"-remove"}).out, "Tarvo Package Manager removed.\n");
}

}  // namespace

namespace {

// An install that a kill cut off is finished when the service starts, before it serves,
// and the event log tells how.
TEST_F(ServiceTest, StartFinishesAnInterruptedInstallAndSaysSo) {
    const std::string keys = hostPath("keys");
    std::filesystem::create_directories(keys);
    const std::string vxqpkg = builtProgram("tools/vxqpkg");
    ASSERT_EQ(runProgram(vxqpkg, {"keygen", "--id", "KRTA", "--private", keys + "/k.pem",
                                  "--public", keys + "/k.pub"})
                  .exitCode,
              0);
    // Names the public half of the key pair whose private half signs the package below.
    environment_.set("VXQKRT_KEYS", keys + "/k.pub");
    const std::string source = hostPath("app");
    // Many files make the install last long enough for a kill to land in the middle. They spread
    // over ten directories by the last digit: f0 goes to d0 and f299 to d9, the two files checked
    // at the end.
    for (int i = 0; i < 300; ++i) {
        const std::string directory = source + "/d" + std::to_string(i % 10);
        std::filesystem::create_directories(directory);
        test_support::writeHostFile(directory + "/f" + std::to_string(i), "file\n");
    }
    const std::string header = hostPath("app.xml");
    test_support::writeHostFile(header,
                                "<KRTHeader><Name>app</Name><Version>1.0</Version>"
                                "<InstallRoot>C:\\App</InstallRoot></KRTHeader>\n");
    const std::string package = hostPath("app.pkg");
    ASSERT_EQ(
        runProgram(vxqpkg, {"build", "--header", header, "--root", source, "-o", package}).exitCode,
        0);
    ASSERT_EQ(
        runProgram(vxqpkg, {"sign", "--key", keys + "/k.pem", "--id", "KRTA", package}).exitCode,
        0);
    // Killed ever later until a journal stays behind (a bounded search).
    const std::string journal = onDriveC("WINDOWS/vxqkrt.jnl");
    // The delay grows in steps of 2 ms and stays below 400 ms, which makes at most 199 tries. The
    // exit code is ignored, as what counts is whether the journal exists before the next try.
    for (int delay = 2000; delay < 400000 && !std::filesystem::exists(journal); delay += 2000) {
        (void)runProgramKilledAfter(program_, {"install", package},
                                    std::chrono::microseconds(delay));
    }
    ASSERT_TRUE(std::filesystem::exists(journal)) << "no kill left a journal behind";

    ASSERT_EQ(vxqkrtd({"-start"}).out,
              "Tarvo Package Manager installed.\nTarvo Package Manager started.\n");
    ASSERT_EQ(vxqkrtd({"-stop"}).out, "Tarvo Package Manager stopped.\n");
    EXPECT_FALSE(std::filesystem::exists(journal));
    const std::string events = readHostFile(configFile("SysEvent.log"));
    // The search text joins event id and message with the tab between them, so an id with the
    // wrong text is not accepted.
    const bool rolledBack = events.find(
                                "\t0x40000264\tTarvo Package Manager rolled back an "
                                "interrupted installation or removal") != std::string::npos;
    const bool completed = events.find(
                               "\t0x40000265\tTarvo Package Manager completed an "
                               "interrupted installation or removal") != std::string::npos;
    // Either outcome is right, depending on where the kill fell, but exactly one of them must be
    // reported.
    EXPECT_TRUE(rolledBack != completed) << events;
    // The files are all there or all gone, as the database says.
    const ProgramRun query = vxqkrtd({"query"});
    // The reported outcome decides what must be true of the database and the files: all present
    // after a completion, none after a rollback. An event that does not fit the real state fails
    // here.
    EXPECT_EQ(query.err, completed ? "0\n0,app,1.0,,0\n" : "0\n");
    EXPECT_EQ(std::filesystem::exists(onDriveC("App/d9/f299")), completed);
    EXPECT_EQ(std::filesystem::exists(onDriveC("App/d0/f0")), completed);
}

TEST_F(ServiceTest, ServiceAnswersDatagramsAndClientsAndTellsThemWhenItStops) {
    ASSERT_EQ(vxqkrtd({"-start"}).out,
              "Tarvo Package Manager installed.\nTarvo Package Manager started.\n");
    TestSocket datagram(SOCK_DGRAM);
    // The content of the request does not matter, any datagram gets the same description of the
    // server.
    ASSERT_TRUE(datagram.sendTo("any request at all", kDaemonPort));
    EXPECT_EQ(datagram.receive(5000), "Tarvo Package Manager;1;1;1;1438;2");
    const ProgramRun discover = runProgram(builtProgram("tools/vxqcli"), {"discover", "127.0.0.1"});
    EXPECT_EQ(discover.exitCode, 0) << discover.err;
    // The last four numbers of the datagram answer, 1;1;1438;2, appear here as 1.1.1438.2.
    EXPECT_EQ(discover.out, "127.0.0.1:54253\t127.0.0.1\tTarvo Package Manager\t1.1.1438.2\n");

    TestSocket client(SOCK_STREAM);
    ASSERT_TRUE(client.connect(kDaemonPort));
    ASSERT_TRUE(client.send("biteme\n"));
    // The refusal does not close the connection. The same socket still waits when the service
    // stops and has to receive the notice.
    EXPECT_EQ(client.receive(5000), "ERROR Not authenticated\n");
    // The service stops while the client waits; the client is told within a poll
    // interval (15 s) of the server.
    ASSERT_EQ(vxqkrtd({"-stop"}).out, "Tarvo Package Manager stopped.\n");
    // Short, because the service has already stopped when -stop returns. The possible wait of a
    // poll interval falls into that command.
    EXPECT_EQ(client.receive(1000),
              "OK Server received shutdown notification...  Closing connection.\n");
}

// Both ports are taken before the start. The service must come up and stop as usual all the same,
// and report the trouble in its event log only.
TEST_F(ServiceTest, ServiceWhosePortsAreTakenRunsAndSaysSo) {
    TestSocket stream(SOCK_STREAM);
    TestSocket datagram(SOCK_DGRAM);
    ASSERT_TRUE(stream.bind(kDaemonPort, true));
    ASSERT_TRUE(stream.listen());
    ASSERT_TRUE(datagram.bind(kDaemonPort, false));
    ASSERT_EQ(vxqkrtd({"-start"}).out,
              "Tarvo Package Manager installed.\nTarvo Package Manager started.\n");
    ASSERT_EQ(vxqkrtd({"-stop"}).out, "Tarvo Package Manager stopped.\n");
    const std::string events = readHostFile(configFile("SysEvent.log"));
    // One event for each port that could not be opened. The startup event 0x4000025E of a normal
    // run must be absent.
    EXPECT_NE(events.find("0xC0000065"), std::string::npos) << events;
    EXPECT_NE(events.find("0xC0000263"), std::string::npos) << events;
    EXPECT_EQ(events.find("0x4000025E"), std::string::npos) << events;
}

}  // namespace

namespace {

TEST_F(ServiceTest, LoggedOnAccountWorksBesideTheConsoleOnRootsMachine) {
    if (!test_support::ThrowawayAccount::canCreate())
        GTEST_SKIP() << "making a local account needs root";
    test_support::ThrowawayAccount account;
    ASSERT_TRUE(account.ready());
    ASSERT_EQ(vxqkrtd({"-start"}).out,
              "Tarvo Package Manager installed.\nTarvo Package Manager started.\n");
    // The machine stays root's: the account only traverses it.
    std::filesystem::permissions(root_, std::filesystem::perms(0755));
    ASSERT_EQ(vxqkrtd({"setreg", "Tool", "on"}).err, "0\n");
    environment_.set("VXQCLI_PASSWORD", account.password());
    const ProgramRun query =
        runProgram(builtProgram("tools/vxqcli"), {"-u", account.name(), "query"});
    EXPECT_EQ(query.exitCode, 0) << query.out << query.err;
    // The console meets the service only at the operation lock, and the state it finds
    // is still its own.
    EXPECT_EQ(vxqkrtd({"getreg", "Tool"}).err, "0 on\n");
    for (const char* file : {"WINDOWS/vxqkrtreg.ini", "WINDOWS/vxqkrt.log"}) {
        struct stat status {};
        ASSERT_EQ(::stat(onDriveC(file).c_str(), &status), 0) << file;
        EXPECT_EQ(status.st_uid, 0u) << file;
    }

    environment_.set("VXQCLI_PASSWORD", account.password() + "x");
    const ProgramRun refused =
        runProgram(builtProgram("tools/vxqcli"), {"-u", account.name(), "query"});
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_NE(refused.out.find("login refused"), std::string::npos) << refused.out;
    ASSERT_EQ(vxqkrtd({"-stop"}).out, "Tarvo Package Manager stopped.\n");
}

}  // namespace

#include "common/service_manager.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "common/event_log.h"
#include "common/foundation.h"
#include "common/ini_file.h"
#include "common/system_files.h"
#include "host/fault_injection.h"
#include "host/text_encoding.h"
#include "tests/support/test_root.h"

namespace {

using test_support::readHostFile;
using test_support::writeHostFile;

bool contains(const std::vector<std::string>& items, const std::string& item) {
    return std::find(items.begin(), items.end(), item) != items.end();
}

class ServiceManagerTest : public test_support::MachineTest {
  protected:
    void SetUp() override {
        MachineTest::SetUp();
        (void)FoundationStart();
        ASSERT_EQ(manager_.open(), 0);
    }
    void TearDown() override {
        // Whatever a test started goes, also when it failed half-way.
        for (const std::string& name : manager_.list()) {
            ServiceStatus status;
            // The pid must be positive: kill with 0 would signal the test's own process group. A
            // stopped service reads as pid 0.
            if (manager_.status(name, status) == 0 && status.process.pid > 0) {
                ::kill(status.process.pid, SIGKILL);
            }
        }
        FoundationStop();
        MachineTest::TearDown();
    }

    std::string statusFile(const std::string& name) {
        return onDriveC("WINDOWS/system32/config/services/" + name + ".status");
    }

    // Waits up to ten seconds for the service to read as `state`.
    bool waitForState(const std::string& name, uint32_t state) {
        for (int i = 0; i < 1000; ++i) {
            ServiceStatus status;
            if (manager_.status(name, status) == 0 && status.state == state) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    ServiceManager manager_;
};

// The program runs long enough to be inspected and knows nothing of services, so no status report
// comes from it.
ServiceConfig sleeper(uint32_t startType = kStartOnDemand) {
    ServiceConfig config;
    config.displayName = "Sleeper";
    config.imagePath = "\"/bin/sleep\" 30";
    config.startType = startType;
    config.dependencies = {"+TDI", "Tcpip"};
    return config;
}

TEST_F(ServiceManagerTest, RecordKeepsConfigAndTheInstallersEnvironment) {
    // The backslash, semicolon, percent sign and trailing space must all come back from the record
    // unchanged.
    environment_.set("VXQKRT_KEYS", "C:\\keys;x.ini 50% ");
    environment_.set("LANG", "de_DE.UTF-8");
    environment_.set("UNRELATED", "1");
    // This variable tells a process which service it is. If the installer's value were recorded,
    // it would be passed on to the new service.
    environment_.set("VXQKRT_SCM_SERVICE", "Other");
    ASSERT_EQ(manager_.create("MySvc", sleeper()), 0);

    ServiceRecord record;
    ASSERT_EQ(manager_.find("MYSVC", record), 0);
    EXPECT_EQ(record.name, "MySvc");
    EXPECT_EQ(record.config.displayName, "Sleeper");
    EXPECT_EQ(record.config.imagePath, "\"/bin/sleep\" 30");
    EXPECT_EQ(record.config.startType, kStartOnDemand);
    EXPECT_EQ(record.config.dependencies, (std::vector<std::string>{"+TDI", "Tcpip"}));
    EXPECT_TRUE(contains(record.environment, "VXQKRT_ROOT=" + root_));
    EXPECT_TRUE(contains(record.environment, "VXQKRT_KEYS=C:\\keys;x.ini 50% "));
    EXPECT_TRUE(contains(record.environment, "LANG=de_DE.UTF-8"));
    EXPECT_TRUE(contains(record.environment, "TMP=" + root_ + "/tmp"));
    for (const std::string& entry : record.environment) {
        // Searching backwards from position 0 can only match at the start, so a result of 0 means
        // the entry begins with this text.
        EXPECT_NE(entry.rfind("UNRELATED=", 0), 0u) << entry;
        EXPECT_NE(entry.rfind("VXQKRT_SCM_SERVICE=", 0), 0u) << entry;
    }

    EXPECT_EQ(manager_.create("mysvc", sleeper()), kErrorServiceExists);
    // An event source of the same name is no service.
    ASSERT_TRUE(registerEventSource("System", "MySvc", "C:\\x.exe"));
    ASSERT_EQ(manager_.create("Second", sleeper()), 0);
    EXPECT_EQ(manager_.list(), (std::vector<std::string>{"MySvc", "Second"}));
}

TEST_F(ServiceManagerTest, NamesThatCannotNameARecord) {
    // A service's name becomes part of its status file's path, so separators and dot names are
    // among those refused. Creating fails, and asking whether such a name exists is answered with
    // false.
    for (const char* name : {"", "a\\b", "a/b", ".", "..", "[x]", "a]b", "a\nb"}) {
        EXPECT_EQ(manager_.create(name, sleeper()), kErrorInvalidName) << name;
        EXPECT_FALSE(manager_.exists(name)) << name;
    }
    EXPECT_TRUE(manager_.list().empty());
}

TEST_F(ServiceManagerTest, AnswersForServicesThatAreMissingOrCannotDoWhatIsAsked) {
    ServiceStatus status;
    EXPECT_EQ(manager_.status("Nothing", status), kErrorServiceMissing);
    EXPECT_EQ(manager_.start("Nothing"), kErrorServiceMissing);
    EXPECT_EQ(manager_.stop("Nothing"), kErrorServiceMissing);
    EXPECT_EQ(manager_.remove("Nothing"), kErrorServiceMissing);

    ASSERT_EQ(manager_.create("Off", sleeper(kStartDisabled)), 0);
    EXPECT_EQ(manager_.start("Off"), kErrorServiceDisabled);
    // Stopping looks at whether the service is active, so a disabled one that never ran gives this
    // code and not the disabled one.
    EXPECT_EQ(manager_.stop("Off"), kErrorServiceNotActive);

    ServiceConfig missing = sleeper();
    missing.imagePath = "\"C:\\no\\such\\program\"";
    ASSERT_EQ(manager_.create("Missing", missing), 0);
    EXPECT_EQ(manager_.start("Missing"), kErrorFileNotFound);
    ASSERT_EQ(manager_.status("Missing", status), 0);
    // A failed start must not leave the service reading as start pending.
    EXPECT_EQ(status.state, kServiceStopped);
}

TEST_F(ServiceManagerTest, StartStopAndRemoveAProgram) {
    ASSERT_EQ(manager_.create("Sleeper", sleeper()), 0);
    // Started under another spelling; the program's environment below still carries the name as it
    // was created.
    ASSERT_EQ(manager_.start("sleeper"), 0);

    // Recorded as start pending by the manager; the program itself never reports.
    ServiceStatus status;
    ASSERT_EQ(manager_.status("Sleeper", status), 0);
    EXPECT_EQ(status.state, kServiceStartPending);
    EXPECT_EQ(status.controlsAccepted, 0u);
    EXPECT_TRUE(host::processRunning(status.process));
    const std::string environ =
        readHostFile("/proc/" + std::to_string(status.process.pid) + "/environ");
    // Entries in /proc environ end in a zero byte. Including it in the search makes sure the value
    // is exactly "Sleeper" and not a longer name.
    EXPECT_NE(environ.find(std::string("VXQKRT_SCM_SERVICE=Sleeper") + '\0'), std::string::npos);
    EXPECT_EQ(manager_.start("Sleeper"), kErrorServiceAlreadyRunning);
    // The service is alive but accepts no controls yet, so the stop is refused without touching
    // the process.
    EXPECT_EQ(manager_.stop("Sleeper"), kErrorCannotAcceptControl);
    EXPECT_EQ(manager_.remove("Sleeper"), kErrorServiceAlreadyRunning);

    // As if it had reported running: now it takes the stop control, which ends it.
    status.state = kServiceRunning;
    // The status still carries the process identity read above, so the rewritten file keeps
    // pointing at the live program.
    status.controlsAccepted = kAcceptStop;
    ASSERT_EQ(writeServiceStatus("Sleeper", status, true), 0);
    ASSERT_EQ(manager_.stop("Sleeper"), 0);
    // Nobody writes a stopped report here. The file still says running, and the state changes
    // because the recorded process is gone.
    ASSERT_TRUE(waitForState("Sleeper", kServiceStopped));
    EXPECT_EQ(manager_.stop("Sleeper"), kErrorServiceNotActive);

    ASSERT_EQ(manager_.remove("SLEEPER"), 0);
    EXPECT_FALSE(manager_.exists("Sleeper"));
    EXPECT_FALSE(std::filesystem::exists(statusFile("Sleeper")));
    EXPECT_FALSE(
        std::filesystem::exists(onDriveC("WINDOWS/system32/config/services/Sleeper.history")));
}

TEST_F(ServiceManagerTest, StatusLineFormat) {
    ServiceStatus status;
    status.state = kServiceStopPending;
    status.controlsAccepted = kAcceptStop;
    status.exitCode = 5;
    status.serviceExitCode = 6;
    status.checkpoint = 7;
    status.waitHint = 3000;
    status.process = {12, 34};
    const std::string line = formatServiceStatus(status);
    EXPECT_EQ(line,
              "state=3 controls=1 exit=5 service_exit=6 checkpoint=7 wait_hint=3000 pid=12 "
              "started=34");
    ServiceStatus parsed;
    // Unknown keys are skipped, so a line with additional fields still parses. The state is the
    // one key shown to be required, and it must be a number.
    ASSERT_TRUE(parseServiceStatus(line + " later=1", parsed));
    EXPECT_EQ(formatServiceStatus(parsed), line);
    EXPECT_FALSE(parseServiceStatus("controls=1", parsed));
    EXPECT_FALSE(parseServiceStatus("state=x", parsed));
}

TEST_F(ServiceManagerTest, StatusAsTheManagerReadsIt) {
    const host::ProcessIdentity self = host::currentProcess();
    const std::string selfKeys =
        " pid=" + std::to_string(self.pid) + " started=" + std::to_string(self.started);
    // Same pid but another start time stands for a different process, as happens when a pid is
    // reused after the service has died.
    const std::string goneKeys =
        " pid=" + std::to_string(self.pid) + " started=" + std::to_string(self.started + 1);
    // The file alone does not decide. Running with a vanished process reads as stopped, while
    // stopped with a live process reads as stop pending until that process ends.
    static const struct {
        const char* what;
        std::string content;  // nothing: no status file
        uint32_t state;
    } cases[] = {
        {"no file", "", kServiceStopped},
        {"running", "state=4 controls=1" + selfKeys, kServiceRunning},
        {"its process is gone", "state=4 controls=1" + goneKeys, kServiceStopped},
        {"stopped, process still ending", "state=1 controls=1" + selfKeys, kServiceStopPending},
        {"not a status", "hello", kServiceStopped},
    };
    for (const auto& c : cases) {
        std::filesystem::create_directories(onDriveC("WINDOWS/system32/config/services"));
        // All cases share the name "S", so the previous file has to go, or the case without a file
        // would read it.
        std::filesystem::remove(statusFile("S"));
        if (!c.content.empty()) {
            writeHostFile(statusFile("S"), c.content + "\n");
        }
        const ServiceStatus status = readServiceStatus("S");
        EXPECT_EQ(status.state, c.state) << c.what;
        // A stopped result carries no process, even when the file named one.
        EXPECT_EQ(status.process.pid, c.state == kServiceStopped ? 0 : self.pid) << c.what;
    }
}

TEST_F(ServiceManagerTest, ReportsReplaceTheStatusAndGrowTheHistory) {
    ServiceStatus status;
    for (uint32_t checkpoint = 1; checkpoint <= 3; ++checkpoint) {
        status.state = kServiceStartPending;
        status.checkpoint = checkpoint;
        ASSERT_EQ(writeServiceStatus("S", status, true), 0);
    }
    // The status file holds only the last report, checkpoint 3, while the history below holds all
    // three in the order written.
    EXPECT_EQ(readHostFile(statusFile("S")), formatServiceStatus(status) + "\n");
    std::string history;
    for (uint32_t checkpoint = 1; checkpoint <= 3; ++checkpoint) {
        status.checkpoint = checkpoint;
        history += formatServiceStatus(status) + "\n";
    }
    EXPECT_EQ(readHostFile(onDriveC("WINDOWS/system32/config/services/S.history")), history);
}

TEST_F(ServiceManagerTest, AReportReplacesTheStatusInOneStepWithoutFlushes) {
    const std::string history = onDriveC("WINDOWS/system32/config/services/S.history");
    ServiceStatus status;
    status.state = kServiceStartPending;
    ASSERT_EQ(writeServiceStatus("S", status, true), 0);
    const std::string first = formatServiceStatus(status) + "\n";
    status.state = kServiceRunning;
    host::FaultInjectingFileSystem faults(host::defaultFileSystem());
    {
        // A status only matters while its process lives: nothing is forced to the disk.
        test_support::ScopedFileSystem installed(faults);
        ASSERT_EQ(writeServiceStatus("S", status, false), 0);
        EXPECT_EQ(faults.calls(host::FileOperation::Sync), 0u);
        EXPECT_EQ(faults.calls(host::FileOperation::SyncDirectory), 0u);
        EXPECT_EQ(faults.calls(host::FileOperation::Rename), 1u);
    }
    const std::string second = formatServiceStatus(status) + "\n";
    EXPECT_EQ(readHostFile(statusFile("S")), second);

    // A report that cannot be written leaves the last one whole, and no history line.
    status.state = kServiceStopPending;
    {
        test_support::ScopedFileSystem installed(faults);
        faults.failAt(host::FileOperation::Write, 1, ENOSPC);
        EXPECT_EQ(writeServiceStatus("S", status, true), EIO);
    }
    EXPECT_EQ(readHostFile(statusFile("S")), second);
    EXPECT_FALSE(std::filesystem::exists(statusFile("S") + ".new"));
    EXPECT_EQ(readHostFile(history), first);
}

}  // namespace

/*
 * Starts programs detached from the test process, inspects them through /proc and ends them again.
 * startDetachedProcess hands a ProcessIdentity to a callback before the program itself runs, and
 * the tests keep it to find, await or kill the process. An identity is a process number together
 * with a start time, and processRunning and sendStopControl need both to match. Since a detached
 * process is not a child of the test, its end is observed by polling and not by waitpid.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "host/process.h"
#include "host/stop_control.h"
#include "tests/support/test_root.h"

namespace host {
namespace {

using test_support::readHostFile;
using test_support::writeHostFile;

// Kills what a test started detached, also when the test fails half-way.
class DetachedGuard {
  public:
    DetachedGuard() = default;
    // A copy going out of scope would kill the process while the test still needs it.
    DetachedGuard(const DetachedGuard&) = delete;
    DetachedGuard& operator=(const DetachedGuard&) = delete;
    ~DetachedGuard() {
        // The start time is compared too, so a reused number is not killed. An identity that was
        // never filled in counts as not running, so a guard without a process does nothing.
        if (processRunning(process)) {
            ::kill(process.pid, SIGKILL);
        }
    }
    ProcessIdentity process;
};

// Waits up to ten seconds for `process` to end.
bool waitEnded(const ProcessIdentity& process) {
    for (int i = 0; i < 1000 && processRunning(process); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Looks once more, so that an end during the last sleep still counts.
    return !processRunning(process);
}

std::vector<std::string> splitZeros(const std::string& block) {
    std::vector<std::string> entries;
    size_t start = 0;
    // An entry is what stands before a zero byte: "A=1\0B=2\0" gives "A=1" and "B=2". An empty
    // block gives no entries, and text after the last zero byte is dropped.
    for (size_t end; (end = block.find('\0', start)) != std::string::npos; start = end + 1) {
        entries.push_back(block.substr(start, end - start));
    }
    return entries;
}

std::string procFile(int pid, const std::string& name) {
    return "/proc/" + std::to_string(pid) + "/" + name;
}

class DetachedProcessTest : public test_support::TestRoot {};

TEST_F(DetachedProcessTest, RunsInItsOwnSessionWithNothingOfTheCallerButWhatItIsGiven) {
    // A descriptor without close-on-exec, which the process must not inherit anyway.
    const int leaked = ::open("/dev/zero", O_RDONLY);
    ASSERT_GE(leaked, 0);
    const std::vector<std::string> environment = {"A=1", "B=two words", "PATH=/nowhere"};
    DetachedGuard guard;
    int calls = 0;
    ASSERT_EQ(startDetachedProcess("/bin/sleep 30", environment,
                                   [&](const ProcessIdentity& process) {
                                       ++calls;
                                       guard.process = process;
                                   }),
              0);
    ::close(leaked);
    ASSERT_EQ(calls, 1);
    const int pid = guard.process.pid;
    EXPECT_TRUE(processRunning(guard.process));
    // While the program is still being loaded the loader holds its libraries open for a
    // moment; an inherited descriptor would stay. Look until only the three are left, for
    // at most two seconds.
    std::map<std::string, std::string> descriptors;
    // The leaked descriptor points to /dev/zero, so it would show up as a further entry that
    // cannot be confused with these three.
    const std::map<std::string, std::string> expected = {
        {"0", "/dev/null"}, {"1", "/dev/null"}, {"2", "/dev/null"}};
    for (int look = 0; look < 100 && descriptors != expected; ++look) {
        if (look > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        descriptors.clear();
        for (const auto& entry : std::filesystem::directory_iterator(procFile(pid, "fd"))) {
            // A descriptor can vanish between the listing and this look; with the error code that
            // gives an empty target instead of an exception.
            std::error_code error;
            descriptors[entry.path().filename()] =
                std::filesystem::read_symlink(entry.path(), error).string();
        }
    }
    EXPECT_EQ(descriptors, expected);
    // Same entries in the same order: nothing of the caller's environment is added.
    EXPECT_EQ(splitZeros(readHostFile(procFile(pid, "environ"))), environment);
    EXPECT_EQ(std::filesystem::read_symlink(procFile(pid, "cwd")), "/");
    // Another session than the caller's (field 6 of its stat line).
    std::istringstream stat(readHostFile(procFile(pid, "stat")));
    std::string field;
    // Reading word by word works because the program name in field 2, "(sleep)", contains no
    // blank. After six reads the variable holds the session.
    for (int i = 0; i < 6; ++i) {
        stat >> field;
    }
    EXPECT_NE(field, std::to_string(::getsid(0)));
    // Not the caller's child: nobody here has to wait for it.
    errno = 0;
    // For a running child WNOHANG would return 0; -1 with ECHILD means that it is no child at all.
    EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

TEST_F(DetachedProcessTest, IsRecordedBeforeItsProgramRunsAndEndsWithoutTrace) {
    const std::string marker = hostPath("ran");
    ProcessIdentity recorded;
    // Starts as true, so the test also fails if the callback is not called.
    bool ranBeforeRecorded = true;
    ASSERT_EQ(startDetachedProcess("/bin/sh -c \"echo $$ > " + marker + "\"", {},
                                   [&](const ProcessIdentity& process) {
                                       // Give a program that was not held back time to run.
                                       std::this_thread::sleep_for(std::chrono::milliseconds(200));
                                       ranBeforeRecorded = std::filesystem::exists(marker);
                                       recorded = process;
                                   }),
              0);
    EXPECT_FALSE(ranBeforeRecorded);
    ASSERT_TRUE(waitEnded(recorded));
    // $$ is the shell's own number, so the recorded process is the one that became the program,
    // not a helper that started it.
    EXPECT_EQ(readHostFile(marker), std::to_string(recorded.pid) + "\n");
}

TEST_F(DetachedProcessTest, ProgramsThatCannotRun) {
    const std::string plain = hostPath("plain");
    writeHostFile(plain, "not a program");
    // A bare name is looked up before a process exists: "sleep 1" without a usable PATH gives
    // ENOENT and 0 recordings. A path with a slash goes to exec, so "/no/such/program" gives the
    // same error after 1 recording.
    static const struct {
        std::string line;
        std::vector<std::string> environment;
        int error;
        int recordings;  // the exec itself failed only after the process was recorded
    } cases[] = {
        {"", {}, EINVAL, 0},
        {"/no/such/program", {}, ENOENT, 1},
        {"sleep 1", {"PATH=/nowhere"}, ENOENT, 0},
        {"sleep 1", {}, ENOENT, 0},
        {plain, {}, EACCES, 1},
    };
    for (const auto& c : cases) {
        int recordings = 0;
        ProcessIdentity recorded;
        EXPECT_EQ(startDetachedProcess(c.line, c.environment,
                                       [&](const ProcessIdentity& process) {
                                           ++recordings;
                                           recorded = process;
                                       }),
                  c.error)
            << c.line;
        EXPECT_EQ(recordings, c.recordings) << c.line;
        // With 0 recordings the identity is still the default one, which counts as ended. With 1,
        // the process whose exec failed must be gone as well.
        EXPECT_TRUE(waitEnded(recorded)) << c.line;
    }
}

TEST_F(DetachedProcessTest, BareNameIsFoundOnTheGivenPath) {
    DetachedGuard guard;
    // The search uses PATH from the given environment and goes on past a directory that does not
    // hold the program.
    ASSERT_EQ(
        startDetachedProcess("sleep 30", {"PATH=/nowhere:/usr/bin:/bin"},
                             [&](const ProcessIdentity& process) { guard.process = process; }),
        0);
    EXPECT_TRUE(processRunning(guard.process));
}

TEST(ProcessIdentityTest, ALaterStartIsAnotherProcess) {
    const ProcessIdentity self = currentProcess();
    EXPECT_TRUE(processRunning(self));
    // Numbers are reused, so the right number with a start time that is off by one must not match.
    EXPECT_FALSE(processRunning({self.pid, self.started + 1}));
    EXPECT_FALSE(processRunning({self.pid, 0}));
    EXPECT_FALSE(processRunning({0, 0}));
}

TEST_F(DetachedProcessTest, StopControlReachesOnlyTheRecordedProcess) {
    DetachedGuard guard;
    ASSERT_EQ(
        startDetachedProcess("/bin/sleep 30", {},
                             [&](const ProcessIdentity& process) { guard.process = process; }),
        0);
    // The same number with another start time is another process: it gets nothing.
    EXPECT_EQ(sendStopControl({guard.process.pid, guard.process.started + 1}), ESRCH);
    EXPECT_TRUE(processRunning(guard.process));
    // 0 says only that the request was delivered, which is why the end is awaited separately.
    EXPECT_EQ(sendStopControl(guard.process), 0);
    EXPECT_TRUE(waitEnded(guard.process));
    EXPECT_EQ(sendStopControl(guard.process), ESRCH);
}

}  // namespace
}  // namespace host

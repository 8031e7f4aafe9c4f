/*
 * Checks how a command line is split by Windows quoting rules and how a child process is started
 * from it. Tests without a fixture run programs found on PATH, while the others write shell
 * scripts to the emulated drive C:. Those scripts report through a file that the test reads back,
 * because the child's standard streams are /dev/null. Failure to start is the return value of
 * runProcess, an errno code, and the child's own status arrives separately in exitCode.
 */
#include "host/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/test_root.h"

namespace host {
namespace {

using test_support::readHostFile;
using test_support::writeHostFile;

// Gives an empty string when the directory cannot be determined.
std::string workingDirectory() {
    char buffer[PATH_MAX];
    return ::getcwd(buffer, sizeof buffer) ? buffer : "";
}

// Puts the process's working directory back when the test changed it.
class ScopedWorkingDirectory {
  public:
    ScopedWorkingDirectory() : saved_(workingDirectory()) {}
    // Runs on early returns from a failed ASSERT too, so later tests start from the original
    // directory.
    ~ScopedWorkingDirectory() { (void)::chdir(saved_.c_str()); }
    ScopedWorkingDirectory(const ScopedWorkingDirectory&) = delete;
    ScopedWorkingDirectory& operator=(const ScopedWorkingDirectory&) = delete;

  private:
    std::string saved_;
};

// Backslashes are special only in front of a quote, which keeps "C:\\Tools\\run.exe" intact.
// Quotes group text without ending the word, so "a\"b c\"d" is the single word "ab cd". An empty
// pair still counts as a word, and an unclosed quote runs to the end of the line.
TEST(SplitCommandLineTest, FollowsWindowsQuotingRules) {
    static const struct {
        const char* line;
        std::vector<std::string> words;
    } cases[] = {
        {"", {}},
        {" \t ", {}},
        {"a b\t\tc ", {"a", "b", "c"}},
        {"\"a b\" c", {"a b", "c"}},
        {"a\"b c\"d e", {"ab cd", "e"}},
        {"C:\\Tools\\run.exe \\s", {"C:\\Tools\\run.exe", "\\s"}},
        {"a\\\\b\\", {"a\\\\b\\"}},
        {"a\\\"b", {"a\"b"}},                // 1 backslash: literal quote
        {"\"a\\\\\" b", {"a\\", "b"}},       // 2: one backslash, the quote closes
        {"a\\\\\\\"b", {"a\\\"b"}},          // 3: one backslash and a literal quote
        {"a\\\\\\\\\"b c\"", {"a\\\\b c"}},  // 4: two backslashes, the quote groups
        {"\"\"", {""}},
        {"a \"\" b", {"a", "", "b"}},
        {"\"open to the end", {"open to the end"}},
        {"\"x y\"\"z\"", {"x yz"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(splitCommandLine(c.line), c.words) << c.line;
    }
}

// A child killed by a signal is reported as 128 plus the signal number, so SIGKILL (9) gives 137.
TEST(RunProcessTest, ProgramOnPathGivesItsExitCode) {
    static const struct {
        const char* line;
        int exitCode;
    } cases[] = {
        {"true", 0},
        {"false", 1},
        {"sh -c \"exit 3\"", 3},
        {"  sh   -c   \"exit 255\"  ", 255},
        {"sh -c \"kill -KILL $$\"", 128 + SIGKILL},
    };
    for (const auto& c : cases) {
        // No row expects -1, so an exit code that was never written is noticed.
        int exitCode = -1;
        ASSERT_EQ(runProcess(c.line, u"", exitCode), 0) << c.line;
        EXPECT_EQ(exitCode, c.exitCode) << c.line;
    }
}

// A signal mask survives fork and exec. If the child kept SIGTERM blocked, its own kill would stay
// pending and the shell would go on to exit with 0.
TEST(RunProcessTest, ChildStartsWithoutTheCallersBlockedSignals) {
    sigset_t terminate;
    sigset_t saved;
    ::sigemptyset(&terminate);
    ::sigaddset(&terminate, SIGTERM);
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &terminate, &saved), 0);
    int exitCode = -1;
    // The result is asserted only after the mask is restored, since a failing ASSERT returns at
    // once and would leave SIGTERM blocked for later tests.
    const int rc = runProcess("sh -c \"kill -TERM $$; exit 0\"", u"", exitCode);
    ::pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(exitCode, 128 + SIGTERM);
}

class RunProcessMachineTest : public test_support::MachineTest {
  protected:
    // Writes an executable shell script at `path` on drive C: (given with slashes).
    void writeScript(const std::string& path, const std::string& body) {
        const std::string hostFile = onDriveC(path);
        std::filesystem::create_directories(std::filesystem::path(hostFile).parent_path());
        writeHostFile(hostFile, "#!/bin/sh\n" + body);
        // The script can be started directly only with execute permission. A failure here returns
        // from this helper alone, and the calling test continues.
        ASSERT_EQ(::chmod(hostFile.c_str(), 0755), 0);
    }
};

TEST_F(RunProcessMachineTest, ProgramByWindowsPathRunsInTheGivenDirectory) {
    writeScript("scripts/where.sh", "pwd > \"$1\"\nexit 4\n");
    std::filesystem::create_directories(onDriveC("work dir"));
    const std::string output = hostPath("pwd.txt");
    static const struct {
        const char* program;
        const char16_t* directory;
        const char* expected;  // relative to the root; nullptr: the test's own directory
    } cases[] = {
        {"C:\\scripts\\where.sh", u"C:\\work dir", "/drive_c/work dir"},
        {"c:/scripts/where.sh", u"C:/work dir/", "/drive_c/work dir"},
        {"\"C:\\scripts\\where.sh\"", u"C:\\", "/drive_c"},
        {"C:\\scripts\\where.sh", u"", nullptr},
        // A relative program is found from the caller's directory, not the child's.
        {"drive_c\\scripts\\where.sh", u"C:\\work dir", "/drive_c/work dir"},
    };
    // Must be declared before the chdir, because its constructor records the directory to return
    // to.
    ScopedWorkingDirectory restore;
    // The relative row "drive_c\\scripts\\where.sh" can be found only from the root.
    ASSERT_EQ(::chdir(root_.c_str()), 0);
    const std::string before = workingDirectory();
    for (const auto& c : cases) {
        // Without this, a child that wrote nothing would pass on the output of the previous row.
        std::filesystem::remove(output);
        int exitCode = -1;
        // The output path is appended without quotes, so it must not contain spaces. It is
        // absolute because the child may run in another directory.
        ASSERT_EQ(runProcess(std::string(c.program) + " " + output, c.directory, exitCode), 0)
            << c.program;
        EXPECT_EQ(exitCode, 4) << c.program;
        const std::string expected = c.expected ? root_ + c.expected : before;
        EXPECT_EQ(readHostFile(output), expected + "\n") << c.program;
        // The directory is meant for the child only; the caller's must not move.
        EXPECT_EQ(workingDirectory(), before) << c.program;
    }
}

TEST_F(RunProcessMachineTest, ArgumentsArriveAsSplit) {
    const std::string output = hostPath("args.txt");
    writeScript("args.sh", "for a; do printf '[%s]\\n' \"$a\"; done > " + output + "\n");
    int exitCode = -1;
    // After splitting, the words are "a b", "c\d", x"y, "\s" and an empty one. The script prints
    // each in brackets, which makes the empty word visible as "[]".
    ASSERT_EQ(runProcess("C:\\args.sh \"a b\" c\\d \"x\\\"y\" \\s \"\"", u"", exitCode), 0);
    EXPECT_EQ(exitCode, 0);
    EXPECT_EQ(readHostFile(output), "[a b]\n[c\\d]\n[x\"y]\n[\\s]\n[]\n");
}

TEST_F(RunProcessMachineTest, ChildHasNullStreamsNoOtherDescriptorsAndTheEnvironment) {
    // A descriptor the caller left inheritable must still not reach the child.
    const int leaked = ::dup2(STDOUT_FILENO, 57);
    // A descriptor made by dup2 does not have the close-on-exec flag, so plain exec would hand it
    // on.
    ASSERT_EQ(leaked, 57);
    environment_.set("VXQ_PROCESS_TEST", "passed on");
    // In the script "$$" remains the main shell's process ID inside "$(...)", so the links show
    // that shell's streams and not the pipe of the substitution.
    const std::string output = hostPath("streams.txt");
    // The shell's own descriptors are read before anything is redirected.
    writeScript("streams.sh",
                "a=$(readlink /proc/$$/fd/0) b=$(readlink /proc/$$/fd/1)"
                " c=$(readlink /proc/$$/fd/2)\n"
                "if [ -e /proc/$$/fd/57 ]; then d=open; else d=closed; fi\n"
                "printf '%s\\n' \"$a\" \"$b\" \"$c\" \"$d\" \"$VXQ_PROCESS_TEST\" > " +
                    output + "\n");
    int exitCode = -1;
    // Kept in a variable so that the descriptor is closed before an ASSERT can leave the test.
    const int rc = runProcess("C:\\streams.sh", u"", exitCode);
    ::close(leaked);
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(exitCode, 0);
    EXPECT_EQ(readHostFile(output), "/dev/null\n/dev/null\n/dev/null\nclosed\npassed on\n");
}

// Problems met on the way to running the program, such as a missing working directory for "true",
// must come back as errors and not as exit codes of a child.
TEST_F(RunProcessMachineTest, FailuresToStartAreErrorsAndLeaveTheExitCode) {
    writeHostFile(onDriveC("plain.txt"), "not a program\n");
    static const struct {
        const char* line;
        const char16_t* directory;
        int error;
    } cases[] = {
        {"vxq-no-such-program-anywhere", u"", ENOENT},
        {"C:\\missing\\program.exe", u"", ENOENT},
        {"\\\\server\\share\\program.exe", u"", ENOENT},
        {"C:\\plain.txt", u"", EACCES},
        {"true", u"C:\\no such directory", ENOENT},
        {"", u"", EINVAL},
        {"  \"", u"", ENOENT},  // one empty word: no program name
    };
    for (const auto& c : cases) {
        // A normal exit status ends at 255, so this value can only remain if exitCode was left
        // alone.
        int exitCode = 12345;
        EXPECT_EQ(runProcess(c.line, c.directory, exitCode), c.error) << c.line;
        EXPECT_EQ(exitCode, 12345) << c.line;
    }
}

}  // namespace
}  // namespace host

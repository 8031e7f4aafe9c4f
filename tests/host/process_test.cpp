#include "host/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "host/account.h"
#include "tests/support/test_root.h"
#include "tests/support/throwaway_account.h"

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

// The account's side of runProcess: a throwaway account and, below a root that anybody
// may pass through, a directory the account owns, one only root may enter and a file
// only root may read.
class RunProcessAsAccountTest : public test_support::TestRoot {
  protected:
    using Fields = std::map<std::string, std::vector<std::string>>;
    static constexpr int kHeld = 57;
    static constexpr const char* kPath = "/usr/bin:/bin";

    void SetUp() override {
        TestRoot::SetUp();
        if (!test_support::ThrowawayAccount::canCreate()) {
            GTEST_SKIP() << "needs root to make a local account";
        }
        account_ = std::make_unique<test_support::ThrowawayAccount>();
        ASSERT_TRUE(account_->ready());
        ASSERT_EQ(describeUser(account_->id("-u"), account), 0);
        ASSERT_EQ(::chmod(root_.c_str(), 0711), 0);
        own_ = hostPath("own");
        closed_ = hostPath("closed");
        ASSERT_EQ(::mkdir(own_.c_str(), 0700), 0);
        ASSERT_EQ(::chown(own_.c_str(), account.user, account.group), 0);
        ASSERT_EQ(::mkdir(closed_.c_str(), 0700), 0);
        secret_ = hostPath("secret");
        writeHostFile(secret_, "root's alone\n");
        ASSERT_EQ(::chmod(secret_.c_str(), 0600), 0);
        output_ = own_ + "/ids.txt";
        writeScript(hostPath("ids.sh"), idsScript());
        writeScript(closed_ + "/run.sh", "touch " + own_ + "/ran\n");
        // Root's descriptor of the file, inheritable, as a service has its state open.
        const int held = ::open(secret_.c_str(), O_RDONLY);
        held_ = ::dup2(held, kHeld);
        ::close(held);
        ASSERT_EQ(held_, kHeld);
    }
    void TearDown() override {
        if (held_ >= 0) {
            ::close(held_);
        }
        TestRoot::TearDown();
    }

    static void writeScript(const std::string& path, const std::string& body) {
        writeHostFile(path, "#!/bin/sh\n" + body);
        ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
    }

    // Writes to $1 one line per fact, "key: values", read before anything is redirected.
    std::string idsScript() const {
        return "a=$(readlink /proc/$$/fd/0) b=$(readlink /proc/$$/fd/1)"
               " c=$(readlink /proc/$$/fd/2)\n"
               "if [ -e /proc/$$/fd/" +
               std::to_string(kHeld) +
               " ]; then d=open; else d=closed; fi\n"
               "if cat " +
               secret_ +
               " >/dev/null 2>&1; then s=read; else s=refused; fi\n"
               "{\n"
               "  echo \"streams: $a $b $c\"\n"
               "  echo \"held: $d\"\n"
               "  echo \"secret: $s\"\n"
               "  echo \"pwd: $(pwd)\"\n"
               "  echo \"u: $(id -u)\"\n"
               "  echo \"g: $(id -g)\"\n"
               "  echo \"G: $(id -G)\"\n"
               "  grep -E '^(Uid|Gid|Groups|CapPrm|CapEff):' /proc/$$/status\n"
               "} > \"$1\"\n";
    }

    // Runs `program` (the ids script's interpreter or the script) in the account's own
    // directory.
    int runIds(const std::string& program, int& exitCode) const {
        return runProcess(program + " " + output_, std::u16string(own_.begin(), own_.end()),
                          exitCode);
    }

    Fields readFields() const {
        Fields fields;
        std::istringstream lines(readHostFile(output_));
        std::string line;
        while (std::getline(lines, line)) {
            std::istringstream words(line);
            std::string key;
            words >> key;
            std::vector<std::string>& values = fields[key.substr(0, key.size() - 1)];
            for (std::string word; words >> word;) {
                values.push_back(word);
            }
        }
        return fields;
    }

    static std::vector<unsigned long> idSet(const std::vector<std::string>& words) {
        std::vector<unsigned long> ids;
        for (const std::string& word : words) {
            ids.push_back(std::stoul(word));
        }
        std::sort(ids.begin(), ids.end());
        ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
        return ids;
    }

    // The calling thread: real, effective and saved ids root's, file-system ids the
    // given ones.
    static void expectCallerIds(uid_t fileUser, gid_t fileGroup, const std::string& when) {
        uid_t users[3];
        gid_t groups[3];
        ASSERT_EQ(::getresuid(&users[0], &users[1], &users[2]), 0);
        ASSERT_EQ(::getresgid(&groups[0], &groups[1], &groups[2]), 0);
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(users[i], 0u) << when;
            EXPECT_EQ(groups[i], 0u) << when;
        }
        EXPECT_EQ(static_cast<uid_t>(::setfsuid(static_cast<uid_t>(-1))), fileUser) << when;
        EXPECT_EQ(static_cast<gid_t>(::setfsgid(static_cast<gid_t>(-1))), fileGroup) << when;
    }

    std::unique_ptr<test_support::ThrowawayAccount> account_;
    Account account;
    std::string own_;
    std::string closed_;
    std::string secret_;
    std::string output_;
    int held_ = -1;
};

TEST_F(RunProcessAsAccountTest, ImpersonatingThreadsProgramRunsAsTheAccountInFull) {
    const std::string path = kPath;
    const std::string script = hostPath("ids.sh");
    static const struct {
        const char* program;  // "*" stands for the script itself
        bool closedFirstOnPath;
    } cases[] = {
        {"/bin/sh *", false},
        {"*", false},
        // The search goes on past a directory the account may not enter.
        {"sh *", true},
    };
    const std::string u = std::to_string(account.user);
    const std::string g = std::to_string(account.group);
    std::vector<unsigned long> groups(account.groups.begin(), account.groups.end());
    groups.push_back(account.group);
    std::sort(groups.begin(), groups.end());
    groups.erase(std::unique(groups.begin(), groups.end()), groups.end());
    ASSERT_TRUE(std::binary_search(groups.begin(), groups.end(), account_->groupId()));
    for (const auto& c : cases) {
        std::string program = c.program;
        program.replace(program.find('*'), 1, script);
        environment_.set("PATH", c.closedFirstOnPath ? closed_ + ":" + path : path);
        std::filesystem::remove(output_);
        int exitCode = -1;
        {
            Impersonation as(account);
            ASSERT_TRUE(as.ok());
            ASSERT_EQ(runIds(program, exitCode), 0) << program;
            ASSERT_NE(impersonatedAccount(), nullptr) << program;
            EXPECT_EQ(impersonatedAccount()->user, account.user) << program;
            expectCallerIds(account.user, account.group, "impersonating, " + program);
        }
        expectCallerIds(0, 0, "after, " + program);
        EXPECT_EQ(exitCode, 0) << program;
        Fields fields = readFields();
        EXPECT_EQ(fields["streams"], std::vector<std::string>(3, "/dev/null")) << program;
        EXPECT_EQ(fields["held"], std::vector<std::string>{"closed"}) << program;
        EXPECT_EQ(fields["secret"], std::vector<std::string>{"refused"}) << program;
        EXPECT_EQ(fields["pwd"], std::vector<std::string>{own_}) << program;
        EXPECT_EQ(fields["u"], std::vector<std::string>{u}) << program;
        EXPECT_EQ(fields["g"], std::vector<std::string>{g}) << program;
        EXPECT_EQ(idSet(fields["G"]), groups) << program;
        // Real, effective, saved and file-system ids; the groups exactly as set.
        EXPECT_EQ(fields["Uid"], std::vector<std::string>(4, u)) << program;
        EXPECT_EQ(fields["Gid"], std::vector<std::string>(4, g)) << program;
        EXPECT_EQ(idSet(fields["Groups"]), idSet(fields["G"])) << program;
        EXPECT_EQ(fields["CapPrm"], std::vector<std::string>{"0000000000000000"}) << program;
        EXPECT_EQ(fields["CapEff"], std::vector<std::string>{"0000000000000000"}) << program;
        struct stat status {};
        ASSERT_EQ(::stat(output_.c_str(), &status), 0) << program;
        EXPECT_EQ(status.st_uid, account.user) << program;
        EXPECT_EQ(status.st_gid, account.group) << program;
    }
}

TEST_F(RunProcessAsAccountTest, WithoutImpersonationTheProgramRunsAsRoot) {
    int exitCode = -1;
    ASSERT_EQ(runIds("/bin/sh " + hostPath("ids.sh"), exitCode), 0);
    EXPECT_EQ(exitCode, 0);
    expectCallerIds(0, 0, "after");
    Fields fields = readFields();
    EXPECT_EQ(fields["u"], std::vector<std::string>{"0"});
    EXPECT_EQ(fields["Uid"], std::vector<std::string>(4, "0"));
    EXPECT_EQ(fields["secret"], std::vector<std::string>{"read"});
    EXPECT_EQ(fields["held"], std::vector<std::string>{"closed"});
    struct stat status {};
    ASSERT_EQ(::stat(output_.c_str(), &status), 0);
    EXPECT_EQ(status.st_uid, 0u);
}

TEST_F(RunProcessAsAccountTest, WhatTheAccountMayNotReachFailsBeforeAnythingRuns) {
    const std::string path = kPath;
    writeHostFile(own_ + "/plain.txt", "not a program\n");
    const std::string touch = "sh -c \"touch " + own_ + "/ran\"";
    const struct {
        std::string line;
        std::string directory;
        std::string searchPath;
        int error;
    } cases[] = {
        {touch, closed_, path, EACCES},
        {closed_ + "/run.sh", "", path, EACCES},
        {"run.sh", "", closed_, EACCES},
        {"run.sh", "", closed_ + ":" + path, EACCES},
        {"vxq-no-such-program-anywhere", "", path, ENOENT},
        {own_ + "/plain.txt", "", path, EACCES},
        {touch, root_ + "/no such directory", path, ENOENT},
    };
    for (const auto& c : cases) {
        environment_.set("PATH", c.searchPath);
        int exitCode = 12345;
        {
            Impersonation as(account);
            ASSERT_TRUE(as.ok());
            EXPECT_EQ(runProcess(c.line, std::u16string(c.directory.begin(), c.directory.end()),
                                 exitCode),
                      c.error)
                << c.line << " in " << c.directory;
            expectCallerIds(account.user, account.group, "impersonating, " + c.line);
        }
        EXPECT_EQ(exitCode, 12345) << c.line;
        EXPECT_FALSE(std::filesystem::exists(own_ + "/ran")) << c.line << " in " << c.directory;
    }
    // Root itself may run what the account could not.
    int exitCode = -1;
    ASSERT_EQ(runProcess(closed_ + "/run.sh", u"", exitCode), 0);
    EXPECT_EQ(exitCode, 0);
    EXPECT_TRUE(std::filesystem::exists(own_ + "/ran"));
}

}  // namespace
}  // namespace host

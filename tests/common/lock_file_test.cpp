#include "common/lock_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "host/file_system.h"
#include "tests/support/test_root.h"

extern char** environ;

namespace {

using test_support::MachineTest;
using test_support::readHostFile;
using test_support::ScopedFileSystem;
using test_support::writeHostFile;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kResource = "C:\\WINDOWS\\vxqkrt.lck";

// A child process whose standard output the test reads.
class Child {
  public:
    Child() = default;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() {
        closeInput();
        if (pid_ > 0) {
            (void)wait();
        }
        if (output_ >= 0) {
            ::close(output_);
        }
    }

    // Starts the child; with `withInput`, its standard input is a pipe that stays open
    // until closeInput.
    bool start(const std::vector<std::string>& args, bool withInput = false) {
        int pipeFds[2];
        int inputFds[2] = {-1, -1};
        if (::pipe(pipeFds) != 0) {
            return false;
        }
        // Close-on-exec, so that no other child keeps the input open; the copy made
        // for this child's standard input does not inherit the flag.
        if (withInput && ::pipe2(inputFds, O_CLOEXEC) != 0) {
            ::close(pipeFds[0]);
            ::close(pipeFds[1]);
            return false;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
        if (withInput) {
            posix_spawn_file_actions_adddup2(&actions, inputFds[0], STDIN_FILENO);
            posix_spawn_file_actions_addclose(&actions, inputFds[1]);
        }
        std::vector<char*> argv;
        for (const std::string& arg : args) {
            argv.push_back(const_cast<char*>(arg.c_str()));
        }
        argv.push_back(nullptr);
        int rc = ::posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(pipeFds[1]);
        output_ = pipeFds[0];
        if (withInput) {
            ::close(inputFds[0]);
            input_ = inputFds[1];
        }
        if (rc != 0) {
            pid_ = -1;
        }
        return rc == 0;
    }

    void closeInput() {
        if (input_ >= 0) {
            ::close(input_);
            input_ = -1;
        }
    }

    // Reads the child's first line; empty when it ended without one.
    std::string readLine() {
        std::string line;
        char c;
        while (::read(output_, &c, 1) == 1) {
            line += c;
            if (c == '\n') {
                break;
            }
        }
        return line;
    }

    // Waits for the child's end; its exit status, or -1.
    int wait() {
        int status = 0;
        pid_t pid = pid_;
        pid_ = -1;
        if (pid <= 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) {
            return -1;
        }
        return WEXITSTATUS(status);
    }

  private:
    pid_t pid_ = -1;
    int output_ = -1;
    int input_ = -1;
};

std::string lockHolderPath() {
    if (const char* bin = ::getenv("VXQKRT_TEST_BIN")) {
        return std::string(bin) + "/tests/common/lock_holder";
    }
    return (fs::read_symlink("/proc/self/exe").parent_path() / "lock_holder").string();
}

class LockFileTest : public MachineTest {
  protected:
    void SetUp() override {
        MachineTest::SetUp();
        fs::create_directories(onDriveC("WINDOWS"));
    }
    std::string lockFile() const { return onDriveC("WINDOWS/vxqkrt._ck"); }
};

TEST(LockFileName, ReplacesTheFirstLetterOfTheExtension) {
    static const struct {
        const char* resource;
        const char* expected;
    } cases[] = {
        {"C:\\WINNT\\vxqkrt.lck", "C:\\WINNT\\vxqkrt._ck"},
        {"D:\\data\\pkgs", "D:\\data\\pkgs._ck"},
        {"vxqkrt.lck", "vxqkrt._ck"},
        {"C:\\a.b\\c.x", "C:\\a.b\\c._"},
        {"C:\\a\\name.", "C:\\a\\name._"},
        {"C:/dir/archive.tar.gz", "C:/dir/archive.tar._z"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(lockFileName(c.resource), c.expected) << c.resource;
    }
}

TEST_F(LockFileTest, AcquireHoldsTheLockFileAndReleaseDeletesIt) {
    writeHostFile(lockFile(), "left behind by an ended process");
    ASSERT_TRUE(acquireLock(kResource, 0));
    EXPECT_EQ(fs::file_size(lockFile()), 0u);

    host::OpenMode mode;
    ASSERT_TRUE(host::OpenMode::parse("r", mode));
    std::unique_ptr<host::File> other;
    EXPECT_EQ(host::openFile(std::string_view("C:\\WINDOWS\\vxqkrt._ck"), mode,
                             host::Share::DenyWrite, other),
              host::kSharingViolation);

    EXPECT_TRUE(releaseLock(kResource));
    EXPECT_FALSE(fs::exists(lockFile()));
    EXPECT_FALSE(releaseLock(kResource));
}

TEST_F(LockFileTest, ReleaseMatchesIgnoringCaseAndOnlyHeldResources) {
    EXPECT_FALSE(releaseLock("C:\\WINDOWS\\never.lck"));
    ASSERT_TRUE(acquireLock(kResource, 0));
    EXPECT_FALSE(releaseLock("C:\\WINDOWS\\vxqkrt.lc"));
    EXPECT_TRUE(releaseLock("c:\\windows\\VXQKRT.LCK"));
    EXPECT_FALSE(fs::exists(lockFile()));
    EXPECT_FALSE(releaseLock(kResource));
}

TEST_F(LockFileTest, SecondAcquireInTheSameProcessWaitsOutItsTimeOut) {
    ASSERT_TRUE(acquireLock(kResource, 0));
    auto start = Clock::now();
    EXPECT_FALSE(acquireLock(kResource, 300));
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(300));
    EXPECT_TRUE(releaseLock(kResource));
    EXPECT_FALSE(releaseLock(kResource));
}

TEST_F(LockFileTest, MissingDirectoryIsNotCreated) {
    EXPECT_FALSE(acquireLock("C:\\nowhere\\vxqkrt.lck", 1000));
    EXPECT_FALSE(fs::exists(onDriveC("nowhere")));
}

TEST_F(LockFileTest, AnotherProcessHoldsTheLockUntilItReleases) {
    Child holder;
    // The holder keeps the lock until the test closes its input.
    ASSERT_TRUE(holder.start({lockHolderPath(), kResource, "stdin"}, true)) << lockHolderPath();
    ASSERT_EQ(holder.readLine(), "locked\n");
    EXPECT_TRUE(fs::exists(lockFile()));
    EXPECT_FALSE(acquireLock(kResource, 200));

    holder.closeInput();
    EXPECT_TRUE(acquireLock(kResource, 20000));
    EXPECT_EQ(holder.wait(), 0);
    EXPECT_TRUE(fs::exists(lockFile()));  // our own, made after the holder deleted its
    EXPECT_TRUE(releaseLock(kResource));

    // And the other way round: the holder cannot take what we hold.
    ASSERT_TRUE(acquireLock(kResource, 0));
    Child refused;
    ASSERT_TRUE(refused.start({lockHolderPath(), kResource, "0", "200"}));
    EXPECT_EQ(refused.readLine(), "");
    EXPECT_EQ(refused.wait(), 1);
    EXPECT_TRUE(releaseLock(kResource));
}

TEST_F(LockFileTest, AnExclusiveFlockOnTheLockFileBlocksIt) {
    Child holder;
    // The holder keeps its lock until the test closes its input.
    ASSERT_TRUE(
        holder.start({"flock", lockFile(), "sh", "-c", "echo locked; read line; exit 0"}, true));
    ASSERT_EQ(holder.readLine(), "locked\n");
    auto start = Clock::now();
    EXPECT_FALSE(acquireLock(kResource, 200));
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(200));
    holder.closeInput();
    EXPECT_TRUE(acquireLock(kResource, 20000));
    EXPECT_EQ(holder.wait(), 0);
    EXPECT_TRUE(releaseLock(kResource));
}

}  // namespace

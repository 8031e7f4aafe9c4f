/*
 * Tests of named locks that are kept in a lock file beside the resource and hold between processes
 * as well as inside one. The tests look at the lock file on the host while a lock is held and
 * after its release, and try to take a lock that a separate lock_holder process or the flock tool
 * has. Those children report "locked" before the parent goes on, which keeps the steps of the
 * processes in order.
 */
#include "common/lock_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "host/file_system.h"
#include "tests/support/child_process.h"
#include "tests/support/test_root.h"

namespace {

using test_support::MachineTest;
using test_support::readHostFile;
using test_support::ScopedFileSystem;
using test_support::writeHostFile;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The resource itself is not created here; what appears on disk is its neighbour vxqkrt._ck.
constexpr const char* kResource = "C:\\WINDOWS\\vxqkrt.lck";

using test_support::Child;

// Without the variable, the helper is expected beside the running test program, which Linux names
// in /proc/self/exe.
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
        // Taking a lock does not create directories, so the one for kResource has to be there
        // first.
        fs::create_directories(onDriveC("WINDOWS"));
    }
    std::string lockFile() const { return onDriveC("WINDOWS/vxqkrt._ck"); }
};

TEST(LockFileName, ReplacesTheFirstLetterOfTheExtension) {
    // The extension starts at the last dot after the last separator: in C:\a.b\c.x the dot of a.b
    // does not count, and x gives way to an underscore. A name without an extension gets ._ck
    // added.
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
    // A lock file that merely exists does not block a new lock, so what an ended process left
    // behind needs no cleaning up first.
    writeHostFile(lockFile(), "left behind by an ended process");
    ASSERT_TRUE(acquireLock(kResource, 0));
    // Taking a lock never writes its file.
    EXPECT_EQ(readHostFile(lockFile()), "left behind by an ended process");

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

TEST_F(LockFileTest, ALinkInPlaceOfTheLockFileIsNotFollowed) {
    const std::string victim = hostPath("victim");
    writeHostFile(victim, "precious");
    fs::create_symlink(victim, lockFile());
    EXPECT_FALSE(acquireLock(kResource, 0));
    EXPECT_EQ(readHostFile(victim), "precious");
    EXPECT_TRUE(fs::is_symlink(lockFile()));
}

TEST_F(LockFileTest, ReleaseMatchesIgnoringCaseAndOnlyHeldResources) {
    EXPECT_FALSE(releaseLock("C:\\WINDOWS\\never.lck"));
    ASSERT_TRUE(acquireLock(kResource, 0));
    // The name must match in full; a mere beginning of it releases nothing.
    EXPECT_FALSE(releaseLock("C:\\WINDOWS\\vxqkrt.lc"));
    EXPECT_TRUE(releaseLock("c:\\windows\\VXQKRT.LCK"));
    EXPECT_FALSE(fs::exists(lockFile()));
    EXPECT_FALSE(releaseLock(kResource));
}

TEST_F(LockFileTest, SecondAcquireInTheSameProcessWaitsOutItsTimeOut) {
    ASSERT_TRUE(acquireLock(kResource, 0));
    auto start = Clock::now();
    // The lock is not counted per process: the second attempt fails, and one release ends the
    // hold.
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
    // The helper gives up after 200 ms and ends with status 1 before printing anything.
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
    // End of input makes the shell's read fail; the exit 0 after it still gives the status that
    // the wait below expects.
    holder.closeInput();
    EXPECT_TRUE(acquireLock(kResource, 20000));
    EXPECT_EQ(holder.wait(), 0);
    EXPECT_TRUE(releaseLock(kResource));
}

}  // namespace

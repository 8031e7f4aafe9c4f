// The Win32 host layer on its own: path mapping with and without a stand-in machine,
// real share modes, processes and their identities, the stop control and the numeric
// address syntax.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "host/file_system.h"
#include "host/network.h"
#include "host/paths.h"
#include "host/process.h"
#include "host/stop_control.h"
#include "host/system.h"
#include "host/text_encoding.h"
#include "tests/support/test_root.h"

namespace {

using test_support::TestRoot;

class Win32PathsTest : public TestRoot {};

TEST_F(Win32PathsTest, DrivesMapIntoTheStandInMachineAndEverythingElseStays) {
    // The expected paths below are joined with backslashes and compared as text, so the root is
    // first brought to the platform's preferred separators. A root with mixed separators would
    // fail the comparison while naming the same directory.
    const std::string root = std::filesystem::path(root_).lexically_normal().string();
    static const struct {
        const char* windows;
        std::string host;  // empty: no host form
        bool driveRoot;
    } cases[] = {
        {"C:\\a\\..\\b/c", root + "\\drive_c\\b\\c", false},
        {"d:x", root + "\\drive_d\\x", false},
        {"D:\\", root + "\\drive_d", true},
        {"Z:\\tmp\\.\\x", "Z:\\tmp\\x", false},
        {"\\\\server\\share\\f", "", false},
        {"rel\\..\\..\\up", "..\\up", false},
    };
    for (const auto& c : cases) {
        std::string host;
        bool driveRoot = false;
        const bool mapped = host::toHostPath(std::string_view(c.windows), host, driveRoot);
        // An empty `host` in the table stands for a refusal, and the two outputs are compared only
        // after a success.
        EXPECT_EQ(mapped, !c.host.empty()) << c.windows;
        if (mapped) {
            EXPECT_EQ(host, c.host) << c.windows;
            EXPECT_EQ(driveRoot, c.driveRoot) << c.windows;
        }
    }
    // The machine's own files are host paths already.
    std::string inside;
    // A path already under the root must come back unchanged; mapping it a second time would nest
    // the root inside one of its own drive directories.
    ASSERT_TRUE(host::toHostPath(std::string_view(root + "\\tmp\\f"), inside));
    EXPECT_EQ(inside, root + "\\tmp\\f");
    // In the other direction the name of the drive directory gives the letter, in upper case:
    // drive_e becomes "E:".
    EXPECT_EQ(host::wideToAnsi(host::toWindowsPath(root + "\\drive_e\\dir\\f")), "E:\\dir\\f");
    // Two spellings of one file must compare equal, so case, the kind of separator, a "."
    // component and a trailing separator all have to drop out.
    EXPECT_EQ(host::comparablePath(u"C:\\Dir\\F.TXT\\"), host::comparablePath(u"c:/dir/./f.txt"));
}

TEST(Win32PathsWithoutRootTest, RealDrivesAreNormalizedOnly) {
    test_support::ScopedEnvironment environment;
    // With the variable unset no drive is redirected: the letter goes to upper case, "System32/.."
    // cancels out and the path stays on its real drive. The variable is put back when
    // `environment` goes out of scope.
    environment.unset("VXQKRT_ROOT");
    std::string host;
    ASSERT_TRUE(host::toHostPath(std::string_view("c:/Windows/./System32/../x"), host));
    EXPECT_EQ(host, "C:\\Windows\\x");
    EXPECT_EQ(host::wideToAnsi(host::toWindowsPath("c:/a/b")), "C:\\a\\b");
}

class Win32FilesTest : public test_support::MachineTest {
  protected:
    // Opens the same file on each call, so that the handles of one test compete for it. The result
    // is the error code of the open, and on success `file` owns the handle, which stays open until
    // it is reset. The parse is checked with EXPECT because ASSERT cannot be used in a function
    // that returns a value.
    int open(const char* mode, host::Share share, std::unique_ptr<host::File>& file) {
        host::OpenMode parsed;
        EXPECT_TRUE(host::OpenMode::parse(mode, parsed));
        return host::openFile(std::string_view("C:\\shared.bin"), parsed, share, file);
    }
};

// Windows keeps the share modes itself: what a holder denies, nobody else gets.
TEST_F(Win32FilesTest, ShareModesKeepOutWhatTheHolderDenies) {
    std::unique_ptr<host::File> holder;
    ASSERT_EQ(open("wb", host::Share::DenyWrite, holder), 0);
    std::unique_ptr<host::File> other;
    EXPECT_EQ(open("rb", host::Share::DenyNone, other), 0);
    // The reader is closed so that the refusals below can come only from `holder`.
    other.reset();
    EXPECT_EQ(open("r+b", host::Share::DenyNone, other), host::kSharingViolation);
    // The check runs both ways: the holder allows readers, but this reader wants to deny writing
    // to a holder that already has write access.
    EXPECT_EQ(open("rb", host::Share::DenyAll, other), host::kSharingViolation);
    holder.reset();

    ASSERT_EQ(open("rb", host::Share::DenyAll, holder), 0);
    EXPECT_EQ(open("rb", host::Share::DenyNone, other), host::kSharingViolation);
    holder.reset();
    // The same open was refused two steps earlier, so closing the holder is what lifts the denial.
    EXPECT_EQ(open("rb", host::Share::DenyNone, other), 0);
}

TEST_F(Win32FilesTest, ReadOnlyFilesAndTimesRoundTrip) {
    std::unique_ptr<host::File> file;
    host::OpenMode mode;
    ASSERT_TRUE(host::OpenMode::parse("wb", mode));
    // The permissions apply to the file being created; the handle that creates it still opens for
    // writing.
    mode.permissions = 0444;
    ASSERT_EQ(host::openFile(std::string_view("C:\\ro.txt"), mode, host::Share::DenyNone, file), 0);
    file.reset();
    host::FileStatus status;
    ASSERT_EQ(host::statFile(std::string_view("C:\\ro.txt"), status), 0);
    EXPECT_EQ(status.mode, 0100444u);
    // Only the owner's write bit is given, yet the status below reads 0644: write permission is
    // kept as one yes or no, and the file stays readable.
    EXPECT_EQ(host::changeMode(std::string_view("C:\\ro.txt"), 0200), 0);
    // The two times differ so that a swap would show: the second one must come back as the
    // modification time.
    ASSERT_EQ(host::setFileTimes(u"C:\\ro.txt", 1000000000000000000, 1500000000000000000), 0);
    ASSERT_EQ(host::statFile(std::string_view("C:\\ro.txt"), status), 0);
    EXPECT_EQ(status.mode, 0100644u);
    EXPECT_EQ(status.modifiedNanos, 1500000000000000000);
    EXPECT_EQ(host::removeFile(std::string_view("C:\\ro.txt")), 0);
    EXPECT_EQ(host::statFile(std::string_view("C:\\ro.txt"), status), ENOENT);
}

TEST_F(Win32FilesTest, ProcessesRunInTheirDirectoryAndGiveTheirExitCode) {
    std::filesystem::create_directories(onDriveC("work"));
    int exitCode = -1;
    // The command writes to a relative name, so made.txt turns up in the work directory only if
    // the process really started there. The exit code comes back through `exitCode`, apart from
    // the returned error code, which tells whether the process could be run at all.
    ASSERT_EQ(host::runProcess("cmd /c \"echo x> made.txt & exit 3\"", u"C:\\work", exitCode), 0);
    EXPECT_EQ(exitCode, 3);
    EXPECT_TRUE(std::filesystem::exists(onDriveC("work/made.txt")));
    EXPECT_EQ(host::runProcess("no-such-program-anywhere", u"", exitCode), ENOENT);
    EXPECT_EQ(host::runProcess("   ", u"", exitCode), EINVAL);
}

TEST(Win32ProcessTest, IdentitiesTellProcessesApart) {
    const host::ProcessIdentity self = host::currentProcess();
    EXPECT_EQ(self.pid, host::processId());
    EXPECT_TRUE(host::processRunning(self));
    // A process id can be used again after its process ends, so the start time is part of the
    // identity: the right id with another start time counts as not running.
    EXPECT_FALSE(host::processRunning({self.pid, self.started + 1}));

    host::ProcessIdentity started;
    ASSERT_EQ(host::startDetachedProcess("cmd /c exit 0", host::environmentBlock(),
                                         [&](const host::ProcessIdentity& p) { started = p; }),
              0);
    EXPECT_NE(started.pid, 0);
    EXPECT_NE(started.started, 0u);
    bool ended = false;
    // The process ends in its own time, so this polls up to 100 times with 50 ms between, about
    // five seconds at most.
    for (int i = 0; i < 100 && !ended; ++i) {
        ended = !host::processRunning(started);
        host::sleepMilliseconds(50);
    }
    EXPECT_TRUE(ended);
}

TEST(Win32StopControlTest, ControlSentToThisProcessReachesItsListener) {
    std::mutex mutex;
    std::condition_variable changed;
    int calls = 0;
    host::StopControlListener listener;
    // The callback may run on another thread, so `calls` is changed under the mutex. The variables
    // it captures are declared before the listener and therefore outlive it.
    ASSERT_EQ(listener.start([&] {
        std::lock_guard<std::mutex> lock(mutex);
        ++calls;
        changed.notify_all();
    }),
              0);
    host::StopControlListener second;
    // While one listener is active in the process, a second one is refused.
    EXPECT_EQ(second.start([] {}), EBUSY);
    ASSERT_EQ(host::sendStopControl(host::currentProcess()), 0);
    std::unique_lock<std::mutex> lock(mutex);
    // The control may arrive before the wait begins. The predicate looks at `calls` first, so a
    // notification that came early is not lost.
    EXPECT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return calls == 1; }));
    // The callback takes this mutex too, so it is released before the listener is stopped.
    lock.unlock();
    listener.stop();
    EXPECT_EQ(host::sendStopControl({host::processId(), 1}), ESRCH);
}

TEST(Win32NetworkTest, NumericAddressesReadAsTheSocketLibraryReadsThem) {
    // The last part fills all bytes that remain: in "10.65535" the 10 is the top byte and 65535
    // (0xFFFF) fills the lower three, giving 0x0A00FFFF. A leading "0x" means hexadecimal and a
    // leading "0" octal, so "010" is 8 and "08" is refused.
    static const struct {
        const char* text;
        std::optional<uint32_t> address;
    } cases[] = {
        {"1.2.3.4", 0x01020304},     {"255.255.255.255", 0xFFFFFFFF}, {"0x7f.1", 0x7F000001},
        {"010.0.0.1", 0x08000001},   {"10.65535", 0x0A00FFFF},        {"3232235777", 0xC0A80101},
        {"1.2.3.256", std::nullopt}, {"1.2.3.4.5", std::nullopt},     {"", std::nullopt},
        {"1..2", std::nullopt},      {"08.1.1.1", std::nullopt},      {"host", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(host::parseIPv4(c.text), c.address) << c.text;
}

}  // namespace

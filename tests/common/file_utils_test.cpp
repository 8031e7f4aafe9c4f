/*
 * Exercises shared opens, creating opens, stream copies, log rotation and temporary names on an
 * emulated machine whose drives are directories under `root_`. Tests put files in place through
 * host paths, call the functions with drive paths such as C:\dst.txt and check the outcome through
 * the host again, so a wrong mapping shows up as a missing or misplaced file. Failures are
 * provoked by a second holder that denies sharing, or by a file system placed between the library
 * and the host. Such a file system is declared before the ScopedFileSystem that installs it, so it
 * outlives its installation. Written streams are closed before their contents are read back.
 */
#include "common/file_utils.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "host/fault_injection.h"
#include "host/system.h"
#include "host/text_encoding.h"
#include "tests/support/test_root.h"

namespace {

using test_support::MachineTest;
using test_support::readHostFile;
using test_support::ScopedFileSystem;
using test_support::writeHostFile;

namespace fs = std::filesystem;

using FileUtilsTest = MachineTest;

// Collects the rest of the stream in pieces of up to 1000 bytes. A short read does not end the
// loop; a read of 0 bytes does.
std::string readAll(FileStream& stream) {
    std::string data;
    char buffer[1000];
    size_t got;
    while ((got = stream.read(buffer, sizeof buffer)) > 0) {
        data.append(buffer, got);
    }
    return data;
}

// Opens `path` denying all sharing, as another process holding it would.
std::unique_ptr<host::File> holdDenyingAll(const std::string& path) {
    host::OpenMode mode;
    std::unique_ptr<host::File> file;
    // Gives null when the mode does not parse or the open reports an error, so callers assert the
    // result before relying on the hold.
    if (!host::OpenMode::parse("r", mode) ||
        host::openFile(std::string_view(path), mode, host::Share::DenyAll, file) != 0) {
        return nullptr;
    }
    // The file stays held for as long as the caller keeps this object; the tests end the hold with
    // reset().
    return file;
}

// Forwards to the host's file system and lets a test wait until opens have been refused
// for sharing a given number of times.
class RefusalWatcher : public host::FaultInjectingFileSystem {
  public:
    RefusalWatcher() : FaultInjectingFileSystem(host::defaultFileSystem()) {}

    // Runs on the thread that is opening, while a waiter sits on another one, which is why the
    // count is guarded by the mutex.
    int open(const std::string& path, const host::OpenMode& mode, host::Share share,
             std::unique_ptr<host::File>& file) override {
        const int error = FaultInjectingFileSystem::open(path, mode, share, file);
        if (error == host::kSharingViolation) {
            // Taken after the forwarded open has returned, so a slow open does not keep other
            // threads away from the counter.
            std::lock_guard<std::mutex> hold(mutex_);
            ++refusals_;
            changed_.notify_all();
        }
        return error;
    }

    // Waits for `count` refusals, or until stopWaiting.
    void waitForRefusals(int count) {
        std::unique_lock<std::mutex> hold(mutex_);
        // The condition is tested before sleeping, so refusals counted before the wait began are
        // not missed, and a spurious wake-up just tests it again.
        changed_.wait(hold, [&] { return refusals_ >= count || stopped_; });
    }

    // Lets waiters go, so that a test whose open failed otherwise does not hang.
    void stopWaiting() {
        std::lock_guard<std::mutex> hold(mutex_);
        // Stays set, so a wait that begins after this call returns at once too.
        stopped_ = true;
        changed_.notify_all();
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int refusals_ = 0;
    bool stopped_ = false;
};

TEST_F(FileUtilsTest, OpenSharedWaitsOutADenyAllHolder) {
    writeHostFile(onDriveC("busy.txt"), "data");
    std::unique_ptr<host::File> holder = holdDenyingAll("C:\\busy.txt");
    ASSERT_TRUE(holder);
    // Installed after the holder has opened its file, so that open is not among the calls counted
    // below.
    RefusalWatcher watcher;
    ScopedFileSystem installed(watcher);
    // With a time-out of 0 the refusal comes back without waiting for the holder. It is refusal
    // number 1, so the count of 2 awaited below is reached by the second openShared call.
    EXPECT_FALSE(openShared(u"C:\\busy.txt", "r", host::Share::DenyWrite, 0));
    // The holder lets go only once the waiting open below has been refused.
    std::thread releaser([&] {
        watcher.waitForRefusals(2);
        holder.reset();
    });
    // The long time-out is a ceiling for slow machines; the call returns soon after the holder has
    // let go. The forward slash must lead to the same file as the backslash above.
    auto stream = openShared(u"C:/busy.txt", "r", host::Share::DenyWrite, 60000);
    // Must come before the join: had the open failed for another reason, the second refusal would
    // never arrive and the join would wait forever.
    watcher.stopWaiting();
    // Joined ahead of the assertion below, which may leave the function; destroying a thread that
    // is still joinable ends the whole program.
    releaser.join();
    ASSERT_TRUE(stream);
    EXPECT_EQ(readAll(*stream), "data");
    // One refusal without waiting, at least one during the wait and the open that succeeded make
    // three.
    EXPECT_GE(watcher.calls(host::FileOperation::Open), 3u);
}

TEST_F(FileUtilsTest, OpenSharedGivesUpAfterItsTimeOut) {
    writeHostFile(onDriveC("busy.txt"), "data");
    std::unique_ptr<host::File> holder = holdDenyingAll("C:\\busy.txt");
    ASSERT_TRUE(holder);
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(openShared(u"C:\\busy.txt", "r", host::Share::DenyWrite, 250));
    // Checks just the lower bound, since a loaded machine may take any amount longer. The steady
    // clock keeps changes of the system time out of the measurement.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(250));
    holder.reset();
    // The same open succeeds at once after the release, which shows that the holder caused the
    // failure above.
    EXPECT_TRUE(openShared(u"C:\\busy.txt", "r", host::Share::DenyWrite, 0));
}

TEST_F(FileUtilsTest, DirectoriesDoNotOpenAsFiles) {
    fs::create_directories(onDriveC("dir"));
    // A file inside the directory reveals whether a refused "w" open emptied or replaced anything.
    writeHostFile(onDriveC("dir/f"), "kept");
    for (const char* mode : {"r", "rb", "w", "a"}) {
        EXPECT_FALSE(openShared(u"C:\\dir", mode, host::Share::DenyWrite, 0)) << mode;
        EXPECT_FALSE(openCreating(std::string_view("C:\\dir"), mode)) << mode;
    }
    auto to = openCreating(std::string_view("C:\\dst.txt"), "wb");
    ASSERT_TRUE(to);
    // Both spellings of the directory, with and without the final backslash, must fail at the open
    // and not as an empty copy. The target is read back below to show that nothing was written to
    // it.
    EXPECT_EQ(copyFileToStream(u"C:\\dir", *to, kBinaryCopy), kCopyOpenFailed);
    EXPECT_EQ(copyFileToStream(u"C:\\dir\\", *to, 0), kCopyOpenFailed);
    EXPECT_EQ(to->close(), 0);
    EXPECT_EQ(readHostFile(onDriveC("dst.txt")), "");
    EXPECT_EQ(readHostFile(onDriveC("dir/f")), "kept");
}

// A drive exists when its directory under `root_` does. While drive_d is missing, opens for
// writing fail and leave nothing behind, although on an existing drive they create missing
// parents.
TEST_F(FileUtilsTest, WritingNeverCreatesADrive) {
    EXPECT_FALSE(openCreating(std::string_view("D:\\new\\f.txt"), "w"));
    EXPECT_FALSE(openCreating(u"D:/new/f.txt", "a"));
    EXPECT_FALSE(openShared(u"D:\\new\\f.txt", "wb", host::Share::DenyAll, 0));
    // Its outcome is judged by the check below: the drive's directory must still be absent.
    createDirectories(std::string_view("D:\\new\\f.txt"));
    EXPECT_FALSE(fs::exists(root_ + "/drive_d"));

    // With the drive in place, the path refused above opens and its parent "new" is created.
    fs::create_directory(root_ + "/drive_d");
    auto stream = openCreating(std::string_view("D:\\new\\f.txt"), "w");
    ASSERT_TRUE(stream);
    ASSERT_EQ(stream->write("d", 1), 1u);
    EXPECT_EQ(stream->close(), 0);
    EXPECT_EQ(readHostFile(root_ + "/drive_d/new/f.txt"), "d");
}

TEST_F(FileUtilsTest, DotDotStaysOnTheDrive) {
    auto stream = openCreating(std::string_view("C:\\..\\up\\f.txt"), "w");
    ASSERT_TRUE(stream);
    EXPECT_EQ(stream->close(), 0);
    EXPECT_TRUE(fs::is_regular_file(onDriveC("up/f.txt")));
    EXPECT_FALSE(fs::exists(root_ + "/up"));
}

TEST_F(FileUtilsTest, OpenSharedCreatesDirectoriesOnlyForWriting) {
    EXPECT_FALSE(openShared(u"C:\\r\\s\\f.txt", "r", host::Share::DenyNone, 0));
    EXPECT_FALSE(fs::exists(onDriveC("r")));
    // Mixed separators split the path alike: "w/x" makes two nested directories.
    auto stream = openShared(u"C:\\w/x\\f.txt", "wb", host::Share::DenyAll, 0);
    ASSERT_TRUE(stream);
    ASSERT_EQ(stream->write("ok", 2), 2u);
    EXPECT_EQ(stream->close(), 0);
    EXPECT_EQ(readHostFile(onDriveC("w/x/f.txt")), "ok");
    // A mode that does not parse gives null, even though the directory exists.
    EXPECT_FALSE(openShared(u"C:\\f.txt", "bogus", host::Share::DenyNone, 0));
}

TEST_F(FileUtilsTest, OpenCreating) {
    fs::create_directories(onDriveC("existing/dir"));
    static const struct {
        const char* path;
        const char* mode;
        bool opens;
        const char* hostFile;  // created by the open, relative to drive C
    } cases[] = {
        {"C:\\new\\dir\\f.bin", "wb", true, "new/dir/f.bin"},
        {"C:/slash/f.bin", "a", true, "slash/f.bin"},
        {"C:\\existing\\dir", "wb", false, nullptr},
        {"C:\\existing\\dir\\", "w", false, nullptr},
        {"C:\\missing\\f.bin", "r", false, nullptr},
        {"C:\\f.bin", "x", false, nullptr},
    };
    // A null hostFile means that the row expects no new file. Expected files are looked up while
    // the stream is still open, so they must exist from the open on, not from the first write or
    // the close.
    for (const auto& c : cases) {
        auto stream = openCreating(std::string_view(c.path), c.mode);
        EXPECT_EQ(stream != nullptr, c.opens) << c.path << " " << c.mode;
        if (c.hostFile != nullptr) {
            EXPECT_TRUE(fs::is_regular_file(onDriveC(c.hostFile))) << c.path;
        }
    }
    // The failed "r" open in the table must not have created the parent directory.
    EXPECT_FALSE(fs::exists(onDriveC("missing")));
}

TEST_F(FileUtilsTest, CreateDirectoriesStopsBeforeTheLastPart) {
    createDirectories(std::string_view("C:\\a\\b\\c"));
    EXPECT_TRUE(fs::is_directory(onDriveC("a/b")));
    EXPECT_FALSE(fs::exists(onDriveC("a/b/c")));
    createDirectories(u"C:\\a\\b\\c\\");
    EXPECT_TRUE(fs::is_directory(onDriveC("a/b/c")));
}

TEST_F(FileUtilsTest, CopyStreamCopiesTheRequestedCount) {
    std::string data(10000, 'z');
    for (size_t i = 0; i < data.size(); ++i) {
        // A period of 251 does not divide block sizes such as 4096, so a block that is repeated or
        // left out changes the data: byte 4096 is 80, while byte 0 is 0.
        data[i] = static_cast<char>(i % 251);
    }
    writeHostFile(onDriveC("src.bin"), data);
    // The expected size is the smaller of the count and the 10000 bytes present. Asking for more
    // than the source holds, as 20000 does, is a success and not an error.
    static const struct {
        uint32_t count;
        size_t expected;
    } cases[] = {{0xFFFFFFFF, 10000}, {0, 0}, {4096, 4096}, {5000, 5000}, {20000, 10000}};
    for (const auto& c : cases) {
        auto from = openCreating(std::string_view("C:\\src.bin"), "rb");
        // Opening with "wb" empties the target, so the longer result of an earlier row cannot show
        // through in a shorter one.
        auto to = openCreating(std::string_view("C:\\dst.bin"), "wb");
        ASSERT_TRUE(from && to);
        EXPECT_EQ(copyStream(*from, *to, c.count), 0) << c.count;
        EXPECT_EQ(to->close(), 0);
        EXPECT_EQ(readHostFile(onDriveC("dst.bin")), data.substr(0, c.expected)) << c.count;
    }
}

TEST_F(FileUtilsTest, CopyStreamReportsAShortWrite) {
    writeHostFile(onDriveC("src.bin"), std::string(200000, 'q'));
    host::FaultInjectingFileSystem faults(host::defaultFileSystem());
    ScopedFileSystem installed(faults);
    auto from = openCreating(std::string_view("C:\\src.bin"), "rb");
    auto to = openCreating(std::string_view("C:\\dst.bin"), "wb");
    ASSERT_TRUE(from && to);
    // Armed after both opens, so the first write during the copy is the one that fails. The result
    // is taken while `to` is still open, so copyStream has to notice the failure itself.
    faults.failAt(host::FileOperation::Write, 1, ENOSPC);
    EXPECT_EQ(copyStream(*from, *to), kCopyShortWrite);
    // Shows that the status came from the injected failure.
    EXPECT_TRUE(faults.fired());
}

TEST_F(FileUtilsTest, CopyFileToStream) {
    writeHostFile(onDriveC("src.txt"), "line\r\n");
    auto to = openCreating(std::string_view("C:\\dst.txt"), "wb");
    ASSERT_TRUE(to);
    // A missing source must leave the target usable and unchanged, because the next two copies
    // append to the same stream.
    EXPECT_EQ(copyFileToStream(u"C:\\missing.txt", *to, kBinaryCopy), kCopyOpenFailed);
    EXPECT_EQ(copyFileToStream(u"C:\\src.txt", *to, kBinaryCopy), 0);
    // The count of 4 stops before the line end: 6 bytes from the copy above plus "line" make the
    // 10 bytes expected below.
    EXPECT_EQ(copyFileToStream(u"C:\\src.txt", *to, 0, 4), 0);
    EXPECT_EQ(to->close(), 0);
    EXPECT_EQ(readHostFile(onDriveC("dst.txt")), "line\r\nline");
}

TEST_F(FileUtilsTest, OpenRotatedMovesOnlyFilesOverTheLimit) {
    static const struct {
        // The limit itself is still allowed: 1000 bytes stay in place, and 1001 are moved.
        size_t size;
        bool rotates;
    } cases[] = {{1000, false}, {1001, true}};
    for (const auto& c : cases) {
        writeHostFile(onDriveC("log.txt"), std::string(c.size, 'L'));
        // Written anew in each round. It must survive when nothing rotates and be replaced by the
        // 1001 bytes when the log does.
        writeHostFile(onDriveC("log.txt.old"), "older");
        auto stream = openRotated(u"C:\\log.txt", "a", 1000);
        ASSERT_TRUE(stream) << c.size;
        ASSERT_EQ(stream->write("+", 1), 1u);
        EXPECT_EQ(stream->close(), 0);
        EXPECT_EQ(readHostFile(onDriveC("log.txt.old")),
                  c.rotates ? std::string(c.size, 'L') : "older")
            << c.size;
        EXPECT_EQ(readHostFile(onDriveC("log.txt")),
                  c.rotates ? "+" : std::string(c.size, 'L') + "+")
            << c.size;
    }
    // A log that does not exist yet has nothing to move; it is created together with its
    // directory.
    auto fresh = openRotated(std::string_view("C:\\logs\\new.log"), "a", 1000);
    EXPECT_TRUE(fresh);
}

TEST_F(FileUtilsTest, MakeTempNameCountsPastExistingNames) {
    // The temporary directory lies outside drive C:, so its host path is expected behind "Z:",
    // with backslashes.
    std::u16string directory = host::ansiToWide("Z:" + root_ + "/tmp");
    for (char16_t& c : directory) {
        c = c == u'/' ? u'\\' : c;
    }
    std::u16string prefix =
        directory + u"\\TMP" + host::ansiToWide(std::to_string(host::processId()));

    auto first = makeTempName();
    ASSERT_TRUE(first);
    ASSERT_EQ(first->substr(0, prefix.size()), prefix);
    std::string number = host::wideToAnsi(first->substr(prefix.size()));
    ASSERT_FALSE(number.empty());
    // Guarantees that std::stoul below takes in the whole rest of the name.
    EXPECT_EQ(number.find_first_not_of("0123456789"), std::string::npos) << number;

    // The next two candidates exist, so the name after them comes out.
    unsigned long next = std::stoul(number) + 1;
    std::string hostPrefix = root_ + "/tmp/TMP" + std::to_string(host::processId());
    writeHostFile(hostPrefix + std::to_string(next), "");
    writeHostFile(hostPrefix + std::to_string(next + 1), "");
    EXPECT_EQ(makeTempName(), prefix + host::ansiToWide(std::to_string(next + 2)));
}

TEST_F(FileUtilsTest, CreateTempFilePassesOverALinkPlantedUnderTheNextName) {
    const std::string pid = std::to_string(host::processId());
    auto first = makeTempName();
    ASSERT_TRUE(first);
    const std::string firstName = host::wideToAnsi(*first);
    // Searches from the end because the directory part could contain the same text; the 3 is the
    // length of "TMP".
    const size_t numberStart = firstName.rfind("TMP" + pid) + 3 + pid.size();
    const unsigned long next = std::stoul(firstName.substr(numberStart)) + 1;
    const std::string prefix = root_ + "/tmp/TMP" + pid;
    // A dangling link reads as a free name, but creating through it would make the target.
    fs::create_symlink(root_ + "/target", prefix + std::to_string(next));

    auto created = createTempFile();
    ASSERT_TRUE(created);
    // The link occupies `next`, so the created file must carry the number after it.
    const std::string made = prefix + std::to_string(next + 1);
    EXPECT_EQ(host::wideToAnsi(*created),
              firstName.substr(0, numberStart) + std::to_string(next + 1));
    EXPECT_FALSE(fs::exists(root_ + "/target"));
    ASSERT_TRUE(fs::is_regular_file(made));
    // The file is really made, not just named: empty, and readable and writable by its owner
    // alone.
    EXPECT_EQ(fs::file_size(made), 0u);
    EXPECT_EQ(fs::status(made).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(FileUtilsTest, MakeTempNameBufferFormsAndPreferredDirectory) {
    // With both variables unset, the name has to come from the directory and subdirectory passed
    // in.
    environment_.unset("TMP");
    environment_.unset("TMPDIR");
    fs::create_directories(onDriveC("pref/tmp"));
    auto name = makeTempName(u"C:\\pref\\", u"tmp");
    ASSERT_TRUE(name);
    std::u16string expected = u"C:\\pref\\tmp\\TMP";
    EXPECT_EQ(name->substr(0, expected.size()), expected);

    char narrow[300];
    ASSERT_EQ(makeTempName(narrow, sizeof narrow, "C:\\pref\\", "tmp"), narrow);
    // rfind with position 0 tests whether the text starts with the prefix.
    EXPECT_EQ(std::string(narrow).rfind("C:\\pref\\tmp\\TMP", 0), 0u) << narrow;

    char16_t small[8];
    // A buffer that is too small receives a shortened name: 7 units and the terminator fill its 8.
    ASSERT_EQ(makeTempName(small, 8), small);
    EXPECT_EQ(std::u16string(small).size(), 7u);
    // Size 0 leaves no room even for a terminator, so the call gives null.
    EXPECT_EQ(makeTempName(small, 0), nullptr);
}

}  // namespace

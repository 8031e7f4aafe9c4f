/*
 * Exercises a file system wrapper that counts calls and lets chosen ones fail before they reach
 * the real file system. failAt arms one fault by operation, call number, error and stickiness, and
 * restarts the counts; writeBeforeFailing then lets the failing write store part of its data.
 * Files opened through the wrapper report to the same counters, so a fault can also strike a write
 * or close on an open file. What really happened is checked on disk, past the wrapper.
 */
#include "host/fault_injection.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/test_root.h"

namespace host {
namespace {

using test_support::TestRoot;

class FaultInjectionTest : public TestRoot {
  protected:
    // Wraps the real file system, so calls that are not chosen to fail do work on the test's
    // directory.
    FaultInjectingFileSystem faults{defaultFileSystem()};

    static OpenMode mode(const char* text) {
        OpenMode parsed;
        EXPECT_TRUE(OpenMode::parse(text, parsed)) << text;
        return parsed;
    }
};

TEST_F(FaultInjectionTest, FailsExactlyTheChosenCalls) {
    // Five stats in a row; which of them fail.
    static const struct {
        // A sticky fault strikes from the nth call on, another one only at the nth: {Stat, 3,
        // true} gives "..XXX" and {Stat, 3, false} gives "..X..". A sixth call is not reached in
        // five, and a fault on Rename leaves stats alone.
        FileOperation operation;
        uint64_t nth;
        bool sticky;
        const char* failing;
    } cases[] = {
        {FileOperation::Stat, 1, false, "X...."},  {FileOperation::Stat, 3, false, "..X.."},
        {FileOperation::Stat, 3, true, "..XXX"},   {FileOperation::Stat, 6, false, "....."},
        {FileOperation::Any, 2, false, ".X..."},   {FileOperation::Any, 4, true, "...XX"},
        {FileOperation::Rename, 1, true, "....."},
    };
    const std::string path = hostPath("");
    for (const auto& c : cases) {
        // Restarts the counts as well; otherwise the second row would begin at call 6 and the
        // totals below would not stay at 5.
        faults.failAt(c.operation, c.nth, ENOSPC, c.sticky);
        std::string outcome;
        for (int i = 0; i < 5; ++i) {
            FileStatus status;
            const int error = faults.stat(path, status);
            EXPECT_TRUE(error == 0 || error == ENOSPC) << error;
            outcome += error == 0 ? '.' : 'X';
        }
        EXPECT_EQ(outcome, c.failing) << static_cast<int>(c.operation) << " " << c.nth;
        // fired() is false as long as the fault has not struck, as for the sixth stat and the
        // Rename row.
        EXPECT_EQ(faults.fired(), std::string(c.failing).find('X') != std::string::npos)
            << c.failing;
        // Failed calls are counted like successful ones.
        EXPECT_EQ(faults.calls(FileOperation::Stat), 5u);
        EXPECT_EQ(faults.calls(FileOperation::Any), 5u);
        EXPECT_EQ(faults.calls(FileOperation::Rename), 0u);
    }
}

TEST_F(FaultInjectionTest, CountsCallsOnOpenFiles) {
    std::unique_ptr<File> file;
    ASSERT_EQ(faults.open(hostPath("f"), mode("w+"), Share::DenyAll, file), 0);
    size_t done = 0;
    char buffer[4];
    FileStatus status;
    ASSERT_EQ(file->write("abc", 3, done), 0);
    ASSERT_EQ(file->write("d", 1, done), 0);
    ASSERT_EQ(file->seek(0, Whence::Begin, nullptr), 0);
    ASSERT_EQ(file->read(buffer, sizeof buffer, done), 0);
    ASSERT_EQ(file->truncate(2), 0);
    ASSERT_EQ(file->sync(), 0);
    ASSERT_EQ(file->status(status), 0);
    ASSERT_EQ(file->close(), 0);
    ASSERT_EQ(faults.rename(hostPath("f"), hostPath("g")), 0);

    static const struct {
        // Any is the sum over all operations: 1 open, 2 writes and one each of seek, read,
        // truncate, sync, status, close and rename make 10. status() on an open file counts as
        // Stat, like stat() by path.
        FileOperation operation;
        uint64_t calls;
    } cases[] = {
        {FileOperation::Open, 1},       {FileOperation::Write, 2},    {FileOperation::Seek, 1},
        {FileOperation::Read, 1},       {FileOperation::Truncate, 1}, {FileOperation::Sync, 1},
        {FileOperation::Stat, 1},       {FileOperation::Close, 1},    {FileOperation::Rename, 1},
        {FileOperation::RemoveFile, 0}, {FileOperation::Any, 10},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(faults.calls(c.operation), c.calls) << static_cast<int>(c.operation);
    }
    // Sets the counts back to zero too, not only the armed fault.
    faults.clear();
    EXPECT_EQ(faults.calls(FileOperation::Any), 0u);
}

TEST_F(FaultInjectionTest, FailedCallsDoNotReachTheTarget) {
    std::unique_ptr<File> file;
    faults.failAt(FileOperation::Open, 1, EACCES);
    EXPECT_EQ(faults.open(hostPath("f"), mode("w"), Share::DenyNone, file), EACCES);
    EXPECT_EQ(file, nullptr);
    FileStatus status;
    // Asked past the wrapper, so this look is neither counted nor failed. ENOENT shows that the
    // refused open did not create the file, although mode "w" would.
    EXPECT_EQ(defaultFileSystem().stat(hostPath("f"), status), ENOENT);

    faults.failAt(FileOperation::Write, 2, ENOSPC);
    ASSERT_EQ(faults.open(hostPath("f"), mode("w"), Share::DenyNone, file), 0);
    // A value that no write here reports, so the 0 after the failure must have been set by the
    // failing call.
    size_t done = 99;
    ASSERT_EQ(file->write("abc", 3, done), 0);
    EXPECT_EQ(file->write("def", 3, done), ENOSPC);
    EXPECT_EQ(done, 0u);
    ASSERT_EQ(file->write("g", 1, done), 0);
    ASSERT_EQ(file->close(), 0);
    ASSERT_EQ(defaultFileSystem().stat(hostPath("f"), status), 0);
    // "abc" and "g" make 4 bytes: the refused "def" left nothing behind, and the write after it
    // went through because the fault was not sticky.
    EXPECT_EQ(status.size, 4u);

    static const struct {
        FileOperation operation;
        int error;
    } cases[] = {
        {FileOperation::Rename, EIO},           {FileOperation::RemoveFile, EACCES},
        {FileOperation::MakeDirectory, ENOSPC}, {FileOperation::ChangeMode, EPERM},
        {FileOperation::SetTimes, EROFS},       {FileOperation::SyncDirectory, EIO},
    };
    // Start values that differ from what the failing calls ask for, 0400 and 1, so that a call
    // getting through would be seen at the end.
    ASSERT_EQ(defaultFileSystem().changeMode(hostPath("f"), 0644), 0);
    ASSERT_EQ(defaultFileSystem().setTimes(hostPath("f"), 7, 7), 0);
    for (const auto& c : cases) {
        faults.failAt(c.operation, 1, c.error);
        int error = 0;
        switch (c.operation) {
            case FileOperation::Rename:
                error = faults.rename(hostPath("f"), hostPath("g"));
                break;
            case FileOperation::RemoveFile:
                error = faults.removeFile(hostPath("f"));
                break;
            case FileOperation::MakeDirectory:
                error = faults.makeDirectory(hostPath("d"));
                break;
            case FileOperation::ChangeMode:
                error = faults.changeMode(hostPath("f"), 0400);
                break;
            case FileOperation::SetTimes:
                error = faults.setTimes(hostPath("f"), 1, 1);
                break;
            // SyncDirectory, the only row without a case of its own.
            default:
                error = faults.syncDirectory(root_);
                break;
        }
        EXPECT_EQ(error, c.error) << static_cast<int>(c.operation);
        EXPECT_TRUE(faults.fired());
    }
    // Nothing of it happened on disk.
    ASSERT_EQ(defaultFileSystem().stat(hostPath("f"), status), 0);
    // The stat above already shows that "f" was neither renamed nor removed.
    EXPECT_EQ(status.mode & 0777, 0644u);
    EXPECT_EQ(status.modifiedNanos, 7);
    EXPECT_EQ(defaultFileSystem().stat(hostPath("d"), status), ENOENT);
}

TEST_F(FaultInjectionTest, FailingWriteCanWritePartOfItsData) {
    static const struct {
        // The failing call stores the smaller of this number and its own length: 2 lets "de" of
        // "defgh" through, 100 lets all 3 bytes of "def" through. It returns the error even when
        // all its data was written.
        size_t before;     // writeBeforeFailing
        const char* data;  // of the failing write
        size_t done;       // reported by it
        const char* file;  // afterwards, with a later sticky write too
    } cases[] = {
        {0, "defgh", 0, "abc"},
        {2, "defgh", 2, "abcde"},
        {5, "defgh", 5, "abcdefgh"},
        {100, "def", 3, "abcdef"},
    };
    for (const auto& c : cases) {
        // failAt has to come first, since it resets the partial amount; in the other order
        // c.before would be lost.
        faults.failAt(FileOperation::Write, 2, ENOSPC, true);
        faults.writeBeforeFailing(c.before);
        std::unique_ptr<File> file;
        ASSERT_EQ(faults.open(hostPath("f"), mode("w"), Share::DenyNone, file), 0);
        size_t done = 99;
        ASSERT_EQ(file->write("abc", 3, done), 0);
        EXPECT_EQ(file->write(c.data, std::string(c.data).size(), done), ENOSPC) << c.before;
        EXPECT_EQ(done, c.done) << c.before;
        // Only the configured call writes part of its data; the later ones nothing.
        EXPECT_EQ(file->write("xyz", 3, done), ENOSPC) << c.before;
        EXPECT_EQ(done, 0u) << c.before;
        ASSERT_EQ(file->close(), 0);
        EXPECT_EQ(test_support::readHostFile(hostPath("f")), c.file) << c.before;
    }
    // failAt forgets the partial write of the previous fault.
    faults.failAt(FileOperation::Write, 1, EIO);
    std::unique_ptr<File> file;
    ASSERT_EQ(faults.open(hostPath("f"), mode("w"), Share::DenyNone, file), 0);
    size_t done = 99;
    EXPECT_EQ(file->write("abc", 3, done), EIO);
    // The last row had set 100, which would have let all 3 bytes through here if it were still in
    // force.
    EXPECT_EQ(done, 0u);
}

// A small save as a program would do it, one file system call per step, going on after
// failures the way careless code would.
void saveSteps(FileSystem& fs, const std::string& root) {
    OpenMode write;
    EXPECT_TRUE(OpenMode::parse("w", write));
    std::unique_ptr<File> file;
    // The table of the crash test relies on this order of calls: 1 open, 2 write, 3 close, 4
    // makeDirectory, 5 rename, 6 removeFile. Adding or moving a step shifts the numbers there.
    // When the open fails, write and close are left out.
    if (fs.open(root + "/new", write, Share::DenyAll, file) == 0) {
        size_t done = 0;
        (void)file->write("data", 4, done);
        (void)file->close();
    }
    (void)fs.makeDirectory(root + "/d");
    (void)fs.rename(root + "/new", root + "/d/saved");
    (void)fs.removeFile(root + "/old");
}

// The files below `root`: "name=contents" and "name/" for directories, sorted.
std::string describe(const std::string& root) {
    std::vector<std::string> entries;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        // The extra 1 skips the slash after the root: below "/t/save", the path "/t/save/d/saved"
        // becomes "d/saved".
        const std::string name = entry.path().string().substr(root.size() + 1);
        entries.push_back(entry.is_directory()
                              ? name + "/"
                              : name + "=" + test_support::readHostFile(entry.path().string()));
    }
    // Directories are listed in no fixed order, so the text can be compared only after sorting.
    std::sort(entries.begin(), entries.end());
    std::string text;
    for (const std::string& entry : entries) {
        // The blank follows the last entry too, which is why the expected texts end with one.
        text += entry + " ";
    }
    return text;
}

TEST_F(FaultInjectionTest, StickyFaultOnAnyCallIsTheCrashPoint) {
    // Whatever the program tries after the crash point, the disk keeps what the calls
    // before it did.
    static const struct {
        // Crash at 2 with 2 bytes: the open made "new", the write stored "da" of "data", and
        // everything later failed. Crash at 5: "d" was made, but the rename failed, so "new" stays
        // outside it and "old" is not removed.
        uint64_t crashAt;  // 0: no crash
        size_t writeBefore;
        const char* disk;
    } cases[] = {
        {1, 0, "old= "},
        {2, 0, "new= old= "},
        {2, 2, "new=da old= "},
        {3, 0, "new=data old= "},
        {4, 0, "new=data old= "},
        {5, 0, "d/ new=data old= "},
        {6, 0, "d/ d/saved=data old= "},
        {0, 0, "d/ d/saved=data "},
    };
    for (const auto& c : cases) {
        std::filesystem::remove_all(hostPath("save"));
        std::filesystem::create_directory(hostPath("save"));
        test_support::writeHostFile(hostPath("save/old"), "");
        // clear() is needed here because the sticky fault of the row before would otherwise go on
        // failing calls.
        if (c.crashAt == 0) {
            faults.clear();
        } else {
            faults.failAt(FileOperation::Any, c.crashAt, EIO, true);
            faults.writeBeforeFailing(c.writeBefore);
        }
        saveSteps(faults, hostPath("save"));
        // describe walks the real directory, so the sticky fault that is still armed does not
        // disturb it.
        EXPECT_EQ(describe(hostPath("save")), c.disk) << c.crashAt << " " << c.writeBefore;
        EXPECT_EQ(faults.fired(), c.crashAt != 0);
    }
}

TEST_F(FaultInjectionTest, FailedCloseStillReleasesTheFile) {
    std::unique_ptr<File> file;
    ASSERT_EQ(faults.open(hostPath("f"), mode("w"), Share::DenyAll, file), 0);
    faults.failAt(FileOperation::Close, 1, EIO);
    EXPECT_EQ(file->close(), EIO);
    // The error is reported, yet the descriptor is gone, so a caller must not try again: the
    // second close gives EBADF.
    EXPECT_EQ(file->descriptor(), -1);
    EXPECT_EQ(file->close(), EBADF);
    std::unique_ptr<File> other;
    // The first open denied everything to others, so this one succeeds only if the failed close
    // gave up the lock.
    EXPECT_EQ(faults.open(hostPath("f"), mode("w"), Share::DenyAll, other), 0);
}

TEST_F(FaultInjectionTest, InstalledFileSystemServesWindowsPaths) {
    // The wrapper is a member of the fixture and dies with it, so the default must be installed
    // again before the test ends. The results are therefore collected first and checked
    // afterwards.
    setFileSystem(&faults);
    // Wide and narrow path functions count as the same operation, so the second of the three calls
    // fails whatever its string type.
    faults.failAt(FileOperation::MakeDirectory, 2, ENOSPC);
    const int first = makeDirectory(u"C:\\a");
    const int second = makeDirectory(u"C:\\b");
    const int third = makeDirectory("C:\\c");
    FileStatus status;
    const int listed = statFile(u"C:\\a", status);
    setFileSystem(nullptr);
    EXPECT_EQ(&fileSystem(), &defaultFileSystem());
    EXPECT_EQ(first, 0);
    EXPECT_EQ(second, ENOSPC);
    EXPECT_EQ(third, 0);
    EXPECT_EQ(listed, 0);
    EXPECT_EQ(faults.calls(FileOperation::MakeDirectory), 3u);
    // Three makeDirectory calls and one statFile. The statFile below runs after the default is
    // back and does not reach this counter.
    EXPECT_EQ(faults.calls(FileOperation::Any), 4u);
    EXPECT_EQ(statFile(u"C:\\b", status), ENOENT);
}

}  // namespace
}  // namespace host

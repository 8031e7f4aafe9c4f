/*
 * Checks file opening, share locking, metadata and directory calls on a real directory tree by
 * comparing returned errno values with what is then found on disk. The first two tests look only
 * at OpenMode flag sets; the others run in a fixture that turns short names into host paths below
 * a root. Most of those call a FileSystem object with host paths, while the last three mainly call
 * free functions with Windows paths that land in drive_c or drive_d below the same root. A File
 * handle holds both its descriptor and its share lock, so the moment a handle is closed or reset
 * decides what the next open may do.
 */
#include "host/file_system.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <vector>

#include "host/posix/file_system_posix.h"
#include "host/text_encoding.h"
#include "tests/support/test_root.h"

namespace host {
namespace {

using test_support::TestRoot;

// A string that does not parse is recorded as a failure but the test goes on, because an ASSERT
// cannot be used in a function that returns a value.
OpenMode mode(const char* text) {
    OpenMode parsed;
    EXPECT_TRUE(OpenMode::parse(text, parsed)) << text;
    return parsed;
}

// Spells the parsed flags back as letters, so that one string comparison catches both a flag that
// is absent and one that is set by mistake. For example "a+b" must give "rwcab"; a stray truncate
// would turn it into "rwctab".
TEST(OpenModeTest, Parse) {
    // Flags: r read, w write, c create, t truncate, a append, b binary; nullptr: refused.
    static const struct {
        const char* text;
        // The letters must stand in the order in which the loop appends them (r, w, c, t, a, b),
        // or a correct parse fails the comparison.
        const char* flags;
    } cases[] = {
        {"r", "r"},       {"rb", "rb"},     {"rt", "r"},      {"r+", "rw"},     {"r+b", "rwb"},
        {"rb+", "rwb"},   {"w", "wct"},     {"wb", "wctb"},   {"w+", "rwct"},   {"w+t", "rwct"},
        {"a", "wca"},     {"ab", "wcab"},   {"a+", "rwca"},   {"a+b", "rwcab"}, {"", nullptr},
        {"x", nullptr},   {"+", nullptr},   {"R", nullptr},   {"rw", nullptr},  {"r++", nullptr},
        {"rbb", nullptr}, {"rbt", nullptr}, {"w+x", nullptr}, {" r", nullptr},
    };
    for (const auto& c : cases) {
        OpenMode parsed;
        parsed.append = true;  // must be left alone on failure, replaced on success
        ASSERT_EQ(OpenMode::parse(c.text, parsed), c.flags != nullptr) << '"' << c.text << '"';
        if (c.flags == nullptr) {
            // The preset append flag is the marker for "untouched". On accepted input the same
            // marker works the other way: for "r", an append flag that was not cleared would give
            // "ra" instead of "r".
            EXPECT_TRUE(parsed.append) << c.text;
            continue;
        }
        std::string flags;
        flags += parsed.read ? "r" : "";
        flags += parsed.write ? "w" : "";
        flags += parsed.create ? "c" : "";
        flags += parsed.truncate ? "t" : "";
        flags += parsed.append ? "a" : "";
        flags += parsed.binary ? "b" : "";
        EXPECT_EQ(flags, c.flags) << c.text;
    }
}

// Pins the flag sets of the named constructors, among them exclusive and noFollow, for which the
// parser has no letter ("x" and "w+x" are refused above). All of them are binary, and the
// permissions stay at 0666 unless the caller passes a value, even where the mode creates nothing.
TEST(OpenModeTest, CommonModes) {
    // Flags as in Parse, plus x exclusive and n no link followed.
    static const struct {
        const char* what;
        OpenMode mode;
        const char* flags;
        // Requested creation bits, before the process umask takes any away.
        uint32_t permissions;
    } cases[] = {
        {"readOnly", OpenMode::readOnly(), "rb", 0666},
        {"writeExisting", OpenMode::writeExisting(), "wb", 0666},
        {"createNew", OpenMode::createNew(0600), "wcbx", 0600},
        {"createOrTruncate", OpenMode::createOrTruncate(0640), "wctb", 0640},
        {"lockFile", OpenMode::lockFile(), "wcbn", 0666},
        {"alsoReading", OpenMode::createOrTruncate(0644).alsoReading(), "rwctb", 0644},
        {"notFollowingLinks", OpenMode::readOnly().notFollowingLinks(), "rbn", 0666},
    };
    // The lock file row shows what the letters guard: "wcbn" creates the file if needed, but a "t"
    // would empty an existing lock file on open and an "x" would refuse to reuse it.
    for (const auto& c : cases) {
        std::string flags;
        flags += c.mode.read ? "r" : "";
        flags += c.mode.write ? "w" : "";
        flags += c.mode.create ? "c" : "";
        flags += c.mode.truncate ? "t" : "";
        flags += c.mode.append ? "a" : "";
        flags += c.mode.binary ? "b" : "";
        flags += c.mode.exclusive ? "x" : "";
        flags += c.mode.noFollow ? "n" : "";
        EXPECT_EQ(flags, c.flags) << c.what;
        EXPECT_EQ(c.mode.permissions, c.permissions) << c.what;
    }
}

class FileSystemTest : public TestRoot {
  protected:
    FileSystem& fs = defaultFileSystem();

    // Leaves the file holding exactly `text`, creating or replacing it. A failed ASSERT returns
    // only from this helper, so the calling test continues and fails at its next check. It cannot
    // be used while a DenyAll handle on the file is open, since even a DenyNone open is refused
    // then.
    void writeFile(const std::string& path, const std::string& text) {
        std::unique_ptr<File> file;
        ASSERT_EQ(fs.open(path, mode("wb"), Share::DenyNone, file), 0) << path;
        size_t done = 0;
        ASSERT_EQ(file->write(text.data(), text.size(), done), 0);
        // The return value carries only the error, so a short write has to be caught through the
        // count.
        ASSERT_EQ(done, text.size());
        ASSERT_EQ(file->close(), 0);
    }

    // Every failed open reads as "<missing>", not just ENOENT, while an empty file gives an empty
    // string. Tests rely on that difference to tell an absent file from an empty one.
    std::string readFile(const std::string& path) {
        std::unique_ptr<File> file;
        if (fs.open(path, mode("rb"), Share::DenyNone, file) != 0) {
            return "<missing>";
        }
        std::string text;
        char buffer[64];
        size_t done = 0;
        // End of file is a successful read of zero bytes, so both conditions are needed to stop.
        // Contents longer than 64 bytes are gathered over several rounds; a read error ends the
        // loop and returns what has been collected so far.
        while (file->read(buffer, sizeof buffer, done) == 0 && done > 0) {
            text.append(buffer, done);
        }
        return text;
    }

    // Asks the open handle and not a path, so it identifies the file really held even after its
    // name was removed or given to another file.
    uint64_t inodeOf(File& file) {
        FileStatus status;
        EXPECT_EQ(file.status(status), 0);
        return status.inode;
    }
};

TEST_F(FileSystemTest, ReadWriteSeekTruncate) {
    const std::string path = hostPath("f");
    std::unique_ptr<File> file;
    ASSERT_EQ(fs.open(path, mode("w+b"), Share::DenyWrite, file), 0);
    size_t done = 0;
    ASSERT_EQ(file->write("hello world", 11, done), 0);
    int64_t position = -1;
    // The file is 11 bytes long, so five back from the end is offset 6, the "w" of "world".
    ASSERT_EQ(file->seek(-5, Whence::End, &position), 0);
    EXPECT_EQ(position, 6);
    char buffer[16] = {};
    // The buffer is larger than what is left. A short read of 5 bytes is a success, and the read
    // after it reports the end as success with a count of 0.
    ASSERT_EQ(file->read(buffer, sizeof buffer, done), 0);
    EXPECT_EQ(std::string(buffer, done), "world");
    ASSERT_EQ(file->read(buffer, sizeof buffer, done), 0);
    EXPECT_EQ(done, 0u);
    // The position is at 11 here, beyond the new end; truncation goes by the given length and
    // keeps the first five bytes.
    ASSERT_EQ(file->truncate(5), 0);
    ASSERT_EQ(file->sync(), 0);
    EXPECT_GE(file->descriptor(), 0);
    ASSERT_EQ(file->close(), 0);
    // After close the handle no longer knows a descriptor number. The second close can therefore
    // report EBADF without touching a number that the system may have handed to another file in
    // the meantime.
    EXPECT_EQ(file->descriptor(), -1);
    EXPECT_EQ(file->close(), EBADF);
    EXPECT_EQ(readFile(path), "hello");
}

TEST_F(FileSystemTest, OpenModesOnDisk) {
    const std::string path = hostPath("f");
    std::unique_ptr<File> file;
    // Neither "r" nor "r+" may create the file, and the read after these two opens would show it
    // if one did.
    EXPECT_EQ(fs.open(path, mode("r"), Share::DenyNone, file), ENOENT);
    EXPECT_EQ(fs.open(path, mode("r+"), Share::DenyNone, file), ENOENT);
    EXPECT_EQ(readFile(path), "<missing>");

    writeFile(path, "abc");
    ASSERT_EQ(fs.open(path, mode("a"), Share::DenyNone, file), 0);
    size_t done = 0;
    // A null position pointer is allowed when the caller does not need the resulting offset.
    ASSERT_EQ(file->seek(0, Whence::Begin, nullptr), 0);
    ASSERT_EQ(file->write("de", 2, done), 0);  // appends despite the seek
    ASSERT_EQ(file->close(), 0);
    EXPECT_EQ(readFile(path), "abcde");

    ASSERT_EQ(fs.open(path, mode("r"), Share::DenyNone, file), 0);
    // `done` still holds 2 from the append above, so the zero expected below shows that a failed
    // write resets the count as well.
    EXPECT_EQ(file->write("x", 1, done), EBADF);
    EXPECT_EQ(done, 0u);
    // Destroying the handle closes it, which many tests here use in place of close().
    file.reset();

    ASSERT_EQ(fs.open(path, mode("r+"), Share::DenyNone, file), 0);
    // "r+" starts at offset 0 and keeps the old contents, so only the "a" of "abcde" is replaced.
    ASSERT_EQ(file->write("X", 1, done), 0);
    file.reset();
    EXPECT_EQ(readFile(path), "Xbcde");

    // One byte over a five-byte file: without truncation the result would be "1bcde".
    writeFile(path, "1");
    EXPECT_EQ(readFile(path), "1");
    // Creating covers the last component only; a parent directory that does not exist stays an
    // error.
    EXPECT_EQ(fs.open(hostPath("no/such/dir"), mode("w"), Share::DenyNone, file), ENOENT);
    // A default OpenMode asks for neither reading nor writing, and such a request is refused
    // before it can succeed by accident.
    OpenMode neither;
    EXPECT_EQ(fs.open(path, neither, Share::DenyNone, file), EINVAL);
}

// The POSIX open call succeeds on a directory when it is opened for reading only, so "r" and "rb"
// need a check of their own to give the same EISDIR as the writing modes.
TEST_F(FileSystemTest, DirectoriesDoNotOpenAsFiles) {
    ASSERT_EQ(fs.makeDirectory(hostPath("d")), 0);
    writeFile(hostPath("d/inside"), "kept");
    for (const char* text : {"r", "rb", "r+", "w", "a", "a+"}) {
        std::unique_ptr<File> file;
        EXPECT_EQ(fs.open(hostPath("d"), mode(text), Share::DenyNone, file), EISDIR) << text;
        EXPECT_EQ(file, nullptr) << text;
    }
    EXPECT_EQ(readFile(hostPath("d/inside")), "kept");
    // A refused directory open keeps no lock behind.
    std::unique_ptr<File> file;
    // Had the first attempt left its exclusive lock behind, the second one would return
    // kSharingViolation instead of EISDIR.
    EXPECT_EQ(fs.open(hostPath("d"), mode("r"), Share::DenyAll, file), EISDIR);
    EXPECT_EQ(fs.open(hostPath("d"), mode("r"), Share::DenyAll, file), EISDIR);
}

// DenyAll takes an exclusive lock, DenyWrite and DenyNone a shared one, so two handles can coexist
// exactly when neither is DenyAll. Both handles live in one process, so the lock must belong to
// the open file: classic fcntl record locks belong to the process and would let every row through.
TEST_F(FileSystemTest, ShareModesWithinOneProcess) {
    static const struct {
        Share first;
        Share second;
        const char* secondMode;
        int expected;
    } cases[] = {
        {Share::DenyAll, Share::DenyAll, "r", kSharingViolation},
        {Share::DenyAll, Share::DenyWrite, "r", kSharingViolation},
        {Share::DenyWrite, Share::DenyAll, "r", kSharingViolation},
        {Share::DenyWrite, Share::DenyWrite, "r", 0},
        {Share::DenyNone, Share::DenyAll, "r", kSharingViolation},
        {Share::DenyAll, Share::DenyNone, "r", kSharingViolation},
        {Share::DenyNone, Share::DenyWrite, "r", 0},
        {Share::DenyNone, Share::DenyNone, "r", 0},
        // Writers as second openers.
        {Share::DenyAll, Share::DenyNone, "r+", kSharingViolation},
        {Share::DenyAll, Share::DenyNone, "a", kSharingViolation},
        {Share::DenyWrite, Share::DenyAll, "r+", kSharingViolation},
        {Share::DenyNone, Share::DenyAll, "a", kSharingViolation},
        {Share::DenyNone, Share::DenyNone, "r+", 0},
        // Not kept out on this host: a writer that denies nothing beside a deny-write
        // holder (both hold the shared lock).
        {Share::DenyWrite, Share::DenyNone, "r+", 0},
        {Share::DenyWrite, Share::DenyWrite, "a", 0},
    };
    const std::string path = hostPath("shared");
    writeFile(path, "x");
    for (const auto& c : cases) {
        const int row = static_cast<int>(&c - cases);
        std::unique_ptr<File> first;
        std::unique_ptr<File> second;
        // The first holder has write access in each row, even where the second asks for DenyWrite.
        // Those rows still expect 0, since a shared lock says nothing about writers that are
        // already there.
        ASSERT_EQ(fs.open(path, mode("r+"), c.first, first), 0) << row;
        EXPECT_EQ(fs.open(path, mode(c.secondMode), c.second, second), c.expected) << row;
        EXPECT_EQ(second != nullptr, c.expected == 0) << row;
        // Closing the first holder ends its restriction.
        ASSERT_EQ(first->close(), 0) << row;
        // Dropped before the reopen, so that the last open of the row competes with no handle at
        // all and must succeed whatever its share mode.
        second.reset();
        EXPECT_EQ(fs.open(path, mode(c.secondMode), c.second, second), 0) << row;
    }
    EXPECT_EQ(readFile(path), "x");
}

// O_TRUNC in the open call would empty the file before the share lock is tried. Truncation
// therefore has to wait until the lock is held, or a refused open would destroy data that its
// holder is using.
TEST_F(FileSystemTest, RefusedOpenDoesNotTruncate) {
    const std::string path = hostPath("keep");
    writeFile(path, "contents");
    std::unique_ptr<File> holder;
    ASSERT_EQ(fs.open(path, mode("r"), Share::DenyAll, holder), 0);
    std::unique_ptr<File> writer;
    EXPECT_EQ(fs.open(path, mode("w"), Share::DenyWrite, writer), kSharingViolation);
    EXPECT_EQ(fs.open(path, mode("wb+"), Share::DenyAll, writer), kSharingViolation);
    FileStatus status;
    // A stat by path takes no share lock, so it works beside the DenyAll holder. The 8 bytes are
    // the length of "contents".
    ASSERT_EQ(fs.stat(path, status), 0);
    EXPECT_EQ(status.size, 8u);
    holder.reset();
    // The same mode now gets its lock and does truncate, which shows that the size above was kept
    // by the refusal.
    ASSERT_EQ(fs.open(path, mode("w"), Share::DenyAll, writer), 0);
    ASSERT_EQ(writer->status(status), 0);
    EXPECT_EQ(status.size, 0u);
}

// Deletes the lock file and lets its holder go exactly when a late opener has its
// descriptor but not yet its lock.
class RacingFileSystem : public PosixFileSystem {
  public:
    // Null during the first open, when the hook merely counts. Once the test moves a handle in
    // here, the next lock attempt deletes the file and drops the handle, so the race is staged
    // once.
    std::unique_ptr<File> holder;
    int deletes = 0;
    // Counts lock attempts, not successful opens, which makes a retry inside one open visible.
    int locks = 0;

  protected:
    // Removes the name before releasing the lock. The late opener is then left with a descriptor
    // of a file that no path leads to, and its lock succeeds because nobody holds that file any
    // more.
    void beforeLock(const std::string& path) override {
        ++locks;
        if (holder) {
            deletes += ::unlink(path.c_str()) == 0 ? 1 : 0;
            holder.reset();
        }
    }
};

// A lock on the orphaned file is worthless: another opener would create a new file under the same
// name and lock that one too. The open has to notice, once it has the lock, that the path names a
// different file, and start again.
TEST_F(FileSystemTest, LateOpenerOfDeletedLockFileLocksTheNewFile) {
    RacingFileSystem racing;
    const std::string path = hostPath("vxqkrt._ck");
    std::unique_ptr<File> holder;
    ASSERT_EQ(racing.open(path, mode("w"), Share::DenyAll, holder), 0);
    // A second name keeps the old inode allocated so that the new file cannot reuse
    // its number.
    ASSERT_EQ(::link(path.c_str(), (path + ".old").c_str()), 0);
    FileStatus old;
    ASSERT_EQ(fs.stat(path + ".old", old), 0);
    const uint64_t oldInode = old.inode;

    // Arms the hook; from here the next open through `racing` triggers the delete.
    racing.holder = std::move(holder);
    std::unique_ptr<File> late;
    ASSERT_EQ(racing.open(path, mode("w"), Share::DenyAll, late), 0);
    // The retry finds the holder already gone, so it deletes nothing and its fresh file survives.
    EXPECT_EQ(racing.deletes, 1);
    EXPECT_EQ(racing.locks, 3);  // holder, the orphaned attempt, the retry
    // Two checks are needed: the handle must have left the old file, and it must hold the very
    // file that the path names now.
    EXPECT_NE(inodeOf(*late), oldInode);
    FileStatus named;
    ASSERT_EQ(fs.stat(path, named), 0);
    EXPECT_EQ(inodeOf(*late), named.inode);
    // The lock is on the file the path names: nobody else gets in.
    std::unique_ptr<File> third;
    EXPECT_EQ(fs.open(path, mode("w"), Share::DenyAll, third), kSharingViolation);
}

// The quiet variant of the race: deletion and release are both complete before the next open,
// which simply finds no file and creates one.
TEST_F(FileSystemTest, OpenAfterDeleteAndCloseGetsFreshFile) {
    const std::string path = hostPath("lock");
    std::unique_ptr<File> holder;
    ASSERT_EQ(fs.open(path, mode("w"), Share::DenyAll, holder), 0);
    ASSERT_EQ(::link(path.c_str(), (path + ".old").c_str()), 0);  // keeps the inode in use
    // Deleting a file that is held with DenyAll succeeds; the lock restrains openers and not the
    // removal of the name.
    ASSERT_EQ(fs.removeFile(path), 0);
    ASSERT_EQ(holder->close(), 0);
    std::unique_ptr<File> next;
    ASSERT_EQ(fs.open(path, mode("w"), Share::DenyAll, next), 0);
    FileStatus old;
    ASSERT_EQ(fs.stat(path + ".old", old), 0);
    EXPECT_NE(inodeOf(*next), old.inode);
    std::unique_ptr<File> other;
    EXPECT_EQ(fs.open(path, mode("w"), Share::DenyAll, other), kSharingViolation);
}

TEST_F(FileSystemTest, NewFilesAndDirectoriesFollowUmask) {
    // The umask applies to the whole process. Results are kept in variables and checked after it
    // is restored, because an ASSERT that returned early would leave 027 in force for later tests.
    const mode_t saved = ::umask(027);
    std::unique_ptr<File> file;
    const int opened = fs.open(hostPath("f"), mode("w"), Share::DenyNone, file);
    const int made = fs.makeDirectory(hostPath("d"));
    ::umask(saved);
    ASSERT_EQ(opened, 0);
    ASSERT_EQ(made, 0);
    FileStatus status;
    ASSERT_EQ(fs.stat(hostPath("f"), status), 0);
    // Regular-file type bits 0100000 plus 0666 without the bits of 027, which is 0640.
    EXPECT_EQ(status.mode, 0100640u);
    EXPECT_TRUE(status.isRegular());
    ASSERT_EQ(fs.stat(hostPath("d"), status), 0);
    // Directory type bits 040000 plus 0777 without 027, which is 0750.
    EXPECT_EQ(status.mode, 040750u);
    EXPECT_TRUE(status.isDirectory());
    EXPECT_EQ(fs.makeDirectory(hostPath("d")), EEXIST);
}

// Exclusive creation and private permissions have no mode string, so a parsed "w" is adjusted by
// hand.
TEST_F(FileSystemTest, ExclusiveCreateWithOwnPermissions) {
    OpenMode create = mode("w");
    create.exclusive = true;
    create.permissions = 0600;
    std::unique_ptr<File> file;
    ASSERT_EQ(fs.open(hostPath("secret"), create, Share::DenyAll, file), 0);
    FileStatus status;
    ASSERT_EQ(fs.stat(hostPath("secret"), status), 0);
    EXPECT_EQ(status.mode, 0100600u);
    file.reset();
    // An existing file, or a link in its place, is refused.
    EXPECT_EQ(fs.open(hostPath("secret"), create, Share::DenyAll, file), EEXIST);
    // The link points to nothing. A plain creating open would follow it and create "elsewhere";
    // the last check shows that no such file appeared.
    ASSERT_EQ(::symlink(hostPath("elsewhere").c_str(), hostPath("link").c_str()), 0);
    EXPECT_EQ(fs.open(hostPath("link"), create, Share::DenyAll, file), EEXIST);
    EXPECT_NE(fs.stat(hostPath("elsewhere"), status), 0);
}

// A request of exactly 0200 means "make writable" and adds owner read and write to the present
// bits: 0444 becomes 0644, and 0000 becomes 0600 rather than 0200. Any other request replaces the
// permission bits, so 0220 on 0644 leaves 0220.
TEST_F(FileSystemTest, ChangeMode) {
    static const struct {
        uint32_t initial;
        uint32_t requested;
        uint32_t expected;
    } cases[] = {
        {0444, 0200, 0644},  // make writable keeps group and other bits
        {0400, 0200, 0600}, {0000, 0200, 0600},    {0755, 0200, 0755},
        {0644, 0444, 0444}, {0644, 0220, 0220},     // not only owner write: applied as given
        {0644, 0600, 0600}, {0600, 0100755, 0755},  // type bits are ignored
        {0644, 0, 0},
    };
    const std::string path = hostPath("m");
    writeFile(path, "");
    for (const auto& c : cases) {
        // Sets the starting mode directly. Even 0000 does not hinder the calls below, since chmod
        // and stat do not need read access to the file itself.
        ASSERT_EQ(::chmod(path.c_str(), c.initial), 0);
        ASSERT_EQ(fs.changeMode(path, c.requested), 0) << std::oct << c.requested;
        FileStatus status;
        ASSERT_EQ(fs.stat(path, status), 0);
        EXPECT_EQ(status.mode & 07777, c.expected) << std::oct << c.initial << " " << c.requested;
    }
    // Make-writable depends on the present mode and a plain request does not, so both kinds are
    // tried on an absent file.
    EXPECT_EQ(fs.changeMode(hostPath("missing"), 0200), ENOENT);
    EXPECT_EQ(fs.changeMode(hostPath("missing"), 0644), ENOENT);
}

TEST_F(FileSystemTest, StatReportsSizeAndNanosecondTimes) {
    const std::string path = hostPath("t");
    writeFile(path, "12345");
    static const struct {
        int64_t accessed;
        int64_t modified;
    } cases[] = {
        {1000000000123456789, 1234567890987654321},
        {0, 1},
        {-1500000000, 999999999},  // before 1970
    };
    // Times are nanoseconds since 1970 and may be negative. The system wants a nanosecond part
    // from 0 to 999999999, so -1500000000 has to be split into -2 s and 500000000 ns; division
    // that rounds toward zero would give -1 s and an invalid negative part.
    for (const auto& c : cases) {
        ASSERT_EQ(fs.setTimes(path, c.accessed, c.modified), 0) << c.modified;
        FileStatus status;
        ASSERT_EQ(fs.stat(path, status), 0);
        EXPECT_EQ(status.size, 5u);
        // Nothing reads the file between setTimes and stat, as a read could move the access time.
        EXPECT_EQ(status.accessedNanos, c.accessed);
        EXPECT_EQ(status.modifiedNanos, c.modified);
    }
    FileStatus status;
    EXPECT_EQ(fs.stat(hostPath("missing"), status), ENOENT);
    EXPECT_EQ(fs.setTimes(hostPath("missing"), 0, 0), ENOENT);
}

TEST_F(FileSystemTest, RenameRemoveAndDirectories) {
    writeFile(hostPath("a"), "A");
    writeFile(hostPath("b"), "B");
    // The target exists, and rename replaces it instead of failing.
    ASSERT_EQ(fs.rename(hostPath("a"), hostPath("b")), 0);
    EXPECT_EQ(readFile(hostPath("b")), "A");
    EXPECT_EQ(readFile(hostPath("a")), "<missing>");
    EXPECT_EQ(fs.rename(hostPath("a"), hostPath("c")), ENOENT);

    ASSERT_EQ(fs.makeDirectory(hostPath("d")), 0);
    writeFile(hostPath("d/x"), "");
    EXPECT_EQ(fs.removeDirectory(hostPath("d")), ENOTEMPTY);
    ASSERT_EQ(fs.syncDirectory(hostPath("d")), 0);
    EXPECT_EQ(fs.syncDirectory(hostPath("nothing")), ENOENT);
    ASSERT_EQ(fs.removeFile(hostPath("d/x")), 0);
    EXPECT_EQ(fs.removeFile(hostPath("d/x")), ENOENT);
    ASSERT_EQ(fs.removeDirectory(hostPath("d")), 0);

    // The old entry proves that a listing replaces the vector's contents. The single name expected
    // also shows that "." and ".." are left out.
    std::vector<std::string> names = {"stale"};
    ASSERT_EQ(fs.listDirectory(root_, names), 0);
    EXPECT_EQ(names, std::vector<std::string>{"b"});
    EXPECT_EQ(fs.listDirectory(hostPath("b"), names), ENOTDIR);
}

TEST_F(FileSystemTest, WindowsPathFunctionsWorkInsideTheEmulatedMachine) {
    std::unique_ptr<File> file;
    ASSERT_EQ(openFile(u"C:\\WINDOWS", mode("r"), Share::DenyNone, file), ENOENT);
    ASSERT_EQ(makeDirectory(u"C:\\WINDOWS"), 0);
    // Drive letter case and slash direction make no difference. The accented letter, one UTF-16
    // unit, is stored on the host as the UTF-8 bytes C3 A9, and the listing below turns it back.
    ASSERT_EQ(openFile(u"c:/WINDOWS/caf\u00E9.txt", mode("w"), Share::DenyNone, file), 0);
    file.reset();
    // An empty string and not "<missing>": the file exists under exactly this host name.
    EXPECT_EQ(readFile(root_ + "/drive_c/WINDOWS/caf\xC3\xA9.txt"), "");

    std::vector<std::u16string> names;
    ASSERT_EQ(listDirectory(u"C:\\WINDOWS", names), 0);
    EXPECT_EQ(names, std::vector<std::u16string>{u"caf\u00E9.txt"});

    ASSERT_EQ(renameFile(u"C:\\WINDOWS\\caf\u00E9.txt", u"C:\\WINDOWS\\b"), 0);
    ASSERT_EQ(renameFile("C:\\WINDOWS\\b", "C:\\WINDOWS\\c"), 0);
    FileStatus status;
    ASSERT_EQ(statFile(u"C:\\WINDOWS\\c", status), 0);
    ASSERT_EQ(statFile("C:\\WINDOWS\\c", status), 0);
    ASSERT_EQ(changeMode(u"C:\\WINDOWS\\c", 0444), 0);
    ASSERT_EQ(changeMode("C:\\WINDOWS\\c", 0200), 0);
    ASSERT_EQ(setFileTimes(u"C:\\WINDOWS\\c", 0, 5), 0);
    ASSERT_EQ(statFile(u"C:\\WINDOWS\\c", status), 0);
    // 0444 followed by the make-writable request 0200 gives 0644.
    EXPECT_EQ(status.mode & 0777, 0644u);
    EXPECT_EQ(status.modifiedNanos, 5);
    ASSERT_EQ(syncDirectory(u"C:\\WINDOWS"), 0);
    ASSERT_EQ(removeFile(u"C:\\WINDOWS\\c"), 0);
    ASSERT_EQ(makeDirectory("C:\\WINDOWS\\d"), 0);
    ASSERT_EQ(removeDirectory("C:\\WINDOWS\\d"), 0);
    ASSERT_EQ(removeDirectory(u"C:\\WINDOWS"), 0);
    EXPECT_EQ(statFile(u"C:\\WINDOWS", status), ENOENT);
}

TEST_F(FileSystemTest, DrivesAreNeverCreatedOrRemoved) {
    const std::string driveD = hostPath("drive_d");
    FileStatus status;
    // Also fills `status`, which the isDirectory check after the second loop reads.
    auto driveExists = [&] { return fs.stat(driveD, status) == 0; };
    EXPECT_EQ(makeDirectory("C:\\"), EEXIST);  // C: exists from its first use
    // Opening a host path creates no parent directories, so this needs the drive_c directory that
    // the call above brought into being.
    writeFile(onDriveC("f"), "F");
    std::unique_ptr<File> file;

    // A missing drive stays missing whatever is done to its root or below it.
    for (const char* root : {"D:", "D:\\", "d:/", "D:\\x\\..", "D:.."}) {
        EXPECT_EQ(makeDirectory(root), ENOENT) << root;
        EXPECT_EQ(makeDirectory(ansiToWide(root)), ENOENT) << root;
        EXPECT_EQ(openFile(root, mode("w"), Share::DenyNone, file), ENOENT) << root;
        EXPECT_EQ(removeDirectory(root), ENOENT) << root;
        // The source does exist, so ENOENT can only come from the target; the read after the loop
        // shows that the source stayed in place.
        EXPECT_EQ(renameFile(std::string_view("C:\\f"), std::string_view(root)), ENOENT) << root;
    }
    EXPECT_EQ(makeDirectory("D:\\new"), ENOENT);
    EXPECT_EQ(openFile("D:\\f.txt", mode("w"), Share::DenyNone, file), ENOENT);
    EXPECT_FALSE(driveExists());
    EXPECT_EQ(readFile(onDriveC("f")), "F");

    // Once made by hand, the drive is there, and still cannot be made, removed or replaced.
    ASSERT_EQ(::mkdir(driveD.c_str(), 0777), 0);
    // There is no directory x on the drive, so "D:\\x\\.." counts as the root only because ".." is
    // folded in the text before the host looks the path up.
    for (const char* root : {"D:", "D:\\", "d:/", "D:\\x\\.."}) {
        EXPECT_EQ(makeDirectory(root), EEXIST) << root;
        EXPECT_EQ(removeDirectory(root), EACCES) << root;
        EXPECT_EQ(openFile(root, mode("r"), Share::DenyNone, file), EISDIR) << root;
        EXPECT_EQ(renameFile(std::string_view("C:\\f"), std::string_view(root)), EACCES) << root;
        EXPECT_EQ(renameFile(std::string_view(root), std::string_view("C:\\moved")), EACCES)
            << root;
    }
    EXPECT_TRUE(driveExists());
    EXPECT_TRUE(status.isDirectory());
    EXPECT_EQ(readFile(onDriveC("f")), "F");
    EXPECT_EQ(fs.stat(onDriveC("moved"), status), ENOENT);
    // The protection covers the root alone; below it an existing drive behaves like any other
    // directory.
    ASSERT_EQ(makeDirectory("D:\\new"), 0);
    ASSERT_EQ(removeDirectory("D:\\new"), 0);
    // C: still contains f, so EACCES rather than ENOTEMPTY shows that the answer comes from the
    // drive rule and not from the directory's contents.
    EXPECT_EQ(removeDirectory(u"C:"), EACCES);
}

// Network paths are recognised with either slash and give ENOENT even from calls that would
// otherwise create something.
TEST_F(FileSystemTest, UncPathsReadAsMissing) {
    std::unique_ptr<File> file;
    FileStatus status;
    std::vector<std::u16string> names;
    EXPECT_EQ(openFile(u"\\\\server\\share\\f", mode("w"), Share::DenyNone, file), ENOENT);
    EXPECT_EQ(statFile("\\\\server\\share\\f", status), ENOENT);
    EXPECT_EQ(renameFile(u"C:\\a", u"\\\\server\\share\\f"), ENOENT);
    EXPECT_EQ(listDirectory(u"//server/share", names), ENOENT);
    EXPECT_EQ(makeDirectory(u"\\\\server\\share\\d"), ENOENT);
}

}  // namespace
}  // namespace host

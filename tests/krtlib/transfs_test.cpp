/*
 * Exercises the transactional file operations of Transfs on a scratch drive C: in the host file
 * system. Operations such as RemoveFile and CreateFileForWrite change the drive at once and
 * journal how to undo it; Rollback plays the undo journal newest entry first, while Commit makes
 * the result final and deletes the backups. The tests act through Transfs with Windows paths, then
 * inspect the tree with std::filesystem, so the result is checked without the layer that produced
 * it. Error paths are reached by installing a fault-injecting file system that fails a chosen
 * call. The last test combines the two: it fails each call of a small install in turn and expects
 * a rollback to restore the drive exactly.
 */
#include "krtlib/transfs.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>

#include "host/fault_injection.h"
#include "host/file_system.h"
#include "host/paths.h"
#include "host/text_encoding.h"
#include "tests/support/drive_c_test.h"
#include "tests/support/test_root.h"

namespace {

namespace fs = std::filesystem;
using test_support::narrow;
using test_support::readHostFile;
using test_support::writeHostFile;

class TransfsTest : public test_support::DriveCTest {
  protected:
    void TearDown() override {
        // Read-only directories left by a test would keep their entries from removal.
        std::error_code ignored;
        // The iterator enters a directory only when it is advanced, after the loop body, so the
        // permissions are added in time for the walk to reach what is inside.
        for (const auto& entry : fs::recursive_directory_iterator(root_, ignored)) {
            if (entry.is_directory(ignored)) {
                fs::permissions(entry.path(), fs::perms::owner_all, fs::perm_options::add, ignored);
            }
        }
        DriveCTest::TearDown();
    }

    // Follows symbolic links, so a link reports the mode of its target. The mask keeps the set-id
    // and sticky bits along with the nine permission bits.
    unsigned modeOf(const std::string& path) const {
        return static_cast<unsigned>(fs::status(onDriveC(path)).permissions()) & 07777;
    }
    // Follows links too: a link whose target is gone counts as missing.
    bool exists(const std::string& path) const { return fs::exists(onDriveC(path)); }
    // Names in a directory of drive C:, sorted, joined by spaces.
    std::string namesIn(const std::string& path) const {
        // Directory iteration has no defined order; the map's keys supply the sorting, and its
        // values are unused.
        std::map<std::string, int> names;
        for (const auto& entry : fs::directory_iterator(onDriveC(path))) {
            names[entry.path().filename().string()] = 0;
        }
        std::string joined;
        for (const auto& [name, unused] : names) {
            joined += (joined.empty() ? "" : " ") + name;
        }
        return joined;
    }
    // Every entry of drive C: with its type, permission bits and content.
    std::string listing() const {
        std::map<std::string, std::string> entries;
        // Builds one line per path, such as "app/a.txt f 444 [data]", with the mode in octal. The
        // map sorts by path, which lets tests compare the whole drive with a literal or with an
        // earlier snapshot. A backup left anywhere on the drive shows up here as an extra line.
        for (const auto& entry : fs::recursive_directory_iterator(root_ + "/drive_c")) {
            std::ostringstream line;
            line << (entry.is_directory() ? "d " : "f ") << std::oct
                 << (static_cast<unsigned>(entry.status().permissions()) & 07777);
            if (!entry.is_directory()) {
                line << " [" << readHostFile(entry.path().string()) << "]";
            }
            entries[fs::relative(entry.path(), root_ + "/drive_c").string()] = line.str();
        }
        std::string text;
        for (const auto& [name, line] : entries) {
            text += name + " " + line + "\n";
        }
        return text;
    }
    // Takes ownership, so the file is destroyed on return. It returns void because the ASSERT
    // macros need that; a failure here ends only this helper, and the calling test runs on. The
    // data goes out in a single write call, which tests that count writes rely on.
    static void writeAndClose(std::unique_ptr<host::File> file, const std::string& data) {
        ASSERT_NE(file, nullptr);
        size_t done = 0;
        ASSERT_EQ(file->write(data.data(), data.size(), done), 0);
        ASSERT_EQ(file->close(), 0);
    }
};

// Pins the numeric codes, not just their names. Two errno values may share a code, as ENFILE and
// EMFILE do with 11, and values without a code of their own, even a negative one, become 22.
TEST_F(TransfsTest, TranslatesErrorNumbers) {
    static const struct {
        int error;
        int32_t code;
    } cases[] = {
        {0, TFS_OK},     {EPERM, 4},   {ENOENT, 6},  {EIO, 15},    {ENOMEM, 12}, {EACCES, 3},
        {EFAULT, 2},     {EBUSY, 10},  {EEXIST, 1},  {ENODEV, 9},  {ENOTDIR, 7}, {EISDIR, 8},
        {EINVAL, 21},    {ENFILE, 11}, {EMFILE, 11}, {ENOSPC, 16}, {EROFS, 13},  {ENAMETOOLONG, 5},
        {ENOTEMPTY, 20}, {EXDEV, 22},  {ELOOP, 22},  {E2BIG, 22},  {-1, 22},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Transfs::fromErrno(c.error), c.code) << "errno " << c.error;
    }
}

// A null path is treated like an empty one. CreateFileForWrite can only return null, so its code
// is read from LastError. MakeParentDirs succeeds on an empty path, as there is no parent to make.
// None of these calls may leave a journal entry behind.
TEST_F(TransfsTest, EmptyPathsAreInvalid) {
    Transfs transfs;
    EXPECT_EQ(transfs.MakeDir(u"", 0755), TFS_INVAL);
    EXPECT_EQ(transfs.RemoveDir(u""), TFS_INVAL);
    EXPECT_EQ(transfs.ChangeMode(nullptr, 0644), TFS_INVAL);
    EXPECT_EQ(transfs.RemoveFile(u""), TFS_INVAL);
    EXPECT_EQ(transfs._copyFile(u"C:\\a", u""), TFS_INVAL);
    EXPECT_EQ(transfs._moveFile(u"", u"C:\\a"), TFS_INVAL);
    EXPECT_EQ(transfs.CreateFileForWrite(u"", 0644), nullptr);
    EXPECT_EQ(transfs.LastError(), TFS_INVAL);
    EXPECT_EQ(transfs.MakeParentDirs(u""), TFS_OK);
    EXPECT_EQ(transfs.undoJournal().count(), 0);
}

TEST_F(TransfsTest, RemovedReadOnlyFileComesBackOnRollback) {
    putFile("app/a.txt", "data\n", 0444);
    Transfs transfs;
    ASSERT_EQ(transfs.RemoveFile(u"C:\\app\\a.txt"), TFS_OK);
    EXPECT_FALSE(exists("app/a.txt"));

    // The newest entry is the last one. For a removal it moves the backup, path1, back to the
    // original place, path2.
    const JournalEntry* last = transfs.undoJournal().get(transfs.undoJournal().count() - 1);
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(last->operation, JournalEntry::OpForceMove);
    EXPECT_EQ(narrow(last->path2), "C:\\app\\a.txt");

    ASSERT_EQ(transfs.Rollback(), TFS_OK);
    EXPECT_EQ(readHostFile(onDriveC("app/a.txt")), "data\n");
    EXPECT_EQ(modeOf("app/a.txt"), 0444u);
    // Compares the whole drive, so this also proves that the rollback removed the directory that
    // held the backup.
    EXPECT_EQ(listing(), "app d 755\napp/a.txt f 444 [data\n]\n");
    EXPECT_EQ(transfs.undoJournal().count(), 0);
    EXPECT_EQ(transfs.commitJournal().count(), 0);
}

TEST_F(TransfsTest, CommittedRemovalLeavesNoBackup) {
    putFile("app/a.txt", "data", 0444);
    putFile("app/b.txt", "other");
    Transfs transfs;
    ASSERT_EQ(transfs.RemoveFile(u"C:\\app\\a.txt"), TFS_OK);
    ASSERT_EQ(transfs.Commit(), TFS_OK);
    // The backup of a read-only file has to go as well; mode 0444 must not stop the commit from
    // deleting it.
    EXPECT_EQ(namesIn("app"), "b.txt");
    EXPECT_EQ(transfs.undoJournal().count(), 0);
    // A later rollback has nothing left to undo.
    EXPECT_EQ(transfs.Rollback(), TFS_OK);
    EXPECT_EQ(namesIn("app"), "b.txt");

    EXPECT_EQ(transfs.RemoveFile(u"C:\\app\\missing"), TFS_NOENT);
    EXPECT_EQ(transfs.LastError(), TFS_NOENT);
}

TEST_F(TransfsTest, BackupsWaitApartInOneOwnerOnlyDirectoryAtTheDriveRoot) {
    putFile("app/doc/x.txt", "x");
    putFile("app/y.txt", "y");
    const std::string before = listing();
    host::FaultInjectingFileSystem faults(host::defaultFileSystem());
    test_support::ScopedFileSystem scoped(faults);
    // The order matters: the rollback of the first pass restores the tree that the commit pass
    // starts from.
    for (bool commit : {false, true}) {
        Transfs transfs;
        // Resets the call counts, so that the write count below covers this pass alone.
        faults.clear();
        // The directory of a removed file can go, and a file can take its place.
        ASSERT_EQ(transfs.RemoveFile(u"C:\\app\\doc\\x.txt"), TFS_OK);
        ASSERT_EQ(transfs.RemoveDir(u"C:\\app\\doc"), TFS_OK);
        ASSERT_EQ(transfs.RemoveFile(u"C:\\app\\y.txt"), TFS_OK);
        // Puts a regular file where a directory stood. This works only because the backup of x.txt
        // was not kept inside that directory.
        writeAndClose(transfs.CreateFileForWrite(u"C:\\app\\doc", 0644), "doc");
        // Only the new file was written: the backups were renamed, not copied.
        EXPECT_EQ(faults.calls(host::FileOperation::Write), 1u);
        // After the first RemoveFile the move is at index 1 of the undo journal, and its path1 is
        // the backup.
        const std::string backup = narrow(transfs.undoJournal().get(1)->path1);
        // Drops the three characters of "C:\" and the last component: "C:\dir\1" has its last
        // backslash at 6, so 3 characters from position 3 give "dir".
        const std::string directory = backup.substr(3, backup.rfind('\\') - 3);
        EXPECT_EQ(backup.rfind("C:\\.vxqkrt-transfs-", 0), 0u) << backup;
        // Backups are named by number in the order of removal, 1 for x.txt and 2 for y.txt, and
        // keep their own modes inside the 0700 directory. That directory is listed first because
        // "." sorts before "a".
        EXPECT_EQ(listing(), directory + " d 700\n" + directory + "/1 f 644 [x]\n" + directory +
                                 "/2 f 644 [y]\napp d 755\napp/doc f 644 [doc]\n");
        ASSERT_EQ(commit ? transfs.Commit() : transfs.Rollback(), TFS_OK);
        EXPECT_EQ(listing(), commit ? "app d 755\napp/doc f 644 [doc]\n" : before) << commit;
    }
}

TEST_F(TransfsTest, BackupsGoToTheTemporaryDirectoryOffTheDrivesOrWhenTheRootRefuses) {
    const std::string temporary = narrow(host::toWindowsPath(root_ + "/tmp"));
    // The first case removes a file that lies outside drive C: and is reached through Z:. The
    // second is on C:, but making the backup directory at its root is made to fail.
    const struct {
        std::string path;
        std::string onHost;
        int rootError;  // of making the backup directory at the drive's root
    } cases[] = {
        {"Z:" + root_ + "/elsewhere/a.txt", root_ + "/elsewhere/a.txt", 0},
        {"C:\\app\\a.txt", onDriveC("app/a.txt"), EACCES},
    };
    fs::create_directories(root_ + "/elsewhere");
    fs::create_directories(onDriveC("app"));
    host::FaultInjectingFileSystem faults(host::defaultFileSystem());
    test_support::ScopedFileSystem scoped(faults);
    for (const auto& c : cases) {
        // Written directly on the host before the fault is armed, so the first directory made
        // afterwards is the one for the backup.
        writeHostFile(c.onHost, "data");
        Transfs transfs;
        if (c.rootError != 0)
            faults.failAt(host::FileOperation::MakeDirectory, 1, c.rootError);
        ASSERT_EQ(transfs.RemoveFile(host::ansiToWide(c.path).c_str()), TFS_OK) << c.path;
        const std::string backup = narrow(transfs.undoJournal().get(1)->path1);
        EXPECT_EQ(backup.rfind(temporary + "\\.vxqkrt-transfs-", 0), 0u) << backup;
        std::string onHost;
        // The journal holds Windows paths; the backup has to be translated back before the host
        // can read it.
        ASSERT_TRUE(host::toHostPath(std::string_view(backup), onHost));
        EXPECT_EQ(readHostFile(onHost), "data");
        ASSERT_EQ(transfs.Rollback(), TFS_OK);
        EXPECT_EQ(readHostFile(c.onHost), "data");
        // The rollback must take away the backup directory too, not just move the file out of it.
        EXPECT_TRUE(fs::is_empty(root_ + "/tmp")) << c.path;
        faults.clear();
    }
}

TEST_F(TransfsTest, NoPathTheTransactionCreatesMeetsABackup) {
    putFile("app/a.txt", "old");
    Transfs transfs;
    ASSERT_EQ(transfs.RemoveFile(u"C:\\app\\a.txt"), TFS_OK);
    const JournalEntry* moved = transfs.undoJournal().get(transfs.undoJournal().count() - 1);
    ASSERT_NE(moved, nullptr);
    // A copy, because the entry belongs to the journal, which the calls below change and the
    // commit empties.
    const std::u16string backup = moved->path1;
    // A package member may carry any name, also the backup's: the name is refused rather
    // than given out twice, and the commit that deletes the backup keeps what was made.
    EXPECT_EQ(transfs.CreateFileForWrite(backup.c_str(), 0644), nullptr) << narrow(backup);
    EXPECT_EQ(transfs.LastError(), TFS_ACCESS);
    // Nor is anything else in the backup's directory a package's to make or remove.
    const std::u16string directory = backup.substr(0, backup.rfind(u'\\'));
    EXPECT_EQ(transfs.MakeDir((directory + u"\\sub").c_str(), 0755), TFS_ACCESS);
    EXPECT_EQ(transfs.RemoveDir(directory.c_str()), TFS_ACCESS);
    writeAndClose(transfs.CreateFileForWrite(u"C:\\app\\a.txt", 0644), "new");
    ASSERT_EQ(transfs.Commit(), TFS_OK);
    // The commit deletes the backup of the old a.txt by its own path, so the new file at the
    // original path stays.
    EXPECT_EQ(listing(), "app d 755\napp/a.txt f 644 [new]\n");
}

TEST_F(TransfsTest, CreatingOverAnExistingFile) {
    // The length is given because the embedded zero byte would otherwise end the string after "old
    // bytes". The 14 bytes are the 13 written out plus the literal's terminating zero.
    const std::string old("old bytes\0\xff\r\n", 14);
    for (bool commit : {false, true}) {
        // Each pass writes the file afresh, since the passes end with different content and modes.
        putFile("app/f.bin", old, 0640);
        {
            Transfs transfs;
            auto file = transfs.CreateFileForWrite(u"C:\\app\\f.bin", 0755);
            EXPECT_EQ(transfs.LastError(), TFS_OK);
            writeAndClose(std::move(file), "new");
            // The new content and mode are in place before the commit; a transaction does not hide
            // its work until then.
            EXPECT_EQ(readHostFile(onDriveC("app/f.bin")), "new");
            EXPECT_EQ(modeOf("app/f.bin"), 0755u);
            ASSERT_EQ(commit ? transfs.Commit() : transfs.Rollback(), TFS_OK);
        }
        // Nothing but the file itself may remain in its directory, whichever way the transaction
        // ended.
        EXPECT_EQ(namesIn("app"), "f.bin") << commit;
        EXPECT_EQ(readHostFile(onDriveC("app/f.bin")), commit ? "new" : old) << commit;
        EXPECT_EQ(modeOf("app/f.bin"), commit ? 0755u : 0640u) << commit;
    }
}

TEST_F(TransfsTest, ALinkInThePathIsReplacedNotItsTarget) {
    // A symbolic link planted where a file goes: the link is set aside as itself, and the
    // file it points to keeps its mode and content whatever the outcome.
    putFile("elsewhere/secret", "secret", 0400);
    for (bool commit : {false, true}) {
        fs::create_directories(onDriveC("app"));
        fs::create_symlink(onDriveC("elsewhere/secret"), onDriveC("app/f.bin"));
        {
            Transfs transfs;
            writeAndClose(transfs.CreateFileForWrite(u"C:\\app\\f.bin", 0644), "new");
            EXPECT_FALSE(fs::is_symlink(onDriveC("app/f.bin")));
            ASSERT_EQ(commit ? transfs.Commit() : transfs.Rollback(), TFS_OK);
        }
        EXPECT_EQ(modeOf("elsewhere/secret"), 0400u) << commit;
        EXPECT_EQ(readHostFile(onDriveC("elsewhere/secret")), "secret") << commit;
        // is_symlink looks at the entry itself, so this tells the restored link from the regular
        // file that a commit leaves.
        EXPECT_EQ(fs::is_symlink(onDriveC("app/f.bin")), !commit) << commit;
        EXPECT_EQ(namesIn("app"), "f.bin") << commit;
        // Removes the link or the file, not the link's target. Creating the link in the next pass
        // would fail if the name were still taken.
        fs::remove(onDriveC("app/f.bin"));
    }
}

TEST_F(TransfsTest, MissingDirectoriesAreJournalledAndRemovedInnermostFirst) {
    Transfs transfs;
    writeAndClose(transfs.CreateFileForWrite(u"C:\\x\\y\\z\\f.txt", 0644), "content");
    EXPECT_TRUE(exists("x/y/z/f.txt"));

    std::string made;
    // Walks the journal oldest first. The directories appear outermost first, as they were made,
    // so playing it backwards removes z, then y, then x.
    for (const JournalEntry* entry : transfs.undoJournal()) {
        if (entry->operation == JournalEntry::OpRmdir) {
            made += narrow(entry->path1) + ";";
        }
    }
    EXPECT_EQ(made, "C:\\x;C:\\x\\y;C:\\x\\y\\z;");
    // Each step here adds an entry to both journals, so their counts stay equal.
    EXPECT_EQ(transfs.undoJournal().count(), transfs.commitJournal().count());

    // Removing an outer directory first would fail on its remaining child.
    ASSERT_EQ(transfs.Rollback(), TFS_OK);
    EXPECT_EQ(listing(), "");
}

TEST_F(TransfsTest, RemovingDirectories) {
    putFile("full/keep.txt", "x");
    // The mode is set after the file is written, because a 0555 directory would refuse a new
    // entry.
    fs::permissions(onDriveC("full"), static_cast<fs::perms>(0555));
    putDirectory("empty", 0750);
    putFile("plain.txt", "x");

    Transfs transfs;
    // The call fails, yet the mode it changed on the way stays changed and journalled. The
    // rollback below therefore has something to undo even for a failed removal.
    EXPECT_EQ(transfs.RemoveDir(u"C:\\full"), TFS_NOTEMPTY);
    EXPECT_NE(logText().find("_rmdir(C:\\full) failed 20\r\n"), std::string::npos) << logText();
    EXPECT_EQ(modeOf("full"), 0755u);  // made writable on the way
    EXPECT_EQ(transfs.RemoveDir(u"C:\\plain.txt"), TFS_NOTDIR);
    EXPECT_EQ(transfs.RemoveDir(u"C:\\none"), TFS_NOENT);
    ASSERT_EQ(transfs.RemoveDir(u"C:\\empty"), TFS_OK);
    EXPECT_FALSE(exists("empty"));

    ASSERT_EQ(transfs.Rollback(), TFS_OK);
    EXPECT_EQ(modeOf("full"), 0555u);
    EXPECT_EQ(readHostFile(onDriveC("full/keep.txt")), "x");
    EXPECT_TRUE(fs::is_directory(onDriveC("empty")));
    // The directory is made anew by the rollback, so its mode has to be restored as well.
    EXPECT_EQ(modeOf("empty"), 0750u);
}

TEST_F(TransfsTest, RemovingWholeDirectories) {
    putFile("tree/top.txt", "top", 0444);
    putFile("tree/sub/inner.txt", "inner");
    fs::permissions(onDriveC("tree/sub"), static_cast<fs::perms>(0555));
    fs::create_symlink(onDriveC("tree/sub"), onDriveC("tree/link"));
    // Stands outside the tree, so it survives the removal and serves as the refusal case for
    // links.
    fs::create_directory_symlink(onDriveC("tree"), onDriveC("dirlink"));
    putFile("plain.txt", "x");
    const std::string before = listing();

    Transfs transfs;
    static const struct {
        const char16_t* path;
        int32_t code;
    } refusals[] = {
        {u"", TFS_INVAL},
        {u"C:\\plain.txt", TFS_NOTDIR},
        {u"C:\\dirlink", TFS_NOTDIR},  // a link goes as itself, through RemoveFile
        {u"C:\\none", TFS_NOENT},
    };
    for (const auto& r : refusals) {
        EXPECT_EQ(transfs.RemoveTree(r.path), r.code) << narrow(r.path);
    }
    // A refused call must leave no trace, or the count of 1 below would be off.
    EXPECT_EQ(transfs.undoJournal().count(), 0);

    // One rename takes it all away; the rollback brings it back as it was, modes and
    // link included.
    ASSERT_EQ(transfs.RemoveTree(u"C:\\tree"), TFS_OK);
    EXPECT_FALSE(exists("tree"));
    EXPECT_EQ(transfs.undoJournal().count(), 1);
    ASSERT_EQ(transfs.Rollback(), TFS_OK);
    EXPECT_EQ(listing(), before);
    // listing() resolves links when it names entries, so the link itself needs this separate
    // check.
    EXPECT_EQ(fs::read_symlink(onDriveC("tree/link")), onDriveC("tree/sub"));

    // Committed, nothing of it is left, not even in a backup, however read-only.
    ASSERT_EQ(transfs.RemoveTree(u"C:\\tree"), TFS_OK);
    ASSERT_EQ(transfs.Commit(), TFS_OK);
    // Lists the drive's root, where a backup directory would show. dirlink is still named although
    // its target is gone, because reading a directory does not follow links.
    EXPECT_EQ(namesIn(""), "dirlink plain.txt");
}

TEST_F(TransfsTest, ChangeModeAppliesFullModesAndMakeWritable) {
    putFile("a", "", 0444);
    putFile("b", "", 0644);
    Transfs transfs;
    // Mode 0200 is a special case that adds write permission for the owner instead of replacing
    // the mode: 0444 with 0200 added gives 0644. Other modes, like 0750 below, are applied as they
    // are.
    ASSERT_EQ(transfs.ChangeMode(u"C:\\a", 0200), TFS_OK);
    EXPECT_EQ(modeOf("a"), 0644u);
    ASSERT_EQ(transfs.ChangeMode(u"C:\\b", 0750), TFS_OK);
    EXPECT_EQ(modeOf("b"), 0750u);
    EXPECT_EQ(transfs.ChangeMode(u"C:\\missing", 0644), TFS_NOENT);
    ASSERT_EQ(transfs.Rollback(), TFS_OK);
    EXPECT_EQ(modeOf("a"), 0444u);
    EXPECT_EQ(modeOf("b"), 0644u);
}

TEST_F(TransfsTest, CopyFile) {
    // Larger than one copy block, with every byte value.
    std::string data;
    // 7 and 256 have no common factor, so any 256 consecutive values of i produce every byte value
    // once.
    for (int i = 0; i < 700000; ++i) {
        data += static_cast<char>(i * 7 % 256);
    }
    putFile("src.bin", data, 0640);
    // An old time makes the comparison below meaningful: a copy that did not carry the time over
    // would be stamped with the present.
    fs::last_write_time(onDriveC("src.bin"),
                        fs::file_time_type::clock::now() - std::chrono::hours(50));
    putFile("taken", "keep me");
    putDirectory("dir");

    Transfs transfs;
    ASSERT_EQ(transfs._copyFile(u"C:\\src.bin", u"C:\\copy.bin"), TFS_OK);
    EXPECT_EQ(readHostFile(onDriveC("copy.bin")), data);
    EXPECT_EQ(modeOf("copy.bin"), 0640u);
    EXPECT_EQ(fs::last_write_time(onDriveC("copy.bin")), fs::last_write_time(onDriveC("src.bin")));

    EXPECT_EQ(transfs._copyFile(u"C:\\src.bin", u"C:\\taken"), TFS_EXISTS);
    EXPECT_EQ(readHostFile(onDriveC("taken")), "keep me");
    EXPECT_EQ(transfs._copyFile(u"C:\\dir", u"C:\\d2"), TFS_ISDIR);
    EXPECT_EQ(transfs._copyFile(u"C:\\none", u"C:\\d3"), TFS_NOENT);
    // Unlike CreateFileForWrite, a copy does not make missing parent directories.
    EXPECT_EQ(transfs._copyFile(u"C:\\src.bin", u"C:\\nodir\\x"), TFS_NOENT);
    EXPECT_FALSE(exists("d2"));
    EXPECT_FALSE(exists("d3"));

    // A disk that fills up half-way: nothing half-written stays.
    host::FaultInjectingFileSystem faults(host::defaultFileSystem());
    test_support::ScopedFileSystem scoped(faults);
    // Failing the second write means the first block is already in the target, so there is a
    // partial file to clean up. The caller gets TFS_SHORTCOPY, not the code for ENOSPC.
    faults.failAt(host::FileOperation::Write, 2, ENOSPC);
    EXPECT_EQ(transfs._copyFile(u"C:\\src.bin", u"C:\\short.bin"), TFS_SHORTCOPY);
    // Confirms that the copy needed at least two writes; with a smaller source the fault would
    // never be reached.
    EXPECT_TRUE(faults.fired());
    EXPECT_FALSE(exists("short.bin"));
    faults.failAt(host::FileOperation::Write, 1, EIO);
    faults.writeBeforeFailing(10);
    EXPECT_EQ(transfs._copyFile(u"C:\\src.bin", u"C:\\short.bin"), TFS_SHORTCOPY);
    EXPECT_FALSE(exists("short.bin"));
}

TEST_F(TransfsTest, MoveFile) {
    host::FaultInjectingFileSystem faults(host::defaultFileSystem());
    test_support::ScopedFileSystem scoped(faults);
    putFile("a", "A", 0600);
    putFile("b", "B");
    Transfs transfs;

    EXPECT_EQ(transfs._moveFile(u"C:\\a", u"C:\\b"), TFS_EXISTS);
    EXPECT_EQ(readHostFile(onDriveC("a")), "A");
    EXPECT_EQ(readHostFile(onDriveC("b")), "B");

    // Only EXDEV leads to copying. Another rename error is reported as it is, and neither name
    // changes.
    faults.failAt(host::FileOperation::Rename, 1, EACCES);
    EXPECT_EQ(transfs._moveFile(u"C:\\a", u"C:\\c"), TFS_ACCESS);
    EXPECT_EQ(readHostFile(onDriveC("a")), "A");
    EXPECT_FALSE(exists("c"));

    // Across file systems the move copies and deletes.
    faults.failAt(host::FileOperation::Rename, 1, EXDEV);
    ASSERT_EQ(transfs._moveFile(u"C:\\a", u"C:\\c"), TFS_OK);
    // The write shows that the data was copied, since a rename alone writes nothing.
    EXPECT_EQ(faults.calls(host::FileOperation::Write), 1u);
    EXPECT_FALSE(exists("a"));
    EXPECT_EQ(readHostFile(onDriveC("c")), "A");
    EXPECT_EQ(modeOf("c"), 0600u);

    // A copy that cannot be made leaves the source where it was.
    faults.failAt(host::FileOperation::Rename, 1, EXDEV);
    EXPECT_EQ(transfs._moveFile(u"C:\\c", u"C:\\nodir\\c"), TFS_NOENT);
    EXPECT_EQ(readHostFile(onDriveC("c")), "A");

    // A source that cannot be deleted keeps the move from happening at all.
    faults.failAt(host::FileOperation::RemoveFile, 1, EBUSY);
    fs::create_directories(onDriveC("dst"));
    // This case needs two faults in one move, so a second injector is stacked on the first: the
    // outer one fails the rename, the inner one the deletion. The cast selects wrapping; without
    // it the copy constructor would be the better match.
    host::FaultInjectingFileSystem both(static_cast<host::FileSystem&>(faults));
    test_support::ScopedFileSystem scopedBoth(both);
    both.failAt(host::FileOperation::Rename, 1, EXDEV);
    // The code is that of the failed deletion. The copy must be gone as well, or the file would
    // exist under both names.
    EXPECT_EQ(transfs._moveFile(u"C:\\c", u"C:\\dst\\c"), TFS_BUSY);
    EXPECT_EQ(readHostFile(onDriveC("c")), "A");
    EXPECT_FALSE(exists("dst/c"));

    // Both layers are still installed, so each has to be disarmed before the forced moves.
    faults.clear();
    both.clear();
    // The forced move replaces an existing target, which _moveFile refused above, and also works
    // where there is none.
    ASSERT_EQ(transfs._forcemoveFile(u"C:\\c", u"C:\\b"), TFS_OK);
    EXPECT_EQ(readHostFile(onDriveC("b")), "A");
    EXPECT_FALSE(exists("c"));
    ASSERT_EQ(transfs._forcemoveFile(u"C:\\b", u"C:\\fresh"), TFS_OK);
    EXPECT_EQ(readHostFile(onDriveC("fresh")), "A");
}

TEST_F(TransfsTest, DestructionWithoutCommitRollsBack) {
    // Present before the transaction, so the final listing shows that the rollback removes only
    // what was made.
    putFile("keep.txt", "keep");
    {
        Transfs transfs;
        writeAndClose(transfs.CreateFileForWrite(u"C:\\tmp\\work\\t.dat", 0644), "temporary");
        EXPECT_TRUE(exists("tmp/work/t.dat"));
    }
    EXPECT_EQ(listing(), "keep.txt f 644 [keep]\n");
}

TEST_F(TransfsTest, FailingNewestEntryStopsTheRollback) {
    putFile("a", "A", 0644);
    putFile("b", "B", 0644);
    Transfs transfs;
    // Done first on purpose, so its entry is older than the one that will fail.
    ASSERT_EQ(transfs.ChangeMode(u"C:\\a", 0444), TFS_OK);
    ASSERT_EQ(transfs.RemoveFile(u"C:\\b"), TFS_OK);
    const JournalEntry* newest = transfs.undoJournal().get(transfs.undoJournal().count() - 1);
    ASSERT_NE(newest, nullptr);
    // Copied out, because the rollback empties the journal and the log check below still needs the
    // path.
    const std::string backup = narrow(newest->path1);
    // Someone deletes the backup behind our back.
    ASSERT_EQ(host::removeFile(std::string_view(backup)), 0);

    EXPECT_EQ(transfs.Rollback(), TFS_NOENT);
    EXPECT_EQ(transfs.LastError(), TFS_NOENT);
    // The log names the step that failed with its source, its target and code 6, which is
    // TFS_NOENT.
    EXPECT_NE(logText().find("Transfs _forcemoveFile(" + backup + ",C:\\b) failed: 6\r\n"),
              std::string::npos)
        << logText();
    EXPECT_EQ(modeOf("a"), 0444u);  // the older entry was dropped, not played
    EXPECT_EQ(transfs.undoJournal().count(), 0);
    EXPECT_EQ(transfs.commitJournal().count(), 0);
    // With the journals emptied, a repeated rollback succeeds without doing anything, so the mode
    // of a stays at 0444.
    EXPECT_EQ(transfs.Rollback(), TFS_OK);
    EXPECT_EQ(modeOf("a"), 0444u);
}

// A small install: two new files under new directories, one replaced file, one removed
// file, a mode change and a removed directory. Stops at the first failure, as callers do.
bool runTransaction(Transfs& transfs) {
    static const struct {
        const char16_t* path;
        uint32_t mode;
        const char* data;
    } files[] = {
        {u"C:\\new1\\sub\\a.txt", 0644, "alpha"},
        {u"C:\\new2\\b.txt", 0600, "beta"},
        {u"C:\\keep\\replace.txt", 0755, "replacement"},
    };
    for (const auto& f : files) {
        std::unique_ptr<host::File> file = transfs.CreateFileForWrite(f.path, f.mode);
        // Both signs of failure are checked, the null file and the recorded code.
        if (file == nullptr || transfs.LastError() != TFS_OK) {
            return false;
        }
        size_t done = 0;
        const std::string data(f.data);
        // A fault may also land on the write or the close, so both results count as failures of
        // the transaction.
        if (file->write(data.data(), data.size(), done) != 0 || file->close() != 0) {
            return false;
        }
    }
    // The && chain stops at the first failure, so no later operation runs after it.
    return transfs.RemoveFile(u"C:\\keep\\remove.txt") == TFS_OK &&
           transfs.ChangeMode(u"C:\\keep\\mode.txt", 0444) == TFS_OK &&
           transfs.RemoveDir(u"C:\\keep\\empty") == TFS_OK;
}

TEST_F(TransfsTest, EveryFailingCallRollsBackCompletely) {
    // Rebuilds the starting tree from nothing through std::filesystem, so that one pass cannot
    // affect the next. The read-only file and the unusual directory mode make lost modes visible.
    auto prepare = [this] {
        fs::remove_all(root_ + "/drive_c");
        fs::create_directories(root_ + "/drive_c");
        putFile("keep/replace.txt", "original", 0644);
        putFile("keep/remove.txt", "goodbye", 0444);
        putFile("keep/mode.txt", "mode", 0664);
        putDirectory("keep/empty", 0750);
    };
    prepare();
    const std::string before = listing();

    host::FaultInjectingFileSystem faults(host::defaultFileSystem());
    test_support::ScopedFileSystem scoped(faults);
    uint64_t calls = 0;
    {
        Transfs transfs;
        // Only the calls of the transaction itself are to be counted, so the counter starts here
        // and is read before the commit.
        faults.clear();
        ASSERT_TRUE(runTransaction(transfs));
        calls = faults.calls(host::FileOperation::Any);
        ASSERT_EQ(transfs.Commit(), TFS_OK);
    }
    EXPECT_EQ(listing(),
              "keep d 755\n"
              "keep/mode.txt f 444 [mode]\n"
              "keep/replace.txt f 755 [replacement]\n"
              "new1 d 755\n"
              "new1/sub d 755\n"
              "new1/sub/a.txt f 644 [alpha]\n"
              "new2 d 755\n"
              "new2/b.txt f 600 [beta]\n");
    // Guards the sweep below: with a count near zero its loops would pass while testing next to
    // nothing.
    ASSERT_GT(calls, 20u);

    for (int error : {ENOSPC, EIO, EACCES}) {
        // Fails call 1, then call 2, up to the last one counted in the clean run. With the same
        // starting tree, a run makes the same calls until the fault, so each position is reached.
        for (uint64_t nth = 1; nth <= calls; ++nth) {
            prepare();
            Transfs transfs;
            faults.failAt(host::FileOperation::Any, nth, error);
            // Some faults are absorbed (a backup directory made elsewhere); the rollback must
            // hold anyway.
            (void)runTransaction(transfs);
            EXPECT_TRUE(faults.fired()) << nth;
            // Disarmed first, so the rollback itself runs without injected errors.
            faults.clear();
            ASSERT_EQ(transfs.Rollback(), TFS_OK) << "errno " << error << " at call " << nth;
            // ASSERT rather than EXPECT: the first mismatch ends the sweep, and its message gives
            // the error and call number needed to repeat it.
            ASSERT_EQ(listing(), before) << "errno " << error << " at call " << nth;
        }
    }
}

}  // namespace

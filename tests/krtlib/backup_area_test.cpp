// The backup area: the names reserved for it, the directories a transaction makes (one
// per drive, recorded in the journal first) and the ones recovery adopts from a journal.
#include "krtlib/backup_area.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "host/fault_injection.h"
#include "host/paths.h"
#include "host/text_encoding.h"
#include "krtlib/file_operations.h"
#include "krtlib/operation_lock.h"
#include "krtlib/transaction_journal.h"
#include "tests/support/drive_c_test.h"
#include "tests/support/test_root.h"

namespace {

namespace fs = std::filesystem;
using test_support::narrow;
using test_support::readHostFile;

// Each test works on an emulated machine under `root_`, and the expected names are built from that
// machine's temporary directory.
class BackupAreaTest : public test_support::DriveCTest {
  protected:
    void SetUp() override {
        // The base class goes first, so that the temporary directory is looked up with the test's
        // machine already in place.
        DriveCTest::SetUp();
        temporary_ = narrow(host::temporaryDirectory(u""));
    }

    // The entries at the top of drive C:.
    std::vector<std::string> onC() const {
        // The iteration order is unspecified, so callers should not rely on the order of the
        // names.
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(root_ + "/drive_c"))
            names.push_back(entry.path().filename().string());
        return names;
    }

    std::string temporary_;  // the temporary directory, in Windows form
};

TEST_F(BackupAreaTest, ReservesEveryComponentThatStartsLikeABackupDirectory) {
    // The prefix counts at the start of any component, at any depth, and even with nothing after
    // it. In the middle of a name, or without its final hyphen, it reserves nothing.
    static const struct {
        const char* path;
        bool reserved;
    } cases[] = {
        {"C:\\.vxqkrt-transfs-1-2\\x", true},
        {"C:\\app\\.vxqkrt-transfs-", true},
        {"c:/app/.vxqkrt-transfs-9/y", true},
        {"C:.vxqkrt-transfs-9", true},  // the drive is no part of the name
        {".vxqkrt-transfs-x", true},
        {"C:\\app\\x.vxqkrt-transfs-", false},
        {"C:\\app\\.vxqkrt-transfs", false},
        {"C:\\app\\a.txt", false},
        {"", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(BackupArea::IsReserved(host::ansiToWide(c.path)), c.reserved) << c.path;
    }
}

TEST_F(BackupAreaTest, DirectoryNamesLieAtADriveRootOrInTheTemporaryDirectory) {
    // This is narrower than being reserved: the prefix needs a suffix, and the directory must lie
    // directly at a lettered drive's root or directly in the temporary directory. The table is not
    // static because it holds `temporary_`, which belongs to the running test.
    const struct {
        std::string directory;
        bool named;
    } cases[] = {
        {"C:\\.vxqkrt-transfs-1-1", true},
        {"d:/.vxqkrt-transfs-7", true},
        {temporary_ + "\\.vxqkrt-transfs-1-2", true},
        {"C:\\.vxqkrt-transfs-", false},  // the prefix alone
        {"C:\\.vxqkrt-transfs-1..2", false},
        {"C:\\app\\.vxqkrt-transfs-1-1", false},
        {temporary_ + "\\sub\\.vxqkrt-transfs-1-2", false},
        {"1:\\.vxqkrt-transfs-1-1", false},
        {".vxqkrt-transfs-1-1", false},
        {"C:\\other-1-1", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(BackupArea::IsDirectoryName(host::ansiToWide(c.directory)), c.named)
            << c.directory;
    }
}

TEST_F(BackupAreaTest, AdoptedDirectoriesServeTheirDrivesAndHoldNumberedBackups) {
    const std::string onC = "C:\\.vxqkrt-transfs-1-1";
    const std::string inTemporary = temporary_ + "\\.vxqkrt-transfs-1-2";
    BackupArea area;
    area.Adopt(u"Z:\\.vxqkrt-transfs-1-3");  // Z: is the host's root: it serves no path
    area.Adopt(host::ansiToWide(onC));
    area.Adopt(host::ansiToWide(inTemporary));

    // A path on C: gets the directory adopted there, in whatever form the drive is written. D: has
    // none and gets null; it does not fall back to the temporary directory. That directory serves
    // Z: and paths without a drive.
    const struct {
        const char* path;
        const std::string* served;  // null: none
    } finds[] = {
        {"C:\\app\\a", &onC},     {"c:/x", &onC},          {"C:a", &onC},
        {"D:\\x", nullptr},       {"Z:\\x", &inTemporary}, {"\\x", &inTemporary},
        {"rel\\x", &inTemporary},
    };
    for (const auto& f : finds) {
        const std::u16string* found = area.Find(host::ansiToWide(f.path));
        // Whether there is a directory at all is settled first, since both pointers may be null
        // and are dereferenced below.
        ASSERT_EQ(found != nullptr, f.served != nullptr) << f.path;
        if (found != nullptr) {
            EXPECT_EQ(narrow(*found), *f.served) << f.path;
        }
    }

    // A backup is an adopted directory plus one component made of digits only. The directory has
    // to match as a whole: "1-12" begins with the adopted "1-1" but is another directory. The one
    // on Z: counts here although it serves no path.
    const struct {
        std::string backup;
        bool held;
    } holds[] = {
        {onC + "\\12", true},
        {inTemporary + "\\3", true},
        {"Z:\\.vxqkrt-transfs-1-3\\4", true},
        {onC + "\\", false},
        {onC + "\\1a", false},
        {onC + "\\discarded-1", false},
        {onC + "\\1\\2", false},
        {"C:\\.vxqkrt-transfs-1-12\\1", false},
        {"C:\\.vxqkrt-transfs-1-9\\1", false},
    };
    for (const auto& h : holds) {
        EXPECT_EQ(area.Holds(host::ansiToWide(h.backup)), h.held) << h.backup;
    }
}

TEST_F(BackupAreaTest, MakesOneOwnerOnlyDirectoryPerDriveAndRemovesThemAll) {
    BackupArea area;
    std::u16string onC;
    ASSERT_EQ(area.DirectoryFor(u"C:\\app\\a.txt", nullptr, onC), TFS_OK);
    EXPECT_EQ(narrow(onC).rfind("C:\\.vxqkrt-transfs-", 0), 0u) << narrow(onC);
    std::u16string again;
    // Another path on the same drive, with the letter in lower case, must get the existing
    // directory back.
    ASSERT_EQ(area.DirectoryFor(u"c:\\other\\b.txt", nullptr, again), TFS_OK);
    EXPECT_EQ(again, onC);
    std::u16string offDrive;
    // The host's own files are reached through Z:, so this backup directory goes to the temporary
    // directory.
    ASSERT_EQ(area.DirectoryFor(host::ansiToWide("Z:" + root_ + "/a.txt"), nullptr, offDrive),
              TFS_OK);
    EXPECT_EQ(narrow(offDrive).rfind(temporary_ + "\\.vxqkrt-transfs-", 0), 0u) << narrow(offDrive);
    // Without a journal there is nothing to sync.
    EXPECT_TRUE(area.places().empty());

    std::string onHost;
    ASSERT_TRUE(host::toHostPath(onC, onHost));
    // Masking with `all` leaves the nine permission bits, which must equal 0700: nobody but the
    // owner can list or read the backups.
    EXPECT_EQ(fs::status(onHost).permissions() & fs::perms::all, fs::perms::owner_all);
    // One counter numbers the backups of the whole area, so the second name ends in 2 although it
    // is the first in its directory.
    EXPECT_EQ(narrow(area.NewName(onC)), narrow(onC) + "\\1");
    EXPECT_EQ(narrow(area.NewName(offDrive)), narrow(offDrive) + "\\2");

    // What cannot go is told, and forgotten with the rest.
    test_support::writeHostFile(onHost + "/1", "left behind");
    // The file left in the directory on C: keeps that one from being removed. The removal carries
    // on regardless: the temporary directory is empty afterwards and only one failure is reported.
    const std::vector<BackupArea::Failure> failures = area.RemoveDirectories();
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].directory, onC);
    EXPECT_EQ(failures[0].code, TFS_NOTEMPTY);
    EXPECT_TRUE(fs::is_empty(root_ + "/tmp"));
    // The area also forgets the directory it could not remove, so a second removal has nothing to
    // try and reports nothing.
    EXPECT_EQ(area.Find(u"C:\\app\\a.txt"), nullptr);
    EXPECT_TRUE(area.RemoveDirectories().empty());
}

TEST_F(BackupAreaTest, AJournalRecordsEachDirectoryBeforeItIsMade) {
    const OperationLock lock;  // a witness only: the test runs alone
    std::string journalPath;
    {
        TransactionJournal journal(lock);
        BackupArea area;
        std::u16string directory;
        ASSERT_EQ(area.DirectoryFor(u"C:\\app\\a.txt", &journal, directory), TFS_OK);
        // With a journal, the root of the drive that got the new directory is noted as a place to
        // sync.
        EXPECT_EQ(area.places(), std::vector<std::u16string>{u"C:\\"});
        std::u16string path;
        ASSERT_EQ(TransactionJournal::Path(path), 0);
        ASSERT_TRUE(host::toHostPath(path, journalPath));
        bool intact = false;
        // The journal is read back from disk while it is still open, so both records must have
        // been written out by the time DirectoryFor returned.
        const std::vector<JournalRecord> records =
            TransactionJournal::Decode(readHostFile(journalPath), intact);
        EXPECT_TRUE(intact);
        ASSERT_EQ(records.size(), 2u);
        EXPECT_EQ(records[0].type, JournalRecord::Start);
        EXPECT_EQ(records[1].type, JournalRecord::BackupDir);
        EXPECT_EQ(records[1].path, directory);
        // Forgetting the places leaves the directories known to the area; they still have to be
        // removed, which the next call does without a failure.
        area.ForgetPlaces();
        EXPECT_TRUE(area.places().empty());
        EXPECT_TRUE(area.RemoveDirectories().empty());
    }
    // The journal object is gone by now, and removing its file lets the second half begin without
    // old records.
    fs::remove(journalPath);

    // A journal that cannot take the record keeps the directory from being made.
    host::FaultInjectingFileSystem faults(host::defaultFileSystem());
    // The scoped replacement is declared after `faults` and the journal and area after both.
    // Destruction runs in reverse, so each object is gone before what it uses.
    test_support::ScopedFileSystem scoped(faults);
    // The first write fails as if the disk were full, and DirectoryFor must pass that on as
    // TFS_NOSPC.
    faults.failAt(host::FileOperation::Write, 1, ENOSPC);
    TransactionJournal journal(lock);
    BackupArea area;
    std::u16string directory;
    EXPECT_EQ(area.DirectoryFor(u"C:\\app\\a.txt", &journal, directory), TFS_NOSPC);
    EXPECT_TRUE(faults.fired());
    EXPECT_TRUE(onC().empty());
    // The empty drive alone could also mean a directory that was made and taken away again; the
    // call count shows that none was attempted.
    EXPECT_EQ(faults.calls(host::FileOperation::MakeDirectory), 0u);
}

}  // namespace

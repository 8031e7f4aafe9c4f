// The journalled changes as values: each is made by Apply, taken back exactly by its undo
// entry and finished by its commit entry; and each journal step plays one plain operation
// and logs its failure under that operation's name.
#include "krtlib/file_change.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "host/fault_injection.h"
#include "host/file_system.h"
#include "host/text_encoding.h"
#include "krtlib/file_operations.h"
#include "tests/support/drive_c_test.h"
#include "tests/support/test_root.h"
#include "tests/support/tree_state.h"

namespace {

namespace fs = std::filesystem;
using State = std::map<std::string, std::string>;
using test_support::readHostFile;

class FileChangeTest : public test_support::DriveCTest {
  protected:
    // The keys are paths that begin with "drive_c/", which the commit check below relies on to
    // pick out the backups.
    State state() const { return test_support::treeState(root_, {"drive_c"}, {}); }
};

TEST_F(FileChangeTest, EachChangeIsTakenBackByItsUndoAndFinishedByItsCommit) {
    // The modes each change finds: what its undo entry keeps.
    constexpr uint32_t kFile = 0100444;
    // The digits above the permissions are the file type, as in st_mode: 0100000 is a regular file
    // and 0040000 a directory. So 0040750 is a directory with rwxr-x---.
    constexpr uint32_t kDirectory = 0040750;
    // The changes of a case are applied front to back. Where one first makes the target writable,
    // the change after it still carries the original mode, not the writable one, because that is
    // the mode an undo has to bring back.
    const struct {
        const char* what;
        const char* created;  // a file the last change's maker creates itself, before Apply
        std::vector<FileChange> changes;
    } cases[] = {
        {"made directory", nullptr, {FileChange::MadeDirectory(u"C:\\fresh")}},
        {"removed directory",
         nullptr,
         {FileChange::ChangedMode(u"C:\\empty", tfs::kOwnerWrite, kDirectory),
          FileChange::RemovedDirectory(u"C:\\empty", kDirectory)}},
        {"changed mode", nullptr, {FileChange::ChangedMode(u"C:\\file.txt", 0600, kFile)}},
        {"moved aside",
         nullptr,
         {FileChange::ChangedMode(u"C:\\file.txt", tfs::kOwnerWrite, kFile),
          FileChange::MovedAside(u"C:\\file.txt", u"C:\\bk\\1", kFile)}},
        {"tree moved aside",
         nullptr,
         {FileChange::TreeMovedAside(u"C:\\tree", u"C:\\bk\\2", kDirectory)}},
        {"replaced",
         "C:\\file.txt",
         {FileChange::ChangedMode(u"C:\\file.txt", tfs::kOwnerWrite, kFile),
          FileChange::MovedAside(u"C:\\file.txt", u"C:\\bk\\3", kFile),
          FileChange::Created(u"C:\\file.txt")}},
    };
    // The modes given here must agree with kFile and kDirectory: file.txt is 0444, and empty and
    // tree are 0750. The undo entries work from those constants, so a mismatch would leave the
    // tree different from its start.
    putDirectory("bk", 0700);
    putDirectory("empty", 0750);
    putFile("file.txt", "data", 0444);
    putFile("tree/inner/deep.txt", "deep", 0400);
    // tree comes into being as the parent of deep.txt, so its mode is set separately.
    fs::permissions(onDriveC("tree"), static_cast<fs::perms>(0750));
    const State before = state();
    // A spare copy to restart each case from. It has to lie outside what state() covers, since
    // before was taken without it.
    fs::copy(root_ + "/drive_c", hostPath("start"), fs::copy_options::recursive);

    for (const auto& c : cases) {
        // A lambda returning void, as the ASSERT macros need. One that fails leaves the lambda,
        // not the test, and the comparisons after the call still run.
        const auto applyAll = [&] {
            for (const FileChange& change : c.changes) {
                // Compares addresses to recognise the last change. By then the earlier changes
                // have moved the old file aside, so the exclusive create finds the name free; it
                // is closed again before Apply sees it.
                if (c.created != nullptr && &change == &c.changes.back()) {
                    std::unique_ptr<host::File> file;
                    ASSERT_EQ(tfs::createExclusive(host::ansiToWide(c.created), file), TFS_OK);
                    ASSERT_EQ(file->close(), 0);
                }
                ASSERT_EQ(change.Apply(), TFS_OK) << c.what;
            }
        };
        applyAll();
        const State applied = state();
        // Without this, changes that did nothing would pass the undo check below.
        EXPECT_NE(applied, before) << c.what;
        // Undone last to first, because each undo expects the state its change left. In the
        // "replaced" case the new file is dealt with first, then the backup returns to its name,
        // and only then can the mode of file.txt go back to 0444.
        for (auto change = c.changes.rbegin(); change != c.changes.rend(); ++change) {
            ASSERT_EQ(change->undo().Play(), TFS_OK) << c.what;
        }
        EXPECT_EQ(state(), before) << c.what;

        // Committed, the changes stay and only their backups go.
        applyAll();
        for (auto change = c.changes.rbegin(); change != c.changes.rend(); ++change) {
            ASSERT_EQ(change->commit().Play(), TFS_OK) << c.what;
        }
        // What a commit should leave is the applied state minus the entries below bk. The
        // directory bk itself stays, as its key lacks the trailing slash of the prefix.
        State committed = applied;
        for (auto entry = committed.begin(); entry != committed.end();) {
            // rfind with position 0 tests for a prefix. erase returns the entry after the erased
            // one, so the iterator stays valid in both branches.
            entry = entry->first.rfind("drive_c/bk/", 0) == 0 ? committed.erase(entry) : ++entry;
        }
        EXPECT_EQ(state(), committed) << c.what;

        // Back to the start for the next case.
        fs::remove_all(root_ + "/drive_c");
        fs::copy(hostPath("start"), root_ + "/drive_c", fs::copy_options::recursive);
        // Fatal, because a copy that lost a file or a mode would make the following cases fail for
        // reasons of their own.
        ASSERT_EQ(state(), before) << c.what;
    }
}

TEST_F(FileChangeTest, MakingWritableWhatAlreadyIsChangesNothingButIsUndone) {
    putFile("rw.txt", "x", 0644);
    putFile("ro.txt", "x", 0444);
    // No fault is set here; the wrapper only counts calls, starting after the two files were made.
    // It is declared before scoped so that it outlives it.
    host::FaultInjectingFileSystem faults(host::defaultFileSystem());
    test_support::ScopedFileSystem scoped(faults);
    // 0644 already has the owner's write bit, so Apply makes no mode call. The undo is a chmod all
    // the same, while the commit has nothing to do.
    const FileChange unchanged = FileChange::ChangedMode(u"C:\\rw.txt", tfs::kOwnerWrite, 0100644);
    ASSERT_EQ(unchanged.Apply(), TFS_OK);
    EXPECT_EQ(faults.calls(host::FileOperation::ChangeMode), 0u);
    EXPECT_EQ(unchanged.undo().operation, JournalEntry::OpChmod);
    EXPECT_EQ(unchanged.commit().operation, JournalEntry::OpNone);

    const FileChange writable = FileChange::ChangedMode(u"C:\\ro.txt", tfs::kOwnerWrite, 0100444);
    ASSERT_EQ(writable.Apply(), TFS_OK);
    // The count runs on from the first change, so 1 means this Apply made the only call. 0444
    // turns into 0644: the write bit is added and the read bits stay.
    EXPECT_EQ(faults.calls(host::FileOperation::ChangeMode), 1u);
    EXPECT_EQ(fs::status(onDriveC("ro.txt")).permissions() & fs::perms::all,
              static_cast<fs::perms>(0644));
    ASSERT_EQ(writable.undo().Play(), TFS_OK);
    EXPECT_EQ(fs::status(onDriveC("ro.txt")).permissions() & fs::perms::all,
              static_cast<fs::perms>(0444));
}

TEST_F(FileChangeTest, WhatStandsInTheWayOfAnUndo) {
    putFile("a.txt", "old", 0644);
    putFile("tree/t", "t", 0644);
    putDirectory("bk", 0700);
    // A file that took the place of one moved aside is replaced by the backup.
    const FileChange file = FileChange::MovedAside(u"C:\\a.txt", u"C:\\bk\\1", 0100644);
    ASSERT_EQ(file.Apply(), TFS_OK);
    // The newcomer is read-only, which must not keep the backup from replacing it.
    putFile("a.txt", "new", 0444);
    ASSERT_EQ(file.undo().Play(), TFS_OK);
    EXPECT_EQ(readHostFile(onDriveC("a.txt")), "old");
    EXPECT_FALSE(fs::exists(onDriveC("bk/1")));
    // A directory comes back only where nothing stands, and nothing is lost either way.
    const FileChange tree = FileChange::TreeMovedAside(u"C:\\tree", u"C:\\bk\\2", 0040755);
    ASSERT_EQ(tree.Apply(), TFS_OK);
    // An empty directory is the telling case: a plain POSIX rename would replace it, but the undo
    // has to answer TFS_EXISTS and leave both it and the backup alone.
    putDirectory("tree", 0755);
    EXPECT_EQ(tree.undo().Play(), TFS_EXISTS);
    EXPECT_EQ(readHostFile(onDriveC("bk/2/t")), "t");
    EXPECT_TRUE(fs::is_empty(onDriveC("tree")));
    // A backup that is gone fails the undo, which changes nothing.
    ASSERT_EQ(file.Apply(), TFS_OK);
    // The second Apply moved a.txt to bk/1 again, so removing the backup leaves neither of the
    // two.
    fs::remove(onDriveC("bk/1"));
    EXPECT_EQ(file.undo().Play(), TFS_NOENT);
    EXPECT_FALSE(fs::exists(onDriveC("a.txt")));
}

TEST_F(FileChangeTest, StepsPlayOnePlainOperationAndLogItsFailureByItsName) {
    static const struct {
        // A plain integer, so that 99, which is no known operation, can be tried too. It gives
        // TFS_OTHER and, like OpNone, logs nothing.
        int32_t operation;
        const char16_t* path1;
        const char16_t* path2;
        uint32_t savedMode;
        int32_t code;
        // Modes are logged in octal without the file type: a saved 0100644 shows as 644 and
        // 0040750 as 750.
        const char* call;  // as the log names it; null: nothing is logged
    } cases[] = {
        {JournalEntry::OpForceMove, u"C:\\no", u"C:\\x", 0100644, TFS_NOENT,
         "_forcemoveFile(C:\\no,C:\\x)"},
        {JournalEntry::OpRemoveFile, u"C:\\no", u"", 0, TFS_NOENT, "_removeFile(C:\\no)"},
        {JournalEntry::OpChmod, u"C:\\no", u"", 0100644, TFS_NOENT, "_chmod(C:\\no,644)"},
        {JournalEntry::OpRmdir, u"C:\\no", u"", 0, TFS_NOENT, "_rmdir(C:\\no)"},
        {JournalEntry::OpMkdir, u"C:\\no\\d", u"", 0040750, TFS_NOENT, "_mkdir(C:\\no\\d,750)"},
        {JournalEntry::OpRestoreTree, u"C:\\no", u"C:\\x", 0040755, TFS_NOENT,
         "moveTree(C:\\no,C:\\x)"},
        {JournalEntry::OpRemoveTree, u"C:\\no", u"", 0, TFS_NOENT, "_removeTree(C:\\no)"},
        {JournalEntry::OpRemoveTree, u"C:\\plain", u"", 0, TFS_NOTDIR, "_removeTree(C:\\plain)"},
        {JournalEntry::OpNone, u"C:\\no", u"", 0, TFS_OK, nullptr},
        {99, u"C:\\no", u"", 0, TFS_OTHER, nullptr},
    };
    // A file where OpRemoveTree expects a directory, which gives TFS_NOTDIR instead of TFS_NOENT.
    putFile("plain", "p");
    for (const auto& c : cases) {
        const JournalEntry entry{c.operation, c.path1, c.path2, c.savedMode};
        const int32_t code = entry.Play();
        EXPECT_EQ(code, c.code) << c.operation;
        // Measured after Play, so that what is compared is the output of LogFailure alone.
        const size_t logged = logText().size();
        entry.LogFailure(code);
        const std::string added = logText().substr(logged);
        if (c.call == nullptr) {
            EXPECT_EQ(added, "") << c.operation;
        } else {
            // Searched for rather than compared whole, so text that the log puts before the
            // message doesn't matter.
            const std::string line =
                "Transfs " + std::string(c.call) + " failed: " + std::to_string(c.code) + "\r\n";
            EXPECT_NE(added.find(line), std::string::npos) << added;
        }
    }
}

}  // namespace

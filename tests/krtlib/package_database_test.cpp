/*
 * Tests how a PackageDatabase loads, saves and rolls back the installed package headers it keeps
 * in one XML file on the test's drive C. Headers are written as XML text, parsed by headerOf and
 * added to a database, and the result is checked both through the class and by reading the file's
 * bytes on the host. A database saves pending changes when it is destroyed, so the inner blocks
 * decide when a save happens and must keep their place. The second fixture starts from a large
 * saved database and repeats one commit with a failure at each file operation in turn.
 */
#include "krtlib/package_database.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <new>
#include <string>

#include "common/xml_document_builder.h"
#include "host/fault_injection.h"
#include "krtlib/result_codes.h"
#include "tests/support/test_root.h"

namespace {

std::unique_ptr<PackageHeader> headerOf(const std::string& xml) {
    XmlDocumentBuilder builder;
    // EXPECT rather than ASSERT, because the fatal macros of GoogleTest need a function that
    // returns void. A bad test string is therefore reported, and the test goes on with whatever
    // Finish gives.
    EXPECT_EQ(builder.Feed(xml.data(), xml.size()), XML_OK) << xml;
    auto header = std::make_unique<PackageHeader>();
    header->Take(builder.Finish());
    return header;
}

// Forty hex digits in the form of a SHA-1 sum. No file is hashed in these tests; the text is only
// carried into the database and out again.
const char kSum[] = "0123456789abcdef0123456789abcdef01234567";

// The header of package `name` with one installed file, as the installer records it.
std::string installedXml(const std::string& name, const std::string& version,
                         const std::string& file) {
    // The arguments are pasted in unescaped, so a caller passes text that is already valid XML,
    // such as a&amp;b.txt for a&b.txt. There is no white space between the elements, so the line
    // breaks and tabs in a saved file come from the save itself.
    return "<KRTHeader><Name>" + name + "</Name><Version>" + version +
           "</Version><Files><File><Name>" + file + "</Name><SHASum>" + kSum +
           "</SHASum><Mode>100644</Mode></File></Files></KRTHeader>";
}

// `levels` elements, each inside the one before.
std::string nestedElements(int levels) {
    // Grows from the inside out: 0 gives an empty string and 2 gives <X><X></X></X>.
    std::string xml;
    for (int i = 0; i < levels; ++i)
        xml = "<X>" + xml + "</X>";
    return xml;
}

// The path helpers lead to host files, so the tests see what is on disk without going through the
// class under test.
class PackageDatabaseTest : public test_support::MachineTest {
  protected:
    void SetUp() override {
        MachineTest::SetUp();
        // Does nothing if the directory is already there, so it fits whatever the base class
        // prepared.
        std::filesystem::create_directories(onDriveC("WINDOWS"));
    }

    std::string dbPath() const { return onDriveC("WINDOWS/vxqkrt.db"); }
    // The temporary file of a save. It must be gone after a commit that failed.
    std::string newPath() const { return onDriveC("WINDOWS/vxqkrt.db.new"); }
    std::string database() const { return test_support::readHostFile(dbPath()); }
    bool exists(const std::string& path) const { return std::filesystem::exists(path); }
    std::string log() const { return test_support::readHostFile(onDriveC("WINDOWS/vxqkrt.log")); }

    void add(PackageDatabase& db, const std::string& xml) {
        // The parsed header is a temporary that dies with this statement, so the database has to
        // hold the content itself. A failed ASSERT leaves only this helper; the calling test
        // continues.
        ASSERT_EQ(db.AddHeader(*headerOf(xml)), 0) << xml;
    }

    OperationLock lock_;  // a witness only: these tests run alone
};

TEST_F(PackageDatabaseTest, MissingFileIsEmptyAndUnchangedDatabaseWritesNothing) {
    {
        PackageDatabase db(lock_);
        EXPECT_EQ(db.status(), 0);
        EXPECT_EQ(db.Count(), 0);
        EXPECT_FALSE(db.modified());
        EXPECT_EQ(db.Commit(), 0);
    }
    // Checked after the block, so neither the explicit commit nor the destructor may have created
    // a file.
    EXPECT_FALSE(exists(dbPath()));

    {
        PackageDatabase db(lock_);
        add(db, installedXml("pkg", "1.0", "C:\\x"));
        EXPECT_TRUE(db.modified());
        EXPECT_EQ(db.Commit(), 0);
        EXPECT_FALSE(db.modified());
    }
    ASSERT_TRUE(exists(dbPath()));
    const std::string bytes = database();
    // Equal bytes alone would not show a needless save. The inode would change if a new file were
    // renamed into place, and the modification time if the old one were written again.
    struct stat before {};
    ASSERT_EQ(::stat(dbPath().c_str(), &before), 0);

    {
        PackageDatabase db(lock_);
        EXPECT_EQ(db.Count(), 1);
        PackageHeader found;
        // A lookup between load and commit must not count as a change, or the commit would rewrite
        // the file.
        EXPECT_EQ(db.FindByFile(u"C:\\x", found), 0);
        EXPECT_EQ(db.Commit(), 0);
    }
    struct stat after {};
    ASSERT_EQ(::stat(dbPath().c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(database(), bytes);
}

TEST_F(PackageDatabaseTest, FileLayoutIsExact) {
    {
        PackageDatabase db(lock_);
        add(db, installedXml("pkg", "1.0", "C:\\Program Files\\pkg\\a&amp;b.txt"));
        ASSERT_EQ(db.Commit(), 0);
    }
    // The empty std::string makes each + a string concatenation; a literal plus kSum would be two
    // pointers, which does not compile. The expected text has every tag and every value on its own
    // line, one tab per level, with the ampersand escaped again.
    const std::string expected = std::string() +
                                 "<KRTHeaderSet>\n"
                                 "\t<KRTHeader>\n"
                                 "\t\t<Name>\n"
                                 "\t\t\tpkg\n"
                                 "\t\t</Name>\n"
                                 "\t\t<Version>\n"
                                 "\t\t\t1.0\n"
                                 "\t\t</Version>\n"
                                 "\t\t<Files>\n"
                                 "\t\t\t<File>\n"
                                 "\t\t\t\t<Name>\n"
                                 "\t\t\t\t\tC:\\Program Files\\pkg\\a&amp;b.txt\n"
                                 "\t\t\t\t</Name>\n"
                                 "\t\t\t\t<SHASum>\n"
                                 "\t\t\t\t\t" +
                                 kSum +
                                 "\n"
                                 "\t\t\t\t</SHASum>\n"
                                 "\t\t\t\t<Mode>\n"
                                 "\t\t\t\t\t100644\n"
                                 "\t\t\t\t</Mode>\n"
                                 "\t\t\t</File>\n"
                                 "\t\t</Files>\n"
                                 "\t</KRTHeader>\n"
                                 "</KRTHeaderSet>\n";
    EXPECT_EQ(database(), expected);
}

TEST_F(PackageDatabaseTest, LoadThenSaveKeepsUnknownElementsByteForByte) {
    // The elements cover what a save could lose: an unknown nested element between known ones, an
    // escaped character, an empty Files element, an element after Files, two-byte UTF-8 characters
    // and a header with no Files at all.
    const std::string original =
        "<KRTHeaderSet>\n"
        "\t<KRTHeader>\n"
        "\t\t<Name>\n\t\t\tfirst\n\t\t</Name>\n"
        "\t\t<Custom>\n\t\t\t<Deep>\n\t\t\t\tv &lt; w\n\t\t\t</Deep>\n\t\t</Custom>\n"
        "\t\t<Version>\n\t\t\t2.0\n\t\t</Version>\n"
        "\t\t<Files>\n\t\t</Files>\n"
        "\t\t<PostInstall>\n\t\t\tsetup.cmd /q\n\t\t</PostInstall>\n"
        "\t</KRTHeader>\n"
        "\t<KRTHeader>\n"
        "\t\t<Name>\n\t\t\tsecond\n\t\t</Name>\n"
        "\t\t<Version>\n\t\t\t\xC3\xA9t\xC3\xA9\n\t\t</Version>\n"
        "\t</KRTHeader>\n"
        "</KRTHeaderSet>\n";
    test_support::writeHostFile(dbPath(), original);
    {
        PackageDatabase db(lock_);
        ASSERT_EQ(db.status(), 0);
        EXPECT_EQ(db.Count(), 2);
        // A change that leaves the same headers, so that the save rewrites them all.
        add(db, installedXml("passing", "1.0", "C:\\p"));
        ASSERT_EQ(db.RemoveByName(u"passing"), 0);
        ASSERT_EQ(db.Commit(), 0);
    }
    EXPECT_EQ(database(), original);
}

TEST_F(PackageDatabaseTest, ChangesAreSavedByDestructionAndDroppedByRollback) {
    {
        // No Commit here: the save is left to the destructor at the end of the block, and the next
        // block finds the header in the file.
        PackageDatabase db(lock_);
        add(db, installedXml("kept", "1.0", "C:\\k"));
    }
    {
        PackageDatabase db(lock_);
        ASSERT_EQ(db.Count(), 1);
        PackageHeader taken;
        // Both kinds of change are pending, a header taken out and one added, so Rollback has to
        // restore the first and discard the second.
        ASSERT_EQ(db.TakeByName(u"kept", taken), 0);
        add(db, installedXml("dropped", "1.0", "C:\\d"));
        EXPECT_EQ(db.Rollback(), 0);
        EXPECT_FALSE(db.modified());
        EXPECT_EQ(db.Count(), 1);
        PackageHeader found;
        EXPECT_EQ(db.FindByFile(u"C:\\k", found), 0);
        EXPECT_EQ(db.FindByName(u"dropped", found), KRT_ERR_NOTFOUND);
    }
    {
        // Opened afresh to show that the destructor above did not save the changes that were
        // rolled back.
        PackageDatabase db(lock_);
        EXPECT_EQ(db.Count(), 1);
        PackageHeader found;
        EXPECT_EQ(db.FindByName(u"kept", found), 0);
    }
    // An operation left by an exception does not save its half-made changes.
    const std::string before = database();
    // The database lives inside the try block, so unwinding destroys it before the handler is
    // entered, while its added header is still unsaved.
    try {
        PackageDatabase db(lock_);
        add(db, installedXml("half", "1.0", "C:\\h"));
        throw std::bad_alloc();
    } catch (const std::bad_alloc&) {
    }
    EXPECT_EQ(database(), before);
}

// With no file on disk, going back to the saved state means an empty database, and that counts as
// success.
TEST_F(PackageDatabaseTest, RollbackOfNewDatabaseEmptiesIt) {
    PackageDatabase db(lock_);
    add(db, installedXml("pkg", "1.0", "C:\\x"));
    EXPECT_EQ(db.Rollback(), 0);
    EXPECT_EQ(db.Count(), 0);
    PackageHeader found;
    EXPECT_EQ(db.FindByName(u"pkg", found), KRT_ERR_NOTFOUND);
    EXPECT_FALSE(db.modified());
}

TEST_F(PackageDatabaseTest, FailedChangesStillMarkModified) {
    PackageDatabase db(lock_);
    // modified() tells that a change was tried, not that the headers differ from the file.
    EXPECT_EQ(db.RemoveByName(u"absent"), KRT_ERR_NOTFOUND);
    EXPECT_TRUE(db.modified());
}

TEST_F(PackageDatabaseTest, UnreadableDatabaseIsNeverWrittenOver) {
    // An empty file is an error, unlike a missing one, which is an empty database. The nested case
    // is well-formed, but its innermost X is at level 66: the two outer elements and 64 more. In
    // the last two cases the contents are never parsed; they are only the bytes that must survive.
    static const struct {
        const char* what;
        std::string contents;
        int openError;  // injected at the open; 0: none
    } cases[] = {
        {"not XML", "<KRTHeaderSet><KRTHeader>", 0},
        {"empty file", "", 0},
        {"nested too deep",
         "<KRTHeaderSet><KRTHeader><Name>pkg</Name>" + nestedElements(64) +
             "</KRTHeader></KRTHeaderSet>",
         0},
        {"open refused", installedXml("pkg", "1.0", "C:\\x"), EACCES},
        {"open fails", installedXml("pkg", "1.0", "C:\\x"), EIO},
    };
    for (const auto& c : cases) {
        test_support::writeHostFile(dbPath(), c.contents);
        host::FaultInjectingFileSystem faults(host::defaultFileSystem());
        if (c.openError != 0) {
            faults.failAt(host::FileOperation::Open, 1, c.openError);
        }
        {
            // Declared before the database so that it is destroyed after it: the destructor, which
            // could also save, still runs on the fault-injecting file system.
            test_support::ScopedFileSystem scoped(faults);
            PackageDatabase db(lock_);
            EXPECT_EQ(db.status(), KRT_ERR_INTERNAL) << c.what;
            EXPECT_EQ(db.Count(), 0) << c.what;
            add(db, installedXml("new", "1.0", "C:\\n"));
            // A failed load blocks saving even though a header was added in memory. The change
            // stays pending, so modified() remains true.
            EXPECT_EQ(db.Commit(), KRT_ERR_INTERNAL) << c.what;
            EXPECT_TRUE(db.modified()) << c.what;
        }
        EXPECT_EQ(database(), c.contents) << c.what;
        EXPECT_FALSE(exists(newPath())) << c.what;
    }
    EXPECT_NE(log().find(") KRT_ERR_INTERNAL\r\n"), std::string::npos) << log();

    // Once the file reads again, the database works as usual.
    test_support::writeHostFile(
        dbPath(), "<KRTHeaderSet>" + installedXml("pkg", "1.0", "C:\\x") + "</KRTHeaderSet>");
    PackageDatabase db(lock_);
    EXPECT_EQ(db.status(), 0);
    EXPECT_EQ(db.Count(), 1);
}

TEST_F(PackageDatabaseTest, RollbackReadsRepairedFile) {
    test_support::writeHostFile(dbPath(), "garbage");
    PackageDatabase db(lock_);
    ASSERT_EQ(db.status(), KRT_ERR_INTERNAL);
    // Rollback reads the file again, so its result follows the file: an error while the contents
    // are still bad, then 0 once they are valid. That success also clears the status and lets
    // Commit work again.
    EXPECT_EQ(db.Rollback(), KRT_ERR_INTERNAL);
    test_support::writeHostFile(
        dbPath(), "<KRTHeaderSet>" + installedXml("pkg", "1.0", "C:\\x") + "</KRTHeaderSet>");
    EXPECT_EQ(db.Rollback(), 0);
    EXPECT_EQ(db.status(), 0);
    add(db, installedXml("more", "1.0", "C:\\m"));
    EXPECT_EQ(db.Commit(), 0);
    // The first database is still open, so the two headers, one from the repaired file and one
    // added, can only have come from its Commit.
    PackageDatabase reread(lock_);
    EXPECT_EQ(reread.Count(), 2);
}

// A database large enough that its save takes several writes.
class PackageDatabaseFaultTest : public PackageDatabaseTest {
  protected:
    void SetUp() override {
        PackageDatabaseTest::SetUp();
        PackageDatabase db(lock_);
        // 150 packages of 8 files give 1200 File elements. Each takes at least 137 bytes without
        // the tabs and line breaks, so together they exceed 164,000 bytes, above the 131,072
        // asserted below. With writes of up to 64 KB that means at least three.
        for (int i = 0; i < 150; ++i) {
            std::string files;
            for (int f = 0; f < 8; ++f) {
                files += "<File><Name>C:\\Program Files\\package" + std::to_string(i) + "\\file" +
                         std::to_string(f) + ".dll</Name><SHASum>" + kSum +
                         "</SHASum><Mode>100644</Mode></File>";
            }
            add(db, "<KRTHeader><Name>package" + std::to_string(i) +
                        "</Name><Version>1.0</Version><Files>" + files + "</Files></KRTHeader>");
        }
        ASSERT_EQ(db.Commit(), 0);
        original_ = database();
        ASSERT_GT(original_.size(), 2 * 64 * 1024u);
    }

    std::string original_;
};

TEST_F(PackageDatabaseFaultTest, FailedCommitLeavesOldFileAndNoTemporary) {
    // Count the file operations of one commit.
    host::FaultInjectingFileSystem faults(host::defaultFileSystem());
    uint64_t calls = 0;
    uint64_t syncDirectoryCalls = 0;
    {
        PackageDatabase db(lock_);
        PackageHeader taken;
        ASSERT_EQ(db.TakeByName(u"package0", taken), 0);
        // Put in place after the load, so that only the operations of the commit are counted.
        test_support::ScopedFileSystem scoped(faults);
        faults.clear();
        ASSERT_EQ(db.Commit(), 0);
        calls = faults.calls(host::FileOperation::Any);
        syncDirectoryCalls = faults.calls(host::FileOperation::SyncDirectory);
        EXPECT_GE(faults.calls(host::FileOperation::Write), 3u);
        EXPECT_EQ(faults.calls(host::FileOperation::Sync), 1u);
        EXPECT_EQ(faults.calls(host::FileOperation::Rename), 1u);
    }
    // The loop below treats the last call as the directory sync, which holds only if there is
    // exactly one.
    ASSERT_EQ(syncDirectoryCalls, 1u);
    const std::string changed = database();
    ASSERT_NE(changed, original_);

    for (int error : {ENOSPC, EIO}) {
        // If the counted commit made 10 calls, failures at calls 1 to 9 must leave the old file
        // and a failure at call 10 must not matter. The loop relies on failAt counting from the
        // moment it is armed, since the same object has seen the calls of earlier rounds.
        for (uint64_t nth = 1; nth <= calls; ++nth) {
            const std::string input =
                "error " + std::to_string(error) + " at call " + std::to_string(nth);
            // The round before ended with the changed database on disk, so each round puts the
            // original back before loading.
            test_support::writeHostFile(dbPath(), original_);
            PackageDatabase db(lock_);
            ASSERT_EQ(db.status(), 0) << input;
            PackageHeader taken;
            ASSERT_EQ(db.TakeByName(u"package0", taken), 0) << input;
            int code = 0;
            {
                test_support::ScopedFileSystem scoped(faults);
                faults.failAt(host::FileOperation::Any, nth, error);
                code = db.Commit();
                // Without this, a commit that made fewer calls than expected would succeed
                // unharmed and be judged as if the failure had happened.
                ASSERT_TRUE(faults.fired()) << input;
            }
            EXPECT_FALSE(exists(newPath())) << input;
            if (nth == calls) {
                // The directory sync comes after the rename: the new file is in place.
                EXPECT_EQ(code, 0) << input;
                EXPECT_EQ(database(), changed) << input;
                continue;
            }
            EXPECT_EQ(code, KRT_ERR_IO) << input;
            EXPECT_EQ(db.status(), KRT_ERR_IO) << input;
            EXPECT_TRUE(db.modified()) << input;
            EXPECT_EQ(database(), original_) << input;
            // Unlike a failed load, a failed save can be repeated: the same object, with its
            // change still in memory, commits once the ordinary file system is back, and its
            // status returns to 0.
            EXPECT_EQ(db.Commit(), 0) << input;
            EXPECT_EQ(db.status(), 0) << input;
            EXPECT_EQ(database(), changed) << input;
        }
    }
}

TEST_F(PackageDatabaseFaultTest, WriteCutShortLeavesOldFile) {
    host::FaultInjectingFileSystem faults(host::defaultFileSystem());
    PackageDatabase db(lock_);
    PackageHeader taken;
    ASSERT_EQ(db.TakeByName(u"package7", taken), 0);
    {
        test_support::ScopedFileSystem scoped(faults);
        // The second write is in the middle of the save, as the database needs at least three. It
        // leaves 100 bytes behind before it fails, so the temporary file holds a partial block.
        faults.failAt(host::FileOperation::Write, 2, ENOSPC, true);
        faults.writeBeforeFailing(100);
        EXPECT_EQ(db.Commit(), KRT_ERR_IO);
    }
    // These checks run while the database is still open, because its destructor may save the
    // change that is still pending.
    EXPECT_EQ(database(), original_);
    EXPECT_FALSE(exists(newPath()));
    EXPECT_TRUE(db.modified());
}

}  // namespace

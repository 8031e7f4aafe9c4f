#include "host/file_replacement.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <string_view>

#include "host/fault_injection.h"
#include "tests/support/test_root.h"

namespace host {
namespace {

namespace fs = std::filesystem;
using test_support::readHostFile;
using test_support::writeHostFile;

struct stat statOf(const std::string& path) {
    struct stat status {};
    EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
    return status;
}

// Replaces C:\dir\file.dat, on the host drive_c/dir/file.dat, under a umask of 022.
class FileReplacementTest : public test_support::MachineTest {
  protected:
    void SetUp() override {
        MachineTest::SetUp();
        fs::create_directories(onDriveC("dir"));
        previousMask_ = ::umask(022);
    }
    void TearDown() override {
        ::umask(previousMask_);
        MachineTest::TearDown();
    }

    std::string target() const { return onDriveC("dir/file.dat"); }
    std::string fresh() const { return target() + ".new"; }

    // Replaces the file's content with `data`. 0, or the first error.
    static int replace(std::string_view data, uint32_t permissions = 0600,
                       Keep keep = Keep::Nothing) {
        FileReplacement replacement(Durability::None);
        int error = replacement.begin(kPath, permissions, keep);
        if (error == 0)
            error = replacement.write(data);
        return error != 0 ? error : replacement.commit();
    }

    static constexpr const char16_t* kPath = u"C:\\dir\\file.dat";
    FaultInjectingFileSystem faults_{defaultFileSystem()};
    mode_t previousMask_ = 0;
};

TEST_F(FileReplacementTest, WritesTheContentWithThePermissionsNamed) {
    static const struct {
        const char* what;
        int oldMode;  // -1: no file to replace
        uint32_t permissions;
        Keep keep;
        uint32_t expected;
    } cases[] = {
        {"a new private file", -1, 0600, Keep::Nothing, 0600},
        {"a new file, under the umask", -1, 0666, Keep::Nothing, 0644},
        {"the replaced file's mode is dropped", 0644, 0600, Keep::Nothing, 0600},
        {"the replaced file's mode is kept", 0640, 0666, Keep::ModeAndOwner, 0640},
        {"a private file stays private", 0600, 0666, Keep::ModeAndOwner, 0600},
        {"nothing to keep yet", -1, 0666, Keep::ModeAndOwner, 0644},
    };
    for (const auto& c : cases) {
        fs::remove(target());
        std::unique_ptr<File> reader;
        if (c.oldMode >= 0) {
            writeHostFile(target(), "old content");
            fs::permissions(target(), static_cast<fs::perms>(c.oldMode));
            // A reader of the old file keeps reading the old file: it is never written.
            ASSERT_EQ(
                defaultFileSystem().open(target(), OpenMode::readOnly(), Share::DenyNone, reader),
                0);
        }
        ASSERT_EQ(replace("new content", c.permissions, c.keep), 0) << c.what;
        EXPECT_EQ(readHostFile(target()), "new content") << c.what;
        EXPECT_EQ(statOf(target()).st_mode & 07777, c.expected) << c.what;
        EXPECT_FALSE(fs::exists(fresh())) << c.what;
        if (reader) {
            char buffer[32];
            size_t done = 0;
            ASSERT_EQ(reader->read(buffer, sizeof buffer, done), 0);
            EXPECT_EQ(std::string(buffer, done), "old content") << c.what;
        }
    }
}

TEST_F(FileReplacementTest, KeepsTheOwnerAndGroupOfTheReplacedFileWhenAsked) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "giving a file away needs root";
    static const struct {
        Keep keep;
        uid_t user;
        gid_t group;
    } cases[] = {
        {Keep::ModeAndOwner, 1234, 2345},
        {Keep::Nothing, ::geteuid(), ::getegid()},
    };
    for (const auto& c : cases) {
        writeHostFile(target(), "old");
        ASSERT_EQ(::chown(target().c_str(), 1234, 2345), 0);
        ASSERT_EQ(replace("new", 0644, c.keep), 0);
        const struct stat status = statOf(target());
        EXPECT_EQ(status.st_uid, c.user) << static_cast<int>(c.keep);
        EXPECT_EQ(status.st_gid, c.group) << static_cast<int>(c.keep);
    }
}

TEST_F(FileReplacementTest, FlushesWhatTheDurabilityAsks) {
    static const struct {
        Durability durability;
        uint64_t syncs;
        uint64_t directorySyncs;
    } cases[] = {
        {Durability::None, 0, 0},
        {Durability::File, 1, 0},
        {Durability::FileAndDirectory, 1, 1},
    };
    test_support::ScopedFileSystem scoped(faults_);
    for (const auto& c : cases) {
        const int which = static_cast<int>(c.durability);
        faults_.clear();
        FileReplacement replacement(c.durability);
        ASSERT_EQ(replacement.begin(kPath, 0600), 0) << which;
        ASSERT_EQ(replacement.write("data"), 0) << which;
        ASSERT_EQ(replacement.commit(), 0) << which;
        EXPECT_TRUE(replacement.durable()) << which;
        EXPECT_EQ(faults_.calls(FileOperation::Sync), c.syncs) << which;
        EXPECT_EQ(faults_.calls(FileOperation::SyncDirectory), c.directorySyncs) << which;
        EXPECT_EQ(faults_.calls(FileOperation::Rename), 1u) << which;
    }
}

TEST_F(FileReplacementTest, AFailureAtAnyStepLeavesTheOldFileWhole) {
    const auto run = [this](std::string& outcome) {
        FileReplacement replacement(Durability::FileAndDirectory);
        int error = replacement.begin(kPath, 0600);
        if (error == 0)
            error = replacement.write(std::string(100000, 'n'));
        bool left = false;
        if (error == 0) {
            error = replacement.commit();
            // A failed commit clears up at once, not only when the replacement is dropped.
            left = error != 0 && fs::exists(fresh());
        }
        outcome = error != 0              ? "error " + std::to_string(error)
                  : replacement.durable() ? "durable"
                                          : "in place";
        outcome += left ? ", fresh file left" : "";
    };
    writeHostFile(target(), "old");
    uint64_t calls = 0;
    {
        test_support::ScopedFileSystem scoped(faults_);
        faults_.clear();
        std::string outcome;
        run(outcome);
        ASSERT_EQ(outcome, "durable");
        calls = faults_.calls(FileOperation::Any);
    }
    ASSERT_GE(calls, 6u);  // open, write, sync, close, rename, directory sync

    for (int error : {ENOSPC, EIO}) {
        for (uint64_t nth = 1; nth <= calls; ++nth) {
            const std::string input =
                "error " + std::to_string(error) + " at call " + std::to_string(nth);
            writeHostFile(target(), "old");
            std::string outcome;
            {
                test_support::ScopedFileSystem scoped(faults_);
                faults_.failAt(FileOperation::Any, nth, error);
                run(outcome);
                ASSERT_TRUE(faults_.fired()) << input;
            }
            EXPECT_FALSE(fs::exists(fresh())) << input;
            if (nth == calls) {
                // Only the directory could not be flushed: the rename stands.
                EXPECT_EQ(outcome, "in place") << input;
                EXPECT_EQ(readHostFile(target()), std::string(100000, 'n')) << input;
            } else {
                EXPECT_EQ(outcome, "error " + std::to_string(error)) << input;
                EXPECT_EQ(readHostFile(target()), "old") << input;
            }
        }
    }
}

TEST_F(FileReplacementTest, WhatLiesInTheFreshFilesPlaceIsNeverWrittenThrough) {
    const std::string victim = onDriveC("victim");
    static const struct {
        const char* what;
        void (*plant)(const std::string& at, const std::string& victim);
        bool replaced;
    } cases[] = {
        {"a leftover file",
         [](const std::string& at, const std::string&) { writeHostFile(at, "half a file"); }, true},
        {"a link to another file",
         [](const std::string& at, const std::string& victim) { fs::create_symlink(victim, at); },
         true},
        {"a dangling link",
         [](const std::string& at, const std::string& victim) {
             fs::create_symlink(victim + ".missing", at);
         },
         true},
        {"a directory", [](const std::string& at, const std::string&) { fs::create_directory(at); },
         false},
    };
    for (const auto& c : cases) {
        writeHostFile(target(), "old");
        writeHostFile(victim, "victim");
        c.plant(fresh(), victim);
        const int error = replace("new");
        EXPECT_EQ(error == 0, c.replaced) << c.what << ": " << error;
        EXPECT_EQ(readHostFile(target()), c.replaced ? "new" : "old") << c.what;
        EXPECT_EQ(readHostFile(victim), "victim") << c.what;
        EXPECT_FALSE(fs::exists(victim + ".missing")) << c.what;
        EXPECT_EQ(fs::is_directory(fresh()), !c.replaced) << c.what;
        EXPECT_EQ(fs::exists(fs::symlink_status(fresh())), !c.replaced) << c.what;
        fs::remove_all(fresh());
    }
}

TEST_F(FileReplacementTest, OnlyACommitPutsTheNewContentInPlace) {
    // Two files finished before either is put in place: a failure in between costs neither.
    const std::string second = onDriveC("dir/second.dat");
    writeHostFile(target(), "old");
    writeHostFile(second, "old second");
    {
        FileReplacement first(Durability::File);
        FileReplacement other(Durability::File);
        ASSERT_EQ(first.begin(kPath, 0600), 0);
        ASSERT_EQ(first.write("new"), 0);
        ASSERT_EQ(first.finish(), 0);
        EXPECT_EQ(first.write("more"), EBADF);  // finished: nothing more goes in
        ASSERT_EQ(other.begin(u"C:\\dir\\second.dat", 0600), 0);
        ASSERT_EQ(other.write("new second"), 0);
        EXPECT_EQ(readHostFile(target()), "old");
        EXPECT_TRUE(fs::exists(fresh()));
        ASSERT_EQ(first.commit(), 0);
        EXPECT_EQ(readHostFile(target()), "new");
        // `other` is dropped without its commit.
    }
    EXPECT_EQ(readHostFile(second), "old second");
    EXPECT_FALSE(fs::exists(second + ".new"));
    EXPECT_FALSE(fs::exists(fresh()));

    FileReplacement never(Durability::None);
    EXPECT_EQ(never.commit(), EBADF);
    EXPECT_EQ(never.write("x"), EBADF);
}

TEST_F(FileReplacementTest, PathsThatCannotBeReplaced) {
    static const struct {
        const char16_t* path;
        int error;
    } cases[] = {
        {u"C:\\missing\\file.dat", ENOENT},  // the caller makes the directory
        {u"C:\\", EACCES},                   // a drive is never replaced
        {u"\\\\server\\share\\file.dat", ENOENT},
    };
    for (const auto& c : cases) {
        FileReplacement replacement(Durability::None);
        EXPECT_EQ(replacement.begin(c.path, 0600), c.error);
        EXPECT_EQ(replacement.commit(), EBADF);
    }
    EXPECT_FALSE(fs::exists(onDriveC("missing")));
    EXPECT_FALSE(fs::exists(root_ + "/drive_c.new"));
}

TEST_F(FileReplacementTest, HostPathsAreTakenAsTheyAre) {
    // A host path goes to the host as it is (here one outside the drives); its directory
    // is the one flushed.
    const std::string path = hostPath("keys/key.pem");
    fs::create_directories(hostPath("keys"));
    writeHostFile(path, "old key");
    test_support::ScopedFileSystem scoped(faults_);
    FileReplacement replacement(Durability::FileAndDirectory);
    ASSERT_EQ(replacement.beginHostPath(path, 0600), 0);
    ASSERT_EQ(replacement.write("new key"), 0);
    ASSERT_EQ(replacement.commit(), 0);
    EXPECT_TRUE(replacement.durable());
    EXPECT_EQ(faults_.calls(FileOperation::SyncDirectory), 1u);
    EXPECT_EQ(readHostFile(path), "new key");
    EXPECT_EQ(statOf(path).st_mode & 07777, 0600u);
    EXPECT_FALSE(fs::exists(path + ".new"));
}

}  // namespace
}  // namespace host

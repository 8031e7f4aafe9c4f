/*
 * Tests of the INI functions that change a file through its Windows path, then compare the raw
 * bytes on the host or read the values back. A cache sits between the calls and the disk, so a
 * test that wants to know what was really saved calls IniCacheClear before reading. Later tests
 * add rival writers and injected failures, to show that a write merges with what is on disk and
 * that a change which could not be saved is kept.
 */
#include "common/ini_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "common/foundation.h"
#include "host/fault_injection.h"
#include "host/posix/file_system_posix.h"
#include "tests/common/ini_file_fixture.h"
#include "tests/support/test_root.h"

namespace {

using test_support::readHostFile;
using test_support::utf16le;
using test_support::writeHostFile;

// The identity of a host file, to tell whether it was rewritten.
ino_t inodeOf(const std::string& path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 ? status.st_ino : 0;
}

// Names are matched and sorted without regard to case: "Alpha" and "alpha" are one section, and
// first precedes Second although S comes before f in ASCII. Section names are written in lower
// case, while keys keep their spelling.
TEST_F(IniFileTest, WritesSortedUtf16WithByteOrderMarkAndReadsItBack) {
    ASSERT_TRUE(IniWriteString("Zeta", "b", "2", kPath));
    ASSERT_TRUE(IniWriteString("Alpha", "Second", "x y", kPath));
    ASSERT_TRUE(IniWriteString("alpha", "first", " padded", kPath));
    ASSERT_TRUE(IniWriteInt("Zeta", "A", -7, kPath));

    // The blank in front of padded is saved as given and dropped on reading, so the bytes here and
    // the value read below differ.
    std::string expected = "\xFF\xFE" + utf16le(
                                            "[alpha]\r\nfirst= padded\r\nSecond=x y\r\n\r\n"
                                            "[zeta]\r\nA=-7\r\nb=2\r\n\r\n");
    EXPECT_EQ(readHostFile(hostFile()), expected);

    IniCacheClear();  // read back from disk, not from the cache
    EXPECT_EQ(get("ALPHA", "FIRST"), "padded");
    EXPECT_EQ(get("alpha", "second"), "x y");
    EXPECT_EQ(IniGetInt("zeta", "a", 0, kPath), -7);

    // Unicode text survives the round trip in both widths.
    ASSERT_TRUE(IniWriteString(u"Names", u"caf\u00e9", u"\u65e5\u672c", u"C:\\test.ini"));
    IniCacheClear();
    EXPECT_EQ(get("names", "café"), "日本");
}

// Of two equal keys in a section the later wins, but of two sections with the same name the first
// wins and the later is ignored whole. A line without its closing bracket is no header, so Inside
// still belongs to the ignored second net.
TEST_F(IniFileTest, ReadsAnsiFilesByTheLineRules) {
    writeHostFile(hostFile(),
                  "orphan=before any section\r\n"
                  "[Settings]\r\n"
                  "PORT = 80\r\n"
                  "  List =   a;b  \t\r\n"
                  "; comment=1\r\n"
                  "# comment=2\r\n"
                  ": comment=3\r\n"
                  "no equals sign\r\n"
                  "=empty key\r\n"
                  "Twice=first\r\n"
                  "twice=second\r\n"
                  "[ Net ] trailing text\r\n"
                  "Host=one\r\n"
                  "[net]\r\n"
                  "Host=duplicate section\r\n"
                  "Extra=ignored too\r\n"
                  "[broken\r\n"
                  "Inside=still net's duplicate\r\n"
                  "[]\r\n"
                  "[Last]\r\n"
                  "k=v");
    static const struct {
        const char* section;
        const char* key;
        const char* expected;
    } cases[] = {
        {"settings", "Port", "80"},
        {"Settings", "list", "a;b"},
        {"settings", "twice", "second"},
        {"settings", "; comment", "(none)"},
        {"settings", "no equals sign", "(none)"},
        {"settings", "orphan", "(none)"},
        {"net", "host", "one"},
        {"net", "extra", "(none)"},
        {"net", "inside", "(none)"},
        {"last", "k", "v"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(get(c.section, c.key, "(none)"), c.expected) << c.section << "/" << c.key;
    }
    EXPECT_EQ(IniGetInt("settings", "port", 0, kPath), 80);

    std::vector<std::string> items;
    // The result counts characters of the value, not items: "a;b" has 3 and splits into two items.
    EXPECT_EQ(IniGetList("settings", "list", "", items, kPath), 3u);
    EXPECT_EQ(items, (std::vector<std::string>{"a", "b"}));

    // After a write the file is UTF-16, sorted, without comments, one section "net".
    ASSERT_TRUE(IniWriteString("Net", "Added", "1", kPath));
    // Lines the reader skipped are gone after the rewrite. The repeated key takes its later
    // spelling as well as its later value, hence twice and not Twice.
    std::string expected = "\xFF\xFE" + utf16le(
                                            "[last]\r\nk=v\r\n\r\n"
                                            "[net]\r\nAdded=1\r\nHost=one\r\n\r\n"
                                            "[settings]\r\nList=a;b\r\nPORT=80\r\n"
                                            "twice=second\r\n\r\n");
    EXPECT_EQ(readHostFile(hostFile()), expected);
}

TEST_F(IniFileTest, IntegersAndDefaults) {
    // A number is an optional minus and the digits up to the first other character, so "-12x"
    // gives -12. With no digit there, or with a plus sign, the default 99 comes back. Values
    // beyond the range of int stop at its ends: 99999999999 becomes 2147483647.
    static const struct {
        const char* value;
        int expected;
    } cases[] = {
        {"80", 80},
        {"-12x", -12},
        {"+5", 99},
        {"x", 99},
        {"", 99},
        {"-", 99},
        {"-x", 99},
        {"007", 7},
        {"  42", 42},  // leading blanks of a value are not part of it
        {"99999999999", 2147483647},
        {"-99999999999", -2147483647 - 1},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(IniWriteString("n", "v", c.value, kPath));
        EXPECT_EQ(IniGetInt("n", "v", 99, kPath), c.expected) << "'" << c.value << "'";
    }
    EXPECT_EQ(IniGetInt("n", "missing", 5, kPath), 5);
    EXPECT_EQ(get("n", "missing", "  fallback  "), "fallback");
}

// A list of names is a run of zero-terminated strings closed by one more zero. The result leaves
// out that last zero, and a list that had to be cut returns the buffer size minus 2, which leaves
// room for both zeros.
TEST_F(IniFileTest, NameListsCutTheLastNameWhenTheBufferIsShort) {
    ASSERT_TRUE(IniWriteString("gamma", "k", "1", kPath));
    ASSERT_TRUE(IniWriteString("Alpha", "Zed", "1", kPath));
    ASSERT_TRUE(IniWriteString("alpha", "bee", "1", kPath));
    ASSERT_TRUE(IniWriteString("beta", "k", "1", kPath));

    char buffer[64];
    std::fill(std::begin(buffer), std::end(buffer), 'X');
    // The three names with their zeros take 6 + 5 + 6 = 17 bytes, and byte 18 is the closing zero.
    // The X filling proves that the call wrote it.
    EXPECT_EQ(IniGetString(nullptr, nullptr, "", buffer, sizeof buffer, kPath), 17u);
    EXPECT_EQ(std::string(buffer, 18), std::string("alpha\0beta\0gamma\0\0", 18));

    EXPECT_EQ(IniGetString("ALPHA", nullptr, "", buffer, sizeof buffer, kPath), 8u);
    EXPECT_EQ(std::string(buffer, 9), std::string("bee\0Zed\0\0", 9));

    std::fill(std::begin(buffer), std::end(buffer), 'X');
    // 5 bytes less the two zeros leave 3 characters, so alpha is cut to alp.
    EXPECT_EQ(IniGetString(nullptr, nullptr, "", buffer, 5, kPath), 3u);
    EXPECT_EQ(std::string(buffer, 5), std::string("alp\0\0", 5));

    // The first name fills the buffer exactly; the next one does not fit at all.
    std::fill(std::begin(buffer), std::end(buffer), 'X');
    EXPECT_EQ(IniGetString("alpha", nullptr, "", buffer, 5, kPath), 3u);
    EXPECT_EQ(std::string(buffer, 5), std::string("bee\0\0", 5));

    EXPECT_EQ(IniGetString("absent", nullptr, "dflt", buffer, sizeof buffer, kPath), 5u);
    EXPECT_EQ(std::string(buffer, 6), std::string("dflt\0\0", 6));

    std::vector<std::string> names;
    // 16 is the length of the names joined by single separators, 5 + 1 + 4 + 1 + 5. The buffer
    // form also counted a zero after gamma and gave 17.
    EXPECT_EQ(IniGetList(nullptr, nullptr, "", names, kPath), 16u);
    EXPECT_EQ(names, (std::vector<std::string>{"alpha", "beta", "gamma"}));

    EXPECT_EQ(get(nullptr, nullptr), "alpha]beta]gamma");
    EXPECT_EQ(get("alpha", nullptr), "bee=Zed");
}

TEST_F(IniFileTest, WritesOnlyWhenSomethingMayHaveChanged) {
    // A second name keeps each old file alive, so a rewritten file cannot get its
    // identity back.
    auto keepCurrent = [this](const char* name) {
        // The hard link names the same inode as the current file. A write that puts a new file in
        // place leaves the link on the old one, so comparing the two inodes shows whether a
        // rewrite took place.
        ASSERT_EQ(::link(hostFile().c_str(), onDriveC(name).c_str()), 0);
    };
    ASSERT_TRUE(IniWriteString("s", "k", "v", kPath));
    keepCurrent("first");
    ASSERT_TRUE(IniWriteString("s", "k", "v", kPath));  // same value: untouched
    EXPECT_EQ(inodeOf(hostFile()), inodeOf(onDriveC("first")));
    ASSERT_TRUE(IniWriteString("s", "missing", nullptr, kPath));  // missing key: rewritten
    EXPECT_NE(inodeOf(hostFile()), inodeOf(onDriveC("first")));
    keepCurrent("second");
    ASSERT_TRUE(IniWriteString("nosuchsection", "k", nullptr, kPath));  // nothing to do
    ASSERT_TRUE(IniWriteString("nosuchsection", nullptr, nullptr, kPath));
    EXPECT_EQ(inodeOf(hostFile()), inodeOf(onDriveC("second")));
    ASSERT_TRUE(IniWriteString(nullptr, nullptr, nullptr, kPath));  // write out regardless
    EXPECT_NE(inodeOf(hostFile()), inodeOf(onDriveC("second")));

    ASSERT_TRUE(IniWriteString("s", nullptr, nullptr, kPath));  // delete the section
    EXPECT_EQ(readHostFile(hostFile()), "\xFF\xFE");
}

// A write puts a new file in place of the old one, so rights and owner have to be carried over.
// Each round sets them on the host after a first write and checks them after a second.
TEST_F(IniFileTest, AWriteKeepsTheFilesRightsAndOwnerAndIsFlushedWithItsDirectory) {
    const bool root = ::geteuid() == 0;     // only root can give the file away
    const mode_t savedMask = ::umask(022);  // which the rights of the new file pass through
    int value = 0;
    for (uint32_t mode : {0600u, 0640u, 0644u}) {
        // The number goes up for each write, because a write of an unchanged value would leave the
        // file alone and count no calls.
        ASSERT_TRUE(IniWriteInt("s", "k", ++value, kPath));
        ASSERT_EQ(::chmod(hostFile().c_str(), mode), 0);
        if (root) {
            ASSERT_EQ(::chown(hostFile().c_str(), 1234, 2345), 0);
        }
        host::FaultInjectingFileSystem faults(host::defaultFileSystem());
        {
            test_support::ScopedFileSystem installed(faults);
            ASSERT_TRUE(IniWriteInt("s", "k", ++value, kPath));
        }
        EXPECT_EQ(faults.calls(host::FileOperation::Rename), 1u) << mode;
        EXPECT_EQ(faults.calls(host::FileOperation::Sync), 1u) << mode;
        EXPECT_EQ(faults.calls(host::FileOperation::SyncDirectory), 1u) << mode;
        struct stat status {};
        ASSERT_EQ(::stat(hostFile().c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 07777, mode) << mode;
        if (root) {
            EXPECT_EQ(status.st_uid, 1234u) << mode;
            EXPECT_EQ(status.st_gid, 2345u) << mode;
        }
        IniCacheClear();
        EXPECT_EQ(get("s", "k"), std::to_string(value)) << mode;
    }
    ::umask(savedMask);
}

// The parent has the old value in its cache when a child writes, and the child changes its own
// copy of that cache, so the parent can learn of the new value only from the file.
TEST_F(IniFileTest, SeesWhatAnotherProcessWroteEvenWithinOneSecond) {
    ASSERT_TRUE(IniWriteString("s", "k", "mine", kPath));
    EXPECT_EQ(get("s", "k"), "mine");
    for (const char* value : {"theirs", "theirs again"}) {
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0)
            _exit(IniWriteString("s", "k", value, kPath) ? 0 : 1);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        EXPECT_EQ(get("s", "k"), value);
    }
}

// Plays another process that writes the file back (a new file renamed over the old one,
// holding old=1 and theirs=1) at the moment a writer has opened a file but not yet
// locked it.
class RivalWriter : public host::PosixFileSystem {
  public:
    explicit RivalWriter(std::string target) : target_(std::move(target)) {}
    bool wrote = false;

  protected:
    // Acts on the first lock attempt only. A writer that notices the change and opens the file
    // again comes through here once more and must then find it left alone, or it would be
    // overtaken without end.
    void beforeLock(const std::string&) override {
        if (wrote)
            return;
        wrote = true;
        writeHostFile(target_ + ".rival", "[s]\r\nold=1\r\ntheirs=1\r\n");
        // The rename gives the path a new inode. A writer that opened the old file still holds
        // that one, and a lock on it would protect nothing that others see under this name.
        EXPECT_EQ(::rename((target_ + ".rival").c_str(), target_.c_str()), 0);
    }

  private:
    std::string target_;
};

TEST_F(IniFileTest, WriterKeepsWhatAnotherProcessWroteWhileItOpened) {
    for (bool existing : {true, false}) {
        IniCacheClear();
        std::filesystem::remove(hostFile());
        if (existing) {
            ASSERT_TRUE(IniWriteString("s", "old", "1", kPath));
        }
        RivalWriter rival(hostFile());
        {
            test_support::ScopedFileSystem installed(rival);
            EXPECT_TRUE(IniWriteString("s", "mine", "1", kPath)) << existing;
        }
        EXPECT_TRUE(rival.wrote) << existing;
        IniCacheClear();
        for (const char* key : {"old", "theirs", "mine"})
            EXPECT_EQ(get("s", key), "1") << key << " existing " << existing;
    }
}

TEST_F(IniFileTest, WriterNoticesAChangeThatKeptTheStamp) {
    // As when a file is written twice within one tick of the clock and the second one
    // gets the inode of the first back: same inode, same time, other content.
    ASSERT_TRUE(IniWriteString("s", "old", "1", kPath));
    struct stat before {};
    ASSERT_EQ(::stat(hostFile().c_str(), &before), 0);
    // The file shrinks from 30 bytes of UTF-16 to 22 plain ones, so inode and times will agree
    // with the earlier state but the size does not. A writer going by the stamp alone would save
    // its cached keys and lose theirs.
    writeHostFile(hostFile(), "[s]\r\nold=1\r\ntheirs=1\r\n");  // in place
    ASSERT_EQ(inodeOf(hostFile()), before.st_ino);
    const timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, hostFile().c_str(), times, 0), 0);

    ASSERT_TRUE(IniWriteString("s", "mine", "1", kPath));
    IniCacheClear();
    for (const char* key : {"old", "theirs", "mine"})
        EXPECT_EQ(get("s", key), "1") << key;
}

TEST_F(IniFileTest, ProcessesAddingKeysToAMissingFileLoseNone) {
    constexpr int kProcesses = 8;
    constexpr int kKeys = 10;
    auto keyName = [](int process, int key) {
        return "p" + std::to_string(process) + "k" + std::to_string(key);
    };
    // The children start together once the gate closes, so the first writers race.
    int gate[2];
    // Nothing is sent through the pipe: read returns at end of file, which comes when the last
    // write end is closed. Each child therefore closes its own copy first; one left open would
    // keep them waiting.
    ASSERT_EQ(::pipe(gate), 0);
    std::vector<pid_t> children;
    for (int p = 0; p < kProcesses; ++p) {
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(gate[1]);
            char byte;
            (void)!::read(gate[0], &byte, 1);
            // The call stands in front of "&& ok" so that a failed write does not skip the keys
            // after it.
            bool ok = true;
            for (int k = 0; k < kKeys; ++k)
                ok = IniWriteString("s", keyName(p, k).c_str(), "1", kPath) && ok;
            _exit(ok ? 0 : 1);
        }
        children.push_back(child);
    }
    ::close(gate[0]);
    ::close(gate[1]);
    for (pid_t child : children) {
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    // The parent has not written to this file, so the list shows what the children saved: 8 times
    // 10 distinct names.
    std::vector<std::string> keys;
    IniGetList("s", nullptr, "", keys, kPath);
    EXPECT_EQ(keys.size(), size_t{kProcesses * kKeys});
    for (int p = 0; p < kProcesses; ++p) {
        for (int k = 0; k < kKeys; ++k)
            EXPECT_EQ(get("s", keyName(p, k).c_str()), "1") << keyName(p, k);
    }
}

TEST_F(IniFileTest, FailedWriteKeepsTheChangeInTheCache) {
    // A file where the directory should be: the INI file cannot be written.
    writeHostFile(onDriveC("blocked"), "not a directory");
    const char* path = "C:\\blocked\\test.ini";
    EXPECT_FALSE(IniWriteString("s", "k", "v", path));
    std::string value;
    IniGetString("s", "k", "", value, path);
    EXPECT_EQ(value, "v");

    // A disk that is full while a new file is written: nothing appears on disk, the
    // change stays in the cache, and a later write saves it with the next change.
    host::FaultInjectingFileSystem faults(host::defaultFileSystem());
    {
        test_support::ScopedFileSystem installed(faults);
        faults.failAt(host::FileOperation::Write, 1, ENOSPC);
        EXPECT_FALSE(IniWriteString("s", "first", "1", kPath));
        EXPECT_TRUE(faults.fired());
    }
    EXPECT_FALSE(std::filesystem::exists(hostFile()));
    EXPECT_FALSE(std::filesystem::exists(hostFile() + ".new"));
    EXPECT_FALSE(std::filesystem::exists(hostFile() + ".lck"));
    EXPECT_EQ(get("s", "first"), "1");
    ASSERT_TRUE(IniWriteString("s", "second", "2", kPath));
    IniCacheClear();
    EXPECT_EQ(get("s", "first"), "1");
    EXPECT_EQ(get("s", "second"), "2");
}

// Starts and stops are counted, and the cache goes with the last stop. The path cannot be written,
// so the value lives in the cache alone and its loss shows when the cache was dropped.
TEST_F(IniFileTest, LastFoundationStopDropsTheCache) {
    writeHostFile(onDriveC("blocked"), "not a directory");
    const char* path = "C:\\blocked\\test.ini";
    auto cached = [path] {
        std::string value;
        IniGetString("s", "k", "", value, path);
        return value;
    };
    ASSERT_EQ(FoundationStart(), 0);
    ASSERT_EQ(FoundationStart(), 0);
    EXPECT_FALSE(IniWriteString("s", "k", "unsaved", path));
    EXPECT_EQ(FoundationStop(), 0);
    EXPECT_EQ(cached(), "unsaved");  // one use is still held
    EXPECT_EQ(FoundationStop(), 0);
    EXPECT_EQ(cached(), "");
    EXPECT_EQ(FoundationStop(), -1);  // more stops than starts
}

TEST_F(IniFileTest, UnreadableFileIsNeverOverwritten) {
    ASSERT_TRUE(IniWriteString("s", "keep", "me", kPath));
    const std::string before = readHostFile(hostFile());
    IniCacheClear();
    host::FaultInjectingFileSystem faults(host::defaultFileSystem());
    {
        test_support::ScopedFileSystem installed(faults);
        faults.failAt(host::FileOperation::Read, 1, EIO, true);
        EXPECT_EQ(get("s", "keep", "default"), "default");
        // Writing replaces the whole file, so going ahead without its old content would wipe out
        // keep. The call has to fail instead.
        EXPECT_FALSE(IniWriteString("s", "new", "x", kPath));
    }
    EXPECT_EQ(readHostFile(hostFile()), before);
    // Once the file reads again, nothing of it has been lost.
    ASSERT_TRUE(IniWriteString("s", "new", "x", kPath));
    EXPECT_EQ(get("s", "keep"), "me");
    EXPECT_EQ(get("s", "new"), "x");
}

TEST_F(IniFileTest, LongestPathsWork) {
    // A Windows path of the full 259 characters.
    std::string directory = "C:\\" + std::string(200, 'd');
    // The directory has 3 + 200 characters; a backslash and a name of 55 bring the path to 259.
    // The test does not create the directory, so the write has to.
    std::string path = directory + "\\" + std::string(259 - directory.size() - 1, 'f');
    ASSERT_EQ(path.size(), 259u);
    ASSERT_TRUE(IniWriteString("s", "k", "long", path.c_str()));
    IniCacheClear();
    std::string value;
    IniGetString("s", "k", "", value, path.c_str());
    EXPECT_EQ(value, "long");
}

// With an empty or null path the defaults do not come into play: the string call gives 0
// characters instead of d, and the integer call 0 instead of 5.
TEST_F(IniFileTest, EmptyPathDoesNothing) {
    char buffer[8] = "xyz";
    EXPECT_EQ(IniGetString("s", "k", "d", buffer, sizeof buffer, ""), 0u);
    EXPECT_FALSE(IniWriteString("s", "k", "v", ""));
    EXPECT_EQ(IniGetInt("s", "k", 5, nullptr), 0);
}

// A single value needs room for one closing zero, not the two of a list, so 4 bytes hold 3
// characters. The result does not count the zero.
TEST_F(IniFileTest, ValueIsCutToTheBuffer) {
    ASSERT_TRUE(IniWriteString("s", "k", "abcdef", kPath));
    char buffer[4];
    EXPECT_EQ(IniGetString("s", "k", "", buffer, sizeof buffer, kPath), 3u);
    EXPECT_STREQ(buffer, "abc");
}

}  // namespace

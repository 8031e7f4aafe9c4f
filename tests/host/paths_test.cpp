/*
 * Checks the translation of path spellings between Windows and host form in both directions, and
 * the directory queries that return Windows paths or depend on the environment. Most tests walk a
 * table whose leading "@" is replaced by the root before use, so expectations hold wherever that
 * root lies. Variables are changed through environment_ before the call under test, and the code
 * has to notice such a change on its next call. Several tests convert a result back with
 * toHostPath, which ties the two directions together.
 */
#include "host/paths.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "host/text_encoding.h"
#include "tests/support/test_root.h"

namespace host {
namespace {

using test_support::TestRoot;

class PathsTest : public TestRoot {
  protected:
    // Follows symbolic links, and gives false for a missing path as well as for one that is not a
    // directory.
    bool isDirectory(const std::string& path) {
        struct stat info {};
        return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
    }
};

// A drive letter of either case selects a lower-case drive_ directory under the root, and even
// "C:a" without a slash starts at the top of the drive. Drive Z: is the host's own root, so
// "Z:\\a\\b" gives "/a/b" while "Z:a\\b" stays relative as "a/b". Runs of separators shrink to
// one. A trailing separator survives after a name, as in "/drive_c/a/b/", but is dropped when only
// the drive is left.
TEST_F(PathsTest, MapsWindowsPathsToHost) {
    // "@" stands for the root of the emulated machine.
    static const struct {
        const char* windows;
        const char* host;
    } cases[] = {
        {"C:\\a\\b", "@/drive_c/a/b"},
        {"c:/a/b", "@/drive_c/a/b"},
        {"D:\\Program Files\\x.exe", "@/drive_d/Program Files/x.exe"},
        {"C:a", "@/drive_c/a"},
        {"C:", "@/drive_c"},
        {"C:\\", "@/drive_c"},
        {"C:\\\\a//b\\", "@/drive_c/a/b/"},
        {"c:\\a/\\b", "@/drive_c/a/b"},
        {"Z:\\a\\b", "/a/b"},
        {"z:/", "/"},
        {"Z:a\\b", "a/b"},
        {"\\a\\b", "/a/b"},
        {"/etc//passwd", "/etc/passwd"},
        {"\\", "/"},
        {"a\\b", "a/b"},
        {"a\\\\b//c", "a/b/c"},
        {"x:y", "@/drive_x/y"},
        // "." and ".." resolve on the Windows path and never climb out of a drive.
        {"C:\\a\\..\\b", "@/drive_c/b"},
        {"C:\\..\\..\\etc", "@/drive_c/etc"},
        {"C:..\\x", "@/drive_c/x"},
        {"C:\\a\\.\\b", "@/drive_c/a/b"},
        {"C:\\a\\b\\..\\", "@/drive_c/a/"},
        {"C:\\a\\..\\", "@/drive_c"},
        {"D:\\x\\..\\..", "@/drive_d"},
        {"Z:\\a\\..\\..", "/"},
        {"\\..\\etc\\.", "/etc"},
        {"a\\..\\..\\b", "../b"},
        {"..\\..\\x\\", "../../x/"},
        {"Z:a\\..\\..", ".."},
        {".\\a", "a"},
        {"a\\..", "."},
        {"a..\\.b", "a../.b"},
    };
    for (const auto& c : cases) {
        std::string expected = c.host;
        if (expected[0] == '@') {
            expected = root_ + expected.substr(1);
        }
        // The narrow and wide overloads must agree on each row. Each has its own output string, so
        // a wide call that wrote nothing could not pass on the narrow result.
        std::string narrow;
        ASSERT_TRUE(toHostPath(std::string_view(c.windows), narrow)) << c.windows;
        EXPECT_EQ(narrow, expected) << c.windows;
        std::string wide;
        ASSERT_TRUE(toHostPath(ansiToWide(c.windows), wide)) << c.windows;
        EXPECT_EQ(wide, expected) << c.windows;
    }
}

// The answer is taken after "." and ".." are resolved: "D:\\a\\.." is a drive root and "D:\\a" is
// not. Z: does not count as one, even when the path is just "Z:\\".
TEST_F(PathsTest, TellsDriveRootsApart) {
    static const struct {
        const char* windows;
        bool driveRoot;
    } cases[] = {
        {"D:", true},  {"D:\\", true}, {"d:/", true},    {"D:\\a\\..", true}, {"D:..", true},
        {"C:", true},  {"y:\\", true}, {"D:\\a", false}, {"D:a", false},      {"Z:\\", false},
        {"Z:", false}, {"\\", false},  {"..", false},    {"a\\..", false},
    };
    for (const auto& c : cases) {
        std::string hostPath;
        // Starts as the opposite of the expected answer, so a call that leaves the flag unwritten
        // fails the check.
        bool driveRoot = !c.driveRoot;
        ASSERT_TRUE(toHostPath(std::string_view(c.windows), hostPath, driveRoot)) << c.windows;
        EXPECT_EQ(driveRoot, c.driveRoot) << c.windows;
        // The first call has overwritten the flag, so it is inverted again for the wide overload.
        driveRoot = !c.driveRoot;
        ASSERT_TRUE(toHostPath(ansiToWide(c.windows), hostPath, driveRoot)) << c.windows;
        EXPECT_EQ(driveRoot, c.driveRoot) << c.windows;
    }
    // Converting a path on these drives must leave no directory behind.
    EXPECT_FALSE(isDirectory(root_ + "/drive_d"));
    EXPECT_FALSE(isDirectory(root_ + "/drive_y"));
}

// Two leading separators in any mix of slashes name a network share, which has no place on the
// host, and a colon after a digit or "?" names no drive. Refusal is reported through the return
// value.
TEST_F(PathsTest, RefusesPathsWithoutHostForm) {
    static const char* const cases[] = {"\\\\server\\share\\f", "//server/share", "\\/x", "1:\\a",
                                        "?:a"};
    for (const char* c : cases) {
        std::string hostPath;
        EXPECT_FALSE(toHostPath(std::string_view(c), hostPath)) << c;
    }
}

// Results are only compared with each other, so the tests do not fix what a comparable path looks
// like.
TEST_F(PathsTest, ComparablePathsAgreeOnEverySpellingOfAFile) {
    // "@" stands for the root of the emulated machine in Z: form.
    static const struct {
        const char* first;
        const char* second;
        bool same;
    } cases[] = {
        {"C:\\Shared\\x.txt", "c:\\Shared\\x.txt", true},
        {"C:\\Shared\\x.txt", "C:\\Shared\\.\\x.txt", true},
        {"C:\\Shared\\x.txt", "C:\\.\\Shared\\x.txt", true},
        {"C:\\Shared\\x.txt", "C:/Shared//x.txt", true},
        {"C:\\Shared\\x.txt", "C:\\Shared\\sub\\..\\x.txt", true},
        {"C:\\Shared", "C:\\Shared\\", true},
        {"C:\\Shared\\x.txt", "@/drive_c/Shared/x.txt", true},
        // File names on the host are case-sensitive.
        {"C:\\Shared\\x.txt", "C:\\Shared\\X.txt", false},
        {"C:\\Shared\\x.txt", "D:\\Shared\\x.txt", false},
        // Without a host form a path stands for itself.
        {"\\\\server\\share\\x", "\\\\server\\share\\y", false},
    };
    // The Z: prefix makes "@/drive_c/Shared/x.txt" reach the file through the host root, a second
    // route to what C: names directly.
    auto expand = [this](std::string path) {
        return path[0] == '@' ? "Z:" + root_ + path.substr(1) : path;
    };
    for (const auto& c : cases) {
        // The share row guards against giving all paths without a host form the same result, which
        // would make unrelated files look equal.
        EXPECT_EQ(comparablePath(ansiToWide(expand(c.first))) ==
                      comparablePath(ansiToWide(expand(c.second))),
                  c.same)
            << c.first << " " << c.second;
    }
}

TEST_F(PathsTest, CreatesOnlyDriveCOnFirstUse) {
    EXPECT_FALSE(isDirectory(root_ + "/drive_c"));
    std::string hostPath;
    // The D: path is converted before the C: path, so a drive directory appearing here could not
    // be blamed on the later call.
    ASSERT_TRUE(toHostPath(std::string_view("D:\\x"), hostPath));
    EXPECT_FALSE(isDirectory(root_ + "/drive_d"));
    ASSERT_TRUE(toHostPath(std::string_view("c:\\WINDOWS\\x"), hostPath));
    EXPECT_TRUE(isDirectory(root_ + "/drive_c"));
    // Only the drive directory is made; the components below it are left to whoever creates the
    // file.
    EXPECT_FALSE(isDirectory(root_ + "/drive_c/WINDOWS"));
}

TEST_F(PathsTest, CreatesDriveCWithMissingParents) {
    // The value ends in a slash and names two levels that the test does not create. The result
    // must still have a single slash before drive_c, and the missing levels must be made along
    // with it.
    environment_.set("VXQKRT_ROOT", root_ + "/new/machine/");
    std::string hostPath;
    ASSERT_TRUE(toHostPath(std::string_view("C:\\f"), hostPath));
    EXPECT_EQ(hostPath, root_ + "/new/machine/drive_c/f");
    EXPECT_TRUE(isDirectory(root_ + "/new/machine/drive_c"));
}

// VXQKRT_ROOT takes precedence. Without it the location depends on the user.
TEST_F(PathsTest, RootDirectoryFollowsEnvironment) {
    EXPECT_EQ(rootDirectory(), root_);
    environment_.set("VXQKRT_ROOT", root_ + "/other");
    EXPECT_EQ(rootDirectory(), root_ + "/other");
    environment_.unset("VXQKRT_ROOT");
    environment_.set("HOME", "/home/someone");
    // The expected value follows the effective user running the tests: for the superuser HOME has
    // no influence.
    EXPECT_EQ(rootDirectory(),
              ::geteuid() == 0 ? "/var/lib/vxqkrt" : "/home/someone/.local/share/vxqkrt");
}

// Paths below a drive directory get that drive's upper-case letter, other absolute paths go to Z:,
// and relative ones stay without a drive. Dots are resolved on the host path before the drive is
// picked, so "drive_c/x/../../drive_d/./y" leaves drive_c and ends as "D:\\y".
TEST_F(PathsTest, MapsHostPathsToWindows) {
    static const struct {
        const char* host;
        const char16_t* windows;
    } cases[] = {
        {"@/drive_c/a/b", u"C:\\a\\b"},
        {"@//drive_c//a/", u"C:\\a\\"},
        {"@/drive_d", u"D:\\"},
        {"@/drive_y/x", u"Y:\\x"},
        {"/etc/passwd", u"Z:\\etc\\passwd"},
        {"/", u"Z:\\"},
        {"a/b//c", u"a\\b\\c"},
        {"@/drive_c/x/../../drive_d/./y", u"D:\\y"},
        {"/a/../../b", u"Z:\\b"},
        {"a/../../b", u"..\\b"},
    };
    for (const auto& c : cases) {
        std::string hostPath = c.host;
        if (hostPath[0] == '@') {
            hostPath = root_ + hostPath.substr(1);
        }
        EXPECT_EQ(toWindowsPath(hostPath), c.windows) << hostPath;
    }
}

TEST_F(PathsTest, ReverseMappingKeepsOtherDirectoriesOfTheRootOnZ) {
    // Drive Z is the host root itself, so its directory under the root is no drive.
    for (const char* name : {"/drive_z/a", "/drive_cx/a", "/drive_C/a", "/other"}) {
        // A mere prefix match would take "drive_cx" for drive C:, and ignoring case would turn
        // "drive_C" into a path that maps back to the different directory "drive_c".
        const std::string hostPath = root_ + name;
        const std::u16string windows = toWindowsPath(hostPath);
        EXPECT_EQ(windows.substr(0, 3), u"Z:\\") << hostPath;
        std::string back;
        // The round trip must return exactly the starting path, otherwise the Windows name would
        // refer to another file.
        ASSERT_TRUE(toHostPath(windows, back)) << hostPath;
        EXPECT_EQ(back, hostPath);
    }
}

TEST_F(PathsTest, ReverseMappingSeesThroughLinkedRoot) {
    const std::string link = root_ + "/link";
    ASSERT_EQ(::mkdir((root_ + "/real").c_str(), 0777), 0);
    ASSERT_EQ(::symlink((root_ + "/real").c_str(), link.c_str()), 0);
    environment_.set("VXQKRT_ROOT", link);
    char resolved[PATH_MAX];
    // Resolving the link also resolves any links above it, so the test works when root_ itself
    // lies below one. Both the resolved and the linked spelling must be recognised as drive C:.
    ASSERT_NE(::realpath(link.c_str(), resolved), nullptr);
    EXPECT_EQ(toWindowsPath(std::string(resolved) + "/drive_c/f"), u"C:\\f");
    EXPECT_EQ(toWindowsPath(link + "/drive_c/f"), u"C:\\f");
}

TEST_F(PathsTest, WindowsDirectory) {
    // A value inherited from the caller's environment would hide the default.
    environment_.unset("WINDIR");
    EXPECT_EQ(windowsDirectory(), u"C:\\WINDOWS");
    static const struct {
        const char* windir;
        const char16_t* expected;
    } cases[] = {
        {"/x/y", u"Z:\\x\\y"},
        {"D:\\WINNT", u"D:\\WINNT"},
        {"c:/windows", u"c:/windows"},
        {"@/drive_c/W", u"C:\\W"},
    };
    // A host path in WINDIR is translated, while a value that already has a drive letter comes
    // back untouched, keeping its case and slashes as in "c:/windows".
    for (const auto& c : cases) {
        std::string value = c.windir;
        if (value[0] == '@') {
            value = root_ + value.substr(1);
        }
        environment_.set("WINDIR", value);
        EXPECT_EQ(windowsDirectory(), c.expected) << value;
    }
}

TEST_F(PathsTest, ModuleFileNameNamesThisExecutable) {
    const std::u16string name = moduleFileName();
    ASSERT_GE(name.size(), 3u);
    // Ten units are the backslash and the nine letters of the test binary's name, so renaming that
    // binary breaks this check.
    EXPECT_EQ(name.substr(name.size() - 10), u"\\host_test");
    std::string hostPath;
    ASSERT_TRUE(toHostPath(name, hostPath));
    EXPECT_EQ(::access(hostPath.c_str(), X_OK), 0) << hostPath;
}

TEST_F(PathsTest, CurrentDirectoryMapsBackToWorkingDirectory) {
    char cwd[PATH_MAX];
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    std::string hostPath;
    // The directory the tests run from is not known in advance, so the result is mapped back and
    // compared instead of being matched against fixed Windows text.
    ASSERT_TRUE(toHostPath(currentDirectory(), hostPath));
    EXPECT_EQ(hostPath, cwd);
}

TEST_F(PathsTest, TemporaryDirectoryPrefersTmpThenTmpdirThenPreferred) {
    const std::string tmp = root_ + "/tmp1";
    const std::string tmpdir = root_ + "/tmp2";
    ASSERT_EQ(::mkdir(tmp.c_str(), 0777), 0);
    ASSERT_EQ(::mkdir(tmpdir.c_str(), 0777), 0);
    // Converting a D: path does not create its drive directory, so the test has to make it.
    ASSERT_EQ(::mkdir((root_ + "/drive_d").c_str(), 0777), 0);
    ASSERT_EQ(::mkdir((root_ + "/drive_d/T").c_str(), 0777), 0);
    // "-" leaves the variable unset.
    static const struct {
        const char* tmp;
        const char* tmpdir;
        const char16_t* preferred;
        const char* expected;  // host path
    } cases[] = {
        {"@/tmp1", "@/tmp2", u"D:\\T", "@/tmp1"}, {"@/missing", "@/tmp2", u"D:\\T", "@/tmp2"},
        {"-", "@/tmp2", u"D:\\T", "@/tmp2"},      {"", "@/missing", u"D:\\T", "@/drive_d/T"},
        {"-", "-", u"D:\\T", "@/drive_d/T"},      {"D:\\T", "-", u"", "@/drive_d/T"},
        {"-", "-", u"D:\\missing", "/tmp"},       {"-", "-", u"", "/tmp"},
        {"@/tmp1/file", "-", u"", "/tmp"},
    };
    // An empty value passes through unchanged, since index 0 of an empty std::string reads as a
    // null character.
    auto resolve = [&](const char* text) {
        std::string value = text;
        return value[0] == '@' ? root_ + value.substr(1) : value;
    };
    // A failed creat gives -1, which close rejects, so one check covers both calls. The regular
    // file serves the last row: a candidate that exists but is no directory is skipped.
    ASSERT_EQ(::close(::creat((tmp + "/file").c_str(), 0666)), 0);
    for (const auto& c : cases) {
        // Both variables are set or unset on each row, so nothing carries over from the row
        // before.
        for (const auto& [name, value] : {std::pair{"TMP", c.tmp}, std::pair{"TMPDIR", c.tmpdir}}) {
            if (std::string(value) == "-") {
                environment_.unset(name);
            } else {
                environment_.set(name, resolve(value));
            }
        }
        // The expected host path is converted because the function answers in Windows form, even
        // for the final fallback "/tmp".
        EXPECT_EQ(temporaryDirectory(c.preferred), toWindowsPath(resolve(c.expected)))
            << c.tmp << " " << c.tmpdir << " " << wideToAnsi(c.preferred);
    }
}

}  // namespace
}  // namespace host

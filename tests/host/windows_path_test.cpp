/*
 * Runs tables of literal paths through functions that split, compare and resolve Windows paths as
 * plain text, without a fixture or any file access. Where a function takes both character widths,
 * the narrow literal is used directly and its widened copy goes to the other overload, so both
 * must agree. The tests build up from single characters through drives, parents and components to
 * the resolution of "." and "..", and end with full paths. Each failure message carries the row's
 * input.
 */
#include "host/windows_path.h"

#include <gtest/gtest.h>

#include <string>

#include "host/text_encoding.h"

namespace host::windows_path {
namespace {

TEST(WindowsPathTest, SeparatorsAndDriveLetters) {
    // '@', '[', '`' and '{' are the ASCII neighbours of the two letter ranges, so a bound that is
    // off by one shows up here.
    static const struct {
        char c;
        bool separator;
        bool letter;
        char lower;
        char upper;
    } cases[] = {
        {'\\', true, false, '\\', '\\'}, {'/', true, false, '/', '/'},
        {':', false, false, ':', ':'},   {'a', false, true, 'a', 'A'},
        {'Z', false, true, 'z', 'Z'},    {'1', false, false, '1', '1'},
        {'@', false, false, '@', '@'},   {'[', false, false, '[', '['},
        {'`', false, false, '`', '`'},   {'{', false, false, '{', '{'},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(isSeparator(c.c), c.separator) << c.c;
        EXPECT_EQ(isSeparator(char16_t(c.c)), c.separator) << c.c;
        EXPECT_EQ(isLetter(c.c), c.letter) << c.c;
        EXPECT_EQ(isLetter(char16_t(c.c)), c.letter) << c.c;
        EXPECT_EQ(lowerLetter(c.c), c.lower) << c.c;
        EXPECT_EQ(upperLetter(char16_t(c.c)), char16_t(c.upper)) << c.c;
    }
}

TEST(WindowsPathTest, TheDriveOfAPath) {
    // The drive root comes out with an upper-case letter and a backslash whatever the input looks
    // like, even for "C:a", which is relative to the drive. Being a root is stricter: exactly one
    // separator must follow the drive, so "C:" and "C:\\" with two separators are not roots.
    static const struct {
        const char* path;
        const char* drive;  // the drive part
        char letter;        // 0: no lettered drive
        const char* root;   // driveRoot
        bool isRoot;        // isDriveRoot
    } cases[] = {
        {"C:\\a", "C:", 'C', "C:\\", false},
        {"c:/a", "c:", 'c', "C:\\", false},
        {"C:", "C:", 'C', "C:\\", false},
        {"C:a", "C:", 'C', "C:\\", false},
        {"C:\\", "C:", 'C', "C:\\", true},
        {"z:/", "z:", 'z', "Z:\\", true},
        {"C:\\\\", "C:", 'C', "C:\\", false},
        {"C:\\a\\", "C:", 'C', "C:\\", false},
        // A colon second makes a drive part; only a letter makes a drive.
        {"1:\\x", "1:", 0, "", false},
        {"::", "::", 0, "", false},
        {"\\a", "", 0, "", false},
        {"a:", "a:", 'a', "A:\\", false},
        {"ab:", "", 0, "", false},
        {"a", "", 0, "", false},
        {"", "", 0, "", false},
    };
    for (const auto& c : cases) {
        const std::u16string wide = ansiToWide(c.path);
        EXPECT_EQ(drivePart(std::string_view(c.path)), c.drive) << c.path;
        EXPECT_EQ(drivePart(std::u16string_view(wide)), ansiToWide(c.drive)) << c.path;
        EXPECT_EQ(driveLetter(std::string_view(c.path)), c.letter) << c.path;
        EXPECT_EQ(driveLetter(std::u16string_view(wide)), char16_t(c.letter)) << c.path;
        EXPECT_EQ(driveRoot(wide), ansiToWide(c.root)) << c.path;
        EXPECT_EQ(isDriveRoot(wide), c.isRoot) << c.path;
    }
}

TEST(WindowsPathTest, SplitsAtTheDriveAndRefusesWhatNamesNoFile) {
    // The letter comes out in lower case, while the rest keeps its separators as written. `rooted`
    // tells whether the rest starts with a separator, which sets "D:/x" apart from "d:x". A path
    // without a drive is still accepted, with letter 0; a UNC path or a drive part that is no
    // letter is refused.
    static const struct {
        const char* path;
        bool unc;
        bool named;  // splitDrive's answer
        char letter;
        const char* rest;
        bool rooted;
    } cases[] = {
        {"C:\\a\\b", false, true, 'c', "\\a\\b", true},
        {"Z:", false, true, 'z', "", false},
        {"d:x", false, true, 'd', "x", false},
        {"D:/x", false, true, 'd', "/x", true},
        {"\\a", false, true, 0, "\\a", true},
        {"a\\b", false, true, 0, "a\\b", false},
        {"", false, true, 0, "", false},
        {"\\\\server\\share", true, false, 0, "", false},
        {"//server/share", true, false, 0, "", false},
        {"\\/x", true, false, 0, "", false},
        {"1:\\x", false, false, 0, "", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(isUnc(c.path), c.unc) << c.path;
        DrivePath split;
        // The parts are compared only when the split succeeded.
        ASSERT_EQ(splitDrive(c.path, split), c.named) << c.path;
        if (c.named) {
            EXPECT_EQ(split.letter, c.letter) << c.path;
            EXPECT_EQ(split.rest, c.rest) << c.path;
            EXPECT_EQ(split.rooted, c.rooted) << c.path;
        }
    }
}

TEST(WindowsPathTest, LastSeparatorAndParent) {
    // Indexes count from the start of the path, drive included: in "C:\a\b" the last separator is
    // at 4, and the parent is the text before it. The parent of "C:\a" is therefore "C:" without a
    // separator. "C:a" has no separator, but its drive still serves as the parent, while "C:"
    // alone has none.
    static const struct {
        const char* path;
        size_t lastSeparator;
        const char* parent;
    } cases[] = {
        {"C:\\a\\b", 4, "C:\\a"},
        {"C:\\a\\b.txt", 4, "C:\\a"},
        {"C:\\a", 2, "C:"},
        {"C:\\", 2, "C:"},
        {"C:a", std::string::npos, "C:"},
        {"C:", std::string::npos, ""},
        {"C:/a/b/", 6, "C:/a/b"},
        {"C:\\a\\\\b", 5, "C:\\a\\"},  // one separator goes, as from a split directory
        {"\\a\\b", 2, "\\a"},
        {"\\a", 0, ""},
        {"/a", 0, ""},
        {"\\", 0, ""},
        {"a\\b", 1, "a"},
        {"a/b\\c", 3, "a/b"},
        {"a", std::string::npos, ""},
        {"", std::string::npos, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(lastSeparator(std::string_view(c.path)), c.lastSeparator) << c.path;
        EXPECT_EQ(lastSeparator(std::u16string_view(ansiToWide(c.path))), c.lastSeparator)
            << c.path;
        EXPECT_EQ(parent(ansiToWide(c.path)), ansiToWide(c.parent)) << c.path;
    }
}

TEST(WindowsPathTest, VisitsTheNonEmptyComponentsInOrder) {
    static const struct {
        const char* path;
        const char* components;  // joined by "|"
    } cases[] = {
        {"C:\\a//b\\", "C:|a|b"}, {"\\\\x", "x"}, {"a\\..\\.", "a|..|."}, {"/", ""}, {"", ""},
    };
    // The visited components are joined with "|", which checks their order and number in one
    // comparison. A drive such as "C:" counts as a component, and runs of separators yield
    // nothing.
    for (const auto& c : cases) {
        std::string narrow;
        forEachComponent(std::string_view(c.path), [&](std::string_view component) {
            narrow += (narrow.empty() ? "" : "|") + std::string(component);
        });
        EXPECT_EQ(narrow, c.components) << c.path;
        std::u16string wide;
        // The widened path is a temporary that lives until the end of this full expression, so the
        // views handed to the callback are valid only during the call.
        forEachComponent(std::u16string_view(ansiToWide(c.path)),
                         [&](std::u16string_view component) {
                             wide += (wide.empty() ? u"" : u"|") + std::u16string(component);
                         });
        EXPECT_EQ(wide, ansiToWide(c.components)) << c.path;
    }
}

TEST(WindowsPathTest, ResolvesComponentsAsWindowsResolvesFullPaths) {
    // The count is the number of components kept from the path, not those already in `start`. For
    // "a\..\..\b" without a root, "a" is added, the first ".." removes it, the second is kept
    // because nothing precedes it, and "b" follows: "../b", count 2. With a root, ".." never eats
    // into `start`, so "a\..\" after "/r" leaves "/r" and 0. A separator is put after `start` only
    // if it lacks one, and a trailing one survives only behind a kept component.
    static const struct {
        const char* path;
        char separator;
        bool rooted;
        const char* start;  // what `out` holds before
        const char* out;
        size_t count;
    } cases[] = {
        {"a\\b", '/', true, "/", "/a/b", 2},
        {"a//b\\", '\\', false, "", "a\\b\\", 2},
        {"x\\y\\", '\\', true, "C:\\", "C:\\x\\y\\", 2},
        {"a", '/', true, "/r", "/r/a", 1},
        // "." goes, ".." takes the component before it and stops at a root.
        {"a\\.\\b\\..\\c", '/', true, "/", "/a/c", 2},
        {"\\..\\etc\\.", '/', true, "/", "/etc", 1},
        {"..\\..\\x", '\\', true, "D:\\", "D:\\x", 1},
        {"a\\..\\", '/', true, "/r", "/r", 0},
        // A relative path keeps the ".." it cannot resolve, and is "." when nothing is left.
        {"a\\..\\..\\b", '/', false, "", "../b", 2},
        {"..\\..\\x\\", '/', false, "", "../../x/", 3},
        {"a\\..", '\\', false, "", ".", 1},
        {".", '/', false, "", ".", 1},
        {"a..\\.b", '/', false, "", "a../.b", 2},
        {"\\\\", '/', true, "/", "/", 0},
        {"", '/', false, "", "", 0},
    };
    for (const auto& c : cases) {
        // The function appends to what the string holds, so each row begins with a new one.
        std::string out = c.start;
        EXPECT_EQ(appendResolved(c.path, c.separator, c.rooted, out), c.count) << c.path;
        EXPECT_EQ(out, c.out) << c.path;
    }
}

TEST(WindowsPathTest, FullPathsAndTrailingSeparators) {
    // The rest is resolved under the drive's root even when it does not start with a separator:
    // "x//y/" on 'd' becomes "D:\x\y\". Trimming then drops trailing separators but leaves the one
    // that makes a drive root, since "C:" alone would mean something else.
    static const struct {
        char letter;
        const char* rest;
        const char* full;
        const char* trimmed;  // withoutTrailingSeparators(full)
    } cases[] = {
        {'c', "\\a\\..\\b", "C:\\b", "C:\\b"},
        {'Z', "/", "Z:\\", "Z:\\"},
        {'d', "x//y/", "D:\\x\\y\\", "D:\\x\\y"},
        {'e', "..", "E:\\", "E:\\"},
        {'f', "", "F:\\", "F:\\"},
    };
    for (const auto& c : cases) {
        const std::string full = fullPath(c.letter, c.rest);
        EXPECT_EQ(full, c.full) << c.letter << c.rest;
        EXPECT_EQ(withoutTrailingSeparators(full), c.trimmed) << c.full;
    }
    // Rows that a full path cannot produce: several trailing separators go at once, but a path
    // made of separators alone keeps one.
    static const struct {
        const char* path;
        const char* trimmed;
    } trims[] = {
        {"C:\\a\\\\", "C:\\a"}, {"a//", "a"}, {"\\\\", "\\"}, {"C:/", "C:/"}, {"", ""},
    };
    for (const auto& t : trims) {
        EXPECT_EQ(withoutTrailingSeparators(t.path), t.trimmed) << t.path;
    }
}

}  // namespace
}  // namespace host::windows_path

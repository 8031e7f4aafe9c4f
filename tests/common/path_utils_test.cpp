/*
 * Checks joining, splitting and rebuilding of Windows paths, and the turning of slashes into
 * backslashes, as pure text work with no file system behind it. Most cases run in a narrow and a
 * wide form, because both must give the same answer. The limits are tested on both sides of the
 * edge: joining refuses a result that is too long, whereas splitting and rebuilding cut it.
 */
#include "common/path_utils.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "host/text_encoding.h"

// One backslash is placed between the two halves, and any run of them shrinks to one, including
// the pair that opens a network path. An empty second half still leaves a closing backslash, but
// two empty halves stay empty.
TEST(JoinPath, JoinsTurnsSlashesAndCollapsesBackslashes) {
    static const struct {
        const char* directory;
        const char* relative;
        const char* expected;
    } cases[] = {
        {"C:\\a\\", "b/c.txt", "C:\\a\\b\\c.txt"},
        {"", "x", "x"},
        {"C:\\a", "b", "C:\\a\\b"},
        {"C:\\a\\\\", "\\\\b//c", "C:\\a\\b\\c"},
        {"C:/dir", "", "C:\\dir\\"},
        {"\\\\server\\share", "f", "\\server\\share\\f"},
        {"", "", ""},
    };
    for (const auto& c : cases) {
        char buffer[260];
        std::strcpy(buffer, c.directory);
        // The buffer is both the input and the output, and success is shown by getting the same
        // pointer back.
        EXPECT_EQ(joinPath(buffer, c.relative, sizeof buffer), buffer)
            << c.directory << " + " << c.relative;
        EXPECT_STREQ(buffer, c.expected) << c.directory << " + " << c.relative;

        auto wide = joinPath(host::ansiToWide(c.directory), host::ansiToWide(c.relative));
        ASSERT_TRUE(wide.has_value()) << c.directory << " + " << c.relative;
        EXPECT_EQ(*wide, host::ansiToWide(c.expected)) << c.directory << " + " << c.relative;
    }
}

TEST(JoinPath, RefusesWhatDoesNotFitAndLeavesTheBufferAlone) {
    static const struct {
        size_t size;
        bool fits;
    } cases[] = {{10, true}, {9, false}, {1, false}, {0, false}};
    // The result "C:\ab\c.d" has 9 characters and needs a tenth place for the closing zero, so
    // size 10 fits and 9 does not. In the wide form the size counts units, not bytes.
    for (const auto& c : cases) {
        char buffer[16] = "C:\\ab";
        EXPECT_EQ(joinPath(buffer, "c.d", c.size) != nullptr, c.fits) << c.size;
        EXPECT_STREQ(buffer, c.fits ? "C:\\ab\\c.d" : "C:\\ab") << c.size;

        char16_t wide[16] = u"C:\\ab";
        EXPECT_EQ(joinPath(wide, u"c.d", c.size) != nullptr, c.fits) << c.size;
        EXPECT_EQ(std::u16string(wide), c.fits ? u"C:\\ab\\c.d" : u"C:\\ab") << c.size;
    }
    // 200 + 1 + 58 = 259 characters and the closing zero make 260, the default limit. One more
    // letter is refused.
    EXPECT_TRUE(joinPath(std::string(200, 'a'), std::string(58, 'b')).has_value());
    EXPECT_FALSE(joinPath(std::string(200, 'a'), std::string(59, 'b')).has_value());
}

TEST(JoinPath, NarrowFormCountsBytesOfMultibyteText) {
    // "é" is one wide unit but two bytes: the narrow result must fit in bytes.
    EXPECT_TRUE(joinPath(std::string("d"), std::string("\xC3\xA9"), 5).has_value());
    // One byte for "d", one for the backslash and two for the letter make 4, and the closing zero
    // needs a fifth. Counted in wide units it would have fitted into 4.
    EXPECT_FALSE(joinPath(std::string("d"), std::string("\xC3\xA9"), 4).has_value());
}

TEST(SplitPath, SplitsIntoDriveDirectoryNameAndExtension) {
    // Both kinds of slash end the directory, and the extension begins at the last dot after it, so
    // ".profile" is all extension and has an empty name. The text is not checked for being a real
    // path: a whole command line is split by the same rules.
    static const struct {
        const char* path;
        PathParts parts;
    } cases[] = {
        {"C:\\WINNT\\vxqkrt.lck", {"C:", "\\WINNT\\", "vxqkrt", ".lck"}},
        {"D:\\data\\pkgs", {"D:", "\\data\\", "pkgs", ""}},
        {"c:file.txt", {"c:", "", "file", ".txt"}},
        {"\\a.b\\c", {"", "\\a.b\\", "c", ""}},
        {"a/b.c/d.tar.gz", {"", "a/b.c/", "d.tar", ".gz"}},
        {"C:\\dir\\", {"C:", "\\dir\\", "", ""}},
        {"name.", {"", "", "name", "."}},
        {".profile", {"", "", "", ".profile"}},
        {"C:", {"C:", "", "", ""}},
        {"", {"", "", "", ""}},
        {"cmd.exe /c x\\y.bat", {"", "cmd.exe /c x\\", "y", ".bat"}},
    };
    for (const auto& c : cases) {
        PathParts parts = splitPath(std::string_view(c.path));
        EXPECT_EQ(parts.drive, c.parts.drive) << c.path;
        EXPECT_EQ(parts.directory, c.parts.directory) << c.path;
        EXPECT_EQ(parts.name, c.parts.name) << c.path;
        EXPECT_EQ(parts.extension, c.parts.extension) << c.path;
        // For parts within the length limit, rebuilding gives back the exact text, including its
        // forward slashes.
        EXPECT_EQ(makePath(parts), c.path) << c.path;

        WidePathParts wide = splitPath(std::u16string_view(host::ansiToWide(c.path)));
        EXPECT_EQ(host::wideToAnsi(wide.directory), c.parts.directory) << c.path;
        EXPECT_EQ(host::wideToAnsi(wide.extension), c.parts.extension) << c.path;
    }
}

TEST(SplitPath, CutsLongParts) {
    // The directory has 302 characters and the other two parts 300 or more, so each one is cut on
    // its own and keeps its beginning. The dot counts towards the extension's limit, which leaves
    // one place fewer for the letters.
    std::string directory = "\\" + std::string(300, 'd') + "\\";
    PathParts parts = splitPath(directory + std::string(300, 'n') + "." + std::string(300, 'e'));
    EXPECT_EQ(parts.directory, directory.substr(0, kMaxPathPart));
    EXPECT_EQ(parts.name, std::string(kMaxPathPart, 'n'));
    EXPECT_EQ(parts.extension, "." + std::string(kMaxPathPart - 1, 'e'));
}

TEST(MakePath, AddsMissingSeparatorsAndDots) {
    // A drive without a colon, a directory without a closing slash and an extension without a dot
    // each gain the missing character. One that is already there, even a forward slash, is kept,
    // and empty parts add nothing.
    static const struct {
        const char* drive;
        const char* directory;
        const char* name;
        const char* extension;
        const char* expected;
    } cases[] = {
        {"C", "\\dir", "f", "txt", "C:\\dir\\f.txt"},
        {"C:", "\\dir/", "f", ".txt", "C:\\dir/f.txt"},
        {"", "", "f", "", "f"},
        {"D:", "", "", "", "D:"},
        {"D:", "\\data\\", "pkgs", "._ck", "D:\\data\\pkgs._ck"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(makePath(c.drive, c.directory, c.name, c.extension), c.expected) << c.expected;
        EXPECT_EQ(makePath(host::ansiToWide(c.drive), host::ansiToWide(c.directory),
                           host::ansiToWide(c.name), host::ansiToWide(c.extension)),
                  host::ansiToWide(c.expected))
            << c.expected;
    }
    // Uncut this would be 2 + 255 + 1 + 255 = 513 characters; the result stops at kMaxPath.
    EXPECT_EQ(makePath("C:", std::string(255, 'd'), std::string(255, 'n'), "").size(), kMaxPath);
}

TEST(ToBackslashes, TurnsEverySlashInPlace) {
    // An array and not a pointer to a literal, because the text is changed where it stands.
    char narrow[] = "C:/a/b\\c/";
    EXPECT_EQ(toBackslashes(narrow), narrow);
    EXPECT_STREQ(narrow, "C:\\a\\b\\c\\");

    char16_t wide[] = u"/x/y";
    EXPECT_EQ(toBackslashes(wide), wide);
    EXPECT_EQ(std::u16string(wide), u"\\x\\y");

    std::string text = "a/b";
    toBackslashes(text);
    EXPECT_EQ(text, "a\\b");
    std::u16string wideText = u"a/b/";
    toBackslashes(wideText);
    EXPECT_EQ(wideText, u"a\\b\\");

    NarrowString narrowString("C:/x");
    toBackslashes(narrowString);
    EXPECT_EQ(narrowString, "C:\\x");
    WideString wideString(u"/y");
    toBackslashes(wideString);
    EXPECT_EQ(wideString, u"\\y");
    WideString empty;
    toBackslashes(empty);  // no buffer of its own: nothing to change
    EXPECT_EQ(empty.length(), 0);

    // A null pointer is handed back untouched.
    EXPECT_EQ(toBackslashes(static_cast<char*>(nullptr)), nullptr);
}

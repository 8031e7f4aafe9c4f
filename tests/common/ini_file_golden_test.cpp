// The bytes of written INI files against tests/golden: UTF-16LE with a byte order mark,
// CR LF line ends, sections and keys in ascending order of their lower-cased names,
// section names lower-cased, keys as last written, an empty line after each section.
#include <gtest/gtest.h>

#include <string>

#include "common/ini_file.h"
#include "tests/common/ini_file_fixture.h"
#include "tests/support/golden.h"
#include "tests/support/test_root.h"

namespace {

using test_support::expectGolden;
using test_support::readHostFile;

constexpr const char16_t* kWidePath = u"C:\\test.ini";  // IniFileTest::kPath

// Out of order and in mixed case: blanks around a value, an empty value, "=" and
// backslashes in values and names, numbers as keys (ordered as text), a key written again
// under another spelling, non-ASCII names and values (a surrogate pair too), a deleted
// key, a deleted section and a section left without keys.
TEST_F(IniFileTest, FileBuiltByWritesMatchesItsGoldenFile) {
    static const struct {
        const char* section;
        const char* key;
        const char* value;  // null deletes
    } writes[] = {
        {"Zeta", "b", "2"},
        {"Alpha", "Second", "x y"},
        {"alpha", "first", "  padded  "},
        {"Alpha", "Empty", ""},
        {"Zeta", "9", "nine"},
        {"Zeta", "10", "ten"},
        {"Zeta", "_under", "u"},
        {"Paths", "Software\\Vendor\\Key", "C:\\Program Files\\Vendor"},
        {"Paths", "Equation", "a=b=c"},
        {"Paths", "Expanded", "%WINDIR%\\system32"},
        {"ZETA", "B", "3"},
        {"Alpha", "Doomed", "x"},
        {"alpha", "DOOMED", nullptr},
        {"Gone", "k", "v"},
        {"Hollow", "k", "v"},
        {"hollow", "K", nullptr},
    };
    for (const auto& w : writes) {
        ASSERT_TRUE(IniWriteString(w.section, w.key, w.value, kPath)) << w.section << "/" << w.key;
    }
    ASSERT_TRUE(IniWriteInt("Zeta", "A", -7, kPath));
    ASSERT_TRUE(IniWriteString("GONE", nullptr, nullptr, kPath));
    ASSERT_TRUE(IniWriteString(u"Names", u"caf\u00e9", u"\u65e5\u672c \U0001F600", kWidePath));
    ASSERT_TRUE(IniWriteString(u"\u00e9t\u00e9", u"Key", u"\u20ac", kWidePath));

    expectGolden("ini_file_written.ini", readHostFile(hostFile()));
}

// A file someone wrote in the ANSI code page, with what the writer never keeps: a UTF-8
// byte order mark, comments, blank lines, LF and CR LF line ends, blanks around names,
// a line without "=", a repeated key and a repeated section. One change writes it
// back whole.
TEST_F(IniFileTest, AnsiFileWrittenBackMatchesItsGoldenFile) {
    test_support::writeHostFile(hostFile(),
                                "\xEF\xBB\xBF; settings of the tools\r\n"
                                "[Settings]\r\n"
                                "PORT = 80\n"
                                "  List =   a;b  \t\r\n"
                                "\r\n"
                                "# comment=2\r\n"
                                "no equals sign\r\n"
                                "Twice=first\r\n"
                                "twice=second\r\n"
                                "Caf\xC3\xA9=cr\xC3\xA8me\r\n"
                                "[ Net ] trailing text\r\n"
                                "Host=one\n"
                                "[net]\r\n"
                                "Host=duplicate section\r\n");
    ASSERT_TRUE(IniWriteString("Net", "Added", "1", kPath));

    expectGolden("ini_file_written_back.ini", readHostFile(hostFile()));
}

}  // namespace

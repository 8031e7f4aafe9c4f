/*
 * Checks RegistryStore, which keeps named values in an ini file in the Windows directory and
 * expands %name% references in text. Tests write and read through the store and, where the stored
 * form matters, decode the file itself. Reads may be answered from a cache shared by the stores,
 * so a test that wants the file's real content lets all stores go first or calls IniCacheClear().
 * References are looked up in the stored values first and in the environment second.
 */
#include "krtlib/registry_store.h"

#include <gtest/gtest.h>

#include <string>

#include "common/ini_file.h"
#include "host/text_encoding.h"
#include "krtlib/result_codes.h"
#include "tests/support/test_root.h"

namespace {

std::string narrow(const WideString& text) {
    return host::wideToAnsi(text.view());
}

class RegistryStoreTest : public test_support::MachineTest {
  protected:
    void SetUp() override {
        MachineTest::SetUp();
        // Without WINDIR the store uses C:\WINDOWS, the directory where registryFile() looks.
        environment_.unset("WINDIR");
    }
    std::string registryFile() const { return onDriveC("WINDOWS/vxqkrtreg.ini"); }

    // The registry file as text, from UTF-16LE; "(no BOM)" when it does not start with one.
    std::string registryText() const {
        const std::string bytes = test_support::readHostFile(registryFile());
        if (bytes.size() < 2 || bytes.substr(0, 2) != "\xFF\xFE")
            return "(no BOM)";
        std::u16string wide;
        // Joins two bytes at a time, low byte first: 50 00 gives 0x0050, "P". The casts keep bytes
        // above 7F from being sign-extended, and the loop condition ignores an odd byte at the
        // end.
        for (size_t i = 2; i + 1 < bytes.size(); i += 2)
            wide += static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                          static_cast<unsigned char>(bytes[i + 1]) << 8);
        return host::wideToAnsi(wide);
    }
};

TEST_F(RegistryStoreTest, ValueWrittenIsReadBackIgnoringCaseOfTheName) {
    {
        RegistryStore store;
        ASSERT_EQ(store.SetValue(u"Path", u"C:\\Tools"), KRT_ERR_OK);
        WideString value;
        ASSERT_EQ(store.GetValue(u"path", value), KRT_ERR_OK);
        EXPECT_EQ(narrow(value), "C:\\Tools");
    }
    // With every store gone the cache is dropped; a new store reads the file.
    RegistryStore store;
    WideString value;
    ASSERT_EQ(store.GetValue(u"PATH", value), KRT_ERR_OK);
    EXPECT_EQ(narrow(value), "C:\\Tools");

    // The name keeps the spelling it was written with, although reading ignores case.
    EXPECT_EQ(registryText(), "[hkey_local_machine]\r\nPath=C:\\Tools\r\n\r\n");
}

TEST_F(RegistryStoreTest, AbsentValues) {
    RegistryStore store;
    // Filled beforehand to show that a failed read leaves the caller's value alone.
    WideString value(u"untouched");
    EXPECT_EQ(store.GetValue(u"Never\\Set", value), KRT_ERR_NOTFOUND);
    EXPECT_EQ(narrow(value), "untouched");

    // A stored value equal to the default marker cannot be told from no value.
    ASSERT_EQ(store.SetValue(u"Odd", u"__THUH_DEFAWLT__"), KRT_ERR_OK);
    EXPECT_EQ(store.GetValue(u"Odd", value), KRT_ERR_NOTFOUND);
    // An empty name is simply not found when reading, whereas SetValue() refuses it as an argument
    // error.
    EXPECT_EQ(store.GetValue(u"", value), KRT_ERR_NOTFOUND);
    EXPECT_EQ(narrow(value), "untouched");
}

TEST_F(RegistryStoreTest, BlanksAroundValuesAreDroppedAndEmptyValuesKept) {
    RegistryStore store;
    ASSERT_EQ(store.SetValue(u"Spaced", u"  C:\\Program Files  "), KRT_ERR_OK);
    // An empty value still counts as present: reading it succeeds and does not give
    // KRT_ERR_NOTFOUND.
    ASSERT_EQ(store.SetValue(u"Empty", u""), KRT_ERR_OK);
    WideString value;
    ASSERT_EQ(store.GetValue(u"Spaced", value), KRT_ERR_OK);
    EXPECT_EQ(narrow(value), "C:\\Program Files");
    ASSERT_EQ(store.GetValue(u"Empty", value), KRT_ERR_OK);
    EXPECT_EQ(narrow(value), "");
}

TEST_F(RegistryStoreTest, RefusesWhatWouldChangeOtherEntriesOfTheFile) {
    // Each of these would not survive the line format of the file. "a=b" with value "v" would read
    // back as a = "b=v", a line break would start another entry, ";" a comment and "[" a section,
    // and outer blanks would be lost. Null is refused for both parts.
    static const struct {
        const char16_t* name;
        const char16_t* value;
    } cases[] = {
        {u"a=b", u"v"},     {u"two\nlines", u"v"},
        {u" lead", u"v"},   {u"trail\t", u"v"},
        {u"", u"v"},        {u";comment", u"v"},
        {u"[Other]", u"v"}, {nullptr, u"v"},
        {u"Name", nullptr}, {u"Name", u"x\r\nOther=injected"},
    };
    RegistryStore store;
    for (const auto& c : cases) {
        const std::string label = (c.name ? host::wideToAnsi(c.name) : "(null)") + " = " +
                                  (c.value ? host::wideToAnsi(c.value) : "(null)");
        EXPECT_EQ(store.SetValue(c.name, c.value), KRT_ERR_ARGUMENT) << label;
    }
    IniCacheClear();  // what a later process would read from the file
    WideString value;
    EXPECT_EQ(store.GetValue(u"Other", value), KRT_ERR_NOTFOUND);
    EXPECT_EQ(store.GetValue(u"a", value), KRT_ERR_NOTFOUND);
    EXPECT_EQ(store.GetValue(nullptr, value), KRT_ERR_ARGUMENT);
}

TEST_F(RegistryStoreTest, UnusableFiles) {
    {
        // No path can be built in a Windows directory this long.
        test_support::ScopedEnvironment environment;
        // The path has 3 + 300 = 303 characters before the file name is even added.
        environment.set("WINDIR", "C:\\" + std::string(300, 'w'));
        RegistryStore store;
        WideString value;
        // Reading treats an unusable file as holding no values, while writing has to report that
        // the value was lost.
        EXPECT_EQ(store.GetValue(u"Path", value), KRT_ERR_NOTFOUND);
        EXPECT_EQ(store.SetValue(u"Path", u"C:\\Tools"), KRT_ERR_INTERNAL);
    }
    // The Windows directory is a plain file: nothing can be written below it.
    test_support::writeHostFile(onDriveC("WINDOWS"), "not a directory");
    RegistryStore store;
    EXPECT_EQ(store.SetValue(u"Path", u"C:\\Tools"), KRT_ERR_INTERNAL);
}

TEST_F(RegistryStoreTest, EnvironmentAnswersUntilTheRegistryHasTheName) {
    environment_.set("TEMP", "C:\\EnvTemp");
    RegistryStore store;
    WideString text(u"%TEMP%");
    ASSERT_EQ(store.ExpandReferences(text), KRT_ERR_OK);
    EXPECT_EQ(narrow(text), "C:\\EnvTemp");

    ASSERT_EQ(store.SetValue(u"TEMP", u"D:\\RegTemp"), KRT_ERR_OK);
    // Expansion works in place, so the reference has to be written anew before the second try.
    text = WideString(u"%TEMP%");
    ASSERT_EQ(store.ExpandReferences(text), KRT_ERR_OK);
    EXPECT_EQ(narrow(text), "D:\\RegTemp");
}

TEST_F(RegistryStoreTest, ExpandReferences) {
    environment_.set("VXQ_ENV_ONLY", "C:\\EnvOnly");
    // Set but empty is a valid answer and expands to nothing; an unset variable makes the
    // expansion fail.
    environment_.set("VXQ_ENV_EMPTY", "");
    environment_.unset("VXQ_NOWHERE");
    RegistryStore store;
    ASSERT_EQ(store.SetValue(u"Apps", u"C:\\Apps"), KRT_ERR_OK);
    ASSERT_EQ(store.SetValue(u"Vendor\\Root", u"E:\\Vendor"), KRT_ERR_OK);

    // Expansion is all or nothing: in the row with VXQ_NOWHERE the first reference could be
    // resolved, yet the text stays as it was. A pair of "%" with nothing between is an empty name,
    // which is not found.
    static const struct {
        const char16_t* text;
        int code;
        const char16_t* expected;  // null: unchanged
    } cases[] = {
        {u"%Apps%\\sub", KRT_ERR_OK, u"C:\\Apps\\sub"},
        {u"%apps%", KRT_ERR_OK, u"C:\\Apps"},
        {u"%Vendor\\Root%\\bin", KRT_ERR_OK, u"E:\\Vendor\\bin"},
        {u"no references here", KRT_ERR_OK, nullptr},
        {u"", KRT_ERR_OK, nullptr},
        {u"%Apps%%VXQ_ENV_ONLY%", KRT_ERR_OK, u"C:\\AppsC:\\EnvOnly"},
        {u"[%VXQ_ENV_EMPTY%]", KRT_ERR_OK, u"[]"},
        // An odd number of "%": what follows the last one stays, without it.
        {u"50%off", KRT_ERR_OK, u"50off"},
        {u"x%Apps%y%z", KRT_ERR_OK, u"xC:\\Appsyz"},
        {u"%%", KRT_ERR_NOTFOUND, nullptr},
        {u"pre%%post", KRT_ERR_NOTFOUND, nullptr},
        {u"%Apps%\\%VXQ_NOWHERE%\\x", KRT_ERR_NOTFOUND, nullptr},
        {u"%PATH=x%", KRT_ERR_NOTFOUND, nullptr},
    };
    for (const auto& c : cases) {
        WideString text(c.text);
        EXPECT_EQ(store.ExpandReferences(text), c.code) << host::wideToAnsi(c.text);
        EXPECT_EQ(narrow(text), host::wideToAnsi(c.expected ? c.expected : c.text))
            << host::wideToAnsi(c.text);
    }
}

}  // namespace

// The bytes of the private registry file against tests/golden: the INI file's form, with
// every value in section "hkey_local_machine".
#include <gtest/gtest.h>

#include <string>

#include "common/ini_file.h"
#include "krtlib/registry_store.h"
#include "krtlib/result_codes.h"
#include "tests/support/golden.h"
#include "tests/support/test_root.h"

namespace {

class RegistryStoreGoldenTest : public test_support::MachineTest {
  protected:
    void SetUp() override {
        MachineTest::SetUp();
        environment_.unset("WINDIR");
    }
};

// Names with backslashes and in mixed case (ordered ignoring case), a name set again under
// another spelling, an empty value, blanks around a value (kept in the file), a reference
// kept as written, non-ASCII names and values; refused names and values leave no trace.
TEST_F(RegistryStoreGoldenTest, StoredValuesMatchTheGoldenFile) {
    static const struct {
        const char16_t* name;
        const char16_t* value;
        int code;
    } values[] = {
        {u"Path", u"C:\\Tools", KRT_ERR_OK},
        {u"Vendor\\Root", u"E:\\Vendor", KRT_ERR_OK},
        {u"Empty", u"", KRT_ERR_OK},
        {u"Spaced", u"  C:\\Program Files  ", KRT_ERR_OK},
        {u"Apps", u"%WINDIR%\\Apps", KRT_ERR_OK},
        {u"Caf\u00e9", u"\u65e5\u672c \U0001F600", KRT_ERR_OK},
        {u"PATH", u"D:\\Tools", KRT_ERR_OK},
        {u"a=b", u"v", KRT_ERR_ARGUMENT},
        {u"Name", u"x\r\nOther=injected", KRT_ERR_ARGUMENT},
    };
    {
        RegistryStore store;
        for (const auto& v : values) {
            EXPECT_EQ(store.SetValue(v.name, v.value), v.code);
        }
    }
    test_support::expectGolden("registry_store.ini",
                               test_support::readHostFile(onDriveC("WINDOWS/vxqkrtreg.ini")));
}

}  // namespace

// Test support for the INI tests: a fresh emulated machine per test whose INI file is
// C:\test.ini, with the process-wide INI cache emptied before and after.
// Thread safety: for single-threaded test bodies.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "common/ini_file.h"
#include "tests/support/test_root.h"

class IniFileTest : public test_support::MachineTest {
  protected:
    void SetUp() override {
        MachineTest::SetUp();
        IniCacheClear();
    }
    void TearDown() override {
        IniCacheClear();
        MachineTest::TearDown();
    }

    std::string hostFile() const { return onDriveC("test.ini"); }
    std::string get(const char* section, const char* key, const char* fallback = "") {
        std::string value;
        IniGetString(section, key, fallback, value, kPath);
        return value;
    }

    static constexpr const char* kPath = "C:\\test.ini";
};

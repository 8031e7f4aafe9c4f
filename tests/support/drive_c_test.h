// Test support for the file transaction's tests: a machine whose Windows directory, and
// with it the diagnostic log and the journal, is on drive D:, so that drive C: holds only
// what a test puts there and what the transaction makes of it. POSIX only (umask).
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "host/text_encoding.h"
#include "tests/support/test_root.h"

namespace test_support {

// UTF-8 of wide text, for comparisons and failure messages.
inline std::string narrow(std::u16string_view text) {
    return host::wideToAnsi(text);
}

class DriveCTest : public MachineTest {
  protected:
    void SetUp() override {
        MachineTest::SetUp();
        ::umask(022);  // new directories get 0755
        std::filesystem::create_directories(root_ + "/drive_d/WINDOWS");
        environment_.set("WINDIR", "D:\\WINDOWS");
    }

    // Writes a file on drive C: ("a/b.txt") with the given permission bits.
    void putFile(const std::string& path, const std::string& data, unsigned mode = 0644) {
        std::filesystem::create_directories(std::filesystem::path(onDriveC(path)).parent_path());
        writeHostFile(onDriveC(path), data);
        std::filesystem::permissions(onDriveC(path), static_cast<std::filesystem::perms>(mode));
    }
    void putDirectory(const std::string& path, unsigned mode = 0755) {
        std::filesystem::create_directories(onDriveC(path));
        std::filesystem::permissions(onDriveC(path), static_cast<std::filesystem::perms>(mode));
    }
    // The diagnostic log.
    std::string logText() const { return readHostFile(root_ + "/drive_d/WINDOWS/vxqkrt.log"); }
};

}  // namespace test_support

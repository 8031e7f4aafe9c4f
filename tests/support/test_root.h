// Test support: a fresh emulated machine per test, environment variables and file
// systems put back afterwards, and plain host-file helpers.
// Thread safety: for single-threaded test bodies (they change the process environment
// and the current file system).
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>

#include "host/file_system.h"

namespace test_support {

// Sets or unsets environment variables for the life of the object, then restores them.
class ScopedEnvironment {
  public:
    ScopedEnvironment() = default;
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;
    ~ScopedEnvironment() {
        for (const auto& [name, value] : saved_) {
            if (value) {
                ::setenv(name.c_str(), value->c_str(), 1);
            } else {
                ::unsetenv(name.c_str());
            }
        }
    }

    void set(const std::string& name, const std::string& value) {
        remember(name);
        ::setenv(name.c_str(), value.c_str(), 1);
    }
    void unset(const std::string& name) {
        remember(name);
        ::unsetenv(name.c_str());
    }

  private:
    void remember(const std::string& name) {
        if (saved_.count(name) == 0) {
            const char* value = ::getenv(name.c_str());
            saved_[name] = value ? std::optional<std::string>(value) : std::nullopt;
        }
    }
    std::map<std::string, std::optional<std::string>> saved_;
};

// Installs a file system for the life of the object, then restores the default.
class ScopedFileSystem {
  public:
    explicit ScopedFileSystem(host::FileSystem& fs) { host::setFileSystem(&fs); }
    ~ScopedFileSystem() { host::setFileSystem(nullptr); }
    ScopedFileSystem(const ScopedFileSystem&) = delete;
    ScopedFileSystem& operator=(const ScopedFileSystem&) = delete;
};

inline void writeHostFile(const std::string& path, const std::string& data) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

// UTF-16LE bytes of ASCII text, as the system writes its INI files.
inline std::string utf16le(const std::string& text) {
    std::string bytes;
    for (char c : text) {
        bytes += c;
        bytes += '\0';
    }
    return bytes;
}

inline std::string readHostFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A fixture whose VXQKRT_ROOT is a fresh temporary directory, removed afterwards.
// Nothing is created inside it; derived fixtures add what they need.
class TestRoot : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "vxqkrt_test.XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
        environment_.set("VXQKRT_ROOT", root_);
    }
    void TearDown() override {
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }

    // A host path inside the temporary root.
    std::string hostPath(const std::string& name) const { return root_ + "/" + name; }
    // The host path of a path on drive C: given with slashes ("a/b.txt").
    std::string onDriveC(const std::string& path) const { return root_ + "/drive_c/" + path; }

    std::string root_;
    ScopedEnvironment environment_;
};

// A TestRoot with drive C: and a temporary directory ($TMP) inside it.
class MachineTest : public TestRoot {
  protected:
    void SetUp() override {
        TestRoot::SetUp();
        std::filesystem::create_directories(root_ + "/drive_c");
        std::filesystem::create_directories(root_ + "/tmp");
        environment_.set("TMP", root_ + "/tmp");
        environment_.unset("TMPDIR");
    }
};

}  // namespace test_support

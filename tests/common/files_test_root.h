// Test fixture for the file tests: a fresh emulated machine (VXQKRT_ROOT) per test, with
// drive C: and a TMP directory inside it, removed afterwards.
// Thread safety: set up and torn down on the test's main thread (it changes the
// process environment).
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "host/file_system.h"

// Installs a file system for the life of the object, then restores the default.
class ScopedFileSystem {
  public:
    explicit ScopedFileSystem(host::FileSystem& fs) { host::setFileSystem(&fs); }
    ~ScopedFileSystem() { host::setFileSystem(nullptr); }
    ScopedFileSystem(const ScopedFileSystem&) = delete;
    ScopedFileSystem& operator=(const ScopedFileSystem&) = delete;
};

class FilesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "vxq_files_test.XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
        std::filesystem::create_directories(root_ + "/drive_c");
        std::filesystem::create_directories(root_ + "/tmp");
        for (Saved& saved : saved_) {
            saved.set = ::getenv(saved.name) != nullptr;
            saved.value = saved.set ? ::getenv(saved.name) : "";
        }
        ::setenv("VXQKRT_ROOT", root_.c_str(), 1);
        ::setenv("TMP", (root_ + "/tmp").c_str(), 1);
    }

    void TearDown() override {
        for (const Saved& saved : saved_) {
            if (saved.set) {
                ::setenv(saved.name, saved.value.c_str(), 1);
            } else {
                ::unsetenv(saved.name);
            }
        }
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }

    // The host path of a path on drive C: given with slashes ("a/b.txt").
    std::string onDriveC(const std::string& path) const { return root_ + "/drive_c/" + path; }

    static void writeHostFile(const std::string& path, const std::string& data) {
        std::ofstream(path, std::ios::binary) << data;
    }

    static std::string readHostFile(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    std::string root_;

  private:
    // The variables a test may change, and their values before it.
    struct Saved {
        const char* name;
        bool set = false;
        std::string value;
    };
    Saved saved_[3] = {{"VXQKRT_ROOT", false, ""}, {"TMP", false, ""}, {"TMPDIR", false, ""}};
};

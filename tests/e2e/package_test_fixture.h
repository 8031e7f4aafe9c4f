// Test support for the end-to-end install tests: sample packages built with vxqpkg and
// signed with a throwaway key that VXQKRT_KEYS makes trusted, on an emulated machine of
// their own.
// Thread safety: for single-threaded test bodies.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "tests/e2e/run_program.h"
#include "tests/support/test_root.h"

namespace test_support {

// What a sample package holds. Its files go below C:\Pkgs\<name> unless `root` says
// otherwise; a file whose content starts with "#!" is made executable.
struct Sample {
    std::string name;
    std::string version = "1.0";
    std::map<std::string, std::string> files{};  // relative path -> content
    std::string extra{};                         // more header elements
    std::string root{};
    std::vector<std::string> directories{};  // empty directories
};

class PackageTest : public MachineTest {
  protected:
    // One throwaway signing key for the whole suite: making DSA keys takes a while. DSA,
    // the form of every package signed before Ed25519, which must go on installing.
    static void SetUpTestSuite() {
        char pattern[] = "/tmp/vxqkrt-keys.XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        keyDirectory_ = pattern;
        ProgramRun run = runProgram(builtProgram("tools/vxqpkg"),
                                    {"keygen", "--type", "dsa", "--id", "KRTA", "--private",
                                     keyFile(".pem"), "--public", keyFile(".pub")});
        ASSERT_EQ(run.exitCode, 0) << run.err;
    }
    static void TearDownTestSuite() { std::filesystem::remove_all(keyDirectory_); }
    static std::string keyFile(const std::string& extension) {
        return keyDirectory_ + "/throwaway" + extension;
    }

    void SetUp() override {
        MachineTest::SetUp();
        environment_.set("VXQKRT_KEYS", keyFile(".pub"));
        std::filesystem::create_directories(hostPath("pkgs"));
    }

    ProgramRun vxqkrtd(const std::vector<std::string>& arguments) {
        return runProgram(program_, arguments);
    }
    ProgramRun vxqpkg(const std::vector<std::string>& arguments) {
        ProgramRun run = runProgram(builtProgram("tools/vxqpkg"), arguments);
        EXPECT_EQ(run.exitCode, 0) << arguments.front() << ": " << run.err;
        return run;
    }
    // The console reply of `install` with the files joined by ";".
    std::string install(const std::vector<std::string>& files) {
        std::string list;
        for (const std::string& file : files)
            list += (list.empty() ? "" : ";") + file;
        return vxqkrtd({"install", list}).err;
    }

    // Builds the package file of `sample` without signing it; answers its path.
    std::string buildUnsigned(const Sample& sample) {
        const std::string base = hostPath("pkgs/" + sample.name + "-" + sample.version);
        std::filesystem::remove_all(base);
        std::filesystem::create_directories(base);
        for (const std::string& directory : sample.directories)
            std::filesystem::create_directories(base + "/" + directory);
        for (const auto& [path, content] : sample.files) {
            std::filesystem::create_directories(
                std::filesystem::path(base + "/" + path).parent_path());
            writeHostFile(base + "/" + path, content);
            if (content.rfind("#!", 0) == 0) {
                EXPECT_EQ(::chmod((base + "/" + path).c_str(), 0755), 0);
            }
        }
        const std::string root = sample.root.empty() ? "C:\\Pkgs\\" + sample.name : sample.root;
        writeHostFile(base + ".xml", "<KRTHeader><Name>" + sample.name + "</Name><Version>" +
                                         sample.version + "</Version><Description>" + sample.name +
                                         " package</Description><InstallRoot>" + root +
                                         "</InstallRoot>" + sample.extra + "</KRTHeader>\n");
        vxqpkg({"build", "--header", base + ".xml", "--root", base, "-o", base + ".pkg"});
        return base + ".pkg";
    }
    // Builds and signs the package file of `sample` with the trusted key KRTA.
    std::string package(const Sample& sample, const std::string& keyId = "KRTA") {
        const std::string path = buildUnsigned(sample);
        vxqpkg({"sign", "--key", keyFile(".pem"), "--id", keyId, path});
        return path;
    }

    // The vxqkrtd that vxqkrtd() runs.
    std::string program_ = builtProgram("krtservice/vxqkrtd");

  private:
    inline static std::string keyDirectory_;
};

}  // namespace test_support

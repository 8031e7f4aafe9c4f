// Test support for the end-to-end tests of the service: a machine with its own copy of
// vxqkrtd, whatever the test started stopped and removed afterwards, and the text helpers
// that read the service manager's files.
// Thread safety: for single-threaded test bodies.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "common/ini_file.h"
#include "tests/e2e/run_program.h"
#include "tests/support/test_root.h"

namespace test_support {

constexpr char kService[] = "TarvoPkgMngr";

inline std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> result;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        result.push_back(line);
    }
    return result;
}

inline std::vector<std::string> fields(const std::string& line, char separator) {
    std::vector<std::string> result;
    std::istringstream in(line);
    for (std::string field; std::getline(in, field, separator);) {
        result.push_back(field);
    }
    return result;
}

// The value of `key` in a status line ("state=4 ... pid=12").
inline long statusValue(const std::string& line, const std::string& key) {
    for (const std::string& pair : fields(line, ' ')) {
        if (pair.rfind(key + "=", 0) == 0) {
            return std::stol(pair.substr(key.size() + 1));
        }
    }
    return -1;
}

// Each test gets a machine with its own copy of vxqkrtd in C:\Tarvo, so that what the
// service writes next to its program stays in the machine. Whatever a test started is
// stopped, removed and, should that fail, killed, also when the test fails.
class ServiceTest : public MachineTest {
  protected:
    void SetUp() override {
        MachineTest::SetUp();
        environment_.set("LANG", "C");
        environment_.unset("LC_ALL");
        environment_.unset("LC_MESSAGES");
        std::filesystem::create_directories(onDriveC("Tarvo"));
        program_ = onDriveC("Tarvo/vxqkrtd");
        std::filesystem::copy_file(builtProgram("krtservice/vxqkrtd"), program_);
    }
    void TearDown() override {
        if (std::filesystem::exists(configFile("system.ini"))) {
            (void)vxqkrtd({"-remove"});
        }
        const std::vector<pid_t> left = processesOfThisMachine();
        for (pid_t pid : left) {
            ::kill(pid, SIGKILL);
        }
        EXPECT_TRUE(left.empty()) << "processes left behind";
        MachineTest::TearDown();
    }

    ProgramRun vxqkrtd(const std::vector<std::string>& arguments) {
        return runProgram(program_, arguments);
    }
    ProgramRun vxqsc(const std::vector<std::string>& arguments) {
        return runProgram(builtProgram("tools/vxqsc"), arguments);
    }

    // A file of the configuration directory, given with slashes.
    std::string configFile(const std::string& name) {
        return onDriveC("WINDOWS/system32/config/" + name);
    }
    std::string registryValue(const std::string& section, const char* key) {
        std::string value;
        IniGetString(section.c_str(), key, "", value, "C:\\WINDOWS\\system32\\config\\system.ini");
        return value;
    }

    // The processes whose environment names this machine, the test's own left out.
    std::vector<pid_t> processesOfThisMachine() {
        const std::string mark = "VXQKRT_ROOT=" + root_ + '\0';
        std::vector<pid_t> found;
        for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
            const std::string name = entry.path().filename();
            if (name.find_first_not_of("0123456789") != std::string::npos ||
                std::stoi(name) == ::getpid()) {
                continue;
            }
            const std::string environ = readHostFile(entry.path().string() + "/environ");
            if (environ.rfind(mark, 0) == 0 || environ.find('\0' + mark) != std::string::npos) {
                found.push_back(std::stoi(name));
            }
        }
        return found;
    }

    std::string program_;
};

}  // namespace test_support

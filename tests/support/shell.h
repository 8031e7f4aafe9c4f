// Test support: running a shell command and taking its standard output.
// Thread safety: for test bodies.
#pragma once

#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/wait.h>

#include <string>

namespace test_support {

// Runs `command` with /bin/sh and answers its standard output; `status` gets the exit
// code (-1 when the command could not run or was killed).
inline std::string shell(const std::string& command, int& status) {
    std::string output;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        status = -1;
        return output;
    }
    char buffer[4096];
    size_t count = 0;
    while ((count = fread(buffer, 1, sizeof buffer, pipe)) > 0) {
        output.append(buffer, count);
    }
    int raw = ::pclose(pipe);
    status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return output;
}

// The same, expecting the command to succeed.
inline std::string shell(const std::string& command) {
    int status = 0;
    std::string output = shell(command, status);
    EXPECT_EQ(status, 0) << command;
    return output;
}

}  // namespace test_support

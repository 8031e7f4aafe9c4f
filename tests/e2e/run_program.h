// Runs a built program of the project and collects what it wrote and its exit code.
#pragma once

#include <chrono>
#include <string>
#include <vector>

struct ProgramRun {
    int exitCode = -1;  // 128 + signal for a killed program
    std::string out;    // standard output
    std::string err;    // standard error
};

// The build directory's path of a program, e.g. "krtservice/vxqkrtd".
std::string builtProgram(const std::string& relativePath);

// Runs `program` with `arguments` (the environment is the test's own) and waits for it.
ProgramRun runProgram(const std::string& program, const std::vector<std::string>& arguments);

// Starts `program` with `arguments` (output discarded) and kills it with SIGKILL after
// `delay` unless it ended before; answers its exit code as ProgramRun does.
int runProgramKilledAfter(const std::string& program, const std::vector<std::string>& arguments,
                          std::chrono::microseconds delay);

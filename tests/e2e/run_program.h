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

// A program started and not yet waited for, its output going to files of its own (a
// chatty program can never block on a pipe). The destructor kills a program that still
// runs and waits for it.
class StartedProgram {
  public:
    // Starts `program` with `arguments` (the environment is the test's own).
    StartedProgram(const std::string& program, const std::vector<std::string>& arguments);
    ~StartedProgram();
    StartedProgram(const StartedProgram&) = delete;
    StartedProgram& operator=(const StartedProgram&) = delete;

    // What the program has written to standard output so far.
    std::string outputSoFar() const;
    // Sends `signal` to the program; false when it has ended or was never started.
    bool signal(int signal) const;
    // Waits for the program (at most `limit`, then kills it) and collects its output.
    ProgramRun finish(std::chrono::seconds limit = std::chrono::seconds(120));

  private:
    int child_ = -1;
    std::string outPath_;
    std::string errPath_;
};

// Runs `program` with `arguments` (the environment is the test's own) and waits for it.
ProgramRun runProgram(const std::string& program, const std::vector<std::string>& arguments);

// Starts `program` with `arguments` (output discarded) and kills it with SIGKILL after
// `delay` unless it ended before; answers its exit code as ProgramRun does.
int runProgramKilledAfter(const std::string& program, const std::vector<std::string>& arguments,
                          std::chrono::microseconds delay);

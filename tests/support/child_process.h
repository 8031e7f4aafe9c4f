// Test support: a child process the test talks to through pipes.
// Thread safety: for single-threaded test bodies.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support/test_root.h"

extern char** environ;

namespace test_support {

// A child process whose standard output the test reads line by line and whose standard
// error is kept for errors().
class Child {
  public:
    Child() = default;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() {
        closeInput();
        if (pid_ > 0) {
            (void)wait();
        }
        if (output_ >= 0) {
            ::close(output_);
        }
        if (!errorPath_.empty()) {
            ::unlink(errorPath_.c_str());
        }
    }

    // Starts the child; with `withInput`, its standard input is a pipe that stays open
    // until closeInput.
    bool start(const std::vector<std::string>& args, bool withInput = false) {
        int pipeFds[2];
        int inputFds[2] = {-1, -1};
        if (::pipe(pipeFds) != 0) {
            return false;
        }
        // Close-on-exec, so that no other child keeps the input open; the copy made
        // for this child's standard input does not inherit the flag.
        if (withInput && ::pipe2(inputFds, O_CLOEXEC) != 0) {
            ::close(pipeFds[0]);
            ::close(pipeFds[1]);
            return false;
        }
        char errorPattern[] = "/tmp/vxqkrt-child-err-XXXXXX";
        int errorFd = ::mkstemp(errorPattern);
        if (errorFd >= 0) {
            errorPath_ = errorPattern;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        if (errorFd >= 0) {
            posix_spawn_file_actions_adddup2(&actions, errorFd, STDERR_FILENO);
        }
        posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
        if (withInput) {
            posix_spawn_file_actions_adddup2(&actions, inputFds[0], STDIN_FILENO);
            posix_spawn_file_actions_addclose(&actions, inputFds[1]);
        }
        std::vector<char*> argv;
        for (const std::string& arg : args) {
            argv.push_back(const_cast<char*>(arg.c_str()));
        }
        argv.push_back(nullptr);
        int rc = ::posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (errorFd >= 0) {
            ::close(errorFd);
        }
        ::close(pipeFds[1]);
        output_ = pipeFds[0];
        if (withInput) {
            ::close(inputFds[0]);
            input_ = inputFds[1];
        }
        if (rc != 0) {
            pid_ = -1;
        }
        return rc == 0;
    }

    // The child's process identifier, or -1 once it has been waited for.
    pid_t pid() const { return pid_; }

    void closeInput() {
        if (input_ >= 0) {
            ::close(input_);
            input_ = -1;
        }
    }

    // Reads the child's first line; empty when it ended without one.
    std::string readLine() {
        std::string line;
        char c;
        while (::read(output_, &c, 1) == 1) {
            line += c;
            if (c == '\n') {
                break;
            }
        }
        return line;
    }

    // Waits for the child's end; its exit status, or -1.
    int wait() {
        int status = 0;
        pid_t pid = pid_;
        pid_ = -1;
        if (pid <= 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) {
            return -1;
        }
        return WEXITSTATUS(status);
    }

    // What the child wrote to its standard error (complete once it has ended).
    std::string errors() const { return errorPath_.empty() ? "" : readHostFile(errorPath_); }

  private:
    std::string errorPath_;
    pid_t pid_ = -1;
    int output_ = -1;
    int input_ = -1;
};

}  // namespace test_support

/*
 * Runs programs as child processes and collects their exit code and output. StartedProgram sends
 * both output streams to temporary files, which can be read while the child still runs and do not
 * block it as an unread pipe could; finish() waits for the end, reads them and lets go of the
 * child. The destructor kills a child that was not finished and deletes the files.
 * runProgramKilledAfter works without this class and discards the output.
 */
#include "tests/e2e/run_program.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace {

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

// In a child: becomes `program` with `arguments`, or ends with 127.
[[noreturn]] void execProgram(const std::string& program,
                              const std::vector<std::string>& arguments) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    // Reached only if execv failed. _exit skips the exit handlers and the buffered output copied
    // from the test process.
    _exit(127);
}

}  // namespace

std::string builtProgram(const std::string& relativePath) {
    const char* bin = std::getenv("VXQKRT_TEST_BIN");
    return std::string(bin != nullptr ? bin : ".") + "/" + relativePath;
}

StartedProgram::StartedProgram(const std::string& program,
                               const std::vector<std::string>& arguments) {
    char outPattern[] = "/tmp/vxqkrt-out-XXXXXX";
    char errPattern[] = "/tmp/vxqkrt-err-XXXXXX";
    const int outFd = mkstemp(outPattern);
    const int errFd = mkstemp(errPattern);
    outPath_ = outPattern;
    errPath_ = errPattern;
    child_ = fork();
    if (child_ == 0) {
        dup2(outFd, 1);
        dup2(errFd, 2);
        int nullFd = open("/dev/null", O_RDONLY);
        dup2(nullFd, 0);
        execProgram(program, arguments);
    }
    close(outFd);
    close(errFd);
}

StartedProgram::~StartedProgram() {
    // child_ is -1 after finish() or a failed fork, and kill with -1 would signal every process it
    // may reach.
    if (child_ > 0) {
        (void)kill(child_, SIGKILL);
        (void)waitpid(child_, nullptr, 0);
    }
    unlink(outPath_.c_str());
    unlink(errPath_.c_str());
}

std::string StartedProgram::outputSoFar() const {
    return slurp(outPath_);
}

bool StartedProgram::signal(int signal) const {
    return child_ > 0 && kill(child_, signal) == 0;
}

ProgramRun StartedProgram::finish(std::chrono::seconds limit) {
    ProgramRun run;
    const auto end = std::chrono::steady_clock::now() + limit;
    int status = 0;
    pid_t done = 0;
    while (child_ > 0 && (done = waitpid(child_, &status, WNOHANG)) == 0 &&
           std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (done == 0 && child_ > 0) {
        (void)kill(child_, SIGKILL);
        done = waitpid(child_, &status, 0);
    }
    // An end by signal counts as 128 plus its number, so the SIGKILL above, 9, gives 137.
    if (done == child_ && child_ > 0)
        run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    // The child is reaped, so its process number may be reused; clearing it keeps the destructor
    // from killing a stranger.
    child_ = -1;
    run.out = slurp(outPath_);
    run.err = slurp(errPath_);
    return run;
}

ProgramRun runProgram(const std::string& program, const std::vector<std::string>& arguments) {
    return StartedProgram(program, arguments).finish(std::chrono::hours(1));
}

int runProgramKilledAfter(const std::string& program, const std::vector<std::string>& arguments,
                          std::chrono::microseconds delay) {
    pid_t child = fork();
    if (child == 0) {
        int nullFd = open("/dev/null", O_RDWR);
        for (int stream : {0, 1, 2})
            dup2(nullFd, stream);
        execProgram(program, arguments);
    }
    if (child < 0)
        return -1;
    std::this_thread::sleep_for(delay);
    (void)kill(child, SIGKILL);
    int status = 0;
    // If the program ended before the delay was over, the kill has no effect on the unreaped child
    // and its own exit code is answered.
    if (waitpid(child, &status, 0) != child)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

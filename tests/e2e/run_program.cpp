/*
 * Starts a program in a child process, lets it end or kills it after a delay, and turns the wait
 * status into one number: the exit code, or 128 plus the signal, so 137 for SIGKILL. runProgram
 * points the child's output at two temporary files and reads them only after the wait, when the
 * child has written all it will. Both runners hand the child to execProgram, which does not
 * return, so no second copy of the test goes on running.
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
    // Reached only when execv fails. _exit skips the exit handlers and buffered output that the
    // child copied from the test process.
    _exit(127);
}

}  // namespace

std::string builtProgram(const std::string& relativePath) {
    const char* bin = std::getenv("VXQKRT_TEST_BIN");
    return std::string(bin != nullptr ? bin : ".") + "/" + relativePath;
}

ProgramRun runProgram(const std::string& program, const std::vector<std::string>& arguments) {
    // Output goes to files rather than pipes, so a chatty program can never block.
    char outPattern[] = "/tmp/vxqkrt-out-XXXXXX";
    char errPattern[] = "/tmp/vxqkrt-err-XXXXXX";
    int outFd = mkstemp(outPattern);
    int errFd = mkstemp(errPattern);
    ProgramRun run;
    pid_t child = fork();
    if (child == 0) {
        dup2(outFd, 1);
        dup2(errFd, 2);
        int nullFd = open("/dev/null", O_RDONLY);
        dup2(nullFd, 0);
        execProgram(program, arguments);
    }
    int status = 0;
    if (child > 0 && waitpid(child, &status, 0) == child) {
        run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    close(outFd);
    close(errFd);
    run.out = slurp(outPattern);
    run.err = slurp(errPattern);
    unlink(outPattern);
    unlink(errPattern);
    return run;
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
    // The child is not waited for until after the kill. One that ended early keeps its process id
    // until then, so the signal cannot hit an unrelated process.
    std::this_thread::sleep_for(delay);
    (void)kill(child, SIGKILL);
    int status = 0;
    if (waitpid(child, &status, 0) != child)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

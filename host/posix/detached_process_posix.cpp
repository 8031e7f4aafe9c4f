// Detached processes (a double fork, so that nobody has to wait for them) and process
// identities read from /proc.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "host/posix/process_posix.h"
#include "host/process.h"

namespace host {
namespace {

// How long a process that could not run its program is given to be gone: 2 s.
constexpr int kGoneChecks = 200;
constexpr useconds_t kGoneCheckMicroseconds = 10000;

// The start time of process `pid` in clock ticks since boot (field 22 of its stat
// line), or 0 when no such process runs. An ended process that nobody has waited for
// (a zombie) counts as gone.
uint64_t startTimeOf(int pid) {
    if (pid <= 0) {
        return 0;
    }
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(in, line)) {
        return 0;
    }
    // The command name in parentheses may hold blanks and parentheses of its own; the
    // fields after it start at the last ")".
    const size_t nameEnd = line.rfind(')');
    if (nameEnd == std::string::npos) {
        return 0;
    }
    std::istringstream fields(line.substr(nameEnd + 1));
    std::string state;
    fields >> state;
    if (state == "Z" || state == "X") {
        return 0;
    }
    std::string skipped;
    for (int field = 4; field < 22; ++field) {
        fields >> skipped;
    }
    uint64_t started = 0;
    fields >> started;
    return fields ? started : 0;
}

// An owned descriptor.
class Descriptor {
  public:
    Descriptor() = default;
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() { reset(); }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;

    [[nodiscard]] int get() const { return fd_; }
    void reset(int fd = -1) {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = fd;
    }

  private:
    int fd_ = -1;
};

// A pipe whose ends are closed on exec.
struct Pipe {
    Descriptor read;
    Descriptor write;

    [[nodiscard]] int open() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            return errno;
        }
        read.reset(fds[0]);
        write.reset(fds[1]);
        return 0;
    }
};

// Everything the forked processes need, prepared before the fork: between fork and exec
// only async-signal-safe calls are allowed.
struct Launch {
    std::vector<std::string> words;
    std::vector<std::string> environment;
    std::vector<char*> argv;
    std::vector<char*> envp;
    Descriptor null;
    Pipe report;  // to the caller: the new process's number, then an exec failure
    Pipe go;      // from the caller: closed once the process is recorded
};

// The host path of a bare program name on the PATH of `environment`; empty when no
// directory holds an executable file of that name.
std::string findOnPath(const std::string& name, const std::vector<std::string>& environment) {
    std::string path;
    for (const std::string& entry : environment) {
        if (entry.compare(0, 5, "PATH=") == 0) {
            path = entry.substr(5);
        }
    }
    std::istringstream directories(path);
    std::string directory;
    while (std::getline(directories, directory, ':')) {
        const std::string candidate = (directory.empty() ? "." : directory) + "/" + name;
        struct stat status {};
        if (::stat(candidate.c_str(), &status) == 0 && S_ISREG(status.st_mode) &&
            ::access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
    }
    return {};
}

void writeAll(int fd, const void* data, size_t size) {
    const char* bytes = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t written = ::write(fd, bytes, size);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            return;
        }
        bytes += written;
        size -= static_cast<size_t>(written);
    }
}

// Reads exactly `size` bytes; false at the end of the pipe or on an error.
bool readAll(int fd, void* data, size_t size) {
    char* bytes = static_cast<char*>(data);
    while (size > 0) {
        const ssize_t got = ::read(fd, bytes, size);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            return false;
        }
        bytes += got;
        size -= static_cast<size_t>(got);
    }
    return true;
}

// The detached process: waits until the caller has recorded it, then becomes the program.
[[noreturn]] void runProgram(const Launch& launch) {
    char ignored;
    ssize_t got;
    do {
        got = ::read(launch.go.read.get(), &ignored, 1);
    } while (got < 0 && errno == EINTR);
    for (int stream = STDIN_FILENO; stream <= STDERR_FILENO; ++stream) {
        ::dup2(launch.null.get(), stream);
    }
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction defaults {};
    defaults.sa_handler = SIG_DFL;
    for (int signal = 1; signal < NSIG; ++signal) {
        ::sigaction(signal, &defaults, nullptr);  // fails harmlessly for KILL and STOP
    }
    if (::chdir("/") == 0) {
        // Whatever the caller left open is closed by the exec; the report pipe stays open
        // up to there, so that an exec failure can still be told.
        ::close_range(STDERR_FILENO + 1, ~0U, CLOSE_RANGE_CLOEXEC);
        ::execve(launch.argv[0], launch.argv.data(), launch.envp.data());
    }
    const int error = errno;
    writeAll(launch.report.write.get(), &error, sizeof error);
    ::_exit(127);
}

// The first child: leaves the caller's session and forks the detached process, whose
// number it reports before it ends (so that the detached process has no parent to wait
// for it but the system).
[[noreturn]] void runIntermediate(const Launch& launch) {
    ::close(launch.report.read.get());
    ::close(launch.go.write.get());
    int answer = 0;
    if (::setsid() < 0) {
        answer = -errno;
    } else {
        const pid_t pid = ::fork();
        if (pid == 0) {
            runProgram(launch);
        }
        answer = pid > 0 ? static_cast<int>(pid) : -errno;
    }
    writeAll(launch.report.write.get(), &answer, sizeof answer);
    ::_exit(answer > 0 ? 0 : 1);
}

int prepare(std::string_view commandLine, const std::vector<std::string>& environment,
            Launch& launch) {
    launch.words = splitCommandLine(commandLine);
    if (launch.words.empty()) {
        return EINVAL;
    }
    std::string& program = launch.words[0];
    if (namesPath(program)) {
        if (const int rc = toHostProgram(program); rc != 0) {
            return rc;
        }
    } else {
        program = findOnPath(program, environment);
        if (program.empty()) {
            return ENOENT;
        }
    }
    launch.environment = environment;
    for (std::string& word : launch.words) {
        launch.argv.push_back(word.data());
    }
    launch.argv.push_back(nullptr);
    for (std::string& entry : launch.environment) {
        launch.envp.push_back(entry.data());
    }
    launch.envp.push_back(nullptr);
    launch.null.reset(::open("/dev/null", O_RDWR | O_CLOEXEC));
    if (launch.null.get() < 0) {
        return errno;
    }
    if (const int rc = launch.report.open(); rc != 0) {
        return rc;
    }
    return launch.go.open();
}

}  // namespace

ProcessIdentity currentProcess() {
    const int pid = static_cast<int>(::getpid());
    return {pid, startTimeOf(pid)};
}

bool processRunning(const ProcessIdentity& process) {
    return process.started != 0 && startTimeOf(process.pid) == process.started;
}

int startDetachedProcess(std::string_view commandLine, const std::vector<std::string>& environment,
                         const std::function<void(const ProcessIdentity&)>& starting) {
    Launch launch;
    if (const int rc = prepare(commandLine, environment, launch); rc != 0) {
        return rc;
    }
    const pid_t intermediate = ::fork();
    if (intermediate < 0) {
        return errno;
    }
    if (intermediate == 0) {
        runIntermediate(launch);
    }
    launch.report.write.reset();
    launch.go.read.reset();
    int status = 0;
    while (::waitpid(intermediate, &status, 0) < 0 && errno == EINTR) {
    }
    int pid = 0;
    if (!readAll(launch.report.read.get(), &pid, sizeof pid)) {
        return ECHILD;
    }
    if (pid < 0) {
        return -pid;
    }
    const ProcessIdentity process{pid, startTimeOf(pid)};
    starting(process);
    launch.go.write.reset();  // the process goes on to its program
    int error = 0;
    if (readAll(launch.report.read.get(), &error, sizeof error)) {
        // The process ends right after telling; once the caller hears of the failure, it
        // must not find the process still there.
        for (int tries = 0; tries < kGoneChecks && processRunning(process); ++tries) {
            ::usleep(kGoneCheckMicroseconds);
        }
        return error;
    }
    return 0;  // the exec closed the report pipe: the program runs
}

}  // namespace host

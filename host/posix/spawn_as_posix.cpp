// Programs started as another account. posix_spawn cannot switch ids, so this is fork
// and exec; between the two the child makes only async-signal-safe calls, on data made
// before the fork, and tells the parent why it could not go on through a pipe that the
// exec closes.
#include "host/posix/spawn_as_posix.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <utility>

extern char** environ;

namespace host {
namespace {

// execvp's search path when PATH is not set.
const char kDefaultPath[] = "/bin:/usr/bin";

// Everything the child works with; it may not allocate.
struct ChildPlan {
    std::vector<std::string> candidates;  // the program's paths, tried in order
    bool searched = false;                // candidates come from PATH
    std::vector<char*> argv;
    char** envp = nullptr;
    const char* directory = nullptr;  // null: the caller's
    uid_t user = 0;
    gid_t group = 0;
    std::vector<gid_t> groups;  // sorted, as the kernel keeps them
    std::vector<gid_t> seen;    // room to read them back
    int report = -1;            // the pipe's write end
};

// A pipe whose ends are closed on exec, its write end clear of the standard streams
// that the child replaces.
class ReportPipe {
  public:
    ReportPipe() = default;
    ~ReportPipe() {
        closeEnd(read_);
        closeEnd(write_);
    }
    ReportPipe(const ReportPipe&) = delete;
    ReportPipe& operator=(const ReportPipe&) = delete;

    [[nodiscard]] int open() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            return errno;
        }
        read_ = fds[0];
        write_ = fds[1];
        if (write_ <= STDERR_FILENO) {
            const int moved = ::fcntl(write_, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
            closeEnd(write_);
            if (moved < 0) {
                return errno;
            }
            write_ = moved;
        }
        return 0;
    }
    [[nodiscard]] int readEnd() const { return read_; }
    [[nodiscard]] int writeEnd() const { return write_; }
    void closeWriteEnd() { closeEnd(write_); }

  private:
    static void closeEnd(int& fd) {
        if (fd >= 0) {
            ::close(fd);
        }
        fd = -1;
    }

    int read_ = -1;
    int write_ = -1;
};

// The paths to try, as execvp tries them: a path as it is; a bare name in each PATH
// directory in turn, an empty entry meaning the working directory.
void findCandidates(const std::string& program, bool searchPath, ChildPlan& plan) {
    plan.searched = searchPath;
    if (!searchPath) {
        plan.candidates.push_back(program);
        return;
    }
    if (program.empty()) {
        return;
    }
    const char* path = ::getenv("PATH");
    std::string_view directories = path != nullptr ? path : kDefaultPath;
    for (;;) {
        const size_t end = directories.find(':');
        const std::string_view directory = directories.substr(0, end);
        plan.candidates.push_back(directory.empty() ? program
                                                    : std::string(directory) + "/" + program);
        if (end == std::string_view::npos) {
            return;
        }
        directories.remove_prefix(end + 1);
    }
}

void preparePlan(const Account& account, std::vector<std::string>& words, bool searchPath,
                 const std::string& directory, ChildPlan& plan) {
    findCandidates(words[0], searchPath, plan);
    for (std::string& word : words) {
        plan.argv.push_back(word.data());
    }
    plan.argv.push_back(nullptr);
    plan.envp = environ;
    plan.directory = directory.empty() ? nullptr : directory.c_str();
    plan.user = account.user;
    plan.group = account.group;
    plan.groups.assign(account.groups.begin(), account.groups.end());
    std::sort(plan.groups.begin(), plan.groups.end());
    plan.seen.resize(plan.groups.size() + 1);
}

// --- In the child: async-signal-safe calls only. ---

[[noreturn]] void reportAndEnd(int fd, int error) {
    while (::write(fd, &error, sizeof error) < 0 && errno == EINTR) {
    }
    ::_exit(127);
}

void defaultSignalHandlers() {
    struct sigaction defaults {};
    defaults.sa_handler = SIG_DFL;
    for (int signal = 1; signal < NSIG; ++signal) {
        ::sigaction(signal, &defaults, nullptr);  // fails harmlessly for KILL and STOP
    }
}

void unblockSignals() {
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

int nullStreams() {
    const int null = ::open("/dev/null", O_RDWR);
    if (null < 0) {
        return errno;
    }
    for (int stream = STDIN_FILENO; stream <= STDERR_FILENO; ++stream) {
        if (stream != null && ::dup2(null, stream) < 0) {
            return errno;
        }
    }
    if (null > STDERR_FILENO) {
        ::close(null);
    }
    return 0;
}

// Whatever the caller has open (the service's state files among it) is closed by the
// exec; the report pipe stays open up to there.
int closeOthersOnExec() {
    return ::close_range(STDERR_FILENO + 1, ~0U, CLOSE_RANGE_CLOEXEC) == 0 ? 0 : errno;
}

// The system calls themselves: the child has one thread, so they change the whole
// process, while the C library's wrappers signal every thread and are not
// async-signal-safe. Groups first, then the group, then the user, which ends the right
// to change the others.
int becomeAccount(const ChildPlan& plan) {
    if (::syscall(SYS_setgroups, plan.groups.size(), plan.groups.data()) != 0 ||
        ::syscall(SYS_setresgid, plan.group, plan.group, plan.group) != 0 ||
        ::syscall(SYS_setresuid, plan.user, plan.user, plan.user) != 0) {
        return errno;
    }
    return 0;
}

// The kernel answers the groups sorted; sorting them again costs nothing then and does
// not rely on it.
bool sameGroups(const std::vector<gid_t>& expected, gid_t* seen, int count) {
    if (count < 0 || static_cast<size_t>(count) != expected.size()) {
        return false;
    }
    for (int i = 1; i < count; ++i) {
        for (int j = i; j > 0 && seen[j - 1] > seen[j]; --j) {
            std::swap(seen[j - 1], seen[j]);
        }
    }
    return std::equal(expected.begin(), expected.end(), seen);
}

// The ids are exactly the account's, and root's are out of reach.
int checkAccount(ChildPlan& plan) {
    uid_t users[3];
    gid_t groups[3];
    if (::getresuid(&users[0], &users[1], &users[2]) != 0 ||
        ::getresgid(&groups[0], &groups[1], &groups[2]) != 0) {
        return errno;
    }
    for (int i = 0; i < 3; ++i) {
        if (users[i] != plan.user || groups[i] != plan.group) {
            return EPERM;
        }
    }
    const int count = ::getgroups(static_cast<int>(plan.seen.size()), plan.seen.data());
    if (count < 0) {
        return errno;
    }
    if (!sameGroups(plan.groups, plan.seen.data(), count)) {
        return EPERM;
    }
    if (plan.user != 0 && ::syscall(SYS_setuid, 0) == 0) {
        return EPERM;
    }
    return 0;
}

// Loads the program; returns only when it could not. A searched name goes on to the
// next directory where the file is missing or may not be run, as execvp does, and a
// file that may not be run is what is told when none could.
int execProgram(const ChildPlan& plan) {
    bool denied = false;
    for (const std::string& candidate : plan.candidates) {
        ::execve(candidate.c_str(), plan.argv.data(), plan.envp);
        const int error = errno;
        if (!plan.searched) {
            return error;
        }
        if (error == EACCES) {
            denied = true;
        } else if (error != ENOENT && error != ENOTDIR) {
            return error;
        }
    }
    return denied ? EACCES : ENOENT;
}

// The directory is entered with the account's rights, never root's.
[[noreturn]] void runChild(ChildPlan& plan) {
    defaultSignalHandlers();
    int error = nullStreams();
    if (error == 0) {
        error = closeOthersOnExec();
    }
    if (error == 0) {
        error = becomeAccount(plan);
    }
    if (error == 0) {
        error = checkAccount(plan);
    }
    if (error == 0 && plan.directory != nullptr && ::chdir(plan.directory) != 0) {
        error = errno;
    }
    if (error == 0) {
        unblockSignals();
        error = execProgram(plan);
    }
    reportAndEnd(plan.report, error);
}

// --- In the parent. ---

// All signals are held over the fork, so that none runs the caller's handlers in the
// child before the child has put back the defaults; the child unblocks them itself.
pid_t forkHoldingSignals() {
    sigset_t all;
    sigset_t saved;
    ::sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &saved);
    const pid_t child = ::fork();
    if (child != 0) {
        const int error = errno;
        ::pthread_sigmask(SIG_SETMASK, &saved, nullptr);
        errno = error;
    }
    return child;
}

// 0 once the exec has closed the pipe; else the error the child told.
int readReport(int fd) {
    int error = 0;
    ssize_t got;
    do {
        got = ::read(fd, &error, sizeof error);
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
        return errno;
    }
    return got == sizeof error ? error : 0;
}

void reap(pid_t child) {
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
}

}  // namespace

int spawnAs(const Account& account, std::vector<std::string>& words, bool searchPath,
            const std::string& directory, pid_t& pid) {
    ChildPlan plan;
    preparePlan(account, words, searchPath, directory, plan);
    ReportPipe pipe;
    if (const int rc = pipe.open(); rc != 0) {
        return rc;
    }
    plan.report = pipe.writeEnd();
    const pid_t child = forkHoldingSignals();
    if (child < 0) {
        return errno;
    }
    if (child == 0) {
        runChild(plan);
    }
    pipe.closeWriteEnd();
    if (const int error = readReport(pipe.readEnd()); error != 0) {
        reap(child);
        return error;
    }
    pid = child;
    return 0;
}

}  // namespace host

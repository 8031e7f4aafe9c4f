// Programs started with posix_spawn from Windows-style command lines, or as the
// impersonated account by spawnAs.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <string>
#include <vector>

#include "host/account.h"
#include "host/paths.h"
#include "host/posix/process_posix.h"
#include "host/posix/spawn_as_posix.h"
#include "host/process.h"

extern char** environ;

namespace host {
namespace {

bool isAsciiLetter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The caller's working directory on the host; empty when it cannot be read.
std::string hostWorkingDirectory() {
    std::vector<char> buffer(PATH_MAX);
    while (::getcwd(buffer.data(), buffer.size()) == nullptr) {
        if (errno != ERANGE) {
            return {};
        }
        buffer.resize(buffer.size() * 2);
    }
    return buffer.data();
}

// Owners of the spawn descriptions, so that every return path destroys them.
class SpawnActions {
  public:
    SpawnActions() { ok_ = ::posix_spawn_file_actions_init(&actions_) == 0; }
    ~SpawnActions() {
        if (ok_) {
            ::posix_spawn_file_actions_destroy(&actions_);
        }
    }
    SpawnActions(const SpawnActions&) = delete;
    SpawnActions& operator=(const SpawnActions&) = delete;

    [[nodiscard]] bool ok() const { return ok_; }
    posix_spawn_file_actions_t* get() { return &actions_; }

  private:
    posix_spawn_file_actions_t actions_{};
    bool ok_ = false;
};

class SpawnAttributes {
  public:
    SpawnAttributes() { ok_ = ::posix_spawnattr_init(&attributes_) == 0; }
    ~SpawnAttributes() {
        if (ok_) {
            ::posix_spawnattr_destroy(&attributes_);
        }
    }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;

    [[nodiscard]] bool ok() const { return ok_; }
    posix_spawnattr_t* get() { return &attributes_; }

  private:
    posix_spawnattr_t attributes_{};
    bool ok_ = false;
};

// The child's descriptors and directory: nothing of the caller's but the null device on
// the standard streams, then the working directory (empty: stay in the caller's).
int prepareActions(SpawnActions& actions, const std::string& directory) {
    if (!actions.ok()) {
        return ENOMEM;
    }
    // Descriptors are opened close-on-exec throughout; this also catches any that a
    // library opened without it.
    int rc = ::posix_spawn_file_actions_addclosefrom_np(actions.get(), STDERR_FILENO + 1);
    static const struct {
        int descriptor;
        int flags;
    } kStreams[] = {{STDIN_FILENO, O_RDONLY}, {STDOUT_FILENO, O_WRONLY}, {STDERR_FILENO, O_WRONLY}};
    for (const auto& stream : kStreams) {
        if (rc == 0) {
            rc = ::posix_spawn_file_actions_addopen(actions.get(), stream.descriptor, "/dev/null",
                                                    stream.flags, 0);
        }
    }
    if (rc == 0 && !directory.empty()) {
        rc = ::posix_spawn_file_actions_addchdir_np(actions.get(), directory.c_str());
    }
    return rc;
}

// A child starts with no blocked signals and default handlers, whatever the caller set
// up for itself (a service blocks its stop signal for a signal thread).
int prepareAttributes(SpawnAttributes& attributes) {
    if (!attributes.ok()) {
        return ENOMEM;
    }
    sigset_t none;
    sigset_t all;
    ::sigemptyset(&none);
    ::sigfillset(&all);
    int rc = ::posix_spawnattr_setsigmask(attributes.get(), &none);
    if (rc == 0) {
        rc = ::posix_spawnattr_setsigdefault(attributes.get(), &all);
    }
    if (rc == 0) {
        rc = ::posix_spawnattr_setflags(
            attributes.get(), static_cast<short>(POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF));
    }
    return rc;
}

// Starts `words` with the caller's own ids.
int spawn(std::vector<std::string>& words, bool searchPath, const std::string& directory,
          pid_t& pid) {
    SpawnActions actions;
    SpawnAttributes attributes;
    int rc = prepareActions(actions, directory);
    if (rc == 0) {
        rc = prepareAttributes(attributes);
    }
    if (rc != 0) {
        return rc;
    }
    std::vector<char*> argv;
    argv.reserve(words.size() + 1);
    for (std::string& word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    return searchPath ? ::posix_spawnp(&pid, argv[0], actions.get(), attributes.get(), argv.data(),
                                       environ)
                      : ::posix_spawn(&pid, argv[0], actions.get(), attributes.get(), argv.data(),
                                      environ);
}

// 0 with the exit code (128 + the signal for a killed child), or the error of waiting.
int waitForExit(pid_t pid, int& exitCode) {
    for (;;) {
        int status = 0;
        if (::waitpid(pid, &status, 0) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno;
        }
        if (WIFEXITED(status)) {
            exitCode = WEXITSTATUS(status);
            return 0;
        }
        if (WIFSIGNALED(status)) {
            exitCode = 128 + WTERMSIG(status);
            return 0;
        }
    }
}

}  // namespace

bool namesPath(std::string_view program) {
    if (program.find_first_of("\\/") != std::string_view::npos) {
        return true;
    }
    return program.size() >= 2 && isAsciiLetter(program[0]) && program[1] == ':';
}

int toHostProgram(std::string& word) {
    std::string program;
    if (!toHostPath(std::string_view(word), program) || program.empty()) {
        return ENOENT;
    }
    // The child enters its own directory before the program is loaded; a relative
    // program path means the caller's directory, so anchor it there.
    if (program.front() != '/') {
        const std::string here = hostWorkingDirectory();
        if (here.empty()) {
            return ENOENT;
        }
        program = here + "/" + program;
    }
    word = std::move(program);
    return 0;
}

int runProcess(std::string_view commandLine, std::u16string_view workingDirectory, int& exitCode) {
    std::vector<std::string> words = splitCommandLine(commandLine);
    if (words.empty()) {
        return EINVAL;
    }
    const bool searchPath = !namesPath(words[0]);
    if (!searchPath) {
        if (const int rc = toHostProgram(words[0]); rc != 0) {
            return rc;
        }
    }
    std::string directory;
    if (!workingDirectory.empty() && !toHostPath(workingDirectory, directory)) {
        return ENOENT;
    }
    pid_t pid = -1;
    // A thread that impersonates has only the account's file rights; its programs get
    // the account's ids in full. A process that is not root can only impersonate itself.
    const Account* account = impersonatedAccount();
    const int rc = account != nullptr && ::geteuid() == 0
                       ? spawnAs(*account, words, searchPath, directory, pid)
                       : spawn(words, searchPath, directory, pid);
    return rc != 0 ? rc : waitForExit(pid, exitCode);
}

}  // namespace host

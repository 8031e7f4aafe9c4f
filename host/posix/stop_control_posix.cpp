// The stop control as SIGTERM: the handler writes one byte into a pipe, and the
// listener's thread reads it and makes the call.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <system_error>
#include <thread>

#include "host/stop_control.h"

namespace host {
namespace {

constexpr char kStop = 's';
constexpr char kQuit = 'q';

// The write end of the listening pipe, for the signal handler; -1 while nobody listens.
std::atomic<int> stopPipe{-1};

void onStopSignal(int) {
    const int saved = errno;
    const int fd = stopPipe.load();
    if (fd >= 0) {
        (void)!::write(fd, &kStop, 1);
    }
    errno = saved;
}

}  // namespace

int sendStopControl(const ProcessIdentity& process) {
    if (!processRunning(process)) {
        return ESRCH;
    }
    return ::kill(process.pid, SIGTERM) == 0 ? 0 : errno;
}

struct StopControlListener::State {
    int readEnd = -1;
    int writeEnd = -1;
    struct sigaction previous {};
    std::thread thread;

    ~State() {
        ::close(readEnd);
        ::close(writeEnd);
    }
};

StopControlListener::StopControlListener() = default;

StopControlListener::~StopControlListener() {
    stop();
}

int StopControlListener::start(std::function<void()> onStop) {
    if (state_) {
        return EBUSY;
    }
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        return errno;
    }
    auto state = std::make_unique<State>();
    state->readEnd = fds[0];
    state->writeEnd = fds[1];
    // A flood of signals must never block the handler; surplus bytes are dropped.
    (void)::fcntl(state->writeEnd, F_SETFL, O_NONBLOCK);
    int idle = -1;
    if (!stopPipe.compare_exchange_strong(idle, state->writeEnd)) {
        return EBUSY;
    }
    try {
        state->thread = std::thread([fd = state->readEnd, onStop = std::move(onStop)] {
            for (;;) {
                char byte = 0;
                const ssize_t got = ::read(fd, &byte, 1);
                if (got < 0 && errno == EINTR) {
                    continue;
                }
                if (got != 1 || byte == kQuit) {
                    return;
                }
                onStop();
            }
        });
    } catch (const std::system_error& error) {
        stopPipe.store(-1);
        return error.code().value();
    }
    struct sigaction action {};
    action.sa_handler = onStopSignal;
    ::sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &action, &state->previous);
    state_ = std::move(state);
    return 0;
}

void StopControlListener::stop() {
    if (!state_) {
        return;
    }
    ::sigaction(SIGTERM, &state_->previous, nullptr);
    stopPipe.store(-1);
    // Blocking write: the quit byte must arrive even behind a full pipe of controls.
    (void)::fcntl(state_->writeEnd, F_SETFL, 0);
    (void)!::write(state_->writeEnd, &kQuit, 1);
    state_->thread.join();
    state_.reset();
}

}  // namespace host

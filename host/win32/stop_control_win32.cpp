// The stop control as a named event of the process: the listener's thread waits for it
// and makes the call. A process that does not listen is ended, as SIGTERM ends one on
// POSIX.
#include <windows.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <thread>

#include "host/stop_control.h"
#include "host/win32/win32_text.h"

namespace host {
namespace {

// The exit code of a process ended by an unheeded stop control: 128 + SIGTERM.
constexpr UINT kStoppedExitCode = 143;

std::wstring eventName(int pid) {
    return L"vxqkrt-stop-" + std::to_wstring(pid);
}

std::atomic<bool> listening{false};

}  // namespace

int sendStopControl(const ProcessIdentity& process) {
    if (!processRunning(process))
        return ESRCH;
    const HANDLE event = OpenEventW(EVENT_MODIFY_STATE, FALSE, eventName(process.pid).c_str());
    if (event != nullptr) {
        const bool set = SetEvent(event);
        const int error = win32::lastErrno();
        CloseHandle(event);
        return set ? 0 : error;
    }
    const HANDLE target = OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(process.pid));
    if (target == nullptr)
        return win32::lastErrno();
    const bool ended = TerminateProcess(target, kStoppedExitCode);
    const int error = win32::lastErrno();
    CloseHandle(target);
    return ended ? 0 : error;
}

struct StopControlListener::State {
    HANDLE stop = nullptr;
    HANDLE quit = nullptr;
    std::thread thread;

    ~State() {
        if (stop != nullptr)
            CloseHandle(stop);
        if (quit != nullptr)
            CloseHandle(quit);
    }
};

StopControlListener::StopControlListener() = default;

StopControlListener::~StopControlListener() {
    stop();
}

int StopControlListener::start(std::function<void()> onStop) {
    if (state_)
        return EBUSY;
    bool expected = false;
    if (!listening.compare_exchange_strong(expected, true))
        return EBUSY;
    auto state = std::make_unique<State>();
    state->stop = CreateEventW(nullptr, FALSE, FALSE,
                               eventName(static_cast<int>(GetCurrentProcessId())).c_str());
    state->quit = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (state->stop == nullptr || state->quit == nullptr) {
        const int error = win32::lastErrno();
        listening = false;
        return error;
    }
    const HANDLE events[2] = {state->stop, state->quit};
    state->thread = std::thread([events, onStop = std::move(onStop)] {
        while (WaitForMultipleObjects(2, events, FALSE, INFINITE) == WAIT_OBJECT_0)
            onStop();
    });
    state_ = std::move(state);
    return 0;
}

void StopControlListener::stop() {
    if (!state_)
        return;
    SetEvent(state_->quit);
    state_->thread.join();
    state_.reset();
    listening = false;
}

}  // namespace host

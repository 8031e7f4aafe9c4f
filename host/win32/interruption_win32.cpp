#include <windows.h>

#include <atomic>

#include "host/interruption.h"

namespace host {
namespace {

// The exit status of a console process that Ctrl-C ends.
constexpr UINT kControlCExit = 0xC000013A;

std::atomic<bool> noted{false};

BOOL WINAPI onControl(DWORD control) {
    if (control != CTRL_C_EVENT && control != CTRL_BREAK_EVENT)
        return FALSE;  // closing, log-off and shutdown take their usual course
    noted = true;
    return TRUE;
}

}  // namespace

InterruptionWatch::InterruptionWatch() {
    noted = false;
    (void)SetConsoleCtrlHandler(onControl, TRUE);
}

InterruptionWatch::~InterruptionWatch() {
    (void)SetConsoleCtrlHandler(onControl, FALSE);
    if (noted.exchange(false))
        ExitProcess(kControlCExit);
}

bool InterruptionWatch::interrupted() {
    return noted.load();
}

}  // namespace host

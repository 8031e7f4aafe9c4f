// InterruptionWatch: a console command's way to end in good order when its user asks it
// to: Ctrl-C, or the terminal closing, or a plain kill.
//
// While a watch lives, SIGINT, SIGTERM and SIGHUP (on Windows Ctrl-C and Ctrl-Break) do
// not end the process: they are noted, and interrupted() answers true from then on, so
// that the command can stop, clean up and reply. When the watch ends, the earlier
// handling comes back, and a noted interruption then ends the process as it would have
// ended it at once (by the same signal), so that whoever started the command sees it
// interrupted.
//
// Thread safety: one watch at a time per process, made and ended by one thread;
// interrupted() may be called from any thread.
#pragma once

namespace host {

class InterruptionWatch {
  public:
    InterruptionWatch();
    ~InterruptionWatch();
    InterruptionWatch(const InterruptionWatch&) = delete;
    InterruptionWatch& operator=(const InterruptionWatch&) = delete;

    // Whether an interruption arrived while the watch lived.
    [[nodiscard]] static bool interrupted();
};

}  // namespace host

// The stop control of a service process: sent to the process from outside, and turned
// back into a call inside it, on a thread of its own rather than in a signal handler, so
// that the call may do anything an ordinary thread does.
//
// On POSIX the control travels as SIGTERM, which is also what the system sends its
// services when it shuts down.
//
// Thread safety: sendStopControl may be called from any thread. One StopControlListener
// is started and stopped by one thread; only one listener per process listens at a time.
#pragma once

#include <functional>
#include <memory>

#include "host/process.h"

namespace host {

// Sends the stop control to `process`. 0; ESRCH when the process no longer runs; another
// errno value when the control could not be sent.
[[nodiscard]] int sendStopControl(const ProcessIdentity& process);

// Receives the stop controls sent to this process.
class StopControlListener {
  public:
    StopControlListener();
    ~StopControlListener();
    StopControlListener(const StopControlListener&) = delete;
    StopControlListener& operator=(const StopControlListener&) = delete;

    // From now until stop(), calls `onStop` once for each stop control, on a thread of
    // the listener. 0, or an errno value (EBUSY while another listener listens) with
    // nothing started.
    [[nodiscard]] int start(std::function<void()> onStop);
    // Stops listening and waits for the thread; a call of `onStop` under way finishes
    // first. The process then reacts to the control as it did before start(). Does
    // nothing when the listener is not listening.
    void stop();

  private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace host

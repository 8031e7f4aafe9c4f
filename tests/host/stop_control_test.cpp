#include "host/stop_control.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

namespace host {
namespace {

// Counts the calls of the listener and the threads they came on.
class Calls {
  public:
    void record() {
        std::lock_guard<std::mutex> lock(mutex_);
        ++count_;
        onMainThread_ = onMainThread_ || std::this_thread::get_id() == main_;
        changed_.notify_all();
    }
    // Waits up to ten seconds for `count` calls.
    bool waitFor(int count) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return count_ >= count; });
    }
    int count() {
        std::lock_guard<std::mutex> lock(mutex_);
        return count_;
    }
    bool onMainThread() {
        std::lock_guard<std::mutex> lock(mutex_);
        return onMainThread_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int count_ = 0;
    bool onMainThread_ = false;
    const std::thread::id main_ = std::this_thread::get_id();
};

TEST(StopControlListenerTest, EachStopControlBecomesOneCallOnTheListenersThread) {
    Calls calls;
    {
        StopControlListener listener;
        ASSERT_EQ(listener.start([&calls] { calls.record(); }), 0);
        StopControlListener second;
        EXPECT_EQ(second.start([] {}), EBUSY);
        for (int sent = 1; sent <= 3; ++sent) {
            ASSERT_EQ(sendStopControl(currentProcess()), 0);
            ASSERT_TRUE(calls.waitFor(sent));
        }
        listener.stop();
    }
    EXPECT_EQ(calls.count(), 3);
    EXPECT_FALSE(calls.onMainThread());
    // The process reacts to the signal as before again; look, do not send.
    struct sigaction current {};
    ASSERT_EQ(::sigaction(SIGTERM, nullptr, &current), 0);
    EXPECT_EQ(current.sa_handler, SIG_DFL);
    // And another listener may start now.
    StopControlListener next;
    EXPECT_EQ(next.start([] {}), 0);
}

}  // namespace
}  // namespace host
